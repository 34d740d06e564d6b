// Framework threads: CCmThread runs a CCmThreadWorker on a thread of its own
// and can be waited for, suspended, resumed and terminated. Every field of a
// thread object is guarded by its lock, which the owner may share.
//
// Run states: not started -> starting -> running -> ended -> (Wait sees the
// end) not started again. The running thread holds a reference to its object
// until its routine returns.
//
// Terminating: this platform cannot stop one thread of a process safely, so
// Terminate marks the thread ended with the result code (its handle is
// signalled, Wait reports the end) and abandons it. A thread that has not
// begun its routine yet never runs, and its reference is dropped at once; one
// that has runs on until its worker returns, keeping its object alive, and
// its end no longer changes the object (which may have been started again
// meanwhile).
#pragma once

#include "Platform/Win32/Threads.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmObject.h"

class ICmWaitable : public virtual ICmRefCounted {
public:
    // CM_WAIT_* result.
    virtual ULONG Wait(DWORD milliseconds) = 0;
    virtual HANDLE GetHandle() = 0;
};

inline constexpr ULONG CM_WAIT_TIMEOUT = 0;
inline constexpr ULONG CM_WAIT_ENDED = 1;
inline constexpr ULONG CM_WAIT_ABANDONED = 2;

// Exit code of a thread whose worker ended with an exception.
inline constexpr DWORD CM_THREAD_FAILED_EXIT_CODE = 0xFFFFFFFFu;

class CCmThread;

// The body a thread runs.
class CCmThreadWorker : public CCmObject {
public:
    virtual bool IsEqual(const CCmThreadWorker* other) const = 0;
    virtual void Run(CCmRef<CCmThread> thread) = 0;
};

// Binds an object and one of its member functions as the body.
template <class T>
class CCmThreadWorker_special : public CCmThreadWorker {
public:
    using Member = void (T::*)(CCmRef<CCmThread>);

    CCmThreadWorker_special(CCmRef<T> object, Member member) : m_object(object), m_member(member) {}

    bool IsEqual(const CCmThreadWorker* other) const override
    {
        auto* same = dynamic_cast<const CCmThreadWorker_special*>(other);
        return same && same->m_object.Get() == m_object.Get() && same->m_member == m_member;
    }

    void Run(CCmRef<CCmThread> thread) override
    {
        if (m_member && m_object)
            (m_object.Get()->*m_member)(thread);
    }

private:
    CCmRef<T> m_object;
    Member m_member;
};

class CCmThread : public CCmObject, public ICmWaitable {
public:
    // The lock guards the thread's fields; without one the thread makes a
    // critical section of its own.
    explicit CCmThread(CCmRef<ICmLockable> lock = nullptr);
    ~CCmThread() override;

    void SetWorker(CCmRef<CCmThreadWorker> worker);
    // The exit code the thread ends with when its worker returns (and the
    // code Terminate gives it).
    void SetExitCode(DWORD code);

    // Only from "not started" (else CM_E_WRONG_THREAD_STATE); a failed start
    // throws HRESULT_FROM_WIN32 of the system's error, or
    // CM_E_THREAD_START_FAILED when it gives none.
    void Start();
    // The previous suspend count; only while running or ended.
    DWORD Suspend();
    DWORD Resume();
    // Calls the worker on the calling thread (the thread routine does this).
    void Run();
    // CM_WAIT_TIMEOUT, or CM_WAIT_ENDED once the thread has ended (the object
    // can then be started again), or CM_WAIT_ABANDONED; only while running or
    // ended.
    ULONG Wait(DWORD milliseconds) override;
    // The same with the wait done by `wait` (a WaitForSingleObject of the
    // caller's choice, e.g. one that serves the window thread meanwhile);
    // null: WaitForSingleObject.
    ULONG Wait(DWORD milliseconds, DWORD (*wait)(HANDLE handle, DWORD milliseconds));
    // Only while running: ends the thread with the exit code set (see above).
    void Terminate();
    HANDLE GetHandle() override;

    // The exit code the last Wait read.
    DWORD GetExitCode();

private:
    static unsigned ThreadRoutine(void* run);
    void EndRun(ULONG run, bool failed, DWORD& exitCode);

    CCmRef<ICmLockable> m_lock;
    ULONG m_runState = 0;
    // The current start's number (process-wide), so that an abandoned
    // thread's end does not touch a later run.
    ULONG m_run = 0;
    HANDLE m_handle = nullptr;
    DWORD m_threadId = 0;
    DWORD m_exitCode = 0;
    CCmRef<CCmThreadWorker> m_worker;
    DWORD m_resultCode = 0;
};
