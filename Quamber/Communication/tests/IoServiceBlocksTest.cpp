// The bytes of every request the channel builds, the bus parameters that go
// into FMB_SET_BUSPARAMETER, and how much of a confirmation or indication
// the channel may read.
#include "Quamber/Communication/IoServiceBlocks.h"

#include "Platform/Base/WideString.h"

#include <gmock/gmock.h>
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<UCHAR>;
using ::testing::ElementsAreArray;

// Copies the first length bytes of the block's memory as laid out, so the comparison sees the
// exact bytes written to the device.
Bytes BlockBytes(const dp_service_block& block, ULONG length)
{
    const auto* p = reinterpret_cast<const UCHAR*>(&block);
    return Bytes(p, p + length);
}

// A request's header: reference, layer, service, primitive 0, tag 0, result 0.
Bytes Header(UCHAR layer, UCHAR service, USHORT cr = 0)
{
    // The communication reference goes low byte first: cr 0x0105 gives 0x05, 0x01.
    return {UCHAR(cr), UCHAR(cr >> 8), layer, service, 0, 0, 0, 0};
}

// Takes the first vector by value, so the result is built in that copy and returned.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct RequestCase {
    const char* name;
    std::function<ULONG(dp_service_block&)> build;
    Bytes expected;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestLayoutTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestLayoutTest, BuildsTheDocumentedBytes)
{
    dp_service_block block;
    // Fills the block with 0xEE first, so any byte the builder neither writes nor clears shows up,
    // either among the checked bytes or as a nonzero tail.
    std::memset(&block, 0xEE, sizeof block);
    const ULONG length = GetParam().build(block);
    // The returned length is the number of bytes to write to the device, so it must match the
    // expected layout exactly.
    ASSERT_EQ(length, GetParam().expected.size());
    EXPECT_THAT(BlockBytes(block, length), ElementsAreArray(GetParam().expected));
    // Nothing of an earlier block is left behind the new one.
    for (ULONG i = length; i < sizeof block; ++i)
        ASSERT_EQ(reinterpret_cast<const UCHAR*>(&block)[i], 0) << i;
}

const Bytes kMac6 = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};

// Data of DP_INIT_MASTER: two leading bytes, a 32-byte text field padded with spaces (data bytes 2
// to 33), then six trailing bytes, 40 in all.
Bytes InitMasterData()
{
    Bytes d = {1, 0xFF, 'C', 'O', 'R', 'V', 'A', 'N', 'E'};
    d.resize(2 + 32, ' ');
    return Concat(d, {0x00, 0x03, 0, 0, 0, 0});
}

Bytes ConfigurationData()
{
    // There are 46 data bytes after the 8-byte header. The comments give each 16-bit value by its
    // offset in the whole block, so d[1] = 0xFF makes 0xFF00 at block offset 8.
    Bytes d(46, 0);
    d[1] = 0xFF;   // 0xFF00 at 8
    d[4] = 0x08;   // 0x0008 at 12
    d[6] = 0xFF;   // 0x00FF at 14
    d[33] = 0x06;  // 0x0600 at 40
    d[36] = 0x42;  // 0x0042 at 44
    d[38] = 0x20;  // 0x0020 at 46
    return d;
}

// Each length is header plus data: DpRead is 8 + 4 = 12 bytes, DpWrite 8 + 4 + 3 = 15, and
// DpInitiate without MACs 8 + 20 = 28. The send time-out is little-endian (4000 = 0x0FA0 gives
// 0xA0, 0x0F), while the ident of DpSetSlaveAdd goes high byte first (0x1234 gives 0x12, 0x34).
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestLayoutTest,
    ::testing::Values(
        RequestCase{"FmbSetConfiguration", [](auto& b) { return BuildFmbSetConfiguration(b); },
                    Concat(Header(LAYER_FMB, FMB_SET_CONFIGURATION), ConfigurationData())},
        RequestCase{"FmbExit", [](auto& b) { return BuildFmbExit(b); }, Header(LAYER_FMB, FMB_EXIT)},
        RequestCase{"DpInitMaster", [](auto& b) { return BuildDpInitMaster(b, 1); },
                    Concat(Header(LAYER_DP, DP_INIT_MASTER), InitMasterData())},
        RequestCase{"DpActParamLocStop", [](auto& b) { return BuildDpActParamLoc(b, DP_MASTER_STOP); },
                    Concat(Header(LAYER_DP, DP_ACT_PARAM_LOC), {0, 0x80, 0x40, 0})},
        RequestCase{"DpExitMaster", [](auto& b) { return BuildDpExitMaster(b); }, Header(LAYER_DP, DP_EXIT_MASTER)},
        RequestCase{"DpSlaveDiag", [](auto& b) { return BuildDpSlaveDiag(b, 7); },
                    Concat(Header(LAYER_DP, DP_SLAVE_DIAG), {7, 0})},
        RequestCase{"DpSetSlaveAddIdentBigEndian", [](auto& b) { return BuildDpSetSlaveAdd(b, 3, 20, 0x1234); },
                    Concat(Header(LAYER_DP, DP_SET_SLAVE_ADD), {3, 0, 0, 0, 20, 0x12, 0x34, 0})},
        RequestCase{"DpInitiateWithoutMacs", [](auto& b) { return BuildDpInitiate(b, 5, 10, 4000, {}, {}); },
                    Concat(Header(LAYER_DP, DP_INITIATE, 5),
                           {10, 0, 0, 0, 0xA0, 0x0F, 1, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0})},
        RequestCase{"DpInitiateWithSourceMac",
                    [](auto& b) {
                        // The source side has API 1, SCL 2 and a six-byte MAC, so its length byte
                        // becomes 2 + 6 = 8. The MAC follows the source API and SCL, then come the
                        // destination's API 3 and SCL 4. The time-out 300 = 0x012C travels as
                        // 0x2C, 0x01, and the block is 8 + 18 + 6 + 2 = 34 bytes.
                        return BuildDpInitiate(b, 5, 10, 300, {.api = 1, .scl = 2, .mac = kMac6.data(), .macLength = 6},
                                               {.api = 3, .scl = 4});
                    },
                    Concat(Concat(Header(LAYER_DP, DP_INITIATE, 5),
                                  {10, 0, 0, 0, 0x2C, 0x01, 1, 0, 0, 0, 0, 0, 1, 8, 0, 2, 1, 2}),
                           Concat(kMac6, {3, 4}))},
        RequestCase{"DpRead", [](auto& b) { return BuildDpRead(b, 0x105, 1, 16, 240); },
                    Concat(Header(LAYER_DP, DP_READ, 0x105), {0, 1, 16, 240})},
        RequestCase{"DpWrite",
                    [](auto& b) {
                        const UCHAR data[] = {9, 8, 7};
                        // Three data bytes for slot 0, index 18; the length byte 3 comes just
                        // before them.
                        return BuildDpWrite(b, 5, 0, 18, data, 3);
                    },
                    Concat(Header(LAYER_DP, DP_WRITE, 5), {0, 0, 18, 3, 9, 8, 7})},
        RequestCase{"DpAbort", [](auto& b) { return BuildDpAbort(b, 5); }, Concat(Header(LAYER_DP, DP_ABORT, 5), {0, 0})}),
    plat::testing::CaseName());

TEST(RequestLayoutTest, InitiateHoldsTwoMacAddressesOfAtMost100Bytes)
{
    const Bytes mac100(100, 0x5A), mac101(101, 0x5A);
    dp_service_block block;
    // Both MACs are at the 100-byte maximum. Each address part is API, SCL and MAC, 2 + 100 = 102
    // bytes, so the block is 8 + 16 + 102 + 102 = 228.
    const ULONG full = BuildDpInitiate(block, 1, 10, 4000, {.mac = mac100.data(), .macLength = 100},
                                       {.mac = mac100.data(), .macLength = 100});
    EXPECT_EQ(full, 228u);
    EXPECT_EQ(block.data[13], 102);   // S_Len
    EXPECT_EQ(block.data[15], 102);   // D_Len
    // One byte over the maximum on either side, or a nonzero length with a null MAC pointer,
    // builds nothing and returns 0.
    EXPECT_EQ(BuildDpInitiate(block, 1, 10, 4000, {.mac = mac101.data(), .macLength = 101}, {}), 0u);
    EXPECT_EQ(BuildDpInitiate(block, 1, 10, 4000, {}, {.mac = mac101.data(), .macLength = 101}), 0u);
    EXPECT_EQ(BuildDpInitiate(block, 1, 10, 4000, {.mac = nullptr, .macLength = 6}, {}), 0u);
}

TEST(RequestLayoutTest, ValuesOutsideTheirRangesBuildNothing)
{
    dp_service_block block;
    const UCHAR data[241] = {};
    // 127 is past the highest station address 126 for every station argument, and 241 bytes is
    // past the 240-byte data limit of read and write.
    EXPECT_EQ(BuildDpSlaveDiag(block, 127), 0u);
    EXPECT_EQ(BuildDpSetSlaveAdd(block, 127, 3, 1), 0u);
    EXPECT_EQ(BuildDpSetSlaveAdd(block, 3, 127, 1), 0u);
    EXPECT_EQ(BuildDpInitiate(block, 1, 127, 4000, {}, {}), 0u);
    EXPECT_EQ(BuildDpInitMaster(block, 127), 0u);
    EXPECT_EQ(BuildDpRead(block, 1, 0, 0, 241), 0u);
    EXPECT_EQ(BuildDpWrite(block, 1, 0, 0, data, 241), 0u);
    // At exactly 240 bytes the write fits: 8 header + 4 fixed + 240 data = 252.
    EXPECT_EQ(BuildDpWrite(block, 1, 0, 0, data, 240), 252u);
}

// ---- Bus parameters ----

TEST(BusParametersTest, BaudRateCodes)
{
    const UCHAR expected[] = {0, 1, 11, 2, 3, 4, 6, 7, 8, 9};
    // The loop indexes expected by the enum value, so the rates must run 0 to 9 in table order.
    for (LONG rate = ioBaudRate9k6; rate <= ioBaudRate12m; ++rate) {
        UCHAR code = 0xEE;
        ASSERT_TRUE(IoBaudRateCode(rate, code)) << rate;
        EXPECT_EQ(code, expected[rate]) << rate;
    }
    // Rates outside 0 to 9 return false and leave the output byte as it was (0xEE).
    UCHAR code = 0xEE;
    EXPECT_FALSE(IoBaudRateCode(-1, code));
    EXPECT_FALSE(IoBaudRateCode(10, code));
    EXPECT_EQ(code, 0xEE);
}

TEST(BusParametersTest, FdlRecordCarriesEveryValue)
{
    // All eleven fields are set within their ranges, and the check must pass before the record is
    // built.
    TdtmBusParameters p;
    p.MasterAddress = 2;
    p.BaudRate = ioBaudRate45k45;
    p.HighestAddress = 100;
    p.MaxRetryCount = 3;
    p.GapUpdateRate = 6;
    p.SlotTime = 640;
    p.QuietTime = 5;
    p.TargetRotationTime = 70000;
    p.SetupTime = 95;
    p.MinDelay = 11;
    p.MaxDelay = 400;
    ASSERT_TRUE(IoCheckBusParameters(p));
    dp_service_block block;
    // FMB_SET_BUSPARAMETER is 8 header bytes plus 20 record bytes. Multi-byte values are
    // little-endian: slot time 640 = 0x0280, max delay 400 = 0x0190, and target rotation time
    // 70000 = 0x011170 fills four bytes as 0x70, 0x11, 0x01, 0.
    ASSERT_EQ(BuildFmbSetBusParameter(block, IoFdlBusParameters(p)), 28u);
    EXPECT_THAT(BlockBytes(block, 28),
                ElementsAreArray(Concat(Header(LAYER_FMB, FMB_SET_BUSPARAMETER),
                                        {2, 0xFF, 11, 0, 0x80, 0x02, 11, 0, 0x90, 0x01, 5, 95, 0x70, 0x11, 0x01, 0,
                                         6, 0xFF, 100, 3})));
}

struct RangeCase {
    const char* name;
    LONG TdtmBusParameters::*field;
    LONG low;
    LONG high;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class BusParameterRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(BusParameterRangeTest, OutsideItsRangeIsNamed)
{
    const RangeCase& c = GetParam();
    // Every other field keeps the default of TdtmBusParameters, so both ends passing also shows
    // that those defaults are in range.
    for (LONG value : {c.low, c.high}) {
        TdtmBusParameters p;
        p.*c.field = value;
        EXPECT_TRUE(IoCheckBusParameters(p)) << value;
    }
    // One step beyond either end must fail, and the check names the offending field; that name is
    // compared as UTF-16 against the case name.
    for (LONG value : {c.low - 1, c.high + 1}) {
        TdtmBusParameters p;
        p.*c.field = value;
        LPCWSTR name = nullptr;
        EXPECT_FALSE(IoCheckBusParameters(p, &name)) << value;
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::u16string(name), plat::Utf8ToUtf16(c.name));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BusParameterRangeTest,
    ::testing::Values(RangeCase{"MasterAddress", &TdtmBusParameters::MasterAddress, 0, 126},
                      RangeCase{"BaudRate", &TdtmBusParameters::BaudRate, 0, 9},
                      RangeCase{"HighestAddress", &TdtmBusParameters::HighestAddress, 1, 126},
                      RangeCase{"MaxRetryCount", &TdtmBusParameters::MaxRetryCount, 0, 7},
                      RangeCase{"GapUpdateRate", &TdtmBusParameters::GapUpdateRate, 1, 100},
                      RangeCase{"SlotTime", &TdtmBusParameters::SlotTime, 37, 16383},
                      RangeCase{"QuietTime", &TdtmBusParameters::QuietTime, 0, 255},
                      RangeCase{"TargetRotationTime", &TdtmBusParameters::TargetRotationTime, 256, 16776960},
                      RangeCase{"SetupTime", &TdtmBusParameters::SetupTime, 1, 255},
                      RangeCase{"MinDelay", &TdtmBusParameters::MinDelay, 11, 1023},
                      RangeCase{"MaxDelay", &TdtmBusParameters::MaxDelay, 37, 65535}),
    plat::testing::CaseName());

// The default rows of every baud rate pass the check.
TEST(BusParametersTest, DefaultRowsAreInRange)
{
    // Retry count, gap update factor, slot time, quiet time, target rotation
    // time, setup time, min and max station delay.
    const LONG rows[10][8] = {
        {1, 2, 100, 0, 1000, 1, 11, 60},          {1, 4, 100, 0, 1000, 1, 11, 60},
        {1, 6, 640, 0, 10000, 95, 11, 400},       {1, 10, 4000, 0, 85000, 250, 450, 1000},
        {1, 20, 100, 0, 10000, 1, 11, 60},        {1, 30, 200, 0, 100000, 1, 11, 100},
        {1, 50, 300, 0, 100000, 1, 11, 150},      {2, 100, 400, 3, 1000000, 4, 11, 250},
        {3, 100, 600, 6, 1000000, 8, 11, 450},    {4, 100, 1000, 9, 1000000, 16, 11, 800},
    };
    for (LONG rate = 0; rate < 10; ++rate) {
        const LONG* r = rows[rate];
        // Master 0, highest address 126, then the row's eight values, in the field order of the
        // aggregate initialization.
        TdtmBusParameters p{0, rate, 126, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
        EXPECT_TRUE(IoCheckBusParameters(p)) << rate;
    }
}

// ---- Reading confirmations and indications ----

struct MinimumCase {
    const char* name;
    UCHAR layer;
    UCHAR service;
    UCHAR primitive;
    SHORT result;
    ULONG minimum;
};

void PrintTo(const MinimumCase& c, std::ostream* os) { *os << c.name; }

class MinimumSizeTest : public ::testing::TestWithParam<MinimumCase> {};

TEST_P(MinimumSizeTest, IsTheDocumentedOne)
{
    // Only layer, service, primitive and result are set; the rest of the header is zeroed.
    service_descr h{};
    h.layer = GetParam().layer;
    h.service = GetParam().service;
    h.primitive = GetParam().primitive;
    h.result = GetParam().result;
    EXPECT_EQ(IoMinimumResponseSize(h), GetParam().minimum);
}

// Minimum sizes include the 8-byte header. A result of 1 makes the DP_INITIATE and DP_SLAVE_DIAG
// confirmations shorter: 14 bytes instead of 22 and 20.
INSTANTIATE_TEST_SUITE_P(
    Blocks, MinimumSizeTest,
    ::testing::Values(MinimumCase{"InitiatePositive", LAYER_DP_USR, DP_INITIATE, PRIMITIVE_CON, 0, 22},
                      MinimumCase{"InitiateNegative", LAYER_DP_USR, DP_INITIATE, PRIMITIVE_CON, 1, 14},
                      MinimumCase{"ReadPositive", LAYER_DP_USR, DP_READ, PRIMITIVE_CON, 0, 14},
                      MinimumCase{"ReadNegative", LAYER_DP_USR, DP_READ, PRIMITIVE_CON, -3, 14},
                      MinimumCase{"WritePositive", LAYER_DP_USR, DP_WRITE, PRIMITIVE_CON, 0, 14},
                      MinimumCase{"SlaveDiagPositive", LAYER_DP_USR, DP_SLAVE_DIAG, PRIMITIVE_CON, 0, 20},
                      MinimumCase{"SlaveDiagNegative", LAYER_DP_USR, DP_SLAVE_DIAG, PRIMITIVE_CON, 1, 14},
                      MinimumCase{"SetSlaveAdd", LAYER_DP_USR, DP_SET_SLAVE_ADD, PRIMITIVE_CON, 1, 12},
                      MinimumCase{"AbortIndication", LAYER_DP_USR, DP_ABORT, PRIMITIVE_IND, 0, 14},
                      MinimumCase{"ActParamLocIndication", LAYER_DP_USR, DP_ACT_PARAM_LOC, PRIMITIVE_IND, 0, 12},
                      MinimumCase{"ActParamLocConfirmation", LAYER_DP_USR, DP_ACT_PARAM_LOC, PRIMITIVE_CON, 0, 8},
                      MinimumCase{"Fm2Event", LAYER_FMB_USR, FMB_FM2_EVENT, PRIMITIVE_IND, 0, 10},
                      MinimumCase{"FmbExit", LAYER_FMB_USR, FMB_EXIT, PRIMITIVE_CON, 0, 8}),
    plat::testing::CaseName());

TEST(ResponseTest, ReadsOnlyTheBytesRead)
{
    // A positive DP_READ confirmation on reference 0x0105 with n = 4.
    Bytes bytes = {0x05, 0x01, LAYER_DP_USR, DP_READ, PRIMITIVE_CON, 0, 0, 0, 0, 0, 10, 1, 0, 4, 1, 2, 3, 4};
    // The reference bytes are 0x05, 0x01, yet CommRef() is 5, so only the first byte counts. Bytes
    // 8 to 13 hold the dp_read_write_con record ending in n = 4, followed by four data bytes, 18
    // in all.
    const TioResponse full(bytes.data(), ULONG(bytes.size()));
    EXPECT_EQ(full.CommRef(), 5);
    EXPECT_TRUE(full.Positive());
    ASSERT_NE(full.Data<dp_read_write_con>(), nullptr);
    EXPECT_EQ(full.Data<dp_read_write_con>()->length, 4);
    EXPECT_NE(full.DataBytes(sizeof(dp_read_write_con), 4), nullptr);

    // 17 bytes meet the 14-byte minimum of header and record, but the four data bytes would need
    // 14 + 4 = 18.
    const TioResponse cut(bytes.data(), 17);
    EXPECT_TRUE(cut.HasMinimumSize());
    EXPECT_EQ(cut.DataBytes(sizeof(dp_read_write_con), 4), nullptr) << "the data would run past the block";

    const TioResponse empty(bytes.data(), 14);
    EXPECT_NE(empty.DataBytes(sizeof(dp_read_write_con), 0), nullptr) << "n = 0 fits in 14 bytes";

    // 13 bytes are below the minimum, so no record is handed out. A huge offset plus a length must
    // fail instead of wrapping round to a small sum.
    const TioResponse shortOne(bytes.data(), 13);
    EXPECT_FALSE(shortOne.HasMinimumSize());
    EXPECT_EQ(shortOne.Data<dp_read_write_con>(), nullptr);
    EXPECT_EQ(shortOne.DataBytes(0xFFFFFFF0u, 0x20), nullptr) << "no wrap";
}

} // namespace
