/*
 * Implements the scripted frame. Every FDT callback from the DTM goes through Note, which records
 * the interface, method, arguments, thread and any XML document in the frame log, checks that
 * document with the XmlChecker, and returns the scripted failure code when the interface is set
 * Failing. Yes/no methods go through Answer, which adds the Refusing case as VARIANT_FALSE;
 * methods with out-values fill them only when Note succeeded. All scripted state is guarded by one
 * non-recursive mutex, which is not held while calling the log, the checker or the dialog hook.
 * QueryInterface reads the same behaviours, so an optional interface set Absent is hidden.
 */
#include "Simulation/FdtFrame/ScriptedFrame.h"

#include "Platform/Base/WideString.h"
#include "Platform/Com/OleAuto.h"
#include "Platform/Win32/Threads.h"
#include "Quamber/Xml/NxmlFDTUserMessage.h"

namespace fdtframe {

namespace {

// Copies the text by its length, so embedded zero characters survive; the BSTR goes to the caller
// through the out-parameter.
BSTR NewBstr(const std::u16string& text)
{
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// Any value other than VARIANT_FALSE is logged as "1", so a DTM that passes 1 instead of
// VARIANT_TRUE logs the same as a proper true.
std::u16string Flag(VARIANT_BOOL value) { return value == VARIANT_FALSE ? u"0" : u"1"; }

CCmString Cm(const std::u16string& text) { return CCmString(text.c_str(), static_cast<ULONG>(text.size())); }

// Copies GetLength() characters rather than stopping at the first zero.
std::u16string Std(const CCmString& text) { return std::u16string(text.c_str(), text.GetLength()); }

} // namespace

// Escapes the characters that cannot stand literally in a double-quoted attribute: "B&C" becomes
// "B&amp;C". Apostrophes pass through unchanged, which holds only while callers quote with double
// quotes, as GetChildNodes does.
std::u16string EscapeXml(const std::u16string& text)
{
    std::u16string out;
    for (char16_t c : text) {
        switch (c) {
        case u'&':
            out += u"&amp;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'"':
            out += u"&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A null BSTR becomes the empty text, so log arguments never need a null case; SysStringLen
// supplies the length, which keeps embedded zeros.
std::u16string Text(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

// The log and the checker are held by reference and must outlive the frame.
ScriptedFrame::ScriptedFrame(FrameLog& log, const XmlChecker& checker, std::u16string schemaFolder)
    : m_log(log), m_checker(checker), m_schemaFolder(std::move(schemaFolder))
{
}

// Drops the references AddChild took; null children were never AddRef'd and are skipped.
ScriptedFrame::~ScriptedFrame()
{
    for (auto& child : m_children)
        if (child.second)
            child.second->Release();
}

// Replaces any earlier setting for the interface; failure is used only while the behaviour is
// Failing.
void ScriptedFrame::Set(FrameInterface which, Behaviour behaviour, HRESULT failure)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_behaviours[which] = {behaviour, failure};
}

// An interface that was never Set counts as Present.
Behaviour ScriptedFrame::Get(FrameInterface which) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_behaviours.find(which);
    return it == m_behaviours.end() ? Behaviour::Present : it->second.first;
}

void ScriptedFrame::SetDialogAnswer(DialogAnswer answer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_dialogAnswer = std::move(answer);
}

// The frame keeps its own reference until destruction. Duplicate tags are all kept;
// GetDtmForSystemTag returns the first match that has a DTM.
void ScriptedFrame::AddChild(const std::u16string& systemTag, IUnknown* dtm)
{
    if (dtm)
        dtm->AddRef();
    std::lock_guard<std::mutex> guard(m_lock);
    m_children.emplace_back(systemTag, dtm);
}

std::vector<std::u16string> ScriptedFrame::XmlErrors() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_xmlErrors;
}

// Only the six optional interfaces can be hidden. The container is not in the table, so Absent set
// on it has no effect here; every other IID goes to the base.
HRESULT ScriptedFrame::QueryInterface(REFIID iid, void** ppv)
{
    const std::pair<const IID*, FrameInterface> optional[] = {
        {&IDtmEvents::Iid, FrameInterface::Events},     {&IDtmAuditTrailEvents::Iid, FrameInterface::AuditTrail},
        {&IFdtActiveX::Iid, FrameInterface::ActiveX},   {&IFdtDialog::Iid, FrameInterface::Dialog},
        {&IFdtTopology::Iid, FrameInterface::Topology}, {&IFdtBulkData::Iid, FrameInterface::BulkData}};
    for (const auto& [id, which] : optional) {
        if (*id == iid && Get(which) == Behaviour::Absent) {
            if (ppv)
                *ppv = nullptr;
            return E_NOINTERFACE;
        }
    }
    return ComObject::QueryInterface(iid, ppv);
}

// The call is logged first, so failing calls are recorded too. Then the XML is checked, and only
// after that is the failure code read under the lock. Example: Set(Events, Failing, E_ABORT) makes
// OnFunctionChanged log the call and return E_ABORT.
HRESULT ScriptedFrame::Note(FrameInterface which, const char* interfaceName, const char* method,
                            std::vector<std::u16string> arguments, const std::u16string& xml)
{
    m_log.Record({interfaceName, method, std::move(arguments), GetCurrentThreadId(), xml});
    if (!xml.empty())
        CheckXml(method, xml);
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_behaviours.find(which);
    // Only Failing yields the stored code; Present, Refusing and Absent all give S_OK.
    return it != m_behaviours.end() && it->second.first == Behaviour::Failing ? it->second.second : S_OK;
}

// With Failing, result is still set to VARIANT_TRUE and the failure code is returned. With
// Refusing, result is VARIANT_FALSE and the return is S_OK. A null result is still logged and
// gives E_POINTER.
HRESULT ScriptedFrame::Answer(FrameInterface which, const char* interfaceName, const char* method,
                              std::vector<std::u16string> arguments, VARIANT_BOOL* result)
{
    const HRESULT hr = Note(which, interfaceName, method, std::move(arguments));
    if (!result)
        return E_POINTER;
    *result = Get(which) == Behaviour::Refusing ? VARIANT_FALSE : VARIANT_TRUE;
    return hr;
}

// The method name prefixes the reason, which gives the "<method>: <reason>" entries; the lock is
// taken only to append.
void ScriptedFrame::CheckXml(const char* method, const std::u16string& xml)
{
    const std::u16string problem = m_checker.Check(xml);
    if (problem.empty())
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_xmlErrors.push_back(plat::Utf8ToUtf16(method) + u": " + problem);
}

// ---- IFdtContainer ----

HRESULT ScriptedFrame::GetXmlSchemaPath(BSTR* path)
{
    // On failure the out-parameter is null, so the DTM never receives a path together with a
    // failure code.
    const HRESULT hr = Note(FrameInterface::Container, "IFdtContainer", "GetXmlSchemaPath", {});
    if (!path)
        return E_POINTER;
    *path = FAILED(hr) ? nullptr : NewBstr(m_schemaFolder);
    return hr;
}

HRESULT ScriptedFrame::LockDataSet(BSTR systemTag, VARIANT_BOOL* result)
{
    return Answer(FrameInterface::Container, "IFdtContainer", "LockDataSet", {Text(systemTag)}, result);
}

HRESULT ScriptedFrame::UnlockDataSet(BSTR systemTag, VARIANT_BOOL* result)
{
    return Answer(FrameInterface::Container, "IFdtContainer", "UnlockDataSet", {Text(systemTag)}, result);
}

HRESULT ScriptedFrame::SaveRequest(BSTR systemTag, VARIANT_BOOL* result)
{
    return Answer(FrameInterface::Container, "IFdtContainer", "SaveRequest", {Text(systemTag)}, result);
}

// ---- IDtmEvents ----

HRESULT ScriptedFrame::OnParameterChanged(BSTR systemTag, BSTR parameters)
{
    // The parameters document is passed as the XML to check, not listed among the arguments.
    return Note(FrameInterface::Events, "IDtmEvents", "OnParameterChanged", {Text(systemTag)}, Text(parameters));
}

HRESULT ScriptedFrame::OnErrorMessage(BSTR systemTag, BSTR text)
{
    return Note(FrameInterface::Events, "IDtmEvents", "OnErrorMessage", {Text(systemTag), Text(text)});
}

HRESULT ScriptedFrame::OnFunctionChanged(BSTR systemTag)
{
    return Note(FrameInterface::Events, "IDtmEvents", "OnFunctionChanged", {Text(systemTag)});
}

HRESULT ScriptedFrame::OnOnlineStateChanged(BSTR systemTag, VARIANT_BOOL online)
{
    return Note(FrameInterface::Events, "IDtmEvents", "OnOnlineStateChanged", {Text(systemTag), Flag(online)});
}

HRESULT ScriptedFrame::OnPreparedToRelease(BSTR systemTag)
{
    return Note(FrameInterface::Events, "IDtmEvents", "OnPreparedToRelease", {Text(systemTag)});
}

HRESULT ScriptedFrame::OnPreparedToReleaseCommunication(BSTR systemTag)
{
    return Note(FrameInterface::Events, "IDtmEvents", "OnPreparedToReleaseCommunication", {Text(systemTag)});
}

HRESULT ScriptedFrame::OnInvokedFunctionFinished(BSTR invokeId, VARIANT_BOOL success)
{
    return Note(FrameInterface::Events, "IDtmEvents", "OnInvokedFunctionFinished", {Text(invokeId), Flag(success)});
}

HRESULT ScriptedFrame::OnScanResponse(BSTR invokeId, BSTR response)
{
    return Note(FrameInterface::Events, "IDtmEvents", "OnScanResponse", {Text(invokeId)}, Text(response));
}

HRESULT ScriptedFrame::OnProgress(BSTR systemTag, BSTR title, SHORT percent, VARIANT_BOOL show)
{
    // The percentage is logged in decimal, so 42 becomes "42".
    return Note(FrameInterface::Events, "IDtmEvents", "OnProgress",
                {Text(systemTag), Text(title), plat::Utf8ToUtf16(std::to_string(percent)), Flag(show)});
}

HRESULT ScriptedFrame::OnApplicationClosed(BSTR invokeId)
{
    return Note(FrameInterface::Events, "IDtmEvents", "OnApplicationClosed", {Text(invokeId)});
}

// ---- IDtmAuditTrailEvents ----

HRESULT ScriptedFrame::OnStartTransaction(BSTR systemTag, VARIANT_BOOL* accepted)
{
    return Answer(FrameInterface::AuditTrail, "IDtmAuditTrailEvents", "OnStartTransaction", {Text(systemTag)},
                  accepted);
}

HRESULT ScriptedFrame::OnEndTransaction(BSTR systemTag, VARIANT_BOOL* accepted)
{
    return Answer(FrameInterface::AuditTrail, "IDtmAuditTrailEvents", "OnEndTransaction", {Text(systemTag)},
                  accepted);
}

HRESULT ScriptedFrame::OnAuditTrailEvent(BSTR systemTag, BSTR events)
{
    return Note(FrameInterface::AuditTrail, "IDtmAuditTrailEvents", "OnAuditTrailEvent", {Text(systemTag)},
                Text(events));
}

// ---- IFdtActiveX ----

HRESULT ScriptedFrame::OpenActiveXControlRequest(BSTR systemTag, BSTR functionCall, VARIANT_BOOL* result)
{
    // Works like Answer, but also passes functionCall on as the XML to check.
    const HRESULT hr = Note(FrameInterface::ActiveX, "IFdtActiveX", "OpenActiveXControlRequest", {Text(systemTag)},
                            Text(functionCall));
    if (!result)
        return E_POINTER;
    *result = Get(FrameInterface::ActiveX) == Behaviour::Refusing ? VARIANT_FALSE : VARIANT_TRUE;
    return hr;
}

HRESULT ScriptedFrame::CloseActiveXControlRequest(BSTR invokeId, VARIANT_BOOL* result)
{
    return Answer(FrameInterface::ActiveX, "IFdtActiveX", "CloseActiveXControlRequest", {Text(invokeId)}, result);
}

// ---- IFdtDialog ----

void ScriptedFrame::OnUserDialog(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_onUserDialog = std::move(hook);
}

// The response is set to null before any failure check, so every failure path, including the parse
// exception below, leaves it null.
HRESULT ScriptedFrame::UserDialog(BSTR systemTag, BSTR userMessage, BSTR* response)
{
    const std::u16string request = Text(userMessage);
    const HRESULT hr = Note(FrameInterface::Dialog, "IFdtDialog", "UserDialog", {Text(systemTag)}, request);
    if (!response)
        return E_POINTER;
    *response = nullptr;
    if (FAILED(hr))
        return hr;
    // The answer and hook are copied under the lock, and the hook runs unlocked so it can call Set
    // or SetDialogAnswer without deadlocking. Because the answer was copied first, a
    // SetDialogAnswer made from the hook affects only the next dialog.
    DialogAnswer answer;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        answer = m_dialogAnswer;
        hook = m_onUserDialog;
    }
    if (hook)
        hook();
    // The answer is the request with the result attributes the frame adds.
    try {
        using namespace NxmlFDTUserMessage;
        // Only the root's first FDTUserMessage is answered. Unset answer fields leave the
        // request's attributes as they are, so an empty DialogAnswer returns the request
        // reserialized.
        CCmRef<CXMLDocument> document = CXMLDocument::ParseDocument(Cm(request), nullptr);
        CCmRef<CFDTUserMessage> message = document->GetRoot()->GetFDTUserMessage(0);
        if (answer.resultStatus)
            message->SetResultStatus(ResultStatusFromString(Cm(*answer.resultStatus)));
        if (answer.resultMessage)
            message->SetResultMessage(ResultMessageFromString(Cm(*answer.resultMessage)));
        *response = NewBstr(Std(document->GetXml()));
    } catch (const CCmException& e) {
        // Parse or conversion errors return the exception's code, with the response still null.
        return e.GetCode();
    }
    return S_OK;
}

// ---- IFdtTopology ----

HRESULT ScriptedFrame::GetParentNodes(BSTR systemTag, BSTR* parents)
{
    // The parent list is always an empty document, whatever the tag.
    const HRESULT hr = Note(FrameInterface::Topology, "IFdtTopology", "GetParentNodes", {Text(systemTag)});
    if (!parents)
        return E_POINTER;
    *parents = FAILED(hr) ? nullptr
                          : NewBstr(u"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMSystemTagListSchema.xml\"/>");
    return hr;
}

HRESULT ScriptedFrame::GetChildNodes(BSTR systemTag, BSTR channelPath, BSTR* children)
{
    const HRESULT hr =
        Note(FrameInterface::Topology, "IFdtTopology", "GetChildNodes", {Text(systemTag), Text(channelPath)});
    if (!children)
        return E_POINTER;
    *children = nullptr;
    if (FAILED(hr))
        return hr;
    // Example: children "A" and "B&C" give two DtmSystemTag elements, the second with
    // systemTag="B&amp;C". Children without a DTM are listed too, and a SetChildNodesAnswer text
    // replaces the whole document. Refusing has no effect here.
    std::u16string xml = u"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMSystemTagListSchema.xml\">"
                         u"<DtmChildList><DtmSystemTagList>";
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& child : m_children)
            xml += u"<DtmSystemTag systemTag=\"" + EscapeXml(child.first) + u"\"/>";
        xml += u"</DtmSystemTagList></DtmChildList></FDT>";
        if (m_childNodesAnswer)
            xml = *m_childNodesAnswer;
    }
    *children = NewBstr(xml);
    return S_OK;
}

void ScriptedFrame::SetChildNodesAnswer(std::optional<std::u16string> xml)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_childNodesAnswer = std::move(xml);
}

HRESULT ScriptedFrame::GetDtmForSystemTag(BSTR systemTag, IUnknown** dtm)
{
    const HRESULT hr = Note(FrameInterface::Topology, "IFdtTopology", "GetDtmForSystemTag", {Text(systemTag)});
    if (!dtm)
        return E_POINTER;
    *dtm = nullptr;
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& child : m_children) {
        // The tag must match exactly; the AddRef is the caller's reference. An unknown tag, or one
        // whose children all lack a DTM, gives E_INVALIDARG.
        if (child.first == Text(systemTag) && child.second) {
            child.second->AddRef();
            *dtm = child.second;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

HRESULT ScriptedFrame::ReleaseDtmForSystemTag(BSTR systemTag, VARIANT_BOOL* result)
{
    return Answer(FrameInterface::Topology, "IFdtTopology", "ReleaseDtmForSystemTag", {Text(systemTag)}, result);
}

// ---- IFdtBulkData ----

HRESULT ScriptedFrame::GetProjectRelatedPath(BSTR* path)
{
    const HRESULT hr = Note(FrameInterface::BulkData, "IFdtBulkData", "GetProjectRelatedPath", {});
    if (!path)
        return E_POINTER;
    *path = FAILED(hr) ? nullptr : NewBstr(u"C:\\Projects\\Test");
    return hr;
}

HRESULT ScriptedFrame::GetInstanceRelatedPath(BSTR systemTag, BSTR* path)
{
    const HRESULT hr = Note(FrameInterface::BulkData, "IFdtBulkData", "GetInstanceRelatedPath", {Text(systemTag)});
    if (!path)
        return E_POINTER;
    *path = FAILED(hr) ? nullptr : NewBstr(u"C:\\Projects\\Test\\" + Text(systemTag));
    return hr;
}

} // namespace fdtframe
