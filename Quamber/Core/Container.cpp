/*
 * Carries every call the DTM makes into its FDT frame application. Each method copies the frame
 * container, system tag or log receiver under the shared lock, lets the lock go, traces, makes the
 * frame call, and then traces the outcome, throws it or returns false. Interfaces other than
 * IFdtContainer and the log receiver come from QueryFrame, which asks the frame container again on
 * each call. The ActiveX and dialog requests build FDT XML documents with the Nxml generated
 * classes and pass their text to the frame.
 */
#include "Quamber/Core/Container.h"

#include "Platform/Com/ClassObjects.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmDump.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/Xml/NxmlDTMFunctionCall.h"
#include "Quamber/Xml/NxmlDTMFunctions.h"
#include "Quamber/Xml/NxmlFDTDataTypes.h"
#include "Quamber/Xml/NxmlFDTUserMessage.h"

namespace {

// Module and class names stamped on every trace line from this file.
constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"CNT";

// Forwards any format arguments to TraceMessage, adding this file's module and class names.
template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kModule, kClass, method, format, args...);
}

// Reinterprets the HRESULT bits as ULONG so that the %08lx formats print it as a hex code, for
// example E_FAIL as 0x80004005.
ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// Traces a failing frame call; true when it failed.
bool Failed(HRESULT hr, LPCWSTR method, LPCWSTR format)
{
    // SUCCEEDED accepts every non-negative code, so S_FALSE from the frame counts as success and
    // is not traced.
    if (SUCCEEDED(hr))
        return false;
    Trace(CM_TRACE_ERROR, method, format, Code(hr));
    return true;
}

// Throws the frame's own HRESULT, so the caller sees the code the frame returned, not a generic
// failure.
void ThrowIfFailed(HRESULT hr, LPCWSTR method, LPCWSTR format)
{
    if (Failed(hr, method, format))
        throw CCmCodeException(hr);
}

// COM booleans are VARIANT_TRUE (-1) and VARIANT_FALSE (0), not 1 and 0.
VARIANT_BOOL ToVariantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

} // namespace

// CoCreateInstance failing, or returning success with a null pointer, leaves m_logReceiver null
// with no trace and no exception; WriteLogEvent is the method that reports the absence later.
CdtmContainer::CdtmContainer(CCmRef<ICmLockable> lock, const CCmString& systemTag, IFdtContainer* container,
                             CCmRef<CxmlSchemaSet> schemaSet)
    : m_lock(lock), m_systemTag(systemTag), m_container(container), m_schemaSet(schemaSet)
{
    ITlqLogReceiver* receiver = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_TlqLogReceiver, nullptr, CLSCTX_ALL, ITlqLogReceiver::Iid,
                                   reinterpret_cast<void**>(&receiver))) &&
        receiver) {
        // The member takes the receiver before the reference returned by CoCreateInstance is
        // released, so the object always has a holder.
        m_logReceiver = receiver;
        receiver->Release();
    }
}

// Drops the held references in a fixed order, the log receiver first and the frame container last;
// the lock member is released after this body.
CdtmContainer::~CdtmContainer()
{
    m_logReceiver = nullptr;
    m_schemaSet = nullptr;
    m_container = nullptr;
}

// The lock is held only for the copy; callers use the returned copy after the guard is gone, so no
// frame call runs while the lock is held.
CCmString CdtmContainer::GetSystemTag() const
{
    CCmScopedLock guard(m_lock);
    return m_systemTag;
}

CCmRef<CxmlSchemaSet> CdtmContainer::GetSchemaSet() const
{
    CCmScopedLock guard(m_lock);
    return m_schemaSet;
}

CCmComPtr<IFdtContainer> CdtmContainer::GetFdtContainer() const
{
    CCmScopedLock guard(m_lock);
    return m_container;
}

CCmComPtr<ITlqLogReceiver> CdtmContainer::GetLogReceiver() const
{
    CCmScopedLock guard(m_lock);
    return m_logReceiver;
}

// Without a frame container this throws E_POINTER and traces nothing; every other failure is
// traced in the given category before it is thrown.
template <class I>
CCmComPtr<I> CdtmContainer::QueryFrame(LPCWSTR method, LPCWSTR failure, ULONG category) const
{
    CCmComPtr<IFdtContainer> container = GetFdtContainer();
    if (!container)
        throw CCmCodeException(E_POINTER);
    I* frame = nullptr;
    const HRESULT hr = container->QueryInterface(I::Iid, reinterpret_cast<void**>(&frame));
    if (FAILED(hr) || !frame) {
        // A QueryInterface that reports success but gives a null pointer is turned into
        // E_NOINTERFACE, so callers never get back an empty interface.
        const HRESULT code = FAILED(hr) ? hr : E_NOINTERFACE;
        Trace(category, method, failure, Code(code));
        throw CCmCodeException(code);
    }
    // After the wrapper is made, the reference added by QueryInterface is released, so the
    // returned wrapper is what keeps the interface alive.
    CCmComPtr<I> result(frame);
    frame->Release();
    return result;
}

CCmComPtr<IDtmEvents> CdtmContainer::GetDtmEvents() const
{
    return QueryFrame<IDtmEvents>(u"GetDtmEvents", u"IDtmEvents interface is not available (hr=0x%08lx)",
                                  CM_TRACE_ERROR);
}

// A missing audit-trail interface is traced as a warning, not an error like the other four
// lookups.
CCmComPtr<IDtmAuditTrailEvents> CdtmContainer::GetDtmAuditTrailEvents() const
{
    return QueryFrame<IDtmAuditTrailEvents>(
        u"GetDtmAuditTrailEvents", u"IDtmAuditTrailEvents interface is not available (hr=0x%08lx)", CM_TRACE_WARN);
}

CCmComPtr<IFdtActiveX> CdtmContainer::GetFdtActiveX() const
{
    return QueryFrame<IFdtActiveX>(u"GetFdtActiveX", u"IFdtActiveX interface is not available (hr=0x%08lx)",
                                   CM_TRACE_ERROR);
}

CCmComPtr<IFdtDialog> CdtmContainer::GetFdtDialog() const
{
    return QueryFrame<IFdtDialog>(u"GetFdtDialog", u"IFdtDialog interface is not available (hr=0x%08lx)",
                                  CM_TRACE_ERROR);
}

CCmComPtr<IFdtTopology> CdtmContainer::GetFdtTopology() const
{
    return QueryFrame<IFdtTopology>(u"GetFdtTopology", u"IFdtTopology interface is not available (hr=0x%08lx)",
                                    CM_TRACE_ERROR);
}

// ---- notices ----

void CdtmContainer::NotifyParameterChanged(const CCmString& parameters)
{
    // The frame-container check only covers a missing container; if the frame lacks IDtmEvents,
    // GetDtmEvents still throws.
    constexpr LPCWSTR method = u"NotifyParameterChanged";
    if (!FrameOrNull())
        return;
    const CCmString tag = GetSystemTag();
    // The dump is written before the event is sent, so it records the parameters even when
    // OnParameterChanged then fails.
    DumpWriteOnParameterChangedFrame(tag, parameters);
    CCmComPtr<IDtmEvents> events = GetDtmEvents();
    Trace(CM_TRACE_INFO, method, u"Calling OnParameterChanged (sys=%s)", tag);
    Failed(events->OnParameterChanged(CCmBstr(tag), CCmBstr(parameters)), method,
           u"OnParameterChanged failed (hr=0x%08lx)");
}

// Has no frame-container check, so without a container the E_POINTER from GetDtmEvents reaches the
// caller; the tag is read after the interface lookup.
void CdtmContainer::NotifyError(const CCmString& text)
{
    constexpr LPCWSTR method = u"NotifyError";
    CCmComPtr<IDtmEvents> events = GetDtmEvents();
    Trace(CM_TRACE_INFO, method, u"Calling OnErrorMessage");
    Failed(events->OnErrorMessage(CCmBstr(GetSystemTag()), CCmBstr(text)), method,
           u"OnErrorMessage failed (hr=0x%08lx)");
}

// The interface is fetched before the tag here; NotifyParameterChanged reads the tag first.
void CdtmContainer::NotifyFunctionChanged()
{
    constexpr LPCWSTR method = u"NotifyFunctionChanged";
    if (!FrameOrNull())
        return;
    CCmComPtr<IDtmEvents> events = GetDtmEvents();
    const CCmString tag = GetSystemTag();
    Trace(CM_TRACE_INFO, method, u"Calling OnFunctionChanged (sys=%s)", tag);
    Failed(events->OnFunctionChanged(CCmBstr(tag)), method, u"OnFunctionChanged failed (hr=0x%08lx)");
}

void CdtmContainer::NotifyOnlineStateChanged(bool online)
{
    constexpr LPCWSTR method = u"NotifyOnlineStateChanged";
    CCmComPtr<IDtmEvents> events = GetDtmEvents();
    const CCmString tag = GetSystemTag();
    Trace(CM_TRACE_INFO, method, u"Calling OnOnlineStateChanged (sys=%s,on=%d)", tag, online ? 1 : 0);
    Failed(events->OnOnlineStateChanged(CCmBstr(tag), ToVariantBool(online)), method,
           u"OnOnlineStateChanged failed (hr=0x%08lx)");
}

void CdtmContainer::NotifyPreparedToRelease()
{
    constexpr LPCWSTR method = u"NotifyPreparedToRelease";
    CCmComPtr<IDtmEvents> events = GetDtmEvents();
    const CCmString tag = GetSystemTag();
    Trace(CM_TRACE_INFO, method, u"Calling OnPreparedToRelease (sys=%s)", tag);
    Failed(events->OnPreparedToRelease(CCmBstr(tag)), method, u"OnPreparedToRelease failed (hr=0x%08lx)");
}

void CdtmContainer::NotifyPreparedToReleaseCommunication()
{
    constexpr LPCWSTR method = u"NotifyPreparedToReleaseCommunication";
    CCmComPtr<IDtmEvents> events = GetDtmEvents();
    const CCmString tag = GetSystemTag();
    Trace(CM_TRACE_INFO, method, u"Calling OnPreparedToReleaseCommunication (sys=%s)", tag);
    Failed(events->OnPreparedToReleaseCommunication(CCmBstr(tag)), method,
           u"OnPreparedToReleaseCommunication failed (hr=0x%08lx)");
}

// The GUID goes to the frame as the lower-case form of ToString; only the trace shows the original
// case.
void CdtmContainer::NotifyInvokedFunctionFinished(const CCmGuid& invokeId, bool success)
{
    constexpr LPCWSTR method = u"NotifyInvokedFunctionFinished";
    CCmComPtr<IDtmEvents> events = GetDtmEvents();
    // Traced in the DTM's form, passed as the frame knows it: lower case.
    const CCmString shown = invokeId.ToString();
    CCmString passed = shown;
    passed.MakeLower();
    Trace(CM_TRACE_INFO, method, u"Calling OnInvokedFunctionFinished (inv=%s)", shown);
    Failed(events->OnInvokedFunctionFinished(CCmBstr(passed), ToVariantBool(success)), method,
           u"OnInvokedFunctionFinished failed (hr=0x%08lx)");
}

void CdtmContainer::NotifyAuditTrailEvent(const CCmString& events)
{
    constexpr LPCWSTR method = u"NotifyAuditTrailEvent";
    CCmComPtr<IDtmAuditTrailEvents> auditTrail = GetDtmAuditTrailEvents();
    const CCmString tag = GetSystemTag();
    Trace(CM_TRACE_INFO, method, u"Calling OnAuditTrailEvent (sys=%s)", tag);
    Failed(auditTrail->OnAuditTrailEvent(CCmBstr(tag), CCmBstr(events)), method,
           u"OnAuditTrailEvent failed (hr=0x%08lx)");
}

// A missing container throws E_POINTER. A failed SaveRequest and a refusal both return false, with
// an error trace and a warning trace respectively.
bool CdtmContainer::RequestSave()
{
    constexpr LPCWSTR method = u"RequestSave";
    CCmComPtr<IFdtContainer> container = GetFdtContainer();
    if (!container)
        throw CCmCodeException(E_POINTER);
    const CCmString tag = GetSystemTag();
    Trace(CM_TRACE_INFO, method, u"Calling SaveRequest (sys=%s)", tag);
    VARIANT_BOOL accepted = VARIANT_FALSE;
    if (Failed(container->SaveRequest(CCmBstr(tag), &accepted), method, u"SaveRequest failed (hr=0x%08lx)"))
        return false;
    if (accepted == VARIANT_FALSE) {
        Trace(CM_TRACE_WARN, method, u"Container refused request to save");
        return false;
    }
    return true;
}

// Passes the invoke id in its ToString form without changing its case, unlike
// NotifyInvokedFunctionFinished.
bool CdtmContainer::CloseActiveXControlRequest(const CCmGuid& invokeId)
{
    constexpr LPCWSTR method = u"CloseActiveXControlRequest";
    CCmComPtr<IFdtActiveX> activeX = GetFdtActiveX();
    VARIANT_BOOL accepted = VARIANT_FALSE;
    if (Failed(activeX->CloseActiveXControlRequest(CCmBstr(invokeId.ToString()), &accepted), method,
               u"CloseActiveXControlRequest failed (hr=0x%08lx)"))
        return false;
    if (accepted == VARIANT_FALSE) {
        Trace(CM_TRACE_WARN, method, u"Container refused to close ActiveX Control");
        return false;
    }
    return true;
}

// A LogEvent failure is only traced; the missing-receiver case is the only one that throws.
void CdtmContainer::WriteLogEvent(const CCmString& event)
{
    constexpr LPCWSTR method = u"WriteLogEvent";
    CCmComPtr<ITlqLogReceiver> receiver = GetLogReceiver();
    if (!receiver)
        throw CCmCodeException(E_POINTER);
    Failed(receiver->LogEvent(CCmBstr(event)), method, u"LogEvent failed (hr=0x%08lx)");
}

// ---- audit-trail transactions ----

bool CdtmContainer::StartAuditTrail()
{
    return AskAuditTrail(u"StartAuditTrail", u"Calling OnStartTransaction (sys=%s)",
                         u"OnStartTransaction failed (hr=0x%08lx)", u"Container refused to start audit trail",
                         &IDtmAuditTrailEvents::OnStartTransaction);
}

bool CdtmContainer::EndAuditTrail()
{
    return AskAuditTrail(u"EndAuditTrail", u"Calling OnEndTransaction (sys=%s)", u"OnEndTransaction failed (hr=0x%08lx)",
                         u"Container refused to stop audit trail", &IDtmAuditTrailEvents::OnEndTransaction);
}

// The caller chooses which audit-trail method to call through the member pointer and which texts
// to trace. A refusal is traced at info level here but at warning level in AskContainer.
bool CdtmContainer::AskAuditTrail(LPCWSTR method, LPCWSTR calling, LPCWSTR failed, LPCWSTR refused,
                                  HRESULT (IDtmAuditTrailEvents::*ask)(BSTR, VARIANT_BOOL*))
{
    CCmComPtr<IDtmAuditTrailEvents> auditTrail = GetDtmAuditTrailEvents();
    const CCmString tag = GetSystemTag();
    Trace(CM_TRACE_INFO, method, calling, tag);
    VARIANT_BOOL accepted = VARIANT_FALSE;
    // A pointer to a member function can only be called on a raw object pointer, which is why
    // Get() is used.
    if (Failed((auditTrail.Get()->*ask)(CCmBstr(tag), &accepted), method, failed))
        return false;
    if (accepted == VARIANT_FALSE) {
        Trace(CM_TRACE_INFO, method, refused);
        return false;
    }
    return true;
}

// ---- requests ----

bool CdtmContainer::LockDataSet()
{
    return AskContainer(u"LockDataSet", u"Calling LockDataSet (sys=%s)",
                        u"Failed to lock data set at container (hr=0x%08lx)", u"Container refused to lock data set",
                        &IFdtContainer::LockDataSet);
}

bool CdtmContainer::UnlockDataSet()
{
    return AskContainer(u"UnlockDataSet", u"Calling UnlockDataSet (sys=%s)",
                        u"Failed to unlock data set at container (hr=0x%08lx)",
                        u"Container refused to unlock data set", &IFdtContainer::UnlockDataSet);
}

// Unlike AskAuditTrail, a failed frame call is thrown through ThrowIfFailed, so a false return
// always means the frame answered no.
bool CdtmContainer::AskContainer(LPCWSTR method, LPCWSTR calling, LPCWSTR failed, LPCWSTR refused,
                                 HRESULT (IFdtContainer::*ask)(BSTR, VARIANT_BOOL*))
{
    CCmComPtr<IFdtContainer> container = GetFdtContainer();
    if (!container)
        throw CCmCodeException(E_POINTER);
    const CCmString tag = GetSystemTag();
    Trace(CM_TRACE_INFO, method, calling, tag);
    VARIANT_BOOL answer = VARIANT_FALSE;
    ThrowIfFailed((container.Get()->*ask)(CCmBstr(tag), &answer), method, failed);
    if (answer == VARIANT_FALSE) {
        Trace(CM_TRACE_WARN, method, refused);
        return false;
    }
    return true;
}

// Builds an FDT function-call document with the fdt and func namespaces declared and the function
// id set, then passes its XML text with the system tag. Each builder step that returns null throws
// E_POINTER before any frame call is made.
void CdtmContainer::OpenActiveXControlRequest(LONG functionId)
{
    constexpr LPCWSTR method = u"OpenActiveXControlRequest";
    CCmComPtr<IFdtActiveX> activeX = GetFdtActiveX();
    CCmRef<NxmlDTMFunctionCall::CXMLDocument> document = NxmlDTMFunctionCall::CXMLDocument::NewDocument();
    if (!document)
        throw CCmCodeException(E_POINTER);
    CCmRef<NxmlDTMFunctionCall::CFDT> root = document->CreateRoot();
    if (!root)
        throw CCmCodeException(E_POINTER);
    root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
    root->DeclareNamespace(u"func", NxmlDTMFunctions::GetNamespaceURI());
    CCmRef<NxmlDTMFunctionCall::CFDTFunctionCall> call = root->CreateFDTFunctionCall();
    if (!call)
        throw CCmCodeException(E_POINTER);
    call->SetFunctionId(functionId);
    VARIANT_BOOL accepted = VARIANT_FALSE;
    ThrowIfFailed(activeX->OpenActiveXControlRequest(CCmBstr(GetSystemTag()), CCmBstr(document->GetXml()), &accepted),
                  method, u"IFdtActiveX.OpenActiveXControlRequest failed (hr=0x%08lx)");
    // A call that succeeds but is refused is traced as an error and thrown as E_FAIL, so a normal
    // return always means the control was accepted.
    if (accepted == VARIANT_FALSE) {
        Trace(CM_TRACE_ERROR, method, u"IFdtActiveX.OpenActiveXControlRequest failed");
        throw CCmCodeException(E_FAIL);
    }
}

// The dump gets the request (flag false) before the call and the response (flag true) after it;
// when the call throws, only the request is in the dump.
CCmString CdtmContainer::UserDialog(const CCmString& userMessage)
{
    constexpr LPCWSTR method = u"UserDialog";
    CCmComPtr<IFdtDialog> dialog = GetFdtDialog();
    const CCmString tag = GetSystemTag();
    DumpWriteUserDialog(false, userMessage);
    Trace(CM_TRACE_INFO, method, u"Calling UserDialog (sys=%s)", tag);
    // ClearForOutput gives UserDialog an empty BSTR slot to fill, and the response is converted to
    // CCmString after the call succeeds.
    CCmBstr response;
    ThrowIfFailed(dialog->UserDialog(CCmBstr(tag), CCmBstr(userMessage), response.ClearForOutput()), method,
                  u"IFdtDialog.UserDialog failed (hr=0x%08lx)");
    const CCmString text(response);
    DumpWriteUserDialog(true, text);
    return text;
}

// A call that succeeds with a null child returns an empty pointer; the null check keeps Release
// from being called on null.
CCmComPtr<IUnknown> CdtmContainer::GetChildBySystemTag(const CCmString& systemTag)
{
    constexpr LPCWSTR method = u"GetChildBySystemTag";
    CCmComPtr<IFdtTopology> topology = GetFdtTopology();
    IUnknown* child = nullptr;
    const HRESULT hr = topology->GetDtmForSystemTag(CCmBstr(systemTag), &child);
    if (FAILED(hr)) {
        Trace(CM_TRACE_ERROR, method, u"Failed to get DTM for system tag %s (hr=0x%08lx)", systemTag, Code(hr));
        throw CCmCodeException(hr);
    }
    // The wrapper takes the child before the reference from GetDtmForSystemTag is released, so the
    // wrapper alone holds it.
    CCmComPtr<IUnknown> result(child);
    if (child)
        child->Release();
    return result;
}

void CdtmContainer::ReleaseChildBySystemTag(const CCmString& systemTag)
{
    constexpr LPCWSTR method = u"ReleaseChildBySystemTag";
    CCmComPtr<IFdtTopology> topology = GetFdtTopology();
    VARIANT_BOOL released = VARIANT_FALSE;
    const HRESULT hr = topology->ReleaseDtmForSystemTag(CCmBstr(systemTag), &released);
    if (FAILED(hr)) {
        Trace(CM_TRACE_ERROR, method, u"Failed to release DTM with system tag %s (hr=0x%08lx)", systemTag, Code(hr));
        throw CCmCodeException(hr);
    }
    // A call that succeeds with a refusal is thrown as E_FAIL, so a normal return means the frame
    // released the child.
    if (released == VARIANT_FALSE) {
        Trace(CM_TRACE_ERROR, method, u"Container refused to release DTM with system tag %s (hr=0x%08lx)", systemTag,
              Code(hr));
        throw CCmCodeException(E_FAIL);
    }
}

// Only CCmException is caught, and its code is recorded on the leave trace. Any other exception
// type passes through to the caller, and TraceLeave is not called for it.
void CdtmContainer::ShowMessage(const CCmString& title, const CCmString& text)
{
    constexpr LPCWSTR method = u"ShowMessage";
    using namespace NxmlFDTUserMessage;
    TraceEnter(kModule, kClass, method);
    try {
        CCmRef<CXMLDocument> document = CXMLDocument::NewDocument();
        if (!document)
            throw CCmCodeException(E_POINTER);
        CCmRef<CFDT> root = document->CreateRoot();
        if (!root)
            throw CCmCodeException(E_POINTER);
        root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
        CCmRef<CFDTUserMessage> message = root->CreateFDTUserMessage();
        if (!message)
            throw CCmCodeException(E_POINTER);
        message->SetMessageType(MessageType_messageInformation);
        message->SetMessageButtons(MessageButtons_buttonsOk);
        message->SetMessageDefault(MessageDefault_buttonOk);
        message->SetTitle(title);
        CCmRef<CTextLine> line = message->CreateTextLine();
        if (!line)
            throw CCmCodeException(E_POINTER);
        line->SetString(text);
        // The frame's response is discarded, since the message offers only an OK button.
        UserDialog(document->GetXml());
        TraceLeave(kModule, kClass, method, S_OK);
    } catch (const CCmException& e) {
        TraceLeave(kModule, kClass, method, e.GetCode());
    }
}
