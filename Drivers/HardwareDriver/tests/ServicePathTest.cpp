// The service path through user-mode device I/O on the real driver and the
// classic firmware's service engine: the start-up chain, time-outs, queues,
// refusals, short reads, a fatal error with waiting requests, and the DP data
// device around STOP.
#include "Drivers/HardwareDriver/tests/ServiceFixture.h"
#include "Platform/Base/Clock.h"
#include "Platform/Kernel/testing/CallLatch.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/ClassicLayout.h"
#include "Simulation/Boards/DataObjects.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tavlon::testing {
namespace {

TEST_F(ServicePathTest, StartUpChainConfirmsEveryStep)
{
    StartMaster();
    Block stop = Call(eng::DpActParamLoc(0x40));
    EXPECT_EQ(stop.header.layer, LAYER_DP_USR);
    EXPECT_EQ(stop.header.service, DP_ACT_PARAM_LOC);
    EXPECT_EQ(Board(0)->CurrentDpMode, 64u);
    Block operate = Call(eng::DpActParamLoc(0xC0));
    EXPECT_EQ(operate.header.result, 0);
    EXPECT_EQ(Board(0)->CurrentDpMode, 192u);
    // DP_EXIT_MASTER returns the DP state to OFFLINE.
    EXPECT_EQ(Call(eng::Request(LAYER_DP, DP_EXIT_MASTER)).header.service, DP_EXIT_MASTER);
    EXPECT_EQ(Board(0)->CurrentDpMode, 0u);
}

// Two DP slaves on the board's segment, downloaded and brought to STOP.
class DpDataTest : public ServicePathTest {
protected:
    void BeforeOpen() override
    {
        ASSERT_TRUE(bus_->Load("3 dp ident=0x1234 in=4 out=2\n4 dp ident=0x0815 cfg=11,21\n"));
        Firmware().Update([this](sim::boards::ClassicFirmwareSpec& s) { s.segment = bus_; });
    }
    void ToStop()
    {
        StartMaster();
        Download(*bus_, 3, 0x1234);
        Download(*bus_, 4, 0x0815);
        ASSERT_EQ(Call(eng::DpActParamLoc(0x40)).header.result, 0);
    }
    std::shared_ptr<sim::segment::Segment> bus_ = std::make_shared<sim::segment::Segment>();
};

TEST_F(DpDataTest, StopThenOperateExchangesTheProcessImage)
{
    ToStop();
    CtrlExt* c = Board(0);
    ASSERT_EQ(c->CurrentDpMode, 64u);
    ASSERT_EQ(c->InputLength, 6);
    ASSERT_EQ(c->OutputLength, 4);
    const ULONG out = c->OutputOffset;

    // STOP: inputs come back with "not available", outputs reach object 128 at once.
    std::vector<UCHAR> in(6);
    ULONG_PTR bytes = 0;
    EXPECT_EQ(DpDataIo(false, c->InputOffset, in, &bytes), IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE));
    std::vector<UCHAR> outputs{0xA1, 0xA2, 0xB1, 0x00};
    EXPECT_EQ(DpDataIo(true, out, outputs, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    // A write that starts 2 bytes before the end of the area is cut there.
    std::vector<UCHAR> tail(10, 0xB2);
    EXPECT_EQ(DpDataIo(true, out + 2 + 1, tail, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 1u);
    // Outside both areas.
    EXPECT_EQ(DpDataIo(false, 4000, in, &bytes), STATUS_UNSUCCESSFUL);

    // OPERATE: the data cycles carry inputs in and outputs out.
    ASSERT_EQ(Call(eng::DpActParamLoc(0xC0)).header.result, 0);
    EXPECT_EQ(c->CurrentDpMode, 192u);
    ASSERT_TRUE(bus_->SetInputs(3, {1, 2, 3, 4}));
    ASSERT_TRUE(bus_->SetInputs(4, {5, 6}));
    EXPECT_TRUE(WaitFor([&] {
        std::vector<UCHAR> now(6);
        ULONG_PTR n = 0;
        return DpDataIo(false, c->InputOffset, now, &n) == STATUS_SUCCESS && now == std::vector<UCHAR>{1, 2, 3, 4, 5, 6};
    }));
    EXPECT_TRUE(WaitFor([&] {
        return bus_->Snapshot(3)->outputs == eng::Bytes{0xA1, 0xA2} && bus_->Snapshot(4)->outputs == eng::Bytes{0xB1, 0xB2};
    }));

    // Bit set and clear on the output image.
    output_bit_request bit{static_cast<USHORT>(out), 0x04, 0};
    PFILE_OBJECT f = nullptr;
    ASSERT_EQ(Open(u"PROFIBUS\\Board0\\Pb0\\DpData", FILE_WRITE_DATA, &f), STATUS_SUCCESS);
    EXPECT_EQ(Control(f, IOCTL_KOLMA_SET_OUTPUT_BIT, &bit, sizeof bit), STATUS_SUCCESS);
    EXPECT_EQ(c->OutputImage[0], 0xA5);
    EXPECT_EQ(Control(f, IOCTL_KOLMA_CLEAR_OUTPUT_BIT, &bit, sizeof bit), STATUS_SUCCESS);
    EXPECT_EQ(c->OutputImage[0], 0xA1);
    Close(f);

    // DP_EXIT_MASTER frees the images.
    Call(eng::Request(LAYER_DP, DP_EXIT_MASTER));
    EXPECT_EQ(c->CurrentDpMode, 0u);
    EXPECT_EQ(c->InputImage, nullptr);
}

// A key with bit 31 names a station: its status byte from the last data
// cycle turns the result into a flag code, and the bytes are copied anyway
// (the caller sees no byte count with an error code).
TEST_F(DpDataTest, StationKeyReportsTheStationsStatus)
{
    ToStop();
    ASSERT_EQ(Call(eng::DpActParamLoc(0xC0)).header.result, 0);
    CtrlExt* c = Board(0);
    ASSERT_TRUE(bus_->SetInputs(3, {1, 2, 3, 4}));
    ASSERT_TRUE(bus_->SetStaticDiagnosis(4, true));
    auto station = [](ULONG address) { return 0x80000000u | address; };
    std::vector<UCHAR> in(6);
    ULONG_PTR bytes = 0;
    ASSERT_TRUE(WaitFor([&] {
        std::fill(in.begin(), in.end(), 0);
        return DpDataIo(false, c->InputOffset, in, &bytes, station(4)) == IfErrorStatus(E_IF_DP_DATA_FLAG2) &&
               in[0] == 1;
    }));
    EXPECT_EQ(DpDataIo(false, c->InputOffset, in, &bytes, station(3)), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 6u);
    // Without bit 31 the key names no station.
    EXPECT_EQ(DpDataIo(false, c->InputOffset, in, &bytes, 4), STATUS_SUCCESS);

    // A station that stops answering drops out of data exchange: bit 0.
    ASSERT_TRUE(bus_->SetAnswerMode(3, sim::segment::AnswerMode::Silent));
    ASSERT_TRUE(WaitFor(
        [&] { return DpDataIo(false, c->InputOffset, in, &bytes, station(3)) == IfErrorStatus(E_IF_DP_DATA_FLAG1); }));
    std::vector<UCHAR> out{0x11};
    EXPECT_EQ(DpDataIo(true, c->OutputOffset, out, &bytes, station(3)), IfErrorStatus(E_IF_DP_DATA_FLAG1));
    EXPECT_EQ(c->OutputImage[0], 0x11);

    // Station addresses end at 126; nothing is copied.
    out[0] = 0x22;
    EXPECT_EQ(DpDataIo(true, c->OutputOffset, out, &bytes, station(127)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(c->OutputImage[0], 0x11);
}

// Mode 2: the board is a DP slave on a segment with a master of its own.
class DpSlaveModeTest : public ServicePathTest {
protected:
    static constexpr uint8_t kSlave = 7, kMaster = 2;
    static constexpr uint16_t kIdent = 0x0B0B;
    DWORD Mode() override { return OPERATION_MODE_DP_SLAVE; }
    void BeforeOpen() override
    {
        Firmware().Update([this](sim::boards::ClassicFirmwareSpec& s) { s.segment = bus_; });
    }
    // Several output buffers, `count` of them.
    static Block DpsStart(UCHAR count) { return eng::DpsStart(kSlave, kIdent, {0x11, 0x21}, true, {}, count); }
    NTSTATUS ReadOutputs(std::vector<UCHAR>& buffer, ULONG_PTR* bytes)
    {
        PFILE_OBJECT f = nullptr;
        const NTSTATUS opened = Open(u"PROFIBUS\\Board0\\Pb0\\DpSlaveOutputData", FILE_READ_DATA, &f);
        EXPECT_EQ(opened, STATUS_SUCCESS);
        if (opened != STATUS_SUCCESS)
            return opened;
        NTSTATUS s = plat::kernel::io::Read(f, buffer.data(), ULONG(buffer.size()), nullptr, {}, bytes);
        Close(f);
        return s;
    }
    std::shared_ptr<sim::segment::Segment> bus_ = std::make_shared<sim::segment::Segment>();
};

TEST_F(DpSlaveModeTest, StartInputsRingOverrunAndCleanup)
{
    SetTimeouts(1000, 1000);
    // A start too short for its buffer settings is refused before it is read.
    Block shortStart = eng::Request(LAYER_DPS, 1, eng::Bytes(4, 0));
    EXPECT_EQ(Write(shortStart), IfErrorStatus(E_IF_INVALID_DATA_SIZE));
    // Several buffers need at least two.
    EXPECT_EQ(Write(DpsStart(1)), IfErrorStatus(E_IF_INVALID_PARAMETER));

    Pending& start = StartWrite(writer_, DpsStart(2));
    ASSERT_TRUE(Ended(start));
    ASSERT_EQ(start.status, STATUS_SUCCESS);
    EXPECT_EQ(start.buffer[8 + 19], 2) << "the caller's count stays";
    ASSERT_EQ(Read().header.result, 0);
    ASSERT_NE(Board(0)->DpsOutputRing, nullptr);

    ASSERT_TRUE(bus_->AttachMaster({.ownAddress = kMaster}));
    ASSERT_EQ(bus_->SetParameters(kMaster, kSlave, eng::Prm(kIdent)), sim::segment::LinkStatus::Ok);
    ASSERT_EQ(bus_->CheckConfig(kMaster, kSlave, {0x11, 0x21}), sim::segment::LinkStatus::Ok);

    // Input data: the length must match the object's.
    PFILE_OBJECT input = nullptr;
    ASSERT_EQ(Open(u"PROFIBUS\\Board0\\Pb0\\DpSlaveInputData", FILE_WRITE_DATA | FILE_READ_DATA, &input),
              STATUS_SUCCESS);
    UCHAR one[1] = {9}, two[2] = {0x12, 0x34}, state = 0xFF;
    EXPECT_EQ(Control(input, IOCTL_KOLMA_SET_DPS_INPUT_DATA, one, 1, &state, 1), IfErrorStatus(E_IF_INVALID_DATA_SIZE));
    EXPECT_EQ(Control(input, IOCTL_KOLMA_SET_DPS_INPUT_DATA, two, 2, &state, 1), STATUS_SUCCESS);
    Close(input);

    // Another Service handle's cleanup leaves the ring alone.
    PFILE_OBJECT monitor = nullptr;
    ASSERT_EQ(OpenAsync(u"PROFIBUS\\Board0\\Pb0\\Service", FILE_WRITE_DATA, &monitor), STATUS_SUCCESS);
    Close(monitor);
    Settle();
    ASSERT_NE(Board(0)->DpsOutputRing, nullptr);

    // Output data arrive in the ring; a 1-byte buffer cannot take an entry.
    for (int i = 0; i < 20; ++i) {
        sim::segment::DpReply reply = bus_->DataExchange(kMaster, kSlave, {UCHAR(i), UCHAR(i >> 8)});
        ASSERT_EQ(reply.status, sim::segment::LinkStatus::Ok);
        Settle();
    }
    ASSERT_TRUE(WaitFor([&] { return Board(0)->Statistics.Counter[STAT_DPS_OUTPUT_TRANSFERS] > 0; }));
    std::vector<UCHAR> tiny(1);
    ULONG_PTR bytes = 0;
    EXPECT_EQ(ReadOutputs(tiny, &bytes), IfErrorStatus(E_IF_INVALID_DATA_SIZE));
    std::vector<UCHAR> all(4096);
    ASSERT_EQ(ReadOutputs(all, &bytes), STATUS_SUCCESS);
    ASSERT_GE(bytes, 4u);
    EXPECT_EQ(all[0], 2) << "u8 length, the data, u8 flags";
}

// A stop's confirmation restarts the controller with a reset; the board then
// starts as a DP slave again and delivers output data as before.
struct RestartCase {
    const char* name;
    UCHAR buffers;   // 0: one output buffer, else a ring of that many
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class DpSlaveRestartTest : public DpSlaveModeTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(DpSlaveRestartTest, StopRestartsTheControllerAndTheSlaveStartsAgain)
{
    const UCHAR buffers = GetParam().buffers;
    auto start = [&] { return eng::DpsStart(kSlave, kIdent, {0x11, 0x21}, buffers != 0, {}, buffers); };
    SetTimeouts(1000, 1000);
    ASSERT_EQ(eng::StatusOf(Call(start())), 0);
    sim::boards::Controller& board = TheMachine().Board(0).Channel(0);
    const unsigned boots = board.Boots();

    Block stop = Call(eng::Request(LAYER_DPS, DPS_STOP));
    EXPECT_EQ(stop.header.layer, LAYER_DPS_USR);
    EXPECT_EQ(stop.header.service, DPS_STOP);
    EXPECT_EQ(board.Boots(), boots + 1) << "the confirmation restarts the controller with a reset";
    EXPECT_EQ(Board(0)->Started, 1u);

    ASSERT_EQ(eng::StatusOf(Call(start())), 0);
    ASSERT_TRUE(bus_->AttachMaster({.ownAddress = kMaster}));
    ASSERT_EQ(bus_->SetParameters(kMaster, kSlave, eng::Prm(kIdent)), sim::segment::LinkStatus::Ok);
    ASSERT_EQ(bus_->CheckConfig(kMaster, kSlave, {0x11, 0x21}), sim::segment::LinkStatus::Ok);
    ASSERT_EQ(bus_->DataExchange(kMaster, kSlave, {0x5A, 0xA5}).status, sim::segment::LinkStatus::Ok);
    ASSERT_TRUE(WaitFor([&] { return Board(0)->Statistics.Counter[STAT_DPS_OUTPUT_TRANSFERS] > 0; }));
    std::vector<UCHAR> out(512);
    ULONG_PTR bytes = 0;
    ASSERT_EQ(ReadOutputs(out, &bytes), STATUS_SUCCESS);
    if (buffers) {
        ASSERT_GE(bytes, 4u);
        EXPECT_EQ(out[0], 2);
        EXPECT_EQ(out[1], 0x5A);
    } else {
        ASSERT_GE(bytes, 2u);
        EXPECT_EQ(out[0], 0x5A);
    }
}

INSTANTIATE_TEST_SUITE_P(Buffers, DpSlaveRestartTest,
                         ::testing::Values(RestartCase{"OneBuffer", 0}, RestartCase{"Ring", 2}),
                         plat::testing::CaseName());

// The controller's ring table and entries as the driver reads them are not
// trusted: a length past the entry is clipped, entries outside the DPRAM or
// indexes outside the ring are not copied, and one copy walks one lap at most.
struct RingFault {
    const char* name;
    std::optional<ULONG> base;      // DPRAM offset of the entries, as the table gives it
    std::optional<USHORT> read;
    std::optional<USHORT> write;
    bool longEntries;               // every entry's length byte reads 255
    ULONG ringBytes;                // bytes copied into the host's ring
};

void PrintTo(const RingFault& c, std::ostream* os) { *os << c.name; }

class DpsRingFaultTest : public DpSlaveModeTest, public ::testing::WithParamInterface<RingFault> {};

TEST_P(DpsRingFaultTest, ControllerRingIsCheckedBeforeItIsCopied)
{
    const RingFault& c = GetParam();
    SetTimeouts(1000, 1000);
    ASSERT_EQ(eng::StatusOf(Call(DpsStart(2))), 0);
    const sim::boards::DataObjectPlace* table = nullptr;
    for (const sim::boards::DataObjectPlace& place : sim::boards::ClassicDataObjects())
        if (place.id == ID_DPS_BUFFER_TABLE)
            table = &place;
    ASSERT_NE(table, nullptr);
    const size_t ring0 = table->offset + 4;   // first, last, read, write (u16), entries (u32)
    const ULONG usable = Board(0)->UsableSize;
    std::shared_ptr<plat::kernel::sim::MemoryWindow> dpram = TheMachine().Board(0).Channel(0).DpramWindow();
    auto faulty = std::make_shared<std::atomic<bool>>(true);
    dpram->OnRead(ring0, 12, [c, ring0, usable, faulty](size_t offset, unsigned, uint32_t& value) {
        if (!*faulty)
            return false;
        if (offset == ring0 + 4 && c.read)
            value = *c.read;
        else if (offset == ring0 + 6 && c.write)
            value = *c.write;
        else if (offset == ring0 + 8 && c.base)
            value = *c.base == 0xFFFFFFFFu ? usable - 100 : *c.base;
        else
            return false;
        return true;
    });
    if (c.longEntries) {
        const size_t entries = sim::boards::classic::kDpsRings;
        dpram->OnRead(entries, 2 * 16 * 250, [faulty](size_t offset, unsigned width, uint32_t& value) {
            if (!*faulty || width != 1 || (offset - entries) % 250 != 0)
                return false;
            value = 255;
            return true;
        });
    }
    ASSERT_TRUE(bus_->AttachMaster({.ownAddress = kMaster}));
    ASSERT_EQ(bus_->SetParameters(kMaster, kSlave, eng::Prm(kIdent)), sim::segment::LinkStatus::Ok);
    ASSERT_EQ(bus_->CheckConfig(kMaster, kSlave, {0x11, 0x21}), sim::segment::LinkStatus::Ok);
    ASSERT_EQ(bus_->DataExchange(kMaster, kSlave, {0x5A, 0xA5}).status, sim::segment::LinkStatus::Ok);
    // What the first transfer copied; then the ring reads right again. (When
    // the driver takes nothing, the board keeps announcing the entries, so
    // while the fault lasts it interrupts after every transfer and never goes
    // idle: the test looks without waiting for rest then.)
    if (c.ringBytes == 0)
        NeverAtRest();
    ULONG ringBytes = 0;
    ASSERT_TRUE(WaitFor([&] {
        if (Board(0)->Statistics.Counter[STAT_DPS_OUTPUT_TRANSFERS] == 0)
            return false;
        ringBytes = Board(0)->Statistics.Counter[STAT_DPS_OUTPUT_RING_BYTES];
        *faulty = false;
        return true;
    }));
    EXPECT_EQ(ringBytes, c.ringBytes);
    std::vector<UCHAR> out(4096);
    ULONG_PTR bytes = 0;
    const NTSTATUS read = ReadOutputs(out, &bytes);
    if (c.longEntries) {
        ASSERT_EQ(read, STATUS_SUCCESS);
        ASSERT_EQ(bytes, 250u);
        EXPECT_EQ(out[0], 248) << "clipped to the entry's 248 data bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DpsRingFaultTest,
    ::testing::Values(RingFault{"EntryLongerThanItsRoom", {}, {}, {}, true, 250},
                      RingFault{"EntriesOutsideTheDpram", 0x00F00000u, {}, {}, false, 0},
                      RingFault{"EntriesRunPastTheDpram", 0xFFFFFFFFu, {}, {}, false, 0},
                      RingFault{"ReadIndexOutsideTheRing", {}, 40, {}, false, 0},
                      // One lap: the real entry and fifteen empty ones.
                      RingFault{"WriteIndexOutsideTheRing", {}, {}, 40, false, 4 + 15 * 2}),
    plat::testing::CaseName());

// The DP-mode hook reads data bytes 1 and 2 only when the block has them.
struct ModeHookCase {
    const char* name;
    eng::Bytes data;
    ULONG requested;
};

void PrintTo(const ModeHookCase& c, std::ostream* os) { *os << c.name; }

class DpModeHookTest : public ServicePathTest, public ::testing::WithParamInterface<ModeHookCase> {};

TEST_P(DpModeHookTest, RequestedModeOnlyFromBytesTheBlockHas)
{
    SetTimeouts(0, 1000);
    ASSERT_EQ(Write(eng::Request(LAYER_DP, DP_ACT_PARAM_LOC, GetParam().data)), STATUS_SUCCESS);
    EXPECT_EQ(Board(0)->RequestedDpMode, GetParam().requested);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DpModeHookTest,
                         ::testing::Values(ModeHookCase{"HeaderOnly", {}, 0}, ModeHookCase{"OneDataByte", {0}, 0},
                                           ModeHookCase{"TwoDataBytes", {0, 0x80}, 0},
                                           ModeHookCase{"ThreeDataBytes", {0, 0x80, 0x40}, 64}),
                         plat::testing::CaseName());

// Exception information comes only from an indication that carries all six
// bytes of it; a shorter one keeps zeros, and the controller restarts anyway.
struct ExceptionCase {
    const char* name;
    UCHAR layer;
    UCHAR service;
    size_t dataLength;
    bool kept;
};

void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.name; }

class ExceptionIndicationTest : public ServicePathTest, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(ExceptionIndicationTest, InformationOnlyFromAWholeIndication)
{
    const ExceptionCase& c = GetParam();
    SetTimeouts(1000, 1000);
    Block indication;
    indication.header.layer = c.layer;
    indication.header.service = c.service;
    indication.header.primitive = PRIMITIVE_IND;
    const eng::Bytes info = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55};
    indication.data.assign(info.begin(), info.begin() + std::min(c.dataLength, info.size()));
    const unsigned boots = TheMachine().Board(0).Channel(0).Boots();
    ASSERT_TRUE(Firmware().InjectBlock(indication));
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Block got = Read(&status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(got.data.size(), c.dataLength);
    EXPECT_EQ(Board(0)->ExceptionInfo.info1, c.kept ? 0x11223344u : 0u);
    EXPECT_EQ(Board(0)->ExceptionInfo.info2, c.kept ? 0x5566u : 0u);
    EXPECT_EQ(Board(0)->Started, 1u);
    if (c.layer == LAYER_DPS_USR) {
        EXPECT_EQ(TheMachine().Board(0).Channel(0).Boots(), boots + 1) << "restarted with a reset";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ExceptionIndicationTest,
    ::testing::Values(ExceptionCase{"FmbNoData", LAYER_FMB_USR, FMB_EXCEPTION, 0, false},
                      ExceptionCase{"FmbFiveBytes", LAYER_FMB_USR, FMB_EXCEPTION, 5, false},
                      ExceptionCase{"FmbSixBytes", LAYER_FMB_USR, FMB_EXCEPTION, 6, true},
                      ExceptionCase{"DpsFiveBytes", LAYER_DPS_USR, DPS_EXCEPTION, 5, false},
                      ExceptionCase{"DpsSixBytes", LAYER_DPS_USR, DPS_EXCEPTION, 6, true}),
    plat::testing::CaseName());

TEST_F(ServicePathTest, DpDataBeforeStopIsNotAvailable)
{
    StartMaster();
    std::vector<UCHAR> in(10);
    ULONG_PTR bytes = 99;
    EXPECT_EQ(DpDataIo(false, 0, in, &bytes), IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE));
    EXPECT_EQ(bytes, 0u);
}

TEST_F(ServicePathTest, TimeoutsRoundTripAndWrongSizesAreRefused)
{
    SetTimeouts(20, 50);
    service_timeouts got{};
    ASSERT_EQ(Control(reader_, IOCTL_KOLMA_GET_TIMEOUTS, nullptr, 0, &got, sizeof got), STATUS_SUCCESS);
    EXPECT_EQ(got.read_timeout, 20u);
    EXPECT_EQ(got.write_timeout, 50u);
    UCHAR twelve[12] = {};
    EXPECT_EQ(Control(reader_, IOCTL_KOLMA_SET_TIMEOUTS, twelve, sizeof twelve), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(Control(reader_, IOCTL_KOLMA_GET_TIMEOUTS, nullptr, 0, &got, sizeof got), STATUS_SUCCESS);
    EXPECT_EQ(got.write_timeout, 50u);
}

struct ReadCase {
    const char* name;
    ULONG readTimeout;
    ULONG room;
    bool blockWaits;
    NTSTATUS status;
    ULONG bytes;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ServiceReadTest : public ServicePathTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ServiceReadTest, ReadOutcome)
{
    const ReadCase& c = GetParam();
    SetTimeouts(c.readTimeout, 1000);
    if (c.blockWaits) {
        Block event;
        event.header.layer = LAYER_FMB_USR;
        event.header.service = 19;
        event.header.primitive = 2;
        event.data = {2, 0, 0, 0, 0, 0};
        ASSERT_TRUE(Firmware().InjectBlock(event));
        ASSERT_TRUE(WaitFor([&] { return Board(0)->ReadAvailable != 0; }));
    }
    Pending& p = StartRead(c.room);
    ASSERT_TRUE(Ended(p));
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.bytes, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceReadTest,
    ::testing::Values(ReadCase{"TimeoutZeroNothingWaits", 0, 100, false, STATUS_SUCCESS, 0},
                      ReadCase{"TimeoutExpiresWithNoBytes", 30, 100, false, STATUS_SUCCESS, 0},
                      ReadCase{"BlockWaits", 0, 100, true, STATUS_SUCCESS, 14},
                      ReadCase{"ShortBufferDropsTheBlock", 0, 13, true, IfErrorStatus(E_IF_INVALID_DATA_SIZE), 0},
                      ReadCase{"BelowHeader", 0, 7, true, STATUS_BUFFER_TOO_SMALL, 0}),
    plat::testing::CaseName());

TEST_F(ServicePathTest, WriteTimeoutZeroAgainstABusyController)
{
    SetTimeouts(1000, 0);
    Quiet();
    // Time stands still between the writes, so the area's 100 ms cannot pass
    // while the test thread runs.
    plat::clock::BusyScope still;
    Firmware().UpdateFaults([](EngineFaults& f) { f.freeDelay = plat::clock::Milliseconds(100); });
    ASSERT_EQ(Write(eng::FmbSetConfiguration()), STATUS_SUCCESS);
    EXPECT_EQ(Write(eng::FmbSetConfiguration()), IfErrorStatus(E_IF_NO_CNTRL_RES));
}

TEST_F(ServicePathTest, QueuedWriteExpiresAtTheFifthTick)
{
    SetTimeouts(1000, 50);
    Quiet();
    // Time stands still until the second write is queued, so the test
    // thread's own pace cannot eat into its 50 ms.
    std::optional<plat::clock::BusyScope> still(std::in_place);
    Firmware().UpdateFaults([](EngineFaults& f) { f.freeDelay = plat::clock::Milliseconds(200); });
    ASSERT_EQ(Write(eng::FmbSetConfiguration()), STATUS_SUCCESS);
    const auto queuedAt = plat::clock::Now();
    Pending& p = StartWrite(writer_, eng::FmbSetConfiguration());
    ASSERT_EQ(Board(0)->QueuedWrites, 1u);
    still.reset();
    ASSERT_TRUE(Ended(p));
    EXPECT_EQ(p.status, IfErrorStatus(E_IF_NO_CNTRL_RES));
    const auto waited = p.endedAt - queuedAt;
    // A tick that fell due as the write was queued may run just after it.
    EXPECT_GE(waited, plat::clock::Milliseconds(40) - plat::clock::Milliseconds(1));
    EXPECT_LE(waited, plat::clock::Milliseconds(60));
}

TEST_F(ServicePathTest, RefusalTwentyTwo)
{
    // Time-out 0: the refusal is the write's result.
    SetTimeouts(1000, 0);
    Firmware().UpdateFaults([](EngineFaults& f) { f.refuseCode = 22; f.refuseTimes = 1; });
    EXPECT_EQ(Write(eng::FmbSetConfiguration()), IfErrorStatus(E_IF_NO_PARALLEL_SERVICES));

    // With a time-out the write is held and sent again after a confirmation is read.
    SetTimeouts(1000, 5000);
    ASSERT_EQ(Write(eng::FmbSetConfiguration()), STATUS_SUCCESS);
    Firmware().UpdateFaults([](EngineFaults& f) { f.refuseCode = 22; f.refuseTimes = 1; });
    Pending& held = StartWrite(writer_, eng::FmbSetBusParameter(1));
    ASSERT_TRUE(WaitFor([&] { return Board(0)->WriteRetry != 0; }));
    EXPECT_FALSE(held.done);
    EXPECT_EQ(Read().header.service, FMB_SET_CONFIGURATION);
    ASSERT_TRUE(Ended(held));
    EXPECT_EQ(held.status, STATUS_SUCCESS);
    EXPECT_EQ(Read().header.service, FMB_SET_BUSPARAMETER);
}

TEST_F(ServicePathTest, TwoWaitingReadsTheOlderGetsTheBlock)
{
    SetTimeouts(0xFFFFFFFFu, 1000);
    Pending& first = StartRead(100);
    Pending& second = StartRead(100);
    ASSERT_TRUE(WaitFor([&] { return Board(0)->PendingReads == 2; }));
    ASSERT_EQ(Write(eng::FmbSetConfiguration()), STATUS_SUCCESS);
    ASSERT_TRUE(Ended(first));
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.bytes, 8u);
    EXPECT_FALSE(second.done);
    // The infinite read ends when its handle closes.
    Close(reader_);
    reader_ = nullptr;
    ASSERT_TRUE(Ended(second));
    EXPECT_EQ(second.status, STATUS_CANCELLED);
}

TEST_F(ServicePathTest, FatalErrorWithAWaitingReadAndQueuedWrites)
{
    SetTimeouts(0xFFFFFFFFu, 0xFFFFFFFFu);
    Quiet();
    // Time stands still until the error, so the busy area cannot free itself.
    std::optional<plat::clock::BusyScope> still(std::in_place);
    Firmware().UpdateFaults([](EngineFaults& f) { f.freeDelay = plat::clock::Seconds(100); });
    ASSERT_EQ(Write(eng::FmbSetConfiguration()), STATUS_SUCCESS);
    // Take the confirmation first so only the fatal indication waits later.
    EXPECT_EQ(Read().header.service, FMB_SET_CONFIGURATION);
    Pending& read = StartRead(100);
    Pending& w1 = StartWrite(writer_, eng::FmbSetBusParameter(1));
    Pending& w2 = StartWrite(writer_, eng::FmbSetBusParameter(1));
    ASSERT_TRUE(WaitFor([&] { return Board(0)->QueuedWrites == 2 && Board(0)->PendingReads == 1; }));
    ASSERT_TRUE(Firmware().InjectFatal(0x11223344, 0x5566));
    still.reset();
    ASSERT_TRUE(Ended(read));
    ASSERT_TRUE(Ended(w1));
    ASSERT_TRUE(Ended(w2));
    EXPECT_EQ(read.status, IfErrorStatus(E_IF_FATAL_ERROR));
    EXPECT_EQ(w1.status, IfErrorStatus(E_IF_NO_CNTRL_RES));
    EXPECT_EQ(w2.status, IfErrorStatus(E_IF_NO_CNTRL_RES));
    EXPECT_EQ(Board(0)->ExceptionInfo.info1, 0x11223344u);
}

// A read on its way in as the board leaves, that reaches the board lock only
// after the removal has failed every waiting request, is failed too: queued,
// nothing would ever end it (the service timer has stopped).
TEST_F(ServicePathTest, ReadOvertakenByTheBoardsRemovalFails)
{
    SetTimeouts(20, 20);
    plat::kernel::testing::CallLatch latch;
    const std::function<void()> hold = latch.Hold();
    std::atomic<std::thread::id> readerId{};
    // Holds the reader just before it takes the board lock; other threads pass.
    plat::kernel::InjectFault({.api = "KeAcquireSpinLock",
                               .function = "AcquireBoardLock",
                               .count = ~0u,
                               .hold = [&] {
                                   if (std::this_thread::get_id() == readerId.load())
                                       hold();
                               }});
    Pending& read = NewPending();
    read.buffer.assign(300, 0);
    plat::clock::Thread reader([&] {
        readerId = std::this_thread::get_id();
        ULONG_PTR info = 0;
        plat::kernel::io::Read(reader_, read.buffer.data(), ULONG(read.buffer.size()), nullptr, read.Sink(), &info);
    });
    const bool held = WaitFor([&] { return latch.Entered(); });
    NTSTATUS unplugged = STATUS_UNSUCCESSFUL;
    if (held) {
        unplugged = TheMachine().Unplug(0);
        Settle();
    }
    latch.Release();
    reader.join();
    plat::kernel::ClearFaults();
    ASSERT_TRUE(held);
    ASSERT_EQ(unplugged, STATUS_SUCCESS);
    ASSERT_TRUE(Board(0)->Gone);
    ASSERT_TRUE(Ended(read));
    EXPECT_EQ(read.status, IfErrorStatus(E_IF_NO_CNTRL_RES));
    EXPECT_EQ(Board(0)->PendingReads, 0u);
}

TEST_F(ServicePathTest, DriverNeverWritesIntoTheCallersBlock)
{
    SetTimeouts(1000, 1000);
    Block init = eng::DpInitMaster(1);
    init.data[35] = 0;
    Pending& p = StartWrite(writer_, init);
    ASSERT_TRUE(Ended(p));
    EXPECT_EQ(p.status, STATUS_SUCCESS);
    EXPECT_EQ(p.buffer[43], 0) << "the caller's buffer is left as it was";
}

TEST_F(ServicePathTest, ShortWriteIsRefused)
{
    Pending& p = NewPending();
    p.buffer.assign(7, 0);
    ULONG_PTR info = 0;
    plat::kernel::io::Write(writer_, p.buffer.data(), ULONG(p.buffer.size()), nullptr, p.Sink(), &info);
    ASSERT_TRUE(Ended(p));
    EXPECT_EQ(p.status, IfErrorStatus(E_IF_INVALID_DATA_SIZE));
}

// Words 9 and 11 are the reads waiting and the writes queued now; words 10
// and 12 keep the most there ever were.
TEST_F(ServicePathTest, WaitingAndQueuedStatisticsFollowTheQueues)
{
    PFILE_OBJECT board = nullptr;
    ASSERT_EQ(Open(u"PROFIBUS\\Board0\\Board", GENERIC_READ, &board), STATUS_SUCCESS);
    auto word = [&](ULONG w) { return StatisticsWord(board, w); };
    SetTimeouts(0xFFFFFFFFu, 0xFFFFFFFFu);
    Quiet();

    Pending& read = StartRead(100);
    ASSERT_TRUE(WaitFor([&] { return Board(0)->PendingReads == 1; }));
    EXPECT_EQ(word(STAT_SERVICE_READS_WAITING), 1u);
    ASSERT_EQ(Write(eng::FmbSetConfiguration()), STATUS_SUCCESS);
    ASSERT_TRUE(Ended(read));
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(word(STAT_SERVICE_READS_WAITING), 0u);
    EXPECT_EQ(word(STAT_SERVICE_READS_WAITING_MAX), 1u);

    Quiet();
    // Time stands still until the second write is queued behind the busy area.
    std::optional<plat::clock::BusyScope> still(std::in_place);
    Firmware().UpdateFaults([](EngineFaults& f) { f.freeDelay = plat::clock::Milliseconds(100); });
    ASSERT_EQ(Write(eng::FmbSetConfiguration()), STATUS_SUCCESS);
    Pending& queued = StartWrite(writer_, eng::FmbSetBusParameter(1));
    ASSERT_EQ(Board(0)->QueuedWrites, 1u);
    EXPECT_EQ(word(STAT_SERVICE_WRITES_QUEUED), 1u);
    still.reset();
    ASSERT_TRUE(Ended(queued));
    EXPECT_EQ(queued.status, STATUS_SUCCESS);
    EXPECT_EQ(word(STAT_SERVICE_WRITES_QUEUED), 0u);
    EXPECT_EQ(word(STAT_SERVICE_WRITES_QUEUED_MAX), 1u);
    Close(board);
}

} // namespace
} // namespace tavlon::testing
