#include "Platform/Testing/TestNames.h"
#include "Simulation/Segment/Description.h"
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/PaDevice.h"
#include "Simulation/Segment/Segment.h"

#include <gtest/gtest.h>

using namespace sim::segment;

namespace {

StationConfig ParseOne(const std::string& text)
{
    std::string error;
    std::optional<std::vector<StationConfig>> stations = ParseDescription(text, &error);
    EXPECT_TRUE(stations) << text << ": " << error;
    if (!stations || stations->size() != 1) {
        ADD_FAILURE() << text << ": expected one station";
        return {};
    }
    return stations->front();
}

TEST(DescriptionTest, DpSlaveWithLengths)
{
    StationConfig c = ParseOne("3 dp ident=0x1234 in=4 out=2");
    EXPECT_EQ(c.address, 3);
    EXPECT_EQ(c.type, StationType::DpSlave);
    EXPECT_EQ(c.ident, 0x1234);
    EXPECT_EQ(c.config, (Bytes{0x13, 0x21}));
    EXPECT_FALSE(c.dpv1);
}

TEST(DescriptionTest, DpSlaveWithEveryKey)
{
    StationConfig c = ParseOne("4 dp ident=2069 cfg=0x13,0x23 inputs=01020304 diag=AA,bb dpv1 maxlen=100 c2=1 "
                               "ssa=no ssadelay=200 obj=0/1:0A0B obj=0x10/255: negative=rr");
    EXPECT_EQ(c.ident, 2069);
    EXPECT_EQ(c.config, (Bytes{0x13, 0x23}));
    EXPECT_EQ(c.inputs, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(c.extDiag, (Bytes{0xAA, 0xBB}));
    EXPECT_TRUE(c.dpv1);
    EXPECT_EQ(c.maxLenDataUnit, 100);
    EXPECT_EQ(c.c2Connections, 1);
    EXPECT_FALSE(c.ssaSupported);
    EXPECT_EQ(c.ssaDelay, plat::clock::Milliseconds(200));
    ASSERT_EQ(c.objects.size(), 2u);
    EXPECT_EQ(c.objects[0].data, (Bytes{0x0A, 0x0B}));
    EXPECT_EQ(c.objects[1].slot, 16);
    EXPECT_EQ(c.objects[1].index, 255);
    EXPECT_TRUE(c.objects[1].data.empty());
    EXPECT_EQ(c.answer, AnswerMode::Negative);
    EXPECT_EQ(c.negativeStatus, LinkStatus::NoResource);
}

TEST(DescriptionTest, SpecialIdentifiersCount)
{
    StationConfig c = ParseOne("5 dp ident=1 cfg=40C3 in=8 out=0");
    EXPECT_EQ(c.config, (Bytes{0x40, 0xC3}));
    EXPECT_EQ(ParseOne("5 dp ident=1 cfg=4083,23 in=4 out=4").config.size(), 3u);
}

TEST(DescriptionTest, PaDeviceDefaultsAndTexts)
{
    StationConfig c = ParseOne("10 pa");
    EXPECT_EQ(c.type, StationType::PaDevice);
    EXPECT_EQ(c.ident, kPaProfileIdent);
    EXPECT_TRUE(c.dpv1);
    EXPECT_EQ(c.config, Bytes{0x94});

    c = ParseOne("11 pa ident=0x9701 device=\"PT 100\" manufacturer=42 obj=0/41:01");
    EXPECT_EQ(c.ident, 0x9701);
    auto find = [&c](uint8_t slot, uint8_t index) -> Bytes {
        for (const Dpv1Object& o : c.objects)
            if (o.slot == slot && o.index == index)
                return o.data;
        return {};
    };
    std::string deviceId = "PT 100          ";
    EXPECT_EQ(find(kPaPhysicalBlockSlot, kPaPhysicalBlockIndex + pb::kDeviceId), Bytes(deviceId.begin(), deviceId.end()));
    EXPECT_EQ(find(kPaPhysicalBlockSlot, kPaPhysicalBlockIndex + pb::kDeviceManId), (Bytes{0, 42}));
    EXPECT_EQ(find(0, 41), Bytes{1});   // replaces the builder's HW_WRITE_PROTECTION object
}

TEST(DescriptionTest, OtherStationKinds)
{
    StationConfig m = ParseOne("1 master state=ready");
    EXPECT_EQ(m.type, StationType::Master);
    EXPECT_EQ(m.fdlState, FdlState::ActiveReady);
    StationConfig f = ParseOne("20 fdl silent");
    EXPECT_EQ(f.type, StationType::PassiveFdl);
    EXPECT_EQ(f.answer, AnswerMode::Silent);
}

TEST(DescriptionTest, LinesSemicolonsAndComments)
{
    std::string error;
    auto stations = ParseDescription("# a bus\n"
                                     "3 dp ident=1 in=1 ; 4 dp ident=2 out=1  # two on a line\n"
                                     "\n"
                                     "  \t\r\n"
                                     "10 pa tag=\"a;b#c\"\r\n",
                                     &error);
    ASSERT_TRUE(stations) << error;
    ASSERT_EQ(stations->size(), 3u);
    EXPECT_EQ((*stations)[1].address, 4);
    EXPECT_EQ((*stations)[2].address, 10);
    EXPECT_TRUE(ParseDescription("", &error)->empty());
}

struct BadCase {
    const char* text;
    const char* error;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.text; }

class DescriptionErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(DescriptionErrorTest, RejectedWithAClearMessage)
{
    std::string error;
    EXPECT_FALSE(ParseDescription(GetParam().text, &error));
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DescriptionErrorTest,
    ::testing::Values(
        BadCase{"3", "line 1: station 3: expected an address and a station type"},
        BadCase{"3 dpx", "line 1: station 3: unknown station type \"dpx\" (dp, pa, master, fdl)"},
        BadCase{"127 dp ident=1", "line 1: station 127: address out of range 0..126"},
        BadCase{"x3 dp ident=1", "line 1: station x3: address: \"x3\" is not a number"},
        BadCase{"3 dp in=1", "line 1: station 3: ident missing"},
        BadCase{"3 dp ident=0x10000", "line 1: station 3: ident out of range 0..65535"},
        BadCase{"3 dp ident=abc", "line 1: station 3: ident: \"abc\" is not a number"},
        BadCase{"3 dp ident=1 in=245", "line 1: station 3: in out of range 0..244"},
        BadCase{"3 dp ident=1 cfg=13 in=2", "line 1: station 3: in=2 but cfg has 4 input bytes"},
        BadCase{"3 dp ident=1 cfg=13 out=1", "line 1: station 3: out=1 but cfg has 0 output bytes"},
        BadCase{"3 dp ident=1 cfg=4", "line 1: station 3: cfg: bytes are written as pairs of hex digits"},
        BadCase{"3 dp ident=1 cfg=4G", "line 1: station 3: cfg: \"4G\" is not hex"},
        BadCase{"3 dp ident=1 cfg=40", "line 1: station 3: cfg: identifiers run past their end"},
        BadCase{"3 dp ident=1 foo=1", "line 1: station 3: unknown key \"foo\" for this station type"},
        BadCase{"3 master ident=1", "line 1: station 3: unknown key \"ident\" for this station type"},
        BadCase{"3 dp ident=1 device=x", "line 1: station 3: unknown key \"device\" for this station type"},
        BadCase{"3 dp ident=1 ident=2", "line 1: station 3: ident given twice"},
        BadCase{"3 dp ident=1\n\n3 dp ident=2", "line 3: station 3: address given twice"},
        BadCase{"3 dp ident=1; 4 dp ident=2; 3 fdl", "line 1: station 3: address given twice"},
        BadCase{"3 pa device=\"abc", "line 1: the quote is not closed"},
        BadCase{"3 pa device=\"abc\ndef\"", "line 1: the quote is not closed"},
        BadCase{"3 dp ident=1 dpv1=maybe", "line 1: station 3: dpv1: expected yes or no"},
        BadCase{"3 dp ident=1 in=1 inputs=0102",
                "line 1: station 3: more input data than the configuration's 1 input bytes"},
        BadCase{"3 dp ident=1 obj=1:00", "line 1: station 3: obj: expected <slot>/<index>:<hex bytes>"},
        BadCase{"3 dp ident=1 obj=1/256:00", "line 1: station 3: obj index out of range 0..255"},
        BadCase{"3 dp ident=1 maxlen=0", "line 1: station 3: maximum DPV1 data unit must be 1..240"},
        BadCase{"3 dp ident=1 diag=" "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                "00",
                "line 1: station 3: extended diagnosis longer than 238 bytes"},
        BadCase{"1 master state=up", "line 1: station 1: state: expected inring, ready or notready"},
        BadCase{"3 dp ident=1 negative=0x100", "line 1: station 3: negative out of range 0..255"}),
    plat::testing::CaseName());

TEST(DescriptionLoadTest, LoadIsAllOrNothing)
{
    Segment segment;
    ASSERT_TRUE(segment.AddStation(MakeDpSlave(4, 9, 1, 1)));
    std::string why;
    EXPECT_FALSE(segment.Load("3 dp ident=1; 4 dp ident=2", &why));
    EXPECT_EQ(why, "address 4 in use");
    EXPECT_FALSE(segment.HasStation(3));
    EXPECT_FALSE(segment.Load("3 dp", &why));
    EXPECT_EQ(why, "line 1: station 3: ident missing");

    ASSERT_TRUE(segment.Load("3 dp ident=0x1234 in=4 out=2; 10 pa; 1 master", &why)) << why;
    EXPECT_EQ(segment.Addresses(), (std::vector<uint8_t>{1, 3, 4, 10}));
    EXPECT_EQ(segment.Snapshot(3)->inputs.size(), 4u);
}

} // namespace
