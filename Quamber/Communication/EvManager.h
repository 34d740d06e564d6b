// The event thread: one process-wide thread that runs every event (a
// response, an indication, an asynchronous audit-trail write) that the DTM
// hands it, one after another in the order they were fired, outside every
// lock of their producers.
#pragma once

#include "Quamber/Framework/CmList.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmThread.h"

#include <atomic>

// One piece of work for the event thread. It owns copies of its data and
// references to what it calls; Execute runs at most once, on the event
// thread, with no lock of the manager held.
class CevEvent : public CCmObject {
public:
    virtual void Execute() = 0;
};

class CevManager : public CCmObject {
public:
    CevManager();
    ~CevManager() override;

    // Starts the thread and makes this manager the process-wide instance; no
    // effect when up. Fails with E_UNEXPECTED for a left-over thread or
    // wake-up event, HRESULT_FROM_WIN32 when the event cannot be made,
    // E_FAIL when the thread cannot start.
    void Startup();
    // Stops the thread after it has run the events fired before, drops the
    // process-wide instance (when it is this manager), discards what is left;
    // no effect when down. Waits at most 60 s for the thread, through `wait`
    // when one is given (a WaitForSingleObject that serves what the event
    // thread carries to the caller meanwhile); a thread still busy then is
    // let go (never killed: it may hold locks of others) and runs nothing
    // more of this manager. The caller must be neither the event thread nor
    // a thread running a call that the event thread waits for (the runtime
    // hands such a stop to a thread of its own).
    void Shutdown(DWORD (*wait)(HANDLE handle, DWORD milliseconds) = nullptr);
    // Queues the event and wakes the thread; E_FAIL when the manager is down.
    void Fire(CCmRef<CevEvent> event);
    // Waits until the thread has run every event queued before the call,
    // through `wait` when one is given (as Shutdown); true when it has
    // within the time. At once false when the manager is down or the caller
    // is the event thread.
    bool Flush(DWORD milliseconds, DWORD (*wait)(HANDLE handle, DWORD milliseconds) = nullptr);

    // True when the caller runs on this manager's event thread.
    bool IsEventThread() const;
    // The event thread's id while it runs, else 0.
    DWORD GetThreadId() const { return m_threadId.load(); }

    // The running manager, or empty.
    static CCmRef<CevManager> GetInstance();

private:
    // The thread's routine and its dispatch loop.
    void ThreadBody(CCmRef<CCmThread> thread);
    void Loop(CCmThread* thread);
    // Takes the first queued event, or empty when none is left or `thread`
    // is no longer this manager's (it was let go at a shutdown).
    CCmRef<CevEvent> TakeNext(CCmThread* thread);
    // The wake-up event to wait for, or null when `thread` is to end.
    HANDLE NextWait(CCmThread* thread);
    void CloseWakeup();

    CCmRef<ICmLockable> m_lock;
    bool m_up = false;
    bool m_stop = false;
    HANDLE m_wakeup = nullptr;
    CCmRef<CCmThread> m_thread;
    CCmList<CCmRef<CevEvent>> m_queue;
    std::atomic<DWORD> m_threadId{0};
};
