#include "Platform/Testing/TestNames.h"
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/Segment.h"
#include "Simulation/Segment/tests/TestHelpers.h"

#include <gtest/gtest.h>

using namespace sim::segment;
using namespace sim::segment::testing;

namespace {

constexpr uint8_t kSlave = 4;
constexpr uint16_t kIdent = 0x0815;

class Dpv1Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        StationConfig c = MakeDpSlave(kSlave, kIdent, 2, 2);
        c.dpv1 = true;
        c.maxLenDataUnit = 120;
        c.objects = {{0, 1, {1, 2, 3, 4, 5}, true, false},
                     {0, 2, {9, 9}, false, false},
                     {1, 7, {0, 0, 0, 0}, true, true}};
        ASSERT_TRUE(segment.AddStation(c));
    }
    uint32_t Connect()
    {
        Dpv1Result r = segment.Initiate(kMaster, kSlave);
        EXPECT_EQ(r.outcome, Dpv1Outcome::Ok);
        return r.connection;
    }

    Segment segment;
};

class AbortRecorder : public SegmentObserver {
public:
    void OnConnectionAborted(const ConnectionAbort& a) override { aborts.push_back(a); }
    std::vector<ConnectionAbort> aborts;
};

TEST_F(Dpv1Test, InitiateReadWriteAbort)
{
    Dpv1Result init = segment.Initiate(kMaster, kSlave);
    ASSERT_EQ(init.outcome, Dpv1Outcome::Ok);
    EXPECT_EQ(init.maxLenDataUnit, 120);
    EXPECT_EQ(segment.Snapshot(kSlave)->openConnections, 1u);

    EXPECT_EQ(segment.Read(init.connection, 0, 1, 240).data, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(segment.Read(init.connection, 0, 1, 3).data, (Bytes{1, 2, 3}));
    EXPECT_EQ(segment.Write(init.connection, 0, 1, {7, 7, 7}).outcome, Dpv1Outcome::Ok);
    EXPECT_EQ(segment.Read(init.connection, 0, 1, 240).data, (Bytes{7, 7, 7}));
    EXPECT_EQ(segment.Object(kSlave, 0, 1)->data, (Bytes{7, 7, 7}));

    segment.Abort(init.connection);
    EXPECT_EQ(segment.Snapshot(kSlave)->openConnections, 0u);
    EXPECT_EQ(segment.Read(init.connection, 0, 1, 240).outcome, Dpv1Outcome::Aborted);
}

struct ObjectError {
    const char* name;
    bool write;
    uint8_t slot;
    uint8_t index;
    Bytes data;
    uint8_t code1;
};

void PrintTo(const ObjectError& e, std::ostream* os) { *os << e.name; }

class Dpv1ObjectErrorTest : public Dpv1Test, public ::testing::WithParamInterface<ObjectError> {};

TEST_P(Dpv1ObjectErrorTest, StationAnswersWithDpv1Error)
{
    const ObjectError& e = GetParam();
    uint32_t cr = Connect();
    Dpv1Result r = e.write ? segment.Write(cr, e.slot, e.index, e.data) : segment.Read(cr, e.slot, e.index, 240);
    EXPECT_EQ(r.outcome, Dpv1Outcome::Error);
    EXPECT_EQ(r.error.decode, dpv1::kDecodeDpv1);
    EXPECT_EQ(r.error.code1, e.code1);
    EXPECT_EQ(r.error.code2, 0);
    EXPECT_EQ(segment.Read(cr, 0, 1, 1).outcome, Dpv1Outcome::Ok);   // the connection stays
}

INSTANTIATE_TEST_SUITE_P(Table, Dpv1ObjectErrorTest,
                         ::testing::Values(ObjectError{"read_unknown_index", false, 0, 3, {}, dpv1::kInvalidIndex},
                                           ObjectError{"read_unknown_slot", false, 5, 1, {}, dpv1::kInvalidSlot},
                                           ObjectError{"write_unknown_index", true, 1, 8, {1}, dpv1::kInvalidIndex},
                                           ObjectError{"write_read_only", true, 0, 2, {1, 1}, dpv1::kAccessDenied},
                                           ObjectError{"write_wrong_length", true, 1, 7, {1, 2}, dpv1::kWriteLengthError},
                                           ObjectError{"write_too_long", true, 0, 1, Bytes(241, 0),
                                                       dpv1::kWriteLengthError}),
                         plat::testing::CaseName());

TEST_F(Dpv1Test, InjectedErrorHitsItsObjectAsOftenAsAsked)
{
    uint32_t cr = Connect();
    Dpv1Fault fault;
    fault.operation = Dpv1Operation::Read;
    fault.slot = 0;
    fault.index = 1;
    fault.error = {0x80, 0xC2, 0x05};
    fault.times = 2;
    ASSERT_TRUE(segment.InjectDpv1Fault(kSlave, fault));

    EXPECT_EQ(segment.Write(cr, 0, 1, {1}).outcome, Dpv1Outcome::Ok);   // writes are not hit
    EXPECT_EQ(segment.Read(cr, 1, 7, 4).outcome, Dpv1Outcome::Ok);      // nor other objects
    for (int i = 0; i < 2; ++i) {
        Dpv1Result r = segment.Read(cr, 0, 1, 4);
        ASSERT_EQ(r.outcome, Dpv1Outcome::Error);
        EXPECT_EQ(r.error.code1, 0xC2);
        EXPECT_EQ(r.error.code2, 0x05);
    }
    EXPECT_EQ(segment.Read(cr, 0, 1, 4).outcome, Dpv1Outcome::Ok);
}

TEST_F(Dpv1Test, InjectedTimeOutEndsTheConnection)
{
    auto observer = std::make_shared<AbortRecorder>();
    segment.AddObserver(observer);
    uint32_t cr = Connect();
    Dpv1Fault fault;
    fault.operation = Dpv1Operation::Write;
    fault.kind = Dpv1FaultKind::NoAnswer;
    segment.InjectDpv1Fault(kSlave, fault);

    Dpv1Result r = segment.Write(cr, 0, 1, {1});
    EXPECT_EQ(r.outcome, Dpv1Outcome::NoAnswer);
    EXPECT_EQ(r.link, LinkStatus::NoAnswer);
    EXPECT_EQ(segment.Read(cr, 0, 1, 4).outcome, Dpv1Outcome::Aborted);
    EXPECT_TRUE(observer->aborts.empty());   // the master saw the time-out itself

    segment.ClearDpv1Faults(kSlave);
    EXPECT_EQ(segment.Write(Connect(), 0, 1, {1}).outcome, Dpv1Outcome::Ok);
}

TEST_F(Dpv1Test, InitiateFaults)
{
    Dpv1Fault refuse;
    refuse.operation = Dpv1Operation::Initiate;
    refuse.error = {0x80, 0xB6, 0};
    refuse.times = 1;
    segment.InjectDpv1Fault(kSlave, refuse);
    Dpv1Result r = segment.Initiate(kMaster, kSlave);
    EXPECT_EQ(r.outcome, Dpv1Outcome::Error);
    EXPECT_EQ(r.error.code1, 0xB6);

    Dpv1Fault abort;
    abort.operation = Dpv1Operation::Initiate;
    abort.kind = Dpv1FaultKind::Abort;
    abort.abortReason = 70;
    abort.abortDetail = 300;
    abort.times = 1;
    segment.InjectDpv1Fault(kSlave, abort);
    r = segment.Initiate(kMaster, kSlave);
    EXPECT_EQ(r.outcome, Dpv1Outcome::Aborted);
    EXPECT_EQ(r.abortReason, 70);
    EXPECT_EQ(r.abortDetail, 300);
    EXPECT_EQ(segment.Snapshot(kSlave)->openConnections, 0u);

    // Two connections at most (the default), then no resource.
    Connect();
    Connect();
    r = segment.Initiate(kMaster, kSlave);
    EXPECT_EQ(r.outcome, Dpv1Outcome::Refused);
    EXPECT_EQ(r.link, LinkStatus::NoResource);
}

TEST_F(Dpv1Test, StationSideAbortsAreReportedToObservers)
{
    auto observer = std::make_shared<AbortRecorder>();
    segment.AddObserver(observer);
    uint32_t first = Connect();
    EXPECT_EQ(segment.AbortConnections(kSlave, 0x42, 7), 1u);
    ASSERT_EQ(observer->aborts.size(), 1u);
    EXPECT_EQ(observer->aborts[0].connection, first);
    EXPECT_EQ(observer->aborts[0].station, kSlave);
    EXPECT_EQ(observer->aborts[0].reason, 0x42);
    EXPECT_EQ(observer->aborts[0].detail, 7);
    EXPECT_EQ(segment.Read(first, 0, 1, 4).outcome, Dpv1Outcome::Aborted);

    uint32_t second = Connect();
    segment.RemoveStation(kSlave);
    ASSERT_EQ(observer->aborts.size(), 2u);
    EXPECT_EQ(observer->aborts[1].connection, second);
    EXPECT_EQ(observer->aborts[1].reason, dpv1::kAbortTimeout);
}

TEST_F(Dpv1Test, SilentStationTimesOutOnItsConnection)
{
    uint32_t cr = Connect();
    segment.SetAnswerMode(kSlave, AnswerMode::Silent);
    EXPECT_EQ(segment.Read(cr, 0, 1, 4).outcome, Dpv1Outcome::NoAnswer);
    segment.SetAnswerMode(kSlave, AnswerMode::Normal);
    EXPECT_EQ(segment.Read(cr, 0, 1, 4).outcome, Dpv1Outcome::Aborted);
}

TEST_F(Dpv1Test, ClassOneNeedsDataExchangeWithTheSameMaster)
{
    EXPECT_EQ(segment.ReadC1(kMaster, kSlave, 0, 1, 4).outcome, Dpv1Outcome::Refused);
    StartSlave(segment, kSlave);
    EXPECT_EQ(segment.ReadC1(kMaster, kSlave, 0, 1, 2).data, (Bytes{1, 2}));
    EXPECT_EQ(segment.ReadC1(9, kSlave, 0, 1, 2).outcome, Dpv1Outcome::Refused);
    EXPECT_EQ(segment.WriteC1(kMaster, kSlave, 1, 7, {4, 3, 2, 1}).outcome, Dpv1Outcome::Ok);
    EXPECT_EQ(segment.Object(kSlave, 1, 7)->data, (Bytes{4, 3, 2, 1}));
}

TEST(Dpv1StationKindsTest, InitiateNeedsADpv1Slave)
{
    Segment segment;
    segment.AddStation(MakeDpSlave(3, 0x1111, 1, 1));
    Dpv1Result r = segment.Initiate(kMaster, 3);
    EXPECT_EQ(r.outcome, Dpv1Outcome::Refused);
    EXPECT_EQ(r.link, LinkStatus::NotActivated);
    EXPECT_EQ(segment.Initiate(kMaster, 50).outcome, Dpv1Outcome::NoAnswer);
}

} // namespace
