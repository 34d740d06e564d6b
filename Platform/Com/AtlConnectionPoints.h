// Connection points for ATL-shaped objects. A connection point is a member
// of the object (not a base, so an object can offer several without their
// IUnknown methods meeting); its AddRef and Release are the object's, so a
// client holding a connection point keeps the object alive. The object lists
// its connection points in a map and derives from
// IConnectionPointContainerImpl:
//
//     class CThing : ..., public IConnectionPointContainerImpl<CThing> {
//         BEGIN_CONNECTION_POINT_MAP(CThing)
//             CONNECTION_POINT_ENTRY(m_events)
//         END_CONNECTION_POINT_MAP()
//         CComConnectionPoint<IThingEvents> m_events{this};
//     };
//
// Sinks sit in a dynamic array whose slots stay empty after Unadvise; a
// cookie is the slot's index + 1. Firing takes the slot count once, then
// per slot takes a reference to the sink under the point's lock and calls
// it outside the lock (ForEachSink), so a sink may advise or unadvise while
// it is called.
#pragma once

#include "Platform/Com/AtlCom.h"
#include "Platform/Com/ConnectionPoints.h"

#include <algorithm>
#include <vector>

// The sink slots of one connection point.
class CComDynamicUnkArray {
public:
    // The cookie of the slot the sink takes (an empty one first).
    DWORD Add(IUnknown* sink);
    // The sink of that cookie, taken out of its slot; null when none.
    IUnknown* Remove(DWORD cookie);
    size_t GetSize() const { return m_slots.size(); }
    IUnknown* GetAt(size_t index) const { return index < m_slots.size() ? m_slots[index] : nullptr; }

private:
    std::vector<IUnknown*> m_slots;
};

template <class Sink>
class CComConnectionPoint final : public IConnectionPoint {
public:
    explicit CComConnectionPoint(IConnectionPointContainer* owner) : m_owner(owner) {}
    ~CComConnectionPoint()
    {
        for (size_t i = 0; i < m_sinks.GetSize(); ++i)
            if (IUnknown* sink = m_sinks.GetAt(i))
                sink->Release();
    }
    CComConnectionPoint(const CComConnectionPoint&) = delete;
    CComConnectionPoint& operator=(const CComConnectionPoint&) = delete;

    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown && iid != IID_IConnectionPoint)
            return E_NOINTERFACE;
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return m_owner->AddRef(); }
    ULONG Release() override { return m_owner->Release(); }

    HRESULT GetConnectionInterface(IID* iid) override
    {
        if (!iid)
            return E_POINTER;
        *iid = ::plat::com::IidOf<Sink>();
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override
    {
        if (!container)
            return E_POINTER;
        m_owner->AddRef();
        *container = m_owner;
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override
    {
        if (!cookie)
            return E_POINTER;
        *cookie = 0;
        if (!sink)
            return E_POINTER;
        Sink* typed = nullptr;
        if (FAILED(sink->QueryInterface(::plat::com::IidOf<Sink>(), reinterpret_cast<void**>(&typed))) || !typed)
            return CONNECT_E_CANNOTCONNECT;
        m_lock.Lock();
        *cookie = m_sinks.Add(typed);
        m_lock.Unlock();
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override
    {
        m_lock.Lock();
        IUnknown* sink = m_sinks.Remove(cookie);
        m_lock.Unlock();
        if (!sink)
            return CONNECT_E_NOCONNECTION;
        sink->Release();
        return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections** connections) override;

    // Calls f(Sink*) for every advised sink, as the head of this file says.
    template <class F>
    void ForEachSink(F&& f)
    {
        m_lock.Lock();
        const size_t count = m_sinks.GetSize();
        m_lock.Unlock();
        for (size_t i = 0; i < count; ++i) {
            m_lock.Lock();
            auto* sink = static_cast<Sink*>(m_sinks.GetAt(i));
            if (sink)
                sink->AddRef();
            m_lock.Unlock();
            if (sink) {
                f(sink);
                sink->Release();
            }
        }
    }

private:
    IConnectionPointContainer* m_owner;
    CComAutoCriticalSection m_lock;
    CComDynamicUnkArray m_sinks;
};

#define BEGIN_CONNECTION_POINT_MAP(x)                                                              \
    std::vector<IConnectionPoint*> _GetConnectionPoints()                                          \
    {                                                                                              \
        return {
#define CONNECTION_POINT_ENTRY(member) &member,
#define END_CONNECTION_POINT_MAP()                                                                 \
    }                                                                                              \
    ;                                                                                              \
    }

namespace plat::com::detail {

// A snapshot enumerator: it holds its items, each with a reference.
template <class Enum, class Item>
class SnapshotEnum final : public Enum {
public:
    explicit SnapshotEnum(std::vector<Item> items, size_t position = 0)
        : m_items(std::move(items)), m_position(position)
    {
        for (auto& item : m_items)
            Reference(item)->AddRef();
    }
    ~SnapshotEnum()
    {
        for (auto& item : m_items)
            Reference(item)->Release();
    }

    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown && iid != ::plat::com::IidOf<Enum>())
            return E_NOINTERFACE;
        *ppv = static_cast<Enum*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        const ULONG count = --m_refs;
        if (count == 0)
            delete this;
        return count;
    }

    HRESULT Next(ULONG count, Item* out, ULONG* fetched) override
    {
        if (!out || (count > 1 && !fetched))
            return E_POINTER;
        ULONG n = 0;
        for (; n < count && m_position < m_items.size(); ++n, ++m_position) {
            out[n] = m_items[m_position];
            Reference(out[n])->AddRef();
        }
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override
    {
        const size_t left = m_items.size() - m_position;
        m_position += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_position = 0;
        return S_OK;
    }
    HRESULT Clone(Enum** clone) override
    {
        if (!clone)
            return E_POINTER;
        *clone = new (std::nothrow) SnapshotEnum(m_items, m_position);
        if (!*clone)
            return E_OUTOFMEMORY;
        (*clone)->AddRef();
        return S_OK;
    }

private:
    static IUnknown* Reference(const CONNECTDATA& item) { return item.pUnk; }
    static IUnknown* Reference(IConnectionPoint* item) { return item; }

    std::vector<Item> m_items;
    size_t m_position;
    std::atomic<ULONG> m_refs{0};
};

} // namespace plat::com::detail

template <class Sink>
HRESULT CComConnectionPoint<Sink>::EnumConnections(IEnumConnections** connections)
{
    if (!connections)
        return E_POINTER;
    *connections = nullptr;
    std::vector<CONNECTDATA> items;
    m_lock.Lock();
    for (size_t i = 0; i < m_sinks.GetSize(); ++i)
        if (IUnknown* sink = m_sinks.GetAt(i))
            items.push_back({sink, static_cast<DWORD>(i + 1)});
    auto* e = new (std::nothrow) plat::com::detail::SnapshotEnum<IEnumConnections, CONNECTDATA>(items);
    m_lock.Unlock();
    if (!e)
        return E_OUTOFMEMORY;
    e->AddRef();
    *connections = e;
    return S_OK;
}

template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override
    {
        if (!points)
            return E_POINTER;
        *points = nullptr;
        auto* e = new (std::nothrow) plat::com::detail::SnapshotEnum<IEnumConnectionPoints, IConnectionPoint*>(
            static_cast<T*>(this)->_GetConnectionPoints());
        if (!e)
            return E_OUTOFMEMORY;
        e->AddRef();
        *points = e;
        return S_OK;
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override
    {
        if (!point)
            return E_POINTER;
        *point = nullptr;
        for (IConnectionPoint* candidate : static_cast<T*>(this)->_GetConnectionPoints()) {
            IID offered{};
            if (SUCCEEDED(candidate->GetConnectionInterface(&offered)) && offered == iid) {
                candidate->AddRef();
                *point = candidate;
                return S_OK;
            }
        }
        return CONNECT_E_NOCONNECTION;
    }
};
