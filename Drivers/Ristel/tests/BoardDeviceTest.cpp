// The board device: open rules over the reader and writer slots, its
// control codes and their buffers, the controller reset, and the counts of
// open handles.
#include "Drivers/Ristel/tests/RistelFixture.h"

#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <array>

namespace ristel::testing {
namespace {

using plat::kernel::LogContains;
using sim::boards::Stage;

constexpr ACCESS_MASK kRead = GENERIC_READ;
constexpr ACCESS_MASK kWrite = GENERIC_WRITE;
constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE;
// Access to the attributes alone asks for neither reading nor writing data; such opens are
// admitted beside a read-write holder and take no slot.
constexpr ACCESS_MASK kNeither = FILE_READ_ATTRIBUTES;
constexpr UCHAR kPoison = 0xCD;   // what the I/O manager leaves in a buffered request's output

// A dual-channel PRO-PCI board: key 2 drives hardware channel 1, key 5 channel 0.
class BoardDeviceTest : public RistelTest {
protected:
    void SetUp() override
    {
        RistelTest::SetUp();
        // Both keys name the same two-channel board with serial 4711. Per the class note above,
        // key 2 drives hardware channel 1 and key 5 drives channel 0.
        Declare(2, TYPE_KOLMAPRO_PCI);
        Declare(5, TYPE_KOLMAPRO_PCI);
        ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
        Machine("pro-pci channels=2 mode=1 serial=4711");
    }
    void TearDown() override
    {
        // Every handle still recorded is closed here, so the driver sees all closes before the
        // base fixture tears down.
        for (PFILE_OBJECT file : open_)
            Close(file);
        RistelTest::TearDown();
    }
    // Opens and keeps a handle until the test ends (or Release).
    NTSTATUS OpenBoard(DWORD board, ACCESS_MASK access, PFILE_OBJECT* file = nullptr)
    {
        PFILE_OBJECT opened = nullptr;
        const NTSTATUS status = Open(BoardDeviceName(board), access, &opened);
        // Any file object that comes back is recorded, whatever the status, so TearDown closes it.
        // The caller also receives it when it asks.
        if (opened)
            open_.push_back(opened);
        if (file)
            *file = opened;
        return status;
    }
    NTSTATUS OpenDevice(const std::u16string& name, ACCESS_MASK access, PFILE_OBJECT* file = nullptr)
    {
        PFILE_OBJECT opened = nullptr;
        const NTSTATUS status = Open(name, access, &opened);
        if (opened)
            open_.push_back(opened);
        if (file)
            *file = opened;
        return status;
    }
    void Release(PFILE_OBJECT file)
    {
        // The handle is dropped from open_ before it is closed, so TearDown does not close it a
        // second time.
        std::erase(open_, file);
        Close(file);
    }
    // The hold value travels as a 2-byte input. A 1-byte input is refused, as
    // ResetNeedsAWriteHandleAndTwoBytes shows.
    NTSTATUS Reset(PFILE_OBJECT file, USHORT hold) { return Control(file, IOCTL_KOLMA_RESET_BOARD, &hold, 2, nullptr, 0); }
    // Channels are indexed on machine board 0, so key 2 corresponds to HardwareChannel(1).
    sim::boards::Controller& HardwareChannel(ULONG channel) { return TheMachine().Board(0).Channel(channel); }

    std::vector<PFILE_OBJECT> open_;
};

// Two opens of board 2 after each other: what the second meets, and whether
// it is admitted once the first handle has closed.
struct SlotCase {
    const char* name;
    ACCESS_MASK first;
    ACCESS_MASK second;
    // This is the expected status of the second open while the first handle is still held.
    NTSTATUS whileFirstOpen;
    // This is the expected status of the same second open once the first handle has been released.
    NTSTATUS afterFirstClosed;
};
// Only the name is printed, so parameter values do not clutter failure messages.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class SlotTest : public BoardDeviceTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SlotTest, SecondOpen)
{
    const SlotCase& c = GetParam();
    PFILE_OBJECT first = nullptr;
    ASSERT_EQ(OpenBoard(2, c.first, &first), STATUS_SUCCESS);
    PFILE_OBJECT second = nullptr;
    EXPECT_EQ(OpenBoard(2, c.second, &second), c.whileFirstOpen);
    // A second handle that was admitted is released before the first, so the final open meets an
    // empty board.
    if (second)
        Release(second);
    Release(first);
    EXPECT_EQ(OpenBoard(2, c.second), c.afterFirstClosed);
}

// Example: with "ReadBesideWriterOnly", the first open holds only the write slot, so a read open
// is admitted. "ReadWriteBesideWriterOnly" also needs the write slot and meets STATUS_DEVICE_BUSY.
// An open asking only FILE_READ_DATA is admitted beside a read-write holder.
INSTANTIATE_TEST_SUITE_P(
    Rules, SlotTest,
    ::testing::Values(SlotCase{"ReadWriteTwice", kReadWrite, kReadWrite, STATUS_DEVICE_BUSY, STATUS_SUCCESS},
                      SlotCase{"ReadTwice", kRead, kRead, STATUS_DEVICE_BUSY, STATUS_SUCCESS},
                      SlotCase{"ReadBesideWriterOnly", kWrite, kRead, STATUS_SUCCESS, STATUS_SUCCESS},
                      SlotCase{"ReadWriteBesideWriterOnly", kWrite, kReadWrite, STATUS_DEVICE_BUSY, STATUS_SUCCESS},
                      SlotCase{"NeitherBesideReadWrite", kReadWrite, kNeither, STATUS_SUCCESS, STATUS_SUCCESS},
                      SlotCase{"ReadDataAloneTakesNoSlot", kReadWrite, FILE_READ_DATA, STATUS_SUCCESS,
                               STATUS_SUCCESS}),
    plat::testing::CaseName());

TEST_F(BoardDeviceTest, RefusedOpenTakesNoSlot)
{
    ASSERT_EQ(OpenBoard(2, kWrite), STATUS_SUCCESS);
    // The refused read-write open must not keep the free read slot, so the later read open still
    // succeeds.
    EXPECT_EQ(OpenBoard(2, kReadWrite), STATUS_DEVICE_BUSY);
    EXPECT_EQ(OpenBoard(2, kRead), STATUS_SUCCESS);
}

TEST_F(BoardDeviceTest, CloseReleasesOnlyTheSlotsOfItsOwnHandle)
{
    PFILE_OBJECT owner = nullptr;
    ASSERT_EQ(OpenBoard(2, kReadWrite, &owner), STATUS_SUCCESS);
    PFILE_OBJECT probe = nullptr;
    ASSERT_EQ(OpenBoard(2, kNeither, &probe), STATUS_SUCCESS);
    // The probe took no slot, so its close must not free either of the slots held by owner.
    Release(probe);
    EXPECT_EQ(OpenBoard(2, kRead), STATUS_DEVICE_BUSY);
    EXPECT_EQ(OpenBoard(2, kWrite), STATUS_DEVICE_BUSY);
    // The slots of one board are not those of the other.
    EXPECT_EQ(OpenBoard(5, kReadWrite), STATUS_SUCCESS);
}

TEST_F(BoardDeviceTest, ConfigurationLeavesNoDriverByteInTheBuffer)
{
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(OpenBoard(2, kRead, &file), STATUS_SUCCESS);
    std::array<UCHAR, 200> out;
    // The buffer is filled with 0x77 and is larger than the 172-byte record. Offsets 172 and 199
    // lie past the record, yet they must read zero, as must the sampled offsets inside it.
    out.fill(0x77);
    ULONG_PTR information = 0;
    ASSERT_EQ(Control(file, IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION, nullptr, 0, out.data(), 200, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 200u);
    for (size_t at : {4u, 5u, 6u, 7u, 144u, 159u, 172u, 199u})
        EXPECT_EQ(out[at], 0) << at;
    // No byte of the I/O manager's fill may reach the caller, so every byte returned has been set
    // by the driver.
    EXPECT_EQ(std::count(out.begin(), out.end(), kPoison), 0);
    v6_device_configuration record;
    std::memcpy(&record, out.data(), sizeof(record));
    EXPECT_EQ(record.HardwareType, V6_HW_PRO_PCI);
    EXPECT_EQ(record.SerialDeviceNumber, 4711u);
    EXPECT_EQ(record.PciChannel, 0u);
    // BoardInfo.Text is read as a terminated C string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.BoardInfo.Text)), "Ristel 6.00 DP/FDL");
}

// Each read-only code with buffers at and below its record's size.
struct BufferCase {
    const char* name;
    ULONG code;
    ULONG outLength;
    NTSTATUS status;
    // This is the expected byte count the call reports. The test presets it to 99 so that a call
    // leaving it untouched fails.
    ULONG_PTR information;
};
void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class BufferTest : public BoardDeviceTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(BufferTest, AnswersOrRefuses)
{
    const BufferCase& c = GetParam();
    PFILE_OBJECT file = nullptr;
    // A handle with neither read nor write access is enough for these read-only codes.
    ASSERT_EQ(OpenBoard(5, kNeither, &file), STATUS_SUCCESS);
    // One spare byte beyond the stated length is allocated.
    std::vector<UCHAR> out(c.outLength + 1, 0x77);
    ULONG_PTR information = 99;
    EXPECT_EQ(Control(file, c.code, nullptr, 0, out.data(), c.outLength, &information), c.status);
    EXPECT_EQ(information, c.information);
    if (c.code == IOCTL_KOLMA_GET_SERIAL_NUMBER && c.status == STATUS_SUCCESS) {
        ULONG serial = 0;
        std::memcpy(&serial, out.data(), 4);
        EXPECT_EQ(serial, 4711u);
    }
    if (c.code == IOCTL_KOLMA_GET_BOARD_INFO && c.status == STATUS_SUCCESS) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data())), "Ristel 6.00 DP/FDL");
    }
}

// Example: a configuration buffer of 172 bytes succeeds with information 172, and one of 171 is
// too small with information 0. A 16-byte serial buffer still reports 4.
INSTANTIATE_TEST_SUITE_P(
    Codes, BufferTest,
    ::testing::Values(
        BufferCase{"ConfigurationExact", IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION, 172, STATUS_SUCCESS, 172},
        BufferCase{"ConfigurationShort", IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION, 171, STATUS_BUFFER_TOO_SMALL, 0},
        BufferCase{"SerialNumber", IOCTL_KOLMA_GET_SERIAL_NUMBER, 4, STATUS_SUCCESS, 4},
        BufferCase{"SerialNumberLargerBuffer", IOCTL_KOLMA_GET_SERIAL_NUMBER, 16, STATUS_SUCCESS, 4},
        BufferCase{"SerialNumberShort", IOCTL_KOLMA_GET_SERIAL_NUMBER, 3, STATUS_BUFFER_TOO_SMALL, 0},
        BufferCase{"BoardInfo", IOCTL_KOLMA_GET_BOARD_INFO, 128, STATUS_SUCCESS, 128},
        BufferCase{"BoardInfoShort", IOCTL_KOLMA_GET_BOARD_INFO, 127, STATUS_BUFFER_TOO_SMALL, 0},
        BufferCase{"UnknownCode", 0x80002000u, 16, STATUS_INVALID_DEVICE_REQUEST, 0}),
    plat::testing::CaseName());

TEST_F(BoardDeviceTest, UnknownCodeIsLogged)
{
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(OpenBoard(2, kRead, &file), STATUS_SUCCESS);
    EXPECT_EQ(Control(file, 0x800024CCu, nullptr, 0, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
    // The log names the channel key and gives the code in lowercase hex.
    EXPECT_TRUE(LogContains("channel 2: board_ioctl invalid [0x800024cc]")) << plat::kernel::LogText();
}

// The reset on key 2 reaches hardware channel 1 only. A hold of 1 puts it in reset, and a hold of
// 0 releases it so it boots exactly once more.
TEST_F(BoardDeviceTest, ResetHoldsAndReleasesTheBoardsHardwareChannel)
{
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(OpenBoard(2, kReadWrite, &file), STATUS_SUCCESS);
    const unsigned boots = HardwareChannel(1).Boots();
    ASSERT_EQ(Reset(file, 1), STATUS_SUCCESS);
    EXPECT_TRUE(HardwareChannel(1).InReset());
    EXPECT_FALSE(HardwareChannel(0).InReset());
    ASSERT_EQ(Reset(file, 0), STATUS_SUCCESS);
    EXPECT_FALSE(HardwareChannel(1).InReset());
    EXPECT_EQ(HardwareChannel(1).Boots(), boots + 1);
    // The protocol channel is closed before each change (it was not open).
    EXPECT_TRUE(LogContains("\nchannel 2: not in use")) << plat::kernel::LogText();
}

TEST_F(BoardDeviceTest, ResetNeedsAWriteHandleAndTwoBytes)
{
    PFILE_OBJECT reader = nullptr;
    ASSERT_EQ(OpenBoard(2, kRead, &reader), STATUS_SUCCESS);
    EXPECT_EQ(Reset(reader, 1), STATUS_ACCESS_DENIED);
    PFILE_OBJECT writer = nullptr;
    ASSERT_EQ(OpenBoard(2, FILE_WRITE_DATA, &writer), STATUS_SUCCESS);
    const UCHAR one = 1;
    // The 1-byte input is refused before any channel close or reset takes place, as the two checks
    // below confirm.
    EXPECT_EQ(Control(writer, IOCTL_KOLMA_RESET_BOARD, &one, 1, nullptr, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(LogContains("\nBuffer to small 1"));
    EXPECT_FALSE(HardwareChannel(1).InReset());
    EXPECT_FALSE(LogContains("\nchannel 2: not in use")) << plat::kernel::LogText();
    // FILE_WRITE_DATA alone suffices for a reset.
    EXPECT_EQ(Reset(writer, 1), STATUS_SUCCESS);
    EXPECT_TRUE(HardwareChannel(1).InReset());
}

TEST_F(BoardDeviceTest, ReadsAndWritesOnlyOnTheChannelDevices)
{
    PFILE_OBJECT board = nullptr;
    ASSERT_EQ(OpenBoard(2, kReadWrite, &board), STATUS_SUCCESS);
    UCHAR buffer[8] = {};
    ULONG_PTR information = 0;
    // The board device refuses writes, and the refusal is logged.
    EXPECT_EQ(plat::kernel::io::Write(board, buffer, sizeof(buffer), nullptr, {}, &information),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(LogContains("Ristel/DispatchWrite() UnknownDevice=2"));
    PFILE_OBJECT event = nullptr;
    ASSERT_EQ(OpenDevice(u"RISTEL\\Board2\\Pb0\\Event", kReadWrite, &event), STATUS_SUCCESS);
    // The Event channel device refuses reads.
    EXPECT_EQ(plat::kernel::io::Read(event, buffer, sizeof(buffer), nullptr, {}, &information),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(LogContains("Ristel/DispatchRead() UnknownDevice=5"));
}

// The counter counts boards, not handles. Key 2 counts once across three handles and drops only
// when its last handle closes, while key 5 adds one more.
TEST_F(BoardDeviceTest, OpenDeviceCounterCountsBoardsWithOpenHandles)
{
    EXPECT_EQ(OpenBoards(), 0u);
    PFILE_OBJECT service1 = nullptr, service2 = nullptr, event = nullptr;
    ASSERT_EQ(OpenDevice(u"RISTEL\\Board2\\Pb0\\Service", kNeither, &service1), STATUS_SUCCESS);
    EXPECT_EQ(OpenBoards(), 1u);
    ASSERT_EQ(OpenDevice(u"RISTEL\\Board2\\Pb0\\Service", kNeither, &service2), STATUS_SUCCESS);
    ASSERT_EQ(OpenDevice(u"RISTEL\\Board2\\Pb0\\Event", kNeither, &event), STATUS_SUCCESS);
    EXPECT_EQ(OpenBoards(), 1u);
    PFILE_OBJECT other = nullptr;
    ASSERT_EQ(OpenBoard(5, kNeither, &other), STATUS_SUCCESS);
    EXPECT_EQ(OpenBoards(), 2u);
    Release(service1);
    Release(event);
    EXPECT_EQ(OpenBoards(), 2u);
    Release(service2);
    EXPECT_EQ(OpenBoards(), 1u);
    Release(other);
    EXPECT_EQ(OpenBoards(), 0u);
}

} // namespace
} // namespace ristel::testing
