// Implementing COM objects: ComObject<I1, I2, ...> gives a class one atomic
// reference count for all its interfaces and a QueryInterface that answers
// each listed interface and its bases (IUnknown through the first one).
// A new object holds one reference for its creator:
//
//     class Stream final : public plat::com::ComObject<IStream> { ... };
//     IStream* s = new (std::nothrow) Stream(...);   // count 1
//
// ComPtr<I> is a small owning pointer for code of the platform layers and
// their tests (the framework has its own CCmComPtr).
#pragma once

#include "Platform/Com/ComBase.h"

#include <atomic>
#include <utility>

namespace plat::com {

namespace detail {
template <class I, class Object>
bool FindInChain(Object* object, REFIID iid, void** ppv)
{
    if (!InterfaceChainHas<I>(iid))
        return false;
    *ppv = static_cast<I*>(object);
    return true;
}
} // namespace detail

template <class First, class... Rest>
class ComObject : public First, public Rest... {
public:
    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        const bool found = detail::FindInChain<First>(this, iid, ppv)
                           || (detail::FindInChain<Rest>(this, iid, ppv) || ...)
                           || QueryOtherInterface(iid, ppv);
        if (!found)
            return E_NOINTERFACE;
        static_cast<IUnknown*>(static_cast<First*>(this))->AddRef();
        return S_OK;
    }

    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG Release() override
    {
        const ULONG now = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (now == 0)
            delete this;
        return now;
    }

    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

    // Hook for answers that are not a plain base (test doubles, tear-offs):
    // set *ppv without adding a reference and return true.
    virtual bool QueryOtherInterface(REFIID, void**) { return false; }

    IUnknown* Unknown() { return static_cast<First*>(this); }

private:
    std::atomic<ULONG> refs_{1};
};

// Owns one reference to an interface.
template <class I>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference.
    explicit ComPtr(I* p) : p_(p)
    {
        if (p_)
            p_->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes over a reference the caller owns.
    static ComPtr Adopt(I* p)
    {
        ComPtr r;
        r.p_ = p;
        return r;
    }

    void Reset()
    {
        if (I* p = std::exchange(p_, nullptr))
            p->Release();
    }
    // Hands the reference to the caller.
    I* Detach() { return std::exchange(p_, nullptr); }
    // For out parameters: releases what is held, then gives its address.
    I** ReleaseAndGetAddressOf()
    {
        Reset();
        return &p_;
    }

    I* Get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // QueryInterface for another interface; empty when not supported.
    template <class J>
    ComPtr<J> As() const
    {
        ComPtr<J> r;
        if (p_)
            p_->QueryInterface(IidOf<J>(), reinterpret_cast<void**>(r.ReleaseAndGetAddressOf()));
        return r;
    }

private:
    I* p_ = nullptr;
};

} // namespace plat::com
