// Boards in operation mode 1: the V5 Service and board devices forwarded to
// the real V6 driver module and its simulated protocol firmware, end to end
// through user-mode device I/O. The DTM's sequence runs on a DPRAM board and
// on a forwarded board with the same results; then the forwarding layer's
// own rules: one request at a time, time-outs, the fatal result, local
// confirmations of failed control requests, the board device.
#include "Drivers/HardwareDriver/tests/ServiceFixture.h"
#include "Include/V6Interface.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/ProtocolFirmware.h"
#include "Simulation/Boards/V6Services.h"

#include <cstring>
#include <string>
#include <vector>

namespace tavlon::testing {
namespace {

namespace segment = sim::segment;

constexpr uint8_t kMaster = 1;

struct BoardCase {
    const char* name;
    bool forwarded;
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

// Board 0 on a segment with three DP slaves, one of them DPV1: a PCI board
// with the classic firmware, or a PCI board in mode 1 run by the V6 driver.
class ForwardingFixture : public ServicePathTest {
protected:
    void SetUp() override
    {
        TavlonTest::SetUp();
        std::string why;
        ASSERT_TRUE(bus_->Load("3 dp ident=0x1234 in=4 out=2\n"
                               "4 dp ident=0x0815 cfg=11,21 dpv1 obj=0/1:0A0B obj=1/2:112233\n"
                               "5 dp ident=0x4711 in=1 out=1\n",
                               &why))
            << why;
        if (Forwarded()) {
            Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_RISTEL_MASTER);
            ASSERT_EQ(plat::kernel::LoadDriver(RISTEL_MODULE, u"Ristel"), STATUS_SUCCESS);
            Machine("pci mode=1 serial=1", false);
            Protocol().Update([this](sim::boards::ProtocolFirmwareSpec& s) { s.segment = bus_; });
            ASSERT_EQ(TheMachine().PlugInAll(), STATUS_SUCCESS);
        } else {
            Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
            Machine("pci serial=1 eeprom=0x0303", false);
            Firmware().Update([this](sim::boards::ClassicFirmwareSpec& s) { s.segment = bus_; });
            ASSERT_EQ(TheMachine().PlugInAll(), STATUS_SUCCESS);
        }
        Settle();
        ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
        ASSERT_EQ(OpenAsync(u"PROFIBUS\\Board0\\Pb0\\Service", FILE_READ_DATA | FILE_WRITE_DATA, &reader_),
                  STATUS_SUCCESS);
        ASSERT_EQ(OpenAsync(u"PROFIBUS\\Board0\\Pb0\\Service", FILE_WRITE_DATA, &writer_), STATUS_SUCCESS);
    }
    virtual bool Forwarded() const { return true; }
    sim::boards::ProtocolFirmware& Protocol() { return *TheMachine().Board(0).Channel(0).Protocol(); }
    ForwardingState& Fwd() { return Board(0)->Fwd; }
    void StartUp()
    {
        ASSERT_EQ(Call(eng::FmbSetConfiguration()).header.result, 0);
        ASSERT_EQ(Call(eng::FmbSetBusParameter(kMaster)).header.result, 0);
        ASSERT_EQ(Call(eng::DpInitMaster(kMaster)).header.result, 0);
    }

    // A request whose confirmation the operation-mode event brings, with no
    // read waiting for it: the V5 side holds the event and has no wait out.
    void HoldModeEvent(const Block& request)
    {
        ASSERT_EQ(Write(request), STATUS_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return ReadULongAcquire(&Fwd().EventState) == FWD_WAITING; }));
    }

    std::shared_ptr<segment::Segment> bus_ = std::make_shared<segment::Segment>();
};

class OneScenarioTest : public ForwardingFixture, public ::testing::WithParamInterface<BoardCase> {
protected:
    bool Forwarded() const override { return GetParam().forwarded; }
};

// The DTM's chain on either board: start-up, slave diagnosis, DPV1 initiate,
// read, write, a refused read, abort, the station's own abort, FMB_EXIT and
// the chain again on the same handles.
TEST_P(OneScenarioTest, TheDtmSequenceGivesTheSameBlocks)
{
    SetTimeouts(1000, 1000);
    Block config = Call(eng::FmbSetConfiguration());
    EXPECT_EQ(config.header.layer, LAYER_FMB_USR);
    EXPECT_EQ(config.header.service, FMB_SET_CONFIGURATION);
    EXPECT_EQ(config.header.result, 0);
    Block bus = Call(eng::FmbSetBusParameter(kMaster));
    EXPECT_EQ(bus.header.layer, LAYER_FMB_USR);
    EXPECT_EQ(bus.header.service, FMB_SET_BUSPARAMETER);
    EXPECT_EQ(bus.header.result, 0);
    Block init = Call(eng::DpInitMaster(kMaster));
    EXPECT_EQ(init.header.layer, LAYER_DP_USR);
    EXPECT_EQ(init.header.result, 0);

    DiagnosisAndDpv1(*bus_);

    Block exit = Call(eng::Request(LAYER_FMB, FMB_EXIT));
    EXPECT_EQ(exit.header.layer, LAYER_FMB_USR);
    EXPECT_EQ(exit.header.service, FMB_EXIT);
    EXPECT_EQ(exit.header.result, 0);

    // The same handles run the chain again.
    StartUp();
    EXPECT_EQ(CallRaw(eng::DpSlaveDiag(5))[10], 5);

    // Nothing more waits: a read that does not wait gets no bytes.
    SetTimeouts(0, 1000);
    Pending& last = StartRead(300);
    ASSERT_TRUE(Ended(last));
    EXPECT_EQ(last.status, STATUS_SUCCESS);
    EXPECT_EQ(last.bytes, 0u);
}

// The DTM's way to cyclic data on either board: the three slaves'
// parameters, STOP, OPERATE; then the application's process image by flat
// offsets (inputs from 0, outputs from 1024, by station), the station key,
// a slave diagnosis on the way, and FMB_EXIT.
TEST_P(OneScenarioTest, ParametersOperateAndCyclicData)
{
    constexpr ULONG kInputs = 0;
    constexpr ULONG kOutputs = 1024;
    constexpr ULONG kStationKey = 0x80000000u;
    SetTimeouts(1000, 1000);
    StartUp();
    Download(*bus_, 3, 0x1234);
    Download(*bus_, 4, 0x0815);
    Download(*bus_, 5, 0x4711);
    std::vector<UCHAR> in(7);
    ULONG_PTR bytes = 0;
    EXPECT_EQ(DpDataIo(true, kOutputs, in, &bytes), IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE)) << "offline";

    Block stop = Call(eng::DpActParamLoc(0x40));
    EXPECT_EQ(stop.header.layer, LAYER_DP_USR);
    EXPECT_EQ(stop.header.service, DP_ACT_PARAM_LOC);
    EXPECT_EQ(stop.header.result, 0);
    EXPECT_EQ(DpDataIo(false, kInputs, in, &bytes), IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE)) << "STOP";
    Block operate = Call(eng::DpActParamLoc(0xC0));
    EXPECT_EQ(operate.header.service, DP_ACT_PARAM_LOC);
    EXPECT_EQ(operate.header.result, 0);

    // Inputs of all three stations in one read; outputs in one write.
    ASSERT_TRUE(bus_->SetInputs(3, {0x11, 2, 3, 4}));
    ASSERT_TRUE(bus_->SetInputs(4, {5, 0x11}));
    ASSERT_TRUE(bus_->SetInputs(5, {0x12}));
    const std::vector<UCHAR> expected{0x11, 2, 3, 4, 5, 0x11, 0x12};
    EXPECT_TRUE(WaitFor([&] { return DpDataIo(false, kInputs, in) == STATUS_SUCCESS && in == expected; }));
    std::vector<UCHAR> out{0xA1, 0xA2, 0xB1, 0xB2, 0xC1};
    ASSERT_EQ(DpDataIo(true, kOutputs, out, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 5u);
    EXPECT_TRUE(WaitFor([&] {
        return bus_->Snapshot(3)->outputs == eng::Bytes{0xA1, 0xA2} &&
               bus_->Snapshot(4)->outputs == eng::Bytes{0xB1, 0xB2} && bus_->Snapshot(5)->outputs == eng::Bytes{0xC1};
    }));
    // Image byte 5 is station 4's second input byte on either board; a read
    // is cut at the end of its area; outputs read back as written.
    std::vector<UCHAR> middle(4);
    ASSERT_EQ(DpDataIo(false, kInputs + 5, middle, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(middle[0], 0x11);
    EXPECT_EQ(middle[1], 0x12);
    std::vector<UCHAR> back(2);
    ASSERT_EQ(DpDataIo(false, kOutputs + 2, back, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(back, (std::vector<UCHAR>{0xB1, 0xB2}));
    EXPECT_EQ(DpDataIo(false, kInputs + 7, back, &bytes), STATUS_UNSUCCESSFUL) << "behind the inputs";
    EXPECT_EQ(DpDataIo(true, kInputs, back, &bytes), STATUS_UNSUCCESSFUL) << "inputs are not written";

    // The station key: a station in data exchange, one that left the bus.
    EXPECT_EQ(DpDataIo(false, kInputs, in, &bytes, kStationKey | 3), STATUS_SUCCESS);
    EXPECT_EQ(DpDataIo(false, kInputs, in, &bytes, kStationKey | 127), STATUS_INVALID_PARAMETER);
    ASSERT_TRUE(bus_->RemoveStation(5));
    EXPECT_TRUE(WaitFor([&] {
        return DpDataIo(false, kInputs, in, &bytes, kStationKey | 5) == IfErrorStatus(E_IF_DP_DATA_FLAG1);
    }));

    // Services run beside the cyclic data, and FMB_EXIT ends it.
    EXPECT_EQ(CallRaw(eng::DpSlaveDiag(3))[10], 3);
    Block exit = Call(eng::Request(LAYER_FMB, FMB_EXIT));
    EXPECT_EQ(exit.header.result, 0);
}

INSTANTIATE_TEST_SUITE_P(Boards, OneScenarioTest,
                         ::testing::Values(BoardCase{"Dpram", false}, BoardCase{"Forwarded", true}),
                         plat::testing::CaseName());

using ForwardedServiceTest = ForwardingFixture;

// Opening Service binds the V6 devices and starts idle; the first
// FMB_SET_CONFIGURATION opens the channel, and a read and an event wait go out.
TEST_F(ForwardedServiceTest, ConfigurationOpensTheChannelAndArmsTheReads)
{
    ASSERT_NE(Board(0), nullptr);
    EXPECT_NE(Fwd().Service.Device, nullptr);
    EXPECT_NE(Fwd().Event.Device, nullptr);
    EXPECT_EQ(ReadULongAcquire(&Fwd().ChannelState), CHANNEL_CLOSED);
    EXPECT_EQ(ReadULongAcquire(&Fwd().ReadState), FWD_IDLE);
    SetTimeouts(1000, 1000);
    ASSERT_EQ(Call(eng::FmbSetConfiguration()).header.result, 0);
    EXPECT_EQ(ReadULongAcquire(&Fwd().ChannelState), CHANNEL_OPEN);
    EXPECT_TRUE(WaitFor([&] { return ReadULongAcquire(&Fwd().ReadState) == FWD_OUTSTANDING; })) << "one read outstanding at the V6 side";
    EXPECT_EQ(Protocol().Status().starts, 1u);
}

// One V5 request at a time: a locally confirmed request holds the next one
// back until its confirmation has been read; short writes are refused.
TEST_F(ForwardedServiceTest, OneRequestAtATime)
{
    SetTimeouts(1000, 1000);
    std::vector<UCHAR> seven(7, 0);
    Pending& shortWrite = NewPending();
    shortWrite.buffer = seven;
    ULONG_PTR info = 0;
    plat::kernel::io::Write(writer_, shortWrite.buffer.data(), 7, nullptr, shortWrite.Sink(), &info);
    ASSERT_TRUE(Ended(shortWrite));
    EXPECT_EQ(shortWrite.status, STATUS_BUFFER_TOO_SMALL);

    ASSERT_EQ(Call(eng::FmbSetConfiguration()).header.result, 0);
    ASSERT_EQ(Write(eng::DpInitMaster(kMaster)), STATUS_SUCCESS);
    EXPECT_EQ(Write(eng::DpSlaveDiag(3)), IfErrorStatus(E_IF_NO_PARALLEL_SERVICES)) << "confirmation not read yet";
    Block local = Read();
    EXPECT_EQ(local.header.service, DP_INIT_MASTER);
    EXPECT_EQ(Write(eng::DpSlaveDiag(3)), STATUS_SUCCESS);
}

TEST_F(ForwardedServiceTest, WriteTimeOutIsAlwaysZero)
{
    service_timeouts set{100, 500};
    ASSERT_EQ(Control(reader_, IOCTL_KOLMA_SET_TIMEOUTS, &set, sizeof set), STATUS_SUCCESS);
    service_timeouts got{};
    ASSERT_EQ(Control(reader_, IOCTL_KOLMA_GET_TIMEOUTS, nullptr, 0, &got, sizeof got), STATUS_SUCCESS);
    EXPECT_EQ(got.read_timeout, 100u);
    EXPECT_EQ(got.write_timeout, 0u);
    EXPECT_EQ(Control(reader_, IOCTL_KOLMA_SET_TIMEOUTS, &set, 4), STATUS_BUFFER_TOO_SMALL);
}

// Read time-outs: 0 answers at once, 50 after five ticks, for ever until the handle goes.
TEST_F(ForwardedServiceTest, ReadTimeOuts)
{
    ASSERT_EQ(Call(eng::FmbSetConfiguration()).header.result, 0);   // with the default time-out the read waited
    SetTimeouts(0, 0);
    Pending& now = StartRead(300);
    ASSERT_TRUE(Ended(now));
    EXPECT_EQ(now.status, STATUS_SUCCESS);
    EXPECT_EQ(now.bytes, 0u);

    SetTimeouts(50, 0);
    const plat::clock::Ticks start = plat::clock::Now();
    Pending& fifty = StartRead(300);
    ASSERT_TRUE(Ended(fifty));
    EXPECT_EQ(fifty.status, STATUS_TIMEOUT);
    EXPECT_EQ(fifty.bytes, 0u);
    // Ended by its own time-out: not before it, and not left waiting for
    // ever (a loaded machine moves the ticks, so only a loose upper bound).
    EXPECT_GE(fifty.endedAt - start, plat::clock::Milliseconds(40));
    EXPECT_LE(fifty.endedAt - start, plat::clock::Milliseconds(300));

    SetTimeouts(0xFFFFFFFFu, 0);
    Pending& forever = StartRead(300);
    plat::kernel::WaitForIdle();
    EXPECT_FALSE(forever.done);
    Close(reader_);
    reader_ = nullptr;
    ASSERT_TRUE(Ended(forever));
    EXPECT_EQ(forever.status, STATUS_CANCELLED);
}

// The V6 fatal result (here on the next V6 write) ends every waiting read
// and the next one with E_IF_FATAL_ERROR.
TEST_F(ForwardedServiceTest, FatalResultEndsEveryReadAndTheNext)
{
    SetTimeouts(0xFFFFFFFFu, 0);
    ASSERT_EQ(Call(eng::FmbSetConfiguration()).header.result, 0);
    ASSERT_TRUE(WaitFor([&] { return ReadULongAcquire(&Fwd().ReadState) == FWD_OUTSTANDING; }));
    Pending& waiting = StartRead(300);
    ASSERT_TRUE(WaitFor([&] { return ReadULongNoFence(&Board(0)->Statistics.Counter[STAT_SERVICE_READS_WAITING]) == 1; }));
    ASSERT_TRUE(Protocol().InjectFatal(1, 2, 3, 4, "stop"));
    Settle();
    EXPECT_EQ(Write(eng::DpSlaveDiag(3)), IfErrorStatus(E_IF_FATAL_ERROR));
    NTSTATUS status = 0;
    Read(&status);
    EXPECT_EQ(status, IfErrorStatus(E_IF_FATAL_ERROR));
    ASSERT_TRUE(Ended(waiting));
    EXPECT_EQ(waiting.status, IfErrorStatus(E_IF_FATAL_ERROR));
}

// An indication of the V6 side reaches a waiting V5 read in its V5 form.
TEST_F(ForwardedServiceTest, IndicationReachesAWaitingRead)
{
    SetTimeouts(1000, 0);
    ASSERT_EQ(Call(eng::FmbSetConfiguration()).header.result, 0);
    Pending& waiting = StartRead(300);
    sim::boards::V6Entry abort;
    abort.commRef = 7;
    abort.service = sim::boards::v6::kDpAbortIndication;
    abort.primitive = sim::boards::v6::kPrimitiveIndication;
    abort.client = sim::boards::v6::kClientDp;
    abort.data = {1, 0, 0x13, 0x34, 0x12};
    ASSERT_TRUE(Protocol().InjectEntry(abort));
    ASSERT_TRUE(Ended(waiting));
    ASSERT_EQ(waiting.status, STATUS_SUCCESS);
    const std::vector<UCHAR> expected{7, 0, LAYER_DP_USR, DP_ABORT, PRIMITIVE_IND, 0, 0, 0,
                                      1, 0, 0x43, 0,      0x34,     0x12};
    EXPECT_EQ(std::vector<UCHAR>(waiting.buffer.begin(), waiting.buffer.begin() + waiting.bytes), expected);
}

// A failed event wait: the read that waits for the next block ends with
// the mapped status instead of waiting for ever (read time-out INFINITE).
// The wait fails once the firmware has stopped with a fatal error: the V5
// side holds STOP's confirmation (the mode event), and the wait it sends
// after that has been read is the first to find the firmware stopped.
TEST_F(ForwardedServiceTest, FailedEventWaitEndsTheWaitingRead)
{
    SetTimeouts(0xFFFFFFFFu, 0);
    StartUp();
    HoldModeEvent(eng::DpActParamLoc(0x40));
    ASSERT_TRUE(Protocol().InjectFatal(1, 2, 3, 4, "stop"));
    Settle();
    Block stop = Read();
    EXPECT_EQ(stop.header.service, DP_ACT_PARAM_LOC);
    Pending& waiting = StartRead(300);
    ASSERT_TRUE(Ended(waiting));
    EXPECT_EQ(waiting.status, IfErrorStatus(E_IF_FATAL_ERROR));
    EXPECT_EQ(waiting.bytes, 0u);
}

// A wait the V6 side refuses for a while (another client of the channel holds
// its one event wait) is reported to the next read, and the waits go on: the
// confirmation of OPERATE, which the operation-mode event brings, still comes.
TEST_F(ForwardedServiceTest, RefusedEventWaitIsReportedAndTheWaitsGoOn)
{
    SetTimeouts(1000, 0);
    StartUp();
    HoldModeEvent(eng::DpActParamLoc(0x40));
    PFILE_OBJECT other = nullptr;
    ASSERT_EQ(plat::kernel::io::OpenFile(u"\\Device\\RISTEL\\Board0\\Pb0\\Event", FILE_READ_DATA,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &other),
              STATUS_SUCCESS);
    Pending& otherWait = NewPending();
    otherWait.buffer.assign(V6_EVENT_RECORD_SIZE, 0);
    ULONG_PTR info = 0;
    plat::kernel::io::DeviceControl(other, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, otherWait.buffer.data(),
                                    V6_EVENT_RECORD_SIZE, otherWait.Sink(), &info);
    plat::kernel::WaitForIdle();
    ASSERT_FALSE(otherWait.done) << "the other client's wait is queued";

    Block stop = Read();
    EXPECT_EQ(stop.header.service, DP_ACT_PARAM_LOC);
    EXPECT_EQ(stop.header.primitive, PRIMITIVE_CON);
    // The V5 side's next wait is refused; until a read has taken that, no
    // other wait goes out. The other client leaves meanwhile.
    ASSERT_TRUE(WaitFor([&] { return ReadULongAcquire(&Fwd().EventState) == FWD_WAITING; }));
    Close(other);
    ASSERT_TRUE(Ended(otherWait));
    NTSTATUS refused = 0;
    Read(&refused);
    EXPECT_EQ(refused, STATUS_DEVICE_BUSY);

    Block operate = Call(eng::DpActParamLoc(0xC0));
    EXPECT_EQ(operate.header.service, DP_ACT_PARAM_LOC);
    EXPECT_EQ(operate.header.primitive, PRIMITIVE_CON);
    EXPECT_EQ(operate.header.result, 0);
}

// A control request that fails gives a negative local confirmation and
// leaves the channel as it was; nothing positive is ever shown for it.
TEST_F(ForwardedServiceTest, FailedOpenGivesANegativeConfirmation)
{
    SetTimeouts(1000, 0);
    Protocol().Update([](sim::boards::ProtocolFirmwareSpec& s) { s.versions[3] = 0x0100; });
    Block refused = Call(eng::FmbSetConfiguration());
    EXPECT_EQ(refused.header.layer, LAYER_FMB_USR);
    EXPECT_EQ(refused.header.result, 1);
    ASSERT_GE(refused.data.size(), 2u);
    EXPECT_EQ(refused.data[0] | refused.data[1] << 8, E_IF_VERSION_CONFLICT);
    EXPECT_EQ(ReadULongAcquire(&Fwd().ChannelState), CHANNEL_OPEN_REQUESTED);
    EXPECT_EQ(ReadULongAcquire(&Fwd().ReadState), FWD_IDLE) << "nothing is read on a channel that did not open";
    EXPECT_EQ(ReadULongAcquire(&Fwd().WriteFree), 1u);
}

// A confirmation too long for the read is dropped, counted and logged.
TEST_F(ForwardedServiceTest, ConfirmationTooLongForTheReadIsCounted)
{
    SetTimeouts(1000, 0);
    StartUp();
    ASSERT_EQ(Write(eng::DpSlaveDiag(3)), STATUS_SUCCESS);
    const ULONG before = ReadULongNoFence(&Board(0)->Statistics.Counter[STAT_SERVICE_READ_ERRORS]);
    NTSTATUS status = 0;
    Read(&status, 12);
    EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ReadULongNoFence(&Board(0)->Statistics.Counter[STAT_SERVICE_READ_ERRORS]), before + 1);
}

// A board configured without DP: the channel opens in its second mode, and
// the bus parameters are confirmed only once the V6 side has set the
// operation mode and reported it (the FMB form of the mode event).
TEST_F(ForwardedServiceTest, BusParametersOfABoardWithoutDpWaitForTheModeEvent)
{
    SetTimeouts(1000, 0);
    Block config = eng::FmbSetConfiguration();
    config.data[1] = 0;
    config.data[2] = 0xFF;
    ASSERT_EQ(Call(config).header.result, 0);
    EXPECT_EQ(Protocol().Status().operationMode, 0u);
    Block bus = Call(eng::FmbSetBusParameter(kMaster));
    EXPECT_EQ(bus.header.layer, LAYER_FMB_USR);
    EXPECT_EQ(bus.header.service, FMB_SET_BUSPARAMETER);
    EXPECT_EQ(bus.header.primitive, PRIMITIVE_CON);
    EXPECT_EQ(bus.header.result, 0);
    EXPECT_TRUE(bus.data.empty());
    EXPECT_EQ(Protocol().Status().operationMode, 1u) << "set by the forwarder after the V6 confirmation";
}

// The board device forwards the board information and the serial number.
TEST_F(ForwardedServiceTest, BoardDeviceForwardsToTheV6BoardDevice)
{
    PFILE_OBJECT board = nullptr;
    ASSERT_EQ(Open(u"PROFIBUS\\Board0\\Board", FILE_READ_DATA, &board), STATUS_SUCCESS);
    data_object_request request{};
    request.data_id = ID_EXCEPTION_INFO;
    UCHAR out[128] = {};
    ULONG_PTR got = 0;
    EXPECT_EQ(plat::kernel::io::DeviceControl(board, IOCTL_KOLMA_GET_DATA, &request, sizeof request, out, sizeof out,
                                              {}, &got),
              STATUS_SUCCESS);
    EXPECT_EQ(got, EXCEPTION_INFO_SIZE);
    request.data_id = 243;
    EXPECT_EQ(Control(board, IOCTL_KOLMA_GET_DATA, &request, sizeof request, out, sizeof out),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(board, IOCTL_KOLMA_GET_DATA, &request, 5, out, sizeof out), STATUS_INVALID_PARAMETER);
    request.data_id = ID_BOARD_INFO;
    ASSERT_EQ(plat::kernel::io::DeviceControl(board, IOCTL_KOLMA_GET_DATA, &request, sizeof request, out, sizeof out,
                                              {}, &got),
              STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "Ristel");
    request.data_id = ID_SERIAL_NUMBER;
    EXPECT_EQ(Control(board, IOCTL_KOLMA_GET_DATA, &request, sizeof request, out, 2), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Control(board, IOCTL_KOLMA_GET_LINK_STATE), STATUS_SUCCESS);
    UCHAR text[64] = {};
    ULONG_PTR n = 0;
    ASSERT_EQ(plat::kernel::io::Read(board, text, sizeof text, nullptr, {}, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 6), "Ristel");
    Close(board);
}

} // namespace
} // namespace tavlon::testing
