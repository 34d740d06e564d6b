// Request dispatch: the open rules, the controller's start at the first open
// and stop at the last close, the requests every device refuses, and the
// interrupt routine's handling of each interrupt type.
#include "Drivers/HardwareDriver/tests/TavlonFixture.h"

#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/ClassicFirmware.h"

#include <gtest/gtest.h>

namespace tavlon::testing {
namespace {

using plat::kernel::LogContains;
using sim::boards::Stage;

// Fixture for the dispatch tests. Each test builds one simulated board with OneBoard and then
// reaches the driver's view through Board(0) and the hardware's view through Controller().
class DispatchTest : public TavlonTest {
protected:
    // One PCI board as board 0 in the given mode.
    void OneBoard(DWORD mode = OPERATION_MODE_DP_FMS_MASTER, const std::string& keys = "")
    {
        // Key 0 is declared as a PCI board before the machine exists. LoadTavlon below therefore
        // finds both the registry key and matching simulated hardware.
        Declare(0, TYPE_KOLMAPCI, mode);
        // Extra keys go after the fixed description. Tests use them for settings such as "irq=5",
        // "id=0x55" or "translation=9 base=0x00810000".
        Machine("pci serial=1 eeprom=0x0303 " + keys);
        // These are gtest ASSERTs inside a void helper, so a failure returns only from OneBoard
        // and the calling test keeps running. Tests that need the board to exist check again or
        // rely on the next ASSERT.
        ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
        ASSERT_NE(Board(0), nullptr);
    }
    sim::boards::Controller& Controller() { return TheMachine().Board(0).Channel(0); }
    // Reads the simulated dual-port memory directly rather than going through the driver, so a
    // test sees exactly the bytes the driver wrote there.
    UCHAR DpramByte(ULONG offset) { return Controller().Dpram().Read8(offset); }
};

// Builds a device path from a leaf name. "Board" sits at board level and every other leaf sits
// under Pb0; for example u"Service" gives PROFIBUS\Board0\Pb0\Service.
std::u16string Device(const char16_t* leaf)
{
    std::u16string name = leaf;
    return name == u"Board" ? u"PROFIBUS\\Board0\\Board" : u"PROFIBUS\\Board0\\Pb0\\" + name;
}

// One row of the open rules. The first open must succeed, and the status of the second open, made
// while the first is still held, is compared with `second`.
struct OpenCase {
    const char* name;
    const char16_t* firstDevice;
    ACCESS_MASK firstAccess;
    const char16_t* secondDevice;
    ACCESS_MASK secondAccess;
    NTSTATUS second;
};

// Lets gtest print a case by its name instead of as raw bytes; plat::testing::CaseName is passed
// to the suite alongside it.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenRuleTest : public DispatchTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenRuleTest, SecondOpenWhileTheFirstIsOpen)
{
    const OpenCase& c = GetParam();
    OneBoard();
    PFILE_OBJECT first = nullptr, second = nullptr;
    ASSERT_EQ(Open(Device(c.firstDevice), c.firstAccess, &first), STATUS_SUCCESS);
    // A refused second open leaves `second` null, so only a granted handle is closed before the
    // retry.
    EXPECT_EQ(Open(Device(c.secondDevice), c.secondAccess, &second), c.second);
    if (second)
        Close(second);
    // Once the first handle is gone the second open goes through.
    Close(first);
    // Whatever status was expected above, this open must succeed once the first handle is closed.
    // That shows a refusal came from the first handle's claim and not from the device or the
    // access mask.
    ASSERT_EQ(Open(Device(c.secondDevice), c.secondAccess, &second), STATUS_SUCCESS);
    Close(second);
}

constexpr ACCESS_MASK kRead = GENERIC_READ;
constexpr ACCESS_MASK kWrite = GENERIC_WRITE;
constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE;
// The rows show these rules. A Board handle with any write right blocks every other open, and any
// open handle blocks a Board writer. Read-only Board handles share. Service admits one reader but
// many writers, DpData one writer but many readers. FILE_READ_DATA counts as read, FILE_WRITE_DATA
// and FILE_APPEND_DATA count as write, and attribute or SYNCHRONIZE rights count as neither.
INSTANTIATE_TEST_SUITE_P(
    Rules, OpenRuleTest,
    ::testing::Values(
        OpenCase{"BoardClaimBlocksService", u"Board", kReadWrite, u"Service", kWrite, STATUS_DEVICE_BUSY},
        OpenCase{"BoardClaimBlocksReadOnlyBoard", u"Board", kWrite, u"Board", kRead, STATUS_DEVICE_BUSY},
        OpenCase{"BoardClaimBlocksDpData", u"Board", kWrite, u"DpData", kRead, STATUS_DEVICE_BUSY},
        OpenCase{"NoBoardClaimWhileAHandleIsOpen", u"Service", kWrite, u"Board", kWrite, STATUS_DEVICE_BUSY},
        OpenCase{"ReadOnlyBoardHandlesShare", u"Board", kRead, u"Board", kRead, STATUS_SUCCESS},
        OpenCase{"OneServiceReader", u"Service", kRead, u"Service", kReadWrite, STATUS_DEVICE_BUSY},
        OpenCase{"ServiceWritersShare", u"Service", kWrite, u"Service", kWrite, STATUS_SUCCESS},
        OpenCase{"ServiceWriterBesideTheReader", u"Service", kRead, u"Service", kWrite, STATUS_SUCCESS},
        OpenCase{"OneDpDataWriter", u"DpData", kWrite, u"DpData", kReadWrite, STATUS_DEVICE_BUSY},
        OpenCase{"DpDataReadersShare", u"DpData", kRead, u"DpData", kRead, STATUS_SUCCESS},
        // Partial access masks count by their data rights.
        OpenCase{"ReadDataAloneIsAServiceReader", u"Service", kRead, u"Service", FILE_READ_DATA, STATUS_DEVICE_BUSY},
        OpenCase{"ReadDataAloneTakesTheServiceClaim", u"Service", FILE_READ_DATA, u"Service", kRead,
                 STATUS_DEVICE_BUSY},
        OpenCase{"WriteDataAloneClaimsTheBoard", u"Board", FILE_WRITE_DATA, u"Service", kWrite, STATUS_DEVICE_BUSY},
        OpenCase{"AppendDataAloneClaimsTheBoard", u"Board", FILE_APPEND_DATA, u"Board", kRead, STATUS_DEVICE_BUSY},
        OpenCase{"WriteDataAloneIsADpDataWriter", u"DpData", FILE_WRITE_DATA, u"DpData", kWrite, STATUS_DEVICE_BUSY},
        OpenCase{"AttributesOnlyIsNoReader", u"Service", FILE_READ_ATTRIBUTES | SYNCHRONIZE, u"Service", kRead,
                 STATUS_SUCCESS}),
    plat::testing::CaseName());

// In DP slave mode, FILE_WRITE_DATA alone takes the single writer claim on DpSlaveInputData, so a
// second writer is busy. A reader can still join, and DpSlaveOutputData opens read-write beside
// them.
TEST_F(DispatchTest, SlaveModeClaimsOfTheDpSlaveDevices)
{
    OneBoard(OPERATION_MODE_DP_SLAVE);
    PFILE_OBJECT writer = nullptr, reader = nullptr, second = nullptr, output = nullptr;
    ASSERT_EQ(Open(Device(u"DpSlaveInputData"), FILE_WRITE_DATA, &writer), STATUS_SUCCESS);
    EXPECT_EQ(Open(Device(u"DpSlaveInputData"), kWrite, &second), STATUS_DEVICE_BUSY);
    ASSERT_EQ(Open(Device(u"DpSlaveInputData"), kRead, &reader), STATUS_SUCCESS);
    ASSERT_EQ(Open(Device(u"DpSlaveOutputData"), kReadWrite, &output), STATUS_SUCCESS);
    // Setting slave input data is the writer's, whatever the control code allows.
    UCHAR data[4] = {1, 2, 3, 4};
    UCHAR state = 0;
    // The refusal depends on the handle's rights, not the control code's access bits. For the
    // writer, EXPECT_NE checks only that access is not the reason for refusal; the call's other
    // outcome is not tested.
    EXPECT_EQ(Control(reader, IOCTL_KOLMA_SET_DPS_INPUT_DATA, data, sizeof(data), &state, 1), STATUS_ACCESS_DENIED);
    EXPECT_NE(Control(writer, IOCTL_KOLMA_SET_DPS_INPUT_DATA, data, sizeof(data), &state, 1), STATUS_ACCESS_DENIED);
    // Statistics are not served on DpSlaveOutputData at all, whatever the handle's access.
    EXPECT_EQ(Control(output, IOCTL_KOLMA_GET_STATISTICS), STATUS_INVALID_DEVICE_REQUEST);
    for (PFILE_OBJECT f : {writer, reader, output})
        Close(f);
}

TEST_F(DispatchTest, ReadingDpramTakesReadAccess)
{
    OneBoard();
    PFILE_OBJECT writer = nullptr;
    ASSERT_EQ(Open(Device(u"Board"), kWrite, &writer), STATUS_SUCCESS);
    USHORT offset = 0;
    UCHAR out[16];
    // A write-only Board handle may not read DPRAM; a read-only handle may, as the next open
    // shows.
    EXPECT_EQ(Control(writer, IOCTL_KOLMA_READ_DPRAM, &offset, sizeof(offset), out, sizeof(out)),
              STATUS_ACCESS_DENIED);
    Close(writer);
    PFILE_OBJECT reader = nullptr;
    ASSERT_EQ(Open(Device(u"Board"), kRead, &reader), STATUS_SUCCESS);
    EXPECT_NE(Control(reader, IOCTL_KOLMA_READ_DPRAM, &offset, sizeof(offset), out, sizeof(out)),
              STATUS_ACCESS_DENIED);
    Close(reader);
}

TEST_F(DispatchTest, FirstOpenStartsTheControllerAndTheLastCloseHoldsItInReset)
{
    OneBoard();
    EXPECT_EQ(Controller().GetStage(), Stage::Bootblock);
    // The boot count is taken after load, so the check at the first open counts only the pulse the
    // open itself causes.
    unsigned boots = Controller().Boots();
    PFILE_OBJECT service = nullptr, board = nullptr;
    ASSERT_EQ(Open(Device(u"Service"), kReadWrite, &service), STATUS_SUCCESS);
    CtrlExt* c = Board(0);
    EXPECT_EQ(c->Started, 1u);
    // ControllerFree at 1 after start means the request area is available for the first request.
    EXPECT_EQ(c->ControllerFree, 1u);
    EXPECT_EQ(Controller().Boots(), boots + 1);   // a reset pulse
    EXPECT_EQ(Controller().GetStage(), Stage::Firmware);
    EXPECT_TRUE(Controller().InterruptsEnabled());
    // These header bytes are what the driver leaves in DPRAM after starting in DP/FMS master mode
    // and bringing the controller to configuration mode.
    EXPECT_EQ(DpramByte(dpram::HDR_MODE_CODE), dpram::MODE_CODE_MASTER);
    EXPECT_EQ(DpramByte(dpram::HDR_TRANSLATE), dpram::TRANSLATE_ADDRESSES);
    EXPECT_EQ(DpramByte(dpram::HDR_HOST_REQUEST), dpram::REQUEST_CONFIG_MODE);
    EXPECT_EQ(DpramByte(dpram::HDR_CONTROLLER_STATE), dpram::STATE_CONFIG_MODE);
    // The request data limit is taken from the simulated firmware's area size.
    EXPECT_EQ(c->MaxRequestDataLength, sim::boards::classic::kAreaSize);
    // OpenDeviceCounter in the Parameters key counts started boards, not handles; the test shows
    // it stays 1 while OpenCount reaches 2.
    EXPECT_EQ(ParametersDword(BoardValue::OpenDeviceCounter), 1u);

    // A second handle of the board neither restarts nor counts the board again.
    ASSERT_EQ(Open(Device(u"Board"), kRead, &board), STATUS_SUCCESS);
    EXPECT_EQ(Controller().Boots(), boots + 1);
    EXPECT_EQ(c->OpenCount, 2u);
    EXPECT_EQ(ParametersDword(BoardValue::OpenDeviceCounter), 1u);

    Close(service);
    // Closing one of two handles keeps the controller running; only the last close stops it.
    EXPECT_EQ(c->Started, 1u);
    Close(board);
    // Settle lets the deferred stop work run before the test checks that the controller is in
    // reset and the counter is back to 0.
    Settle();
    EXPECT_EQ(c->Started, 0u);
    EXPECT_TRUE(Controller().InReset());
    EXPECT_EQ(ParametersDword(BoardValue::OpenDeviceCounter), 0u);
}

TEST_F(DispatchTest, ServiceTimerRunsOnlyWhileTheControllerRuns)
{
    OneBoard();
    PFILE_OBJECT service = nullptr;
    ASSERT_EQ(Open(Device(u"Service"), kWrite, &service), STATUS_SUCCESS);
    plat::clock::Advance(plat::clock::Milliseconds(100));
    // The virtual clock moves 100 ms and the uptime counter must reach at least 90, which allows
    // for the timer's period. WaitFor gives the timer time to run.
    EXPECT_TRUE(WaitFor([&] { return Board(0)->Statistics.Counter[STAT_CONTROLLER_UPTIME_MS] >= 90; }));
    Close(service);
    Settle();
    // Snapshot taken after the last close; a further 100 ms must leave it unchanged, which shows
    // the timer stopped with the controller.
    ULONG stopped = Board(0)->Statistics.Counter[STAT_CONTROLLER_UPTIME_MS];
    plat::clock::Advance(plat::clock::Milliseconds(100));
    Settle();
    EXPECT_EQ(Board(0)->Statistics.Counter[STAT_CONTROLLER_UPTIME_MS], stopped);
}

TEST_F(DispatchTest, FirstOpenFailsWhenTheControllerStaysSilentAndTheNextOpenRetries)
{
    OneBoard();
    // silentInits = 1 leaves the first controller initialisation unanswered, so only the first
    // open fails.
    Controller().Classic()->Update([](sim::boards::ClassicFirmwareSpec& spec) { spec.silentInits = 1; });
    PFILE_OBJECT service = nullptr;
    EXPECT_EQ(Open(Device(u"Service"), kRead, &service), STATUS_UNSUCCESSFUL);
    CtrlExt* c = Board(0);
    EXPECT_EQ(c->OpenCount, 0u);
    EXPECT_EQ(c->Started, 0u);
    // The failed open gives back the Service claim, counts no handle and leaves the counter at 0.
    // Without that, the retry below would be refused as busy instead of starting the controller
    // again.
    EXPECT_EQ(DeviceExtension(c->ServiceDevice)->ClaimHolder, nullptr);
    EXPECT_EQ(ParametersDword(BoardValue::OpenDeviceCounter), 0u);

    ASSERT_EQ(Open(Device(u"Service"), kRead, &service), STATUS_SUCCESS);
    EXPECT_EQ(c->Started, 1u);
    EXPECT_EQ(ParametersDword(BoardValue::OpenDeviceCounter), 1u);
    Close(service);
}

struct StartFault {
    const char* name;
    // Each field feeds one step of the test: keys are appended to the machine description, fault
    // edits the firmware spec, and log is the exact line the driver must write.
    std::string keys;                                           // of the board's description
    std::function<void(sim::boards::ClassicFirmwareSpec&)> fault;
    const char* log;
};

void PrintTo(const StartFault& c, std::ostream* os) { *os << c.name; }

class StartFaultTest : public DispatchTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(StartFaultTest, OpenFailsWithTheLog)
{
    OneBoard(OPERATION_MODE_DP_FMS_MASTER, GetParam().keys);
    // An empty fault function means the case fails only through its keys.
    if (GetParam().fault)
        Controller().Classic()->Update(GetParam().fault);
    PFILE_OBJECT service = nullptr;
    EXPECT_EQ(Open(Device(u"Service"), kRead, &service), STATUS_UNSUCCESSFUL);
    // On failure the whole log is printed to show what the driver wrote instead.
    EXPECT_TRUE(LogContains(GetParam().log)) << plat::kernel::LogText();
    EXPECT_EQ(Board(0)->Started, 0u);
}

// Three start failures, each expected to leave Started at 0: a controller id other than the
// expected one, an error code in configuration mode, and no answer to the request for
// configuration mode.
INSTANTIATE_TEST_SUITE_P(
    Faults, StartFaultTest,
    ::testing::Values(
        StartFault{"WrongControllerId", "id=0x55", {}, "Tavlon/cmi_init() - wrong cntrl id 55 instead of CA\n"},
        StartFault{"ErrorInConfigurationMode", "",
                   [](sim::boards::ClassicFirmwareSpec& s) { s.configError = 0x24; },
                   "Tavlon/cmi_init() - cntrl returns error 0x24\n"},
        StartFault{"NoConfigurationMode", "", [](sim::boards::ClassicFirmwareSpec& s) { s.configSilent = true; },
                   "Tavlon/cmi_init() - cntrl not to config mode - \n"}),
    plat::testing::CaseName());

struct LineCase {
    ULONG line;
    UCHAR code;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << "Line" << c.line; }

class InterruptCodeTest : public DispatchTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(InterruptCodeTest, ByTheBoardsLine)
{
    // The board's interrupt line is given as a machine key. The driver must write the matching
    // code into HDR_IRQ_CODE at the first open.
    OneBoard(OPERATION_MODE_DP_FMS_MASTER, "irq=" + std::to_string(GetParam().line));
    PFILE_OBJECT board = nullptr;
    ASSERT_EQ(Open(Device(u"Board"), kRead, &board), STATUS_SUCCESS);
    EXPECT_EQ(DpramByte(dpram::HDR_IRQ_CODE), GetParam().code);
    Close(board);
}

INSTANTIATE_TEST_SUITE_P(Lines, InterruptCodeTest,
                         ::testing::Values(LineCase{5, 0x13}, LineCase{10, 0x23}, LineCase{11, 0x33},
                                           LineCase{12, 0x43}, LineCase{15, 0x53}, LineCase{9, 0x03}),
                         plat::testing::CaseName());

class TranslationTest : public DispatchTest, public ::testing::WithParamInterface<int> {};

TEST_P(TranslationTest, ControllerAddressesReachTheirDpramOffsets)
{
    // Each run uses a different translation mode against the same base address.
    OneBoard(OPERATION_MODE_DP_FMS_MASTER, "translation=" + std::to_string(GetParam()) + " base=0x00810000");
    PFILE_OBJECT board = nullptr;
    ASSERT_EQ(Open(Device(u"Board"), kRead, &board), STATUS_SUCCESS);
    sim::boards::ClassicFirmwareSpec spec = Controller().Classic()->Settings();
    // Round trip: the firmware turns each offset into the address it would report in this mode,
    // and cmi_translate must map that address back to the same DPRAM offset.
    for (size_t offset : {sim::boards::classic::kRequestHeader, sim::boards::classic::kConfirmationData,
                          sim::boards::classic::kDescriptorTable})
        EXPECT_EQ(cmi_translate(Board(0), sim::boards::ClassicFirmware::Address(spec, offset)), offset);
    Close(board);
}

INSTANTIATE_TEST_SUITE_P(Modes, TranslationTest, ::testing::Values(0, 1, 2, 3, 8, 9, 10, 12),
                         plat::testing::CaseName());

TEST(TranslateAddress, EveryMode)
{
    const ULONG base = 0x12340000, a = 0x12345678;
    // Worked numbers: in mode 9, 0x1234 with base 0x1000 gives 0x1234 - 0x1000 = 0x234. In mode
    // 12, 0x12345678 - 0x12340000 = 0x5678.
    EXPECT_EQ(dpram::TranslateAddress(0x1234, 0x1000, 9), 0x234u);
    EXPECT_EQ(dpram::TranslateAddress(a, base, 12), 0x5678u);
    // Modes 1 and 0 subtract the byte-swapped base from the byte-swapped address; mode 0 then
    // applies Fold to the difference.
    EXPECT_EQ(dpram::TranslateAddress(a, base, 1), dpram::ByteSwap(a) - dpram::ByteSwap(base));
    EXPECT_EQ(dpram::TranslateAddress(a, base, 0), dpram::Fold(dpram::ByteSwap(a) - dpram::ByteSwap(base)));
    // In mode 10 with base 0, the 16-bit halves of 0x00010020 are swapped to give 0x10000020.
    EXPECT_EQ(dpram::TranslateAddress(0x00010020, 0, 10), 0x10000020u);
    EXPECT_EQ(dpram::TranslateAddress(0x20000100, 0, 2), 0x10000020u);
    EXPECT_EQ(dpram::TranslateAddress(0x20000100, 0, 3), 0x00010020u);
    EXPECT_EQ(dpram::TranslateAddress(0x00030010, 0x00020000, 8), 0x10000010u);
    // Mode 7 returns the address unchanged.
    EXPECT_EQ(dpram::TranslateAddress(a, base, 7), a);
}

TEST_F(DispatchTest, RequestsEveryDeviceRefusesOrAccepts)
{
    OneBoard(OPERATION_MODE_DP_SLAVE);
    PFILE_OBJECT board = nullptr, input = nullptr;
    ASSERT_EQ(Open(Device(u"Board"), kRead, &board), STATUS_SUCCESS);
    ASSERT_EQ(Open(Device(u"DpSlaveInputData"), kReadWrite, &input), STATUS_SUCCESS);
    UCHAR data[2] = {};
    // Preset to 7 so the check below shows the write set the transferred count to 0, rather than
    // leaving the variable untouched.
    ULONG_PTR information = 7;
    EXPECT_EQ(plat::kernel::io::Write(input, data, sizeof(data), nullptr, {}, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 0u);
    // A zero-length read on a read-only Board handle succeeds.
    EXPECT_EQ(plat::kernel::io::Read(board, data, 0, nullptr, {}, &information), STATUS_SUCCESS);
    Close(board);
    ASSERT_EQ(Open(Device(u"Board"), kReadWrite, &board), STATUS_DEVICE_BUSY);   // the input handle is open
    Close(input);
    ASSERT_EQ(Open(Device(u"Board"), kReadWrite, &board), STATUS_SUCCESS);
    // Write is not implemented on the Board device even with read-write access.
    EXPECT_EQ(plat::kernel::io::Write(board, data, sizeof(data), nullptr, {}, &information), STATUS_NOT_IMPLEMENTED);
    Close(board);
}

struct InterruptCase {
    const char* name;
    uint16_t type;
    std::function<bool(CtrlExt*)> effect;
    // An InterruptCase pairs an interrupt type with a predicate on the driver's extension and an
    // optional log line.
    const char* log;   // nullptr: none expected
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptTypeTest : public DispatchTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptTypeTest, IsAcknowledgedAndTakesEffect)
{
    OneBoard();
    PFILE_OBJECT service = nullptr;
    ASSERT_EQ(Open(Device(u"Service"), kRead, &service), STATUS_SUCCESS);
    CtrlExt* c = Board(0);
    // Clearing ControllerFree lets the RequestAreaFree case show the interrupt set it to 1, while
    // the Ignored and Unknown cases show it stays 0.
    InterlockedExchange(&c->ControllerFree, 0u);
    // Exception info is placed in the header before the interrupt so the FatalError case can check
    // that the driver copied both words.
    Controller().Dpram().Write32(dpram::HDR_EXCEPTION_INFO_1, 0x0403F201);
    Controller().Dpram().Write16(dpram::HDR_EXCEPTION_INFO_2, 0x0055);
    // The acknowledge word is read first. Every type, including ignored and unknown ones, must
    // raise it by exactly one and clear the controller-to-host word.
    USHORT ack = Controller().Dpram().Read16(dpram::kPci.hostAckOffset);
    Controller().RaiseInterrupt(GetParam().type);
    ASSERT_TRUE(WaitFor([&] { return Controller().Dpram().Read16(dpram::kPci.hostAckOffset) != ack; }));
    EXPECT_EQ(Controller().Dpram().Read16(dpram::kPci.c2hOffset), 0u);
    EXPECT_EQ(Controller().Dpram().Read16(dpram::kPci.hostAckOffset), USHORT(ack + 1));
    EXPECT_TRUE(GetParam().effect(c));
    if (GetParam().log) {
        EXPECT_TRUE(LogContains(GetParam().log)) << plat::kernel::LogText();
    }
    Close(service);
}

INSTANTIATE_TEST_SUITE_P(
    Types, InterruptTypeTest,
    ::testing::Values(
        InterruptCase{"RequestAreaFree", 0x0F, [](CtrlExt* c) { return c->ControllerFree == 1; }, nullptr},
        InterruptCase{"ConfirmationWaits", 0xF0, [](CtrlExt* c) { return c->ReadAvailable == 1; }, nullptr},
        InterruptCase{"FatalError", 0xB0,
                      [](CtrlExt* c) {
                          // A fatal error sets Fatal and keeps info1 and info2 exactly as written
                          // to DPRAM; the log line is the expected text for these two values.
                          return c->Fatal == 1 && c->ExceptionInfo.info1 == 0x0403F201 &&
                                 c->ExceptionInfo.info2 == 0x55;
                      },
                      "Board: 0 EXCEPTION.ind 0x1 0xF2 0x403 0x55\n"},
        InterruptCase{"DpSlaveOutput", 0x90, [](CtrlExt* c) { return c->Statistics.Counter[19] == 1 && c->DpsDataFlag; },
                      nullptr},
        // The DP data call takes the flag and falls back to STOP.
        InterruptCase{"DpModeFallback", 0xD0, [](CtrlExt* c) { return c->CurrentDpMode == 64; }, nullptr},
        InterruptCase{"Ignored", 0xC0, [](CtrlExt* c) { return c->ControllerFree == 0; }, nullptr},
        InterruptCase{"Unknown", 0x77, [](CtrlExt* c) { return c->ControllerFree == 0; },
                      "Board: 0 Tavlon/DriverIntServiceRoutine() - Unknown interrupt type received: 0x77\n"}),
    plat::testing::CaseName());

} // namespace
} // namespace tavlon::testing
