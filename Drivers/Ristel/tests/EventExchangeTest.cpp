// The event device's settings and event waits against the simulated
// protocol firmware: what each setting leaves in shared memory, the queue of
// settings while one is outstanding, event waits that pend and complete,
// masked kinds read from the firmware's register, and the firmware's faults.
#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/tests/ChannelFixture.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace ristel::testing {
namespace {

using sim::boards::ProtocolEvents;
namespace pm = protocolmem;

class EventExchangeTest : public ChannelTest {
protected:
    void OpenReady(USHORT mode = 0, USHORT v5 = 1)
    {
        OpenBoth();
        ASSERT_EQ(OpenChannel(mode, v5), STATUS_SUCCESS);
        Quiet();
    }
    std::vector<UCHAR> Shared(ULONG offset, size_t length)
    {
        std::vector<UCHAR> bytes(length);
        Board().Dpram().ReadBytes(offset, bytes.data(), length);
        return bytes;
    }
    v6_event_record_ex Record(const Pending& p)
    {
        v6_event_record_ex r{};
        std::memcpy(&r, p.buffer.data(), std::min(p.buffer.size(), sizeof r));
        return r;
    }
    std::vector<uint32_t> EventRequests() { return Firmware().Status().eventRequests; }
};

TEST_F(EventExchangeTest, OpeningInModeZeroSetsTheDefaultMasksAndTheImage)
{
    OpenReady(0, 1);
    EXPECT_EQ(Board().Dpram().Read32(pm::EVENT_MASK), 510u);
    EXPECT_EQ(Board().Dpram().Read16(pm::DATA_MASK), 0xFFFAu);
    EXPECT_TRUE(WaitFor([&] { return Firmware().Status().eventMask == 510u; }));
    EXPECT_EQ(Board().Dpram().Read8(pm::MAX_INDICATIONS), 1u);
    // Without the V5 flag the default mask is 256.
    CloseDevice(event_);
    CloseDevice(service_);
    Quiet();
    OpenReady(0, 0);
    EXPECT_EQ(Board().Dpram().Read32(pm::EVENT_MASK), 256u);
}

TEST_F(EventExchangeTest, ModeOneTouchesNeitherMask)
{
    Board().Dpram().Write32(pm::EVENT_MASK, 0x1234);
    OpenReady(1, 1);
    EXPECT_EQ(Board().Dpram().Read32(pm::EVENT_MASK), 0x1234u);
    EXPECT_EQ(Firmware().Status().eventMask, 0u);
}

// ---- Settings: what reaches shared memory ----

struct SettingCase {
    const char* name;
    ULONG code;
    std::vector<UCHAR> input;
    ULONG requestBit;            // 0: the mask, no request
    ULONG area;
    std::vector<UCHAR> expected;
};
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class SettingTest : public EventExchangeTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingTest, ReachesTheFirmwaresArea)
{
    const SettingCase& c = GetParam();
    OpenReady(0, 0);
    const size_t before = EventRequests().size();
    ASSERT_EQ(Call(event_, c.code, c.input.data(), ULONG(c.input.size())), STATUS_SUCCESS);
    Quiet();
    if (c.code == IOCTL_KOLMA_SET_EVENT_MASK) {
        EXPECT_TRUE(WaitFor([&] { return Firmware().Status().eventMask == 0x1FEu; }));
    }
    EXPECT_EQ(Shared(c.area, c.expected.size()), c.expected);
    if (c.requestBit) {
        ASSERT_TRUE(WaitFor([&] { return EventRequests().size() > before; }));
        EXPECT_EQ(EventRequests().back(), c.requestBit);
        // The firmware cleared the register before it answered.
        EXPECT_EQ(Board().Dpram().Read32(pm::EVENT_REQUEST), 0u);
    }
    EXPECT_EQ(vesk_exception_check(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SettingTest,
    ::testing::Values(
        SettingCase{"OperationMode", IOCTL_KOLMA_SET_OPERATION_MODE, {1, 0, 0, 0}, 0x1, pm::EVENT_OPERATION_MODE, {1, 0}},
        SettingCase{"SlaveState",
                    IOCTL_KOLMA_SET_SLAVE_STATE,
                    {0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                    0x2,
                    pm::EVENT_SLAVE_STATE_1,
                    {0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x02}},
        // The command is masked with 0x3C; one entry, the others stay 0.
        SettingCase{"GlobalControlMasked", IOCTL_KOLMA_SET_GLOBAL_CONTROL, {0x0A, 0x03}, 0x4, pm::EVENT_GLOBAL_CONTROL,
                    {0x08, 0x03, 0, 0}},
        SettingCase{"GlobalControlCommandZero", IOCTL_KOLMA_SET_GLOBAL_CONTROL, {0x00, 0x07}, 0x4,
                    pm::EVENT_GLOBAL_CONTROL, {0, 0}},
        // u32, u32, u16 become big-endian.
        SettingCase{"Time", IOCTL_KOLMA_SET_TIME, {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09}, 0x8,
                    pm::EVENT_TIME, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A}},
        // Four raw bytes, then the numbers in the channel's (little-endian) order.
        SettingCase{"DynamicBusParameters",
                    IOCTL_KOLMA_SET_DYNAMIC_BUS_PARAMETERS,
                    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                    0x10,
                    pm::EVENT_DYNAMIC_BUS,
                    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        SettingCase{"FlushDiagnosisHistory", IOCTL_KOLMA_FLUSH_SLAVE_DIAG_HISTORY, {}, 0x20, pm::EVENT_REQUEST, {0, 0}},
        SettingCase{"EventMask", IOCTL_KOLMA_SET_EVENT_MASK, {0xFE, 0x01, 0, 0}, 0, pm::EVENT_MASK, {0xFE, 0x01, 0, 0}},
        SettingCase{"DataMask", IOCTL_KOLMA_SET_DATA_MASK, {0x34, 0x12, 0, 0}, 0, pm::DATA_MASK, {0x34, 0x12}}),
    plat::testing::CaseName());

struct RefusedCase {
    const char* name;
    ULONG code;
    std::vector<UCHAR> input;
    bool open;
    NTSTATUS status;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedSettingTest : public EventExchangeTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSettingTest, ChangesNothing)
{
    const RefusedCase& c = GetParam();
    if (c.open)
        OpenReady(0, 0);
    else
        OpenBoth();
    const size_t before = EventRequests().size();
    EXPECT_EQ(Call(event_, c.code, c.input.data(), ULONG(c.input.size())), c.status);
    Quiet();
    EXPECT_EQ(EventRequests().size(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RefusedSettingTest,
    ::testing::Values(
        RefusedCase{"TimeOfNineBytes", IOCTL_KOLMA_SET_TIME, std::vector<UCHAR>(9), true, STATUS_BUFFER_TOO_SMALL},
        RefusedCase{"SlaveStateOf31Bytes", IOCTL_KOLMA_SET_SLAVE_STATE, std::vector<UCHAR>(31), true,
                    STATUS_BUFFER_TOO_SMALL},
        RefusedCase{"DataMaskOfTwoBytes", IOCTL_KOLMA_SET_DATA_MASK, std::vector<UCHAR>(2), true,
                    STATUS_BUFFER_TOO_SMALL},
        RefusedCase{"OperationModeSeven", IOCTL_KOLMA_SET_OPERATION_MODE, {7, 0, 0, 0}, true,
                    VeskStatus(VESK_ERR_INVALID_MODE)},
        RefusedCase{"OperationModeBeforeOpen", IOCTL_KOLMA_SET_OPERATION_MODE, {1, 0, 0, 0}, false,
                    VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE)},
        RefusedCase{"FlushBeforeOpen", IOCTL_KOLMA_FLUSH_SLAVE_DIAG_HISTORY, {}, false,
                    VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE)},
        RefusedCase{"WaitBeforeOpen", IOCTL_KOLMA_WAIT_EVENT, {}, false, VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE)}),
    plat::testing::CaseName());

TEST_F(EventExchangeTest, SettingsNeedWriteAccessAndWaitsDoNot)
{
    ASSERT_EQ(OpenDevice(u"Event", GENERIC_WRITE, &event_), STATUS_SUCCESS);
    ASSERT_EQ(OpenChannel(0, 0), STATUS_SUCCESS);
    PFILE_OBJECT reader = nullptr;
    ASSERT_EQ(OpenDevice(u"Event", GENERIC_READ, &reader), STATUS_SUCCESS);
    const ULONG mode = 1;
    EXPECT_EQ(Call(reader, IOCTL_KOLMA_SET_OPERATION_MODE, &mode, sizeof mode), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Call(reader, IOCTL_KOLMA_FLUSH_SLAVE_DIAG_HISTORY, nullptr, 0), STATUS_ACCESS_DENIED);
    Pending& wait = Control(reader, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE);
    EXPECT_EQ(Result(wait), STATUS_SUCCESS);
    EXPECT_EQ(wait.bytes, V6_EVENT_RECORD_SIZE);
}

// Two slave-state settings while a time setting is outstanding: both lists
// OR-ed into one request, sent when the firmware takes the time.
TEST_F(EventExchangeTest, SettingsWhileOneIsOutstandingAreQueuedTogether)
{
    OpenReady(0, 0);
    Firmware().Update([](sim::boards::ProtocolFirmwareSpec& s) { s.holdsEventRequests = true; });
    const v6_time time{1, 2, 3};
    v6_slave_state first{};
    first.List1[0] = 0x01;
    first.List2[15] = 0x80;
    v6_slave_state second{};
    second.List1[0] = 0x04;
    second.List1[3] = 0x10;
    const size_t before = EventRequests().size();
    ASSERT_EQ(Call(event_, IOCTL_KOLMA_SET_TIME, &time, sizeof time), STATUS_SUCCESS);
    ASSERT_EQ(Call(event_, IOCTL_KOLMA_SET_SLAVE_STATE, &first, sizeof first), STATUS_SUCCESS);
    ASSERT_EQ(Call(event_, IOCTL_KOLMA_SET_SLAVE_STATE, &second, sizeof second), STATUS_SUCCESS);
    Firmware().Update([](sim::boards::ProtocolFirmwareSpec& s) { s.holdsEventRequests = false; });
    ASSERT_TRUE(Firmware().AnswerEventRequest());
    ASSERT_TRUE(WaitFor([&] { return EventRequests().size() >= before + 2; }));
    Quiet();
    const std::vector<uint32_t> all = EventRequests();
    const std::vector<uint32_t> requests(all.begin() + ptrdiff_t(before), all.end());
    EXPECT_EQ(requests, (std::vector<uint32_t>{pm::EVENT_REQ_TIME, pm::EVENT_REQ_SLAVE_STATE}));
    std::vector<UCHAR> list1(16, 0);
    list1[0] = 0x05;
    list1[3] = 0x10;
    EXPECT_EQ(Shared(pm::EVENT_SLAVE_STATE_1, 16), list1);
    EXPECT_EQ(Shared(pm::EVENT_SLAVE_STATE_2, 16)[15], 0x80);
    EXPECT_EQ(vesk_exception_check(0), 0u);
}

// ---- Event waits ----

TEST_F(EventExchangeTest, PendingWaitCompletesWithTheOperationModeEvent)
{
    OpenReady(0, 1);
    ASSERT_EQ(SetPendingRead(event_, 1), STATUS_SUCCESS);
    Pending& wait = Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE);
    EXPECT_TRUE(StillPending(wait));
    // A second wait while one is queued is refused; the first stays.
    EXPECT_EQ(Result(Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE)), STATUS_DEVICE_BUSY);
    const ULONG mode = 3;
    ASSERT_EQ(Call(event_, IOCTL_KOLMA_SET_OPERATION_MODE, &mode, sizeof mode), STATUS_SUCCESS);
    ASSERT_EQ(Result(wait), STATUS_SUCCESS);
    EXPECT_EQ(wait.bytes, V6_EVENT_RECORD_SIZE);
    const v6_event_record r = Record(wait).Record;
    EXPECT_EQ(r.ResultBits, V6_EVENT_OPERATION_MODE);
    EXPECT_EQ(r.OperationMode, 3u);
    EXPECT_EQ(r.StateCode, 0u);
}

TEST_F(EventExchangeTest, WaitWithoutPendingReadsAnswersAnEmptyRecordOrTheKeptEvents)
{
    OpenReady(0, 0);
    Pending& empty = Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE);
    ASSERT_EQ(Result(empty), STATUS_SUCCESS);
    EXPECT_EQ(Record(empty).Record.ResultBits, 0u);
    EXPECT_EQ(Result(Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE - 1)),
              STATUS_BUFFER_TOO_SMALL);

    // Kinds 0x4 and 0x20 (unmasked with mask 256), and the diagnosis history.
    ProtocolEvents e;
    e.kinds = 0x4 | 0x20 | 0x80 | 0x800;
    e.lists[0x4] = {0x08};
    e.lists[0x20] = {0, 0x02};
    ASSERT_TRUE(Firmware().ReportEvents(e));
    Quiet();
    Pending& wait = Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE);
    ASSERT_EQ(Result(wait), STATUS_SUCCESS);
    const v6_event_record r = Record(wait).Record;
    EXPECT_EQ(r.ResultBits, V6_EVENT_STATIONS4 | V6_EVENT_STATIONS32 | V6_EVENT_DIAG_HISTORY_FULL | V6_EVENT_KIND2048);
    EXPECT_EQ(r.Stations4[0], 0x08);
    EXPECT_EQ(r.Stations32[1], 0x02);
    EXPECT_EQ(Board().Dpram().Read32(pm::EVENT_REGISTER), 0u);
}

// Kinds reported only through the second operation-mode source (0x200) and
// the station list of kind 0x400 reach the waiting client.
TEST_F(EventExchangeTest, OperationModeOfTheSecondSourceAndKind400AreDelivered)
{
    Firmware().Update([](sim::boards::ProtocolFirmwareSpec& s) { s.operationModeKind = 0x200; });
    OpenReady(0, 0);
    ASSERT_EQ(SetPendingRead(event_, 1), STATUS_SUCCESS);
    Pending& wait = Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE);
    EXPECT_TRUE(StillPending(wait));
    const ULONG mode = 2;
    ASSERT_EQ(Call(event_, IOCTL_KOLMA_SET_OPERATION_MODE, &mode, sizeof mode), STATUS_SUCCESS);
    ASSERT_EQ(Result(wait), STATUS_SUCCESS);
    EXPECT_EQ(Record(wait).Record.ResultBits, V6_EVENT_OPERATION_MODE);
    EXPECT_EQ(Record(wait).Record.OperationMode, 2u);

    Pending& longer = Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_EX_SIZE);
    EXPECT_TRUE(StillPending(longer));
    ProtocolEvents e;
    e.kinds = 0x400;
    e.lists[0x400] = {0, 0, 0x40};
    ASSERT_TRUE(Firmware().ReportEvents(e));
    ASSERT_EQ(Result(longer), STATUS_SUCCESS);
    EXPECT_EQ(longer.bytes, V6_EVENT_RECORD_EX_SIZE);
    EXPECT_EQ(Record(longer).Record.ResultBits, V6_EVENT_STATIONS1024);
    EXPECT_EQ(Record(longer).Stations1024[2], 0x40);
}

TEST_F(EventExchangeTest, StateBitsAreDecodedToStateCodes)
{
    OpenReady(0, 0);
    const std::pair<uint16_t, ULONG> cases[] = {{0, 0}, {0x1, 1}, {0x20, 6}, {0x80, 8}, {0x200, 10}, {0x40, 0}, {0x3, 0}};
    for (const auto& [bit, code] : cases) {
        ProtocolEvents e;
        e.kinds = 0x1;
        e.mode = 5;
        e.state = bit;
        ASSERT_TRUE(Firmware().ReportEvents(e));
        Quiet();
        Pending& wait = Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE);
        ASSERT_EQ(Result(wait), STATUS_SUCCESS);
        EXPECT_EQ(Record(wait).Record.StateCode, code) << "state bit " << bit;
        EXPECT_EQ(Record(wait).Record.OperationMode, 5u);
    }
}

// The firmware reports a station list while the deferred call reads the
// operation mode of its last report: the new kind waits for the driver's
// acknowledge instead of being cleared with the register it read, and the
// client gets both.
TEST_F(EventExchangeTest, KindReportedWhileTheLastIsProcessedIsNotLost)
{
    OpenReady(0, 0);
    auto armed = std::make_shared<std::atomic<bool>>(false);
    sim::boards::ProtocolFirmware* firmware = &Firmware();
    Board().Dpram().OnRead(pm::EVENT_IND_MODE, 2, [armed, firmware](size_t, unsigned, uint32_t&) {
        if (armed->exchange(false)) {
            ProtocolEvents stations;
            stations.kinds = 0x4;
            stations.lists[0x4] = {0x08};
            EXPECT_TRUE(firmware->ReportEvents(stations));
        }
        return false;
    });
    *armed = true;
    ProtocolEvents mode;
    mode.kinds = 0x1;
    mode.mode = 5;
    ASSERT_TRUE(Firmware().ReportEvents(mode));
    Quiet();
    ASSERT_FALSE(*armed) << "the deferred call read the operation mode";
    Pending& wait = Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE);
    ASSERT_EQ(Result(wait), STATUS_SUCCESS);
    const v6_event_record r = Record(wait).Record;
    EXPECT_EQ(r.ResultBits, V6_EVENT_OPERATION_MODE | V6_EVENT_STATIONS4);
    EXPECT_EQ(r.OperationMode, 5u);
    EXPECT_EQ(r.Stations4[0], 0x08);
}

// With mask 510 kinds 0x2 to 0x100 raise nothing; their getters read the
// firmware's register directly and take the kind from it.
TEST_F(EventExchangeTest, MaskedKindsAreReadFromTheFirmwaresRegister)
{
    OpenReady(0, 1);
    ASSERT_TRUE(WaitFor([&] { return Firmware().Status().eventMask == 510u; }));
    ProtocolEvents e;
    e.kinds = 0x4 | 0x2 | 0x80;
    e.lists[0x4] = {0x10};
    e.kind2 = {0, 0, 0, 1, 0, 0, 0, 2, 0, 3};
    ASSERT_TRUE(Firmware().ReportEvents(e));
    Quiet();
    EXPECT_EQ(Board().Dpram().Read32(pm::EVENT_REGISTER), e.kinds);
    UCHAR list[16] = {};
    EXPECT_EQ(vesk_get_event_stations(0, 0x4, list), vesk_event_ind_received);
    EXPECT_EQ(list[0], 0x10);
    EXPECT_EQ(vesk_get_event_stations(0, 0x4, list), vesk_no_event_ind_received);
    v6_time t{};
    EXPECT_EQ(vesk_get_event_kind2(0, reinterpret_cast<PUCHAR>(&t)), vesk_event_ind_received);
    EXPECT_EQ(t.Value0, 1u);
    EXPECT_EQ(t.Value4, 2u);
    EXPECT_EQ(t.Value8, 3u);
    EXPECT_EQ(vesk_get_event_diag_history(0), vesk_diag_history_full);
    EXPECT_EQ(vesk_get_event_diag_history(0), vesk_diag_history_not_full);
    EXPECT_EQ(Board().Dpram().Read32(pm::EVENT_REGISTER), 0u);
}

TEST_F(EventExchangeTest, InvalidEventRegisterIsAFatalError)
{
    OpenReady(0, 0);
    ProtocolEvents e;
    e.kinds = 0x1000;
    ASSERT_TRUE(Firmware().ReportEvents(e));
    ASSERT_TRUE(Fatal());
    const auto r = FatalRecord();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Component, VESK_COMPONENT_DRIVER);
    EXPECT_EQ(r->FileId, VESK_FATAL_FILE_EVENT);
    EXPECT_EQ(r->ErrorId, 2u);
    EXPECT_EQ(r->UserValue, 0x1000u);
    const ULONG mode = 1;
    EXPECT_EQ(Call(event_, IOCTL_KOLMA_SET_OPERATION_MODE, &mode, sizeof mode), VeskStatus(VESK_ERR_FATAL_ERROR));
}

TEST_F(EventExchangeTest, CloseChannelEndsTheQueuedWait)
{
    OpenReady(0, 0);
    ASSERT_EQ(SetPendingRead(event_, 1), STATUS_SUCCESS);
    Pending& wait = Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE);
    EXPECT_TRUE(StillPending(wait));
    EXPECT_EQ(Call(event_, IOCTL_KOLMA_CLOSE_CHANNEL, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Result(wait), VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE));
}

} // namespace
} // namespace ristel::testing
