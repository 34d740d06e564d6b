#include "Quamber/Communication/EvManager.h"

#include "Platform/Com/ComBase.h"
#include "Platform/Win32/Synch.h"
#include "Platform/Win32/Threads.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmSystemError.h"
#include "Quamber/Framework/CmTrace.h"

namespace {

constexpr const char16_t* kModule = u"EV";
constexpr const char16_t* kClass = u"MAN";
constexpr DWORD kShutdownWait = 60000;

// The process-wide instance and its lock.
CCmProcessLock& InstanceLock()
{
    static auto* lock = new CCmProcessLock;
    return *lock;
}
CevManager* g_instance = nullptr;   // holds a reference while set

void SetInstance(CevManager* manager)
{
    CevManager* old = nullptr;
    {
        CCmProcessLockGuard guard(InstanceLock());
        if (manager)
            manager->AddRef();
        old = g_instance;
        g_instance = manager;
    }
    if (old)
        old->Release();
}

// Drops the instance only when it is `manager` (a newer manager may have
// started meanwhile).
void ClearInstance(CevManager* manager)
{
    CevManager* old = nullptr;
    {
        CCmProcessLockGuard guard(InstanceLock());
        if (g_instance == manager) {
            old = g_instance;
            g_instance = nullptr;
        }
    }
    if (old)
        old->Release();
}

[[noreturn]] void Fail(LPCWSTR method, ULONG category, LPCWSTR message, HRESULT code)
{
    TraceMessage(category, kModule, kClass, method, message);
    throw CCmCodeException(code);
}

} // namespace

CevManager::CevManager() : m_lock(new CCmCriticalSection) {}

CevManager::~CevManager() { CloseWakeup(); }

CCmRef<CevManager> CevManager::GetInstance()
{
    CCmProcessLockGuard guard(InstanceLock());
    return CCmRef<CevManager>(g_instance);
}

bool CevManager::IsEventThread() const
{
    const DWORD id = m_threadId.load();
    return id != 0 && id == GetCurrentThreadId();
}

void CevManager::Startup()
{
    constexpr LPCWSTR method = u"Startup";
    TraceEnter(kModule, kClass, method);
    try {
        CCmScopedLock guard(m_lock);
        if (!m_up) {
            try {
                if (m_thread)
                    Fail(method, CM_TRACE_UNEX, u"Thread object exists in state <down>", E_UNEXPECTED);
                if (m_wakeup)
                    Fail(method, CM_TRACE_UNEX, u"Wakeup event exists in state <down>", E_UNEXPECTED);
                m_stop = false;
                m_wakeup = CreateEventW(nullptr, FALSE, FALSE, nullptr);
                if (!m_wakeup)
                    Fail(method, CM_TRACE_ERROR, u"Failed to create the wakeup event", CmLastErrorResult());
                m_thread = new CCmThread;
                m_thread->SetWorker(new CCmThreadWorker_special<CevManager>(this, &CevManager::ThreadBody));
                try {
                    m_thread->Start();
                } catch (const CCmException&) {
                    Fail(method, CM_TRACE_ERROR, u"Failed to start thread", E_FAIL);
                }
                m_up = true;
                SetInstance(this);
            } catch (...) {
                m_thread = nullptr;
                CloseWakeup();
                throw;
            }
        }
        TraceLeave(kModule, kClass, method, S_OK);
    } catch (const CCmException& e) {
        TraceLeave(kModule, kClass, method, e.GetCode());
        throw;
    }
}

void CevManager::Shutdown(DWORD (*wait)(HANDLE handle, DWORD milliseconds))
{
    constexpr LPCWSTR method = u"Shutdown";
    TraceEnter(kModule, kClass, method);
    try {
        CCmRef<CCmThread> thread;
        {
            CCmScopedLock guard(m_lock);
            if (!m_up) {
                TraceLeave(kModule, kClass, method, S_OK);
                return;
            }
            if (!m_thread)
                Fail(method, CM_TRACE_UNEX, u"Thread object does not exist in state <up>", E_UNEXPECTED);
            if (!m_wakeup)
                Fail(method, CM_TRACE_UNEX, u"Wakeup event does not exist in state <up>", E_UNEXPECTED);
            ClearInstance(this);
            m_up = false;
            m_stop = true;
            SetEvent(m_wakeup);
            thread = m_thread;
        }
        const bool ended = thread->Wait(kShutdownWait, wait) == CM_WAIT_ENDED;
        {
            CCmScopedLock guard(m_lock);
            if (!ended)
                TracePrintf({CM_TRACE_ERROR, kModule, kClass, method},
                            u"Thread did not end within %lu ms; it is let go", kShutdownWait);
            // From here the thread is no longer this manager's: a thread let
            // go takes nothing more from the queue.
            m_thread = nullptr;
            // A thread let go may still look at its wake-up event; it keeps
            // it (one handle) rather than wait on a closed or reused one.
            if (ended)
                CloseWakeup();
            else
                m_wakeup = nullptr;
            if (!m_queue.IsEmpty()) {
                TraceMessage(CM_TRACE_UNEX, kModule, kClass, method,
                             u"Event queue is not empty after thread termination");
                m_queue.RemoveAll();
            }
        }
        TraceLeave(kModule, kClass, method, S_OK);
    } catch (const CCmException& e) {
        TraceLeave(kModule, kClass, method, e.GetCode());
        throw;
    }
}

void CevManager::Fire(CCmRef<CevEvent> event)
{
    constexpr LPCWSTR method = u"Fire";
    TraceEnter(kModule, kClass, method);
    try {
        CCmScopedLock guard(m_lock);
        if (!m_up)
            Fail(method, CM_TRACE_WARN, u"Fire called in state <down>", E_FAIL);
        m_queue.Add(event);
        SetEvent(m_wakeup);
        TraceLeave(kModule, kClass, method, S_OK);
    } catch (const CCmException& e) {
        TraceLeave(kModule, kClass, method, e.GetCode());
        throw;
    }
}

namespace {

// Marks the place in the queue that a Flush waits for.
class CevFlushMark : public CevEvent {
public:
    CevFlushMark() : m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~CevFlushMark() override
    {
        if (m_done)
            CloseHandle(m_done);
    }
    void Execute() override { SetEvent(m_done); }
    HANDLE Done() const { return m_done; }

private:
    HANDLE m_done;
};

} // namespace

bool CevManager::Flush(DWORD milliseconds, DWORD (*wait)(HANDLE handle, DWORD milliseconds))
{
    if (IsEventThread())
        return false;
    CCmRef<CevFlushMark> mark(new CevFlushMark);
    if (!mark->Done())
        return false;
    {
        CCmScopedLock guard(m_lock);
        if (!m_up)
            return false;
        m_queue.Add(CCmRef<CevEvent>(mark.Get()));
        SetEvent(m_wakeup);
    }
    const DWORD result = wait ? wait(mark->Done(), milliseconds) : WaitForSingleObject(mark->Done(), milliseconds);
    return result == WAIT_OBJECT_0;
}

void CevManager::ThreadBody(CCmRef<CCmThread> thread)
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        thread->SetExitCode(1);
        return;
    }
    const DWORD self = GetCurrentThreadId();
    m_threadId = self;
    for (;;) {
        try {
            Loop(thread.Get());
            break;
        } catch (...) {
            // The event is dropped; Loop drains again at once, so what was
            // queued behind it does not wait for the next Fire.
            TracePrintf({CM_TRACE_ERROR, kModule, kClass, u"Loop"}, u"Event failed (hr=0x%08lx)",
                        static_cast<ULONG>(CmCurrentExceptionCode({kModule, kClass, u"Loop"})));
        }
    }
    // A thread let go must not clear the id of the thread that followed it.
    DWORD expected = self;
    m_threadId.compare_exchange_strong(expected, 0);
    CoUninitialize();
}

void CevManager::Loop(CCmThread* thread)
{
    // Drains before it waits: entered again after an event threw, it takes
    // what is still queued (a stop included) instead of waiting for a signal
    // that may have come already.
    for (;;) {
        while (CCmRef<CevEvent> event = TakeNext(thread))
            event->Execute();
        const HANDLE wakeup = NextWait(thread);
        if (!wakeup)
            return;
        if (WaitForSingleObject(wakeup, INFINITE) == WAIT_FAILED)
            Sleep(100);
    }
}

CCmRef<CevEvent> CevManager::TakeNext(CCmThread* thread)
{
    CCmScopedLock guard(m_lock);
    while (m_thread.Get() == thread && !m_queue.IsEmpty()) {
        CCmRef<CevEvent> event = m_queue.GetHead();
        m_queue.RemoveHead();
        if (event)
            return event;
        TraceMessage(CM_TRACE_UNEX, kModule, kClass, u"Loop", u"NULL event");
    }
    return nullptr;
}

// An event fired between the drain and this look is taken before the stop
// is honoured: Fire signalled the wake-up event after queuing it, so the
// wait returns at once and the loop drains again.
HANDLE CevManager::NextWait(CCmThread* thread)
{
    CCmScopedLock guard(m_lock);
    if (m_thread.Get() != thread || (m_stop && m_queue.IsEmpty()))
        return nullptr;
    return m_wakeup;
}

void CevManager::CloseWakeup()
{
    if (m_wakeup) {
        CloseHandle(m_wakeup);
        m_wakeup = nullptr;
    }
}
