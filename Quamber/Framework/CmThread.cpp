#include "Quamber/Framework/CmThread.h"

#include "Platform/Win32/Handles.h"
#include "Platform/Win32/Synch.h"
#include "Quamber/Framework/CmDebug.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmSystemError.h"

#include <unordered_map>

namespace {

enum RunState : ULONG {
    kNotStarted = 0,
    kStarting = 1,
    kRunning = 2,
    kEnded = 3,
};

bool Started(ULONG state)
{
    return state == kRunning || state == kEnded;
}

} // namespace

namespace {

// The reference each started thread holds on its object, by start number,
// until its routine takes it. Terminate takes it instead when the routine has
// not begun: such a thread never runs, and its reference must not be lost.
CCmProcessLock& RunLock()
{
    static CCmProcessLock* lock = new CCmProcessLock;
    return *lock;
}

std::unordered_map<ULONG, CCmRef<CCmThread>>& PendingRuns()
{
    static auto* runs = new std::unordered_map<ULONG, CCmRef<CCmThread>>;
    return *runs;
}

ULONG g_lastRun = 0; // under RunLock()

ULONG AddPendingRun(CCmThread* thread)
{
    CCmProcessLockGuard guard(RunLock());
    ULONG run = ++g_lastRun;
    if (run == 0)
        run = ++g_lastRun;
    PendingRuns().emplace(run, CCmRef<CCmThread>(thread));
    return run;
}

// The run's reference, or null when it was taken already.
CCmRef<CCmThread> TakePendingRun(ULONG run)
{
    CCmRef<CCmThread> taken;
    CCmProcessLockGuard guard(RunLock());
    auto it = PendingRuns().find(run);
    if (it != PendingRuns().end()) {
        taken = it->second;
        PendingRuns().erase(it);
    }
    return taken;
}

} // namespace

CCmThread::CCmThread(CCmRef<ICmLockable> lock) : m_lock(lock)
{
    if (!m_lock)
        m_lock = new CCmCriticalSection;
}

CCmThread::~CCmThread()
{
    // A thread that ended without being waited for still has its handle.
    if (m_handle)
        CloseHandle(m_handle);
}

void CCmThread::SetWorker(CCmRef<CCmThreadWorker> worker)
{
    CCmScopedLock guard(m_lock);
    m_worker = worker;
}

void CCmThread::SetExitCode(DWORD code)
{
    CCmScopedLock guard(m_lock);
    m_resultCode = code;
}

void CCmThread::Start()
{
    CCmRef<CCmThread> self(this);
    {
        CCmScopedLock guard(m_lock);
        if (m_runState != kNotStarted)
            throw CCmCodeException(CM_E_WRONG_THREAD_STATE);
        m_runState = kStarting;
        m_exitCode = 0;
        m_resultCode = 0;
    }
    ULONG run = 0;
    try {
        run = AddPendingRun(this);
    } catch (...) {
        CCmScopedLock guard(m_lock);
        m_runState = kNotStarted;
        throw;
    }
    // Created suspended: the run state is "running" before the thread can
    // run, so a thread that ends at once is never taken for running again.
    _set_doserrno(0);
    unsigned id = 0;
    const uintptr_t handle = _beginthreadex(nullptr, 0, &ThreadRoutine, reinterpret_cast<void*>(uintptr_t{run}),
                                            CREATE_SUSPENDED, &id);
    if (!handle) {
        DWORD error = 0;
        _get_doserrno(&error);
        {
            CCmScopedLock guard(m_lock);
            m_runState = kNotStarted;
        }
        TakePendingRun(run);
        throw CCmCodeException(error != 0 ? HRESULT_FROM_WIN32(error) : CM_E_THREAD_START_FAILED);
    }
    CCmScopedLock guard(m_lock);
    m_runState = kRunning;
    m_run = run;
    m_handle = reinterpret_cast<HANDLE>(handle);
    m_threadId = id;
    const DWORD previous = ResumeThread(m_handle);
    CM_ASSERT(previous == 1, "a new thread starts suspended once");
    (void)previous;
}

unsigned CCmThread::ThreadRoutine(void* argument)
{
    const auto run = static_cast<ULONG>(reinterpret_cast<uintptr_t>(argument));
    // Terminated before it began: nothing of the object may be touched.
    CCmRef<CCmThread> thread = TakePendingRun(run);
    if (!thread)
        return CM_THREAD_FAILED_EXIT_CODE;
    bool failed = false;
    try {
        thread->Run();
    } catch (...) {
        // Exceptions that are not the framework's end the thread the same way,
        // and are traced.
        CmCurrentExceptionCode({u"CM", u"THR", u"ThreadRoutine"});
        failed = true;
    }
    DWORD exitCode = 0;
    thread->EndRun(run, failed, exitCode);
    return exitCode;
}

void CCmThread::EndRun(ULONG run, bool failed, DWORD& exitCode)
{
    CCmScopedLock guard(m_lock);
    exitCode = failed ? CM_THREAD_FAILED_EXIT_CODE : m_resultCode;
    if (!failed && run == m_run && m_runState == kRunning)
        m_runState = kEnded;
}

void CCmThread::Run()
{
    CCmRef<CCmThreadWorker> worker;
    {
        CCmScopedLock guard(m_lock);
        worker = m_worker;
    }
    if (worker)
        worker->Run(CCmRef<CCmThread>(this));
}

ULONG CCmThread::Wait(DWORD milliseconds) { return Wait(milliseconds, nullptr); }

ULONG CCmThread::Wait(DWORD milliseconds, DWORD (*wait)(HANDLE handle, DWORD milliseconds))
{
    HANDLE handle = nullptr;
    ULONG run = 0;
    {
        CCmScopedLock guard(m_lock);
        if (!Started(m_runState))
            throw CCmCodeException(CM_E_WRONG_THREAD_STATE);
        handle = m_handle;
        run = m_run;
    }
    const DWORD result = wait ? wait(handle, milliseconds) : WaitForSingleObject(handle, milliseconds);
    if (result == WAIT_TIMEOUT)
        return CM_WAIT_TIMEOUT;
    if (result == WAIT_ABANDONED)
        return CM_WAIT_ABANDONED;
    if (result != WAIT_FAILED && result != WAIT_OBJECT_0)
        throw CCmCodeException(CM_E_UNEXPECTED_WAIT_RESULT);
    const HRESULT failure = result == WAIT_FAILED ? CmLastErrorResult() : S_OK;

    CCmScopedLock guard(m_lock);
    // Another waiter saw the same end first and closed the handle.
    if (run != m_run || m_handle != handle)
        return CM_WAIT_ENDED;
    if (FAILED(failure))
        throw CCmCodeException(failure);
    m_runState = kNotStarted;
    m_handle = nullptr;
    m_threadId = 0;
    DWORD code = 0;
    if (!GetExitCodeThread(handle, &code)) {
        const HRESULT hr = CmLastErrorResult();
        CloseHandle(handle);
        throw CCmCodeException(hr);
    }
    if (code == STILL_ACTIVE) {
        CloseHandle(handle);
        throw CCmCodeException(CM_E_THREAD_STILL_ACTIVE);
    }
    m_exitCode = code;
    if (!CloseHandle(handle))
        CmThrowLastError();
    return CM_WAIT_ENDED;
}

DWORD CCmThread::Suspend()
{
    CCmScopedLock guard(m_lock);
    if (!Started(m_runState))
        throw CCmCodeException(CM_E_WRONG_THREAD_STATE);
    const HANDLE handle = m_handle;
    // A thread suspending itself must not sleep holding its lock.
    if (GetCurrentThreadId() == m_threadId)
        guard.Unlock();
    const DWORD previous = SuspendThread(handle);
    if (previous == static_cast<DWORD>(-1))
        CmThrowLastError();
    return previous;
}

DWORD CCmThread::Resume()
{
    CCmScopedLock guard(m_lock);
    if (!Started(m_runState))
        throw CCmCodeException(CM_E_WRONG_THREAD_STATE);
    const DWORD previous = ResumeThread(m_handle);
    if (previous == static_cast<DWORD>(-1))
        CmThrowLastError();
    return previous;
}

void CCmThread::Terminate()
{
    // The object stays alive until this call is done with it.
    CCmRef<CCmThread> self(this);
    CCmScopedLock guard(m_lock);
    if (m_runState != kRunning)
        throw CCmCodeException(CM_E_WRONG_THREAD_STATE);
    m_runState = kEnded;
    const HANDLE handle = m_handle;
    const DWORD code = m_resultCode;
    const ULONG run = m_run;
    if (GetCurrentThreadId() == m_threadId)
        guard.Unlock();
    const BOOL terminated = TerminateThread(handle, code);
    const HRESULT failure = terminated ? S_OK : CmLastErrorResult();
    // A thread that had not begun its routine never will: drop its reference.
    TakePendingRun(run);
    if (FAILED(failure))
        throw CCmCodeException(failure);
}

HANDLE CCmThread::GetHandle()
{
    CCmScopedLock guard(m_lock);
    return m_handle;
}

DWORD CCmThread::GetExitCode()
{
    CCmScopedLock guard(m_lock);
    return m_exitCode;
}
