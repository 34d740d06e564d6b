// IDtm of the DTM object: the frame's life-cycle calls. Every method but
// GetFunctions answers through its result flag: a failure is traced, goes
// to the TLQ log under the method's key, aborts the transition the call
// left open and gives VARIANT_FALSE with S_OK; only a missing result
// pointer returns E_POINTER. No IDtm method sets COM error information.
#include "Quamber/Core/Gate.h"

#include "Quamber/Core/DtmInformation.h"
#include "Quamber/Framework/CmDump.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Xml/NxmlDTMInit.h"
#include "Quamber/Xml/NxmlFDTUserInformation.h"

namespace {

// kModule and kClass tag every trace line and every error lookup in this file, so entries from
// these IDtm methods can be told apart from other classes' entries.
constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"G";

// Bundles the two tags with a method name for CmCurrentExceptionCode, which turns the exception
// being handled into the HRESULT reported for that method.
CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

} // namespace

// Shared frame for the IDtm calls that answer through a result flag. The body's return value
// becomes the flag. Any exception, including the one thrown here for a null result, goes through
// the single catch block, so every failure is logged and cleaned up the same way.
template <class Body>
HRESULT CdtmGate::RunDtmCall(const TdtmCallSpec& spec, VARIANT_BOOL* result, Body&& body) noexcept
{
    TraceEnter(kModule, kClass, spec.method);
    // The body receives call so it can set transitionOpen between its Begin and End steps. The
    // catch block passes call on, and FailDtmCall aborts a transition only while that flag is
    // still set.
    TdtmCall call;
    try {
        if (!result) {
            if (spec.nullMessage)
                TraceMessage(spec.nullCategory, kModule, kClass, spec.method, spec.nullMessage);
            // A null result also ends in the catch block, so it is still logged by FailDtmCall.
            // Because result is null there, the caller gets the code itself, e.g. E_POINTER,
            // instead of S_OK.
            throw CCmCodeException(E_POINTER);
        }
        *result = body(call) ? VARIANT_TRUE : VARIANT_FALSE;
        TraceLeave(kModule, kClass, spec.method, S_OK);
        return S_OK;
    } catch (...) {
        const HRESULT code = CmCurrentExceptionCode(Tags(spec.method));
        FailDtmCall(spec, call, CmCurrentExceptionError(code));
        // The flag is written only when the caller supplied one; the same test chooses between
        // S_OK and the raw code on return.
        if (result)
            *result = VARIANT_FALSE;
        TraceLeave(kModule, kClass, spec.method, code);
        return result ? S_OK : code;
    }
}

void CdtmGate::FailDtmCall(const TdtmCallSpec& spec, const TdtmCall& call, const CCmRef<CCmError>& error) noexcept
{
    // Without an environment nothing is logged, aborted or shown; the failure then appears only in
    // the trace and the returned result.
    if (!m_environment)
        return;
    // For calls that do not show the error, the log entry is written before the abort. A null
    // logKey, as for PrepareToDelete, InvokeFunctionRequest and PrivateDialogEnabled, skips the
    // TLQ log entirely.
    if (!spec.showError && spec.logKey)
        m_environment->WriteTLQLog(u"DTM", spec.logKey, error);
    if (call.transitionOpen)
        m_environment->AbortTransition();
    if (!spec.showError)
        return;
    // Calls that show the error write their log entry after the abort and then show the error's
    // text under general_message_title. A null error or an empty text is logged but not shown.
    m_environment->WriteTLQLog(u"DTM", spec.logKey, error);
    const CCmString text = error ? error->GetText() : CCmString();
    if (!text.IsEmpty())
        m_environment->ShowTextMessage(u"general_message_title", text);
}

// ---- IDtm ----

HRESULT CdtmGate::Environment(BSTR systemTag, IFdtContainer* container, VARIANT_BOOL* result)
{
    // The spec holds, in order, the method name, the trace text and category for a null result,
    // the TLQ log key, and whether the failure is shown to the user.
    static const TdtmCallSpec spec{u"Environment", u"NULL pbResult", CM_TRACE_ERROR, u"log_error_environment", false};
    return RunDtmCall(spec, result, [&](TdtmCall& call) {
        // A null container is rejected before BeginEnvironment, so no transition is open yet and
        // FailDtmCall only logs the failure.
        if (!container) {
            TraceMessage(CM_TRACE_ERROR, kModule, kClass, spec.method, u"NULL pContainer");
            throw CCmCodeException(E_POINTER);
        }
        const CCmString tag = CmTextOf(systemTag);
        DumpWriteEnvironment(tag);
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        environment->BeginEnvironment();
        // From here until EndEnvironment returns, any failure makes FailDtmCall abort the
        // environment transition. An example is GetXmlSchemaPath failing, which is rethrown with
        // its own HRESULT.
        call.transitionOpen = true;
        CCmBstr folder;
        const HRESULT hr = container->GetXmlSchemaPath(folder.ClearForOutput());
        if (FAILED(hr))
            throw CCmCodeException(hr);
        // The schema set is built from the folder the frame reports and handed to EndEnvironment
        // together with the system tag and container.
        CCmRef<CxmlSchemaSet> schemaSet = BuildXMLSchemaSet(CCmString(folder));
        environment->EndEnvironment(tag, container, schemaSet);
        // The flag is cleared before InitializeChildList, so a failure there still gives
        // VARIANT_FALSE but no longer aborts the environment transition that has already ended.
        call.transitionOpen = false;
        InitializeChildList();
        return true;
    });
}

HRESULT CdtmGate::InitNew(BSTR deviceType, VARIANT_BOOL* result)
{
    static const TdtmCallSpec spec{u"InitNew", u"NULL pbResult parameter", CM_TRACE_ERROR, u"log_error_initnew", false};
    return RunDtmCall(spec, result, [&](TdtmCall& call) {
        const CCmString xml = CmTextOf(deviceType);
        DumpWriteInitNew(xml);
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        environment->BeginInit();
        call.transitionOpen = true;
        // Only index 0 is read at each level: the first device type, its first version
        // information, and the first bus category of its first bus-category list. Any further
        // entries are ignored.
        auto document = NxmlDTMInit::CXMLDocument::ParseDocument(xml, environment->GetSchemaSet());
        auto type = CxmlRequired(CxmlRequired(document->GetRoot())->GetDtmDeviceType(0));
        const CCmString name = CxmlRequired(type->GetVersionInformation(0))->GetName();
        const CCmGuid category =
            CxmlRequired(CxmlRequired(type->GetBusCategories(0))->GetBusCategory(0))->GetBusCategory();
        // The device type is accepted only when its name equals kDtmDeviceTypeName and its
        // category equals kBusCategoryProfibusDpv1. Any other combination throws E_INVALIDARG
        // while the init transition is open, so the transition is aborted.
        if (name.Compare(kDtmDeviceTypeName) != 0 || category != CCmGuid(kBusCategoryProfibusDpv1))
            throw CCmCodeException(E_INVALIDARG);
        environment->EndInit();
        call.transitionOpen = false;
        return true;
    });
}

HRESULT CdtmGate::Config(BSTR userInformation, VARIANT_BOOL* result)
{
    static const TdtmCallSpec spec{u"Config", u"NULL pbResult parameter", CM_TRACE_ERROR, u"log_error_config", false};
    return RunDtmCall(spec, result, [&](TdtmCall& call) {
        const CCmString xml = CmTextOf(userInformation);
        DumpWriteConfig(xml);
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        environment->BeginConfig();
        call.transitionOpen = true;
        auto document = NxmlFDTUserInformation::CXMLDocument::ParseDocument(xml, environment->GetSchemaSet());
        // Project name, user name and user level are always read. The remaining fields of user are
        // taken through the Try getters before EndConfig receives the whole record.
        auto element = CxmlRequired(CxmlRequired(document->GetRoot())->GetFDTUserInformation(0));
        TdtmUserInformation user;
        user.projectName = element->GetProjectName();
        user.userName = element->GetUserName();
        user.userLevel = element->GetUserLevel();
        element->TryGetOemService(user.oemService);
        element->TryGetAdministrator(user.administrator);
        element->TryGetLoginTime(user.loginTime);
        element->TryGetLoginLocation(user.loginLocation);
        element->TryGetSessionDescription(user.sessionDescription);
        environment->EndConfig(user);
        call.transitionOpen = false;
        // The change notice is sent after the transition flag is cleared, so a failing notice
        // gives VARIANT_FALSE without aborting the finished configuration.
        NotifyDTMFunctionsChange();
        return true;
    });
}

HRESULT CdtmGate::SetCommunication(IUnknown*, VARIANT_BOOL* result)
{
    // The DTM reaches the bus through its own boards: the frame's
    // communication interface is not used.
    static const TdtmCallSpec spec{u"SetCommunication", nullptr, CM_TRACE_ERROR, u"log_error_setcommunication", true};
    // Unlike the other IDtm calls, this spec shows the failure's text to the user. It has no trace
    // text, so a null result is not traced by RunDtmCall, only logged and shown.
    return RunDtmCall(spec, result, [&](TdtmCall& call) {
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        environment->BeginSetCommunication();
        call.transitionOpen = true;
        environment->EndSetCommunication();
        call.transitionOpen = false;
        NotifyDTMFunctionsChange();
        // GoOnline runs after the flag is cleared, so the communication transition is never
        // aborted because of it.
        GoOnline();   // a failure is logged and shown there; the DTM stays in state 6
        return true;
    });
}

HRESULT CdtmGate::PrepareToRelease(VARIANT_BOOL* result)
{
    static const TdtmCallSpec spec{u"PrepareToRelease", u"NULL pbResult", CM_TRACE_ERROR, u"log_error_preparetorelease",
                                   false};
    return RunDtmCall(spec, result, [&](TdtmCall& call) {
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        environment->BeginRelease();
        call.transitionOpen = true;
        // Controls are closed inside the release transition, before the data set is examined or
        // released.
        CloseActiveXControls();
        CdsDataSetPtr dataSet = GetDataSet();
        CCmRef<CdtmContainer> container = environment->GetContainer();
        // With a container present, a missing data set is an error. A modified data set is saved
        // only when the environment reports DTM_STATE_CONFIGURED; in any other state it is cleared
        // without a save request.
        if (container) {
            if (!dataSet)
                throw CCmCodeException(E_POINTER);
            if (dataSet->IsModified() && environment->GetState() == DTM_STATE_CONFIGURED)
                container->RequestSave();
        }
        ReleaseDataSetAndChannel();
        environment->EndRelease();
        call.transitionOpen = false;
        // The container hears of the release only after EndRelease has closed the transition.
        // Without a container nothing is saved or notified, and the data set is checked only by
        // ReleaseDataSetAndChannel.
        if (container)
            container->NotifyPreparedToRelease();
        return true;
    });
}

// The channel is stopped while the object still holds it, and given up only
// once it has stopped: a failed stop leaves the object able to try again,
// and never a running channel that nobody holds (its board would stay
// blocked for every other DTM object).
void CdtmGate::ReleaseDataSetAndChannel()
{
    // A missing channel fails before anything is stopped.
    CcChannelPtr channel = GetChannel();
    if (!channel)
        throw CCmCodeException(E_POINTER);
    channel->Stop();
    // A missing data set fails after the stop, leaving the channel stopped but still held by the
    // object.
    CdsDataSetPtr dataSet = GetDataSet();
    if (!dataSet)
        throw CCmCodeException(E_POINTER);
    // The data set is cleared before the object drops it, and the channel is given up only after
    // the clear succeeded.
    dataSet->Clear();
    TakeChannel();
    SetDataSet(nullptr);
}

HRESULT CdtmGate::PrepareToReleaseCommunication(VARIANT_BOOL* result)
{
    static const TdtmCallSpec spec{u"PrepareToReleaseCommunication", u"NULL pbResult", CM_TRACE_ERROR,
                                   u"log_error_preparetoreleasecommunication", false};
    return RunDtmCall(spec, result, [&](TdtmCall& call) {
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        // GoOffline runs only when the state is not DTM_STATE_COMMUNICATION. It receives the
        // address of transitionOpen, so a transition it leaves open is aborted by FailDtmCall if
        // the call fails.
        if (environment->GetState() != DTM_STATE_COMMUNICATION)
            GoOffline(&call.transitionOpen);
        CCmRef<CdtmContainer> container = environment->GetContainer();
        // A missing container fails after any GoOffline has run, so the frame is never told of a
        // release it cannot receive.
        if (!container)
            throw CCmCodeException(E_POINTER);
        container->NotifyPreparedToReleaseCommunication();
        return true;
    });
}

HRESULT CdtmGate::ReleaseCommunication(VARIANT_BOOL* result)
{
    static const TdtmCallSpec spec{u"ReleaseCommunication", u"NULL pbResult", CM_TRACE_ERROR,
                                   u"log_error_releasecommunication", false};
    return RunDtmCall(spec, result, [&](TdtmCall& call) {
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        environment->BeginReleaseCommunication();
        call.transitionOpen = true;
        environment->EndReleaseCommunication();
        call.transitionOpen = false;
        // The function list change is announced only after the transition flag is cleared, so a
        // failing notice does not abort the release.
        NotifyDTMFunctionsChange();
        return true;
    });
}

HRESULT CdtmGate::PrepareToDelete(VARIANT_BOOL* result)
{
    // With no log key, a failed PrepareToDelete is traced and its transition aborted, but nothing
    // is written to the TLQ log.
    static const TdtmCallSpec spec{u"PrepareToDelete", u"NULL pbResult", CM_TRACE_ERROR, nullptr, false};
    return RunDtmCall(spec, result, [&](TdtmCall& call) {
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        environment->BeginDelete();
        call.transitionOpen = true;
        // An open user interface throws E_FAIL while the delete transition is open, so that
        // transition is aborted and EndDelete is never reached.
        if (HasOpenGUI())
            throw CCmCodeException(E_FAIL);
        environment->EndDelete();
        call.transitionOpen = false;
        return true;
    });
}

HRESULT CdtmGate::SetLanguage(LONG languageId, VARIANT_BOOL* result)
{
    // A null result is traced under CM_TRACE_UNEX here rather than CM_TRACE_ERROR.
    static const TdtmCallSpec spec{u"SetLanguage", u"NULL pbResult", CM_TRACE_UNEX, u"log_error_setlanguage", false};
    return RunDtmCall(spec, result, [&](TdtmCall&) {
        RequireState(spec.method, {DTM_STATE_INITIALIZED, DTM_STATE_CONFIGURED, DTM_STATE_COMMUNICATION});
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        // The flag reports whether the language was set exactly. An inexact match therefore gives
        // VARIANT_FALSE with S_OK and no log, because no exception is thrown. The event always
        // carries GetLanguage's value, not languageId.
        const bool exact = environment->SetLanguage(static_cast<ULONG>(languageId));
        FireLanguageChanged(static_cast<LONG>(environment->GetLanguage()));
        return exact;
    });
}

// Runs outside RunDtmCall: a failure is returned as its HRESULT to the caller, and no transition
// is aborted and no message is shown.
HRESULT CdtmGate::GetFunctions(BSTR operationState, BSTR* functions)
{
    TraceEnter(kModule, kClass, u"GetFunctions");
    try {
        if (!functions) {
            TraceMessage(CM_TRACE_ERROR, kModule, kClass, u"GetFunctions", u"NULL psResult");
            throw CCmCodeException(E_POINTER);
        }
        *functions = nullptr;
        RequireState(u"GetFunctions", {DTM_STATE_INITIALIZED, DTM_STATE_CONFIGURED, DTM_STATE_COMMUNICATION,
                                       DTM_STATE_GOING_ONLINE, DTM_STATE_ONLINE, DTM_STATE_GOING_OFFLINE});
        if (!m_functionHandler)
            throw CCmCodeException(E_POINTER);
        const CCmString xml = m_functionHandler->GetFunctions(m_functionTree);
        *functions = CCmBstr(xml).Detach(true);
        TraceLeave(kModule, kClass, u"GetFunctions", S_OK);
        // The dump is written only on success, after the trace has already recorded S_OK.
        DumpWriteGetFunctions(CmTextOf(operationState), xml);
        return S_OK;
    } catch (...) {
        const HRESULT code = CmCurrentExceptionCode(Tags(u"GetFunctions"));
        if (m_environment)
            m_environment->WriteTLQLog(u"DTM", u"log_error_getfunctions", CmCurrentExceptionError(code));
        TraceLeave(kModule, kClass, u"GetFunctions", code);
        return code;
    }
}

HRESULT CdtmGate::InvokeFunctionRequest(BSTR invokeId, BSTR functionCall, VARIANT_BOOL* result)
{
    // The dump is written before RunDtmCall, so even calls rejected for a null result or a wrong
    // state are recorded.
    DumpWriteInvokeFunctionRequest(CmTextOf(invokeId), CmTextOf(functionCall));
    static const TdtmCallSpec spec{u"InvokeFunctionRequest", u"NULL pbResult", CM_TRACE_ERROR, nullptr, false};
    return RunDtmCall(spec, result, [&](TdtmCall&) {
        // DTM_STATE_INITIALIZED is excluded: functions run only once the DTM is configured.
        RequireState(spec.method, {DTM_STATE_CONFIGURED, DTM_STATE_COMMUNICATION, DTM_STATE_GOING_ONLINE,
                                   DTM_STATE_ONLINE, DTM_STATE_GOING_OFFLINE});
        const CdsDataSetPtr dataSet = GetDataSet();
        if (!m_functionHandler)
            throw CCmCodeException(E_POINTER);
        const CCmGuid id(CmTextOf(invokeId));   // braces optional
        m_functionHandler->ExecuteFunction(m_functionTree, id, CmTextOf(functionCall), dataSet.Get());
        return true;
    });
}

HRESULT CdtmGate::PrivateDialogEnabled(VARIANT_BOOL enabled, VARIANT_BOOL* result)
{
    static const TdtmCallSpec spec{u"PrivateDialogEnabled", u"NULL pbResult", CM_TRACE_ERROR, nullptr, false};
    return RunDtmCall(spec, result, [&](TdtmCall&) {
        RequireState(spec.method, {DTM_STATE_CONFIGURED, DTM_STATE_COMMUNICATION, DTM_STATE_GOING_ONLINE,
                                   DTM_STATE_ONLINE, DTM_STATE_GOING_OFFLINE});
        // Any nonzero value counts as enabled, e.g. 1 as well as VARIANT_TRUE (-1).
        RequiredEnvironment()->SetPrivateDialogEnabled(enabled != VARIANT_FALSE);
        return true;
    });
}
