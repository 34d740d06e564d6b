// Locks of the framework: the lockable interface, the re-entrant critical
// section object, the scoped lock that holds one for a block, and the
// process-wide locks of the framework's global state.
#pragma once

#include "Platform/Win32/Synch.h"
#include "Quamber/Framework/CmObject.h"

class ICmLockable : public virtual ICmRefCounted {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

// A re-entrant lock: the owning thread may lock again; each Lock needs its
// Unlock.
class CCmCriticalSection : public CCmObject, public ICmLockable {
public:
    CCmCriticalSection() { InitializeCriticalSection(&m_section); }
    ~CCmCriticalSection() override { DeleteCriticalSection(&m_section); }

    void Lock() override { EnterCriticalSection(&m_section); }
    void Unlock() override { LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

// Holds a lockable (and, when asked, its lock) for the extent of a block. A
// missing lockable throws E_POINTER: going on without the lock would race.
class CCmScopedLock {
public:
    explicit CCmScopedLock(CCmRef<ICmLockable> lockable, bool lock = true);
    ~CCmScopedLock();

    // Gives the lock up before the end of the block (no effect when not held).
    void Unlock();

    CCmScopedLock(const CCmScopedLock&) = delete;
    CCmScopedLock& operator=(const CCmScopedLock&) = delete;

private:
    CCmRef<ICmLockable> m_lockable;
    bool m_locked = false;
};

// The lock of one piece of process-wide state (open registry keys, encodings,
// the per-thread object manager, the dump). Usable before that state is
// initialised and after it is terminated, and never destroyed, so a thread
// that outlives the module's termination cannot enter a deleted lock.
class CCmProcessLock {
public:
    CCmProcessLock() { InitializeCriticalSection(&m_section); }
    void Lock() { EnterCriticalSection(&m_section); }
    void Unlock() { LeaveCriticalSection(&m_section); }

    CCmProcessLock(const CCmProcessLock&) = delete;
    CCmProcessLock& operator=(const CCmProcessLock&) = delete;

private:
    CRITICAL_SECTION m_section;
};

class CCmProcessLockGuard {
public:
    explicit CCmProcessLockGuard(CCmProcessLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CCmProcessLockGuard() { m_lock.Unlock(); }
    CCmProcessLockGuard(const CCmProcessLockGuard&) = delete;
    CCmProcessLockGuard& operator=(const CCmProcessLockGuard&) = delete;

private:
    CCmProcessLock& m_lock;
};
