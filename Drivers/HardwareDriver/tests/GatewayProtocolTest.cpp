// The gateway's protocols as bytes: messages built and read from a stream
// (sizes, headers, resynchronisation, oversized messages, partial
// receives), the configuration document's values, and the address text.
#include "Drivers/HardwareDriver/GatewayProtocol.h"

#include "Platform/Testing/TestNames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace gateway;
using ::testing::ElementsAreArray;
using Bytes = std::vector<UCHAR>;

// The 0x10000-byte buffer is larger than any message a test builds. The writer fills the header,
// then the parameters, and the buffer is cut to the writer's length.
Bytes Build(SlotHandle handle, const char* kind, const char* command,
            const std::function<void(MessageWriter&)>& parameters, const char* server = kServerDevice,
            USHORT version = kVersion)
{
    Bytes buffer(0x10000);
    MessageWriter w(buffer.data(), static_cast<ULONG>(buffer.size()));
    w.Begin(server, handle, kind, command, version);
    parameters(w);
    buffer.resize(w.Length());
    return buffer;
}

USHORT LengthField(const Bytes& message, unsigned i)
{
    USHORT n;
    // Parameter length i sits at byte 58 + 2·i. The ten two-byte fields end at byte 78, where
    // parameter data begins. The value is copied in host byte order.
    std::memcpy(&n, message.data() + 58 + 2 * i, 2);
    return n;
}

TEST(GatewayMessageTest, OpenWithWriteAccessCarriesNameAndAccess)
{
    const Bytes m = Build({'W', 'S'}, kKindRequest, kOpen, [](MessageWriter& w) {
        w.AddText("svc0");
        w.AddText(kWriteOnly);
    });
    // The size is the 78-byte header, plus "svc0" with its NUL (5 bytes), plus the 8 bytes of the
    // write-only text, so each text parameter's length counts its terminator.
    ASSERT_EQ(m.size(), 78u + 5 + 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), 7), std::string("DEVICE\0", 7));
    EXPECT_EQ(m[10], 0x01);   // version 256 in network byte order
    EXPECT_EQ(m[11], 0x00);
    EXPECT_EQ(m[12], 'W');
    EXPECT_EQ(m[13], 'S');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 14), 4), std::string("REQ\0", 4));
    // The command text starts at byte 18 and is NUL-terminated.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 18)), "open");
    EXPECT_EQ(LengthField(m, 0), 5);
    EXPECT_EQ(LengthField(m, 1), 8);
    // Length fields of parameters not added stay zero.
    for (unsigned i = 2; i < kParameterCount; ++i)
        EXPECT_EQ(LengthField(m, i), 0) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 78), 13), std::string("svc0\0wr_only\0", 13));
}

TEST(GatewayMessageTest, ReadCarriesThreeNumbers)
{
    const Bytes m = Build({'R', 'S'}, kKindRequest, kRead, [](MessageWriter& w) {
        w.AddNumber(7);
        w.AddNumber(0);
        w.AddNumber(256);
    });
    ASSERT_EQ(m.size(), 78u + 12);
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(LengthField(m, i), 4);
    // Each number takes four bytes, least significant first. For example, 256 is written as 0, 1,
    // 0, 0.
    EXPECT_THAT(Bytes(m.begin() + 78, m.end()), ElementsAreArray({7, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
}

TEST(GatewayMessageTest, AParameterThatDoesNotFitIsRefused)
{
    Bytes buffer(kMaxSendMessage);
    MessageWriter w(buffer.data(), kMaxSendMessage);
    w.Begin(kServerDevice, {'W', 'S'}, kKindRequest, kWrite);
    // `big` is one byte more than the room left after the header and a four-byte number. If M is
    // kMaxSendMessage and H is kHeaderSize, the room is M − H − 4 and `big` is M − H − 3.
    Bytes big(kMaxSendMessage - kHeaderSize - 4 + 1);
    EXPECT_TRUE(w.AddNumber(1));
    EXPECT_FALSE(w.AddData(big.data(), static_cast<ULONG>(big.size())));
    // A refused parameter leaves the length as it was before it: H + 4.
    EXPECT_EQ(w.Length(), kHeaderSize + 4);
    EXPECT_TRUE(w.AddData(big.data(), static_cast<ULONG>(big.size() - 1)));
    // One byte less fills the message exactly to kMaxSendMessage.
    EXPECT_EQ(w.Length(), kMaxSendMessage);
    // At most ten parameters.
    w.Begin(kServerDevice, {'W', 'S'}, kKindRequest, kWrite);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(w.AddShort(1));
    // An eleventh parameter is refused because there are only ten length fields.
    EXPECT_FALSE(w.AddShort(1));
}

// A stream read in pieces of `chunk` bytes; the steps the reader reported.
struct Stream {
    std::vector<MessageReader::Step> steps;
    std::vector<Bytes> messages;
};
// Plays the role of a socket. It asks the reader where and how much to write, copies at most
// `chunk` bytes there, and reports them. Steps that only ask for more are not recorded.
Stream Feed(const Bytes& bytes, size_t chunk, MessageReader::Sender sender = MessageReader::Sender::Gateway)
{
    Bytes buffer(kMaxReceiveMessage);
    MessageReader reader(buffer.data(), kMaxReceiveMessage, sender);
    Stream s;
    size_t at = 0;
    while (at < bytes.size()) {
        ULONG room = 0;
        UCHAR* to = reader.Next(&room);
        // The reader's room caps each piece, so the reader decides how much of the stream it takes
        // at a time. The chunk size and the bytes left cap it further.
        const size_t n = std::min<size_t>({room, chunk, bytes.size() - at});
        std::memcpy(to, bytes.data() + at, n);
        at += n;
        const MessageReader::Step step = reader.Received(static_cast<ULONG>(n));
        if (step == MessageReader::Step::More)
            continue;
        s.steps.push_back(step);
        if (step == MessageReader::Step::Message)
            s.messages.emplace_back(reader.Message(), reader.Message() + reader.MessageLength());
    }
    return s;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Builds a message on handle RB with each parameter added as raw data, so any length can be given.
Bytes Message(const char* kind, const char* command, std::vector<Bytes> parameters, const char* server = kServerDevice)
{
    return Build({'R', 'B'}, kind, command,
                 [&](MessageWriter& w) {
                     for (const Bytes& p : parameters)
                         w.AddData(p.data(), static_cast<ULONG>(p.size()));
                 },
                 server);
}

Bytes Response(const char* command, std::vector<Bytes> parameters, const char* server = kServerDevice)
{
    return Message(kKindResponse, command, std::move(parameters), server);
}

// A header announcing ten parameters of 0xFFFF bytes, and none of them.
Bytes HeaderOfTenFullLengths()
{
    // With no parameters, the response is only its 78-byte header. Every one of the ten length
    // fields is then set to 0xFFFF.
    Bytes header = Response(kRead, {});
    for (unsigned i = 0; i < kParameterCount; ++i) {
        header[58 + 2 * i] = 0xFF;
        header[59 + 2 * i] = 0xFF;
    }
    return header;
}

using Step = MessageReader::Step;

// One stream, the piece size it is fed in, the steps and messages expected, and which side is
// taken as the sender.
struct ReaderCase {
    const char* name;
    Bytes stream;
    size_t chunk;
    std::vector<Step> steps;
    std::vector<Bytes> messages;
    MessageReader::Sender sender = MessageReader::Sender::Gateway;
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class GatewayReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(GatewayReaderTest, StepsAndMessages)
{
    const ReaderCase& c = GetParam();
    const Stream s = Feed(c.stream, c.chunk, c.sender);
    // Steps are compared in order; More steps are not part of the list.
    EXPECT_EQ(s.steps, c.steps);
    EXPECT_EQ(s.messages, c.messages);
}

// A read answer with two two-byte fields and three data bytes.
const Bytes kReadAnswer = Response(kRead, {{0, 0}, {0, 0}, {1, 2, 3}});
// A response from the configuration server with no parameters.
const Bytes kConfigHeader = Response(kRead, {}, kServerConfig);
// A response naming a server other than the device or configuration server.
const Bytes kForeign = Response(kRead, {{1, 2, 3, 4}}, "OTHER");
// A result of 0x6000 bytes: longer than any receive buffer.
const Bytes kOversized = Response(kRead, {{0, 0}, {0, 0}, Bytes(0x6000, 0xAA)});
// An indication carrying two 16-byte parameters after the two two-byte fields.
const Bytes kImages = Message(kKindIndication, kIoControl, {{0, 0}, {0, 0}, Bytes(16, 1), Bytes(16, 2)});
// A request of kind REQ with three four-byte numbers. It is out of step from the gateway but a
// message from a client.
const Bytes kRequest = Message(kKindRequest, kRead, {{7, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0}});

// In every case with a following read answer, that answer still arrives as a Message, so each
// error step leaves the reader able to go on.
INSTANTIATE_TEST_SUITE_P(
    Streams, GatewayReaderTest,
    ::testing::Values(
        ReaderCase{"WholeMessage", kReadAnswer, 0x10000, {Step::Message}, {kReadAnswer}},
        ReaderCase{"ByteByByte", kReadAnswer, 1, {Step::Message}, {kReadAnswer}},
        ReaderCase{"SevenBytesAtATime", Concat({kReadAnswer, kReadAnswer}), 7, {Step::Message, Step::Message}, {kReadAnswer, kReadAnswer}},
        ReaderCase{"ConfigHeaderIsReadWhole", Concat({kConfigHeader, kReadAnswer}), 0x10000,
                   {Step::Message, Step::Message}, {kConfigHeader, kReadAnswer}},
        // The foreign header goes; its four parameter bytes and the next
        // 74 bytes of the stream are taken as the next header.
        ReaderCase{"ForeignHeaderResynchronises",
                   Concat({Bytes(kForeign.begin(), kForeign.begin() + 78), kReadAnswer}), 0x10000,
                   {Step::ForeignHeader, Step::Message}, {kReadAnswer}},
        ReaderCase{"OversizedMessageIsReadPast", Concat({kOversized, kReadAnswer}), 0x10000,
                   {Step::Oversized, Step::Message}, {kReadAnswer}},
        ReaderCase{"OversizedInSmallPieces", Concat({kOversized, kReadAnswer}), 1000, {Step::Oversized, Step::Message},
                   {kReadAnswer}},
        ReaderCase{"IndicationWithBothImages", kImages, 0x10000, {Step::Message}, {kImages}},
        // Lengths no answer of the gateway has are not read past: 650 KB of
        // the stream would go with them.
        ReaderCase{"TenFullLengthsAreOutOfStep", Concat({HeaderOfTenFullLengths(), kReadAnswer}), 0x10000,
                   {Step::OutOfStep, Step::Message}, {kReadAnswer}},
        ReaderCase{"FlagLongerThanANumberIsOutOfStep", Response(kRead, {Bytes(6, 0)}), 0x10000, {Step::OutOfStep}, {}},
        ReaderCase{"RequestFromTheGatewayIsOutOfStep", kRequest, 0x10000, {Step::OutOfStep}, {}},
        ReaderCase{"RequestFromAClient", kRequest, 0x10000, {Step::Message}, {kRequest},
                   MessageReader::Sender::Client}),
    plat::testing::CaseName());

TEST(GatewayMessageTest, ParsedResponseAndItsChecks)
{
    MessageView m;
    // Parsing succeeds only when the given length matches the header plus the lengths it
    // announces.
    ASSERT_TRUE(ParseMessage(kReadAnswer.data(), static_cast<ULONG>(kReadAnswer.size()), &m));
    EXPECT_TRUE(ServerIs(*m.header, kServerDevice));
    EXPECT_FALSE(ServerIs(*m.header, "DEV"));
    EXPECT_TRUE(KindIs(*m.header, kKindResponse));
    EXPECT_TRUE(CommandIs(*m.header, kRead));
    EXPECT_FALSE(CommandIs(*m.header, "rea"));
    EXPECT_TRUE(HandleIs(*m.header, {'R', 'B'}));
    EXPECT_EQ(m.length[2], 3);
    ULONG number = 0;
    // Number parameters must be exactly four bytes long.
    EXPECT_FALSE(ParameterNumber(m, 2, &number)) << "three bytes are no number";
    USHORT flag = 1;
    EXPECT_TRUE(ParameterShort(m, 0, &flag));
    EXPECT_EQ(flag, 0);
    const char* text = nullptr;
    // Text parameters must end in a NUL within their length.
    EXPECT_FALSE(ParameterText(m, 2, &text)) << "no NUL";
    // A length that does not match what arrived.
    EXPECT_FALSE(ParseMessage(kReadAnswer.data(), static_cast<ULONG>(kReadAnswer.size() - 1), &m));
}

TEST(GatewayMessageTest, VersionInEitherByteOrderOfOne)
{
    // Version one is accepted whether it is sent as 256 or as 1. Version 2 is refused.
    for (USHORT version : {USHORT{256}, USHORT{1}}) {
        const Bytes m = Build({'R', 'B'}, kKindResponse, kRead, [](MessageWriter&) {}, kServerDevice, version);
        EXPECT_TRUE(VersionAccepted(*reinterpret_cast<const gateway_message_header*>(m.data()))) << version;
    }
    const Bytes other = Build({'R', 'B'}, kKindResponse, kRead, [](MessageWriter&) {}, kServerDevice, 2);
    EXPECT_FALSE(VersionAccepted(*reinterpret_cast<const gateway_message_header*>(other.data())));
}

// ---- Configuration document ----

std::string Document(const std::string& port, const std::vector<std::string>& firmware)
{
    // Builds a configuration document with a device port and one node per firmware text. Node n's
    // devices are named b n, s n, d n, i n and o n, so the values show which node was picked.
    std::string d = "<config><network><device port>" + port + "</device port></network><fieldbus>";
    for (size_t n = 0; n < firmware.size(); ++n) {
        const std::string i = std::to_string(n);
        d += "<node><firmware version>" + firmware[n] + "</firmware version><board device><name>b" + i +
             "</name></board device><service device><name>s" + i + "</name></service device><data device><name>d" +
             i + "</name></data device><slave input device><name>i" + i +
             "</name></slave input device><slave output device><name>o" + i + "</name></slave output device></node>";
    }
    return d + "</fieldbus></config>";
}

std::string Value(const std::string& d, USHORT node, NodeValue which)
{
    char value[kConfigValueSize] = {};
    // "<missing>" stands for a value NodeConfigValue did not find.
    return NodeConfigValue(d.data(), static_cast<ULONG>(d.size()), node, which, value) ? value : "<missing>";
}

TEST(GatewayConfigTest, AnswerNeedsTheEndHttpAnd200Ok)
{
    const std::string body = Document("5001", {"DP/FMS"});
    const std::string ok = "HTTP/1.0 200 OK\r\n\r\n" + body;
    EXPECT_TRUE(ConfigAccepted(ok.data(), static_cast<ULONG>(ok.size())));
    const std::string notFound = "HTTP/1.0 404 Not Found\r\n\r\n" + body;
    // A complete document is separate from an accepted one. A 404 answer is complete but not
    // accepted; cutting off the last three characters makes it incomplete; a body with no "HTTP/"
    // is not accepted.
    EXPECT_TRUE(ConfigComplete(notFound.data(), static_cast<ULONG>(notFound.size())));
    EXPECT_FALSE(ConfigAccepted(notFound.data(), static_cast<ULONG>(notFound.size())));
    const std::string cut = ok.substr(0, ok.size() - 3);
    EXPECT_FALSE(ConfigComplete(cut.data(), static_cast<ULONG>(cut.size())));
    EXPECT_FALSE(ConfigAccepted(body.data(), static_cast<ULONG>(body.size()))) << "no HTTP/";
}

TEST(GatewayConfigTest, NodeValuesByRemoteBoardNumber)
{
    // Nodes are picked by their position in the document. Blanks and the line end around "DPS V2"
    // are trimmed. Node 3 and node 65535 do not exist.
    const std::string d = Document("5001", {"DP/FMS V5", "  DPS V2 \r\n", "Ristel Master"});
    EXPECT_EQ(Value(d, 0, NodeValue::FirmwareVersion), "DP/FMS V5");
    EXPECT_EQ(Value(d, 1, NodeValue::FirmwareVersion), "DPS V2");
    EXPECT_EQ(Value(d, 2, NodeValue::BoardDevice), "b2");
    EXPECT_EQ(Value(d, 1, NodeValue::ServiceDevice), "s1");
    EXPECT_EQ(Value(d, 0, NodeValue::DataDevice), "d0");
    EXPECT_EQ(Value(d, 2, NodeValue::SlaveInputDevice), "i2");
    EXPECT_EQ(Value(d, 1, NodeValue::SlaveOutputDevice), "o1");
    EXPECT_EQ(Value(d, 3, NodeValue::FirmwareVersion), "<missing>");
    EXPECT_EQ(Value(d, 65535, NodeValue::BoardDevice), "<missing>");
}

TEST(GatewayConfigTest, ValuesAreCutTo127Characters)
{
    const std::string d = Document("5001", {std::string(300, 'F')});
    // A 300-character value comes back as its first 127 characters.
    EXPECT_EQ(Value(d, 0, NodeValue::FirmwareVersion), std::string(127, 'F'));
    const std::string open = "<config><fieldbus><node><firmware version>DP/FMS";
    EXPECT_EQ(Value(open, 0, NodeValue::FirmwareVersion), "<missing>") << "no closing tag";
}

// The port text, the result expected for it, and the port left in the output.
struct PortCase {
    const char* name;
    const char* text;
    PortValue result;
    USHORT port;
};
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }
class GatewayPortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(GatewayPortTest, DevicePort)
{
    const PortCase& c = GetParam();
    const std::string d = Document(c.text, {"DP/FMS"});
    USHORT port = 0;
    EXPECT_EQ(DevicePort(d.data(), static_cast<ULONG>(d.size()), &port), c.result);
    // In every case the port stays 0 unless the result is Valid.
    EXPECT_EQ(port, c.port);
}

// Blanks around the number are allowed. A sign or an empty text counts as missing. Zero, 65536,
// very long digit runs and trailing letters count as out of range.
INSTANTIATE_TEST_SUITE_P(Values, GatewayPortTest,
                         ::testing::Values(PortCase{"Plain", "5001", PortValue::Valid, 5001},
                                           PortCase{"Blanks", " \t65535\r\n", PortValue::Valid, 65535},
                                           PortCase{"Sign", "+5001", PortValue::Missing, 0},
                                           PortCase{"Empty", "", PortValue::Missing, 0},
                                           PortCase{"Zero", "0", PortValue::OutOfRange, 0},
                                           PortCase{"TooLarge", "65536", PortValue::OutOfRange, 0},
                                           PortCase{"Huge", "99999999999999", PortValue::OutOfRange, 0},
                                           PortCase{"Trailing", "80x", PortValue::OutOfRange, 0}),
                         plat::testing::CaseName());

TEST(GatewayConfigTest, OperationModeFromTheFirmwareText)
{
    const struct {
        const char* text;
        bool known;
        ULONG mode;
    } cases[] = {
        {"PROFIBUS FIRMWARE FMS/DPV1 V5.21", true, 0}, {"PROFIBUS FIRMWARE DP/FMS V5.20", true, 0},
        {"Ristel Master V1.0", true, 6},               {"PROFIBUS DPS V2.1", true, 2},
        {"DP/FMS DPS", true, 0},                       {"Analyzer V1.0", false, 0},
        {"", false, 0},
    };
    // The mode starts at 99 and is checked only for known texts. For the unknown ones only the
    // return value is checked.
    for (const auto& c : cases) {
        ULONG mode = 99;
        EXPECT_EQ(OperationModeOf(c.text, &mode), c.known) << c.text;
        if (c.known) {
            EXPECT_EQ(mode, c.mode) << c.text;
        }
    }
}

// ---- Address text ----

struct AddressCase {
    const char* name;
    const char16_t* text;
    // The four address bytes in memory order.
    std::vector<UCHAR> bytes;   // empty: not an address
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
class GatewayAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(GatewayAddressTest, NetworkByteOrder)
{
    const AddressCase& c = GetParam();
    const std::u16string text = c.text;
    // The length passed includes the terminator.
    const ULONG address = ParseAddress(text.c_str(), static_cast<ULONG>(text.size() + 1));
    if (c.bytes.empty()) {
        EXPECT_EQ(address, kInvalidAddress);
        return;
    }
    UCHAR bytes[4];
    // The address's bytes in memory order are compared, and they must be in network byte order.
    std::memcpy(bytes, &address, 4);
    EXPECT_THAT(bytes, ElementsAreArray(c.bytes));
}

// The last part fills all the bytes left. "10.1.258" gives 10, 1, then 258 = 0x0102 in two bytes;
// "10.1" puts 1 in three bytes. A 0x prefix is hex and a leading 0 is octal, so 0250 is 168. "08"
// is not octal, and 16777216 (2^24) does not fit three bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, GatewayAddressTest,
    ::testing::Values(AddressCase{"FourDecimal", u"192.168.0.10", {0xC0, 0xA8, 0x00, 0x0A}},
                      AddressCase{"HexAndOctalParts", u"0xC0.0250.0.10", {0xC0, 0xA8, 0x00, 0x0A}},
                      AddressCase{"TwoParts", u"10.1", {0x0A, 0x00, 0x00, 0x01}},
                      AddressCase{"ThreeParts", u"10.1.258", {0x0A, 0x01, 0x01, 0x02}},
                      AddressCase{"OnePart", u"0x7F000001", {0x7F, 0x00, 0x00, 0x01}},
                      AddressCase{"EndsAtAColon", u"127.0.0.1:80", {0x7F, 0x00, 0x00, 0x01}},
                      AddressCase{"EndsAtABlank", u"127.0.0.1 ", {0x7F, 0x00, 0x00, 0x01}},
                      AddressCase{"FiveParts", u"1.2.3.4.5", {}}, AddressCase{"PartTooLarge", u"300.1.1.1", {}},
                      AddressCase{"SecondOfTwoTooLarge", u"1.16777216", {}}, AddressCase{"Empty", u"", {}},
                      AddressCase{"EmptyPart", u"1..2.3", {}}, AddressCase{"Letters", u"gateway", {}},
                      AddressCase{"BadOctal", u"08.1.1.1", {}}, AddressCase{"BareHexPrefix", u"0x.1.1.1", {}},
                      AddressCase{"TrailingText", u"1.2.3.4x", {}}),
    plat::testing::CaseName());

TEST(GatewayAddressTest, StopsAtTheEndOfItsBuffer)
{
    // There is no terminator: the length of 4 alone must end the parse, and "10.1" still gives
    // 10.0.0.1.
    const char16_t text[] = {u'1', u'0', u'.', u'1'};   // no terminator
    const ULONG address = ParseAddress(text, 4);
    UCHAR bytes[4];
    std::memcpy(bytes, &address, 4);
    EXPECT_THAT(bytes, ElementsAreArray({0x0A, 0x00, 0x00, 0x01}));
}

} // namespace
