// The DTM object's FDT interfaces besides IDtm: its description
// (IDtmInformation), its parameters (IDtmParameter), its channels
// (IDtmChannel), the documentation, controls and applications of its
// functions (IDtmDocumentation, IDtmActiveXInformation, IDtmApplication) and
// the frame's notices (IFdtEvents). No method sets error information; each
// answers a failure as CmFdtMethod's style for it says. The data set
// reference is taken under the gate lock; the data set, the function handler
// and the frame are called outside it.
#include "Quamber/Core/Gate.h"

#include "Platform/Com/ClassObjects.h"
#include "Quamber/Communication/ChannelSet.h"
#include "Quamber/Core/DtmInformation.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmDump.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Xml/NxmlDTMInformation.h"

namespace {

// Same tags as the IDtm methods, so traces from both files share module DT and class G.
constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"G";

CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

// Every BSTR argument passes through here, so a null BSTR becomes an empty CCmString instead of
// being handed to a CCmString constructor.
CCmString TextOf(BSTR text) { return text ? CCmString(text) : CCmString(); }

// The DTM's own role for a user who may only look.
constexpr LONG kObserverRole = 0;

// The widest list: it also accepts DTM_STATE_NEW_ENVIRONMENT. It is used by the ActiveX lookups
// and GetInformation.
constexpr std::initializer_list<ULONG> kNewOrInitialisedOn = {
    DTM_STATE_NEW_ENVIRONMENT, DTM_STATE_INITIALIZED, DTM_STATE_CONFIGURED, DTM_STATE_COMMUNICATION,
    DTM_STATE_GOING_ONLINE,    DTM_STATE_ONLINE,      DTM_STATE_GOING_OFFLINE};
// Drops DTM_STATE_NEW_ENVIRONMENT. It is used by GetChannels and the frame notices.
constexpr std::initializer_list<ULONG> kInitialisedOn = {
    DTM_STATE_INITIALIZED, DTM_STATE_CONFIGURED, DTM_STATE_COMMUNICATION,
    DTM_STATE_GOING_ONLINE, DTM_STATE_ONLINE,    DTM_STATE_GOING_OFFLINE};
// Also drops DTM_STATE_INITIALIZED. It is used by the parameter, documentation and application
// calls.
constexpr std::initializer_list<ULONG> kConfiguredOn = {DTM_STATE_CONFIGURED,   DTM_STATE_COMMUNICATION,
                                                        DTM_STATE_GOING_ONLINE, DTM_STATE_ONLINE,
                                                        DTM_STATE_GOING_OFFLINE};

} // namespace

CCmRef<CfnFunctionHandler> CdtmGate::RequiredFunctionHandler() const
{
    // A missing handler throws E_POINTER, so callers can chain on the returned reference without
    // testing it.
    if (!m_functionHandler)
        throw CCmCodeException(E_POINTER);
    return m_functionHandler;
}

// ---- IDtmActiveXInformation ----

CCmGuid CdtmGate::LookupControl(LPCWSTR method, BSTR functionCall) const
{
    // The state is checked before the handler, so a call in the wrong state reports the state
    // failure even when no handler exists. The method argument lets each ActiveX getter trace
    // under its own name.
    RequireState(method, kNewOrInitialisedOn);
    return RequiredFunctionHandler()->LookupActiveXControl(m_functionTree, TextOf(functionCall));
}

HRESULT CdtmGate::GetActiveXGuid(BSTR functionCall, BSTR* guid)
{
    return CmFdtMethod(Tags(u"GetActiveXGuid"), guid, u"NULL psResult", CmFdtFailure::Reset, [&] {
        const CCmGuid control = LookupControl(u"GetActiveXGuid", functionCall);
        *guid = CCmBstr(control.ToString()).Detach(true);
    });
}

HRESULT CdtmGate::GetActiveXProgId(BSTR functionCall, BSTR* progId)
{
    return CmFdtMethod(Tags(u"GetActiveXProgId"), progId, u"NULL psResult", CmFdtFailure::Reset, [&] {
        const GUID control = LookupControl(u"GetActiveXProgId", functionCall);
        LPOLESTR text = nullptr;
        // ProgIDFromCLSID returns a string allocated by the COM task allocator. It is copied into
        // name and freed before the BSTR is built; a failed lookup is thrown with its HRESULT.
        const HRESULT hr = ProgIDFromCLSID(control, &text);
        if (FAILED(hr))
            throw CCmCodeException(hr);
        const CCmString name(text);
        CoTaskMemFree(text);
        *progId = CCmBstr(name).Detach(true);
    });
}

// ---- IDtmApplication ----

HRESULT CdtmGate::StartApplication(BSTR invokeId, BSTR functionCall, BSTR windowTitle, VARIANT_BOOL* result)
{
    return CmFdtMethod(Tags(u"StartApplication"), result, u"NULL pbResult", CmFdtFailure::Reset, [&] {
        RequireState(u"StartApplication", kConfiguredOn);
        const CdsDataSetPtr dataSet = GetDataSet();
        const CCmGuid id(TextOf(invokeId));   // braces optional
        // The window title is the only difference from InvokeFunctionRequest's call. The flag
        // becomes VARIANT_TRUE only after ExecuteFunction returns.
        RequiredFunctionHandler()->ExecuteFunction(m_functionTree, id, TextOf(functionCall), dataSet.Get(),
                                                   TextOf(windowTitle));
        *result = VARIANT_TRUE;
    });
}

HRESULT CdtmGate::ExitApplication(BSTR, VARIANT_BOOL* result)
{
    // No application function runs in a window of its own that could be ended.
    return CmFdtMethod(Tags(u"ExitApplication"), result, u"NULL pbResult", CmFdtFailure::Reset, [&] {
        // The state is checked first, so a wrong state yields the state failure, and a valid state
        // always yields E_NOTIMPL.
        RequireState(u"ExitApplication", kConfiguredOn);
        throw CCmCodeException(E_NOTIMPL);
    });
}

// ---- IDtmChannel ----

HRESULT CdtmGate::GetChannels(IFdtChannelCollection** channels)
{
    return CmFdtMethod(Tags(u"GetChannels"), channels, u"NULL ppResult", CmFdtFailure::Reset, [&] {
        RequireState(u"GetChannels", kInitialisedOn);
        CCmComPtr<CComObject<CcChannelSet>> set;
        try {
            // A creation failure is traced with its code and rethrown unchanged, so CmFdtMethod
            // still answers it.
            set = CcChannelSet::Create();
        } catch (const CCmException& e) {
            TraceMessage(CM_TRACE_ERROR, kModule, kClass, u"GetChannels",
                         u"Failed to create channel set object (hr=0x%08lx)", static_cast<ULONG>(e.GetCode()));
            throw;
        }
        set->SetChannel(GetChannel());
        IFdtChannelCollection* collection = nullptr;
        // QueryInterface adds the reference handed to the caller; the set's own reference is
        // released when set leaves scope.
        const HRESULT hr = set->QueryInterface(IFdtChannelCollection::Iid, reinterpret_cast<void**>(&collection));
        if (FAILED(hr))
            throw CCmCodeException(hr);
        *channels = collection;
    });
}

// ---- IDtmDocumentation ----

HRESULT CdtmGate::GetDocumentation(BSTR functionCall, BSTR* documentation)
{
    return CmFdtMethod(Tags(u"GetDocumentation"), documentation, u"NULL psResult", CmFdtFailure::Code, [&] {
        RequireState(u"GetDocumentation", kConfiguredOn);
        const CdsDataSetPtr dataSet = GetDataSet();
        const CCmString call = TextOf(functionCall);
        // This ExecuteFunction overload takes no invoke id and returns the documentation text
        // directly.
        const CCmString text = RequiredFunctionHandler()->ExecuteFunction(m_functionTree, call, dataSet.Get());
        *documentation = CCmBstr(text).Detach(true);
        // Dumped only after the output is written, so failed calls leave no dump entry.
        DumpWriteGetDocumentation(call, text);
    });
}

// ---- IDtmInformation ----

HRESULT CdtmGate::GetInformation(BSTR* information)
{
    return CmFdtMethod(Tags(u"GetInformation"), information, u"NULL psResult", CmFdtFailure::Code, [&] {
        RequireState(u"GetInformation", kNewOrInitialisedOn);
        using namespace NxmlDTMInformation;
        CCmRef<CXMLDocument> document = CXMLDocument::NewDocument();
        CCmRef<CFDT> root = CxmlRequired(document->CreateRoot());
        // The fdt namespace is declared on the root before any child element is created.
        root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
        CCmRef<CDtmInfo> info = CxmlRequired(root->CreateDtmInfo());
        CCmRef<CFDTVersion> version = CxmlRequired(info->CreateFDTVersion());
        // The FDT version written is fixed at 1.2, whatever the frame uses.
        version->SetMajor(1);
        version->SetMinor(2);
        SetDtmInfoVersionInformation(CxmlRequired(info->CreateVersionInformation()).Get());
        CCmRef<CDtmDeviceTypes> types = CxmlRequired(info->CreateDtmDeviceTypes());
        // Exactly one device type is written, filled from the environment.
        FillDtmDeviceType(RequiredEnvironment(), CxmlRequired(types->CreateDtmDeviceType()).Get());
        const CCmString xml = document->GetXml();
        *information = CCmBstr(xml).Detach(true);
        DumpWriteGetInformation(xml);
    });
}

// ---- IDtmParameter ----

HRESULT CdtmGate::GetParameters(BSTR parameterPath, BSTR* parameters)
{
    // The input path is dumped before CmFdtMethod runs, so calls later rejected are still
    // recorded.
    DumpWriteGetParametersIn(TextOf(parameterPath));
    return CmFdtMethod(Tags(u"GetParameters"), parameters, u"NULL psResult", CmFdtFailure::Reset, [&] {
        RequireState(u"GetParameters", kConfiguredOn);
        const CCmString xml = RequiredDataSet()->GetParameters(TextOf(parameterPath));
        *parameters = CCmBstr(xml).Detach(true);
        DumpWriteGetParametersOut(xml);
    });
}

HRESULT CdtmGate::SetParameters(BSTR parameterPath, BSTR parameters, VARIANT_BOOL* result)
{
    constexpr LPCWSTR method = u"SetParameters";
    return CmFdtMethod(Tags(method), result, u"NULL pbResult", CmFdtFailure::Reset, [&] {
        try {
            DumpWriteSetParameters(TextOf(parameterPath), TextOf(parameters));
            RequireState(method, kConfiguredOn);
            CCmRef<CdtmUser> user = RequiredEnvironment()->GetUser();
            if (!user)
                throw CCmCodeException(E_POINTER);
            // A user whose role equals kObserverRole is refused with E_FAIL before the data set is
            // touched.
            if (user->GetUserRole() == kObserverRole) {
                TraceMessage(CM_TRACE_ERROR, kModule, kClass, method, u"Called in user role <observer>");
                throw CCmCodeException(E_FAIL);
            }
            RequiredDataSet()->SetParameters(TextOf(parameterPath), TextOf(parameters), true);
            *result = VARIANT_TRUE;
        } catch (...) {
            // Every failure inside the lambda, including the dump, state, missing user and role
            // checks, is reported through NotifyFailure with the generic key. It is then rethrown
            // so CmFdtMethod still answers it.
            const HRESULT code = CmCurrentExceptionCode(Tags(method));
            if (m_environment)
                m_environment->NotifyFailure(CmCurrentExceptionError(code), u"setparameters_failed_unspecifically");
            throw;
        }
    });
}

// ---- IFdtEvents ----

HRESULT CdtmGate::OnChildParameterChanged(BSTR)
{
    // Only the state is checked; the changed child is not inspected.
    return CmFdtMethod(Tags(u"OnChildParameterChanged"), CmFdtFailure::Code,
                       [&] { RequireState(u"OnChildParameterChanged", kInitialisedOn); });
}

HRESULT CdtmGate::OnParameterChanged(BSTR systemTag, BSTR parameters)
{
    // systemTag is only dumped; the data set receives just the parameters text.
    DumpWriteOnParameterChanged(TextOf(systemTag), TextOf(parameters));
    return CmFdtMethod(Tags(u"OnParameterChanged"), CmFdtFailure::Code, [&] {
        RequireState(u"OnParameterChanged", kInitialisedOn);
        RequiredDataSet()->SetParameterChanges(TextOf(parameters));
    });
}

HRESULT CdtmGate::OnLockDataSet(BSTR, BSTR)
{
    return CmFdtMethod(Tags(u"OnLockDataSet"), CmFdtFailure::Code, [&] {
        RequireState(u"OnLockDataSet", kInitialisedOn);
        // The lock is taken on the data set itself. OnUnlockDataSet releases it with
        // ExternalUnlock.
        RequiredDataSet()->ExternalLock();
    });
}

HRESULT CdtmGate::OnUnlockDataSet(BSTR, BSTR, VARIANT_BOOL* result)
{
    return CmFdtMethod(Tags(u"OnUnlockDataSet"), result, u"NULL pbResult", CmFdtFailure::Reset, [&] {
        RequireState(u"OnUnlockDataSet", kInitialisedOn);
        // The flag becomes VARIANT_TRUE only after ExternalUnlock returns.
        RequiredDataSet()->ExternalUnlock();
        *result = VARIANT_TRUE;
    });
}
