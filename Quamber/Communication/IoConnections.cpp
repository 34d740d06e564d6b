// Connections to DPV1 stations and their transfers: connect, disconnect,
// read and write as requests queued at the station's communication
// reference, and the board's answers to them (the DP_INITIATE, DP_READ and
// DP_WRITE confirmations, the DP_ABORT indication) with the retries of a
// failing connect and the re-establishing of an aborted connection.
#include "Quamber/Communication/IoChannel.h"

#include "Quamber/Communication/IoTrace.h"

#include <new>

namespace {

// A reference's connect request: the running one, else the head of its queue.
TioRequest* InitiateRequestOf(TioCommRef& ref)
{
    // The running request wins; the queue's head is looked at only when nothing runs. The result
    // is null when neither is a DP_INITIATE, for example a read running on a connected reference.
    TioRequest* request = ref.running ? ref.running.get() : (ref.queue.empty() ? nullptr : ref.queue.front().get());
    return request && request->type == IO_REQUEST_INITIATE ? request : nullptr;
}

} // namespace

// Each public call checks this under the channel lock. The error goes to the caller's trace, so
// the log names the method that was refused.
bool CioChannel::IsRunning(const CioMethodTrace& trace) const
{
    if (m_state == IO_STATE_RUNNING)
        return true;
    trace.Error(u"Not in state running (state=%d,board=%d)", m_state, m_boardNumber);
    return false;
}

// On memory failure it logs and returns null, and every caller turns that null into E_OUTOFMEMORY.
// Otherwise the caller's transaction is recorded, so the request's completion reaches it.
TioRequestPtr CioChannel::NewCallRequest(const CioMethodTrace& trace, LONG type, LONG transactionId,
                                         const TioStationAddress& station) const
{
    TioRequestPtr request = NewRequest(type, station);
    if (!request) {
        trace.Error(u"Not enough memory (board=%d)", m_boardNumber);
        return request;
    }
    // An abort of the channel's own (no transaction) answers nobody.
    if (transactionId != 0 || type != IO_REQUEST_ABORT)
        request->transactions.Add(transactionId);
    return request;
}

// The source MAC is checked before the destination MAC, so when both are too long only the source
// is logged.
bool CioChannel::MacTooLong(const TioStationAddress& station, LONG transactionId)
{
    CioMethodTrace trace(u"MacTooLong");
    if (station.SourceMac.GetLength() > DP_INITIATE_MAX_MAC_LENGTH) {
        trace.Error(u"Source MAC too long (length=%ld,tid=%ld,addr=%d,board=%d)", LONG(station.SourceMac.GetLength()),
                    transactionId, station.BusAddress, m_boardNumber);
        return true;
    }
    if (station.DestinationMac.GetLength() > DP_INITIATE_MAX_MAC_LENGTH) {
        trace.Error(u"Destination MAC too long (length=%ld,tid=%ld,addr=%d,board=%d)",
                    LONG(station.DestinationMac.GetLength()), transactionId, station.BusAddress, m_boardNumber);
        return true;
    }
    return false;
}

HRESULT CioChannel::Connect(LONG transactionId, const TioStationAddress& station)
{
    CioMethodTrace trace(u"Connect");
    CCmScopedLock lock(m_lock);
    trace.Info(u"Connect to station requested (tid=%ld,addr=%d,board=%d)", transactionId, station.BusAddress,
               m_boardNumber);
    // DP_INITIATE carries at most 100 bytes of each MAC address.
    if (MacTooLong(station, transactionId))
        return trace.Result(E_INVALIDARG);
    // The argument checks come first, so a bad MAC gets E_INVALIDARG even when the channel is not
    // running.
    if (!IsRunning(trace))
        return trace.Result(E_FAIL);
    LONG cr = 0;
    // An existing reference for the station is reused; otherwise one is opened, and an
    // OpenConnection failure is returned unchanged.
    if (LookupConnection(station, cr)) {
        trace.Info(u"Reusing CR for connect to station (cr=%d,addr=%d,board=%d)", cr, station.BusAddress,
                   m_boardNumber);
    } else {
        if (HRESULT hr = OpenConnection(station, cr); FAILED(hr))
            return trace.Result(hr);
        trace.Info(u"Using new CR for connect to station (cr=%d,addr=%d,board=%d)", cr, station.BusAddress,
                   m_boardNumber);
    }
    TioCommRef& ref = Ref(cr);
    // When already connected, the sink is called right here, still under the lock, with zero error
    // fields and the length negotiated earlier.
    if (ref.state == IO_CR_CONNECTED) {
        trace.Info(u"Completing connect request immediately (cr=%d,addr=%d,board=%d)", cr, station.BusAddress,
                   m_boardNumber);
        Sink().ConnectComplete(transactionId, S_OK, 0, 0, 0, 0, ref.maxLenDataUnit);
        return trace.Result(S_OK);
    }
    TioRequest* initiate = InitiateRequestOf(ref);
    // A reference that is connecting must hold its DP_INITIATE. If it does not, the call fails and
    // the transaction is not recorded anywhere.
    if (!initiate) {
        trace.Error(u"Though activating, an initiate service is neither queued nor running (cr=%d,addr=%d,board=%d)",
                    cr, station.BusAddress, m_boardNumber);
        return trace.Result(E_UNEXPECTED);
    }
    // Several connects to one station share one DP_INITIATE.
    trace.Info(u"Adding transaction to initiate request (tid=%ld,req=0x%08lx,cr=%d,addr=%d,board=%d)", transactionId,
               IoRequestValue(initiate), cr, station.BusAddress, m_boardNumber);
    // The transaction completes later, together with all the others on this request, when the
    // DP_INITIATE confirmation arrives.
    initiate->transactions.Add(transactionId);
    return trace.Result(S_OK);
}

HRESULT CioChannel::Disconnect(LONG transactionId, const TioStationAddress& station)
{
    CioMethodTrace trace(u"Disconnect");
    CCmScopedLock lock(m_lock);
    trace.Info(u"Disconnect from station requested (tid=%ld,addr=%d,board=%d)", transactionId, station.BusAddress,
               m_boardNumber);
    if (!IsRunning(trace))
        return trace.Result(E_FAIL);
    LONG cr = 0;
    // With no connection there is nothing to abort, so the call succeeds. A caller with a
    // transaction is told at once; transaction 0 is the channel's own and has nobody to tell.
    if (!LookupConnection(station, cr)) {
        trace.Warn(u"No connection for station (addr=%d,board=%d)", station.BusAddress, m_boardNumber);
        if (transactionId != 0)
            Sink().DisconnectComplete(transactionId, S_OK, 0);
        return trace.Result(S_OK);
    }
    TioRequestPtr request = NewCallRequest(trace, IO_REQUEST_ABORT, transactionId, station);
    if (!request)
        return trace.Result(E_OUTOFMEMORY);
    // The abort is queued at the reference like any other request and runs in its turn. Its
    // completion comes when it runs, not here.
    QueueRequest(cr, std::move(request));
    return trace.Result(S_OK);
}

HRESULT CioChannel::Read(LONG transactionId, const TioStationAddress& station, ULONG slot, ULONG index, ULONG length)
{
    CioMethodTrace trace(u"Read");
    CCmScopedLock lock(m_lock);
    trace.Info(u"Read requested (tid=%ld,addr=%d,slot=%d,index=%d,length=%d,board=%d)", transactionId,
               station.BusAddress, LONG(slot), LONG(index), LONG(length), m_boardNumber);
    // The checks run in this order: length, then MAC, then state. A length of 0 passes.
    if (length > DPV1_MAX_DATA_LENGTH) {
        trace.Error(u"Invalid read length (length=%d,tid=%ld,addr=%d,board=%d)", LONG(length), transactionId,
                    station.BusAddress, m_boardNumber);
        return trace.Result(E_INVALIDARG);
    }
    if (MacTooLong(station, transactionId))
        return trace.Result(E_INVALIDARG);
    if (!IsRunning(trace))
        return trace.Result(E_FAIL);
    TioRequestPtr request = NewCallRequest(trace, IO_REQUEST_READ, transactionId, station);
    if (!request)
        return trace.Result(E_OUTOFMEMORY);
    request->slot = slot;
    request->index = index;
    request->length = length;
    // The reference is resolved and the request queued there; that call's result is the method's
    // result.
    return trace.Result(LookupConnectionAndQueueRequest(std::move(request)));
}

HRESULT CioChannel::Write(LONG transactionId, const TioStationAddress& station, ULONG slot, ULONG index,
                          const CCmByteBuffer& value)
{
    CioMethodTrace trace(u"Write");
    CCmScopedLock lock(m_lock);
    trace.Info(u"Write requested (tid=%ld,addr=%d,slot=%d,index=%d,board=%d)", transactionId, station.BusAddress,
               LONG(slot), LONG(index), m_boardNumber);
    if (MacTooLong(station, transactionId))
        return trace.Result(E_INVALIDARG);
    // Here the MAC is checked before the length, so a write with both faults is logged for its
    // MAC.
    if (value.GetLength() > DPV1_MAX_DATA_LENGTH) {
        trace.Error(u"Value too long (length=%ld,tid=%ld,addr=%d,board=%d)", LONG(value.GetLength()), transactionId,
                    station.BusAddress, m_boardNumber);
        return trace.Result(E_INVALIDARG);
    }
    if (!IsRunning(trace))
        return trace.Result(E_FAIL);
    TioRequestPtr request = NewCallRequest(trace, IO_REQUEST_WRITE, transactionId, station);
    if (!request)
        return trace.Result(E_OUTOFMEMORY);
    request->slot = slot;
    request->index = index;
    request->data = value;
    return trace.Result(LookupConnectionAndQueueRequest(std::move(request)));
}

// ---- DP_INITIATE ----

void CioChannel::HandleDpInitiateConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleDpInitiateConfirmation");
    const LONG cr = response.CommRef();
    // A reference number at or beyond the table's count is logged and dropped.
    if (cr >= m_commRefCount) {
        trace.Error(u"[DP_INITIATE.CON] invalid communication reference (cr=%d,board=%d)", cr, m_boardNumber);
        return;
    }
    TioCommRef& ref = Ref(cr);
    // A confirmation for a reference that is not connecting, whether free or already connected, is
    // only traced.
    if (ref.state != IO_CR_CONNECTING) {
        trace.Ccom(u"[DP_INITIATE.CON] connection not active (cr=%d,board=%d)", cr, m_boardNumber);
        return;
    }
    if (!ref.running || ref.running->type != IO_REQUEST_INITIATE) {
        trace.Warn(u"[DP_INITIATE.CON] no initiate request running (cr=%d,board=%d)", cr, m_boardNumber);
        return;
    }
    // From here this method owns the running request. The negative path may hand it back to the
    // reference for a retry.
    TioRequestPtr request = ForgetRequest(cr);
    if (response.Positive())
        HandlePositiveInitiate(cr, *request, response);
    else
        HandleNegativeInitiate(cr, std::move(request), response);
}

void CioChannel::HandleNegativeInitiate(LONG cr, TioRequestPtr request, const TioResponse& response)
{
    CioMethodTrace trace(u"HandleNegativeInitiate");
    const auto* con = response.Data<dpv1_error_con>();
    // Without an error body the outcome is unknown. Every waiting transaction gets E_UNEXPECTED
    // and the reference fails locally.
    if (!con) {
        CompleteInitiate(*request, E_UNEXPECTED, 0, 0, 0, 0, 0);
        LocalConnectionFailure(cr, E_UNEXPECTED);
        return;
    }
    trace.Ccom(u"[DP_INITIATE.CON-] DP initiate failed (status=%d,error=%d/%d/%d,cr=%d,board=%d)", con->status,
               con->error_decode, con->error_code_1, con->error_code_2, cr, m_boardNumber);
    TioCommRef& ref = Ref(cr);
    // Unsigned tick subtraction measures elapsed time even across a GetTickCount wrap. Example:
    // timeStamp 1000, now 4000 and MaxConnectRetryTime 5000 give 3000 <= 5000, so the initiate is
    // sent again.
    if (GetTickCount() - ref.timeStamp <= m_parameters.MaxConnectRetryTime) {
        trace.Ccom(u"[DP_INITIATE.CON-] trying to reconnect (cr=%d,board=%d)", cr, m_boardNumber);
        // The request, with its transactions, runs again.
        ref.running = std::move(request);
        if (StartInitiateRequest(cr))
            return;
        // The restart failed, so the request is taken back so its transactions can still be
        // completed below.
        request = ForgetRequest(cr);
        trace.Ccom(u"[DP_INITIATE.CON-] trying to reconnect failed (cr=%d,board=%d)", cr, m_boardNumber);
    } else {
        trace.Ccom(u"[DP_INITIATE.CON-] connecting failed (cr=%d,board=%d)", cr, m_boardNumber);
    }
    // The station's refusal reaches callers as S_OK with the station's status and error codes; the
    // call itself worked. The transactions are completed before the reference is torn down with
    // E_ABORT.
    CompleteInitiate(*request, S_OK, con->status, con->error_decode, con->error_code_1, con->error_code_2, 0);
    LocalConnectionFailure(cr, E_ABORT);
}

void CioChannel::HandlePositiveInitiate(LONG cr, TioRequest& request, const TioResponse& response)
{
    CioMethodTrace trace(u"HandlePositiveInitiate");
    const auto* con = response.Data<dp_initiate_con>();
    if (!con) {
        CompleteInitiate(request, E_UNEXPECTED, 0, 0, 0, 0, 0);
        LocalConnectionFailure(cr, E_UNEXPECTED);
        return;
    }
    // A non-zero status and a zero max length are only warned about; the connection is still made.
    if (con->status != 0)
        trace.Warn(u"[DP_INITIATE.CON+] invalid status (status=%d,cr=%d,board=%d)", con->status, cr, m_boardNumber);
    trace.Ccom(u"[DP_INITIATE.CON+] DP initiate succeeded (cr=%d,maxlen=%d,board=%d)", cr, con->max_len_data_unit,
               m_boardNumber);
    if (con->max_len_data_unit == 0)
        trace.Warn(u"[DP_INITIATE.CON+] invalid max len data unit (cr=%d,board=%d)", cr, m_boardNumber);
    TioCommRef& ref = Ref(cr);
    // The length and state are stored before completing, so the completion reports the stored
    // length and the reference already counts as connected.
    ref.maxLenDataUnit = con->max_len_data_unit;
    ref.state = IO_CR_CONNECTED;
    CompleteInitiate(request, S_OK, 0, 0, 0, 0, ref.maxLenDataUnit);
    // Requests that queued up while connecting now start, one at a time.
    StartNextRequest(cr);
}

// ---- DP_READ and DP_WRITE ----

bool CioChannel::TakeTransferRequest(const TioResponse& response, LONG type, LPCWSTR service, LONG& cr,
                                     TioRequestPtr& request)
{
    CioMethodTrace trace(u"TakeTransferRequest");
    // Read and write confirmations share this check. It returns true only when the reference is in
    // the table, connected, and running a request of the expected type. On false nothing is
    // completed and no next request starts.
    cr = response.CommRef();
    if (cr >= m_commRefCount) {
        trace.Error(u"[%s.CON] invalid communication reference (cr=%d,board=%d)", service, cr, m_boardNumber);
        return false;
    }
    TioCommRef& ref = Ref(cr);
    if (ref.state != IO_CR_CONNECTED) {
        trace.Ccom(u"[%s.CON] connection not active (cr=%d,board=%d)", service, cr, m_boardNumber);
        return false;
    }
    if (!ref.running || ref.running->type != type) {
        trace.Warn(type == IO_REQUEST_READ ? u"[%s.CON] no read request running (cr=%d,board=%d)"
                                           : u"[%s.CON] no write request running (cr=%d,board=%d)",
                   service, cr, m_boardNumber);
        return false;
    }
    request = ForgetRequest(cr);
    return true;
}

void CioChannel::HandleDpReadConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleDpReadConfirmation");
    LONG cr = 0;
    TioRequestPtr request;
    if (!TakeTransferRequest(response, IO_REQUEST_READ, u"DP_READ", cr, request))
        return;
    if (!response.Positive()) {
        // A station error reaches callers as S_OK with the station's codes and an empty value. A
        // missing error body gives E_UNEXPECTED.
        if (const auto* con = response.Data<dpv1_error_con>()) {
            trace.Ccom(u"[DP_READ.CON-] DP read failed (status=%d,error=%d/%d/%d,cr=%d,board=%d)", con->status,
                       con->error_decode, con->error_code_1, con->error_code_2, cr, m_boardNumber);
            CompleteRead(*request, S_OK, con->status, con->error_decode, con->error_code_1, con->error_code_2,
                         CCmByteBuffer());
        } else {
            CompleteRead(*request, E_UNEXPECTED, 0, 0, 0, 0, CCmByteBuffer());
        }
    } else if (const auto* con = response.Data<dp_read_write_con>()) {
        trace.Ccom(u"[DP_READ.CON+] DP read succeeded (count=%d,status=%d,cr=%d,board=%d)", con->length, con->status,
                   cr, m_boardNumber);
        // The pointer is null when the response does not hold con->length bytes after the header.
        // Example: length 4 copies the 4 bytes that follow the header into the value.
        if (const BYTE* data = response.DataBytes(sizeof(dp_read_write_con), con->length)) {
            CCmByteBuffer value;
            value.Assign(data, con->length);
            CompleteRead(*request, S_OK, 0, 0, 0, 0, value);
        } else {
            CompleteRead(*request, E_UNEXPECTED, 0, 0, 0, 0, CCmByteBuffer());
        }
    } else {
        CompleteRead(*request, E_UNEXPECTED, 0, 0, 0, 0, CCmByteBuffer());
    }
    request.reset();
    // Every path that took a request ends here, so a failed read does not stall the reference's
    // queue.
    StartNextRequest(cr);
}

void CioChannel::HandleDpWriteConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleDpWriteConfirmation");
    LONG cr = 0;
    TioRequestPtr request;
    if (!TakeTransferRequest(response, IO_REQUEST_WRITE, u"DP_WRITE", cr, request))
        return;
    if (!response.Positive()) {
        if (const auto* con = response.Data<dpv1_error_con>()) {
            trace.Ccom(u"[DP_WRITE.CON-] DP write failed (status=%d,error=%d/%d/%d,cr=%d,board=%d)", con->status,
                       con->error_decode, con->error_code_1, con->error_code_2, cr, m_boardNumber);
            CompleteWrite(*request, S_OK, con->status, con->error_decode, con->error_code_1, con->error_code_2);
        } else {
            CompleteWrite(*request, E_UNEXPECTED, 0, 0, 0, 0);
        }
    } else if (const auto* con = response.Data<dp_read_write_con>()) {
        trace.Ccom(u"[DP_WRITE.CON+] DP write succeeded (status=%d,cr=%d,board=%d)", con->status, cr, m_boardNumber);
        // Only the low byte of the request's slot is compared, matching the confirmation's byte
        // field. Example: slot 258 compares as 2. A mismatch is only warned about, and the write
        // still succeeds.
        if (con->slot != UCHAR(request->slot))
            trace.Warn(u"[DP_WRITE.CON+] slot in response does not match slot in request "
                       u"(resslot=%d,reqslot=%d,cr=%d,board=%d)",
                       con->slot, LONG(request->slot), cr, m_boardNumber);
        if (con->index != UCHAR(request->index))
            trace.Warn(u"[DP_WRITE.CON+] index in response does not match index in request "
                       u"(resindex=%d,reqindex=%d,cr=%d,board=%d)",
                       con->index, LONG(request->index), cr, m_boardNumber);
        CompleteWrite(*request, S_OK, 0, 0, 0, 0);
    } else {
        CompleteWrite(*request, E_UNEXPECTED, 0, 0, 0, 0);
    }
    request.reset();
    StartNextRequest(cr);
}

// ---- DP_ABORT indication ----

void CioChannel::HandleDpAbortIndication(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleDpAbortIndication");
    const auto* ind = response.Data<dp_abort_ind>();
    // An indication shorter than the abort body is dropped before its reference is even read.
    if (!ind) {
        trace.Error(u"[DP_ABORT.IND] insufficient indication size (size=%lu,expected=%lu,board=%d)", response.Size(),
                    DP_MIN_ABORT_IND_SIZE, m_boardNumber);
        return;
    }
    const LONG cr = response.CommRef();
    trace.Ccom(u"[DP_ABORT.IND] received abort indication (cr=%d,localgen=%d,subnet=%d,reason=%d,detail=%d,board=%d)",
               cr, ind->locally_generated, ind->subnet, ind->reason, ind->detail, m_boardNumber);
    // An out-of-range reference is ignored after tracing. A free reference matches neither state
    // below and is ignored too.
    if (cr >= m_commRefCount)
        return;
    if (Ref(cr).state == IO_CR_CONNECTING)
        HandleDpAbortIndicationWhileConnecting(cr, ind->reason, ind->detail);
    else if (Ref(cr).state == IO_CR_CONNECTED)
        HandleDpAbortIndicationWhileConnected(cr, ind->reason);
}

void CioChannel::HandleDpAbortIndicationWhileConnecting(LONG cr, ULONG reason, ULONG detail)
{
    CioMethodTrace trace(u"HandleDpAbortIndicationWhileConnecting");
    TioCommRef& ref = Ref(cr);
    // A connecting reference without a running initiate cannot be retried, so it fails with the
    // station's reason.
    if (!ref.running || ref.running->type != IO_REQUEST_INITIATE) {
        trace.Warn(u"Though not connected, there is no initiate service running (cr=%d,board=%d)", cr, m_boardNumber);
        ExternalConnectionFailure(cr, reason);
        return;
    }
    // Past the retry window, measured from timeStamp as in the negative-confirmation path, the
    // station's abort ends the connect.
    if (GetTickCount() - ref.timeStamp > m_parameters.MaxConnectRetryTime) {
        ExternalConnectionFailure(cr, reason);
        return;
    }
    // The station's send time-out was too short: it names the one it needs.
    if (reason == DP_ABORT_REASON_SEND_TIMEOUT)
        ref.sendTimeout = detail;
    // The initiate runs again, and the next DP_INITIATE carries the send time-out that may just
    // have been updated.
    if (!StartInitiateRequest(cr))
        LocalConnectionFailure(cr, E_FAIL);
}

void CioChannel::HandleDpAbortIndicationWhileConnected(LONG cr, ULONG reason)
{
    CioMethodTrace trace(u"HandleDpAbortIndicationWhileConnected");
    TioCommRef& ref = Ref(cr);
    // The reference counts as busy while a request runs or waits in its queue.
    const bool busy = ref.running || !ref.queue.empty();
    // The connection is rebuilt only when MaxIdleTime is non-zero, the last start lies within it,
    // and work is pending. Example: MaxIdleTime 10000, last start 8000 ms ago and one read queued
    // lead to a reconnect; an idle reference fails instead.
    if (m_parameters.MaxIdleTime != 0 && GetTickCount() - ref.timeStamp <= m_parameters.MaxIdleTime && busy) {
        trace.Info(u"Trying to reestablish connection (cr=%d,board=%d)", cr, m_boardNumber);
        if (ReestablishConnection(cr))
            return;
    }
    ExternalConnectionFailure(cr, reason);
}

bool CioChannel::ReestablishConnection(LONG cr)
{
    CioMethodTrace trace(u"ReestablishConnection");
    TioCommRef& ref = Ref(cr);
    // The interrupted request goes back to the queue's front with its transactions, so it runs
    // first once the reconnect succeeds.
    if (ref.running) {
        TioRequestPtr pushed = ForgetRequest(cr);
        const ULONG value = IoRequestValue(pushed.get());
        ref.queue.push_front(std::move(pushed));
        trace.Info(u"Pushed back request (req=0x%08lx,cr=%d,total=%u,board=%d)", value, cr, ULONG(ref.queue.size()),
                   m_boardNumber);
    }
    // This initiate carries no transactions, so no caller waits on it.
    TioRequestPtr initiate(new (std::nothrow) TioRequest);
    if (!initiate)
        return trace.Succeeded(false);
    initiate->type = IO_REQUEST_INITIATE;
    initiate->station = ref.station;
    ref.running = std::move(initiate);
    if (!StartInitiateRequest(cr)) {
        // On failure the initiate is dropped, but the pushed-back request stays queued. The caller
        // then reports an external failure.
        ForgetRequest(cr);
        return trace.Succeeded(false);
    }
    // The state is set only after a successful start, so the confirmation handler's connecting
    // check accepts the answer.
    ref.state = IO_CR_CONNECTING;
    return true;
}
