#include "Quamber/Framework/CmBstr.h"

#include "Platform/Base/WideString.h"

namespace {

// Created on first use and kept for the process.
BSTR EmptyBstr()
{
    static const BSTR empty = [] {
        BSTR b = SysAllocString(u"");
        if (!b)
            throw CCmCodeException(E_OUTOFMEMORY);
        return b;
    }();
    return empty;
}

// A new BSTR of n characters; n = 0 gives null.
BSTR AllocChars(const OLECHAR* chars, UINT n)
{
    if (n == 0)
        return nullptr;
    BSTR b = SysAllocStringLen(chars, n);
    if (!b)
        throw CCmCodeException(E_OUTOFMEMORY);
    return b;
}

UINT LengthUpToZero(LPCWSTR text)
{
    return text ? static_cast<UINT>(wcslen(text)) : 0;
}

} // namespace

CCmBstrData* CCmBstr::NewBlock(BSTR bstr)
{
    void* memory = nullptr;
    try {
        memory = CmAlloc(sizeof(CCmBstrData));
    } catch (...) {
        SysFreeString(bstr);
        throw;
    }
    auto* block = new (memory) CCmBstrData{bstr, {}};
    block->refs.store(1, std::memory_order_relaxed);
    return block;
}

void CCmBstr::ReleaseBlock(CCmBstrData* block) noexcept
{
    if (!block || block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    SysFreeString(block->bstr);
    block->~CCmBstrData();
    CmFree(block);
}

void CCmBstr::Install(CCmBstrData* block) noexcept
{
    CCmBstrData* old = m_data;
    m_data = block;
    ReleaseBlock(old);
}

CCmBstr::CCmBstr(const CCmBstr& other) noexcept : m_data(other.m_data)
{
    if (m_data)
        m_data->refs.fetch_add(1, std::memory_order_relaxed);
}

CCmBstr::CCmBstr(const CCmString& text)
{
    *this = text;
}

CCmBstr::~CCmBstr()
{
    ReleaseBlock(m_data);
}

CCmBstr& CCmBstr::operator=(const CCmBstr& other)
{
    if (other.m_data != m_data) {
        if (other.m_data)
            other.m_data->refs.fetch_add(1, std::memory_order_relaxed);
        Install(other.m_data);
    }
    return *this;
}

CCmBstr& CCmBstr::operator=(CCmBstr&& other) noexcept
{
    if (this != &other) {
        CCmBstrData* taken = other.m_data;
        other.m_data = nullptr;
        Install(taken);
    }
    return *this;
}

CCmBstr& CCmBstr::operator=(const CCmString& text)
{
    return *this = text.c_str();
}

CCmBstr& CCmBstr::operator=(LPCWSTR text)
{
    Assign(text, LengthUpToZero(text));
    return *this;
}

void CCmBstr::Assign(const OLECHAR* chars, UINT n)
{
    if (n == 0) {
        Empty();
        return;
    }
    if (!chars)
        throw CCmCodeException(E_POINTER);
    Install(NewBlock(AllocChars(chars, n)));
}

BSTR CCmBstr::c_str() const
{
    BSTR held = *this;
    return held ? held : EmptyBstr();
}

int CCmBstr::CompareNoCase(LPCWSTR text) const
{
    const int order = _wcsicmp(c_str(), text ? text : u"");
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

void CCmBstr::Unshare()
{
    if (!m_data || m_data->refs.load(std::memory_order_acquire) == 1)
        return;
    // The copy keeps every character, so a value reads the same whether or
    // not it happened to be shared.
    BSTR source = m_data->bstr;
    BSTR copy = source ? SysAllocStringLen(source, SysStringLen(source)) : nullptr;
    if (source && !copy)
        throw CCmCodeException(E_OUTOFMEMORY);
    Install(NewBlock(copy));
}

BSTR CCmBstr::Detach(bool allocateEmpty)
{
    Unshare();
    BSTR result = nullptr;
    if (m_data) {
        result = m_data->bstr;
        m_data->bstr = nullptr;
    }
    if (!result && allocateEmpty) {
        result = SysAllocString(u"");
        if (!result)
            throw CCmCodeException(E_OUTOFMEMORY);
    }
    return result;
}

BSTR* CCmBstr::ClearForOutput()
{
    if (m_data && m_data->refs.load(std::memory_order_acquire) == 1) {
        SysFreeString(m_data->bstr);
        m_data->bstr = nullptr;
    } else {
        Install(NewBlock(nullptr));
    }
    return &m_data->bstr;
}

void CCmBstr::Empty()
{
    Install(nullptr);
}

// ---- CCmString's side of the conversions ----

CCmString::CCmString(const CCmBstr& text) : CCmString(static_cast<LPCWSTR>(text.c_str()))
{
}

CCmString& CCmString::operator=(const CCmBstr& text)
{
    return *this = static_cast<LPCWSTR>(text.c_str());
}

CCmBstr CCmString::ToBstr() const
{
    CCmBstr result;
    result.Assign(c_str(), GetLength());
    return result;
}
