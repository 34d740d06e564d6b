// A snapshot enumerator of Automation values: it keeps its own copy of each
// value (VariantCopy) and hands out copies of them.
#pragma once

#include "Platform/Com/ComObject.h"
#include "Platform/Com/OleAuto.h"

#include <algorithm>
#include <new>
#include <vector>

namespace plat::com {

class VariantEnum final : public ComObject<IEnumVARIANT> {
public:
    // A new enumerator (one reference) over copies of the values; null when
    // memory or a copy fails.
    static IEnumVARIANT* Create(const std::vector<const VARIANT*>& values)
    {
        auto* e = new (std::nothrow) VariantEnum;
        if (!e)
            return nullptr;
        for (const VARIANT* value : values) {
            if (!e->Add(*value)) {
                e->Release();
                return nullptr;
            }
        }
        return e;
    }
    ~VariantEnum() override
    {
        for (VARIANT& value : m_values)
            VariantClear(&value);
    }

    HRESULT Next(ULONG count, VARIANT* out, ULONG* fetched) override
    {
        if (!out || (count > 1 && !fetched))
            return E_POINTER;
        ULONG n = 0;
        for (; n < count && m_position < m_values.size(); ++n, ++m_position) {
            VariantInit(&out[n]);
            const HRESULT hr = VariantCopy(&out[n], &m_values[m_position]);
            if (FAILED(hr)) {
                for (ULONG i = 0; i < n; ++i)
                    VariantClear(&out[i]);
                return hr;
            }
        }
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override
    {
        const size_t left = m_values.size() - m_position;
        m_position += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_position = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumVARIANT** clone) override
    {
        if (!clone)
            return E_POINTER;
        std::vector<const VARIANT*> values;
        for (const VARIANT& value : m_values)
            values.push_back(&value);
        auto* copy = static_cast<VariantEnum*>(Create(values));
        if (!copy) {
            *clone = nullptr;
            return E_OUTOFMEMORY;
        }
        copy->m_position = m_position;
        *clone = copy;
        return S_OK;
    }

private:
    VariantEnum() = default;
    bool Add(const VARIANT& value)
    {
        VARIANT copy;
        VariantInit(&copy);
        if (FAILED(VariantCopy(&copy, &value)))
            return false;
        m_values.push_back(copy);
        return true;
    }

    std::vector<VARIANT> m_values;
    size_t m_position = 0;
};

} // namespace plat::com
