// Handing service blocks to the driver. Ordinary boards: a synchronous
// write; a block the driver does not take waits in the deferred list and is
// written again by the worker. While one waits, newer blocks queue behind it,
// so the board sees every block in posting order (a DP_INITIATE never
// overtakes the DP_ABORT before it). Gateway boards: an overlapped write that
// stays pending; the worker checks the pending list for completions.
#include "Quamber/Communication/IoChannel.h"

#include "Platform/Base/LastError.h"
#include "Platform/Win32/Synch.h"
#include "Quamber/Communication/IoTrace.h"

#include <cstring>
#include <new>

namespace {

// Records are traced as numbers.
ULONG RecordValue(const TioServiceRequest* request)
{
    // Used only to match up trace lines about one record; the cast to ULONG fits the 32-bit hex
    // fields (%08lx, %x) of the trace formats.
    return static_cast<ULONG>(reinterpret_cast<uintptr_t>(request));
}

// How long DiscardPendingServiceRequests waits for a write still running.
constexpr int kDiscardPolls = 100;
// With 100 polls of 10 ms, DiscardPendingServiceRequests(true) waits about one second at most per
// record before giving the record up.
constexpr DWORD kDiscardPoll = 10;

} // namespace

// The nothrow allocation turns a memory shortage into a traced null result, which both Post
// methods report as failure instead of throwing.
TioServiceRequest* CioChannel::CreateServiceRequest(LONG commRef, const dp_service_block& block, ULONG length)
{
    auto* request = new (std::nothrow) TioServiceRequest;
    if (!request) {
        CioMethodTrace trace(u"CreateServiceRequest");
        trace.Error(u"Not enough memory (board=%d)", m_boardNumber);
        return nullptr;
    }
    request->commRef = commRef;
    // Clamping keeps the copy inside the caller's block. A length of sizeof block + 8 copies, and
    // later writes, only sizeof block bytes.
    request->length = length < sizeof block ? length : sizeof block;
    std::memcpy(&request->block, &block, request->length);
    return request;
}

bool CioChannel::WriteServiceBlock(const TioServiceRequest& request)
{
    DWORD written = 0;
    // A write counts only if WriteFile succeeds and moves at least one byte. Zero bytes is handled
    // like a refusal, so the record goes to the deferred list.
    return WriteFile(m_writeHandle, &request.block, request.length, &written, nullptr) && written > 0;
}

bool CioChannel::PostServiceRequestBoard(LONG commRef, const dp_service_block& block, ULONG length)
{
    CioMethodTrace trace(u"PostServiceRequestBoard");
    TioServiceRequest* request = CreateServiceRequest(commRef, block, length);
    if (!request)
        return trace.Succeeded(false);
    // The direct write is tried only when nothing is deferred. Otherwise this block joins the
    // queue behind the older ones, even if the driver could take it now.
    if (m_deferred.IsEmpty() && WriteServiceBlock(*request)) {
        trace.Info(u"Service request submitted (cr=%d,board=%d)", commRef, m_boardNumber);
        delete request;
        return true;
    }
    // Both a refused write and a busy queue end here. The call still succeeds, because
    // RetryDeferredRequests writes the record later.
    m_deferred.PushBack(request);
    trace.Info(u"Service request deferred (sreq=0x%08lx,cr=%d,board=%d)", RecordValue(request), commRef,
               m_boardNumber);
    return true;
}

bool CioChannel::PostServiceRequestKolmagate(LONG commRef, const dp_service_block& block, ULONG length)
{
    CioMethodTrace trace(u"PostServiceRequestKolmagate");
    TioServiceRequest* request = CreateServiceRequest(commRef, block, length);
    if (!request)
        return trace.Succeeded(false);
    // There is no byte count: the driver completes the OVERLAPPED inside the record, so the record
    // has to outlive the write.
    if (!WriteFile(m_writeHandle, &request->block, request->length, nullptr, &request->overlapped)) {
        const DWORD error = GetLastError();
        // ERROR_IO_PENDING is the normal result here. The record waits in the pending list until
        // CheckPendingRequests collects its outcome.
        if (error == ERROR_IO_PENDING) {
            trace.Info(u"Service request pending (sreq=0x%08lx,cr=%d,board=%d)", RecordValue(request), commRef,
                       m_boardNumber);
            m_pending.PushBack(request);
            return true;
        }
        trace.Error(u"I/O error detected (error=0x%08lx,cr=%d,board=%d)", error, commRef, m_boardNumber);
    } else {
        // The gateway answers every write later; one done at once went wrong.
        trace.Error(u"I/O error detected (cr=%d,board=%d)", commRef, m_boardNumber);
    }
    // A write that failed to start may still show its OVERLAPPED as running. Such a record is
    // abandoned rather than deleted, because the driver may still complete into it.
    if (IoServiceRequestInProgress(*request))
        IoAbandonServiceRequest(request);
    else
        delete request;
    SetFailureState();
    return trace.Succeeded(false);
}

void CioChannel::CheckPendingRequests()
{
    CioMethodTrace trace(u"CheckPendingRequests");
    // The walk starts from the oldest record and stops at the first one still running. Completions
    // are therefore consumed in posting order, even if a later write finished first.
    while (TioServiceRequest* request = m_pending.Head()) {
        trace.Info(u"Checking pending service request (sreq=0x%08lx,cr=%d,board=%d)", RecordValue(request),
                   request->commRef, m_boardNumber);
        DWORD transferred = 0;
        // FALSE means the call does not block; success means the gateway has answered this write.
        if (GetOverlappedResult(m_writeHandle, &request->overlapped, &transferred, FALSE)) {
            trace.Info(u"Pending service request succeeded (sreq=0x%08lx,cr=%d,board=%d)", RecordValue(request),
                       request->commRef, m_boardNumber);
            delete m_pending.PopFront();
            continue;
        }
        const DWORD error = GetLastError();
        // Still running: this record and all behind it stay for the next check.
        if (error == ERROR_IO_INCOMPLETE)
            return;
        trace.Error(u"Pending service request failed (sreq=0x%08lx,cr=%d,error=0x%08lx,board=%d)",
                    RecordValue(request), request->commRef, error, m_boardNumber);
        const LONG commRef = request->commRef;
        delete m_pending.PopFront();
        // Only the service-state-conflict status counts as the refusal of one request. Any other
        // error fails the channel and ends the walk, leaving later records pending.
        if (error != DWORD(IfErrorStatus(E_IF_SERVICE_STATE_CONFLICT))) {
            SetFailureState();
            return;
        }
        // A record with commRef -1 belongs to no reference, so its refusal needs no further
        // handling.
        if (commRef >= 0)
            GatewayRefusedService(commRef);
    }
}

// A refusal concerns the reference's running request only; a refused
// connect gives the connection up.
void CioChannel::GatewayRefusedService(LONG commRef)
{
    CioMethodTrace trace(u"GatewayRefusedService");
    trace.Warn(u"Gateway refused service (cr=%d,comm=%lu,board=%d)", commRef, IO_COMM_ERROR_GATEWAY_REFUSED,
               m_boardNumber);
    // Nothing happens when the reference is out of range or no request of it is running.
    if (commRef >= m_commRefCount || !Ref(commRef).running)
        return;
    TioRequestPtr request = ForgetRequest(commRef);
    CompleteRequestWithFailure(*request, S_OK, IO_COMM_ERROR_GATEWAY_REFUSED);
    // A refused initiate fails the connection with E_ABORT. For any other request type,
    // StartNextRequest is called for the reference.
    if (request->type == IO_REQUEST_INITIATE)
        LocalConnectionFailure(commRef, E_ABORT);
    else
        StartNextRequest(commRef);
}

void CioChannel::RetryDeferredRequests()
{
    CioMethodTrace trace(u"RetryDeferredRequests");
    // Blocks are retried in order. The loop stops at the first block the driver still refuses,
    // which stays at the head, so no later block overtakes it.
    while (TioServiceRequest* request = m_deferred.Head()) {
        trace.Info(u"Retrying deferred service request (sreq=0x%08lx,cr=%d,board=%d)", RecordValue(request),
                   request->commRef, m_boardNumber);
        if (!WriteServiceBlock(*request)) {
            trace.Info(u"Deferring service request another time (sreq=0x%08lx,cr=%d,board=%d)",
                       RecordValue(request), request->commRef, m_boardNumber);
            return;
        }
        trace.Info(u"Deferred service request submitted (sreq=0x%08lx,cr=%d,board=%d)", RecordValue(request),
                   request->commRef, m_boardNumber);
        delete m_deferred.PopFront();
    }
}

void CioChannel::DiscardPendingServiceRequests(bool wait)
{
    CioMethodTrace trace(u"DiscardPendingServiceRequests");
    // Each record is taken out before any waiting, so the pending list is empty when the loop
    // ends, whatever becomes of each record.
    while (TioServiceRequest* request = m_pending.PopFront()) {
        trace.Info(u"Discarding pending service request (cr=%d,sreq=0x%x)", request->commRef, RecordValue(request));
        // With wait set, this polls until the OVERLAPPED completes or the 100 polls run out. With
        // wait clear, there is no sleep.
        for (int poll = 0; wait && poll < kDiscardPolls && IoServiceRequestInProgress(*request); ++poll)
            Sleep(kDiscardPoll);
        if (IoServiceRequestInProgress(*request)) {
            // A record still running is expected when no wait was asked for, so only a failed wait
            // is traced as an error.
            if (wait)
                trace.Error(u"Pending service request did not complete (cr=%d,sreq=0x%x)", request->commRef,
                            RecordValue(request));
            // The driver may still write into it.
            IoAbandonServiceRequest(request);
            continue;
        }
        delete request;
    }
}

void CioChannel::DiscardDeferredServiceRequests()
{
    CioMethodTrace trace(u"DiscardDeferredServiceRequests");
    // The driver never took these blocks, so each one is deleted at once without a completion
    // check.
    while (TioServiceRequest* request = m_deferred.PopFront()) {
        trace.Info(u"Discarding deferred service request (cr=%d,sreq=0x%x)", request->commRef, RecordValue(request));
        delete request;
    }
}
