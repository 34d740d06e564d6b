// The table of communication references, their request queues, the
// completion of requests, the failure and closing of references, and the
// worker's housekeeping (expiry of running requests, closing idle
// connections). Everything here runs under the channel's lock.
#include "Quamber/Communication/IoChannel.h"

#include "Quamber/Communication/IoTrace.h"
#include "Quamber/Framework/CmSystemError.h"

#include <new>

namespace {

// A request whose confirmation did not come in time.
constexpr HRESULT kRequestTimedOut = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

} // namespace

// Every reference goes back to a default TioCommRef and the round-robin search starts again at 0.
void CioChannel::ResetCommRefs()
{
    for (TioCommRef& ref : m_commRefs)
        ref = TioCommRef();
    m_nextCommRef = 0;
}

// Throws E_POINTER when no sink is set, so completions never call through null.
CioResponseSink& CioChannel::Sink()
{
    if (!m_sink)
        throw CCmCodeException(E_POINTER);
    return *m_sink;
}

// Takes the next free reference round-robin from m_nextCommRef and queues an initiate on it. With
// 4 references, m_nextCommRef 3 and only reference 1 free, the search visits 3, 0, 1, gives cr 1
// and leaves m_nextCommRef at 2.
HRESULT CioChannel::OpenConnection(const TioStationAddress& station, LONG& cr)
{
    CioMethodTrace trace(u"OpenConnection");
    const LONG count = m_commRefCount;
    // Brings an index left beyond the count back into range.
    if (m_nextCommRef >= count)
        m_nextCommRef = 0;
    LONG looked = 0;
    // With a count of 0 the loop does not run and looked equals count, so the call fails with
    // E_FAIL before any modulo by zero.
    while (looked < count && Ref(m_nextCommRef).state != IO_CR_FREE) {
        m_nextCommRef = (m_nextCommRef + 1) % count;
        ++looked;
    }
    if (looked == count) {
        trace.Error(u"No more CRs available (addr=%d,board=%d)", station.BusAddress, m_boardNumber);
        return trace.Result(E_FAIL);
    }
    cr = m_nextCommRef;
    m_nextCommRef = (m_nextCommRef + 1) % count;
    trace.Info(u"Using unoccupied CR (cr=%d,addr=%d,board=%d)", cr, station.BusAddress, m_boardNumber);
    // The request is made before the reference is touched, so a failed allocation leaves the
    // chosen reference free.
    TioRequestPtr initiate = NewRequest(IO_REQUEST_INITIATE, station);
    if (!initiate) {
        trace.Error(u"Not enough memory (board=%d)", m_boardNumber);
        return trace.Result(E_OUTOFMEMORY);
    }
    TioCommRef& ref = Ref(cr);
    ref = TioCommRef();
    ref.state = IO_CR_CONNECTING;
    ref.station = station;
    ref.timeStamp = GetTickCount();
    // Each new connection starts with the configured initial send timeout, which the initiate and
    // the request expiry use.
    ref.sendTimeout = m_parameters.InitialSendTimeout;
    QueueRequest(cr, std::move(initiate));
    return trace.Result(S_OK);
}

// Finds the first active reference for the station; a free reference with the same station is
// skipped.
bool CioChannel::LookupConnection(const TioStationAddress& station, LONG& cr)
{
    for (LONG i = 0; i < m_commRefCount; ++i) {
        if (Ref(i).IsActive() && Ref(i).station == station) {
            cr = i;
            return true;
        }
    }
    return false;
}

// With no connection and MaxIdleTime nonzero, opens one implicitly; its initiate is queued ahead
// of this request.
HRESULT CioChannel::LookupConnectionAndQueueRequest(TioRequestPtr request)
{
    CioMethodTrace trace(u"LookupConnectionAndQueueRequest");
    LONG cr = 0;
    if (!LookupConnection(request->station, cr)) {
        // MaxIdleTime 0 means no implicit connections, and CloseIdleConnections then does nothing
        // either.
        if (m_parameters.MaxIdleTime == 0) {
            trace.Error(u"No connection for station (req=0x%08lx,addr=%d,board=%d)", IoRequestValue(request.get()),
                        request->station.BusAddress, m_boardNumber);
            return trace.Result(E_FAIL);
        }
        // An implicit connection, closed again when idle.
        if (HRESULT hr = OpenConnection(request->station, cr); FAILED(hr))
            return trace.Result(hr);
    }
    QueueRequest(cr, std::move(request));
    return trace.Result(S_OK);
}

// Takes ownership; the request waits until StartQueuedRequests finds the reference with nothing
// running.
void CioChannel::QueueRequest(LONG cr, TioRequestPtr request)
{
    CioMethodTrace trace(u"QueueRequest");
    TioCommRef& ref = Ref(cr);
    // The value is taken before the move, since request is empty afterwards.
    const ULONG value = IoRequestValue(request.get());
    ref.queue.push_back(std::move(request));
    trace.Info(u"Enqueued request (cr=%d,req=0x%08lx,total=%u,board=%d)", cr, value, ULONG(ref.queue.size()),
               m_boardNumber);
}

// Moves the head of the queue into running; on an empty queue returns false and leaves running as
// it was.
bool CioChannel::DequeueNextRequest(LONG cr)
{
    CioMethodTrace trace(u"DequeueNextRequest");
    TioCommRef& ref = Ref(cr);
    if (ref.queue.empty())
        return false;
    ref.running = std::move(ref.queue.front());
    ref.queue.pop_front();
    trace.Info(u"Dequeued request (req=0x%08lx,cr=%d,total=%u,board=%d)", IoRequestValue(ref.running.get()), cr,
               ULONG(ref.queue.size()), m_boardNumber);
    return true;
}

// The running request leaves the reference, and with it any block of the
// reference the driver has not taken yet.
TioRequestPtr CioChannel::ForgetRequest(LONG cr)
{
    // Each list gives up at most one block for cr, the first it finds.
    CioMethodTrace trace(u"ForgetRequest");
    TioCommRef& ref = Ref(cr);
    trace.Info(u"Forgetting request (req=0x%08lx,cr=%d,board=%d)", IoRequestValue(ref.running.get()), cr,
               m_boardNumber);
    if (TioServiceRequest* pending = m_pending.RemoveFirstOf(cr)) {
        trace.Info(u"Removing pending service request (sreq=0x%08lx,cr=%d,board=%d)",
                   ULONG(reinterpret_cast<uintptr_t>(pending)), cr, m_boardNumber);
        // A block still in progress is handed to IoAbandonServiceRequest rather than deleted.
        if (IoServiceRequestInProgress(*pending)) {
            trace.Warn(u"Pending service request not complete (cr=%d,sreq=0x%x)", cr,
                       ULONG(reinterpret_cast<uintptr_t>(pending)));
            IoAbandonServiceRequest(pending);
        } else {
            delete pending;
        }
    }
    if (TioServiceRequest* deferred = m_deferred.RemoveFirstOf(cr)) {
        trace.Info(u"Removing deferred service request (sreq=0x%08lx,cr=%d,board=%d)",
                   ULONG(reinterpret_cast<uintptr_t>(deferred)), cr, m_boardNumber);
        delete deferred;
    }
    // Leaves running empty; the caller owns the result, which is null if nothing was running.
    return std::move(ref.running);
}

// Returns false only when the request's block could not be sent; unknown types count as started.
bool CioChannel::StartRequest(LONG cr)
{
    switch (Ref(cr).running->type) {
    case IO_REQUEST_INITIATE:
        return StartInitiateRequest(cr);
    case IO_REQUEST_ABORT:
        return StartAbortRequest(cr);
    case IO_REQUEST_READ:
        return StartReadRequest(cr);
    case IO_REQUEST_WRITE:
        return StartWriteRequest(cr);
    default:
        return true;
    }
}

// Each request that cannot be sent is failed with E_FAIL and the next tried, until one starts or
// the queue is empty; the started one's time stamp is what expiry and idle checks measure from.
void CioChannel::StartNextRequest(LONG cr)
{
    CioMethodTrace trace(u"StartNextRequest");
    if (!DequeueNextRequest(cr))
        return;
    for (;;) {
        if (StartRequest(cr)) {
            Ref(cr).timeStamp = GetTickCount();
            return;
        }
        // Its block is lost: fail it and try the next one.
        if (TioRequestPtr failed = ForgetRequest(cr))
            CompleteRequestWithFailure(*failed, E_FAIL, 0);
        if (!DequeueNextRequest(cr))
            return;
    }
}

// Only references with nothing running are started, so each connection has at most one request
// out.
void CioChannel::StartQueuedRequests()
{
    for (LONG cr = 0; cr < m_commRefCount; ++cr) {
        if (Ref(cr).IsActive() && !Ref(cr).running)
            StartNextRequest(cr);
    }
}

bool CioChannel::StartInitiateRequest(LONG cr)
{
    CioMethodTrace trace(u"StartInitiateRequest");
    trace.Info(u"Executing initiate request (cr=%d,board=%d)", cr, m_boardNumber);
    return trace.Succeeded(DpInitiate(cr, Ref(cr).station, Ref(cr).sendTimeout));
}

bool CioChannel::StartReadRequest(LONG cr)
{
    CioMethodTrace trace(u"StartReadRequest");
    trace.Info(u"Executing read request (cr=%d,board=%d)", cr, m_boardNumber);
    const TioCommRef& ref = Ref(cr);
    const TioRequest& request = *ref.running;
    // Reads are capped at the connection's maxLenDataUnit: a length of 300 with maxLenDataUnit 240
    // asks for 240.
    const ULONG length = request.length < ref.maxLenDataUnit ? request.length : ref.maxLenDataUnit;
    return trace.Succeeded(DpRead(cr, request.slot, request.index, length));
}

bool CioChannel::StartWriteRequest(LONG cr)
{
    CioMethodTrace trace(u"StartWriteRequest");
    trace.Info(u"Executing write request (cr=%d,board=%d)", cr, m_boardNumber);
    const TioRequest& request = *Ref(cr).running;
    // Unlike a read, the write's length is not capped here.
    return trace.Succeeded(DpWrite(cr, request.slot, request.index, request.data));
}

// A disconnect ends here: it needs no confirmation.
bool CioChannel::StartAbortRequest(LONG cr)
{
    CioMethodTrace trace(u"StartAbortRequest");
    trace.Info(u"Executing abort request (cr=%d,board=%d)", cr, m_boardNumber);
    // The request is taken before CloseConnection, whose discard would otherwise fail it with
    // E_ABORT; it completes with S_OK when the abort was sent.
    TioRequestPtr request = ForgetRequest(cr);
    const bool closed = CloseConnection(cr);
    if (request)
        CompleteAbort(*request, closed ? S_OK : E_FAIL, 0);
    return true;
}

// Each transaction id on the request gets its own completion; the list is emptied, so a second
// call completes nothing.
void CioChannel::CompleteInitiate(TioRequest& request, HRESULT local, ULONG comm, BYTE decode, BYTE code1,
                                  BYTE code2, ULONG maxLen)
{
    CioMethodTrace trace(u"CompleteInitiate");
    const ULONG value = IoRequestValue(&request);
    trace.Info(u"Completing initiate request "
               u"(req=0x%08lx,local=0x%08lx,comm=%d,decode=%d,code1=%d,code2=%d,maxlen=%u,board=%d)",
               value, ULONG(local), LONG(comm), decode, code1, code2, maxLen, m_boardNumber);
    while (!request.transactions.IsEmpty()) {
        const LONG tid = request.transactions.GetHead();
        request.transactions.RemoveHead();
        trace.Info(u"Completing initiate transaction (tid=%ld,req=0x%08lx,board=%d)", tid, value, m_boardNumber);
        Sink().ConnectComplete(tid, local, comm, decode, code1, code2, maxLen);
    }
}

void CioChannel::CompleteAbort(TioRequest& request, HRESULT local, ULONG comm)
{
    CioMethodTrace trace(u"CompleteAbort");
    const ULONG value = IoRequestValue(&request);
    trace.Info(u"Completing abort request (req=0x%08lx,local=0x%08lx,comm=%d,board=%d)", value, ULONG(local),
               LONG(comm), m_boardNumber);
    while (!request.transactions.IsEmpty()) {
        const LONG tid = request.transactions.GetHead();
        request.transactions.RemoveHead();
        trace.Info(u"Completing abort transaction (tid=%ld,req=0x%08lx,board=%d)", tid, value, m_boardNumber);
        Sink().DisconnectComplete(tid, local, comm);
    }
}

void CioChannel::CompleteRead(TioRequest& request, HRESULT local, ULONG comm, BYTE decode, BYTE code1, BYTE code2,
                              const CCmByteBuffer& data)
{
    CioMethodTrace trace(u"CompleteRead");
    const ULONG value = IoRequestValue(&request);
    trace.Info(u"Completing read request (req=0x%08lx,local=0x%08lx,comm=%d,decode=%d,code1=%d,code2=%d,board=%d)",
               value, ULONG(local), LONG(comm), decode, code1, code2, m_boardNumber);
    while (!request.transactions.IsEmpty()) {
        const LONG tid = request.transactions.GetHead();
        request.transactions.RemoveHead();
        trace.Info(u"Completing read transaction (tid=%ld,req=0x%08lx,board=%d)", tid, value, m_boardNumber);
        // Each transaction gets its own copy of data.
        Sink().ReadComplete(tid, local, comm, decode, code1, code2, CCmByteBuffer(data));
    }
}

void CioChannel::CompleteWrite(TioRequest& request, HRESULT local, ULONG comm, BYTE decode, BYTE code1, BYTE code2)
{
    CioMethodTrace trace(u"CompleteWrite");
    const ULONG value = IoRequestValue(&request);
    trace.Info(u"Completing write request (req=0x%08lx,local=0x%08lx,comm=%d,decode=%d,code1=%d,code2=%d,board=%d)",
               value, ULONG(local), LONG(comm), decode, code1, code2, m_boardNumber);
    while (!request.transactions.IsEmpty()) {
        const LONG tid = request.transactions.GetHead();
        request.transactions.RemoveHead();
        trace.Info(u"Completing write transaction (tid=%ld,req=0x%08lx,board=%d)", tid, value, m_boardNumber);
        Sink().WriteComplete(tid, local, comm, decode, code1, code2);
    }
}

// Fields a failure has no values for are zeros and an empty buffer; unknown types complete
// nothing.
void CioChannel::CompleteRequestWithFailure(TioRequest& request, HRESULT local, ULONG comm)
{
    CioMethodTrace trace(u"CompleteRequestWithFailure");
    trace.Info(u"Failing request (req=0x%08lx,local=0x%08lx,comm=%d,board=%d)", IoRequestValue(&request),
               ULONG(local), LONG(comm), m_boardNumber);
    switch (request.type) {
    case IO_REQUEST_INITIATE:
        CompleteInitiate(request, local, comm, 0, 0, 0, 0);
        break;
    case IO_REQUEST_ABORT:
        CompleteAbort(request, local, comm);
        break;
    case IO_REQUEST_READ:
        CompleteRead(request, local, comm, 0, 0, 0, CCmByteBuffer());
        break;
    case IO_REQUEST_WRITE:
        CompleteWrite(request, local, comm, 0, 0, 0);
        break;
    default:
        break;
    }
}

// Fails the running request, dropping its blocks, and then every queued one in queue order with
// local and comm.
void CioChannel::DiscardAllRequests(LONG cr, HRESULT local, ULONG comm)
{
    CioMethodTrace trace(u"DiscardAllRequests");
    trace.Info(u"Discarding requests (cr=%d,board=%d)", cr, m_boardNumber);
    TioCommRef& ref = Ref(cr);
    if (ref.running) {
        if (TioRequestPtr running = ForgetRequest(cr))
            CompleteRequestWithFailure(*running, local, comm);
    }
    while (!ref.queue.empty()) {
        TioRequestPtr request = std::move(ref.queue.front());
        ref.queue.pop_front();
        CompleteRequestWithFailure(*request, local, comm);
    }
}

// Frees an active reference after failing all its requests; the sink hears ConnectionAborted only
// if the station was connected, so a failed connect reports only through its initiate completion.
void CioChannel::ConnectionFailure(LONG cr, HRESULT local, ULONG comm)
{
    CioMethodTrace trace(u"ConnectionFailure");
    TioCommRef& ref = Ref(cr);
    if (!ref.IsActive()) {
        trace.Info(u"Ignoring connection failure because of inactive CR (cr=%d,board=%d)", cr, m_boardNumber);
        return;
    }
    const bool wasConnected = ref.state == IO_CR_CONNECTED;
    // Copied because the station is reported after the reference is freed.
    const TioStationAddress station = ref.station;
    DiscardAllRequests(cr, local, comm);
    ref.state = IO_CR_FREE;
    if (wasConnected)
        Sink().ConnectionAborted(station, local, comm);
}

void CioChannel::LocalConnectionFailure(LONG cr, HRESULT local)
{
    CioMethodTrace trace(u"LocalConnectionFailure");
    ConnectionFailure(cr, local, 0);
}

void CioChannel::ExternalConnectionFailure(LONG cr, ULONG comm)
{
    CioMethodTrace trace(u"ExternalConnectionFailure");
    // S_OK as local marks the error as coming from the remote side through comm.
    ConnectionFailure(cr, S_OK, comm);
}

// Returns false when DP_ABORT could not be sent: the requests are already failed but the reference
// stays active. An inactive reference gives true.
bool CioChannel::CloseConnection(LONG cr)
{
    CioMethodTrace trace(u"CloseConnection");
    TioCommRef& ref = Ref(cr);
    if (!ref.IsActive()) {
        trace.Info(u"Ignoring connection closing because of inactive CR (cr=%d,board=%d)", cr, m_boardNumber);
        return true;
    }
    DiscardAllRequests(cr, E_ABORT, 0);
    if (!DpAbort(cr))
        return trace.Succeeded(false);
    ref.state = IO_CR_FREE;
    return true;
}

// A running request older than IoRequestExpiry for its send timeout fails with ERROR_TIMEOUT, then
// the whole connection fails with E_ABORT, after DP_ABORT if it was connected.
void CioChannel::DiscardTimedOutRequests(DWORD now)
{
    CioMethodTrace trace(u"DiscardTimedOutRequests");
    for (LONG cr = 0; cr < m_commRefCount; ++cr) {
        TioCommRef& ref = Ref(cr);
        if (!ref.IsActive() || !ref.running)
            continue;
        // The unsigned subtraction stays right across the tick wrap.
        if (now - ref.timeStamp <= IoRequestExpiry(m_parameters, ref.sendTimeout))
            continue;
        trace.Error(u"Request has expired (req=0x%08lx,cr=%d,board=%d)", IoRequestValue(ref.running.get()), cr,
                    m_boardNumber);
        if (TioRequestPtr expired = ForgetRequest(cr))
            CompleteRequestWithFailure(*expired, kRequestTimedOut, 0);
        if (ref.state == IO_CR_CONNECTED)
            DpAbort(cr);
        // The queued requests fail with E_ABORT here; the running one already failed with the
        // timeout.
        LocalConnectionFailure(cr, E_ABORT);
    }
}

// Closes each connected reference with nothing running or queued whose time stamp is older than
// MaxIdleTime ticks: with MaxIdleTime 30000, timeStamp 1000 and now 32000, 31000 exceeds 30000 and
// it closes.
void CioChannel::CloseIdleConnections(DWORD now)
{
    CioMethodTrace trace(u"CloseIdleConnections");
    if (m_parameters.MaxIdleTime == 0)
        return;
    for (LONG cr = 0; cr < m_commRefCount; ++cr) {
        TioCommRef& ref = Ref(cr);
        if (ref.state != IO_CR_CONNECTED || ref.running || !ref.queue.empty() ||
            now - ref.timeStamp <= m_parameters.MaxIdleTime)
            continue;
        trace.Info(u"Closing idle connection (cr=%d,board=%d)", cr, m_boardNumber);
        CloseConnection(cr);
    }
}
