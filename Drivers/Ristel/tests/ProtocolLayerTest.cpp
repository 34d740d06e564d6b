// The protocol layer below the devices: the handshake's answers to the
// firmware's signal word, its time limits, the checks of what the firmware
// writes into the confirmation and indication areas, the fatal-error record
// and its report, the module registry, notifications, and request blocks of
// several services.
#include "Drivers/Ristel/tests/ChannelFixture.h"

#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/Vesk.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

namespace ristel::testing {
namespace {

using plat::kernel::LogContains;
using sim::boards::RawArea;
using sim::boards::V6Entry;
namespace v6 = sim::boards::v6;
namespace pm = protocolmem;

// Drives the driver's protocol layer on an open channel of a simulated board, and checks what the
// host signals, records and logs. ProtocolLayerTest adds OpenReady, which opens both ends and then
// a channel, and Signals, the firmware's list of the host's signal words. Every test starts from
// OpenReady except ModuleLookUps. Parameterised suites run tables of cases through one body each:
// firmware signal words, faulty confirmation and indication areas, and refused blocks of several
// services. Fatal cases are checked through FatalRecord and the kernel log, and several then
// confirm that a later read fails with VESK_ERR_FATAL_ERROR.
class ProtocolLayerTest : public ChannelTest {
protected:
    void OpenReady()
    {
        OpenBoth();
        ASSERT_EQ(OpenChannel(1, 0), STATUS_SUCCESS);
    }
    // Returns a copy on each call, so a test takes its size before raising a word and indexes the
    // new signals from that size.
    std::vector<uint16_t> Signals() { return Firmware().Status().signals; }
};

// ---- Stand-ins for the event and data modules: they take every signal ----

std::atomic<int> standInProcessed{0};
BOOLEAN TakeAll(ULONG, USHORT) { return TRUE; }
// Counts each process call; HandshakeTest resets the count before raising a word and expects 2
// when the table is registered as both the event and the data module.
BOOLEAN CountProcess(ULONG, USHORT)
{
    ++standInProcessed;
    return TRUE;
}
void NoInit() {}
struct StandInModule {
    VESK_MODULE_TABLE Table;
    VESK_HANDSHAKE_OPS Handshake;
};
// Declared ahead so that kStandIn's table can name it; the definition below returns pointers into
// kStandIn.
PVOID StandInQuery(ULONG interfaceNumber);
// One constant object serves both registrations: its table points back at StandInQuery, and its
// Handshake member holds the two ops above.
const StandInModule kStandIn{{StandInQuery, NoInit}, {TakeAll, CountProcess}};
PVOID StandInQuery(ULONG interfaceNumber)
{
    // A table lookup yields the whole StandInModule, whose first member is the VESK_MODULE_TABLE;
    // any other interface number except the handshake one gives nullptr.
    if (interfaceNumber == VESK_IF_TABLE)
        return const_cast<StandInModule*>(&kStandIn);
    return interfaceNumber == VESK_IF_HANDSHAKE ? const_cast<VESK_HANDSHAKE_OPS*>(&kStandIn.Handshake) : nullptr;
}

struct SignalCase {
    const char* name;
    uint16_t word;
    bool standIns;                 // modules 24 and 26 take their bits
    std::optional<ULONG> fatalError;   // the driver's fatal error id (file 5), its user value the word or bit
    // Expected UserValue of the fatal record; the fatal cases below use the raised word itself.
    ULONG fatalUser;
    std::optional<uint16_t> acknowledge;   // the acknowledge sent after processing
    // Text the kernel log must contain; an empty text skips the check.
    const char* log;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class HandshakeTest : public ProtocolLayerTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(HandshakeTest, FirmwareWordIsAnsweredBitByBit)
{
    const SignalCase& c = GetParam();
    OpenReady();
    if (c.standIns) {
        ASSERT_TRUE(vesk_register_module(&kStandIn.Table, VESK_MODULE_EVENT_IND));
        ASSERT_TRUE(vesk_register_module(&kStandIn.Table, VESK_MODULE_DATA));
    }
    // Reset after registration, so only this word's processing is counted.
    standInProcessed = 0;
    // Index of the first signal the host sends in answer to this word.
    const size_t before = Signals().size();
    ASSERT_TRUE(Firmware().RaiseSignals(c.word));
    // The word is raised on the board's own thread, so WaitFor polls until the host's first answer
    // appears; Settle then lets the deferred processing finish.
    ASSERT_TRUE(WaitFor([&] { return Signals().size() > before; }));
    Settle();
    const std::vector<uint16_t> signals = Signals();
    // In every case, the first answer is the acknowledge.
    EXPECT_EQ(signals[before], pm::SIGNAL_ACKNOWLEDGE);
    // A handled word gets exactly one more signal, and it equals the raised word: 0x0009 is
    // answered with 0x0009, and 0x0208 with 0x0208.
    if (c.acknowledge) {
        ASSERT_EQ(signals.size(), before + 2);
        EXPECT_EQ(signals[before + 1], *c.acknowledge);
        EXPECT_EQ(standInProcessed, 2);
    }
    if (c.fatalError) {
        ASSERT_TRUE(Fatal());
        const auto r = FatalRecord();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Component, VESK_COMPONENT_DRIVER);
        EXPECT_EQ(r->FileId, VESK_FATAL_FILE_HANDSHAKE);
        EXPECT_EQ(r->ErrorId, *c.fatalError);
        EXPECT_EQ(r->UserValue, c.fatalUser);
        // The host tells the firmware it stopped.
        EXPECT_EQ(signals.back(), pm::SIGNAL_CLOSE);
    } else {
        // With no fatal case, vesk_exception_check reports 0 for channel 0.
        EXPECT_EQ(vesk_exception_check(0), 0u);
    }
    // *c.log is the first character, so cases with an empty text skip this check.
    if (*c.log) {
        EXPECT_TRUE(LogContains(c.log)) << plat::kernel::LogText();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Words, HandshakeTest,
    ::testing::Values(
        SignalCase{"EventAndDataIndications", 0x0009, true, std::nullopt, 0, uint16_t{0x0009}, ""},
        SignalCase{"DataIndicationOfTheSecondKind", 0x0208, true, std::nullopt, 0, uint16_t{0x0208}, ""},
        SignalCase{"InvalidBit", 0x0080, false, 2u, 0x0080, std::nullopt,
                   "\nchannel 0: invalid handshake signal [0x0080]"},
        SignalCase{"EventRequestTakenWithNoRequest", 0x0002, false, 1u, 0x0002, std::nullopt,
                   "\nchannel 0: event_req_res_accept no outstanding event request"},
        SignalCase{"EventMaskTakenWithNoMask", 0x0004, false, 1u, 0x0004, std::nullopt,
                   "\nchannel 0: event_req_res_accept no outstanding event mask request"},
        SignalCase{"RequestDoneWithNoRequest", 0x0040, false, 1u, 0x0040, std::nullopt,
                   "\nchannel 0: service_req_res_accept no outstanding service request"},
        SignalCase{"ConfirmationsAreNotAcknowledged", 0x0020, false, std::nullopt, 0, std::nullopt, ""}),
    plat::testing::CaseName());

TEST_F(ProtocolLayerTest, FirmwareFatalErrorIsTakenAndNotAcknowledged)
{
    OpenReady();
    // Taken before the injection; the count must stay the same, since a firmware fatal error gets
    // no acknowledge.
    const size_t before = Signals().size();
    // Module 7, file 3, error 0x21, user value 0x12345678 and a text: the record must carry each
    // field unchanged, under the firmware component.
    ASSERT_TRUE(Firmware().InjectFatal(7, 3, 0x21, 0x12345678, "stack overflow"));
    ASSERT_TRUE(Fatal());
    Settle();
    const auto r = FatalRecord();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Component, VESK_COMPONENT_FIRMWARE);
    EXPECT_EQ(r->ModuleId, 7u);
    EXPECT_EQ(r->FileId, 3u);
    EXPECT_EQ(r->ErrorId, 0x21u);
    EXPECT_EQ(r->UserValue, 0x12345678u);
    EXPECT_STREQ(r->Text, "stack overflow");
    // No acknowledge, only the host's stop (which the failed firmware leaves).
    EXPECT_EQ(Signals().size(), before);
    EXPECT_EQ(Board().Dpram().Read16(pm::HOST_SIGNAL), pm::SIGNAL_CLOSE);
    // Every service request fails from now on, with the report in the log.
    ASSERT_EQ(SetPendingRead(service_, 0), STATUS_SUCCESS);
    EXPECT_EQ(Result(Read()), VeskStatus(VESK_ERR_FATAL_ERROR));
    EXPECT_TRUE(LogContains("\n  component firmware")) << plat::kernel::LogText();
    EXPECT_TRUE(LogContains("\n  module id    : 7"));
    // The report prints the user value in decimal and then in hex, so 0x12345678 shows as
    // 305419896.
    EXPECT_TRUE(LogContains("\n  user specific: 305419896 [0x12345678]"));
    EXPECT_TRUE(LogContains("\n  user string  : stack overflow"));
}

TEST_F(ProtocolLayerTest, RecordOfOnePatternIsReportedAsMemory)
{
    OpenReady();
    // Every numeric field is 0x5A5A or 0x5A5A5A5A, and the text is 22 'Z' characters, byte 0x5A,
    // so the whole record repeats one byte.
    ASSERT_TRUE(Firmware().InjectFatal(0x5A5A, 0x5A5A, 0x5A5A, 0x5A5A5A5A, std::string(22, 'Z')));
    ASSERT_TRUE(Fatal());
    ASSERT_EQ(SetPendingRead(service_, 0), STATUS_SUCCESS);
    EXPECT_EQ(Result(Read()), VeskStatus(VESK_ERR_FATAL_ERROR));
    // Such a record gives only the memory-pattern line, and the usual component report is absent.
    EXPECT_TRUE(LogContains("\nchannel 0: memory pattern found - please check your hardware")) << plat::kernel::LogText();
    EXPECT_FALSE(LogContains("\n  component firmware"));
}

// A firmware that never takes the host's signal: the next signal waits 1 s,
// then the channel records the driver's fatal error.
TEST_F(ProtocolLayerTest, SignalNeverTakenEndsInTheExceptionState)
{
    // With takesSignals false, the firmware leaves the host's signals untaken, so the write's
    // request signal is never accepted and the write stays pending.
    Firmware().Update([](sim::boards::ProtocolFirmwareSpec& s) { s.takesSignals = false; });
    OpenReady();
    Pending& write = Write(Encode(Request(CLIENT_ID_FMB, v6::kFmb48, 0, {})));
    ASSERT_TRUE(StillPending(write));
    const plat::clock::Ticks before = plat::clock::Now();
    ASSERT_TRUE(Firmware().RaiseSignals(pm::SIGNAL_SERVICE_CON));
    ASSERT_TRUE(Fatal());
    // The fatal state may come only after the one-second limit, measured on plat::clock.
    EXPECT_GE(plat::clock::Now() - before, plat::clock::Seconds(1));
    const auto r = FatalRecord();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ErrorId, 4u);
    // The user value names the signal that was never taken, which is the write's request signal.
    EXPECT_EQ(r->UserValue, pm::SIGNAL_SERVICE_REQ_RES);
    EXPECT_TRUE(LogContains("\nchannel 0: interrupt not acknowledged")) << plat::kernel::LogText();
    ASSERT_EQ(SetPendingRead(service_, 0), STATUS_SUCCESS);
    EXPECT_EQ(Result(Read()), VeskStatus(VESK_ERR_FATAL_ERROR));
}

TEST_F(ProtocolLayerTest, AcknowledgeNeverAnsweredEndsInTheExceptionState)
{
    Firmware().Update([](sim::boards::ProtocolFirmwareSpec& s) { s.answersAcknowledge = false; });
    OpenReady();
    // The request is acknowledged (0) and done; the next interrupt's
    // acknowledge waits for the answer to the first, which never comes.
    EXPECT_EQ(Result(Write(Encode(Request(CLIENT_ID_FMB, v6::kFmb48, 0, {})))), STATUS_SUCCESS);
    ASSERT_TRUE(Fatal());
    const auto r = FatalRecord();
    ASSERT_TRUE(r);
    // Error 5 marks an acknowledge with no answer, where a signal never taken gives error 4.
    EXPECT_EQ(r->ErrorId, 5u);
    EXPECT_TRUE(LogContains("\nchannel 0: interrupt acknowledge not responded")) << plat::kernel::LogText();
}

// What a faulty firmware leaves in its areas is never copied: the channel
// records the driver's fatal error (file 2) instead.
struct AreaCase {
    const char* name;
    // True injects into the confirmation area, false into the indication area.
    bool confirmations;
    // Called on each run, so every case gets a fresh RawArea.
    std::function<RawArea()> area;
    // The cases below use 1 for a bad count, 2 for a bad offset and 3 for a bad length.
    ULONG errorId;
    ULONG userValue;
    const char* log;
};
void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

// Builds a DP read confirmation from the DPV2 client whose payload is length bytes of 0x77.
V6Entry EntryOf(size_t length)
{
    V6Entry e;
    e.service = v6::kDpRead;
    e.primitive = v6::kPrimitiveConfirmation;
    e.client = CLIENT_ID_DPV2;
    e.data.assign(length, 0x77);
    return e;
}

// count is written as given and need not match the offsets or entries, so a header can claim 53
// services with one offset and one entry, or one service with an offset and no entry.
RawArea Area(uint16_t count, std::vector<uint16_t> offsets, std::vector<size_t> lengths)
{
    RawArea a;
    a.count = count;
    a.offsets = std::move(offsets);
    for (size_t n : lengths)
        a.entries.push_back(EntryOf(n));
    return a;
}

class FirmwareAreaTest : public ProtocolLayerTest, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(FirmwareAreaTest, BadAreaIsAFatalErrorNotACopy)
{
    const AreaCase& c = GetParam();
    OpenReady();
    ASSERT_EQ(SetPendingRead(service_, 100), STATUS_SUCCESS);
    Pending& read = Read();
    // The read is parked before the area is injected, so its completion shows the channel's
    // reaction.
    ASSERT_TRUE(StillPending(read));
    ASSERT_TRUE(Firmware().InjectRawArea(c.confirmations, c.area()));
    // Nothing is copied into the read buffer, and the read ends with the fatal status.
    EXPECT_EQ(Result(read), VeskStatus(VESK_ERR_FATAL_ERROR));
    const auto r = FatalRecord();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Component, VESK_COMPONENT_DRIVER);
    EXPECT_EQ(r->FileId, VESK_FATAL_FILE_SERVICE);
    EXPECT_EQ(r->ErrorId, c.errorId);
    EXPECT_EQ(r->UserValue, c.userValue);
    EXPECT_TRUE(LogContains(c.log)) << plat::kernel::LogText();
}

// 53 confirmations and 6 indications fail as counts, with the count as user value, and offset 770
// fails with the offset itself. A length failure logs the length of the entry that runs into
// another, such as the second confirmation, of length 4 at offset 100, behind a first of length
// 200.
INSTANTIATE_TEST_SUITE_P(
    Areas, FirmwareAreaTest,
    ::testing::Values(
        AreaCase{"FiftyThreeConfirmations", true, [] { return Area(53, {0}, {4}); }, 1, 53,
                 "service_con_update_user_buffer invalid number of services 53"},
        AreaCase{"ConfirmationOffsetPast768", true, [] { return Area(1, {770}, {}); }, 2, 770,
                 "service_con_update_user_buffer invalid service offset 770"},
        AreaCase{"ConfirmationOverTheCompatibilityByte", true, [] { return Area(1, {760}, {10}); }, 3, 782,
                 "service_con_update_user_buffer invalid service length 10"},
        AreaCase{"OverlappingConfirmations", true, [] { return Area(2, {0, 100}, {200, 4}); }, 3, 116,
                 "service_con_update_user_buffer invalid service length 4"},
        AreaCase{"SixIndications", false, [] { return Area(6, {0}, {4}); }, 1, 6,
                 "service_ind_update_user_buffer invalid number of services 6"},
        AreaCase{"FiveIndicationsOf510AtOffset0", false, [] { return Area(5, {0, 0, 0, 0, 0}, {510, 510, 510, 510, 510}); },
                 3, 522, "service_ind_update_user_buffer invalid service length 510"},
        AreaCase{"IndicationsOverlapping", false, [] { return Area(2, {0, 0}, {400, 400}); }, 3, 412,
                 "service_ind_update_user_buffer invalid service length 400"}),
    plat::testing::CaseName());

// A block of several services refused as a whole: one negative
// confirmation each, with result byte 0xFF, in one read block.
struct BlockCase {
    const char* name;
    ULONG count;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class WholeBlockTest : public ProtocolLayerTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(WholeBlockTest, EveryServiceGetsItsNegative)
{
    const ULONG count = GetParam().count;
    // blockResult 1 makes the simulated firmware refuse the whole block, so every entry comes back
    // as a negative confirmation.
    Firmware().Update([](sim::boards::ProtocolFirmwareSpec& s) { s.blockResult = 1; });
    OpenReady();
    // The block holds a ULONG count, then one ULONG offset per entry, all inside the first
    // VESK_SEND_BLOCK_ENTRIES bytes, then the headers back to back. With three entries the offsets
    // are 0, sizeof(v6_service_descr) and twice that, each relative to the entry area.
    std::vector<UCHAR> block(VESK_SEND_BLOCK_ENTRIES + count * sizeof(v6_service_descr), 0);
    reinterpret_cast<ULONG*>(block.data())[0] = count;
    for (ULONG i = 0; i < count; ++i) {
        reinterpret_cast<ULONG*>(block.data())[1 + i] = i * sizeof(v6_service_descr);
        v6_service_descr h{};
        // CommReference i lets each negative be matched to its request below.
        h.CommReference = i;
        h.Service = v6::kFmb48;
        h.Primitive = VESK_PRIMITIVE_REQ;
        h.ClientId = CLIENT_ID_FMB;
        std::memcpy(block.data() + VESK_SEND_BLOCK_ENTRIES + i * sizeof h, &h, sizeof h);
    }
    // Sent through the protocol layer directly, not through a device write.
    ASSERT_EQ(vesk_send_service_req_res(0, block.data(), ULONG(block.size())), VESK_OK);
    ASSERT_EQ(SetPendingRead(service_, 100), STATUS_SUCCESS);
    Pending& read = Read();
    ASSERT_EQ(Result(read), STATUS_SUCCESS);
    // All the negatives arrive in this one read, in request order.
    const std::vector<ServiceEntry> entries = Entries(read.buffer);
    ASSERT_EQ(entries.size(), count);
    for (ULONG i = 0; i < count; ++i) {
        EXPECT_EQ(entries[i].header.CommReference, i);
        EXPECT_EQ(entries[i].header.Result, 1u);
        EXPECT_EQ(entries[i].data, (std::vector<UCHAR>{0x00, 0x04, 0xFF, 0x00}));
    }
    // The interface is free once they were read.
    EXPECT_EQ(Result(Write(Encode(Request(CLIENT_ID_FMB, v6::kFmb48, 0, {})))), STATUS_SUCCESS);
}

// 52 is the largest count tried here; 53 is refused in the next test.
INSTANTIATE_TEST_SUITE_P(Counts, WholeBlockTest,
                         ::testing::Values(BlockCase{"ThreeServices", 3}, BlockCase{"FiftyTwoServices", 52}),
                         plat::testing::CaseName());

TEST_F(ProtocolLayerTest, BlockOfFiftyThreeServicesIsRefused)
{
    OpenReady();
    // The block holds only the count 53 and no entry, yet the call still answers with the count
    // error.
    std::vector<UCHAR> block(VESK_SEND_BLOCK_ENTRIES, 0);
    reinterpret_cast<ULONG*>(block.data())[0] = 53;
    EXPECT_EQ(vesk_send_service_req_res(0, block.data(), ULONG(block.size())), VESK_ERR_INVALID_NUMBER_OF_SERVICES);
    // A refused block leaves the service interface free for the next write.
    EXPECT_EQ(Result(Write(Encode(Request(CLIENT_ID_FMB, v6::kFmb48, 0, {})))), STATUS_SUCCESS);
}

TEST_F(ProtocolLayerTest, SignalledIndexHoldsNoOtherBack)
{
    OpenReady();
    // Both notifications are posted under the channel lock, before any wait.
    vesk_lock(0);
    vesk_notify(0, VESK_NOTIFY_REQUEST_DONE, nullptr);
    vesk_notify(0, VESK_NOTIFY_REQUEST_DONE | VESK_NOTIFY_CONFIRMATION, nullptr);
    vesk_unlock(0);
    // bits goes in as the mask to wait for and comes back as what was taken; timeout 0 is used for
    // each wait.
    ULONG bits = VESK_NOTIFY_CONFIRMATION;
    ASSERT_EQ(vesk_wait_notification(0, &bits, 0), VESK_OK);
    // Only the masked bit comes back, although REQUEST_DONE is pending too.
    EXPECT_EQ(bits, VESK_NOTIFY_CONFIRMATION);
    // Two notifications of one kind, one wait takes them.
    bits = VESK_NOTIFY_REQUEST_DONE;
    ASSERT_EQ(vesk_wait_notification(0, &bits, 0), VESK_OK);
    EXPECT_EQ(bits, VESK_NOTIFY_REQUEST_DONE);
    bits = VESK_NOTIFY_REQUEST_DONE;
    ASSERT_EQ(vesk_wait_notification(0, &bits, 0), VESK_OK);
    // One wait took both REQUEST_DONE notifications, so this wait still returns VESK_OK but
    // reports VESK_NOTIFY_TIMED_OUT in bits.
    EXPECT_EQ(bits, VESK_NOTIFY_TIMED_OUT);
}

TEST_F(ProtocolLayerTest, ModuleLookUps)
{
    EXPECT_NE(vesk_get_interface(VESK_MODULE_HANDSHAKE, VESK_IF_SIGNAL), nullptr);
    EXPECT_NE(vesk_get_interface(VESK_MODULE_CHANNEL, VESK_IF_NOTIFY), nullptr);
    // A known module that lacks the interface gives nullptr, as do module ids 27 and 99, and
    // registering under VESK_MODULE_IDS fails.
    EXPECT_EQ(vesk_get_interface(VESK_MODULE_HANDSHAKE, VESK_IF_DATA), nullptr);
    EXPECT_EQ(vesk_get_interface(27, VESK_IF_TABLE), nullptr);
    EXPECT_EQ(vesk_get_interface(99, VESK_IF_TABLE), nullptr);
    EXPECT_FALSE(vesk_register_module(&kStandIn.Table, VESK_MODULE_IDS));
    // Shared-memory channels are little-endian: nothing is swapped.
    EXPECT_EQ(vesk_swap16(0, 0x0201), 0x0201);
    EXPECT_EQ(vesk_swap32(0, 0x01020304), 0x01020304u);
}

TEST_F(ProtocolLayerTest, SecondInitLeavesAnOpenChannelAlone)
{
    OpenReady();
    // A repeated vesk_init must keep the registered modules and the open channel, so both the
    // lookup and a full write still succeed.
    vesk_init();
    EXPECT_NE(vesk_get_interface(VESK_MODULE_SERVICE_REQUEST, VESK_IF_HANDSHAKE), nullptr);
    EXPECT_EQ(Result(Write(Encode(Request(CLIENT_ID_FMB, v6::kFmb48, 0, {})))), STATUS_SUCCESS);
}

} // namespace
} // namespace ristel::testing
