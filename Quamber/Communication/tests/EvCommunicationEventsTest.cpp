// The responses of the event thread one by one: each event run by itself,
// the FDT documents it hands to a device DTM or the frame checked against
// the schemas, the calls it makes of the DTM's own clients.
#include "Quamber/Communication/EvClientEvents.h"
#include "Quamber/Communication/EvCommunicationEvents.h"
#include "Quamber/Communication/tests/DocumentSupport.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Core/tests/DataSetSupport.h"
#include "Simulation/FdtFrame/FakeClients.h"
#include "Simulation/FdtFrame/FakeDeviceDtm.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using commtest::Attribute;
using commtest::Holds;
using commtest::Narrow;

// Fixed invoke and reference GUIDs. The Text forms, upper-case without braces, are what the
// documents and the recorded arguments are compared against.
const CCmGuid kInvoke(u"{0A1B2C3D-0000-4000-8000-00000000000A}");
const CCmGuid kReference(u"{5E6F7A8B-1111-4111-8111-11111111111B}");
constexpr const char* kInvokeText = "0A1B2C3D-0000-4000-8000-00000000000A";
constexpr const char* kReferenceText = "5E6F7A8B-1111-4111-8111-11111111111B";

// An empty list skips Assign and leaves the default empty buffer.
CCmByteBuffer Bytes(std::initializer_list<BYTE> bytes)
{
    const std::vector<BYTE> v(bytes);
    CCmByteBuffer buffer;
    if (!v.empty())
        buffer.Assign(v.data(), static_cast<ULONG>(v.size()));
    return buffer;
}

// Only the bus address and the destination API are set. The source and network fields keep their
// defaults, so no network addresses are written.
TioStationAddress Station(LONG busAddress, LONG api = 0)
{
    TioStationAddress station;
    station.BusAddress = busAddress;
    station.DestinationApi = api;
    return station;
}

// Fills the source and destination SCL, API and MAC, so the connect document gets
// srcNetworkAddress and destNetworkAddress. The MAC bytes print as "A10B" and "FF".
TioStationAddress StationWithNetwork()
{
    TioStationAddress station = Station(9, 2);
    station.SourceApi = 1;
    station.SourceScl = 3;
    station.SourceMac = Bytes({0xa1, 0x0b});
    station.DestinationScl = 4;
    station.DestinationMac = Bytes({0xff});
    return station;
}

// ---- the device DTM's documents ----

struct DocumentCase {
    const char* name;
    // Builds the event with the fake device DTM as its callback.
    std::function<CevEvent*(IFdtCommunicationEvents*)> make;
    // The logged callback name that must be called exactly once.
    const char* method;
    // Attributes of the first element carrying each name.
    std::vector<std::pair<std::string, std::string>> attributes;
    // Substrings that must, or must not, appear in the document.
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// Gives gtest the case name for its messages.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class ResponseDocument : public coretest::DataSetTest, public testing::WithParamInterface<DocumentCase> {};

// The event runs directly, not on the event thread. An empty result from checker_ means the
// document passed the schemas. The first argument must be the invoke id, and the data types
// namespace must be declared.
TEST_P(ResponseDocument, IsValidAndCarriesItsValues)
{
    const DocumentCase& c = GetParam();
    auto device = plat::com::ComPtr<fdtframe::FakeDeviceDtm>::Adopt(new fdtframe::FakeDeviceDtm(log_));
    CCmRef<CevEvent> event(c.make(device.Get()));
    event->Execute();

    const auto calls = log_.CallsOf(c.method);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Narrow(calls[0].arguments.at(0)), kInvokeText);
    const std::u16string& xml = calls[0].xml;
    EXPECT_EQ(checker_->Check(xml), u"") << Narrow(xml);
    EXPECT_TRUE(Holds(xml, "xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"")) << Narrow(xml);
    for (const auto& [name, value] : c.attributes)
        EXPECT_EQ(Attribute(xml, name), value) << name << " in " << Narrow(xml);
    for (const std::string& part : c.present)
        EXPECT_TRUE(Holds(xml, part)) << part << " in " << Narrow(xml);
    for (const std::string& part : c.absent)
        EXPECT_FALSE(Holds(xml, part)) << part << " in " << Narrow(xml);
}

// The reference that a refused connect carries.
const std::string kNullGuid = "00000000-0000-0000-0000-000000000000";

INSTANTIATE_TEST_SUITE_P(
    Forms, ResponseDocument,
    testing::Values(
        DocumentCase{"ConnectedWithoutNetworkAddresses",
                     [](IFdtCommunicationEvents* cb) {
                         // API 2, bus address 5 and a data unit length of 240 appear as
                         // attributes, with an empty errorCode and no network addresses.
                         return new CevConnectResponseEvent(cb, kInvoke, Station(5, 2), kReference, 240);
                     },
                     "OnConnectResponse",
                     {{"api", "2"}, {"busAddress", "5"}, {"communicationReference", kReferenceText},
                      {"errorCode", ""}, {"maxLenDataUnit", "240"}},
                     {"<ConnectResponse "},
                     {"srcNetworkAddress", "destNetworkAddress", "CommunicationError"}},
        DocumentCase{"ConnectedWithNetworkAddresses",
                     [](IFdtCommunicationEvents* cb) {
                         // Attribute finds the first element with each name, so scl is the
                         // source's 3, not the destination's 4.
                         return new CevConnectResponseEvent(cb, kInvoke, StationWithNetwork(), kReference, 64);
                     },
                     "OnConnectResponse",
                     {{"busAddress", "9"}, {"networkMACAddress", "A10B"}, {"scl", "3"}},
                     {"<srcNetworkAddress><NetworkAddress api=\"1\"",
                      "</srcNetworkAddress><destNetworkAddress><NetworkAddress api=\"2\" scl=\"4\" "
                      "networkMACAddress=\"FF\""},
                     {}},
        DocumentCase{"ConnectRefusedByTheStation",
                     [](IFdtCommunicationEvents* cb) {
                         // The overload with three error bytes gives the null reference,
                         // maxLenDataUnit 0 and errorCode "80B002".
                         return new CevConnectResponseEvent(cb, kInvoke, Station(5), 0x80, 0xB0, 0x02);
                     },
                     "OnConnectResponse",
                     {{"communicationReference", kNullGuid}, {"maxLenDataUnit", "0"}, {"errorCode", "80B002"}},
                     {"<ConnectResponse "},
                     {}},
        DocumentCase{"ConnectCommunicationError",
                     [](IFdtCommunicationEvents* cb) {
                         // The error-number overload writes fdt:CommunicationError instead of a
                         // ConnectResponse. Number 7 maps to "timeout", the eighth entry of the
                         // list in the test below.
                         return new CevConnectResponseEvent(cb, kInvoke, Station(5), 7, CCmString(u"PT-101"));
                     },
                     "OnConnectResponse",
                     {{"communicationError", "timeout"}, {"tag", "PT-101"}},
                     {"<fdt:CommunicationError "},
                     {"ConnectResponse"}},
        DocumentCase{"Disconnected",
                     [](IFdtCommunicationEvents* cb) {
                         return new CevDisconnectResponseEvent(cb, kInvoke, Station(6, 1), kReference);
                     },
                     "OnDisconnectResponse",
                     {{"api", "1"}, {"busAddress", "6"}, {"communicationReference", kReferenceText},
                      {"errorCode", ""}},
                     {"<DisconnectResponse "},
                     {}},
        DocumentCase{"DisconnectCommunicationError",
                     [](IFdtCommunicationEvents* cb) {
                         // Error number 0 maps to "abort", the first schema text.
                         return new CevDisconnectResponseEvent(cb, kInvoke, Station(6), kReference, 0,
                                                               CCmString(u"Device"));
                     },
                     "OnDisconnectResponse",
                     {{"communicationError", "abort"}, {"tag", "Device"}},
                     {"<fdt:CommunicationError "},
                     {"DisconnectResponse"}},
        DocumentCase{"Read",
                     [](IFdtCommunicationEvents* cb) {
                         // Each byte becomes two upper-case hex digits, with leading zeros kept:
                         // 0x0a, 0xbc, 0x00 give "0ABC00".
                         return new CevTransactionResponseEvent(cb, kInvoke, kReference, 1, 17,
                                                                Bytes({0x0a, 0xbc, 0x00}));
                     },
                     "OnTransactionResponse",
                     {{"communicationReference", kReferenceText}, {"slot", "1"}, {"index", "17"}, {"errorCode", ""},
                      {"byteArray", "0ABC00"}},
                     {"<ReadResponse ", "<fdt:CommunicationData "},
                     {}},
        DocumentCase{"ReadOfNoBytes",
                     [](IFdtCommunicationEvents* cb) {
                         // No bytes still writes byteArray, as an empty value rather than a
                         // missing one.
                         return new CevTransactionResponseEvent(cb, kInvoke, kReference, 0, 0, CCmByteBuffer());
                     },
                     "OnTransactionResponse", {{"byteArray", ""}}, {"<ReadResponse "}, {}},
        // A refusal carries no data, whatever arrived.
        DocumentCase{"ReadRefusedByTheStation",
                     [](IFdtCommunicationEvents* cb) {
                         // false selects a read. The three bytes give errorCode "800102", and
                         // byteArray stays empty.
                         return new CevTransactionResponseEvent(cb, kInvoke, kReference, 1, 2, false, 0x80, 0x01,
                                                                0x02);
                     },
                     "OnTransactionResponse", {{"errorCode", "800102"}, {"byteArray", ""}}, {"<ReadResponse "}, {}},
        DocumentCase{"Written",
                     [](IFdtCommunicationEvents* cb) {
                         // The write overload with only slot and index gives a WriteResponse
                         // without CommunicationData.
                         return new CevTransactionResponseEvent(cb, kInvoke, kReference, 3, 4);
                     },
                     "OnTransactionResponse",
                     {{"communicationReference", kReferenceText}, {"slot", "3"}, {"index", "4"}, {"errorCode", ""}},
                     {"<WriteResponse "},
                     {"CommunicationData"}},
        DocumentCase{"WriteRefusedByTheStation",
                     [](IFdtCommunicationEvents* cb) {
                         // true selects a write. All three bytes print even when the leading ones
                         // are zero: "00000F".
                         return new CevTransactionResponseEvent(cb, kInvoke, kReference, 3, 4, true, 0x00, 0x00, 0x0F);
                     },
                     "OnTransactionResponse", {{"errorCode", "00000F"}}, {"<WriteResponse "}, {}},
        DocumentCase{"TransactionCommunicationError",
                     [](IFdtCommunicationEvents* cb) {
                         // Number 3 maps to "noConnection". The absent "Response" rules out both
                         // ReadResponse and WriteResponse.
                         return new CevTransactionResponseEvent(cb, kInvoke, kReference, 3, 4, 3, CCmString(u"T"));
                     },
                     "OnTransactionResponse",
                     {{"communicationError", "noConnection"}, {"tag", "T"}},
                     {"<fdt:CommunicationError "},
                     {"Response"}}),
    plat::testing::CaseName());

class ResponseEvents : public coretest::DataSetTest {
protected:
    plat::com::ComPtr<fdtframe::FakeDeviceDtm> NewDevice()
    {
        // A fake device DTM that records its calls in log_.
        return plat::com::ComPtr<fdtframe::FakeDeviceDtm>::Adopt(new fdtframe::FakeDeviceDtm(log_));
    }
};

TEST_F(ResponseEvents, EveryCommunicationErrorHasItsSchemaText)
{
    const char* texts[] = {"abort",      "busy",           "invalidCommunicationReference",
                           "noConnection", "noParallelServices", "noPendingRequest",
                           "unknownError", "timeout",        "dtmSpecific",
                           "notSupportedFeature"};
    auto device = NewDevice();
    // Error numbers 0 to 9 index texts in order. back() takes the document of this iteration's
    // call.
    for (LONG error = 0; error < 10; ++error) {
        CCmRef<CevEvent>(new CevTransactionResponseEvent(device.Get(), kInvoke, kReference, 0, 0, error,
                                                         CCmString(u"x")))
            ->Execute();
        const std::u16string xml = log_.CallsOf("OnTransactionResponse").back().xml;
        EXPECT_EQ(Attribute(xml, "communicationError"), texts[error]);
        EXPECT_EQ(checker_->Check(xml), u"") << Narrow(xml);
    }
}

// With a null callback, every one of these event types returns without throwing and calls nothing.
// The client events below throw instead.
TEST_F(ResponseEvents, AnEventWithoutItsCallbackEndsQuietlyAndCallsNobody)
{
    const std::function<CevEvent*()> events[] = {
        [] { return new CevConnectResponseEvent(nullptr, kInvoke, Station(5), kReference, 240); },
        [] { return new CevDisconnectResponseEvent(nullptr, kInvoke, Station(5), kReference); },
        [] { return new CevTransactionResponseEvent(nullptr, kInvoke, kReference, 1, 2); },
        [] { return new CevConnectionAbortEvent(nullptr, kReference, nullptr); },
        [] { return new CevScanResponseEvent(nullptr, kInvoke, CCmArray<TioStationInfo>()); },
        [] { return new CevProgressEvent(nullptr, CCmString(u"Scan"), 5, true); },
        [] { return new CevSetAddressResponseEvent(nullptr, kInvoke, nullptr); },
    };
    for (const auto& make : events) {
        CCmRef<CevEvent> event(make());
        EXPECT_NO_THROW(event->Execute());
    }
    EXPECT_TRUE(log_.Calls().empty());
}

// The first event has no stations. The second lists 7 before 3, and the document keeps that order
// rather than sorting.
TEST_F(ResponseEvents, ScanResponseListsTheStationsInOrderAndNoneWhenNothingWasFound)
{
    CCmRef<CdtmContainer> container = environment_->GetContainer();
    CCmRef<CevEvent>(new CevScanResponseEvent(container, kInvoke, CCmArray<TioStationInfo>()))->Execute();
    CCmArray<TioStationInfo> stations;
    for (const auto& [address, ident] : {std::pair{7, 0x0C33}, std::pair{3, 0x0A11}}) {
        TioStationInfo station;
        station.Address.BusAddress = address;
        station.IdentNumber = ident;
        stations.Append(station);
    }
    CCmRef<CevEvent>(new CevScanResponseEvent(container, kInvoke, stations))->Execute();

    const auto calls = log_.CallsOf("OnScanResponse");
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(Narrow(call.arguments.at(0)), kInvokeText);
        EXPECT_EQ(checker_->Check(call.xml), u"") << Narrow(call.xml);
    }
    EXPECT_FALSE(Holds(calls[0].xml, "<fdtkolmadevice:ProfibusDevice")) << Narrow(calls[0].xml);
    const std::string second = Narrow(calls[1].xml);
    const size_t seven = second.find("busAddress=\"7\"");
    const size_t three = second.find("busAddress=\"3\"");
    ASSERT_NE(seven, std::string::npos) << second;
    ASSERT_NE(three, std::string::npos) << second;
    EXPECT_LT(seven, three);
    EXPECT_TRUE(Holds(calls[1].xml, "fdt:deviceTypeId=\"3123\"")) << second;   // 0x0C33
}

// The first argument is the container's system tag, then the text, then the percentage as decimal.
// The fourth argument differs between true and false.
TEST_F(ResponseEvents, ProgressGoesToTheFrameWithTheSystemTag)
{
    CCmRef<CdtmContainer> container = environment_->GetContainer();
    CCmRef<CevEvent>(new CevProgressEvent(container, CCmString(u"Scanning"), 42, true))->Execute();
    CCmRef<CevEvent>(new CevProgressEvent(container, CCmString(u"Scanning"), 100, false))->Execute();
    const auto calls = log_.CallsOf("OnProgress");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments.at(0), std::u16string(container->GetSystemTag().c_str()));
    EXPECT_EQ(Narrow(calls[0].arguments.at(1)), "Scanning");
    EXPECT_EQ(Narrow(calls[0].arguments.at(2)), "42");
    EXPECT_NE(calls[0].arguments.at(3), calls[1].arguments.at(3));
}

// Without an error the code is "0x00000000" and the third argument is empty. With one, the HRESULT
// is printed and the third argument is "error info".
TEST_F(ResponseEvents, SetAddressCompletionCarriesTheErrorOnlyWhenThereIsOne)
{
    auto client = plat::com::ComPtr<fdtframe::RecordingSetAddressEvents>::Adopt(
        new fdtframe::RecordingSetAddressEvents(log_));
    CCmRef<CevEvent>(new CevSetAddressResponseEvent(client.Get(), kInvoke, nullptr))->Execute();
    CCmRef<CCmError> error(new CCmError(static_cast<HRESULT>(0xC2000402), CCmString(u"not set")));
    CCmRef<CevEvent>(new CevSetAddressResponseEvent(client.Get(), kInvoke, error))->Execute();
    const auto calls = log_.CallsOf("Complete");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(Narrow(calls[0].arguments.at(1)), "0x00000000");
    EXPECT_EQ(Narrow(calls[0].arguments.at(2)), "");
    EXPECT_EQ(Narrow(calls[1].arguments.at(1)), "0xC2000402");
    EXPECT_EQ(Narrow(calls[1].arguments.at(2)), "error info");
}

TEST_F(ResponseEvents, AbortOfAConnectionTheChannelNoLongerHoldsStillReachesTheDevice)
{
    // The channel of the event is gone (stopped): OnAbort all the same.
    auto device = NewDevice();
    // A null third argument still reaches OnAbort with the reference text.
    CCmRef<CevEvent>(new CevConnectionAbortEvent(device.Get(), kReference, nullptr))->Execute();
    const auto calls = log_.CallsOf("OnAbort");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Narrow(calls[0].arguments.at(0)), kReferenceText);
}

// ---- the DTM's own clients ----

struct ClientCase {
    const char* name;
    // Gets both recording clients and passes the one its event needs.
    std::function<CevEvent*(IQuamberCommunicationEvents*, IQuamberBusScanEvents*)> make;
    const char* method;
    // The expected arguments, each narrowed to text.
    std::vector<std::string> arguments;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientEvent : public fdtframe::TestFrame, public testing::WithParamInterface<ClientCase> {};

// Exactly one call with the expected arguments. The same event built with null callbacks must
// throw CCmException with E_POINTER. ADD_FAILURE is reached only when Execute returns.
TEST_P(ClientEvent, CallsTheClientsMethodWithItsArguments)
{
    const ClientCase& c = GetParam();
    auto communication = plat::com::ComPtr<fdtframe::RecordingCommunicationEvents>::Adopt(
        new fdtframe::RecordingCommunicationEvents(log_));
    auto scan = plat::com::ComPtr<fdtframe::RecordingBusScanEvents>::Adopt(new fdtframe::RecordingBusScanEvents(log_));
    CCmRef<CevEvent>(c.make(communication.Get(), scan.Get()))->Execute();
    const auto calls = log_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, c.method);
    std::vector<std::string> arguments;
    for (const auto& argument : calls[0].arguments)
        arguments.push_back(Narrow(argument));
    EXPECT_EQ(arguments, c.arguments);

    // Without its callback the event fails for the event thread to catch.
    CCmRef<CevEvent> orphan(c.make(nullptr, nullptr));
    try {
        orphan->Execute();
        ADD_FAILURE() << "no failure";
    } catch (const CCmException& e) {
        EXPECT_EQ(e.GetCode(), E_POINTER);
    }
}

// Sets only the bus address and the ident number of a found station.
TioStationInfo Found(LONG address, LONG ident)
{
    TioStationInfo station;
    station.Address.BusAddress = address;
    station.IdentNumber = ident;
    return station;
}

INSTANTIATE_TEST_SUITE_P(
    Events, ClientEvent,
    testing::Values(
        ClientCase{"Connected",
                   [](IQuamberCommunicationEvents* cb, IQuamberBusScanEvents*) {
                       // The data unit length goes out as decimal text, "240".
                       return new CevClientConnectResponse(cb, kInvoke, kReference, 240);
                   },
                   "ConnectComplete", {kInvokeText, kReferenceText, "240"}},
        ClientCase{"Disconnected",
                   [](IQuamberCommunicationEvents* cb, IQuamberBusScanEvents*) {
                       return new CevClientDisconnectResponse(cb, kInvoke);
                   },
                   "DisconnectComplete", {kInvokeText}},
        ClientCase{"Read",
                   [](IQuamberCommunicationEvents* cb, IQuamberBusScanEvents*) {
                       return new CevClientReadResponse(cb, kInvoke, Bytes({0x00, 0xab, 0x10}));
                   },
                   "ReadComplete", {kInvokeText, "00AB10"}},
        ClientCase{"ReadOfNoBytes",
                   [](IQuamberCommunicationEvents* cb, IQuamberBusScanEvents*) {
                       return new CevClientReadResponse(cb, kInvoke, CCmByteBuffer());
                   },
                   "ReadComplete", {kInvokeText, ""}},
        ClientCase{"Written",
                   [](IQuamberCommunicationEvents* cb, IQuamberBusScanEvents*) {
                       return new CevClientWriteResponse(cb, kInvoke);
                   },
                   "WriteComplete", {kInvokeText}},
        ClientCase{"TransactionError",
                   [](IQuamberCommunicationEvents* cb, IQuamberBusScanEvents*) {
                       // E_ABORT prints as "0x80004004", and the four bytes print in decimal: 0x33
                       // is 51, 0x80 is 128, 0xB0 is 176, and 2 stays 2.
                       return new CevClientTransactionErrorResponse(cb, kInvoke, E_ABORT, 0x33, 0x80, 0xB0, 0x02);
                   },
                   "TransactionError", {kInvokeText, "0x80004004", "51", "128", "176", "2"}},
        ClientCase{"ConnectionAborted",
                   [](IQuamberCommunicationEvents* cb, IQuamberBusScanEvents*) {
                       return new CevClientAbortIndication(cb, kReference);
                   },
                   "ConnectionAborted", {kReferenceText}},
        // The callback takes a byte: an address above 255 is passed as its
        // low eight bits.
        ClientCase{"StationFoundAbove255",
                   [](IQuamberCommunicationEvents*, IQuamberBusScanEvents* cb) {
                       // Address 0x105 passes as 5, and ident 0x0A11 prints as 2577.
                       return new CevClientStationFoundResponse(cb, kInvoke, Found(0x105, 0x0A11), 2, 10);
                   },
                   "StationFound", {kInvokeText, "5", "2577", "2", "10"}},
        ClientCase{"NoStationFound",
                   [](IQuamberCommunicationEvents*, IQuamberBusScanEvents* cb) {
                       // Address 126 and 0x11 (printed as 17) go out with both counts, 10 and 10.
                       return new CevClientNoStationFoundResponse(cb, kInvoke, Station(126), 0x11, 10, 10);
                   },
                   "NoStationFound", {kInvokeText, "126", "17", "10", "10"}},
        ClientCase{"ScanComplete",
                   [](IQuamberCommunicationEvents*, IQuamberBusScanEvents* cb) {
                       return new CevClientScanCompleteResponse(cb, kInvoke);
                   },
                   "ScanComplete", {kInvokeText}},
        ClientCase{"ScanStopped",
                   [](IQuamberCommunicationEvents*, IQuamberBusScanEvents* cb) {
                       // A stopped scan reports E_ABORT through ScanError.
                       return new CevClientScanErrorResponse(cb, kInvoke, E_ABORT);
                   },
                   "ScanError", {kInvokeText, "0x80004004"}}),
    plat::testing::CaseName());

// ---- helpers of the responses ----

TEST(ResponseHelpers, ThreeBytesAreEmptyOnlyWhenAllAreZero)
{
    // Three zero bytes give an empty buffer. Any nonzero byte keeps all three, so 0, 0, 1 has
    // length 3 with 1 as its last byte.
    EXPECT_EQ(MakeThreeByteBuffer(0, 0, 0).GetLength(), 0u);
    const CCmByteBuffer last = MakeThreeByteBuffer(0, 0, 1);
    ASSERT_EQ(last.GetLength(), 3u);
    EXPECT_EQ(last.GetData()[2], 1);
}

TEST(ResponseHelpers, BytesToStringKeepsEveryByteAsItsOwnUnit)
{
    // Each byte widens to one UTF-16 unit with no decoding, so 0xE9 becomes U+00E9. The zero byte
    // stays in the string, which keeps length 4. A null pointer with length 0 gives an empty
    // string.
    const BYTE bytes[] = {'A', 0xE9, 0x00, 0xFF};
    const CCmString text = BytesToString(bytes, 4);
    ASSERT_EQ(text.GetLength(), 4u);
    EXPECT_EQ(text.GetAt(0), u'A');
    EXPECT_EQ(text.GetAt(1), u'\u00E9');
    EXPECT_EQ(text.GetAt(2), u'\0');
    EXPECT_EQ(text.GetAt(3), u'\u00FF');
    EXPECT_TRUE(BytesToString(nullptr, 0).IsEmpty());
}

} // namespace
