// The channel as the frame and the device DTMs see it through FDT: its path
// and parameter document, its (empty) ActiveX information and functions,
// the children placed below it, the protocol it offers, and the optional
// services it declines (sequences, function-block instances). FDT methods
// set no error information; each answers a failure as its table says
// (CmFdtMethod).
#include "Quamber/Communication/Channel.h"

#include "Quamber/Core/DtmInformation.h"
#include "Quamber/Core/Gate.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmDump.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Functions/FnControlFunctions.h"
#include "Quamber/Xml/NxmlDTMChannelFunctions.h"
#include "Quamber/Xml/NxmlDTMProtocols.h"
#include "Quamber/Xml/NxmlFDTApplicationId.h"
#include "Quamber/Xml/NxmlFDTBasicChannelParameter.h"

namespace {

// The module and class tags that every trace and failure report in this file carries; Tags and
// Context pair them with the method name in that order.
constexpr const char16_t* kModule = u"CH";
constexpr const char16_t* kClass = u"LOG";

CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

TraceContext Context(ULONG category, LPCWSTR method) { return {category, kModule, kClass, method}; }

// A null BSTR becomes an empty string, so a COM input the caller left null can go straight to the
// dump and parse calls.
CCmString TextOf(BSTR text) { return text ? CCmString(text) : CCmString(); }

// The states in which each group of FDT methods may run, as checked by RequireState: from
// initialised through going offline.
constexpr std::initializer_list<ULONG> kInitialisedOn = {
    DTM_STATE_INITIALIZED, DTM_STATE_CONFIGURED,  DTM_STATE_COMMUNICATION,
    DTM_STATE_GOING_ONLINE, DTM_STATE_ONLINE,     DTM_STATE_GOING_OFFLINE};
// The same list with the new-environment state added, for the methods that answer before the
// channel is initialised.
constexpr std::initializer_list<ULONG> kNewOrInitialisedOn = {
    DTM_STATE_NEW_ENVIRONMENT, DTM_STATE_INITIALIZED, DTM_STATE_CONFIGURED, DTM_STATE_COMMUNICATION,
    DTM_STATE_GOING_ONLINE,    DTM_STATE_ONLINE,      DTM_STATE_GOING_OFFLINE};
// The initialised state is dropped: these methods need a configured channel.
constexpr std::initializer_list<ULONG> kConfiguredOn = {DTM_STATE_CONFIGURED,   DTM_STATE_COMMUNICATION,
                                                        DTM_STATE_GOING_ONLINE, DTM_STATE_ONLINE,
                                                        DTM_STATE_GOING_OFFLINE};
// Only the communication and online states, for the sequence methods.
constexpr std::initializer_list<ULONG> kCommunicationOn = {DTM_STATE_COMMUNICATION, DTM_STATE_GOING_ONLINE,
                                                           DTM_STATE_ONLINE, DTM_STATE_GOING_OFFLINE};

// The communication type of a bus category entry that the child needs.
constexpr LONG kCommunicationRequired = NxmlFDTDataTypes::CommunicationType_required;

} // namespace

// Throws E_POINTER when there is no environment. Otherwise it compares the current state with each
// accepted value. A state outside the list is traced with the caller's method name and thrown as
// E_FAIL, so the rest of the FDT method's body never runs.
void CcChannel::RequireState(LPCWSTR method, std::initializer_list<ULONG> accepted) const
{
    if (!m_environment)
        throw CCmCodeException(E_POINTER);
    const ULONG state = m_environment->GetState();
    for (ULONG ok : accepted)
        if (state == ok)
            return;
    TracePrintf(Context(CM_TRACE_ERROR, method), u"Called in wrong state %d", state);
    throw CCmCodeException(E_FAIL);
}

// ---- IFdtChannel ----

HRESULT CcChannel::GetChannelPath(BSTR* path)
{
    // The output pointer, the text traced when it is null, and the failure mode all go to
    // CmFdtMethod. The path is produced only in an initialised state.
    return CmFdtMethod(Tags(u"GetChannelPath"), path, u"NULL psResult", CmFdtFailure::Reset, [&] {
        RequireState(u"GetChannelPath", kInitialisedOn);
        *path = CCmBstr(GetPath()).Detach(true);
    });
}

HRESULT CcChannel::GetChannelParameters(BSTR, BSTR, BSTR* parameters)
{
    // The two leading BSTRs are ignored, so the same document is built whatever path or protocol
    // is asked for.
    return CmFdtMethod(Tags(u"GetChannelParameters"), parameters, u"NULL psResult", CmFdtFailure::Code, [&] {
        RequireState(u"GetChannelParameters", kInitialisedOn);
        using namespace NxmlFDTBasicChannelParameter;
        // A fresh document is built each call: a root with the fdt namespace, a channel type
        // holding the version information, and one basic channel carrying the data set's channel
        // id and tag.
        CCmRef<CXMLDocument> document = CXMLDocument::NewDocument();
        CCmRef<CFDT> root = CxmlRequired(document->CreateRoot());
        root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
        CCmRef<CFDTChannelType> type = CxmlRequired(root->CreateFDTChannelType());
        SetChannelVersionInformation(CxmlRequired(type->CreateVersionInformation()).Get());
        const CdsDataSetPtr dataSet = RequiredDataSet();
        CCmRef<CFDTBasicChannel> channel = CxmlRequired(root->CreateFDTBasicChannel());
        channel->SetId(dataSet->GetChannelId());
        channel->SetTag(dataSet->GetChannelTag());
        // The same text is returned and dumped, so the dump shows exactly what the caller
        // received.
        const CCmString xml = document->GetXml();
        *parameters = CCmBstr(xml).Detach(true);
        DumpWriteGetChannelParameters(xml);
    });
}

HRESULT CcChannel::SetChannelParameters(BSTR parameterPath, BSTR protocolId, BSTR parameters, VARIANT_BOOL* result)
{
    constexpr LPCWSTR method = u"SetChannelParameters";
    return CmFdtMethod(Tags(method), result, u"NULL pbResult", CmFdtFailure::Reset, [&] {
        try {
            // The inputs are dumped before the state check, so even a call refused for its state
            // leaves a dump entry.
            DumpWriteSetChannelParameters(TextOf(parameterPath), TextOf(protocolId), TextOf(parameters));
            RequireState(method, kInitialisedOn);
            using namespace NxmlFDTBasicChannelParameter;
            // The text is parsed against the environment's schema set. Only the first basic
            // channel in the document is read.
            auto document = CXMLDocument::ParseDocument(TextOf(parameters), m_environment->GetSchemaSet());
            CCmRef<CFDTBasicChannel> channel = CxmlRequired(CxmlRequired(document->GetRoot())->GetFDTBasicChannel(0));
            const CCmString id = channel->GetId();
            const CCmString tag = channel->GetTag();
            const CdsDataSetPtr dataSet = RequiredDataSet();
            // Only the tag is taken from the document, and only when the id matches this
            // channel's. For example, a document carrying another channel's id is traced and
            // refused with E_FAIL, and the stored tag stays unchanged.
            if (id.Compare(dataSet->GetChannelId().c_str()) != 0) {
                TracePrintf(Context(CM_TRACE_ERROR, method), u"Invalid channel id <%s>", id);
                throw CCmCodeException(E_FAIL);
            }
            dataSet->SetChannelTag(tag);
            *result = VARIANT_TRUE;
        } catch (...) {
            // Every failure in the body reaches this handler, including the state check and parse
            // errors. Each is reported to the environment before being rethrown. The m_environment
            // test is needed because RequireState's own E_POINTER for a missing environment
            // arrives here too.
            const HRESULT code = CmCurrentExceptionCode(Tags(method));
            if (m_environment)
                m_environment->NotifyFailure(CmCurrentExceptionError(code), u"setchannelparameters_failed_unspecifically");
            throw;
        }
    });
}

// ---- IFdtChannelActiveXInformation ----

HRESULT CcChannel::GetChannelActiveXGuid(BSTR, BSTR* guid)
{
    // The channel has no control of its own.
    return CmFdtMethod(Tags(u"GetChannelActiveXGuid"), guid, u"NULL psResult", CmFdtFailure::Reset, [&] {
        // In an accepted state this always fails with E_INVALIDARG, since there is no GUID to
        // give. A wrong state fails first in RequireState.
        RequireState(u"GetChannelActiveXGuid", kNewOrInitialisedOn);
        throw CCmCodeException(E_INVALIDARG);
    });
}

HRESULT CcChannel::GetChannelActiveXProgId(BSTR, BSTR* progId)
{
    return CmFdtMethod(Tags(u"GetChannelActiveXProgId"), progId, u"NULL psResult", CmFdtFailure::Reset, [&] {
        // Answers like GetChannelActiveXGuid: there is no ProgId to give in any state.
        RequireState(u"GetChannelActiveXProgId", kNewOrInitialisedOn);
        throw CCmCodeException(E_INVALIDARG);
    });
}

HRESULT CcChannel::GetChannelFunctions(BSTR operationState, BSTR* functions)
{
    // The operation state is dumped before the wrapper runs, so it is recorded even when the
    // output pointer is null or the state is wrong.
    DumpWriteGetChannelFunctionsIn(TextOf(operationState));
    return CmFdtMethod(Tags(u"GetChannelFunctions"), functions, u"NULL psResult", CmFdtFailure::Reset, [&] {
        RequireState(u"GetChannelFunctions", kNewOrInitialisedOn);
        using namespace NxmlDTMChannelFunctions;
        CCmRef<CXMLDocument> document = CXMLDocument::NewDocument();
        CCmRef<CFDT> root = CxmlRequired(document->CreateRoot());
        root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
        root->DeclareNamespace(u"appId", NxmlFDTApplicationId::GetNamespaceURI());
        // The function list is a single root entry with blank help and label, so no channel
        // function is offered.
        CCmRef<CFunctions> list = CxmlRequired(root->CreateFunctions());
        list->SetName(u"root");
        list->SetHelp(u"");
        list->SetLabel(u"");
        const CCmString xml = document->GetXml();
        *functions = CCmBstr(xml).Detach(true);
        DumpWriteGetChannelFunctionsOut(xml);
    });
}

// ---- IFdtChannelSubTopology ----

HRESULT CcChannel::ValidateAddChild(BSTR childSystemTag, VARIANT_BOOL* result)
{
    constexpr LPCWSTR method = u"ValidateAddChild";
    return CmFdtMethod(Tags(method), result, u"NULL pbResult", CmFdtFailure::Reset, [&] {
        RequireState(method, kInitialisedOn);
        // A child is accepted only when DPV1 appears among the bus categories it needs. For
        // example, a child requiring only another category gets CC_E_CHILD_NOT_DPV1. A child
        // declaring no categories at all is answered with DPV1 by GetProtocolsRequiredByChild, so
        // it passes.
        const CCmArray<CCmGuid> required = GetProtocolsRequiredByChild(TextOf(childSystemTag));
        bool dpv1 = false;
        for (ULONG i = 0; i < required.GetCount(); ++i)
            dpv1 = dpv1 || required.GetAt(static_cast<LONG>(i)) == CCmGuid(kBusCategoryProfibusDpv1);
        if (!dpv1) {
            TracePrintf(Context(CM_TRACE_ERROR, method), u"DPV1 is not a required protocol of child DTM");
            Throw(CC_E_CHILD_NOT_DPV1);
        }
        *result = VARIANT_TRUE;
    });
}

HRESULT CcChannel::ValidateRemoveChild(BSTR, VARIANT_BOOL* result)
{
    return CmFdtMethod(Tags(u"ValidateRemoveChild"), result, u"NULL pbResult", CmFdtFailure::Reset, [&] {
        // Every removal is allowed once the state is accepted.
        RequireState(u"ValidateRemoveChild", kInitialisedOn);
        *result = VARIANT_TRUE;
    });
}

HRESULT CcChannel::OnAddChild(BSTR childSystemTag)
{
    constexpr LPCWSTR method = u"OnAddChild";
    return CmFdtMethod(Tags(method), CmFdtFailure::AlwaysOk, [&] {
        RequireState(method, kInitialisedOn);
        const CCmString tag = TextOf(childSystemTag);
        if (!m_gate)
            throw CCmCodeException(E_POINTER);
        // The gate hears of the child first. The tag is then stored under m_lock, which
        // get_LastAddedChild also takes when it reads the tag.
        m_gate->ChildAdded(tag);
        {
            CCmScopedLock guard(m_lock);
            m_lastAddedChild = tag;
        }
        // The address query is requested only in the initialised or configured state. In the
        // communication states and later, the method ends here.
        const ULONG state = m_environment->GetState();
        if (state != DTM_STATE_INITIALIZED && state != DTM_STATE_CONFIGURED)
            return;
        // Before the communication is set the user gives the new device its
        // address; a frame that will not open the control changes nothing.
        try {
            CCmRef<CdtmContainer> container = m_environment->GetContainer();
            if (!container)
                throw CCmCodeException(E_POINTER);
            container->OpenActiveXControlRequest(kFnQueryAddressId);
        } catch (...) {
            // Every failure of the request is traced and swallowed, so a missing container or a
            // refused request never undoes the gate notification or the stored tag above.
            CmCurrentExceptionCode(Tags(method));
        }
    });
}

HRESULT CcChannel::OnRemoveChild(BSTR childSystemTag)
{
    return CmFdtMethod(Tags(u"OnRemoveChild"), CmFdtFailure::AlwaysOk, [&] {
        RequireState(u"OnRemoveChild", kInitialisedOn);
        if (!m_gate)
            throw CCmCodeException(E_POINTER);
        // Unlike OnAddChild, removal leaves m_lastAddedChild unchanged, so that field can still
        // name a child that has been removed.
        m_gate->ChildRemoved(TextOf(childSystemTag));
    });
}

// Collects the bus category GUIDs a child needs from the first device type in its parameter
// document. A category with no communication type entries counts once. A category with entries is
// added once per entry marked required, so a GUID can repeat. For example, category A with no
// entries and category B with entries required, supported and required give {A, B, B}. A device
// type with no bus categories gives {DPV1}.
CCmArray<CCmGuid> CcChannel::GetProtocolsRequiredByChild(const CCmString& systemTag)
{
    constexpr LPCWSTR method = u"GetProtocolsRequiredByChild";
    return CmTracedCall(Tags(method), [&] {
        if (!m_gate)
            throw CCmCodeException(E_POINTER);
        // Read through the DTM object, which gives the child back to the frame.
        CCmRef<NxmlDTMParameter::CXMLDocument> document = m_gate->GetChildParameters(systemTag);
        auto type = CxmlRequired(CxmlRequired(document->GetRoot())->GetDtmDeviceType(0));
        const TraceContext info = Context(CM_TRACE_INFO, method);
        CCmArray<CCmGuid> required;
        if (type->GetBusCategoriesCount() == 0) {
            TracePrintf(info, u"No bus categories found, assuming DPV1");
            required.Append(CCmGuid(kBusCategoryProfibusDpv1));
            return required;
        }
        // Only the first bus-categories element is read.
        auto categories = CxmlRequired(type->GetBusCategories(0));
        const ULONG count = static_cast<ULONG>(categories->GetBusCategoryCount());
        TracePrintf(info, u"Found %lu bus categories", count);
        for (ULONG i = 0; i < count; ++i) {
            auto category = CxmlRequired(categories->GetBusCategory(static_cast<LONG>(i)));
            const CCmGuid id = category->GetBusCategory();
            // This DPV1 test only chooses the trace text; it filters nothing.
            TracePrintf(info, id == CCmGuid(kBusCategoryProfibusDpv1) ? u"Bus category %lu is DPV1"
                                                                      : u"Bus category %lu is not DPV1",
                        i);
            const ULONG entries = static_cast<ULONG>(category->GetCommunicationTypeEntryCount());
            TracePrintf(info, u"Found %lu communication type entries in bus category %lu", entries, i);
            if (entries == 0)
                required.Append(id);
            for (ULONG j = 0; j < entries; ++j) {
                auto entry = CxmlRequired(category->GetCommunicationTypeEntry(static_cast<LONG>(j)));
                if (entry->GetCommunicationType() == kCommunicationRequired) {
                    TracePrintf(info, u"Communication type entry %lu in bus category %lu is <required>", j, i);
                    required.Append(id);
                } else {
                    TracePrintf(info, u"Communication type entry %lu in bus category %lu is not <required>", j, i);
                }
            }
        }
        return required;
    });
}

// ---- IFdtCommunication: the protocol and the sequences ----

HRESULT CcChannel::GetSupportedProtocols(BSTR* protocols)
{
    return CmFdtMethod(Tags(u"GetSupportedProtocols"), protocols, u"NULL psResult", CmFdtFailure::Code, [&] {
        // Exactly one protocol is offered: the DPV1 bus category, with its name and a single entry
        // marked supported. It is available only from the configured state onward.
        RequireState(u"GetSupportedProtocols", kConfiguredOn);
        using namespace NxmlDTMProtocols;
        CCmRef<CXMLDocument> document = CXMLDocument::NewDocument();
        CCmRef<CFDT> root = CxmlRequired(document->CreateRoot());
        root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
        auto categories = CxmlRequired(root->CreateBusCategories());
        auto category = CxmlRequired(categories->CreateBusCategory());
        category->SetBusCategory(CCmGuid(kBusCategoryProfibusDpv1));
        category->SetBusCategoryName(u"Profibus DP/V1");
        CxmlRequired(category->CreateCommunicationTypeEntry())
            ->SetCommunicationType(NxmlFDTDataTypes::CommunicationType_supported);
        const CCmString xml = document->GetXml();
        *protocols = CCmBstr(xml).Detach(true);
        DumpWriteGetSupportedProtocols(xml);
    });
}

HRESULT CcChannel::SequenceBegin(BSTR, VARIANT_BOOL* result)
{
    return CmFdtMethod(Tags(u"SequenceBegin"), result, u"NULL pbResult", CmFdtFailure::Reset, [&] {
        // Sequences are declined with E_NOTIMPL, but only after the state check. A call made
        // before communication therefore fails for its state instead.
        RequireState(u"SequenceBegin", kCommunicationOn);
        throw CCmCodeException(E_NOTIMPL);
    });
}

HRESULT CcChannel::SequenceStart(BSTR, VARIANT_BOOL* result)
{
    return CmFdtMethod(Tags(u"SequenceStart"), result, u"NULL pbResult", CmFdtFailure::Reset, [&] {
        // Declined like SequenceBegin.
        RequireState(u"SequenceStart", kCommunicationOn);
        throw CCmCodeException(E_NOTIMPL);
    });
}

HRESULT CcChannel::SequenceEnd(BSTR, VARIANT_BOOL* result)
{
    return CmFdtMethod(Tags(u"SequenceEnd"), result, u"NULL pbResult", CmFdtFailure::Reset, [&] {
        // Declined like SequenceBegin.
        RequireState(u"SequenceEnd", kCommunicationOn);
        throw CCmCodeException(E_NOTIMPL);
    });
}

// ---- IFdtFunctionBlockData: no function-block instances ----

HRESULT CcChannel::SelectFBInstance(BSTR, VARIANT_BOOL* result)
{
    return CmFdtMethod(Tags(u"SelectFBInstance"), result, u"NULL pbResult", CmFdtFailure::Reset, [&] {
        // No instance can ever be selected. Once configured, the answer is always false.
        RequireState(u"SelectFBInstance", kConfiguredOn);
        *result = VARIANT_FALSE;
    });
}

HRESULT CcChannel::GetFBInstanceData(BSTR, BSTR* data)
{
    return CmFdtMethod(Tags(u"GetFBInstanceData"), data, u"NULL psResult", CmFdtFailure::Code, [&] {
        // Answers with an empty string instead of failing, since there is no instance data.
        RequireState(u"GetFBInstanceData", kConfiguredOn);
        *data = CCmBstr(CCmString()).Detach(true);
    });
}
