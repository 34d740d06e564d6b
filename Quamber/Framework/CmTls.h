// Per-thread objects: named framework objects that only the thread that
// stored them sees. One process-wide manager (CmTlsManagerInit, run by the
// toolkit's initialisation) owns one thread-local storage slot; a thread's
// slot value is its container, a map from name to object reference, created
// when the thread stores its first object and dropped when the thread asks
// the manager to release it (or, for the thread that releases the manager,
// when the manager goes). A thread that ends without releasing its container
// leaves it alive until the process ends.
#pragma once

#include "Platform/Win32/Threads.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmMap.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

class CCmTlsSlot : public CCmObject {
public:
    void FinalRelease() override;

    // Allocates an index when none is held (CM_E_TLS_ALLOC_FAILED).
    void Allocate();
    // Frees the index when one is held.
    void Free();
    // The calling thread's value (null when it stored none); no index:
    // CM_E_TLS_NOT_ALLOCATED.
    void* GetValue();
    void SetValue(void* value);
    DWORD GetIndex() const { return m_index; }

private:
    DWORD m_index = TLS_OUT_OF_INDEXES;
};

class CCmTlsContainer : public CCmObject {
public:
    bool Lookup(const CCmString& name, CCmRef<CCmObject>& object);
    // Stores or replaces the object under the name.
    void SetAt(const CCmString& name, CCmRef<CCmObject> object);
    bool Remove(const CCmString& name);
    // CM_E_NO_THREAD_OBJECT when absent.
    CCmRef<CCmObject> Get(const CCmString& name);

private:
    CCmMap<CCmString, CCmRef<CCmObject>> m_objects;
};

class CCmTlsManager : public CCmObject {
public:
    CCmTlsManager();
    // Drops the calling thread's container and frees the slot.
    void FinalRelease() override;

    // Drops the calling thread's container (its objects are released).
    void ReleaseThread();
    // false when the calling thread has stored nothing under the name.
    bool Lookup(const CCmString& name, CCmRef<CCmObject>& object);
    void SetAt(const CCmString& name, CCmRef<CCmObject> object);
    bool Remove(const CCmString& name);
    // CM_E_NO_THREAD_OBJECT when absent.
    CCmRef<CCmObject> Get(const CCmString& name);

private:
    // The calling thread's container (a new reference), or null.
    CCmRef<CCmTlsContainer> Container();
    void DropContainer();

    CCmRef<ICmLockable> m_lock;
    CCmRef<CCmTlsSlot> m_slot;
};

void CmTlsManagerInit();
void CmTlsManagerTerm();
// The process-wide manager; null outside initialisation and termination.
CCmRef<CCmTlsManager> CmGetTlsManager();
