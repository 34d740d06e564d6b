// Firmware files through the kernel layer's file calls, and the V5 loader
// into a simulated board's memory window, in the V6 copy of the module.
#include "Drivers/Ristel/FirmwareFile.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/Simulation.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Simulation/Firmware/FirmwareFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ristel;
using sim::firmware::Bytes;
using sim::firmware::Record;
using sim::firmware::SbnWriter;

class FirmwareFileTest : public plat::kernel::testing::KernelTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(plat::kernel::PoolUsageOfTag(DRIVER_POOL_TAG).allocations, 0u) << "firmware buffer left in pool";
        KernelTest::TearDown();
    }

    static UNICODE_STRING Name(const std::u16string& s)
    {
        return UNICODE_STRING{USHORT(s.size() * 2), USHORT(s.size() * 2), const_cast<PWSTR>(s.data())};
    }

    FIRMWARE_LOAD_RESULT Load(const std::u16string& name, ULONG maximum, BOOLEAN padded)
    {
        UNICODE_STRING n = Name(name);
        return firmware_load_file(&n, maximum, padded, &file_, &detail_);
    }

    FIRMWARE_FILE file_{};
    FIRMWARE_LOAD_DETAIL detail_{};
};

TEST_F(FirmwareFileTest, LoadsAWholeFileFromTheFirmwareFolder)
{
    const Bytes bytes = sim::firmware::BuildClassicFirmware({});
    sim::firmware::WriteFirmwareFile("pbpci.sbn", bytes);
    ASSERT_EQ(Load(u"PBPCI.SBN", 0x100000, FALSE), FIRMWARE_LOAD_OK);
    ASSERT_EQ(file_.Size, bytes.size());
    EXPECT_EQ(file_.BufferSize, bytes.size());
    EXPECT_EQ(Bytes(file_.Data, file_.Data + file_.Size), bytes);
    firmware_free_file(&file_);
    EXPECT_EQ(file_.Data, nullptr);
}

// A flash image fills a zeroed image buffer; one byte more than the buffer is
// refused before anything is read.
TEST_F(FirmwareFileTest, FlashImageLimitIsTheImageBuffer)
{
    sim::firmware::WriteFirmwareFile("small.bin", sim::firmware::BuildProFlashImage("V1", 5000));
    ASSERT_EQ(Load(u"small.bin", FIRMWARE_FLASH_IMAGE_SIZE, TRUE), FIRMWARE_LOAD_OK);
    EXPECT_EQ(file_.Size, 5000u);
    ASSERT_EQ(file_.BufferSize, FIRMWARE_FLASH_IMAGE_SIZE);
    EXPECT_EQ(std::count(file_.Data + 5000, file_.Data + FIRMWARE_FLASH_IMAGE_SIZE, 0),
              std::ptrdiff_t(FIRMWARE_FLASH_IMAGE_SIZE - 5000));
    firmware_free_file(&file_);

    const Bytes full = sim::firmware::BuildProFlashImage("V1", FIRMWARE_FLASH_IMAGE_SIZE);
    sim::firmware::WriteFirmwareFile("full.bin", full);
    ASSERT_EQ(Load(u"full.bin", FIRMWARE_FLASH_IMAGE_SIZE, TRUE), FIRMWARE_LOAD_OK);
    EXPECT_EQ(Bytes(file_.Data, file_.Data + file_.Size), full);
    firmware_free_file(&file_);

    sim::firmware::WriteFirmwareFile("big.bin", sim::firmware::BuildProFlashImage("V1", FIRMWARE_FLASH_IMAGE_SIZE + 1));
    EXPECT_EQ(Load(u"big.bin", FIRMWARE_FLASH_IMAGE_SIZE, TRUE), FIRMWARE_LOAD_TOO_LARGE);
    EXPECT_EQ(detail_.Length, FIRMWARE_FLASH_IMAGE_SIZE + 1);
    EXPECT_EQ(file_.Data, nullptr);
}

TEST_F(FirmwareFileTest, EachStepThatFailsIsNamed)
{
    sim::firmware::WriteFirmwareFile("empty.bin", Bytes{});
    EXPECT_EQ(Load(u"empty.bin", 100, FALSE), FIRMWARE_LOAD_EMPTY);
    EXPECT_EQ(Load(u"missing.bin", 100, FALSE), FIRMWARE_LOAD_OPEN_FAILED);
    EXPECT_FALSE(NT_SUCCESS(detail_.Status));

    sim::firmware::WriteFirmwareFile("fw.bin", Bytes(64, 1));
    plat::kernel::FaultRule noPool;
    noPool.api = "ExAllocatePoolWithTag";
    noPool.function = "firmware_load_file";
    plat::kernel::InjectFault(noPool);
    EXPECT_EQ(Load(u"fw.bin", 100, FALSE), FIRMWARE_LOAD_NO_MEMORY);
    EXPECT_EQ(file_.Data, nullptr);
}

// Names from the installation key stay inside the firmware folder: anything
// but a plain file name is refused and logged, and no file is opened.
TEST_F(FirmwareFileTest, NamesOutsideTheFirmwareFolderAreRefused)
{
    sim::firmware::WriteFirmwareFile("fw.bin", Bytes(64, 1));
    std::filesystem::create_directories(root_.Path() / "Firmware" / "sub");
    for (const std::u16string name :
         {u"..\\registry.db", u"sub\\..\\fw.bin", u"sub/fw.bin", u"C:\\Firmware\\fw.bin", u"..", u""}) {
        plat::kernel::ClearLog();
        EXPECT_EQ(Load(name, 0x100000, FALSE), FIRMWARE_LOAD_NAME_REFUSED);
        EXPECT_EQ(detail_.Status, STATUS_OBJECT_NAME_INVALID);
        EXPECT_TRUE(plat::kernel::LogContains("\nRistel/firmware_open_file() - leave - firmware file name refused"))
            << plat::kernel::LogText();
    }
    HANDLE h = reinterpret_cast<HANDLE>(1);
    const std::u16string refused = u"sub\\fw.bin";
    UNICODE_STRING n = Name(refused);
    EXPECT_EQ(firmware_open_file(&n, &h), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(h, nullptr);
}

// The V6 reader over an open file: records in order, then the logged reason
// of a bad one.
TEST_F(FirmwareFileTest, V6ReaderTakesRecordsFromTheOpenFile)
{
    Record bad = sim::firmware::MakeRecord(0, 0x300, Bytes(16, 4));
    bad.sum = uint16_t(sim::firmware::RecordSum(bad) + 1);
    const Bytes payload = sim::firmware::Pattern(3000, 9);
    const Bytes bytes = SbnWriter().Header().DataSplit(0x100, payload, 2048).Add(bad).Build();
    sim::firmware::WriteFirmwareFile("fw.sbn", bytes);

    const std::u16string name = u"fw.sbn";
    UNICODE_STRING n = Name(name);
    HANDLE file = nullptr;
    ASSERT_EQ(firmware_open_file(&n, &file), STATUS_SUCCESS);
    Bytes data(SBN_MAX_RECORD_LENGTH_V6);
    USHORT type = 0, length = 0, sum = 0;
    ULONG address = 0;
    ASSERT_TRUE(hw_pci_read_sbn_record(file, SBN_MAX_RECORD_LENGTH_V6, data.data(), &type, &address, &length, &sum));
    SBN_RECORD_HEADER h{type, address, length};
    EXPECT_TRUE(hw_pci_check_sbn_header(&h, data.data()));
    ASSERT_TRUE(hw_pci_read_sbn_record(file, SBN_MAX_RECORD_LENGTH_V6, data.data(), &type, &address, &length, &sum));
    EXPECT_EQ(address, 0x100u);
    EXPECT_EQ(length, 2048);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 2048), Bytes(payload.begin(), payload.begin() + 2048));
    ASSERT_TRUE(hw_pci_read_sbn_record(file, SBN_MAX_RECORD_LENGTH_V6, data.data(), &type, &address, &length, &sum));
    EXPECT_EQ(length, 3000 - 2048);
    EXPECT_FALSE(hw_pci_read_sbn_record(file, SBN_MAX_RECORD_LENGTH_V6, data.data(), &type, &address, &length, &sum));
    EXPECT_TRUE(plat::kernel::LogContains("\nRistel/hw_pci_read_sbn_record() - checksum error in sbn record"));
    EXPECT_FALSE(hw_pci_read_sbn_record(file, SBN_MAX_RECORD_LENGTH_V6, data.data(), &type, &address, &length, &sum));
    EXPECT_TRUE(plat::kernel::LogContains(
        "\nRistel/hw_pci_read_sbn_record() - could not read header information Status=0x"));
    firmware_close_file(file);
}

// ---- The V5 loader into board memory ----

class SbnLoadMemoryTest : public FirmwareFileTest {
protected:
    static constexpr uint64_t kPhysical = 0xD0000000;
    static constexpr ULONG kWindow = 0x4000;

    void SetUp() override
    {
        window_ = plat::kernel::sim::CreateMemoryWindow(kPhysical, kWindow);
        ASSERT_TRUE(window_);
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = kPhysical;
        mapped_ = static_cast<volatile UCHAR*>(MmMapIoSpace(pa, kWindow, MmNonCached));
        ASSERT_NE(mapped_, nullptr);
    }
    void TearDown() override
    {
        MmUnmapIoSpace(const_cast<UCHAR*>(mapped_), kWindow);
        FirmwareFileTest::TearDown();
    }

    BOOLEAN LoadImage(const Bytes& image, ULONG windowOffset, ULONG base, ULONG usable = kWindow)
    {
        const SBN_MEMORY board{mapped_, usable};
        return sbn_load_memory(&board, image.data(), ULONG(image.size()), windowOffset, base);
    }
    Bytes Memory(size_t offset, size_t length) const
    {
        Bytes out(length);
        window_->ReadBytes(offset, out.data(), length);
        return out;
    }

    std::shared_ptr<plat::kernel::sim::MemoryWindow> window_;
    volatile UCHAR* mapped_ = nullptr;
};

TEST_F(SbnLoadMemoryTest, PlacesBootAndUpdateLoaderRecords)
{
    const Bytes boot = sim::firmware::Pattern(2000, 1);
    ASSERT_TRUE(LoadImage(sim::firmware::BuildMemoryImage(0x0, boot), 0, 0));
    EXPECT_EQ(Memory(0, boot.size()), boot);

    // Update loader: record address 0x80000 lands at 2048.
    const Bytes loader = sim::firmware::Pattern(3000, 2);
    ASSERT_TRUE(LoadImage(sim::firmware::BuildMemoryImage(0x80000, loader), 2048, 0x80000));
    EXPECT_EQ(Memory(2048, loader.size()), loader);
}

TEST_F(SbnLoadMemoryTest, OtherRecordTypesAreSkipped)
{
    const Bytes image = SbnWriter().Header().Start(0x10).Data(0x20, Bytes{1, 2, 3}).Add(sim::firmware::MakeRecord(7)).End().Build();
    ASSERT_TRUE(LoadImage(image, 0, 0));
    EXPECT_EQ(Memory(0x20, 3), (Bytes{1, 2, 3}));
}

struct LoadCase {
    const char* name;
    Bytes image;
    ULONG windowOffset;
    ULONG base;
};

Bytes Cut(Bytes bytes, size_t n)
{
    bytes.resize(bytes.size() - n);
    return bytes;
}

// Usable memory ends below the mapped window: nothing may land behind it.
TEST_F(SbnLoadMemoryTest, BadImagesFailWithoutWritingOutside)
{
    constexpr ULONG kUsable = 0x3000;
    const Bytes four(4, 0xAB);
    Record badSum = sim::firmware::MakeRecord(0, 0x10, four);
    badSum.sum = uint16_t(sim::firmware::RecordSum(badSum) - 1);
    const std::vector<LoadCase> cases = {
        {"empty image", Bytes{}, 0, 0},
        {"no header record", SbnWriter().Data(0x10, four).End().Build(), 0, 0},
        {"no end record", SbnWriter().Header().Data(0x10, four).Build(), 0, 0},
        {"image cut inside its end record", Cut(sim::firmware::BuildMemoryImage(0, four), 3), 0, 0},
        {"bad sum", SbnWriter().Header().Add(badSum).End().Build(), 0, 0},
        {"record over the maximum", SbnWriter().Header().Data(0x10, Bytes(1761, 1)).End().Build(), 0, 0},
        {"address below the base and the window", SbnWriter().Header().Data(0x80000 - 2049, four).End().Build(), 2048,
         0x80000},
        {"record past the end", SbnWriter().Header().Data(kUsable - 3, four).End().Build(), 0, 0},
        {"record past the end after the window offset",
         SbnWriter().Header().Data(0x80000 + kUsable - 2048 - 2, four).End().Build(), 2048, 0x80000},
        {"address far away", SbnWriter().Header().Data(0xFFFFFFFF, four).End().Build(), 0, 0},
        {"address that wraps to the start", SbnWriter().Header().Data(0xFFFFFFFF, four).End().Build(), 1, 0},
    };
    for (const LoadCase& c : cases) {
        EXPECT_FALSE(LoadImage(c.image, c.windowOffset, c.base, kUsable)) << c.name;
    }
    EXPECT_EQ(Memory(kUsable, kWindow - kUsable), Bytes(kWindow - kUsable, 0));
}

TEST_F(SbnLoadMemoryTest, UsableSizeBoundsTheRecords)
{
    const Bytes image = SbnWriter().Header().Data(0x3DFC, Bytes(4, 1)).End().Build();
    EXPECT_TRUE(LoadImage(image, 0, 0, 0x3E00));
    const Bytes over = SbnWriter().Header().Data(0x3DFD, Bytes(4, 1)).End().Build();
    EXPECT_FALSE(LoadImage(over, 0, 0, 0x3E00));
    EXPECT_TRUE(plat::kernel::LogContains("record outside the board memory Address=0x3dfd Length=0x4"));
}

// Memory that does not keep what was written (a byte stuck at 0).
TEST_F(SbnLoadMemoryTest, ReadBackDifferenceFails)
{
    auto* window = window_.get();
    window_->OnWrite(0x100, 16, [window](size_t, unsigned, uint32_t) { window->Write8(0x105, 0); });
    EXPECT_FALSE(LoadImage(SbnWriter().Header().Data(0x100, Bytes(16, 0x77)).End().Build(), 0, 0));
    EXPECT_TRUE(plat::kernel::LogContains("read back differs Offset=0x105")) << plat::kernel::LogText();
}

} // namespace
