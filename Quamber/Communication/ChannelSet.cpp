/*
 * Implements the FDT channel collection over one stored channel. SetChannel stores the channel
 * under the object's own lock, and each collection call takes its snapshot through GetChannel
 * before working with it. The count is fixed at 1; get_Item accepts position 1 or the data set's
 * channel id, and the enumerator yields the channel's IDispatch. Failures are thrown inside
 * CmFdtMethod, which turns them into the returned code.
 */
#include "Quamber/Communication/ChannelSet.h"

#include "Platform/Com/EnumVariant.h"
#include "Quamber/Framework/CmErrorInfo.h"

namespace {

constexpr const char16_t* kModule = u"CH";
constexpr const char16_t* kClass = u"SET";

CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

TraceContext Context(LPCWSTR method) { return {CM_TRACE_ERROR, kModule, kClass, method}; }

void ThrowIfFailed(HRESULT hr)
{
    if (FAILED(hr))
        throw CCmCodeException(hr);
}

} // namespace

// Each collection owns its own critical section through a counted reference.
CcChannelSet::CcChannelSet() : m_lock(new CCmCriticalSection) {}

CcChannelSet::~CcChannelSet() = default;

CCmComPtr<CComObject<CcChannelSet>> CcChannelSet::Create()
{
    CComObject<CcChannelSet>* object = nullptr;
    // A failing CreateInstance HRESULT is thrown rather than returned.
    ThrowIfFailed(CComObject<CcChannelSet>::CreateInstance(&object));
    return CCmComPtr<CComObject<CcChannelSet>>(object);
}

void CcChannelSet::SetChannel(CcChannelPtr channel)
{
    CCmScopedLock guard(m_lock);
    m_channel = channel;
}

CcChannelPtr CcChannelSet::GetChannel() const
{
    CCmScopedLock guard(m_lock);
    return m_channel;
}

HRESULT CcChannelSet::get_Count(LONG* count)
{
    // The count is 1 even when no channel has been set.
    return CmFdtMethod(Tags(u"get_Count"), count, u"plCount parameter is NULL", CmFdtFailure::Code,
                       [&] { *count = 1; });
}

void CcChannelSet::CheckIndex(const VARIANT& index, const CcChannelPtr& channel) const
{
    // A BSTR index, direct or by reference, is compared with the channel id; any other type is
    // converted to a 4-byte integer that must equal 1. So a BSTR of "1" is treated as an id, not a
    // position, while a double 1.0 is accepted as position 1.
    if (index.vt == VT_BSTR || index.vt == (VT_BSTR | VT_BYREF)) {
        if (index.vt != VT_BSTR && !index.pbstrVal) {
            TracePrintf(Context(u"get_Item"), u"NULL pbstrVal in index");
            throw CCmCodeException(E_INVALIDARG);
        }
        const BSTR text = index.vt == VT_BSTR ? index.bstrVal : *index.pbstrVal;
        // A null BSTR is compared as an empty id.
        const CCmString id = text ? CCmString(text) : CCmString();
        // Without a channel or data set there is no id to compare, so E_POINTER is thrown.
        if (!channel || !channel->GetDataSet())
            throw CCmCodeException(E_POINTER);
        if (id.Compare(channel->GetDataSet()->GetChannelId().c_str()) != 0) {
            TracePrintf(Context(u"get_Item"), u"Invalid index %s", id);
            throw CCmCodeException(E_INVALIDARG);
        }
        return;
    }
    VARIANT number;
    VariantInit(&number);
    // A value that cannot convert to a 4-byte integer fails with the conversion's own HRESULT.
    ThrowIfFailed(VariantChangeType(&number, &index, 0, VT_I4));
    if (number.lVal != 1) {
        TracePrintf(Context(u"get_Item"), u"Invalid index %ld", number.lVal);
        throw CCmCodeException(E_INVALIDARG);
    }
}

HRESULT CcChannelSet::get_Item(VARIANT* index, IFdtChannel** channel)
{
    return CmFdtMethod(Tags(u"get_Item"), channel, u"ppChannel parameter is NULL", CmFdtFailure::Code, [&] {
        if (!index) {
            TracePrintf(Context(u"get_Item"), u"pvarIndex parameter is NULL");
            throw CCmCodeException(E_POINTER);
        }
        const CcChannelPtr stored = GetChannel();
        CheckIndex(*index, stored);
        // The numeric path of CheckIndex never looks at the channel, so a missing one is caught
        // here.
        if (!stored)
            throw CCmCodeException(E_POINTER);
        IFdtChannel* fdtChannel = nullptr;
        // The reference that QueryInterface adds is the one handed to the caller.
        const HRESULT hr = stored->QueryInterface(IFdtChannel::Iid, reinterpret_cast<void**>(&fdtChannel));
        if (FAILED(hr)) {
            TracePrintf(Context(u"get_Item"), u"Channel does not support IFdtChannel interface (hr=0x%08lx)",
                        static_cast<ULONG>(hr));
            throw CCmCodeException(hr);
        }
        *channel = fdtChannel;
    });
}

HRESULT CcChannelSet::get__NewEnum(IUnknown** enumerator)
{
    return CmFdtMethod(Tags(u"get__NewEnum"), enumerator, u"ppUnk parameter is NULL", CmFdtFailure::Code, [&] {
        const CcChannelPtr stored = GetChannel();
        if (!stored)
            throw CCmCodeException(E_POINTER);
        VARIANT item;
        VariantInit(&item);
        item.vt = VT_DISPATCH;
        const HRESULT hr = stored->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&item.pdispVal));
        if (FAILED(hr)) {
            TracePrintf(Context(u"get__NewEnum"), u"Channel does not support IDispatch interface");
            throw CCmCodeException(hr);
        }
        IEnumVARIANT* e = plat::com::VariantEnum::Create({item});
        // This function's IDispatch reference in item is released whether or not the enumerator
        // was created.
        VariantClear(&item);
        if (!e) {
            TracePrintf(Context(u"get__NewEnum"), u"Failed to fill channel enumerator");
            throw CCmCodeException(E_OUTOFMEMORY);
        }
        *enumerator = e;   // IEnumVARIANT derives from IUnknown only
    });
}
