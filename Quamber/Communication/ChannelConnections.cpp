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

constexpr const char16_t* kModule = u"CH";
constexpr const char16_t* kClass = u"LOG";

CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

TraceContext Context(ULONG category, LPCWSTR method) { return {category, kModule, kClass, method}; }

} // namespace

CCmRef<CcConnection> CcChannel::LookupConnection(LPCWSTR method, const CCmGuid& communicationReference)
{
    CCmRef<CcConnection> connection;
    if (m_connections.Lookup(communicationReference, connection))
        return connection;
    TracePrintf(Context(CM_TRACE_ERROR, method), u"Invalid communication reference (node=%s,cr=%s)", GetNodeName(),
                communicationReference.ToString());
    Throw(CM_E_INVALID_COMMUNICATION_REFERENCE);
}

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
    CmTracedCall(Tags(u"ClientConnect"),
                 [&] { Connect(invokeId, CCmRef<CcConnection>(new CcClientConnection(station, callback))); });
}

void CcChannel::FellowConnect(const CCmGuid& invokeId, const TioStationAddress& station,
                              IFdtCommunicationEvents* callback)
{
    CmTracedCall(Tags(u"FellowConnect"),
                 [&] { Connect(invokeId, CCmRef<CcConnection>(new CcFellowConnection(station, callback))); });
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
            CheckRunning();
            tid = NextTransactionId();
            m_connectTransactions.SetAt(tid, CCmRef<CcTransaction>(new CcConnectTransaction(invokeId, tid, connection)));
            ioChannel = m_ioChannel;
        }
        try {
            TracePrintf(Context(CM_TRACE_INFO, u"Connect"), u"Asking I/O channel to connect (node=%s,tid=%ld)",
                        GetNodeName(), tid);
            if (!ioChannel)
                throw CCmCodeException(E_POINTER);
            const HRESULT hr = ioChannel->Connect(tid, station);
            if (FAILED(hr)) {
                TracePrintf(Context(CM_TRACE_ERROR, u"Connect"),
                            u"Failed to start connecting at I/O channel (node=%s,hr=0x%08lx)", GetNodeName(),
                            static_cast<ULONG>(hr));
                Throw(hr);
            }
        } catch (...) {
            TakeTransaction<CcConnectTransaction>(m_connectTransactions, tid);
            throw;
        }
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
            connection = LookupConnection(u"Disconnect", communicationReference);
            m_connections.RemoveKey(communicationReference);
            tid = NextTransactionId();
            m_disconnectTransactions.SetAt(
                tid, CCmRef<CcTransaction>(new CcDisconnectTransaction(invokeId, tid, connection, TioStationAddress{})));
            shared = IsStationShared(connection->GetStationAddress());
            ioChannel = m_ioChannel;
        }
        try {
            if (shared) {
                // Another connection still uses the station: answered at once.
                CompleteDisconnect(tid, TccCompletion{});
                return;
            }
            TracePrintf(Context(CM_TRACE_INFO, u"Disconnect"), u"Asking I/O channel to disconnect (node=%s,tid=%ld)",
                        GetNodeName(), tid);
            if (!ioChannel)
                throw CCmCodeException(E_POINTER);
            const HRESULT hr = ioChannel->Disconnect(tid, connection->GetStationAddress());
            if (FAILED(hr)) {
                TracePrintf(Context(CM_TRACE_ERROR, u"Disconnect"),
                            u"Failed to abort connection at I/O channel (node=%s,hr=0x%08lx)", GetNodeName(),
                            static_cast<ULONG>(hr));
                Throw(hr);
            }
        } catch (...) {
            // The connection stays removed.
            TakeTransaction<CcDisconnectTransaction>(m_disconnectTransactions, tid);
            throw;
        }
    });
}

template <class Request>
void CcChannel::Transfer(LPCWSTR method, LPCWSTR refused, TransactionMap& map,
                         const CCmRef<CcTransferTransaction>& transaction, Request&& request)
{
    const LONG tid = transaction->GetTransactionId();
    CCmRef<IdtmIoChannel> ioChannel;
    {
        CCmScopedLock guard(m_lock);
        map.SetAt(tid, CCmRef<CcTransaction>(transaction.Get()));
        ioChannel = m_ioChannel;
    }
    try {
        if (!ioChannel)
            throw CCmCodeException(E_POINTER);
        const HRESULT hr = request(*ioChannel, tid, transaction->GetConnection()->GetStationAddress());
        if (FAILED(hr)) {
            TracePrintf(Context(CM_TRACE_ERROR, method), refused, GetNodeName(), static_cast<ULONG>(hr));
            Throw(hr);
        }
    } catch (...) {
        TakeTransaction<CcTransferTransaction>(map, tid);
        throw;
    }
}

void CcChannel::Read(const CCmGuid& invokeId, const CCmGuid& communicationReference, LONG slot, LONG index,
                     LONG length)
{
    CmTracedCall(Tags(u"Read"), [&] {
        TracePrintf(Context(CM_TRACE_INFO, u"Read"), u"Read requested (node=%s,inv=%s,cr=%s,slot=%d,index=%d)",
                    GetNodeName(), invokeId.ToString(), communicationReference.ToString(), slot, index);
        CCmRef<CcTransferTransaction> transaction;
        {
            CCmScopedLock guard(m_lock);
            CheckRunning();
            CCmRef<CcConnection> connection = LookupConnection(u"Read", communicationReference);
            const LONG tid = NextTransactionId();
            transaction = new CcReadTransaction(invokeId, tid, connection, slot, index);
        }
        TracePrintf(Context(CM_TRACE_INFO, u"Read"), u"Asking I/O channel to read (node=%s,tid=%ld)", GetNodeName(),
                    transaction->GetTransactionId());
        Transfer(u"Read", u"Failed to start reading at I/O channel (node=%s,hr=0x%08lx)", m_readTransactions, transaction,
                 [&](IdtmIoChannel& io, LONG tid, const TioStationAddress& station) {
                     return io.Read(tid, station, static_cast<ULONG>(slot), static_cast<ULONG>(index),
                                    static_cast<ULONG>(length));
                 });
    });
}

void CcChannel::Write(const CCmGuid& invokeId, const CCmGuid& communicationReference, LONG slot, LONG index,
                      const CCmByteBuffer& data)
{
    CmTracedCall(Tags(u"Write"), [&] {
        TracePrintf(Context(CM_TRACE_INFO, u"Write"), u"Write requested (node=%s,inv=%s,cr=%s,slot=%d,index=%d)",
                    GetNodeName(), invokeId.ToString(), communicationReference.ToString(), slot, index);
        CCmRef<CcTransferTransaction> transaction;
        {
            CCmScopedLock guard(m_lock);
            CheckRunning();
            CCmRef<CcConnection> connection = LookupConnection(u"Write", communicationReference);
            const LONG tid = NextTransactionId();
            transaction = new CcWriteTransaction(invokeId, tid, connection, slot, index);
        }
        TracePrintf(Context(CM_TRACE_INFO, u"Write"), u"Asking I/O channel to write (node=%s,tid=%ld)", GetNodeName(),
                    transaction->GetTransactionId());
        Transfer(u"Write", u"Failed to start writing at I/O channel (node=%s,hr=0x%08lx)", m_writeTransactions, transaction,
                 [&](IdtmIoChannel& io, LONG tid, const TioStationAddress& station) {
                     return io.Write(tid, station, static_cast<ULONG>(slot), static_cast<ULONG>(index), data);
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
            connection = LookupConnection(u"AbortConnection", communicationReference);
            m_connections.RemoveKey(communicationReference);
            for (TransactionMap* map : {&m_disconnectTransactions, &m_readTransactions, &m_writeTransactions}) {
                CCmArray<LONG> ids;
                for (CCmMapIterator<LONG, CCmRef<CcTransaction>> it(*map); it.HasCurrent(); it.MoveNext()) {
                    auto* pending = static_cast<CcConnectionTransaction*>(it.GetValue().Get());
                    if (pending->GetConnection().Get() == connection.Get()) {
                        ids.Append(it.GetKey());
                        dropped.Append(it.GetValue());
                    }
                }
                for (ULONG i = 0; i < ids.GetCount(); ++i)
                    map->RemoveKey(ids.GetAt(static_cast<LONG>(i)));
            }
            shared = IsStationShared(connection->GetStationAddress());
            ioChannel = m_ioChannel;
        }
        if (shared || !askIoChannel)
            return;
        TracePrintf(Context(CM_TRACE_INFO, u"AbortConnection"), u"Asking I/O channel to abort (node=%s)",
                    GetNodeName());
        if (!ioChannel)
            throw CCmCodeException(E_POINTER);
        const HRESULT hr = ioChannel->Disconnect(0, connection->GetStationAddress());
        if (FAILED(hr)) {
            TracePrintf(Context(CM_TRACE_ERROR, u"AbortConnection"),
                        u"Failed to abort connection at I/O channel (node=%s,hr=0x%08lx)", GetNodeName(),
                        static_cast<ULONG>(hr));
            throw CCmCodeException(hr);
        }
    });
}

void CcChannel::CollectConnectionsOnStation(const TioStationAddress& station, CCmList<CCmRef<CcConnection>>& into)
{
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
