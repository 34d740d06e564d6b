#include "Quamber/Framework/CmLock.h"

CCmScopedLock::CCmScopedLock(CCmRef<ICmLockable> lockable, bool lock) : m_lockable(lockable)
{
    if (!m_lockable)
        throw CCmCodeException(E_POINTER);
    if (lock) {
        m_lockable->Lock();
        m_locked = true;
    }
}

CCmScopedLock::~CCmScopedLock()
{
    Unlock();
}

void CCmScopedLock::Unlock()
{
    if (m_locked) {
        m_locked = false;
        m_lockable->Unlock();
    }
}
