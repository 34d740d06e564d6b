#include "Quamber/Framework/CmTls.h"

#include "Platform/Base/LastError.h"
#include "Quamber/Framework/CmSystemError.h"

// ---- CCmTlsSlot ----

void CCmTlsSlot::FinalRelease()
{
    try {
        Free();
    } catch (const CCmException&) {
        // The index stays taken; nothing else can be done at release.
    }
}

void CCmTlsSlot::Allocate()
{
    if (m_index != TLS_OUT_OF_INDEXES)
        return;
    const DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES)
        throw CCmCodeException(CM_E_TLS_ALLOC_FAILED);
    m_index = index;
}

void CCmTlsSlot::Free()
{
    if (m_index == TLS_OUT_OF_INDEXES)
        return;
    if (!TlsFree(m_index))
        CmThrowLastError();
    m_index = TLS_OUT_OF_INDEXES;
}

void* CCmTlsSlot::GetValue()
{
    if (m_index == TLS_OUT_OF_INDEXES)
        throw CCmCodeException(CM_E_TLS_NOT_ALLOCATED);
    void* value = TlsGetValue(m_index);
    // A successful read clears the last error, so a stale error of an earlier
    // call cannot show here.
    if (!value && GetLastError() != 0)
        CmThrowLastError();
    return value;
}

void CCmTlsSlot::SetValue(void* value)
{
    if (m_index == TLS_OUT_OF_INDEXES)
        throw CCmCodeException(CM_E_TLS_NOT_ALLOCATED);
    if (!TlsSetValue(m_index, value))
        CmThrowLastError();
}

// ---- CCmTlsContainer ----

bool CCmTlsContainer::Lookup(const CCmString& name, CCmRef<CCmObject>& object)
{
    return m_objects.Lookup(name, object);
}

void CCmTlsContainer::SetAt(const CCmString& name, CCmRef<CCmObject> object)
{
    m_objects.SetAt(name, object);
}

bool CCmTlsContainer::Remove(const CCmString& name)
{
    return m_objects.RemoveKey(name);
}

CCmRef<CCmObject> CCmTlsContainer::Get(const CCmString& name)
{
    CCmRef<CCmObject> object;
    if (!m_objects.Lookup(name, object))
        throw CCmCodeException(CM_E_NO_THREAD_OBJECT);
    return object;
}

// ---- CCmTlsManager ----

CCmTlsManager::CCmTlsManager() : m_lock(new CCmCriticalSection)
{
}

CCmRef<CCmTlsContainer> CCmTlsManager::Container()
{
    if (!m_slot)
        return nullptr;
    return CCmRef<CCmTlsContainer>(static_cast<CCmTlsContainer*>(m_slot->GetValue()));
}

void CCmTlsManager::DropContainer()
{
    auto* container = static_cast<CCmTlsContainer*>(m_slot->GetValue());
    if (!container)
        return;
    m_slot->SetValue(nullptr);
    container->Release();   // the slot's reference
}

void CCmTlsManager::FinalRelease()
{
    try {
        CCmScopedLock guard(m_lock);
        if (m_slot) {
            DropContainer();
            m_slot->Free();
            m_slot = nullptr;
        }
    } catch (const CCmException&) {
        // Release cannot report failures.
    }
}

void CCmTlsManager::ReleaseThread()
{
    CCmScopedLock guard(m_lock);
    if (m_slot)
        DropContainer();
}

bool CCmTlsManager::Lookup(const CCmString& name, CCmRef<CCmObject>& object)
{
    CCmRef<CCmTlsContainer> container;
    {
        CCmScopedLock guard(m_lock);
        container = Container();
    }
    return container && container->Lookup(name, object);
}

void CCmTlsManager::SetAt(const CCmString& name, CCmRef<CCmObject> object)
{
    CCmRef<CCmTlsContainer> container;
    {
        CCmScopedLock guard(m_lock);
        if (!m_slot) {
            CCmRef<CCmTlsSlot> slot(new CCmTlsSlot);
            slot->Allocate();
            m_slot = slot;
        }
        container = Container();
        if (!container) {
            container = new CCmTlsContainer;
            m_slot->SetValue(container.Get());
            container->AddRef();   // the slot's reference
        }
    }
    container->SetAt(name, object);
}

bool CCmTlsManager::Remove(const CCmString& name)
{
    CCmRef<CCmTlsContainer> container;
    {
        CCmScopedLock guard(m_lock);
        container = Container();
    }
    return container && container->Remove(name);
}

CCmRef<CCmObject> CCmTlsManager::Get(const CCmString& name)
{
    CCmRef<CCmTlsContainer> container;
    {
        CCmScopedLock guard(m_lock);
        container = Container();
    }
    if (!container)
        throw CCmCodeException(CM_E_NO_THREAD_OBJECT);
    return container->Get(name);
}

// ---- the process-wide manager ----

namespace {

CCmProcessLock& ManagerLock()
{
    static CCmProcessLock* lock = new CCmProcessLock;
    return *lock;
}

// Under ManagerLock().
CCmTlsManager* g_manager = nullptr;

} // namespace

void CmTlsManagerInit()
{
    CCmRef<CCmTlsManager> created(new CCmTlsManager);
    CCmRef<CCmTlsManager> previous;
    {
        CCmProcessLockGuard guard(ManagerLock());
        previous = g_manager;
        if (g_manager)
            g_manager->Release();
        g_manager = created.Get();
        g_manager->AddRef();
    }
}

void CmTlsManagerTerm()
{
    CCmRef<CCmTlsManager> previous;
    {
        CCmProcessLockGuard guard(ManagerLock());
        previous = g_manager;
        if (g_manager)
            g_manager->Release();
        g_manager = nullptr;
    }
    // The manager's final release runs here, outside the lock.
}

CCmRef<CCmTlsManager> CmGetTlsManager()
{
    CCmProcessLockGuard guard(ManagerLock());
    return CCmRef<CCmTlsManager>(g_manager);
}
