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
#include "Platform/Com/SnapshotEnum.h"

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

namespace plat::com {

// A connection handed out holds a reference to its sink.
struct CopyConnection {
    static void Init(CONNECTDATA* item) { *item = {}; }
    static HRESULT Copy(CONNECTDATA* to, const CONNECTDATA* from)
    {
        *to = *from;
        if (to->pUnk)
            to->pUnk->AddRef();
        return S_OK;
    }
    static void Destroy(CONNECTDATA* item)
    {
        if (item->pUnk)
            item->pUnk->Release();
        *item = {};
    }
};

using ConnectionEnum = SnapshotEnum<IEnumConnections, CONNECTDATA, CopyConnection>;
using ConnectionPointEnum = SnapshotEnum<IEnumConnectionPoints, IConnectionPoint*, CopyInterface<IConnectionPoint>>;

} // namespace plat::com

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
    *connections = plat::com::ConnectionEnum::Create(items);
    m_lock.Unlock();
    return *connections ? S_OK : E_OUTOFMEMORY;
}

template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override
    {
        if (!points)
            return E_POINTER;
        *points = nullptr;
        *points = plat::com::ConnectionPointEnum::Create(static_cast<T*>(this)->_GetConnectionPoints());
        return *points ? S_OK : E_OUTOFMEMORY;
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
