#include "Platform/Testing/TestNames.h"
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/Segment.h"
#include "Simulation/Segment/tests/TestHelpers.h"

#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

using namespace sim::segment;
using namespace sim::segment::testing;
using plat::clock::Milliseconds;

namespace {

constexpr uint8_t kSlave = 3;
constexpr uint16_t kIdent = 0x1234;

class DpSlaveTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(segment.AddStation(MakeDpSlave(kSlave, kIdent, 4, 2))); }
    Bytes Diag(uint8_t master = kMaster) { return segment.ReadDiagnosis(master, kSlave).data; }

    Segment segment;
};

TEST_F(DpSlaveTest, FreshSlaveAsksForParameters)
{
    EXPECT_EQ(Diag(), (Bytes{diag::kStationNotReady, diag::kPrmReq | diag::kAlwaysSet, 0, kNoMaster, 0x12, 0x34}));
}

TEST_F(DpSlaveTest, ParametersConfigurationAndDataExchange)
{
    EXPECT_EQ(segment.SetParameters(kMaster, kSlave, Prm(kIdent)), LinkStatus::Ok);
    EXPECT_EQ(segment.Snapshot(kSlave)->state, DpState::WaitCfg);
    EXPECT_EQ(segment.CheckConfig(kMaster, kSlave, {0x13, 0x21}), LinkStatus::Ok);
    EXPECT_EQ(Diag(), (Bytes{0, diag::kAlwaysSet, 0, kMaster, 0x12, 0x34}));

    ASSERT_TRUE(segment.SetInputs(kSlave, {1, 2, 3, 4}));
    DpReply reply = segment.DataExchange(kMaster, kSlave, {0xAA, 0x55});
    EXPECT_EQ(reply.status, LinkStatus::Ok);
    EXPECT_EQ(reply.data, (Bytes{1, 2, 3, 4}));
    StationSnapshot s = *segment.Snapshot(kSlave);
    EXPECT_EQ(s.state, DpState::DataExchange);
    EXPECT_EQ(s.outputs, (Bytes{0xAA, 0x55}));
    EXPECT_EQ(s.lastPrm, Prm(kIdent));
    EXPECT_EQ(segment.ReadOutputs(7, kSlave).data, (Bytes{0xAA, 0x55}));
    EXPECT_EQ(segment.GetConfig(7, kSlave).data, (Bytes{0x13, 0x21}));
    EXPECT_FALSE(segment.SetInputs(kSlave, {1, 2}));   // the configured length only
}

struct StartupFault {
    const char* name;
    Bytes prm;
    Bytes cfg;
    uint8_t status1;
    uint8_t status2;
    uint8_t masterByte;
};

void PrintTo(const StartupFault& f, std::ostream* os) { *os << f.name; }

class DpSlaveStartupFaultTest : public DpSlaveTest, public ::testing::WithParamInterface<StartupFault> {};

TEST_P(DpSlaveStartupFaultTest, DiagnosisShowsTheFaultAndDataExchangeIsRefused)
{
    const StartupFault& f = GetParam();
    if (!f.prm.empty())
        segment.SetParameters(kMaster, kSlave, f.prm);
    segment.CheckConfig(kMaster, kSlave, f.cfg);
    Bytes d = Diag();
    EXPECT_EQ(d[0], f.status1) << f.name;
    EXPECT_EQ(d[1], f.status2) << f.name;
    EXPECT_EQ(d[3], f.masterByte) << f.name;
    EXPECT_EQ(segment.DataExchange(kMaster, kSlave, {0, 0}).status, LinkStatus::NotActivated) << f.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DpSlaveStartupFaultTest,
    ::testing::Values(
        StartupFault{"wrong ident", Prm(0x4321), {0x13, 0x21}, diag::kStationNotReady | diag::kPrmFault,
                     diag::kPrmReq | diag::kAlwaysSet, kNoMaster},
        StartupFault{"short parameters", {prm::kLockReq, 0, 0, 11, 0x12}, {0x13, 0x21},
                     diag::kStationNotReady | diag::kPrmFault, diag::kPrmReq | diag::kAlwaysSet, kNoMaster},
        StartupFault{"wrong configuration", Prm(kIdent), {0x13, 0x20}, diag::kStationNotReady | diag::kCfgFault,
                     diag::kPrmReq | diag::kAlwaysSet, kMaster},
        StartupFault{"configuration without parameters", {}, {0x13, 0x21}, diag::kStationNotReady,
                     diag::kPrmReq | diag::kAlwaysSet, kNoMaster},
        StartupFault{"parameters without lock", Prm(kIdent, 0), {0x13, 0x21}, diag::kStationNotReady,
                     diag::kPrmReq | diag::kAlwaysSet, kNoMaster}),
    plat::testing::CaseName());

TEST_F(DpSlaveTest, GoodParametersClearAnEarlierFault)
{
    segment.SetParameters(kMaster, kSlave, Prm(kIdent));
    segment.CheckConfig(kMaster, kSlave, {0x10});
    ASSERT_TRUE(Diag()[0] & diag::kCfgFault);
    StartSlave(segment, kSlave);
    EXPECT_EQ(Diag()[0], 0);
}

TEST_F(DpSlaveTest, SecondMasterIsLockedOutUntilTheOwnerUnlocks)
{
    constexpr uint8_t kOther = 5;
    StartSlave(segment, kSlave);
    EXPECT_EQ(segment.SetParameters(kOther, kSlave, Prm(kIdent)), LinkStatus::Ok);   // acknowledged, not taken
    EXPECT_EQ(Diag(kOther)[0], diag::kMasterLock);
    EXPECT_EQ(Diag(kOther)[3], kMaster);
    EXPECT_EQ(Diag(kMaster)[0], 0);
    EXPECT_EQ(segment.DataExchange(kOther, kSlave, {0, 0}).status, LinkStatus::NotActivated);
    EXPECT_EQ(segment.Snapshot(kSlave)->state, DpState::DataExchange);

    segment.SetParameters(kMaster, kSlave, Prm(kIdent, prm::kUnlockReq));
    EXPECT_EQ(segment.Snapshot(kSlave)->state, DpState::WaitPrm);
    StartSlave(segment, kSlave, kOther);
    EXPECT_EQ(segment.DataExchange(kOther, kSlave, {0, 0}).status, LinkStatus::Ok);
    EXPECT_EQ(Diag(kOther)[3], kOther);
}

TEST_F(DpSlaveTest, WrongOutputLengthEndsDataExchange)
{
    StartSlave(segment, kSlave);
    EXPECT_EQ(segment.DataExchange(kMaster, kSlave, {1, 2, 3}).status, LinkStatus::NotActivated);
    EXPECT_TRUE(Diag()[1] & diag::kPrmReq);
}

TEST_F(DpSlaveTest, ExtendedDiagnosisIsAnnouncedInDataExchange)
{
    StartSlave(segment, kSlave);
    EXPECT_FALSE(segment.DataExchange(kMaster, kSlave, {0, 0}).diagnosisWaiting);
    ASSERT_TRUE(segment.SetExtendedDiagnosis(kSlave, {0x42, 0x01}));
    EXPECT_TRUE(segment.DataExchange(kMaster, kSlave, {0, 0}).diagnosisWaiting);
    Bytes d = Diag();
    ASSERT_EQ(d.size(), 8u);
    EXPECT_EQ(d[0], diag::kExtDiag);
    EXPECT_EQ(d[6], 0x42);
    EXPECT_FALSE(segment.DataExchange(kMaster, kSlave, {0, 0}).diagnosisWaiting);

    segment.SetExtendedDiagnosis(kSlave, Bytes(300, 7));
    d = Diag();
    EXPECT_EQ(d.size(), kMaxDpLength);
    EXPECT_EQ(d[2], diag::kExtDiagOverflow);
}

TEST_F(DpSlaveTest, FreezeHoldsInputsSyncHoldsOutputsClearZeroesThem)
{
    segment.SetParameters(kMaster, kSlave, Prm(kIdent, prm::kLockReq | prm::kFreezeReq | prm::kSyncReq, 0, 0, 0x01));
    segment.CheckConfig(kMaster, kSlave, {0x13, 0x21});
    segment.SetInputs(kSlave, {1, 1, 1, 1});

    segment.GlobalControl(kMaster, kBroadcastAddress, control::kFreeze, 0);
    segment.SetInputs(kSlave, {2, 2, 2, 2});
    EXPECT_EQ(segment.DataExchange(kMaster, kSlave, {0, 0}).data, (Bytes{1, 1, 1, 1}));
    EXPECT_TRUE(Diag()[1] & diag::kFreezeMode);
    segment.GlobalControl(kMaster, kSlave, control::kUnfreeze, 0);
    EXPECT_EQ(segment.DataExchange(kMaster, kSlave, {0, 0}).data, (Bytes{2, 2, 2, 2}));

    segment.GlobalControl(kMaster, kBroadcastAddress, control::kSync, 0);
    segment.DataExchange(kMaster, kSlave, {7, 7});
    EXPECT_EQ(segment.Snapshot(kSlave)->outputs, (Bytes{0, 0}));
    segment.GlobalControl(kMaster, kBroadcastAddress, control::kSync, 0);
    EXPECT_EQ(segment.Snapshot(kSlave)->outputs, (Bytes{7, 7}));
    segment.GlobalControl(kMaster, kBroadcastAddress, control::kUnsync, 0);
    segment.DataExchange(kMaster, kSlave, {8, 8});
    EXPECT_EQ(segment.Snapshot(kSlave)->outputs, (Bytes{8, 8}));

    // Another group, or another master, leaves the slave alone.
    segment.GlobalControl(kMaster, kBroadcastAddress, control::kClearData, 0x02);
    segment.GlobalControl(5, kBroadcastAddress, control::kClearData, 0);
    EXPECT_EQ(segment.Snapshot(kSlave)->outputs, (Bytes{8, 8}));
    segment.GlobalControl(kMaster, kBroadcastAddress, control::kClearData, 0x01);
    EXPECT_EQ(segment.Snapshot(kSlave)->outputs, (Bytes{0, 0}));
    segment.DataExchange(kMaster, kSlave, {9, 9});
    EXPECT_EQ(segment.Snapshot(kSlave)->outputs, (Bytes{0, 0}));
    segment.GlobalControl(kMaster, kBroadcastAddress, 0, 0);
    segment.DataExchange(kMaster, kSlave, {9, 9});
    EXPECT_EQ(segment.Snapshot(kSlave)->outputs, (Bytes{9, 9}));
}

TEST_F(DpSlaveTest, FreezeNotAskedForInParametersIsNotSupported)
{
    StartSlave(segment, kSlave);
    segment.SetInputs(kSlave, {1, 1, 1, 1});
    segment.GlobalControl(kMaster, kSlave, control::kFreeze, 0);
    segment.SetInputs(kSlave, {2, 2, 2, 2});
    EXPECT_EQ(segment.DataExchange(kMaster, kSlave, {0, 0}).data, (Bytes{2, 2, 2, 2}));
    EXPECT_EQ(Diag()[0], diag::kNotSupported);
}

class DpWatchdogTest : public plat::testing::VirtualTimeTest {};

TEST_F(DpWatchdogTest, SlaveLeavesDataExchangeWhenTheMasterFallsSilent)
{
    Segment segment;
    segment.AddStation(MakeDpSlave(kSlave, kIdent, 1, 1));
    segment.SetParameters(kMaster, kSlave, Prm(kIdent, prm::kLockReq | prm::kWatchdogOn, 10, 10));   // 1 s
    segment.CheckConfig(kMaster, kSlave, MakeConfig(1, 1));
    ASSERT_TRUE(segment.ReadDiagnosis(kMaster, kSlave).data[1] & diag::kWatchdogOn);

    plat::clock::Advance(Milliseconds(900));
    EXPECT_EQ(segment.DataExchange(kMaster, kSlave, {5}).status, LinkStatus::Ok);
    plat::clock::Advance(Milliseconds(900));
    EXPECT_EQ(segment.DataExchange(kMaster, kSlave, {5}).status, LinkStatus::Ok);
    plat::clock::Advance(Milliseconds(1100));
    StationSnapshot s = *segment.Snapshot(kSlave);
    EXPECT_EQ(s.state, DpState::WaitPrm);
    EXPECT_EQ(s.outputs, Bytes{0});
    EXPECT_EQ(segment.DataExchange(kMaster, kSlave, {5}).status, LinkStatus::NotActivated);
}

TEST(DpStationKindsTest, WhoAnswersWhat)
{
    Segment segment;
    segment.AddStation(MakeDpSlave(3, kIdent, 1, 0));
    segment.AddStation(MakeMaster(4));
    segment.AddStation(MakePassiveStation(5));
    segment.AddStation(MakeDpSlave(6, kIdent, 1, 0));
    segment.SetAnswerMode(6, AnswerMode::Silent);
    segment.AddStation(MakeDpSlave(7, kIdent, 1, 0));
    segment.SetAnswerMode(7, AnswerMode::Negative, LinkStatus::NoResource);

    struct Row {
        uint8_t station;
        LinkStatus expected;
    } rows[] = {{3, LinkStatus::Ok},           {4, LinkStatus::NotActivated}, {5, LinkStatus::NotActivated},
                {6, LinkStatus::NoAnswer},     {7, LinkStatus::NoResource},   {8, LinkStatus::NoAnswer},
                {127, LinkStatus::NoAnswer},   {200, LinkStatus::NoAnswer}};
    for (const Row& r : rows) {
        EXPECT_EQ(segment.ReadDiagnosis(kMaster, r.station).status, r.expected) << int(r.station);
        EXPECT_EQ(segment.SetParameters(kMaster, r.station, Prm(kIdent)), r.expected) << int(r.station);
    }
    segment.SetAnswerMode(6, AnswerMode::Normal);
    EXPECT_EQ(segment.ReadDiagnosis(kMaster, 6).status, LinkStatus::Ok);
}

class CountingObserver : public SegmentObserver {
public:
    void OnTelegram(const Telegram& t) override
    {
        ++count;
        if (t.service == Service::SetPrm)
            lastPrm = t.request;
    }
    int count = 0;
    Bytes lastPrm;
};

TEST(DpObserverTest, SeesEveryTelegram)
{
    Segment segment;
    segment.AddStation(MakeDpSlave(kSlave, kIdent, 4, 2));
    auto observer = std::make_shared<CountingObserver>();
    segment.AddObserver(observer);
    StartSlave(segment, kSlave);   // snapshot, prm, cfg: two telegrams
    segment.DataExchange(kMaster, kSlave, {1, 2});
    segment.ReadDiagnosis(kMaster, 9);   // nobody there still counts
    EXPECT_EQ(observer->count, 4);
    EXPECT_EQ(segment.TelegramCount(), 4u);
    EXPECT_EQ(segment.Snapshot(kSlave)->telegrams, 3u);
    EXPECT_EQ(observer->lastPrm, Prm(kIdent));
    segment.RemoveObserver(observer);
    segment.DataExchange(kMaster, kSlave, {1, 2});
    EXPECT_EQ(observer->count, 4);
}

} // namespace
