/*
 * Wraps the frame's IFdtContainer together with the DTM's system tag, and reaches the frame
 * interfaces IDtmEvents, IFdtActiveX and IFdtBulkData by QueryInterface on it. Each getter goes
 * through QueryFrame, which traces and throws on a null container, a failed query or a null
 * result. The other methods call one frame method each: the instance directory path, the
 * application-closed notice, and the request to close the ActiveX control.
 */
#include "Quamber/UserInterface/AxContainer.h"

#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"

namespace {

constexpr const char16_t* kModule = u"AX";
constexpr const char16_t* kClass = u"CNT";

ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

} // namespace

CaxContainer::CaxContainer(IFdtContainer* container, const CCmString& systemTag)
    : m_systemTag(systemTag), m_container(container)
{
}

template <class I>
CCmComPtr<I> CaxContainer::QueryFrame(LPCWSTR method, LPCWSTR failure) const
{
    if (!m_container)
        throw CCmCodeException(E_POINTER);
    I* frame = nullptr;
    const HRESULT hr = m_container->QueryInterface(I::Iid, reinterpret_cast<void**>(&frame));
    if (FAILED(hr) || !frame) {
        // A query that reports success but returns no pointer is treated as E_NOINTERFACE, so the
        // thrown code is always a failure.
        const HRESULT code = FAILED(hr) ? hr : E_NOINTERFACE;
        TraceMessage(CM_TRACE_ERROR, kModule, kClass, method, failure, Code(code));
        throw CCmCodeException(code);
    }
    CCmComPtr<I> result(frame);
    frame->Release();
    return result;
}

CCmComPtr<IDtmEvents> CaxContainer::GetDtmEvents() const
{
    return QueryFrame<IDtmEvents>(u"GetDtmEvents", u"IDtmEvents interface is not available (hr=0x%08lx)");
}

CCmComPtr<IFdtActiveX> CaxContainer::GetFdtActiveX() const
{
    return QueryFrame<IFdtActiveX>(u"GetFdtActiveX", u"IFdtActiveX interface is not available (hr=0x%08lx)");
}

CCmComPtr<IFdtBulkData> CaxContainer::GetBulkData() const
{
    return QueryFrame<IFdtBulkData>(u"GetBulkData", u"IFdtBulkData interface is not available (hr=0x%08lx)");
}

CCmString CaxContainer::GetInstanceDirectoryPath() const
{
    constexpr LPCWSTR kMethod = u"GetInstanceDirectoryPath";
    // Throws before any call when the frame lacks IFdtBulkData.
    CCmComPtr<IFdtBulkData> bulkData = GetBulkData();
    TraceMessage(CM_TRACE_INFO, kModule, kClass, kMethod, u"Calling GetInstanceRelatedPath (sys=%s)", m_systemTag);
    CCmBstr systemTag(m_systemTag);
    BSTR path = nullptr;
    const HRESULT hr = bulkData->GetInstanceRelatedPath(systemTag, &path);
    if (FAILED(hr)) {
        // SysFreeString ignores a null pointer, so this is harmless when the call left path unset.
        SysFreeString(path);
        TraceMessage(CM_TRACE_ERROR, kModule, kClass, kMethod, u"GetInstanceRelatedPath failed (hr=0x%08lx)",
                     Code(hr));
        throw CCmCodeException(hr);
    }
    // The text is copied into the result before the BSTR is freed.
    CCmString result(path);
    SysFreeString(path);
    return result;
}

// The invoke id goes to the frame in its string form. A failed notice is only traced, while a
// missing IDtmEvents throws from GetDtmEvents.
void CaxContainer::NotifyApplicationClosed(const CCmGuid& invokeId) const
{
    CCmComPtr<IDtmEvents> events = GetDtmEvents();
    CCmBstr id(invokeId.ToString());
    const HRESULT hr = events->OnApplicationClosed(id);
    if (FAILED(hr))
        TraceMessage(CM_TRACE_ERROR, kModule, kClass, u"NotifyApplicationClosed",
                     u"OnApplicationClosed failed (hr=0x%08lx)", Code(hr));
}

// Returns true only when the call succeeds and the answer is not VARIANT_FALSE. A refusal returns
// false, and a failed call throws its code.
bool CaxContainer::RequestCloseActiveXControl(const CCmGuid& invokeId) const
{
    // The tags are static so their method name can be reused in the trace messages inside the
    // lambda.
    static constexpr CmMethodTags kTags{kModule, kClass, u"RequestCloseActiveXControl"};
    return CmTracedCall(kTags, [&] {
        CCmComPtr<IFdtActiveX> activeX = GetFdtActiveX();
        CCmBstr id(invokeId.ToString());
        VARIANT_BOOL answer = VARIANT_FALSE;
        const HRESULT hr = activeX->CloseActiveXControlRequest(id, &answer);
        if (FAILED(hr)) {
            TraceMessage(CM_TRACE_ERROR, kModule, kClass, kTags.method,
                         u"CloseActiveXControlRequest failed (hr=0x%08lx)", Code(hr));
            throw CCmCodeException(hr);
        }
        if (answer == VARIANT_FALSE) {
            TraceMessage(CM_TRACE_INFO, kModule, kClass, kTags.method, u"Container refused to close ActiveX Control");
            return false;
        }
        return true;
    });
}
