// Logical connections and the requests made of the I/O channel. Several
// logical connections to an equal station address share the I/O channel's
// one connection to it, which is closed only with the last of them.
//
// Each request enters its transaction under the lock before the I/O channel
// is asked: the I/O channel may complete it inside the call, on this
// thread, and the completion must find it. The lock is never held while the
// I/O channel is called.
#include "Quamber/Communication/Channel.h"

#include "Quamber/Framework/CmErrorInfo.h"

namespace {

// Same tags as the completion file, so traces from both files appear under one module and class.
constexpr const char16_t* kModule = u"CH";
constexpr const char16_t* kClass = u"LOG";

CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

TraceContext Context(ULONG category, LPCWSTR method) { return {category, kModule, kClass, method}; }

// Refused disconnects and aborts are traced alike: both close the station.
constexpr LPCWSTR kDisconnectRefused = u"Failed to abort connection at I/O channel (node=%s,hr=0x%08lx)";

} // namespace

// Reads m_connections without locking; every caller shown holds m_lock. An unknown reference is
// traced and thrown as CM_E_INVALID_COMMUNICATION_REFERENCE.
CCmRef<CcConnection> CcChannel::LookupConnection(LPCWSTR method, const CCmGuid& communicationReference)
{
    CCmRef<CcConnection> connection;
    if (m_connections.Lookup(communicationReference, connection))
        return connection;
    TracePrintf(Context(CM_TRACE_ERROR, method), u"Invalid communication reference (node=%s,cr=%s)", GetNodeName(),
                communicationReference.ToString());
    Throw(CM_E_INVALID_COMMUNICATION_REFERENCE);
}

// A linear scan of every registered connection. Disconnect and AbortConnection call it after
// taking their own connection out, so a true result means another logical connection still uses
// the station.
bool CcChannel::IsStationShared(const TioStationAddress& station) const
{
    for (CCmMapIterator<CCmGuid, CCmRef<CcConnection>> it(m_connections); it.HasCurrent(); it.MoveNext())
        if (it.GetValue()->GetStationAddress() == station)
            return true;
    return false;
}

void CcChannel::ClientConnect(const CCmGuid& invokeId, const TioStationAddress& station,
                              IQuamberCommunicationEvents* callback)
{
    // The new connection is not registered yet. CompleteConnect enters it in m_connections only on
    // success, so a failed connect leaves nothing behind.
    CmTracedCall(Tags(u"ClientConnect"),
                 [&] { Connect(invokeId, CCmRef<CcConnection>(new CcClientConnection(station, callback))); });
}

void CcChannel::FellowConnect(const CCmGuid& invokeId, const TioStationAddress& station,
                              IFdtCommunicationEvents* callback)
{
    CmTracedCall(Tags(u"FellowConnect"),
                 [&] { Connect(invokeId, CCmRef<CcConnection>(new CcFellowConnection(station, callback))); });
}

CCmRef<CcConnection> CcChannel::TakeConnection(LPCWSTR method, const CCmGuid& communicationReference)
{
    // Looked up before removal, so an unknown reference throws and leaves the map unchanged.
    CCmRef<CcConnection> connection = LookupConnection(method, communicationReference);
    m_connections.RemoveKey(communicationReference);
    return connection;
}

HRESULT CcChannel::CallIoChannel(LPCWSTR method, LPCWSTR refused, const CCmRef<IdtmIoChannel>& ioChannel,
                                 const IoChannelRequest& request)
{
    // A missing I/O channel is an exception, while a refusal by the I/O channel is only a returned
    // HRESULT. AbortConnection relies on that difference to throw its own code.
    if (!ioChannel)
        throw CCmCodeException(E_POINTER);
    const HRESULT hr = request(*ioChannel);
    if (FAILED(hr))
        TracePrintf(Context(CM_TRACE_ERROR, method), refused, GetNodeName(), static_cast<ULONG>(hr));
    return hr;
}

void CcChannel::AskIoChannel(LPCWSTR method, LPCWSTR refused, TransactionMap& map, LONG transactionId,
                             const CCmRef<IdtmIoChannel>& ioChannel, const IoChannelRequest& request)
{
    try {
        // Called with the lock released, so a completion delivered inside the call can take the
        // lock and find the transaction.
        const HRESULT hr = CallIoChannel(method, refused, ioChannel, request);
        if (FAILED(hr))
            Throw(hr);
    } catch (...) {
        // A request that was refused or threw must not stay pending. If the I/O channel already
        // completed it inside the call, the transaction is gone and this finds nothing.
        TakeTransaction<CcTransaction>(map, transactionId);
        throw;
    }
}

void CcChannel::Connect(const CCmGuid& invokeId, CCmRef<CcConnection> connection)
{
    CmTracedCall(Tags(u"Connect"), [&] {
        const TioStationAddress station = connection->GetStationAddress();
        TracePrintf(Context(CM_TRACE_INFO, u"Connect"), u"Connect requested (node=%s,inv=%s,cr=%s,api=%d,adr=%d)",
                    GetNodeName(), invokeId.ToString(), connection->GetCommunicationReference().ToString(),
                    station.DestinationApi, station.BusAddress);
        CCmRef<IdtmIoChannel> ioChannel;
        LONG tid = 0;
        {
            CCmScopedLock guard(m_lock);
            // The run-state check and the insertion happen under one lock, so a stopping channel
            // that answers its pending transactions cannot miss this one.
            CheckRunning();
            tid = NextTransactionId();
            m_connectTransactions.SetAt(tid, CCmRef<CcTransaction>(new CcConnectTransaction(invokeId, tid, connection)));
            // Copied under the lock so that the call below works on a reference that stays valid
            // after the lock is released.
            ioChannel = m_ioChannel;
        }
        TracePrintf(Context(CM_TRACE_INFO, u"Connect"), u"Asking I/O channel to connect (node=%s,tid=%ld)",
                    GetNodeName(), tid);
        AskIoChannel(u"Connect", u"Failed to start connecting at I/O channel (node=%s,hr=0x%08lx)",
                                           m_connectTransactions, tid, ioChannel,
                                           [&](IdtmIoChannel& io) { return io.Connect(tid, station); });
    });
}

void CcChannel::Disconnect(const CCmGuid& invokeId, const CCmGuid& communicationReference)
{
    CmTracedCall(Tags(u"Disconnect"), [&] {
        TracePrintf(Context(CM_TRACE_INFO, u"Disconnect"), u"Disconnect requested (node=%s,inv=%s,cr=%s)",
                    GetNodeName(), invokeId.ToString(), communicationReference.ToString());
        CCmRef<IdtmIoChannel> ioChannel;
        CCmRef<CcConnection> connection;
        LONG tid = 0;
        bool shared = false;
        {
            CCmScopedLock guard(m_lock);
            CheckRunning();
            // A refused disconnect leaves the connection removed.
            connection = TakeConnection(u"Disconnect", communicationReference);
            tid = NextTransactionId();
            m_disconnectTransactions.SetAt(
                tid, CCmRef<CcTransaction>(new CcDisconnectTransaction(invokeId, tid, connection, TioStationAddress{})));
            shared = IsStationShared(connection->GetStationAddress());
            ioChannel = m_ioChannel;
        }
        if (shared) {
            // Another connection still uses the station: answered at once.
            CompleteDisconnect(tid, TccCompletion{});
            return;
        }
        TracePrintf(Context(CM_TRACE_INFO, u"Disconnect"), u"Asking I/O channel to disconnect (node=%s,tid=%ld)",
                    GetNodeName(), tid);
        AskIoChannel(
            u"Disconnect", kDisconnectRefused, m_disconnectTransactions, tid, ioChannel,
            [&](IdtmIoChannel& io) { return io.Disconnect(tid, connection->GetStationAddress()); });
    });
}

template <class T, class Request>
void CcChannel::Transfer(const TransferTexts& texts, TransactionMap& map, const CCmGuid& invokeId,
                         const CCmGuid& communicationReference, LONG slot, LONG index, Request&& request)
{
    TracePrintf(Context(CM_TRACE_INFO, texts.method), texts.requested, GetNodeName(), invokeId.ToString(),
                communicationReference.ToString(), slot, index);
    CCmRef<IdtmIoChannel> ioChannel;
    CCmRef<CcConnection> connection;
    LONG tid = 0;
    {
        CCmScopedLock guard(m_lock);
        CheckRunning();
        connection = LookupConnection(texts.method, communicationReference);
        tid = NextTransactionId();
        // The connection stays registered; the transaction only refers to it, so AbortConnection
        // can find and drop it later.
        map.SetAt(tid, CCmRef<CcTransaction>(new T(invokeId, tid, connection, slot, index)));
        ioChannel = m_ioChannel;
    }
    TracePrintf(Context(CM_TRACE_INFO, texts.method), texts.asking, GetNodeName(), tid);
    AskIoChannel(texts.method, texts.refused, map, tid, ioChannel, [&](IdtmIoChannel& io) {
        return request(io, tid, connection->GetStationAddress());
    });
}

void CcChannel::Read(const CCmGuid& invokeId, const CCmGuid& communicationReference, LONG slot, LONG index,
                     LONG length)
{
    static constexpr TransferTexts texts{u"Read", u"Read requested (node=%s,inv=%s,cr=%s,slot=%d,index=%d)",
                                         u"Asking I/O channel to read (node=%s,tid=%ld)",
                                         u"Failed to start reading at I/O channel (node=%s,hr=0x%08lx)"};
    CmTracedCall(Tags(u"Read"), [&] {
        Transfer<CcReadTransaction>(texts, m_readTransactions, invokeId, communicationReference, slot, index,
                                    [&](IdtmIoChannel& io, LONG tid, const TioStationAddress& station) {
                                        // Signed values go to the I/O channel as ULONG; a slot of
                                        // -1 arrives as 0xFFFFFFFF.
                                        return io.Read(tid, station, static_cast<ULONG>(slot),
                                                       static_cast<ULONG>(index), static_cast<ULONG>(length));
                                    });
    });
}

void CcChannel::Write(const CCmGuid& invokeId, const CCmGuid& communicationReference, LONG slot, LONG index,
                      const CCmByteBuffer& data)
{
    static constexpr TransferTexts texts{u"Write", u"Write requested (node=%s,inv=%s,cr=%s,slot=%d,index=%d)",
                                         u"Asking I/O channel to write (node=%s,tid=%ld)",
                                         u"Failed to start writing at I/O channel (node=%s,hr=0x%08lx)"};
    CmTracedCall(Tags(u"Write"), [&] {
        Transfer<CcWriteTransaction>(texts, m_writeTransactions, invokeId, communicationReference, slot, index,
                                     [&](IdtmIoChannel& io, LONG tid, const TioStationAddress& station) {
                                         return io.Write(tid, station, static_cast<ULONG>(slot),
                                                         static_cast<ULONG>(index), data);
                                     });
    });
}

void CcChannel::AbortConnection(const CCmGuid& communicationReference, bool askIoChannel)
{
    CmTracedCall(Tags(u"AbortConnection"), [&] {
        TracePrintf(Context(CM_TRACE_INFO, u"AbortConnection"), u"Abort requested (node=%s,cr=%s)", GetNodeName(),
                    communicationReference.ToString());
        CCmRef<IdtmIoChannel> ioChannel;
        CCmRef<CcConnection> connection;
        bool shared = false;
        // The dropped requests go with the lock left.
        CCmArray<CCmRef<CcTransaction>> dropped;
        {
            CCmScopedLock guard(m_lock);
            // No run-state check: a stopped channel holds no connection.
            connection = TakeConnection(u"AbortConnection", communicationReference);
            for (TransactionMap* map : {&m_disconnectTransactions, &m_readTransactions, &m_writeTransactions})
                DropTransactionsOf(*map, *connection, dropped);
            shared = IsStationShared(connection->GetStationAddress());
            ioChannel = m_ioChannel;
        }
        // Without asking, the abort is bookkeeping only. A shared station keeps its I/O channel
        // connection for the others.
        if (shared || !askIoChannel)
            return;
        TracePrintf(Context(CM_TRACE_INFO, u"AbortConnection"), u"Asking I/O channel to abort (node=%s)",
                    GetNodeName());
        const HRESULT hr = CallIoChannel(u"AbortConnection", kDisconnectRefused, ioChannel, [&](IdtmIoChannel& io) {
            // Transaction id 0 with no transaction entered for it, so the I/O channel's
            // completion, if any, is traced as an invalid id and answered to nobody.
            return io.Disconnect(0, connection->GetStationAddress());
        });
        // Unlike Disconnect, a refusal is thrown, with the connection and its requests already
        // removed.
        if (FAILED(hr))
            throw CCmCodeException(hr);
    });
}

void CcChannel::DropTransactionsOf(TransactionMap& map, const CcConnection& connection,
                                   CCmArray<CCmRef<CcTransaction>>& dropped)
{
    CCmArray<LONG> ids;
    for (CCmMapIterator<LONG, CCmRef<CcTransaction>> it(map); it.HasCurrent(); it.MoveNext()) {
        // Assumes every entry in these maps is a CcConnectionTransaction. Connections are matched
        // by pointer identity, not by communication reference.
        auto* pending = static_cast<CcConnectionTransaction*>(it.GetValue().Get());
        if (pending->GetConnection().Get() == &connection) {
            ids.Append(it.GetKey());
            dropped.Append(it.GetValue());
        }
    }
    // Removal waits until iteration is over, so the iterator never walks a map that is changing
    // under it.
    for (ULONG i = 0; i < ids.GetCount(); ++i)
        map.RemoveKey(ids.GetAt(static_cast<LONG>(i)));
}

void CcChannel::CollectConnectionsOnStation(const TioStationAddress& station, CCmList<CCmRef<CcConnection>>& into)
{
    // Takes the lock itself, unlike the other helpers, because IOConnectionFailed calls it without
    // holding the lock. The connections found stay registered.
    CCmScopedLock guard(m_lock);
    for (CCmMapIterator<CCmGuid, CCmRef<CcConnection>> it(m_connections); it.HasCurrent(); it.MoveNext()) {
        if (!(it.GetValue()->GetStationAddress() == station))
            continue;
        TracePrintf(Context(CM_TRACE_INFO, u"CollectConnectionsOnStation"),
                    u"Found FDT connection for given station (node=%s,adr=%d,cr=%s)", GetNodeName(),
                    station.BusAddress, it.GetKey().ToString());
        into.Add(it.GetValue());
    }
}
