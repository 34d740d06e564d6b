// The I/O channel end to end: its Win32 device calls reach the real V5
// driver, whose simulated PCI board runs the classic firmware on a simulated
// segment. What reached the board is read from the firmware's request log;
// what the channel reported, from a recording sink. Virtual time throughout.
#include "Quamber/Communication/tests/IoChannelFixture.h"

#include "Include/BoardRegistry.h"
#include "Platform/Base/Clock.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/RequestBlocks.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

namespace io::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace svc = sim::boards::svc;

std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

svc::Block Indication(UCHAR layer, UCHAR service, svc::Bytes data)
{
    svc::Block b;
    b.header.layer = layer;
    b.header.service = service;
    b.header.primitive = PRIMITIVE_IND;
    b.data = std::move(data);
    return b;
}

svc::Block FmbExitConfirmation()
{
    svc::Block b;
    b.header.layer = LAYER_FMB_USR;
    b.header.service = FMB_EXIT;
    b.header.primitive = PRIMITIVE_CON;
    return b;
}

// A write-only handle of another program on the board's Service device: it
// keeps the controller running while the channel's own handles come and go.
class OtherProgram {
public:
    OtherProgram()
        : handle_(CreateFileW(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr))
    {
    }
    ~OtherProgram()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    bool Opened() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// ---- Start and stop ----

TEST_F(IoChannelTest, RunStartsTheMasterWith126ReferencesAndStopEndsIt)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(State(), IO_STATE_RUNNING);
    EXPECT_EQ(CioChannelTestAccess::CommRefCount(*channel_), IO_COMM_REFS_MAX);
    EXPECT_THAT(Requests(), ElementsAreArray(kStartChain));
    // The master joined the segment with the bus parameters it was given.
    const std::vector<svc::Block> blocks = RequestBlocks();
    ASSERT_EQ(blocks[1].data.size(), sizeof(fdl_bus_param));
    fdl_bus_param sent;
    std::memcpy(&sent, blocks[1].data.data(), sizeof sent);
    EXPECT_EQ(sent.baud_rate, BAUDRATE_1M5);
    EXPECT_EQ(sent.tsl, 300);
    EXPECT_TRUE(Bus().MasterParameters(kMaster).has_value());

    ASSERT_EQ(channel_->Stop(), S_OK);
    EXPECT_EQ(State(), IO_STATE_IDLE);
    EXPECT_THAT(Requests(), ElementsAreArray(Concat(kStartChain, kStopServices)));
    EXPECT_TRUE(sink_->Reports().empty());
    // The channel's handles are closed: another reader may open the device.
    HANDLE reader = CreateFileW(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    // The board was reset at the last close: the next start begins afresh.
    ClearRequests();
    ASSERT_EQ(Run(), S_OK);
    EXPECT_THAT(Requests(), ElementsAreArray(kStartChain));
}

TEST_F(IoChannelTest, RunsAgainAfterStopWhileAnotherProgramKeepsTheBoardRunning)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    OtherProgram other;
    ASSERT_TRUE(other.Opened());
    ASSERT_EQ(Run(), S_OK);
    ASSERT_EQ(channel_->Stop(), S_OK);
    ClearRequests();
    // The worker read FMB_EXIT's confirmation before it ended: the next start
    // finds none left over (it would send its configuration twice).
    ASSERT_EQ(Run(), S_OK);
    EXPECT_THAT(Requests(), ElementsAreArray(kStartChain));
}

TEST_F(IoChannelTest, StaleFmbExitConfirmationIsPassedOverAtTheNextRun)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    OtherProgram other;
    ASSERT_TRUE(other.Opened());
    // A confirmation left in the driver by an earlier user of the board.
    ASSERT_TRUE(Firmware().InjectBlock(FmbExitConfirmation()));
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(State(), IO_STATE_RUNNING);
    const std::vector<int> taken = Requests();
    ASSERT_GE(taken.size(), kStartChain.size());
    EXPECT_TRUE(std::equal(kStartChain.begin() + 1, kStartChain.end(), taken.end() - 3));
}

TEST_F(IoChannelTest, RunAndStopRefuseTheWrongState)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    EXPECT_EQ(channel_->Stop(), E_ACCESSDENIED);
    EXPECT_EQ(channel_->Run(BusParameters1M5(), nullptr), E_POINTER);
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(Run(), E_ACCESSDENIED);
    EXPECT_EQ(State(), IO_STATE_RUNNING);
    EXPECT_THAT(Requests(), ElementsAreArray(kStartChain));
}

// Bus parameters outside their ranges never reach the board.
TEST_F(IoChannelTest, BusParametersOutsideTheirRangesAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    TdtmBusParameters p = BusParameters1M5();
    p.BaudRate = 10;
    EXPECT_EQ(channel_->Run(p, sink_), E_INVALIDARG);
    p = BusParameters1M5();
    p.MasterAddress = 127;
    EXPECT_EQ(channel_->Run(p, sink_), E_INVALIDARG);
    EXPECT_EQ(State(), IO_STATE_IDLE);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(Run(), S_OK);
}

// ---- Firmware version and references ----

struct FirmwareCase {
    const char* name;
    std::string boardInfo;   // empty: the firmware text's version
    LONG references;
};

void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << c.name; }

class FirmwareVersionTest : public IoChannelTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareVersionTest, DecidesTheReferenceCount)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard("PROFIBUS FIRMWARE FMS/DPV1 V5.27", GetParam().boardInfo));
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(CioChannelTestAccess::CommRefCount(*channel_), GetParam().references);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FirmwareVersionTest,
    ::testing::Values(FirmwareCase{"Version527FromFirmware", "", 126},
                      FirmwareCase{"Version526", "KOLMApci\nboard\n5.26\n", 30},
                      FirmwareCase{"Version527Point3", "KOLMApci\nboard\n5.27.3\n", 126},
                      FirmwareCase{"Version60", "KOLMApci\nboard\n6.0\n", 126},
                      FirmwareCase{"CrLfLines", "KOLMApci\r\nboard\r\n5.27\r\n", 126},
                      FirmwareCase{"TwoLinesOnly", "KOLMApci\n5.27\n", 30},
                      FirmwareCase{"V6TextInCapitals", "RISTEL   6.01 PCI", 126},
                      FirmwareCase{"V6TextWithoutDot", "ristel 601", 30}),
    plat::testing::CaseName());

TEST_F(IoChannelTest, UnreadableBoardInformationGives30References)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    OtherProgram other;
    ASSERT_TRUE(other.Opened());
    // The controller holds the information object: the board device's read fails.
    sim::boards::Controller& controller = TheMachine().Board(0).Channel(0);
    {
        std::lock_guard<std::recursive_mutex> lock(controller.Mutex());
        ASSERT_TRUE(Firmware().Objects()->Lock(ID_BOARD_INFO));
    }
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(CioChannelTestAccess::CommRefCount(*channel_), IO_COMM_REFS_OLD_FIRMWARE);
    std::lock_guard<std::recursive_mutex> lock(controller.Mutex());
    Firmware().Objects()->Unlock(ID_BOARD_INFO);
}

// ---- A start-up chain step refused ----

struct RefusedStepCase {
    const char* name;
    UCHAR layer;
    UCHAR service;
    std::vector<int> sent;
};

void PrintTo(const RefusedStepCase& c, std::ostream* os) { *os << c.name; }

class RefusedStepTest : public IoChannelTest, public ::testing::WithParamInterface<RefusedStepCase> {};

TEST_P(RefusedStepTest, EndsTheStartWithItsExitServices)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    const RefusedStepCase& step = GetParam();
    Firmware().UpdateFaults([&](sim::boards::EngineFaults& f) {
        f.services.push_back({.layer = step.layer, .service = step.service, .times = 1});
    });
    EXPECT_EQ(Run(), E_FAIL);
    EXPECT_EQ(State(), IO_STATE_IDLE);
    EXPECT_THAT(Requests(), ElementsAreArray(GetParam().sent));
    EXPECT_TRUE(sink_->Reports().empty());
    // The channel is idle again and starts on the next try.
    ClearRequests();
    EXPECT_EQ(Run(), S_OK);
    EXPECT_THAT(Requests(), ElementsAreArray(kStartChain));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RefusedStepTest,
    ::testing::Values(
        RefusedStepCase{"SetConfiguration", LAYER_FMB, FMB_SET_CONFIGURATION,
                        {Fmb(FMB_SET_CONFIGURATION), Fmb(FMB_EXIT)}},
        RefusedStepCase{"SetBusParameter", LAYER_FMB, FMB_SET_BUSPARAMETER,
                        {Fmb(FMB_SET_CONFIGURATION), Fmb(FMB_SET_BUSPARAMETER), Fmb(FMB_EXIT)}},
        RefusedStepCase{"InitMaster", LAYER_DP, DP_INIT_MASTER,
                        {Fmb(FMB_SET_CONFIGURATION), Fmb(FMB_SET_BUSPARAMETER), Dp(DP_INIT_MASTER), Fmb(FMB_EXIT)}},
        RefusedStepCase{"ActParamLoc", LAYER_DP, DP_ACT_PARAM_LOC, Concat(kStartChain, kStopServices)}),
    plat::testing::CaseName());

// ---- Confirmations that never come ----

TEST_F(IoChannelTest, RunFailsWhenTheBoardNeverConfirms)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    Firmware().UpdateFaults([](sim::boards::EngineFaults& f) {
        f.services.push_back({.layer = LAYER_FMB,
                              .service = FMB_SET_CONFIGURATION,
                              .kind = sim::boards::ServiceFault::Kind::NoAnswer,
                              .times = 1});
    });
    const plat::clock::Ticks start = plat::clock::Now();
    EXPECT_EQ(Run(), E_FAIL);
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Milliseconds(IO_CHAIN_TIMEOUT_DEFAULT));
    EXPECT_EQ(State(), IO_STATE_IDLE);
}

TEST_F(IoChannelTest, RequestTimeoutBoundsTheChain)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    SetQuamberDword(u"RequestTimeout", 2000);
    Firmware().UpdateFaults([](sim::boards::EngineFaults& f) {
        f.services.push_back(
            {.layer = LAYER_DP, .service = DP_INIT_MASTER, .kind = sim::boards::ServiceFault::Kind::NoAnswer});
    });
    const plat::clock::Ticks start = plat::clock::Now();
    EXPECT_EQ(Run(), E_FAIL);
    // Well before the 30 s the chain waits without the value (virtual time
    // runs ahead a little while a loaded machine delays a thread).
    EXPECT_LT(plat::clock::Now() - start, plat::clock::Seconds(20));
}

TEST_F(IoChannelTest, StopReturnsWhenExitMasterIsNeverConfirmed)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    // A third of the default wait, ample for the start before it.
    SetQuamberDword(u"RequestTimeout", 10000);
    ASSERT_EQ(Run(), S_OK);
    Firmware().UpdateFaults([](sim::boards::EngineFaults& f) {
        f.services.push_back(
            {.layer = LAYER_DP, .service = DP_EXIT_MASTER, .kind = sim::boards::ServiceFault::Kind::NoAnswer});
    });
    EXPECT_EQ(channel_->Stop(), S_OK);
    EXPECT_EQ(State(), IO_STATE_IDLE);
    EXPECT_THAT(Requests(), ElementsAreArray(Concat(kStartChain, {Dp(DP_EXIT_MASTER)})));
}

// ---- Failures of the board ----

struct Fm2Case {
    const char* name;
    USHORT type;
    bool fatal;
};

void PrintTo(const Fm2Case& c, std::ostream* os) { *os << c.name; }

class Fm2EventTest : public IoChannelTest, public ::testing::WithParamInterface<Fm2Case> {};

// A fatal event ends the worker with its type; a harmless one does not, so
// the fatal one that follows it is the first report.
TEST_P(Fm2EventTest, FatalTypesEndTheWorker)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    ASSERT_EQ(Run(), S_OK);
    const USHORT type = GetParam().type;
    ASSERT_TRUE(Firmware().InjectBlock(Indication(LAYER_FMB_USR, FMB_FM2_EVENT, {UCHAR(type), UCHAR(type >> 8)})));
    if (!GetParam().fatal) {
        ASSERT_TRUE(Firmware().InjectBlock(Indication(LAYER_FMB_USR, FMB_FM2_EVENT, {FM2_HW_ERROR, 0})));
    }
    ASSERT_TRUE(sink_->WaitForReports(1));
    const LONG reason = GetParam().fatal ? type : FM2_HW_ERROR;
    EXPECT_THAT(sink_->Reports(), ElementsAre("NotifyBusError(" + std::to_string(reason) + ")"));
    EXPECT_TRUE(Eventually([&] { return State() == IO_STATE_FAILED; }));
    // Stop after the failure sends nothing.
    ClearRequests();
    EXPECT_EQ(channel_->Stop(), S_OK);
    EXPECT_EQ(State(), IO_STATE_IDLE);
    EXPECT_TRUE(Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Types, Fm2EventTest,
                         ::testing::Values(Fm2Case{"FaultAddress", FM2_FAULT_ADDRESS, true},
                                           Fm2Case{"FaultPhy", FM2_FAULT_PHY, true},
                                           Fm2Case{"MacError", FM2_MAC_ERROR, true},
                                           Fm2Case{"HwError", FM2_HW_ERROR, true},
                                           Fm2Case{"GapEventHarmless", FM2_GAP_EVENT, false},
                                           Fm2Case{"UnknownHarmless", 77, false}),
                         plat::testing::CaseName());

// Blocks the channel only traces, short ones, and a stray negative chain
// confirmation (it must not stop the running master): the worker goes on,
// so the fatal event after them is the only report.
TEST_F(IoChannelTest, OtherBlocksLeaveTheMasterRunning)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    ASSERT_EQ(Run(), S_OK);
    ClearRequests();
    svc::Block strayNegative;
    strayNegative.header.layer = LAYER_DP_USR;
    strayNegative.header.service = DP_ACT_PARAM_LOC;
    strayNegative.header.primitive = PRIMITIVE_CON;
    strayNegative.header.result = 1;
    svc::Block unknownPrimitive = Indication(LAYER_DP_USR, DP_READ, {});
    unknownPrimitive.header.primitive = 7;
    for (const svc::Block& b : {Indication(LAYER_DP_USR, DP_ACT_PARAM_LOC, {0, 0x80, 0x40, 0}),
                                Indication(LAYER_DP_USR, DP_ACT_PARAM_LOC, {0}),
                                Indication(LAYER_FMB_USR, FMB_FM2_EVENT, {20}),
                                Indication(LAYER_FMB_USR, 99, {}), Indication(LAYER_DP_USR, 99, {}),
                                Indication(LAYER_DPS_USR, 1, {}), unknownPrimitive, strayNegative})
        ASSERT_TRUE(Firmware().InjectBlock(b));
    ASSERT_TRUE(Firmware().InjectBlock(Indication(LAYER_FMB_USR, FMB_FM2_EVENT, {FM2_HW_ERROR, 0})));
    ASSERT_TRUE(sink_->WaitForReports(1));
    EXPECT_THAT(sink_->Reports(), ElementsAre("NotifyBusError(20)"));
    EXPECT_TRUE(Requests().empty());
}

TEST_F(IoChannelTest, FatalControllerErrorEndsTheWorker)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    ASSERT_EQ(Run(), S_OK);
    ASSERT_TRUE(Firmware().InjectFatal(0x11, 0x22));
    ASSERT_TRUE(sink_->WaitForReports(1));
    EXPECT_THAT(sink_->Reports(), ElementsAre("NotifyBusError(-2)"));
    EXPECT_TRUE(Eventually([&] { return State() == IO_STATE_FAILED; }));
    EXPECT_EQ(channel_->Stop(), S_OK);
    // From the failed state Stop, then Run lead on.
    EXPECT_EQ(Run(), S_OK);
}

TEST_F(IoChannelTest, BoardRemovedEndsTheWorker)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    ASSERT_EQ(Run(), S_OK);
    ASSERT_EQ(TheMachine().Unplug(0), STATUS_SUCCESS);
    ASSERT_TRUE(sink_->WaitForReports(1));
    EXPECT_THAT(sink_->Reports(), ElementsAre("NotifyBusError(-2)"));
    EXPECT_EQ(channel_->Stop(), S_OK);
}

// The driver reports a lost link (0xE0000022) on a read: the channel tells
// the sink, closes the device and starts the master again 10 s later.
TEST_F(IoChannelTest, LostLinkRestartsTheMaster)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    ASSERT_EQ(Run(), S_OK);
    ClearRequests();
    svc::Block lost;
    lost.error = E_IF_NO_CONNECTION;
    const plat::clock::Ticks start = plat::clock::Now();
    ASSERT_TRUE(Firmware().InjectBlock(lost));
    ASSERT_TRUE(sink_->WaitForReports(1));
    EXPECT_THAT(sink_->Reports(), ElementsAre("NotifyBusError(-1)"));
    ASSERT_TRUE(Eventually([&] { return State() == IO_STATE_RUNNING; }));
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Seconds(10));
    EXPECT_THAT(Requests(), ElementsAreArray(kStartChain));
    EXPECT_EQ(channel_->Stop(), S_OK);
}

// A restart whose chain is refused tries again 10 s later.
TEST_F(IoChannelTest, RefusedRestartIsTriedAgain)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    ASSERT_EQ(Run(), S_OK);
    Firmware().UpdateFaults([](sim::boards::EngineFaults& f) {
        f.services.push_back({.layer = LAYER_FMB, .service = FMB_SET_CONFIGURATION, .times = 1});
    });
    ClearRequests();
    svc::Block lost;
    lost.error = E_IF_NO_CONNECTION;
    ASSERT_TRUE(Firmware().InjectBlock(lost));
    ASSERT_TRUE(sink_->WaitForReports(2));
    ASSERT_TRUE(Eventually([&] { return State() == IO_STATE_RUNNING; }));
    EXPECT_THAT(sink_->Reports(), ElementsAre("NotifyBusError(-1)", "NotifyBusError(-1)"));
    EXPECT_THAT(Requests(), ElementsAreArray(Concat({Fmb(FMB_SET_CONFIGURATION), Fmb(FMB_EXIT)}, kStartChain)));
}

// ---- Blocks the driver does not take ----

// While the controller takes nothing, blocks wait in the deferred list; they
// reach the board in the order they were posted once it takes them again.
TEST_F(IoChannelTest, RefusedBlocksAreWrittenAgainInPostingOrder)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    ASSERT_EQ(Run(), S_OK);
    ClearRequests();
    Firmware().UpdateFaults([](sim::boards::EngineFaults& f) { f.silent = true; });
    for (ULONG station : {3u, 4u, 10u})
        ASSERT_TRUE(CioChannelTestAccess::StartSlaveDiag(*channel_, station));
    EXPECT_EQ(CioChannelTestAccess::DeferredCount(*channel_), 3u);
    Firmware().UpdateFaults([](sim::boards::EngineFaults& f) { f.silent = false; });
    ASSERT_TRUE(Eventually([&] { return Requests().size() >= 3; }));
    std::vector<UCHAR> stations;
    for (const svc::Block& b : RequestBlocks())
        stations.push_back(b.data.at(0));
    EXPECT_THAT(stations, ElementsAre(3, 4, 10));
    EXPECT_TRUE(Eventually([&] { return CioChannelTestAccess::DeferredCount(*channel_) == 0; }));
}

// ---- The station services' blocks reach the segment ----

TEST_F(IoChannelTest, StationServicesReachTheSegment)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    ASSERT_EQ(Run(), S_OK);
    ClearRequests();
    TioStationAddress pa;
    pa.BusAddress = kPaStation;
    ASSERT_TRUE(CioChannelTestAccess::DpInitiate(*channel_, 5, pa));
    ASSERT_TRUE(Eventually([&] { return Firmware().Status() && Firmware().Status()->connections == 1; }));
    CCmByteBuffer value;
    const BYTE tag[] = {'A', 'B'};
    value.Assign(tag, sizeof tag);
    ASSERT_TRUE(CioChannelTestAccess::DpRead(*channel_, 5, 1, 0, 240));
    ASSERT_TRUE(CioChannelTestAccess::DpWrite(*channel_, 5, 0, 18, value));
    ASSERT_TRUE(CioChannelTestAccess::DpAbort(*channel_, 5));
    ASSERT_TRUE(Eventually([&] { return Firmware().Status() && Firmware().Status()->connections == 0; }));
    ASSERT_TRUE(CioChannelTestAccess::StartSetSlaveAdd(*channel_, 3, 20, 0x1234));
    ASSERT_TRUE(Eventually([&] { return Requests().size() == 5; }));
    EXPECT_THAT(Requests(),
                ElementsAre(Dp(DP_INITIATE), Dp(DP_READ), Dp(DP_WRITE), Dp(DP_ABORT), Dp(DP_SET_SLAVE_ADD)));
    const std::vector<svc::Block> blocks = RequestBlocks();
    EXPECT_EQ(blocks[0].header.comm_ref, 5);
    EXPECT_EQ(blocks[0].data.size() + SERVICE_DESCR_SIZE, 28u);
    EXPECT_EQ(blocks[2].data, (svc::Bytes{0, 0, 18, 2, 'A', 'B'}));
    EXPECT_TRUE(Eventually([&] { return Bus().HasStation(20); }));
}

TEST_F(IoChannelTest, ValuesOutsideTheirRangesAreNotSent)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    ASSERT_EQ(Run(), S_OK);
    ClearRequests();
    TioStationAddress station;
    station.BusAddress = kPaStation;
    station.SourceMac.SetLength(DP_INITIATE_MAX_MAC_LENGTH + 1);
    EXPECT_FALSE(CioChannelTestAccess::DpInitiate(*channel_, 5, station));
    station.SourceMac.SetLength(0);
    station.BusAddress = 127;
    EXPECT_FALSE(CioChannelTestAccess::DpInitiate(*channel_, 5, station));
    EXPECT_FALSE(CioChannelTestAccess::DpRead(*channel_, 5, 0, 1, 241));
    CCmByteBuffer tooLong(DPV1_MAX_DATA_LENGTH + 1);
    EXPECT_FALSE(CioChannelTestAccess::DpWrite(*channel_, 5, 0, 1, tooLong));
    EXPECT_FALSE(CioChannelTestAccess::StartSlaveDiag(*channel_, 127));
    EXPECT_FALSE(CioChannelTestAccess::StartSetSlaveAdd(*channel_, 3, 127, 0x1234));
    // Something that is sent shows nothing went before it.
    ASSERT_TRUE(CioChannelTestAccess::StartSlaveDiag(*channel_, 3));
    ASSERT_TRUE(Eventually([&] { return !Requests().empty(); }));
    EXPECT_THAT(Requests(), ElementsAre(Dp(DP_SLAVE_DIAG)));
}

} // namespace
} // namespace io::testing
