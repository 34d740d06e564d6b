#include "Quamber/Communication/IoChannel.h"

#include "Platform/Base/LastError.h"
#include "Platform/Win32/Synch.h"
#include "Platform/Win32/Threads.h"
#include "Quamber/Communication/IoTrace.h"

CioChannel::CioChannel() : m_lock(new CCmCriticalSection) {}

// The worker holds a reference while it runs, so it has ended by now. A
// gateway write still in flight keeps its record (TioServiceRequestList).
CioChannel::~CioChannel()
{
    CloseServiceDevice();
    if (m_workerThread)
        CloseHandle(m_workerThread);
    if (m_readyEvent)
        CloseHandle(m_readyEvent);
}

void CioChannel::SetBoard(LONG boardNumber, const CCmString& boardName, ULONG boardTypeId,
                          const CCmString& gatewayName)
{
    CioMethodTrace trace(u"SetBoard");
    CCmScopedLock lock(m_lock);
    m_boardNumber = boardNumber;
    m_boardName = boardName;
    m_boardTypeId = boardTypeId;
    m_gatewayName = gatewayName;
}

CCmString CioChannel::GetBoardName()
{
    CioMethodTrace trace(u"GetBoardName");
    CCmScopedLock lock(m_lock);
    return m_boardName;
}

LONG CioChannel::GetBoardNumber()
{
    CCmScopedLock lock(m_lock);
    return m_boardNumber;
}

ULONG CioChannel::GetBoardTypeId()
{
    CCmScopedLock lock(m_lock);
    return m_boardTypeId;
}

CCmString CioChannel::GetGatewayName()
{
    CCmScopedLock lock(m_lock);
    return m_gatewayName;
}

HRESULT CioChannel::Run(const TdtmBusParameters& parameters, CCmRef<CioResponseSink> sink)
{
    CioMethodTrace trace(u"Run");
    CCmScopedLock lock(m_lock);
    if (!sink)
        return trace.Result(E_POINTER);
    // A worker still ending after Stop counts as busy too.
    if (m_state != IO_STATE_IDLE || m_workerThread)
        return trace.Result(E_ACCESSDENIED);
    LPCWSTR invalid = nullptr;
    if (!IoCheckBusParameters(parameters, &invalid)) {
        trace.Error(u"Invalid bus parameter %s (board=%d)", invalid, m_boardNumber);
        return trace.Result(E_INVALIDARG);
    }

    m_sink = sink;
    m_busParameters = parameters;
    m_state = IO_STATE_STARTING;
    m_scanning = false;
    m_setAddressState = IO_SET_ADDRESS_NONE;
    m_diagRequests.clear();
    ResetCommRefs();
    m_awaitedChainService = 0;
    DiscardPendingServiceRequests(false);
    DiscardDeferredServiceRequests();
    m_parameters = IoReadParameters();

    TioFirmwareVersion version;
    m_commRefCount = DetermineFirmwareVersion(version) && IoVersionAtLeast527(version) ? IO_COMM_REFS_MAX
                                                                                        : IO_COMM_REFS_OLD_FIRMWARE;
    trace.Info(u"Maximum comm ref count is %d", m_commRefCount);

    if (HRESULT hr = OpenServiceDevice(m_readHandle, m_writeHandle); FAILED(hr)) {
        m_state = IO_STATE_IDLE;
        ReleaseSink();
        return trace.Result(hr);
    }
    m_readyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_readyEvent) {
        trace.Error(u"Failed to create worker ready event (error=0x%08lx)", GetLastError());
        m_state = IO_STATE_IDLE;
        ReleaseSink();
        CloseServiceDevice();
        return trace.Result(E_OUTOFMEMORY);
    }
    m_workerCancelled = false;
    m_workerDone = false;
    m_workerLetGo = false;
    // The worker's reference, released when it ends.
    AddRef();
    m_workerThread = CreateThread(nullptr, 0, &CioChannel::WorkerThreadMain, this, 0, &m_workerThreadId);
    // The worker waits for the lock before it does anything.
    m_runningWorkerId = m_workerThread ? m_workerThreadId : 0;
    if (!m_workerThread) {
        trace.Error(u"Failed to run worker thread (error=0x%08lx)", GetLastError());
        Release();
        CloseHandle(m_readyEvent);
        m_readyEvent = nullptr;
        m_state = IO_STATE_IDLE;
        ReleaseSink();
        CloseServiceDevice();
        return trace.Result(E_OUTOFMEMORY);
    }
    FmbSetConfiguration();

    m_runWaiting = true;
    const HANDLE either[] = {m_readyEvent, m_workerThread};
    const DWORD wait = IoWorkerWait(m_parameters, IO_RUN_CONFIRMATIONS);
    lock.Unlock();
    // The worker signals the event, or ends, within the chain's time-outs;
    // one that does not waits in the driver.
    const bool signalled = WaitForMultipleObjects(2, either, FALSE, wait) != WAIT_TIMEOUT;
    {
        CCmScopedLock relock(m_lock);
        m_runWaiting = false;
        CloseHandle(m_readyEvent);
        m_readyEvent = nullptr;
        if (m_state == IO_STATE_RUNNING)
            return trace.Result(S_OK);
        if (!signalled)
            trace.Error(u"The board did not start in time (board=%d)", m_boardNumber);
    }
    return trace.Result(EndFailedRun(signalled ? IoWorkerWait(m_parameters, IO_STOP_CONFIRMATIONS) : 0));
}

// The worker is ending: once it has, the channel is idle again.
HRESULT CioChannel::EndFailedRun(DWORD wait)
{
    FinishWorker(wait);
    return E_FAIL;
}

HRESULT CioChannel::Stop()
{
    CioMethodTrace trace(u"Stop");
    CCmScopedLock lock(m_lock);
    if (m_state == IO_STATE_IDLE || m_state == IO_STATE_STARTING || m_state > IO_STATE_FAILED)
        return trace.Result(E_ACCESSDENIED);
    const LONG previous = m_state;
    m_state = IO_STATE_IDLE;
    if (previous != IO_STATE_FAILED) {
        AbortAll(true, true);
        // The worker ends once FMB_EXIT, which follows, is confirmed, or a
        // confirmation does not come in time, or, while it was restarting,
        // at its next look at the state.
        DpExitMaster();
    }
    const DWORD wait = IoWorkerWait(m_parameters, IO_STOP_CONFIRMATIONS);
    lock.Unlock();
    FinishWorker(wait);
    return trace.Result(S_OK);
}

// Waits for the worker without the lock (it needs the lock to end), then
// closes everything in one step under the lock, so a Run that comes in finds
// either the old worker (and is refused) or a channel wholly idle.
void CioChannel::FinishWorker(DWORD wait)
{
    CioMethodTrace trace(u"FinishWorker");
    HANDLE worker;
    {
        CCmScopedLock lock(m_lock);
        worker = m_workerThread;
    }
    if (worker && WaitForSingleObject(worker, wait) == WAIT_TIMEOUT) {
        // Longer than the board's confirmations may take: the worker waits
        // in the driver (an open, a read), which must not hold the caller.
        trace.Warn(u"Worker thread still waits for the driver; cancelling its request (board=%d)", m_boardNumber);
        {
            CCmScopedLock lock(m_lock);
            m_workerCancelled = true;
        }
        CancelSynchronousIo(worker);
        if (WaitForSingleObject(worker, IO_CANCELLED_WORKER_WAIT) == WAIT_TIMEOUT) {
            CCmScopedLock lock(m_lock);
            if (!m_workerDone) {
                // It finishes the channel itself when the driver lets it go;
                // until then Run is refused. No report leaves any more.
                trace.Error(u"Worker thread did not end; it is let go (board=%d)", m_boardNumber);
                m_workerLetGo = true;
                m_state = IO_STATE_IDLE;
                ReleaseSink();
                return;
            }
        }
    }
    CCmScopedLock lock(m_lock);
    CloseFinishedWorker();
}

void CioChannel::CloseFinishedWorker()
{
    if (m_workerThread)
        CloseHandle(m_workerThread);
    m_workerThread = nullptr;
    m_workerThreadId = 0;
    m_runningWorkerId = 0;
    m_state = IO_STATE_IDLE;
    ReleaseSink();
    CloseServiceDevice();
    DiscardPendingServiceRequests(false);
    DiscardDeferredServiceRequests();
}

void CioChannel::WorkerEnded()
{
    CCmScopedLock lock(m_lock);
    m_workerDone = true;
    if (m_workerLetGo) {
        m_workerLetGo = false;
        CloseFinishedWorker();
    }
}

void CioChannel::ReleaseSink() { m_sink = nullptr; }
