// A snapshot enumerator: it keeps its own copy of each item, taken when it
// is made, and hands out copies of them. What a copy is comes from a copy
// policy:
//
//     struct Policy {
//         static void Init(Item* item);                       // an empty item
//         static HRESULT Copy(Item* to, const Item* from);    // to: an empty item
//         static void Destroy(Item* item);                    // gives up a copy
//     };
//
// CopyInterface<I> holds a reference per copy; Automation values and
// connections have their own policies beside their enumerators
// (EnumVariant.h, AtlConnectionPoints.h).
#pragma once

#include "Platform/Com/ComObject.h"

#include <algorithm>
#include <new>
#include <vector>

namespace plat::com {

template <class I>
struct CopyInterface {
    static void Init(I** item) { *item = nullptr; }
    static HRESULT Copy(I** to, I* const* from)
    {
        *to = *from;
        if (*to)
            (*to)->AddRef();
        return S_OK;
    }
    static void Destroy(I** item)
    {
        if (*item)
            (*item)->Release();
        *item = nullptr;
    }
};

template <class Enum, class Item, class Policy>
class SnapshotEnum final : public ComObject<Enum> {
public:
    // A new enumerator (one reference) over copies of the items; null when
    // memory or a copy fails.
    static SnapshotEnum* Create(const std::vector<Item>& items, size_t position = 0)
    {
        auto* e = new (std::nothrow) SnapshotEnum;
        if (!e)
            return nullptr;
        for (const Item& item : items) {
            if (!e->Add(item)) {
                e->Release();
                return nullptr;
            }
        }
        e->m_position = position;
        return e;
    }
    ~SnapshotEnum() override
    {
        for (Item& item : m_items)
            Policy::Destroy(&item);
    }

    // A failing copy gives up the copies handed out by this call.
    HRESULT Next(ULONG count, Item* out, ULONG* fetched) override
    {
        if (!out || (count > 1 && !fetched))
            return E_POINTER;
        ULONG n = 0;
        for (; n < count && m_position < m_items.size(); ++n, ++m_position) {
            Policy::Init(&out[n]);
            const HRESULT hr = Policy::Copy(&out[n], &m_items[m_position]);
            if (FAILED(hr)) {
                for (ULONG i = 0; i < n; ++i)
                    Policy::Destroy(&out[i]);
                return hr;
            }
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
        *clone = Create(m_items, m_position);
        return *clone ? S_OK : E_OUTOFMEMORY;
    }

private:
    SnapshotEnum() = default;
    bool Add(const Item& item)
    {
        Item copy;
        Policy::Init(&copy);
        if (FAILED(Policy::Copy(&copy, &item)))
            return false;
        m_items.push_back(copy);
        return true;
    }

    std::vector<Item> m_items;
    size_t m_position = 0;
};

} // namespace plat::com
