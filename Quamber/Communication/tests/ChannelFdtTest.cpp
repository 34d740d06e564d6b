// The channel's FDT interfaces as a frame reaches them, through the DTM
// object's channel collection: its path and parameter document, the
// protocol it offers, the device DTMs placed below it (which it accepts by
// the bus categories they require, and for which it opens the query-address
// control before the communication is set), and how each method answers
// outside its states.
#include "Quamber/Communication/Channel.h"
#include "Quamber/Core/tests/GateSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace coretest;

// The bus category the channel lists in its supported protocols (next to "Profibus DP/V1") and the
// one a child's document must name for the channel to accept it; kOtherBus is any other category,
// used in the cases the channel refuses.
const std::u16string kDpv1 = u"036D1499-387B-11D4-86E1-00E0987270B9";
const std::u16string kOtherBus = u"036D1497-387B-11D4-86E1-00E0987270B9";

// A device DTM's parameter document whose device type holds the given
// BusCategories element (none: no BusCategories at all).
std::u16string ChildDocument(const std::u16string& busCategories)
{
    // Built by plain concatenation, so callers nest the helpers below. For example,
    // Categories(Category(kDpv1, Entry(u"required"))) yields one BusCategories element holding one
    // BusCategory with one required CommunicationTypeEntry.
    return u"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMParameterSchema.xml\" "
           u"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DtmDevice fdt:tag=\"Device\"/>"
           u"<fdt:DtmDeviceType>" +
           busCategories + u"</fdt:DtmDeviceType></FDT>";
}

// The entries may be empty, which gives a category with no CommunicationTypeEntry; the cases below
// show the channel treats such a DPV1 category as required.
std::u16string Category(const std::u16string& id, const std::u16string& entries)
{
    return u"<fdt:BusCategory busCategory=\"" + id + u"\">" + entries + u"</fdt:BusCategory>";
}

// Only "required" and "supported" are used; a DPV1 category whose only entry is "supported" is
// refused.
std::u16string Entry(const std::u16string& type)
{
    return u"<fdt:CommunicationTypeEntry communicationType=\"" + type + u"\"/>";
}

std::u16string Categories(const std::u16string& inside)
{
    return u"<fdt:BusCategories>" + inside + u"</fdt:BusCategories>";
}

// Takes ownership of a BSTR result: copies it before freeing it, and maps null to nullopt so a
// test can tell a null result from an empty text.
std::optional<std::u16string> Take(BSTR text)
{
    if (!text)
        return std::nullopt;
    std::u16string out = fdtframe::Text(text);
    SysFreeString(text);
    return out;
}

// Uses the Gate fixture's Configured, Reach, frame_, log_ and checker_ to drive a DTM through its
// states and to watch the calls the fake frame logs.
class ChannelFdt : public Gate {
protected:
    // The channel as the frame gets it: the first item of a new collection.
    ComPtr<IFdtChannel> FrameChannel(Dtm& d)
    {
        ComPtr<IFdtChannelCollection> channels;
        // EXPECT is used here because ASSERT cannot appear in a function returning a value; on
        // failure the returned pointer stays null, which the callers' later checks catch.
        EXPECT_EQ(d.unknown.As<IDtmChannel>()->GetChannels(channels.ReleaseAndGetAddressOf()), S_OK);
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_I4;
        // Index 1 picks the first item, so the collection is counted from 1 rather than 0.
        index.lVal = 1;
        ComPtr<IFdtChannel> channel;
        EXPECT_EQ(channels->get_Item(&index, channel.ReleaseAndGetAddressOf()), S_OK);
        return channel;
    }
    // A device DTM below the channel, owned by the test.
    IUnknown* AddChild(const std::u16string& systemTag, const std::u16string& parameters)
    {
        // Adopt takes the new object's only reference, so children_ keeps the fake alive for as
        // long as the frame may hand out the raw pointer registered below.
        children_.push_back(ComPtr<fdtframe::FakeDeviceDtm>::Adopt(new fdtframe::FakeDeviceDtm(log_, parameters)));
        // The cast picks the IDtmParameter base to get an IUnknown; the test that sets a failure
        // reverses the casts in the same order.
        IUnknown* dtm = static_cast<IDtmParameter*>(children_.back().Get());
        frame_->AddChild(systemTag, dtm);
        return dtm;
    }
    bool Validate(IFdtChannelSubTopology& topology, const std::u16string& systemTag)
    {
        // Starting at VARIANT_FALSE means a method that never writes the flag counts as a refusal.
        VARIANT_BOOL accepted = VARIANT_FALSE;
        EXPECT_EQ(topology.ValidateAddChild(Text(systemTag), &accepted), S_OK);
        return accepted == VARIANT_TRUE;
    }
    static std::vector<std::u16string> Children(Dtm& d)
    {
        std::vector<std::u16string> out;
        const CCmArray<CCmString> tags = d.gate->GetChildSystemTags();
        // GetAt takes a LONG while the count is a ULONG, hence the cast on each index.
        for (ULONG i = 0; i < tags.GetCount(); ++i)
            out.push_back(Std(tags.GetAt(static_cast<LONG>(i))));
        return out;
    }

    std::vector<ComPtr<fdtframe::FakeDeviceDtm>> children_;
};

// ValidateAddChild fetches each child from the frame by its system tag and gives it back, so two
// validations log two gets and two releases.
TEST_F(ChannelFdt, TwoDeviceDtmsBelowTheChannelAreValidatedAddedWithTheQueryAddressControlAndRemoved)
{
    Dtm& d = Configured();
    AddChild(u"Slave_5", ChildDocument(Categories(Category(kDpv1, Entry(u"required")))));
    AddChild(u"Other_7", ChildDocument(Categories(Category(kOtherBus, Entry(u"required")))));
    auto topology = FrameChannel(d).As<IFdtChannelSubTopology>();
    ASSERT_TRUE(topology);

    EXPECT_TRUE(Validate(*topology.Get(), u"Slave_5"));
    EXPECT_FALSE(Validate(*topology.Get(), u"Other_7"));
    EXPECT_EQ(log_.Count("GetDtmForSystemTag"), 2u);
    EXPECT_EQ(log_.Count("ReleaseDtmForSystemTag"), 2u);   // each child given back

    // Configured: the frame is asked to open the query-address control.
    log_.Clear();
    // Adding in the configured state asks the frame to open a control for the DTM's own system
    // tag, with function id 8 in the request's XML.
    EXPECT_EQ(topology->OnAddChild(Text(u"Slave_5")), S_OK);
    const auto opened = log_.CallsOf("OpenActiveXControlRequest");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].arguments.at(0), fdtframe::kSystemTag);
    EXPECT_NE(opened[0].xml.find(u"functionId=\"8\""), std::u16string::npos);
    // OnAddChild does not validate again: Other_7, refused above, is still added further down.
    EXPECT_EQ(Children(d), (std::vector<std::u16string>{u"Slave_5"}));
    BSTR last = nullptr;
    EXPECT_EQ(d.gate->GetChannel()->get_LastAddedChild(&last), S_OK);
    EXPECT_EQ(Take(last), u"Slave_5");

    // Online: the child is listed, no control opened.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->SetCommunication(nullptr, r); }));
    ASSERT_EQ(d.State(), DTM_STATE_ONLINE);
    log_.Clear();
    EXPECT_EQ(topology->OnAddChild(Text(u"Other_7")), S_OK);
    // A repeated tag answers S_OK but leaves the list unchanged.
    EXPECT_EQ(topology->OnAddChild(Text(u"Other_7")), S_OK);   // listed once
    EXPECT_EQ(log_.Count("OpenActiveXControlRequest"), 0u);
    EXPECT_EQ(Children(d), (std::vector<std::u16string>{u"Slave_5", u"Other_7"}));

    VARIANT_BOOL removable = VARIANT_FALSE;
    EXPECT_EQ(topology->ValidateRemoveChild(Text(u"Slave_5"), &removable), S_OK);
    EXPECT_EQ(removable, VARIANT_TRUE);
    EXPECT_EQ(topology->OnRemoveChild(Text(u"Slave_5")), S_OK);
    // Removing a tag that was never added still answers S_OK and changes nothing.
    EXPECT_EQ(topology->OnRemoveChild(Text(u"Unknown")), S_OK);
    EXPECT_EQ(Children(d), (std::vector<std::u16string>{u"Other_7"}));
}

TEST_F(ChannelFdt, AFrameThatWillNotOpenTheControlStillGetsTheChildAdded)
{
    Dtm& d = Reach(DTM_STATE_INITIALIZED);
    auto topology = FrameChannel(d).As<IFdtChannelSubTopology>();
    // With the frame refusing the request, OnAddChild still succeeds and lists the child; with the
    // ActiveX interface absent, no request is logged at all, so the single logged request is the
    // refused one.
    frame_->Set(fdtframe::FrameInterface::ActiveX, fdtframe::Behaviour::Refusing);
    EXPECT_EQ(topology->OnAddChild(Text(u"Slave_9")), S_OK);
    frame_->Set(fdtframe::FrameInterface::ActiveX, fdtframe::Behaviour::Absent);
    // A null BSTR is listed as the empty tag "".
    EXPECT_EQ(topology->OnAddChild(nullptr), S_OK);   // the empty tag
    EXPECT_EQ(log_.Count("OpenActiveXControlRequest"), 1u);
    EXPECT_EQ(Children(d), (std::vector<std::u16string>{u"Slave_9", u""}));
}

// Which children the channel accepts by the bus categories they require.
struct ChildCase {
    // Becomes the case name through PrintTo and CaseName.
    const char* name;
    // The child's parameter document, given to the fake device DTM.
    std::u16string parameters;
    // Whether ValidateAddChild should accept the child.
    bool accepted;
};
// Lets gtest print a failing case by its name instead of the struct's bytes.
void PrintTo(const ChildCase& c, std::ostream* os) { *os << c.name; }

class ChannelChildren : public ChannelFdt, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(ChannelChildren, AreAcceptedOnlyWhenTheyRequireDpv1)
{
    // The child is registered with the frame before the DTM is configured, so the frame can
    // already give it out when validation asks.
    AddChild(u"Child_1", GetParam().parameters);
    Dtm& d = Configured();
    auto topology = FrameChannel(d).As<IFdtChannelSubTopology>();
    EXPECT_EQ(Validate(*topology.Get(), u"Child_1"), GetParam().accepted);
    // Every child fetched is given back, including for documents that fail to parse.
    EXPECT_EQ(log_.Count("ReleaseDtmForSystemTag"), log_.Count("GetDtmForSystemTag"));
}

// The cases give the rule: without BusCategories the child is accepted; with them it is accepted
// only when a DPV1 category has a required entry or no entries at all. Categories for other buses
// are ignored, and a missing device type or an unreadable document is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelChildren,
    ::testing::Values(
        ChildCase{"NoBusCategoriesMeansDpv1", ChildDocument(u""), true},
        ChildCase{"EmptyBusCategoriesRequiresNothing", ChildDocument(Categories(u"")), false},
        ChildCase{"Dpv1Required", ChildDocument(Categories(Category(kDpv1, Entry(u"required")))), true},
        ChildCase{"Dpv1OnlySupported", ChildDocument(Categories(Category(kDpv1, Entry(u"supported")))), false},
        ChildCase{"Dpv1WithoutEntries", ChildDocument(Categories(Category(kDpv1, u""))), true},
        ChildCase{"OtherBusWithoutEntries", ChildDocument(Categories(Category(kOtherBus, u""))), false},
        ChildCase{"OtherBusThenDpv1Required",
                  ChildDocument(Categories(Category(kOtherBus, Entry(u"required")) +
                                           Category(kDpv1, Entry(u"supported") + Entry(u"required")))),
                  true},
        ChildCase{"NoDeviceType",
                  u"<FDT xmlns=\"x-schema:DTMParameterSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
                  u"<DtmDevice fdt:tag=\"Device\"/></FDT>",
                  false},
        ChildCase{"NotADocument", u"<FDT", false}),
    plat::testing::CaseName());

TEST_F(ChannelFdt, TheRequiredListKeepsTheDocumentsOrderAndRepeats)
{
    AddChild(u"Child_1", ChildDocument(Categories(Category(kOtherBus, Entry(u"required") + Entry(u"required")) +
                                                  Category(kDpv1, u""))));
    Dtm& d = Configured();
    // Each required entry adds one item and an entry-less category adds one, in the document's
    // order. Here that is two for kOtherBus and then one for kDpv1, three in all.
    const CCmArray<CCmGuid> required = d.gate->GetChannel()->GetProtocolsRequiredByChild(Cm(u"Child_1"));
    ASSERT_EQ(required.GetCount(), 3u);
    EXPECT_EQ(Std(required.GetAt(0).ToString()), kOtherBus);
    EXPECT_EQ(Std(required.GetAt(1).ToString()), kOtherBus);
    EXPECT_EQ(Std(required.GetAt(2).ToString()), kDpv1);
}

TEST_F(ChannelFdt, AChildTheFrameCannotGiveOrThatFailsIsRefusedAndGivenBack)
{
    // ChildDocument(u"") has no BusCategories, so the child would pass validation but for the
    // failure set below.
    IUnknown* child = AddChild(u"Child_1", ChildDocument(u""));
    Dtm& d = Configured();
    auto topology = FrameChannel(d).As<IFdtChannelSubTopology>();
    // A tag the frame cannot resolve is refused rather than reported as an error.
    EXPECT_FALSE(Validate(*topology.Get(), u"Nobody"));
    static_cast<fdtframe::FakeDeviceDtm*>(static_cast<IDtmParameter*>(child))->SetFailure(E_ACCESSDENIED);
    log_.Clear();
    // A failing child is refused, and it is still given back once; the earlier release is gone
    // because the log was cleared.
    EXPECT_FALSE(Validate(*topology.Get(), u"Child_1"));
    EXPECT_EQ(log_.Count("ReleaseDtmForSystemTag"), 1u);
    // A null output pointer answers E_POINTER instead of writing through it.
    EXPECT_EQ(topology->ValidateAddChild(Text(u"Child_1"), nullptr), E_POINTER);
}

TEST_F(ChannelFdt, PathParametersAndProtocolsDescribeTheChannel)
{
    Dtm& d = Configured();
    ComPtr<IFdtChannel> channel = FrameChannel(d);
    BSTR text = nullptr;
    ASSERT_EQ(channel->GetChannelPath(&text), S_OK);
    // The path is the DTM's system tag followed by "/Channel".
    EXPECT_EQ(Take(text), std::u16string(fdtframe::kSystemTag) + u"/Channel");

    ASSERT_EQ(channel->GetChannelParameters(nullptr, nullptr, &text), S_OK);
    const std::u16string parameters = Take(text).value_or(u"");
    EXPECT_EQ(checker_->Check(parameters), u"");
    // In the parameter document the FDTChannelType element comes before the FDTBasicChannel
    // element.
    EXPECT_LT(parameters.find(u"<FDTChannelType"), parameters.find(u"<FDTBasicChannel "));
    EXPECT_NE(parameters.find(u"fdt:id=\"Channel\""), std::u16string::npos);
    EXPECT_NE(parameters.find(u"Quamber DPV1 Channel"), std::u16string::npos);

    auto communication = channel.As<IFdtCommunication>();
    ASSERT_EQ(communication->GetSupportedProtocols(&text), S_OK);
    const std::u16string protocols = Take(text).value_or(u"");
    EXPECT_EQ(checker_->Check(protocols), u"");
    EXPECT_NE(protocols.find(u"busCategory=\"" + kDpv1 + u"\""), std::u16string::npos);
    EXPECT_NE(protocols.find(u"Profibus DP/V1"), std::u16string::npos);
    EXPECT_NE(protocols.find(u"communicationType=\"supported\""), std::u16string::npos);

    auto activeX = channel.As<IFdtChannelActiveXInformation>();
    // Asked for the functions of the "offline" state, the channel answers with a document whose
    // root is named "root".
    ASSERT_EQ(activeX->GetChannelFunctions(Text(u"offline"), &text), S_OK);
    const std::u16string functions = Take(text).value_or(u"");
    EXPECT_EQ(checker_->Check(functions), u"");
    EXPECT_NE(functions.find(u"name=\"root\""), std::u16string::npos);
}

TEST_F(ChannelFdt, NewParametersChangeTheTagOfTheirOwnChannelOnly)
{
    Dtm& d = Configured();
    ComPtr<IFdtChannel> channel = FrameChannel(d);
    auto document = [](const std::u16string& id) {
        return u"<FDT xmlns=\"x-schema:FDTBasicChannelParameterSchema.xml\" "
               u"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><FDTBasicChannel fdt:id=\"" +
               id + u"\" fdt:tag=\"Line 4\"/></FDT>";
    };
    VARIANT_BOOL accepted = VARIANT_FALSE;
    EXPECT_EQ(channel->SetChannelParameters(Text(u"FDT"), nullptr, Text(document(u"Channel")), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_TRUE);
    EXPECT_EQ(Std(d.gate->GetDataSet()->GetChannelTag()), u"Line 4");
    EXPECT_EQ(log_.Count("OnErrorMessage"), 0u);

    // "CHANNEL" is refused, so the id is compared case-sensitively; the unclosed "<FDT" cannot be
    // parsed. Each refusal still answers S_OK, sets accepted to VARIANT_FALSE and reports one
    // error message to the frame.
    for (const std::u16string& bad : {document(u"CHANNEL"), std::u16string(u"<FDT")}) {
        // Preset to VARIANT_TRUE so the check proves the refusal wrote VARIANT_FALSE.
        accepted = VARIANT_TRUE;
        EXPECT_EQ(channel->SetChannelParameters(nullptr, nullptr, Text(bad), &accepted), S_OK);
        EXPECT_EQ(accepted, VARIANT_FALSE);
    }
    const auto errors = log_.CallsOf("OnErrorMessage");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].arguments.at(1), u"The channel parameters could not be set.");
    // A null result pointer is checked even when the document itself would be accepted.
    EXPECT_EQ(channel->SetChannelParameters(nullptr, nullptr, Text(document(u"Channel")), nullptr), E_POINTER);
}

// How each method answers outside its states (the channel exists from
// InitNew or Load on, before the frame may ask for it).
struct ChannelAnswer {
    // Becomes the case name through PrintTo and CaseName.
    const char* name;
    // The DTM state that Reach drives to before the call.
    ULONG state;
    // The method's code; *empty tells whether its result was left empty
    // (null, VARIANT_FALSE).
    HRESULT (*call)(CcChannel&, bool* empty);
    // The HRESULT the method should return in that state.
    HRESULT expected;
    // Whether the method should leave its result empty.
    bool empty;
};
void PrintTo(const ChannelAnswer& c, std::ostream* os) { *os << c.name; }

// Covers the interface methods that take one input BSTR and give one output BSTR; the input is
// always null, and the result is freed after its nullness is recorded.
template <class I>
HRESULT TextCall(I* face, HRESULT (I::*method)(BSTR, BSTR*), bool* empty)
{
    BSTR text = nullptr;
    const HRESULT hr = (face->*method)(nullptr, &text);
    *empty = text == nullptr;
    SysFreeString(text);
    return hr;
}
template <class I>
HRESULT FlagCall(I* face, HRESULT (I::*method)(BSTR, VARIANT_BOOL*), bool* empty)
{
    // Preset to VARIANT_TRUE so "empty" means the method actually wrote VARIANT_FALSE.
    VARIANT_BOOL flag = VARIANT_TRUE;
    const HRESULT hr = (face->*method)(nullptr, &flag);
    *empty = flag == VARIANT_FALSE;
    return hr;
}

// A separate wrapper, because GetChannelPath takes no input BSTR and so does not fit TextCall.
HRESULT ChannelPath(CcChannel& c, bool* empty)
{
    BSTR text = nullptr;
    const HRESULT hr = c.GetChannelPath(&text);
    *empty = text == nullptr;
    SysFreeString(text);
    return hr;
}
// GetChannelParameters takes two input BSTRs, which this wrapper passes as null.
HRESULT ChannelParameters(CcChannel& c, bool* empty)
{
    BSTR text = nullptr;
    const HRESULT hr = c.GetChannelParameters(nullptr, nullptr, &text);
    *empty = text == nullptr;
    SysFreeString(text);
    return hr;
}
HRESULT ActiveXGuid(CcChannel& c, bool* empty)
{
    // The explicit template argument converts the channel to the interface pointer whose member
    // function is called.
    return TextCall<IFdtChannelActiveXInformation>(&c, &IFdtChannelActiveXInformation::GetChannelActiveXGuid, empty);
}
HRESULT ActiveXProgId(CcChannel& c, bool* empty)
{
    return TextCall<IFdtChannelActiveXInformation>(&c, &IFdtChannelActiveXInformation::GetChannelActiveXProgId, empty);
}
HRESULT Protocols(CcChannel& c, bool* empty)
{
    BSTR text = nullptr;
    const HRESULT hr = c.GetSupportedProtocols(&text);
    *empty = text == nullptr;
    SysFreeString(text);
    return hr;
}
HRESULT BeginSequence(CcChannel& c, bool* empty)
{
    return FlagCall<IFdtCommunication>(&c, &IFdtCommunication::SequenceBegin, empty);
}
HRESULT EndSequence(CcChannel& c, bool* empty)
{
    return FlagCall<IFdtCommunication>(&c, &IFdtCommunication::SequenceEnd, empty);
}
HRESULT InstanceData(CcChannel& c, bool* empty)
{
    return TextCall<IFdtFunctionBlockData>(&c, &IFdtFunctionBlockData::GetFBInstanceData, empty);
}
HRESULT SelectInstance(CcChannel& c, bool* empty)
{
    return FlagCall<IFdtFunctionBlockData>(&c, &IFdtFunctionBlockData::SelectFBInstance, empty);
}
HRESULT ValidateChild(CcChannel& c, bool* empty)
{
    return FlagCall<IFdtChannelSubTopology>(&c, &IFdtChannelSubTopology::ValidateAddChild, empty);
}

class ChannelAnswers : public Gate, public ::testing::WithParamInterface<ChannelAnswer> {};

// Every case calls one method directly on the gate's channel in one state, and checks both the
// HRESULT and whether the result was left empty.
TEST_P(ChannelAnswers, FollowTheirStatesAndFailureStyle)
{
    const ChannelAnswer& c = GetParam();
    Dtm& d = Reach(c.state);
    bool empty = false;
    EXPECT_EQ(c.call(*d.gate->GetChannel(), &empty), c.expected);
    EXPECT_EQ(empty, c.empty);
}

// The cases show E_FAIL with a null result from the parameter, protocol and instance-data queries
// before their states are reached. The ActiveX GUID and ProgId answer S_OK with a null text in
// every tested state.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelAnswers,
    ::testing::Values(ChannelAnswer{"PathLoaded", DTM_STATE_LOADED, ChannelPath, S_OK, true},
                      ChannelAnswer{"ParametersLoaded", DTM_STATE_LOADED, ChannelParameters, E_FAIL, true},
                      ChannelAnswer{"ParametersInitialised", DTM_STATE_INITIALIZED, ChannelParameters, S_OK, false},
                      ChannelAnswer{"ActiveXGuidOnline", DTM_STATE_ONLINE, ActiveXGuid, S_OK, true},
                      ChannelAnswer{"ActiveXGuidNew", DTM_STATE_NEW, ActiveXGuid, S_OK, true},
                      ChannelAnswer{"ActiveXProgIdConfigured", DTM_STATE_CONFIGURED, ActiveXProgId, S_OK, true},
                      ChannelAnswer{"ProtocolsInitialised", DTM_STATE_INITIALIZED, Protocols, E_FAIL, true},
                      ChannelAnswer{"SequenceBeginOnline", DTM_STATE_ONLINE, BeginSequence, S_OK, true},
                      ChannelAnswer{"SequenceBeginConfigured", DTM_STATE_CONFIGURED, BeginSequence, S_OK, true},
                      ChannelAnswer{"SequenceEndOffline", DTM_STATE_COMMUNICATION, EndSequence, S_OK, true},
                      ChannelAnswer{"InstanceDataInitialised", DTM_STATE_INITIALIZED, InstanceData, E_FAIL, true},
                      ChannelAnswer{"InstanceDataConfigured", DTM_STATE_CONFIGURED, InstanceData, S_OK, false},
                      ChannelAnswer{"SelectInstanceConfigured", DTM_STATE_CONFIGURED, SelectInstance, S_OK, true},
                      ChannelAnswer{"ValidateChildNewWithEnvironment", DTM_STATE_NEW_ENVIRONMENT, ValidateChild,
                                    S_OK, true}),
    plat::testing::CaseName());

TEST_F(ChannelFdt, AnEmptyInstanceDataTextIsAnEmptyTextNotNull)
{
    Dtm& d = Configured();
    BSTR data = nullptr;
    // Once configured, the instance data is an allocated empty BSTR of length 0 rather than null,
    // unlike the null results the failing states give.
    EXPECT_EQ(d.gate->GetChannel()->GetFBInstanceData(nullptr, &data), S_OK);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(SysStringLen(data), 0u);
    SysFreeString(data);
}

} // namespace
