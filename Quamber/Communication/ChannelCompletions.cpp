// The I/O channel's completions and the answers to the users: the pending
// transaction is taken out of its map, the outcome is logged, and the
// answer goes to the event thread as an event; users are never called from
// here. A device DTM (fellow connection) gets the FDT responses, one of the
// DTM's own clients its client events.
#include "Quamber/Communication/Channel.h"

#include "Quamber/Communication/EvClientEvents.h"
#include "Quamber/Communication/EvCommunicationEvents.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Framework/CmErrorInfo.h"

namespace {

// The module and class tags below are shared by every trace, log and exception record made in this
// file; only the method name changes from call to call.
constexpr const char16_t* kModule = u"CH";
constexpr const char16_t* kClass = u"LOG";
constexpr const char16_t* kCategory = u"Connection";

CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

TraceContext Context(ULONG category, LPCWSTR method) { return {category, kModule, kClass, method}; }

// The one INFO line of a completion handler per outcome.
struct OutcomeTexts {
    LPCWSTR local;
    LPCWSTR device;   // null: the request has no DPV1 outcome
    LPCWSTR communication;
    LPCWSTR success;
};

// Outcomes are tested in a fixed order: local error, DPV1 error, communication error, then
// success. When a completion carries more than one, only the first that matches is traced. With no
// device text, a DPV1 outcome is not tested here and falls to the communication or success branch.
void TraceOutcome(LPCWSTR method, const OutcomeTexts& texts, const CCmString& node, LONG tid, const TccCompletion& c)
{
    const TraceContext context = Context(CM_TRACE_INFO, method);
    if (c.IsLocalError())
        TracePrintf(context, texts.local, node, tid, static_cast<ULONG>(c.local));
    else if (texts.device && c.IsDpv1Error())
        TracePrintf(context, texts.device, node, tid, c.errorDecode, c.errorCode1, c.errorCode2);
    else if (c.commError != 0)
        TracePrintf(context, texts.communication, node, tid, c.commError);
    else
        TracePrintf(context, texts.success, node, tid);
}

// Answers of a stopped channel: the request was abandoned.
TccCompletion Aborted()
{
    // Only the local code is set. LogCompletion tests for exactly E_ABORT and writes the "aborted"
    // info text instead of an error entry.
    TccCompletion c;
    c.local = E_ABORT;
    return c;
}

// The AnswerStopped methods are noexcept, so an exception escaping an answer would end the
// process. Here it is recorded through CmCurrentExceptionCode and dropped instead.
template <class Answer>
void AnswerQuietly(LPCWSTR method, Answer&& answer) noexcept
{
    try {
        answer();
    } catch (...) {
        CmCurrentExceptionCode(Tags(method));
    }
}

} // namespace

// ---- the records' answers when the channel stops ----

void CcConnectTransaction::AnswerStopped(CcChannel& channel) noexcept
{
    // A connect abandoned by a stopping channel gets an E_ABORT answer with a maximum length of 0.
    // AnswerConnect still logs it and fires the user's event.
    AnswerQuietly(u"AnswerStopped", [&] { channel.AnswerConnect(*this, Aborted(), 0); });
}

void CcDisconnectTransaction::AnswerStopped(CcChannel& channel) noexcept
{
    AnswerQuietly(u"AnswerStopped", [&] { channel.AnswerDisconnect(*this, Aborted()); });
}

void CcReadTransaction::AnswerStopped(CcChannel& channel) noexcept
{
    // A stopped read answers with an empty buffer, since no data arrived.
    AnswerQuietly(u"AnswerStopped", [&] { channel.AnswerRead(*this, Aborted(), CCmByteBuffer()); });
}

void CcWriteTransaction::AnswerStopped(CcChannel& channel) noexcept
{
    AnswerQuietly(u"AnswerStopped", [&] { channel.AnswerWrite(*this, Aborted()); });
}

void CcSetAddressTransaction::AnswerStopped(CcChannel& channel) noexcept
{
    // Set-address answers take a plain HRESULT and value rather than a TccCompletion, so E_ABORT
    // and 0 are passed directly.
    AnswerQuietly(u"AnswerStopped", [&] { channel.AnswerSetAddress(*this, E_ABORT, 0); });
}

void CcClientConnection::AnswerStopped(CcChannel& channel) noexcept
{
    // A live connection is not answered as a transaction; its user gets an abort indication
    // instead.
    AnswerQuietly(u"AnswerStopped", [&] { channel.IndicateStopped(*this); });
}

void CcFellowConnection::AnswerStopped(CcChannel& channel) noexcept
{
    AnswerQuietly(u"AnswerStopped", [&] { channel.IndicateStopped(*this); });
}

// ---- completion handlers ----

void CcChannel::IOConnectComplete(LONG tid, HRESULT local, ULONG commError, BYTE decode, BYTE code1, BYTE code2,
                                  ULONG maxLen)
{
    // The completion is built before tracing so that TraceOutcome and CompleteConnect judge the
    // same outcome.
    const TccCompletion c{local, commError, decode, code1, code2};
    TraceOutcome(u"IOConnectComplete",
                 {u"Connect failed with local error (node=%s,tid=%ld,hr=0x%08lx)",
                  u"Connect failed with device error (node=%s,tid=%ld,decode=0x%02x,code1=0x%02x,code2=0x%02x)",
                  u"Connect failed with communication error (node=%s,tid=%ld,comm=0x%04x)",
                  u"Connect completed successfully (node=%s,tid=%ld)"},
                 GetNodeName(), tid, c);
    // CompleteConnect is noexcept and handles its own failures, so no try block is needed here,
    // unlike the other three handlers.
    CompleteConnect(tid, c, maxLen);
}

void CcChannel::IODisconnectComplete(LONG tid, HRESULT local, ULONG commError)
{
    const TccCompletion c{local, commError};
    // Disconnects have no DPV1 bytes, so the device text is null and TraceOutcome skips that
    // branch.
    TraceOutcome(u"IODisconnectComplete",
                 {u"Disconnect failed with local error (node=%s,tid=%ld,hr=0x%08lx)", nullptr,
                  u"Disonnect failed with communication error (node=%s,tid=%ld,comm=0x%04x)",
                  u"Disconnect completed successfully (node=%s,tid=%ld)"},
                 GetNodeName(), tid, c);
    // Only CCmException is caught. An answer that cannot be built, for example when
    // RequiredConnection throws E_POINTER, ends here silently after the transaction has already
    // been taken out of its map.
    try {
        CompleteDisconnect(tid, c);
    } catch (const CCmException&) {
    }
}

void CcChannel::IOReadComplete(LONG tid, HRESULT local, ULONG commError, BYTE decode, BYTE code1, BYTE code2,
                               const CCmByteBuffer& data)
{
    const TccCompletion c{local, commError, decode, code1, code2};
    TraceOutcome(u"IOReadComplete",
                 {u"Read failed with local error (node=%s,tid=%ld,hr=0x%08lx)",
                  u"Read failed with device error (node=%s,tid=%ld,decode=0x%02x,code1=0x%02x,code2=0x%02x)",
                  u"Read failed with communication error (node=%s,tid=%ld,comm=0x%04x)",
                  u"Read completed successfully (node=%s,tid=%ld)"},
                 GetNodeName(), tid, c);
    try {
        CompleteRead(tid, c, data);
    } catch (const CCmException&) {
    }
}

void CcChannel::IOWriteComplete(LONG tid, HRESULT local, ULONG commError, BYTE decode, BYTE code1, BYTE code2)
{
    const TccCompletion c{local, commError, decode, code1, code2};
    TraceOutcome(u"IOWriteComplete",
                 {u"Write failed with local error (node=%s,tid=%ld,hr=0x%08lx)",
                  u"Write failed with device error (node=%s,tid=%ld,decode=0x%02x,code1=0x%02x,code2=0x%02x)",
                  u"Write failed with communication error (node=%s,tid=%ld,comm=0x%04x)",
                  u"Write completed successfully (node=%s,tid=%ld)"},
                 GetNodeName(), tid, c);
    try {
        CompleteWrite(tid, c);
    } catch (const CCmException&) {
    }
}

// ---- completion operations ----

void CcChannel::CompleteConnect(LONG tid, const TccCompletion& c, ULONG maxLen) noexcept
{
    // Taking the transaction out first means a second completion for the same tid finds nothing
    // and is traced as invalid instead of being answered twice.
    CCmRef<CcConnectTransaction> transaction = TakeTransaction<CcConnectTransaction>(m_connectTransactions, tid);
    if (!transaction) {
        TracePrintf(Context(CM_TRACE_ERROR, u"CompleteConnect"), u"Invalid connect transaction id (node=%s,tid=%ld)",
                    GetNodeName(), tid);
        return;
    }
    // Set only once the connection has been entered in m_connections. The catch block uses it to
    // undo exactly that step and nothing else.
    CCmRef<CcConnection> registered;
    try {
        CCmRef<CcConnection> connection = transaction->GetConnection();
        if (!connection)
            throw CCmCodeException(E_POINTER);
        TccCompletion outcome = c;
        // The connection is registered before the answer is fired, so a user reacting to the
        // connect response can already pass its communication reference to Read, Write or
        // Disconnect; LookupConnection would reject it otherwise.
        if (outcome.Succeeded()) {
            CCmScopedLock guard(m_lock);
            // A channel that stopped meanwhile has answered its connections:
            // this one would stay behind unnoticed.
            if (m_runState == ccRunStateRunning && !m_changing) {
                // Keyed by the connection's communication reference, the same GUID that the
                // success answer hands to the user.
                m_connections.SetAt(connection->GetCommunicationReference(), connection);
                registered = connection;
            } else {
                // The I/O channel did connect, but the user is told the request was aborted,
                // matching what the stopping channel told its other users.
                outcome = Aborted();
            }
        }
        AnswerConnect(*transaction, outcome, maxLen);
    } catch (...) {
        CmCurrentExceptionCode(Tags(u"CompleteConnect"));
        // Reached when AnswerConnect threw after registration, for example from RequiredConnection
        // or while building the event.
        if (registered) {
            // Its user never heard of it: it must not stay registered.
            CCmScopedLock guard(m_lock);
            m_connections.RemoveKey(registered->GetCommunicationReference());
        }
    }
}

void CcChannel::CompleteDisconnect(LONG tid, const TccCompletion& c)
{
    // Same rule as CompleteConnect: removal from the map is what makes each tid answerable at most
    // once. Unlike connect, a successful disconnect needs no further bookkeeping, because
    // Disconnect already removed the connection.
    CCmRef<CcDisconnectTransaction> transaction =
        TakeTransaction<CcDisconnectTransaction>(m_disconnectTransactions, tid);
    if (!transaction) {
        TracePrintf(Context(CM_TRACE_ERROR, u"CompleteDisconnect"),
                    u"Invalid disconnect transaction id (node=%s,tid=%ld)", GetNodeName(), tid);
        return;
    }
    AnswerDisconnect(*transaction, c);
}

void CcChannel::CompleteRead(LONG tid, const TccCompletion& c, const CCmByteBuffer& data)
{
    CCmRef<CcReadTransaction> transaction = TakeTransaction<CcReadTransaction>(m_readTransactions, tid);
    if (!transaction) {
        TracePrintf(Context(CM_TRACE_ERROR, u"CompleteRead"), u"Invalid read transaction id (node=%s,tid=%ld)",
                    GetNodeName(), tid);
        return;
    }
    AnswerRead(*transaction, c, data);
}

void CcChannel::CompleteWrite(LONG tid, const TccCompletion& c)
{
    CCmRef<CcWriteTransaction> transaction = TakeTransaction<CcWriteTransaction>(m_writeTransactions, tid);
    if (!transaction) {
        // Traced as a warning, where the other three unknown-tid cases are errors.
        // AbortConnection's removed writes can still be completed by the I/O channel and end up
        // here.
        TracePrintf(Context(CM_TRACE_WARN, u"CompleteWrite"), u"Invalid write transaction id (node=%s,tid=%ld)",
                    GetNodeName(), tid);
        return;
    }
    AnswerWrite(*transaction, c);
}

// ---- answers ----

CCmRef<CCmError> CcChannel::CompletionError(const TccCompletion& c) const
{
    // A raw pointer from m_environment, passed to the Create* helpers as is; it is not checked for
    // null here.
    ICmEnvironment* environment = m_environment.Get();
    if (c.IsLocalError()) {
        // Only codes inside this framework's own range are turned into their specific error
        // object. For example, a code between CM_E_FIRST_OWN_CODE and CM_E_LAST_OWN_CODE keeps its
        // text, while E_OUTOFMEMORY becomes a generic E_FAIL error with empty text.
        if (c.local >= CM_E_FIRST_OWN_CODE && c.local <= CM_E_LAST_OWN_CODE)
            return CreateError(environment, c.local);
        // A foreign code reaches the trace only.
        return CCmRef<CCmError>(new CCmError(E_FAIL, CCmString()));
    }
    if (c.IsDpv1Error())
        return CreateErrorFromDpv1Bytes(environment, c.errorDecode, c.errorCode1, c.errorCode2);
    // Neither local nor DPV1: the error is built from the communication error value, which may be
    // 0 when the caller supplies an outcome that is neither.
    return CreateErrorFromValue(environment, c.commError);
}

void CcChannel::LogCompletion(const TccCompletion& c, LPCWSTR abortedKey, LPCWSTR failedKey,
                              const CCmRef<CcConnection>& connection, const CcTransferTransaction* transfer)
{
    // Successes are never logged, and without an environment there is nowhere to log. The early
    // return also avoids dereferencing the connection in those cases.
    if (c.Succeeded() || !m_environment)
        return;
    const CCmString node = GetNodeName();
    // The connection is dereferenced unchecked; every caller shown passes the result of
    // RequiredConnection, which is never null.
    const LONG busAddress = connection->GetStationAddress().BusAddress;
    // Aborts, from a stopping channel or a refused registration in CompleteConnect, are written as
    // plain info text with no error object. Every other failure goes through CompletionError and
    // the "failed" key.
    if (c.local == E_ABORT) {
        // Transfers add their slot and index to the log entry; connect and disconnect pass a null
        // transfer and log only node and bus address.
        if (transfer)
            m_environment->WriteTLQLogText(kCategory, abortedKey, node, busAddress, transfer->GetSlot(),
                                           transfer->GetIndex());
        else
            m_environment->WriteTLQLogText(kCategory, abortedKey, node, busAddress);
        return;
    }
    const CCmRef<CCmError> error = CompletionError(c);
    if (transfer)
        m_environment->WriteTLQLog(kCategory, failedKey, error, node, busAddress, transfer->GetSlot(),
                                   transfer->GetIndex());
    else
        m_environment->WriteTLQLog(kCategory, failedKey, error, node, busAddress);
}

CCmString CcChannel::DeviceTag() const { return RequiredDataSet()->GetDeviceTag(); }

namespace {

// Every answer needs the connection, both to pick the user's callback type and for its station and
// reference. A transaction without one is treated as an E_POINTER exception, which the completion
// handlers catch.
CCmRef<CcConnection> RequiredConnection(const CcConnectionTransaction& transaction)
{
    CCmRef<CcConnection> connection = transaction.GetConnection();
    if (!connection)
        throw CCmCodeException(E_POINTER);
    return connection;
}

} // namespace

void CcChannel::AnswerConnect(const CcConnectTransaction& transaction, const TccCompletion& c, ULONG maxLen)
{
    const CCmRef<CcConnection> connection = RequiredConnection(transaction);
    const TioStationAddress station = connection->GetStationAddress();
    const CCmGuid invokeId = transaction.GetInvokeId();
    LogCompletion(c, u"log_info_connect_aborted", u"log_error_connect_failed", connection, nullptr);
    CCmRef<CevEvent> event;
    // The connection's dynamic type decides the protocol: a fellow connection is a device DTM and
    // gets FDT responses, a client connection gets client events. Fellow is tested first.
    if (auto* fellow = dynamic_cast<CcFellowConnection*>(connection.Get())) {
        if (c.Succeeded())
            event = new CevConnectResponseEvent(fellow->GetCallback().Get(), invokeId, station,
                                                connection->GetCommunicationReference(), maxLen);
        else if (c.IsDpv1Error())
            event = new CevConnectResponseEvent(fellow->GetCallback().Get(), invokeId, station, c.errorDecode,
                                                c.errorCode1, c.errorCode2);
        else
            event = new CevConnectResponseEvent(fellow->GetCallback().Get(), invokeId, station,
                                                EV_COMMUNICATION_ERROR_ABORT, DeviceTag());
    } else if (auto* client = dynamic_cast<CcClientConnection*>(connection.Get())) {
        if (c.Succeeded())
            event = new CevClientConnectResponse(client->GetCallback().Get(), invokeId,
                                                 connection->GetCommunicationReference(), static_cast<BYTE>(maxLen));
        else
            event = new CevClientTransactionErrorResponse(client->GetCallback().Get(), invokeId, c.local, c.commError,
                                                          c.errorDecode, c.errorCode1, c.errorCode2);
    } else {
        // No event is fired, so the user of an unknown connection type never gets an answer; only
        // this warning records it.
        TracePrintf(Context(CM_TRACE_WARN, u"CompleteConnect"), u"Unrecognized connection type (node=%s)",
                    GetNodeName());
        return;
    }
    FireEvent(event);
}

void CcChannel::AnswerDisconnect(const CcDisconnectTransaction& transaction, const TccCompletion& c)
{
    const CCmRef<CcConnection> connection = RequiredConnection(transaction);
    const TioStationAddress station = connection->GetStationAddress();
    const CCmGuid invokeId = transaction.GetInvokeId();
    // The reference is read before any event is built, because even the failure answers to a DTM
    // carry it.
    const CCmGuid reference = connection->GetCommunicationReference();
    LogCompletion(c, u"log_info_disconnect_aborted", u"log_error_disconnect_failed", connection, nullptr);
    CCmRef<CevEvent> event;
    if (auto* fellow = dynamic_cast<CcFellowConnection*>(connection.Get())) {
        if (c.Succeeded())
            event = new CevDisconnectResponseEvent(fellow->GetCallback().Get(), invokeId, station, reference);
        else
            event = new CevDisconnectResponseEvent(fellow->GetCallback().Get(), invokeId, station, reference,
                                                   EV_COMMUNICATION_ERROR_ABORT, DeviceTag());
    } else if (auto* client = dynamic_cast<CcClientConnection*>(connection.Get())) {
        if (c.Succeeded())
            event = new CevClientDisconnectResponse(client->GetCallback().Get(), invokeId);
        else
            event = new CevClientTransactionErrorResponse(client->GetCallback().Get(), invokeId, c.local, c.commError,
                                                          0, 0, 0);
    } else {
        TracePrintf(Context(CM_TRACE_WARN, u"CompleteDisconnect"), u"Unrecognized connection type (node=%s)",
                    GetNodeName());
        return;
    }
    FireEvent(event);
}

namespace {

// The answer of a read or write: the FDT event of its outcome, or the
// client's (success or error).
template <class ClientSuccess>
CCmRef<CevEvent> TransferEvent(CcChannel& channel, const CcTransferTransaction& transaction,
                               const CCmRef<CcConnection>& connection, const TccCompletion& c, bool write,
                               const CCmByteBuffer& data, const CCmString& tag, ClientSuccess&& clientSuccess)
{
    // All four values come from the transaction and its connection, so FDT responses for the same
    // transfer always name the same reference, slot and index whatever the outcome.
    const CCmGuid invokeId = transaction.GetInvokeId();
    const CCmGuid reference = connection->GetCommunicationReference();
    const LONG slot = transaction.GetSlot();
    const LONG index = transaction.GetIndex();
    if (auto* fellow = dynamic_cast<CcFellowConnection*>(connection.Get())) {
        IFdtCommunicationEvents* callback = fellow->GetCallback().Get();
        if (c.Succeeded())
            return write ? new CevTransactionResponseEvent(callback, invokeId, reference, slot, index)
                         : new CevTransactionResponseEvent(callback, invokeId, reference, slot, index, data);
        if (c.IsDpv1Error())
            return new CevTransactionResponseEvent(callback, invokeId, reference, slot, index, write, c.errorDecode,
                                                   c.errorCode1, c.errorCode2);
        return new CevTransactionResponseEvent(callback, invokeId, reference, slot, index,
                                               EV_COMMUNICATION_ERROR_ABORT, tag);
    }
    if (auto* client = dynamic_cast<CcClientConnection*>(connection.Get())) {
        // The success event differs for reads and writes, so the caller supplies it. Every client
        // failure shares one error event.
        if (c.Succeeded())
            return clientSuccess(client->GetCallback().Get(), invokeId);
        return new CevClientTransactionErrorResponse(client->GetCallback().Get(), invokeId, c.local, c.commError,
                                                     c.errorDecode, c.errorCode1, c.errorCode2);
    }
    TracePrintf(Context(CM_TRACE_WARN, write ? u"CompleteWrite" : u"CompleteRead"),
                u"Unrecognized connection type (node=%s)", channel.GetNodeName());
    // Null tells the caller that no event is to be fired.
    return nullptr;
}

} // namespace

void CcChannel::AnswerRead(const CcReadTransaction& transaction, const TccCompletion& c, const CCmByteBuffer& data)
{
    const CCmRef<CcConnection> connection = RequiredConnection(transaction);
    LogCompletion(c, u"log_info_read_aborted", u"log_error_read_failed", connection, &transaction);
    // The device tag is only looked up when the FDT answer will carry it, that is for local and
    // communication failures. Successes and DPV1 errors get an empty string.
    const CCmString tag = c.Succeeded() || c.IsDpv1Error() ? CCmString() : DeviceTag();
    CCmRef<CevEvent> event = TransferEvent(*this, transaction, connection, c, false, data, tag,
                                           [&](IQuamberCommunicationEvents* callback, const CCmGuid& invokeId) {
                                               return new CevClientReadResponse(callback, invokeId, data);
                                           });
    if (event)
        FireEvent(event);
}

void CcChannel::AnswerWrite(const CcWriteTransaction& transaction, const TccCompletion& c)
{
    const CCmRef<CcConnection> connection = RequiredConnection(transaction);
    LogCompletion(c, u"log_info_write_aborted", u"log_error_write_failed", connection, &transaction);
    const CCmString tag = c.Succeeded() || c.IsDpv1Error() ? CCmString() : DeviceTag();
    // Writes pass an empty buffer, which TransferEvent ignores because the write flag is set.
    CCmRef<CevEvent> event = TransferEvent(*this, transaction, connection, c, true, CCmByteBuffer(), tag,
                                           [&](IQuamberCommunicationEvents* callback, const CCmGuid& invokeId) {
                                               return new CevClientWriteResponse(callback, invokeId);
                                           });
    if (event)
        FireEvent(event);
}

// ---- lost connections ----

void CcChannel::IOConnectionFailed(const TioStationAddress& station, HRESULT local, ULONG commError)
{
    TraceEnter(kModule, kClass, u"IOConnectionFailed");
    try {
        const CCmString node = GetNodeName();
        const TraceContext info = Context(CM_TRACE_INFO, u"IOConnectionFailed");
        // A negative HRESULT counts as a local failure and is tested before the communication
        // error, as in TraceOutcome.
        if (local < 0)
            TracePrintf(info, u"Connection failed locally (node=%s,adr=%d,local=0x%08lx)", node, station.BusAddress,
                        static_cast<ULONG>(local));
        else if (commError != 0)
            TracePrintf(info, u"Connection failed locally (node=%s,adr=%d,comm=0x%04x)", node, station.BusAddress,
                        commError);
        else
            TracePrintf(info, u"Connection failed for unknown reason (node=%s,adr=%d)", node, station.BusAddress);
        CCmList<CCmRef<CcConnection>> connections;
        // Gathered under the lock inside CollectConnectionsOnStation; the events below are then
        // fired with the lock released.
        CollectConnectionsOnStation(station, connections);
        if (connections.IsEmpty()) {
            TracePrintf(info, u"No FDT connections to abort for aborted physical connection (node=%s,adr=%d)", node,
                        station.BusAddress);
        } else {
            CCmRef<CCmError> error;
            // The error for the single log entry: a local failure keeps its own code, and a
            // failure with no reason at all becomes E_FAIL. Both go through CompletionError's
            // own-code check. Only a pure communication error is built from its value.
            if (local < 0 || commError == 0) {
                TccCompletion c;
                c.local = local < 0 ? local : E_FAIL;
                error = CompletionError(c);
            } else {
                error = CreateErrorFromValue(m_environment.Get(), commError);
            }
            // One log entry is written per lost station, however many logical connections it
            // carried. Each connection then gets its own abort event.
            if (m_environment)
                m_environment->WriteTLQLog(kCategory, u"log_error_connection_aborted", error, node,
                                           station.BusAddress);
            while (!connections.IsEmpty()) {
                const CCmRef<CcConnection> connection = connections.GetHead();
                connections.RemoveHead();
                IndicateAbort(connection);
            }
        }
        TraceLeave(kModule, kClass, u"IOConnectionFailed", S_OK);
    } catch (const CCmException& e) {
        // A CCmException ends the loop early, so the connections not yet reached get no abort
        // event; the exception's code is traced as the result.
        TraceLeave(kModule, kClass, u"IOConnectionFailed", e.GetCode());
    }
}

void CcChannel::IndicateAbort(const CCmRef<CcConnection>& connection)
{
    const CCmGuid reference = connection->GetCommunicationReference();
    CCmRef<CevEvent> event;
    if (auto* fellow = dynamic_cast<CcFellowConnection*>(connection.Get())) {
        TracePrintf(Context(CM_TRACE_INFO, u"IndicateAbort"),
                    u"Indicating abort for fellow connection (node=%s,cr=%s)", GetNodeName(), reference.ToString());
        // The fellow's abort event holds a reference to this channel, keeping it alive until the
        // event thread has handled it.
        event = new CevConnectionAbortEvent(fellow->GetCallback().Get(), reference, CCmRef<CcChannel>(this));
    } else if (auto* client = dynamic_cast<CcClientConnection*>(connection.Get())) {
        TracePrintf(Context(CM_TRACE_INFO, u"IndicateAbort"),
                    u"Indicating abort for client connection (node=%s,cr=%s)", GetNodeName(), reference.ToString());
        event = new CevClientAbortIndication(client->GetCallback().Get(), reference);
    } else {
        TracePrintf(Context(CM_TRACE_WARN, u"IndicateAbort"), u"Unrecognized connection type (node=%s,cr=%s)",
                    GetNodeName(), reference.ToString());
        return;
    }
    FireEvent(event);
}

void CcChannel::IndicateStopped(const CcConnection& connection)
{
    // Unlike IndicateAbort, an unknown connection type is neither traced nor answered here.
    const CCmGuid reference = connection.GetCommunicationReference();
    CCmRef<CevEvent> event;
    if (auto* fellow = dynamic_cast<const CcFellowConnection*>(&connection))
        // No channel: the stopped channel holds the connection no more.
        event = new CevConnectionAbortEvent(fellow->GetCallback().Get(), reference, nullptr);
    else if (auto* client = dynamic_cast<const CcClientConnection*>(&connection))
        event = new CevClientAbortIndication(client->GetCallback().Get(), reference);
    if (event)
        FireEvent(event);
}
