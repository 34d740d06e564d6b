#include "Quamber/Framework/CmVariant.h"


namespace {

const VARIANT& EmptyVariant()
{
    static const VARIANT empty = [] {
        VARIANT v;
        VariantInit(&v);
        return v;
    }();
    return empty;
}

void ThrowIfFailed(HRESULT hr)
{
    if (FAILED(hr))
        throw CCmCodeException(hr);
}

} // namespace

CCmVariantData* CCmVariant::NewBlock()
{
    auto* block = new (CmAlloc(sizeof(CCmVariantData))) CCmVariantData{};
    VariantInit(&block->value);
    block->refs.store(1, std::memory_order_relaxed);
    return block;
}

void CCmVariant::ReleaseBlock(CCmVariantData* block) noexcept
{
    if (!block || block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    VariantClear(&block->value);
    block->~CCmVariantData();
    CmFree(block);
}

void CCmVariant::Install(CCmVariantData* block) noexcept
{
    CCmVariantData* old = m_data;
    m_data = block;
    ReleaseBlock(old);
}

VARIANT& CCmVariant::Fresh()
{
    Install(NewBlock());
    return m_data->value;
}

CCmVariant::CCmVariant(const CCmVariant& other) noexcept : m_data(other.m_data)
{
    if (m_data)
        m_data->refs.fetch_add(1, std::memory_order_relaxed);
}

CCmVariant::~CCmVariant()
{
    ReleaseBlock(m_data);
}

CCmVariant& CCmVariant::operator=(const CCmVariant& other) noexcept
{
    if (other.m_data != m_data) {
        if (other.m_data)
            other.m_data->refs.fetch_add(1, std::memory_order_relaxed);
        Install(other.m_data);
    }
    return *this;
}

CCmVariant::CCmVariant(const CCmString& text)
{
    SetString(text);
}

CCmVariant::CCmVariant(const CCmComPtr<IDispatch>& dispatch)
{
    SetDispatch(dispatch);
}

void CCmVariant::SetLong(LONG value)
{
    VARIANT& v = Fresh();
    v.vt = VT_I4;
    v.lVal = value;
}

void CCmVariant::SetULong(ULONG value)
{
    VARIANT& v = Fresh();
    v.vt = VT_UI4;
    v.ulVal = value;
}

void CCmVariant::SetDouble(double value)
{
    VARIANT& v = Fresh();
    v.vt = VT_R8;
    v.dblVal = value;
}

void CCmVariant::SetString(const CCmString& text)
{
    BSTR bstr = SysAllocStringLen(text.c_str(), text.GetLength());
    if (!bstr)
        throw CCmCodeException(E_OUTOFMEMORY);
    VARIANT* v = nullptr;
    try {
        v = &Fresh();
    } catch (...) {
        SysFreeString(bstr);
        throw;
    }
    v->vt = VT_BSTR;
    v->bstrVal = bstr;
}

void CCmVariant::SetDispatch(const CCmComPtr<IDispatch>& dispatch)
{
    VARIANT& v = Fresh();
    v.vt = VT_DISPATCH;
    v.pdispVal = dispatch.Get();
    if (v.pdispVal)
        v.pdispVal->AddRef();
}

void CCmVariant::CheckType(VARTYPE expected) const
{
    if (GetType() != expected)
        throw CCmCodeException(CM_E_WRONG_TYPE);
}

LONG CCmVariant::GetLong() const
{
    CheckType(VT_I4);
    return m_data->value.lVal;
}

ULONG CCmVariant::GetULong() const
{
    CheckType(VT_UI4);
    return m_data->value.ulVal;
}

double CCmVariant::GetDouble() const
{
    CheckType(VT_R8);
    return m_data->value.dblVal;
}

CCmString CCmVariant::GetString() const
{
    CheckType(VT_BSTR);
    return CCmString(m_data->value.bstrVal);
}

VARTYPE CCmVariant::GetType() const noexcept
{
    return m_data ? m_data->value.vt : static_cast<VARTYPE>(VT_EMPTY);
}

const VARIANT* CCmVariant::GetVariant() const
{
    return m_data ? &m_data->value : &EmptyVariant();
}

void CCmVariant::Assign(const VARIANT* value)
{
    VARIANT& v = Fresh();
    const HRESULT hr = VariantCopy(&v, value);
    if (FAILED(hr)) {
        Install(nullptr);
        throw CCmCodeException(hr);
    }
}

void CCmVariant::ChangeType(VARTYPE type, USHORT flags)
{
    if (!m_data) {
        if (type == VT_EMPTY)
            return;
        Fresh();
    } else if (m_data->refs.load(std::memory_order_acquire) != 1) {
        const CCmVariantData* shared = m_data;
        CCmVariantData* copy = NewBlock();
        const HRESULT hr = VariantCopy(&copy->value, &shared->value);
        if (FAILED(hr)) {
            ReleaseBlock(copy);
            throw CCmCodeException(hr);
        }
        Install(copy);
    }
    ThrowIfFailed(VariantChangeType(&m_data->value, &m_data->value, flags, type));
}

VARIANT* CCmVariant::ClearForOutput()
{
    return &Fresh();
}
