// The device DTMs below the channel: their system tags, filled once from the
// frame's topology and then following the channel's add and remove notices,
// and the data read from and written to each child's parameter document.
#include "Quamber/Core/Gate.h"

#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/Xml/NxmlDTMSystemTagList.h"

namespace {
// Keeps the gate's cached list of child system tags and reads and writes single values in a
// child's parameter document. InitializeChildList fills the list once under m_lock from
// QueryChildSystemTags, which turns any failure into an empty list. After that, ChildAdded and
// ChildRemoved keep the list current. GetChildParameters and SetChildParameters borrow the child
// from the container through WithChild, which releases it again on every path. The value helpers
// work on the first DtmDevice of such a document, and a changed document takes effect only once it
// is passed back to SetChildParameters.
constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"G";

// Bundles module, class and method name for CmTracedCall and the trace output.
CmMethodTags Tags(LPCWSTR method) { return {kModule, kClass, method}; }

using ParameterDocument = NxmlDTMParameter::CXMLDocument;

// The first DtmDevice of a child's parameter document.
CCmRef<NxmlDTMParameter::CDtmDevice> RequiredDevice(ParameterDocument* document)
{
    // A null document fails with E_POINTER here, so callers need not check it first.
    if (!document)
        throw CCmCodeException(E_POINTER);
    auto root = CxmlRequired(document->GetRoot());
    // Only the first DtmDevice is used; any further ones are ignored by every value helper.
    return CxmlRequired(root->GetDtmDevice(0));
}

// Where a new BusInformation goes: in front of the first InternalTopology,
// else of the first ExportedVariables; null appends it.
CCmRef<CxmlElement> BusInformationSuccessor(NxmlDTMParameter::CDtmDevice& device)
{
    // InternalTopology is tested first, so when both elements exist the new BusInformation goes in
    // front of both.
    if (device.GetInternalTopologyCount() > 0)
        return CxmlRequired(device.GetInternalTopology(0));
    if (device.GetExportedVariablesCount() > 0)
        return CxmlRequired(device.GetExportedVariables(0));
    // Reached only when neither element exists; SetChildBusAddress passes this null on to
    // InsertBusInformation.
    return nullptr;
}
} // namespace

// ---- the list ----

void CdtmGate::InitializeChildList()
{
    {
        // The first check lets an already loaded list return without calling into the frame.
        CCmScopedLock guard(m_lock);
        if (m_childListLoaded)
            return;
    }
    // The frame is queried without holding m_lock, so two threads may both query; the second
    // result is then dropped by the check below.
    const CCmArray<CCmString> tags = QueryChildSystemTags();
    CCmScopedLock guard(m_lock);
    if (m_childListLoaded)
        return;   // another thread filled it meanwhile
    // The flag is set even when the query failed and gave an empty list, so this method never
    // queries again; later changes come only through ChildAdded and ChildRemoved.
    m_childListLoaded = true;
    m_childList = tags;
}

// Being noexcept, every failure, traced or not, ends as an empty array, so a failed query looks
// the same as a channel with no children.
CCmArray<CCmString> CdtmGate::QueryChildSystemTags() noexcept
{
    try {
        return CmTracedCall(Tags(u"QueryChildSystemTags"), [&] {
            CcChannelPtr channel = GetChannel();
            if (!channel)
                throw CCmCodeException(E_POINTER);
            const CCmString path = channel->GetPath();
            CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
            CCmRef<CdtmContainer> container = environment->GetContainer();
            if (!container)
                throw CCmCodeException(E_POINTER);
            CCmComPtr<IFdtTopology> topology = container->GetFdtTopology();
            if (!topology)
                throw CCmCodeException(E_POINTER);
            CCmBstr xml;
            // Asks the topology for the child nodes at the channel's path under the container's
            // system tag; the answer is an XML system tag list.
            const HRESULT hr = topology->GetChildNodes(CCmBstr(container->GetSystemTag()), CCmBstr(path),
                                                       xml.ClearForOutput());
            if (FAILED(hr)) {
                TraceMessage(CM_TRACE_ERROR, kModule, kClass, u"QueryChildSystemTags",
                             u"Failed to get child nodes from container (hr=0x%08lx)", static_cast<ULONG>(hr));
                throw CCmCodeException(hr);
            }
            CCmArray<CCmString> tags;
            auto document = NxmlDTMSystemTagList::CXMLDocument::ParseDocument(CCmString(xml),
                                                                              environment->GetSchemaSet());
            auto root = CxmlRequired(document->GetRoot());
            // A missing DtmChildList or DtmSystemTagList means no children, not an error, and is
            // traced only at info level.
            if (root->GetDtmChildListCount() == 0) {
                TraceMessage(CM_TRACE_INFO, kModule, kClass, u"QueryChildSystemTags", u"No element DtmChildList");
                return tags;
            }
            auto childList = CxmlRequired(root->GetDtmChildList(0));
            if (childList->GetDtmSystemTagListCount() == 0) {
                TraceMessage(CM_TRACE_INFO, kModule, kClass, u"QueryChildSystemTags",
                             u"No element DtmSystemTagList");
                return tags;
            }
            auto tagList = CxmlRequired(childList->GetDtmSystemTagList(0));
            const LONG count = tagList->GetDtmSystemTagCount();
            // Tags are appended in document order without a duplicate check, unlike ChildAdded.
            for (LONG i = 0; i < count; ++i)
                tags.Append(CxmlRequired(tagList->GetDtmSystemTag(i))->GetSystemTag());
            return tags;
        });
    } catch (...) {
        return {};
    }
}

void CdtmGate::ChildAdded(const CCmString& systemTag)
{
    CCmScopedLock guard(m_lock);
    // A tag that is already present is not added again, so repeated add notices leave one entry.
    for (ULONG i = 0; i < m_childList.GetCount(); ++i)
        if (m_childList.GetAt(static_cast<LONG>(i)).Compare(systemTag.c_str()) == 0)
            return;
    m_childList.Append(systemTag);
}

void CdtmGate::ChildRemoved(const CCmString& systemTag)
{
    CCmScopedLock guard(m_lock);
    // Only the first matching entry is removed, and an unknown tag is ignored without error.
    for (ULONG i = 0; i < m_childList.GetCount(); ++i) {
        if (m_childList.GetAt(static_cast<LONG>(i)).Compare(systemTag.c_str()) == 0) {
            m_childList.RemoveAt(i);
            return;
        }
    }
}

CCmArray<CCmString> CdtmGate::GetChildSystemTags() const
{
    CCmScopedLock guard(m_lock);
    // Returns a copy taken under the lock, so callers can iterate it without holding m_lock.
    return m_childList;
}

// ---- a child's parameter document ----

template <class Work>
void CdtmGate::WithChild(const CCmString& systemTag, Work&& work)
{
    // The container is resolved before the child is fetched, so a missing container fails while
    // nothing is borrowed yet.
    CCmRef<CdtmContainer> container = RequiredEnvironment()->GetContainer();
    if (!container)
        throw CCmCodeException(E_POINTER);
    CCmComPtr<IUnknown> child = container->GetChildBySystemTag(systemTag);
    // The try starts only after the child has been obtained, so a release is owed only from here
    // on.
    try {
        work(child.Get());
    } catch (...) {
        // The frame gets its child back whatever went wrong; the first
        // failure is the one reported.
        try {
            container->ReleaseChildBySystemTag(systemTag);
        } catch (...) {
        }
        throw;
    }
    // On success the child is released exactly once, matching the single get above.
    container->ReleaseChildBySystemTag(systemTag);
}

CCmRef<NxmlDTMParameter::CXMLDocument> CdtmGate::GetChildParameters(const CCmString& systemTag)
{
    return CmTracedCall(Tags(u"GetChildParameters"), [&] {
        CCmRef<ParameterDocument> document;
        // The environment reads the document while the child is held; the document is returned
        // after the child has been released.
        WithChild(systemTag, [&](IUnknown* child) { document = RequiredEnvironment()->GetChildParameters(child); });
        return document;
    });
}

void CdtmGate::SetChildParameters(const CCmString& systemTag, NxmlDTMParameter::CXMLDocument* document)
{
    CmTracedCall(Tags(u"SetChildParameters"), [&] {
        WithChild(systemTag, [&](IUnknown* child) { RequiredEnvironment()->SetChildParameters(child, document); });
    });
}

// ---- values of the document ----

CCmString CdtmGate::GetChildTag(NxmlDTMParameter::CXMLDocument* document)
{
    // The tag comes from the first DtmDevice, through RequiredDevice's null and presence checks.
    return CmTracedCall(Tags(u"GetChildTag"), [&] { return RequiredDevice(document)->GetTag(); });
}

void CdtmGate::GetChildDeviceType(NxmlDTMParameter::CXMLDocument* document, CCmString& name, CCmString& version,
                                  CCmString& vendor)
{
    CmTracedCall(Tags(u"GetChildDeviceType"), [&] {
        if (!document)
            throw CCmCodeException(E_POINTER);
        auto root = CxmlRequired(document->GetRoot());
        // DtmDeviceType is read from the root rather than from DtmDevice, so this works even
        // without a DtmDevice element.
        auto deviceType = CxmlRequired(root->GetDtmDeviceType(0));
        auto versionInformation = CxmlRequired(deviceType->GetVersionInformation(0));
        CCmString newName = versionInformation->GetName();
        CCmString newVersion;
        CCmString newVendor;
        // Version and vendor are optional and stay empty when absent; only the name is required.
        versionInformation->TryGetVersion(newVersion);
        versionInformation->TryGetVendor(newVendor);
        // The outputs are assigned only after every read has succeeded, so a failure leaves the
        // caller's strings unchanged.
        name = newName;
        version = newVersion;
        vendor = newVendor;
    });
}

bool CdtmGate::GetChildBusAddress(NxmlDTMParameter::CXMLDocument* document, ULONG& address)
{
    constexpr LPCWSTR method = u"GetChildBusAddress";
    return CmTracedCall(Tags(method), [&] {
        auto device = RequiredDevice(document);
        // Missing elements give only a warning and false, and address is left untouched; only the
        // first BusInformation and the first MasterSlaveBus are read.
        if (device->GetBusInformationCount() == 0) {
            TraceMessage(CM_TRACE_WARN, kModule, kClass, method, u"No element <BusInformation>");
            return false;
        }
        auto busInformation = CxmlRequired(device->GetBusInformation(0));
        if (busInformation->GetMasterSlaveBusCount() == 0) {
            TraceMessage(CM_TRACE_WARN, kModule, kClass, method, u"No element <MasterSlaveBus>");
            return false;
        }
        address = CxmlRequired(busInformation->GetMasterSlaveBus(0))->GetBusAddress();
        return true;
    });
}

void CdtmGate::SetChildBusAddress(NxmlDTMParameter::CXMLDocument* document, ULONG address)
{
    CmTracedCall(Tags(u"SetChildBusAddress"), [&] {
        auto device = RequiredDevice(document);
        CCmRef<NxmlDTMParameter::CBusInformation> busInformation;
        // The first BusInformation is reused; otherwise a new one is inserted at the position
        // BusInformationSuccessor picks.
        if (device->GetBusInformationCount() > 0) {
            busInformation = CxmlRequired(device->GetBusInformation(0));
        } else {
            CCmRef<CxmlElement> successor = BusInformationSuccessor(*device);
            busInformation = CxmlRequired(device->InsertBusInformation(successor.Get()));
        }
        CCmRef<NxmlDTMParameter::CMasterSlaveBus> bus;
        if (busInformation->GetMasterSlaveBusCount() > 0) {
            bus = CxmlRequired(busInformation->GetMasterSlaveBus(0));
        } else {
            // A newly created MasterSlaveBus gets an empty configuration part before its address;
            // an existing bus keeps its own part.
            bus = CxmlRequired(busInformation->CreateMasterSlaveBus());
            bus->SetBusMasterConfigurationPart(CCmByteBuffer());
        }
        // Changes only the document in memory; the caller must write it back with
        // SetChildParameters.
        bus->SetBusAddress(address);
    });
}
