// Reference-counted objects and the smart references that hold them.
//
// Every object with more than one owner derives from CCmObject: one intrusive
// count, changed atomically, so references may be taken and dropped on any
// thread. The last Release runs FinalRelease and then deletes the object.
// Interfaces held by reference derive virtually from ICmRefCounted, so a class
// that is both a CCmObject and such an interface still has exactly one count.
#pragma once

#include "Platform/Base/Status.h"
#include "Platform/Base/WinTypes.h"
#include "Quamber/Framework/CmException.h"

#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>

class ICmRefCounted {
public:
    // Both return the count after the operation.
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~ICmRefCounted() = default;
};

class CCmObject : public virtual ICmRefCounted {
public:
    ULONG AddRef() override;
    // Returns the new count; 0 once the object is destroyed, and 0 (without a
    // second destruction) for a release that has no matching reference.
    ULONG Release() override;

    // Clean-up hook run by the last Release before the destructor; the count
    // reads 1 meanwhile, so a reference taken and dropped here is harmless.
    virtual void FinalRelease() {}

    // Counted objects come from here: exhausted memory is thrown as
    // CCmCodeException(E_OUTOFMEMORY), like every other framework failure,
    // so it is handled wherever the DTM handles failures.
    static void* operator new(size_t size);
    static void* operator new(size_t size, void* place) noexcept { return place; }
    static void operator delete(void* block) noexcept;
    static void operator delete(void* block, void* place) noexcept {}

protected:
    CCmObject() = default;
    // A copy is a new object: it starts without references.
    CCmObject(const CCmObject&) : ICmRefCounted() {}
    CCmObject& operator=(const CCmObject&) { return *this; }
    ~CCmObject() override = default;

private:
    std::atomic<LONG> m_refs{0};
};

// Memory for the framework's shared payloads; exhaustion (or a size that does
// not fit) throws CCmCodeException(E_OUTOFMEMORY). Free with CmFree.
void* CmAlloc(size_t bytes);
// count * size bytes, refusing a product that overflows.
void* CmAllocArray(size_t count, size_t size);
void CmFree(void* block) noexcept;

// A counted reference to a T, or null. T is any class with AddRef and Release:
// the framework's counted objects and interfaces, or a COM object of the DTM.
template <class T>
class CCmRef {
public:
    CCmRef() noexcept = default;
    CCmRef(std::nullptr_t) noexcept {}
    CCmRef(T* p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    CCmRef(const CCmRef& other) : CCmRef(other.m_p) {}
    template <class U>
        requires std::convertible_to<U*, T*>
    CCmRef(const CCmRef<U>& other) : CCmRef(other.Get())
    {
    }
    CCmRef(CCmRef&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ~CCmRef() { Release(); }

    // The new object gains its count before the old one loses its own, so an
    // object that only the old one keeps alive survives the assignment.
    T* operator=(T* p)
    {
        if (p != m_p) {
            if (p)
                p->AddRef();
            T* old = m_p;
            m_p = p;
            if (old)
                old->Release();
        }
        return m_p;
    }
    T* operator=(const CCmRef& other) { return *this = other.m_p; }
    template <class U>
        requires std::convertible_to<U*, T*>
    T* operator=(const CCmRef<U>& other)
    {
        return *this = static_cast<T*>(other.Get());
    }
    T* operator=(CCmRef&& other) noexcept
    {
        if (this != std::addressof(other)) {
            T* old = m_p;
            m_p = other.m_p;
            other.m_p = nullptr;
            if (old)
                old->Release();
        }
        return m_p;
    }
    T* operator=(std::nullptr_t)
    {
        Release();
        return nullptr;
    }

    // Drops the reference; an empty one stays empty.
    void Release()
    {
        T* old = m_p;
        m_p = nullptr;
        if (old)
            old->Release();
    }

    // Member access through an empty reference throws E_POINTER.
    T* operator->() const
    {
        if (!m_p)
            throw CCmCodeException(E_POINTER);
        return m_p;
    }
    T& operator*() const { return *operator->(); }

    // Reading the pointer never throws.
    T* Get() const noexcept { return m_p; }
    operator T*() const noexcept { return m_p; }

private:
    T* m_p = nullptr;
};

// How a COM interface names its interface id: by default its static member
// Iid, as the COM layer declares interfaces; a specialisation may say otherwise.
template <class I>
struct CmComTraits {
    static const auto& Iid() { return I::Iid; }
};

// A COM reference to interface I (null allowed); other interfaces are asked
// for I with QueryInterface.
template <class I>
class CCmComPtr {
public:
    CCmComPtr() noexcept = default;
    CCmComPtr(std::nullptr_t) noexcept {}
    CCmComPtr(I* p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    // From a pointer of another interface: QueryInterface for I. A null p or
    // E_NOINTERFACE gives an empty pointer; other failures throw their code.
    template <class U>
        requires(!std::convertible_to<U*, I*>)
    explicit CCmComPtr(U* p)
    {
        Query(p);
    }
    template <class J>
        requires(!std::convertible_to<J*, I*>)
    explicit CCmComPtr(const CCmComPtr<J>& other)
    {
        Query(other.Get());
    }
    CCmComPtr(const CCmComPtr& other) : CCmComPtr(other.m_p) {}
    CCmComPtr(CCmComPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ~CCmComPtr() { Release(); }

    I* operator=(I* p)
    {
        if (p != m_p) {
            if (p)
                p->AddRef();
            I* old = m_p;
            m_p = p;
            if (old)
                old->Release();
        }
        return m_p;
    }
    I* operator=(const CCmComPtr& other) { return *this = other.m_p; }
    I* operator=(CCmComPtr&& other) noexcept
    {
        if (this != std::addressof(other)) {
            I* old = m_p;
            m_p = other.m_p;
            other.m_p = nullptr;
            if (old)
                old->Release();
        }
        return m_p;
    }
    I* operator=(std::nullptr_t)
    {
        Release();
        return nullptr;
    }

    void Release()
    {
        I* old = m_p;
        m_p = nullptr;
        if (old)
            old->Release();
    }

    I* operator->() const
    {
        if (!m_p)
            throw CCmCodeException(E_POINTER);
        return m_p;
    }
    I* Get() const noexcept { return m_p; }
    operator I*() const noexcept { return m_p; }
    // For out parameters of COM calls; the pointer must be empty.
    I** operator&() noexcept { return &m_p; }

private:
    template <class U>
    void Query(U* p)
    {
        if (!p)
            return;
        void* out = nullptr;
        const HRESULT hr = p->QueryInterface(CmComTraits<I>::Iid(), &out);
        if (hr == E_NOINTERFACE)
            return;
        if (FAILED(hr))
            throw CCmCodeException(hr);
        m_p = static_cast<I*>(out);
    }

    I* m_p = nullptr;
};
