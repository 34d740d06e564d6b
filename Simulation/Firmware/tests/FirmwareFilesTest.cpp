#include "Simulation/Firmware/FirmwareFiles.h"

#include "Platform/Base/SystemRoot.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace sim::firmware {
namespace {

TEST(SbnWriterTest, RecordLayoutIsLittleEndianWithByteSum)
{
    const Bytes file = SbnWriter().Data(0x12345678, Bytes{0xAA, 0x01}).Build();
    // type 0, address, length 2, data, sum of the 10 bytes before it
    const Bytes expected{0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x02, 0x00, 0xAA, 0x01, 0xC1, 0x01};
    EXPECT_EQ(file, expected);
}

TEST(SbnWriterTest, OverridesWriteWhatTheyAreGiven)
{
    const Record r = MakeRecord(kRecordData, 1, Bytes{1, 2, 3}).WithSum(0xBEEF).WithDeclaredLength(0x9000);
    const Bytes e = EncodeRecord(r);
    ASSERT_EQ(e.size(), 8u + 3 + 2);
    EXPECT_EQ(e[6], 0x00);
    EXPECT_EQ(e[7], 0x90);
    EXPECT_EQ(e[11], 0xEF);
    EXPECT_EQ(e[12], 0xBE);
}

TEST(SbnWriterTest, DataSplitKeepsAddressesConsecutive)
{
    SbnWriter w;
    w.DataSplit(0x1000, Pattern(5000, 3), 2048);
    ASSERT_EQ(w.Records().size(), 3u);
    EXPECT_EQ(w.Records()[1].address, 0x1000u + 2048);
    EXPECT_EQ(w.Records()[2].data.size(), 904u);
    EXPECT_EQ(w.RecordOffsets()[2], 2 * (8 + 2048 + 2u));
}

TEST(Crc16Test, CheckValuesOfTheBitwiseForm)
{
    const std::string check = "123456789";
    EXPECT_EQ(Crc16(Bytes(check.begin(), check.end())), 0x31C3);
    EXPECT_EQ(Crc16(Bytes{}), 0);
    const FlashChecksums zero = FlashImageChecksums(Bytes{});
    EXPECT_EQ(zero.full, 0);
    EXPECT_EQ(zero.partial, 0);
}

TEST(Crc16Test, PartialFormIgnoresTheWindowOnly)
{
    Bytes image = BuildProFlashImage("V1", kFlashImageSize);
    const FlashChecksums before = FlashImageChecksums(image);
    image[kCrcWindowBegin] ^= 0xFF;
    image[kCrcWindowEnd - 1] ^= 0xFF;
    const FlashChecksums inWindow = FlashImageChecksums(image);
    EXPECT_NE(inWindow.full, before.full);
    EXPECT_EQ(inWindow.partial, before.partial);
    image[kCrcWindowEnd] ^= 0xFF;
    EXPECT_NE(FlashImageChecksums(image).partial, before.partial);
}

TEST(BuildersTest, ClassicFirmwareCarriesItsVersionTextEarly)
{
    ClassicFirmware spec;
    spec.codeSize = 6000;
    const Bytes file = BuildClassicFirmware(spec);
    const auto at = std::search(file.begin(), file.end(), spec.versionText.begin(), spec.versionText.end());
    ASSERT_NE(at, file.end());
    EXPECT_LT(at - file.begin(), 2816);
    EXPECT_EQ(*(at + static_cast<std::ptrdiff_t>(spec.versionText.size())), 0);
}

TEST(BuildersTest, ProImageHoldsItsVersionBlockAt512)
{
    const Bytes image = BuildProFlashImage("PRO FW 2.01", 5000);
    ASSERT_EQ(image.size(), 5000u);
    const Bytes block(image.begin() + 512, image.begin() + 640);
    EXPECT_EQ(block, VersionBlock("PRO FW 2.01"));
    EXPECT_EQ(block[127], 0);
}

class WriteFirmwareFileTest : public plat::testing::SystemRootTest {};

TEST_F(WriteFirmwareFileTest, LandsInTheFirmwareFolder)
{
    const Bytes bytes = BuildVersionFile("PROFIBUS FIRMWARE V1");
    const auto path = WriteFirmwareFile("pci.ver", bytes);
    EXPECT_EQ(path, plat::FirmwareFolder() / "pci.ver");
    std::ifstream in(path, std::ios::binary);
    const Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, bytes);
}

} // namespace
} // namespace sim::firmware
