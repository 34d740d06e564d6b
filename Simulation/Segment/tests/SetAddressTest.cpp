#include "Platform/Testing/TestNames.h"
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/Segment.h"
#include "Simulation/Segment/tests/TestHelpers.h"

#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <functional>

using namespace sim::segment;
using namespace sim::segment::testing;
using plat::clock::Milliseconds;

namespace {

constexpr uint8_t kOld = 126;
constexpr uint8_t kNew = 17;
constexpr uint16_t kIdent = 0x80A;

Segment* MakeSegment(Segment& segment)
{
    StationConfig c = MakeDpSlave(kOld, kIdent, 1, 1);
    c.dpv1 = true;
    segment.AddStation(c);
    segment.AddStation(MakeDpSlave(30, 0x1111, 1, 1));
    return &segment;
}

struct SsaCase {
    const char* name;
    std::function<void(Segment&)> prepare;
    uint8_t newAddress;
    uint16_t ident;
    LinkStatus expected;
};

void PrintTo(const SsaCase& c, std::ostream* os) { *os << c.name; }

class SetAddressCaseTest : public ::testing::TestWithParam<SsaCase> {};

TEST_P(SetAddressCaseTest, SlaveMovesOnlyWhenItAcceptsTheRequest)
{
    const SsaCase& c = GetParam();
    Segment segment;
    MakeSegment(segment);
    if (c.prepare)
        c.prepare(segment);
    EXPECT_EQ(segment.SetSlaveAddress(kMaster, kOld, c.newAddress, c.ident, false), c.expected);
    bool moved = c.expected == LinkStatus::Ok;
    EXPECT_EQ(segment.HasStation(kOld), !moved || c.newAddress == kOld);
    if (moved) {
        DpReply d = segment.ReadDiagnosis(kMaster, c.newAddress);
        ASSERT_EQ(d.status, LinkStatus::Ok);
        EXPECT_EQ(d.data[4] << 8 | d.data[5], kIdent);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetAddressCaseTest,
    ::testing::Values(
        SsaCase{"accepted", nullptr, kNew, kIdent, LinkStatus::Ok},
        SsaCase{"same_address", nullptr, kOld, kIdent, LinkStatus::Ok},
        SsaCase{"wrong_ident", nullptr, kNew, 0x80B, LinkStatus::NotActivated},
        SsaCase{"address_taken", nullptr, 30, kIdent, LinkStatus::UserError},
        SsaCase{"address_127", nullptr, 127, kIdent, LinkStatus::UserError},
        SsaCase{"in_data_exchange", [](Segment& s) { StartSlave(s, kOld); }, kNew, kIdent, LinkStatus::NotActivated},
        SsaCase{"silent", [](Segment& s) { s.SetAnswerMode(kOld, AnswerMode::Silent); }, kNew, kIdent,
                LinkStatus::NoAnswer},
        SsaCase{"not_supported",
                [](Segment& s) {
                    StationConfig c = MakeDpSlave(kOld, kIdent, 1, 1);
                    c.ssaSupported = false;
                    s.RemoveStation(kOld);
                    s.AddStation(c);
                },
                kNew, kIdent, LinkStatus::NotActivated}),
    plat::testing::CaseName());

TEST(SetAddressTest, NoAddressChangeLocksTheNewAddress)
{
    Segment segment;
    MakeSegment(segment);
    ASSERT_EQ(segment.SetSlaveAddress(kMaster, kOld, kNew, kIdent, true), LinkStatus::Ok);
    EXPECT_TRUE(segment.Snapshot(kNew)->addressLocked);
    EXPECT_EQ(segment.SetSlaveAddress(kMaster, kNew, 40, kIdent, false), LinkStatus::NotActivated);
    EXPECT_TRUE(segment.HasStation(kNew));
}

TEST(SetAddressTest, MoveEndsConnectionsAndDataExchange)
{
    Segment segment;
    MakeSegment(segment);
    uint32_t cr = segment.Initiate(kMaster, kOld).connection;
    ASSERT_EQ(segment.SetSlaveAddress(kMaster, kOld, kNew, kIdent, false), LinkStatus::Ok);
    EXPECT_EQ(segment.Read(cr, 0, 0, 1).outcome, Dpv1Outcome::Aborted);
    EXPECT_EQ(segment.Snapshot(kNew)->state, DpState::WaitPrm);
}

class SetAddressDelayTest : public plat::testing::VirtualTimeTest {};

TEST_F(SetAddressDelayTest, NewAddressAnswersAfterTheDelay)
{
    Segment segment;
    MakeSegment(segment);
    segment.SetAddressChangeDelay(kOld, Milliseconds(300));
    ASSERT_EQ(segment.SetSlaveAddress(kMaster, kOld, kNew, kIdent, false), LinkStatus::Ok);
    EXPECT_EQ(segment.Snapshot(kOld)->pendingAddress, kNew);

    // Restarting: neither address answers, and the new one is spoken for.
    EXPECT_EQ(segment.ReadDiagnosis(kMaster, kOld).status, LinkStatus::NoAnswer);
    EXPECT_EQ(segment.ReadDiagnosis(kMaster, kNew).status, LinkStatus::NoAnswer);
    EXPECT_FALSE(segment.AddStation(MakeDpSlave(kNew, 1, 0, 0)));
    plat::clock::Advance(Milliseconds(299));
    EXPECT_EQ(segment.ReadDiagnosis(kMaster, kNew).status, LinkStatus::NoAnswer);
    plat::clock::Advance(Milliseconds(1));
    EXPECT_EQ(segment.ReadDiagnosis(kMaster, kNew).status, LinkStatus::Ok);
    EXPECT_FALSE(segment.HasStation(kOld));
}

} // namespace
