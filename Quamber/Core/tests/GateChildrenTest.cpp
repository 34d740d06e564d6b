// The device DTMs below the DTM's channel: the child list filled from the
// frame's topology and following the channel's notices, the children's
// parameter documents read and handed back through the frame, and the
// values read from and written into such a document.
#include "Quamber/Core/tests/GateSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace coretest;
using fdtframe::Behaviour;
using fdtframe::DeviceParameterDocument;
using fdtframe::DeviceParameters;
using fdtframe::FakeDeviceDtm;
using fdtframe::FrameInterface;

// Copies the tag list into standard strings so that whole lists compare with ==.
std::vector<std::u16string> Tags(const CCmArray<CCmString>& list)
{
    std::vector<std::u16string> tags;
    for (ULONG i = 0; i < list.GetCount(); ++i)
        tags.push_back(Std(list.GetAt(static_cast<LONG>(i))));
    return tags;
}

// Adds device DTMs registered in the frame's topology to the Gate fixture, plus a schema-checked
// parse of parameter XML.
class GateChildren : public Gate {
protected:
    // A device DTM below the channel, known to the frame by its tag.
    ComPtr<FakeDeviceDtm> AddDevice(const std::u16string& systemTag, const DeviceParameters& parameters = {})
    {
        auto device = ComPtr<FakeDeviceDtm>::Adopt(new FakeDeviceDtm(log_, DeviceParameterDocument(parameters)));
        // The frame knows the device only under this tag, and the gate reaches it through the
        // frame's lookup by tag.
        frame_->AddChild(systemTag, static_cast<IDtmParameter*>(device.Get()));
        return device;
    }
    CCmRef<NxmlDTMParameter::CXMLDocument> Parse(const std::u16string& xml)
    {
        // Parsed against the schema set, so XML that is invalid or does not fit the schema fails
        // here.
        return NxmlDTMParameter::CXMLDocument::ParseDocument(Cm(xml), DtmSchemaSet());
    }
};

TEST_F(GateChildren, TheListIsFilledOnceFromTheFrameAndThenFollowsTheChannelsNotices)
{
    AddDevice(u"Slave_3");
    AddDevice(u"Slave_7");
    // Configuring fills the list from the frame, in the frame's order.
    Dtm& d = Configured();
    EXPECT_EQ(Tags(d.gate->GetChildSystemTags()), (std::vector<std::u16string>{u"Slave_3", u"Slave_7"}));

    // Notices edit the filled list: a tag already listed is not added twice, tags compare
    // case-sensitively, removing an unknown tag does nothing, and new tags go to the end.
    d.gate->ChildAdded(Cm(u"Slave_3"));   // listed already
    d.gate->ChildAdded(Cm(u"slave_3"));   // another tag: case counts
    d.gate->ChildAdded(Cm(u"Slave_9"));
    d.gate->ChildRemoved(Cm(u"Nobody"));
    d.gate->ChildRemoved(Cm(u"Slave_7"));
    EXPECT_EQ(Tags(d.gate->GetChildSystemTags()), (std::vector<std::u16string>{u"Slave_3", u"slave_3", u"Slave_9"}));

    // The list counts as filled, so the frame is not asked again and the notices' edits stay.
    d.gate->InitializeChildList();
    EXPECT_EQ(log_.Count("GetChildNodes"), 1u);
    EXPECT_EQ(Tags(d.gate->GetChildSystemTags()), (std::vector<std::u16string>{u"Slave_3", u"slave_3", u"Slave_9"}));
}

TEST_F(GateChildren, AChildAddedBeforeTheFirstFillIsReplacedByIt)
{
    AddDevice(u"Slave_3");
    Dtm& d = Create();
    ASSERT_EQ(d.persist->InitNew(), S_OK);
    // Before the first fill a notice starts the list, and the fill in Configure then replaces it
    // with the frame's tags instead of merging.
    d.gate->ChildAdded(Cm(u"Early"));
    EXPECT_EQ(Tags(d.gate->GetChildSystemTags()), (std::vector<std::u16string>{u"Early"}));
    Configure(d);
    EXPECT_EQ(Tags(d.gate->GetChildSystemTags()), (std::vector<std::u16string>{u"Slave_3"}));
}

// A frame whose child-node answer lists nobody: the list stays empty and is
// not asked for again.
struct EmptyListCase {
    const char* name;
    // The child-node XML the frame answers with; the cases with nullopt set none and make the
    // topology fail or absent instead.
    std::optional<std::u16string> answer;
    Behaviour topology = Behaviour::Present;
};
void PrintTo(const EmptyListCase& c, std::ostream* os) { *os << c.name; }

class GateChildListAnswers : public GateChildren, public ::testing::WithParamInterface<EmptyListCase> {};

TEST_P(GateChildListAnswers, GiveAnEmptyListThatCountsAsFilled)
{
    AddDevice(u"Slave_3");
    frame_->SetChildNodesAnswer(GetParam().answer);
    // Each case leaves Slave_3 registered, so an empty list shows that the answer was not used.
    frame_->Set(FrameInterface::Topology, GetParam().topology, E_ACCESSDENIED);
    Dtm& d = Configured();
    EXPECT_EQ(d.gate->GetChildSystemTags().GetCount(), 0u);
    const size_t asked = log_.Count("GetChildNodes");
    // At most once: with the topology absent there is no one to ask.
    EXPECT_LE(asked, 1u);
    d.gate->InitializeChildList();
    // Even an empty or failed answer marks the list as filled, so no second request is made.
    EXPECT_EQ(log_.Count("GetChildNodes"), asked);
}

const std::u16string kTagListHead = u"<FDT xmlns='x-schema:DTMSystemTagListSchema.xml'>";

INSTANTIATE_TEST_SUITE_P(
    Cases, GateChildListAnswers,
    ::testing::Values(EmptyListCase{"NoDtmChildList", kTagListHead + u"</FDT>"},
                      EmptyListCase{"NoDtmSystemTagList", kTagListHead + u"<DtmChildList/></FDT>"},
                      EmptyListCase{"NotValid", kTagListHead + u"<Unknown/></FDT>"},
                      EmptyListCase{"NotXml", u"<FDT"},
                      EmptyListCase{"TagWithoutSystemTag",
                                    kTagListHead + u"<DtmChildList><DtmSystemTagList><DtmSystemTag/>"
                                                   u"</DtmSystemTagList></DtmChildList></FDT>"},
                      EmptyListCase{"TopologyFails", std::nullopt, Behaviour::Failing},
                      EmptyListCase{"NoTopology", std::nullopt, Behaviour::Absent}),
    plat::testing::CaseName());

// ---- reading and handing back through the frame ----

TEST_F(GateChildren, AChildIsGivenBackToTheFrameAfterEveryReadAndWrite)
{
    auto device = AddDevice(u"Slave_3", {.tag = u"Pump 3", .busAddress = 3});
    Dtm& d = Configured();
    // Drops the calls made during configuration, so the sequence below holds only the read and the
    // write.
    log_.Clear();

    CCmRef<NxmlDTMParameter::CXMLDocument> document = d.gate->GetChildParameters(Cm(u"Slave_3"));
    EXPECT_EQ(Std(CdtmGate::GetChildTag(document)), u"Pump 3");
    CdtmGate::SetChildBusAddress(document, 12);
    d.gate->SetChildParameters(Cm(u"Slave_3"), document);
    // Each read and each write borrows the child from the frame by tag and gives it back at once,
    // in this order.
    EXPECT_EQ(log_.Methods(), (std::vector<std::string>{"GetDtmForSystemTag", "GetParameters", "ReleaseDtmForSystemTag",
                                                        "GetDtmForSystemTag", "SetParameters",
                                                        "ReleaseDtmForSystemTag"}));
    ULONG address = 0;
    // The device's stored document now holds the address written by SetChildBusAddress.
    EXPECT_TRUE(CdtmGate::GetChildBusAddress(Parse(device->Parameters()), address));
    EXPECT_EQ(address, 12u);

    device->SetFailure(E_ACCESSDENIED);
    // The child's failure code reaches the caller unchanged, and the child is still given back.
    EXPECT_EQ(CodeOf([&] { d.gate->GetChildParameters(Cm(u"Slave_3")); }), E_ACCESSDENIED);
    EXPECT_EQ(CodeOf([&] { d.gate->SetChildParameters(Cm(u"Slave_3"), document); }), E_ACCESSDENIED);
    device->SetFailure(S_OK);
    device->SetRefusing(true);
    EXPECT_EQ(CodeOf([&] { d.gate->SetChildParameters(Cm(u"Slave_3"), document); }), E_FAIL);
    // Worked: the read and write above plus a failed read, a failed write and a refused write make
    // 5 borrows and 5 returns.
    EXPECT_EQ(log_.Count("GetDtmForSystemTag"), 5u);
    EXPECT_EQ(log_.Count("ReleaseDtmForSystemTag"), 5u);

    // A tag the frame does not know: nothing to give back.
    EXPECT_EQ(CodeOf([&] { d.gate->GetChildParameters(Cm(u"Nobody")); }), E_INVALIDARG);
    // No borrow succeeded, so the return count stays at 5.
    EXPECT_EQ(log_.Count("ReleaseDtmForSystemTag"), 5u);
}

TEST_F(GateChildren, AFrameThatWillNotTakeTheChildBackFailsTheRead)
{
    AddDevice(u"Slave_3");
    Dtm& d = Configured();
    // With the frame refusing, the read fails with E_FAIL instead of yielding a document.
    frame_->Set(FrameInterface::Topology, Behaviour::Refusing);
    EXPECT_EQ(CodeOf([&] { d.gate->GetChildParameters(Cm(u"Slave_3")); }), E_FAIL);
}

// ---- values of a parameter document ----

const std::u16string kParameterHead =
    u"<FDT xmlns='x-schema:DTMParameterSchema.xml' xmlns:fdt='x-schema:FDTDataTypesSchema.xml'>";

// A document's address written with SetChildBusAddress: where BusInformation
// lands among DtmDevice's children, and what the address element holds.
struct AddressCase {
    const char* name;
    std::u16string device;       // the DtmDevice element
    bool hadAddress;             // GetChildBusAddress before the write
    std::vector<std::u16string> order;   // DtmDevice's children after it
    std::u16string configurationPart;    // of MasterSlaveBus after it
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class GateChildAddress : public GateChildren, public ::testing::WithParamInterface<AddressCase> {};

// The local names of the element's children, in document order.
std::vector<std::u16string> ChildNames(CxmlElement& element)
{
    std::vector<std::u16string> names;
    CCmComPtr<IXMLDOMNodeList> children;
    // "*" selects only element children, so text and comments do not show up.
    EXPECT_EQ(element.GetDOMNode()->selectNodes(CCmBstr(CCmString(u"*")), &children), S_OK);
    LONG count = 0;
    children->get_length(&count);
    for (LONG i = 0; i < count; ++i) {
        CCmComPtr<IXMLDOMNode> child;
        children->get_item(i, &child);
        CCmBstr name;
        // The base name drops the prefix, so fdt:ChannelReferences is listed as ChannelReferences.
        child->get_baseName(name.ClearForOutput());
        names.push_back(Std(CCmString(name)));
    }
    return names;
}

TEST_P(GateChildAddress, IsWrittenWithTheElementsItNeedsInTheirPlace)
{
    const AddressCase& c = GetParam();
    auto document = Parse(kParameterHead + c.device + u"</FDT>");
    // 77 shows that a failed read leaves the output untouched.
    ULONG address = 77;
    EXPECT_EQ(CdtmGate::GetChildBusAddress(document, address), c.hadAddress);
    EXPECT_EQ(address, c.hadAddress ? 5u : 77u);

    CdtmGate::SetChildBusAddress(document, 9);
    // Parsing the written XML again shows that the write kept the document valid under the schema.
    auto written = Parse(Std(document->GetXml()));   // still valid
    EXPECT_TRUE(CdtmGate::GetChildBusAddress(written, address));
    EXPECT_EQ(address, 9u);
    auto device = written->GetRoot()->GetDtmDevice(0);
    EXPECT_EQ(ChildNames(*device), c.order);
    auto bus = device->GetBusInformation(0)->GetMasterSlaveBus(0);
    // An existing configuration part is kept, and a newly written MasterSlaveBus has an empty one.
    EXPECT_EQ(Std(CxmlElement::BytesToHexString(bus->GetBusMasterConfigurationPart())), c.configurationPart);
}

// The placement traced by these cases: BusInformation goes before the first InternalTopology if
// there is one, else before ExportedVariables if there is one, else at the end; an existing
// BusInformation stays in place and only gets or updates its MasterSlaveBus.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateChildAddress,
    ::testing::Values(
        AddressCase{"NoOtherChildren", u"<DtmDevice/>", false, {u"BusInformation"}, u""},
        AddressCase{"BeforeInternalTopology", u"<DtmDevice><ExportedVariables/><InternalTopology/></DtmDevice>",
                    false, {u"ExportedVariables", u"BusInformation", u"InternalTopology"}, u""},
        AddressCase{"BeforeTheFirstInternalTopology",
                    u"<DtmDevice><InternalTopology/><ExportedVariables/><InternalTopology/></DtmDevice>", false,
                    {u"BusInformation", u"InternalTopology", u"ExportedVariables", u"InternalTopology"}, u""},
        AddressCase{"BeforeExportedVariables", u"<DtmDevice><ExportedVariables/><fdt:ChannelReferences/></DtmDevice>",
                    false, {u"BusInformation", u"ExportedVariables", u"ChannelReferences"}, u""},
        AddressCase{"AtTheEndOtherwise", u"<DtmDevice><fdt:ChannelReferences/></DtmDevice>", false,
                    {u"ChannelReferences", u"BusInformation"}, u""},
        AddressCase{"BusInformationWithoutMasterSlaveBus",
                    u"<DtmDevice><InternalTopology/><BusInformation/></DtmDevice>", false,
                    {u"InternalTopology", u"BusInformation"}, u""},
        AddressCase{"AnAddressReplaced",
                    u"<DtmDevice><BusInformation><MasterSlaveBus busAddress='5' busMasterConfigurationPart='0A1B'/>"
                    u"</BusInformation><InternalTopology/></DtmDevice>",
                    true, {u"BusInformation", u"InternalTopology"}, u"0A1B"}),
    plat::testing::CaseName());

// What the child's tag and device type read from a document.
struct DeviceTypeCase {
    // tagCode and typeCode are the codes GetChildTag and GetChildDeviceType end with, S_OK on
    // success; the three texts are what the outputs hold afterwards.
    const char* name;
    std::u16string body;   // below FDT
    HRESULT tagCode;
    HRESULT typeCode;
    std::u16string typeName, version, vendor;
};
void PrintTo(const DeviceTypeCase& c, std::ostream* os) { *os << c.name; }

class GateChildDeviceType : public GateChildren, public ::testing::WithParamInterface<DeviceTypeCase> {};

TEST_P(GateChildDeviceType, ReadsTheRequiredNameAndTheOptionalTexts)
{
    const DeviceTypeCase& c = GetParam();
    auto document = Parse(kParameterHead + c.body + u"</FDT>");
    CCmString tag;
    EXPECT_EQ(CodeOf([&] { tag = CdtmGate::GetChildTag(document); }), c.tagCode);
    if (c.tagCode == S_OK) {
        EXPECT_EQ(Std(tag), u"Pump");
    }
    // "old" marks the outputs that a failed call must leave untouched.
    CCmString name = Cm(u"old"), version = Cm(u"old"), vendor = Cm(u"old");
    EXPECT_EQ(CodeOf([&] { CdtmGate::GetChildDeviceType(document, name, version, vendor); }), c.typeCode);
    EXPECT_EQ(Std(name), c.typeName);
    EXPECT_EQ(Std(version), c.version);
    EXPECT_EQ(Std(vendor), c.vendor);
}

// The name is required, and a missing name gives E_UNEXPECTED, while a missing version or vendor
// reads as empty; a missing VersionInformation or DtmDevice gives E_INVALIDARG, and a DtmDevice
// without a tag gives E_UNEXPECTED for the tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateChildDeviceType,
    ::testing::Values(
        DeviceTypeCase{"AllTexts",
                       u"<DtmDevice fdt:tag='Pump'/><fdt:DtmDeviceType><fdt:VersionInformation name='P1' "
                       u"version='2.1' vendor='Acme'/></fdt:DtmDeviceType>",
                       S_OK, S_OK, u"P1", u"2.1", u"Acme"},
        DeviceTypeCase{"NameOnly",
                       u"<DtmDevice fdt:tag='Pump'/><fdt:DtmDeviceType><fdt:VersionInformation name='P1'/>"
                       u"</fdt:DtmDeviceType>",
                       S_OK, S_OK, u"P1", u"", u""},
        DeviceTypeCase{"NoName",
                       u"<DtmDevice fdt:tag='Pump'/><fdt:DtmDeviceType><fdt:VersionInformation version='2.1'/>"
                       u"</fdt:DtmDeviceType>",
                       S_OK, E_UNEXPECTED, u"old", u"old", u"old"},
        DeviceTypeCase{"NoVersionInformation", u"<DtmDevice fdt:tag='Pump'/><fdt:DtmDeviceType/>", S_OK,
                       E_INVALIDARG, u"old", u"old", u"old"},
        DeviceTypeCase{"NoTagNoDeviceType", u"<DtmDevice/>", E_UNEXPECTED, E_INVALIDARG, u"old", u"old", u"old"},
        DeviceTypeCase{"NoDtmDevice", u"", E_INVALIDARG, E_INVALIDARG, u"old", u"old", u"old"}),
    plat::testing::CaseName());

TEST_F(GateChildren, ADocumentWithoutDtmDeviceHasNoAddressToReadOrWrite)
{
    auto document = Parse(kParameterHead + u"</FDT>");
    ULONG address = 0;
    // Without DtmDevice both the read and the write fail with E_INVALIDARG, while a null document
    // fails with E_POINTER.
    EXPECT_EQ(CodeOf([&] { CdtmGate::GetChildBusAddress(document, address); }), E_INVALIDARG);
    EXPECT_EQ(CodeOf([&] { CdtmGate::SetChildBusAddress(document, 3); }), E_INVALIDARG);
    EXPECT_EQ(CodeOf([&] { CdtmGate::SetChildBusAddress(nullptr, 3); }), E_POINTER);
}

} // namespace
