#include "Platform/Testing/TestNames.h"
#include "Simulation/Segment/PaDevice.h"
#include "Simulation/Segment/Segment.h"

#include <gtest/gtest.h>

#include <string>

using namespace sim::segment;

namespace {

constexpr uint8_t kMaster = 2;
constexpr uint8_t kDevice = 10;

uint16_t U16At(const Bytes& b, size_t offset) { return static_cast<uint16_t>(b[offset] << 8 | b[offset + 1]); }

struct BlockPosition {
    uint8_t slot;
    uint8_t index;
    uint16_t parameters;
};

// Reads the device-management directory over a class-2 connection the way a
// PA tool does: the header, then directory objects until the entries named
// by the physical-block list entry are in.
class DirectoryReader {
public:
    DirectoryReader(Segment& segment, uint32_t cr) : segment_(segment), cr_(cr) {}

    std::vector<BlockPosition> PhysicalBlocks()
    {
        Bytes header = Read(kPaDirectorySlot, 0);
        EXPECT_GE(header.size(), 12u);
        uint16_t objects = U16At(header, 4);
        uint16_t firstList = U16At(header, 8);
        EXPECT_EQ(firstList, 1);
        EXPECT_EQ(U16At(header, 10), 4);   // physical, transducer, function blocks and link objects
        Bytes data;
        for (uint8_t i = 1; i <= objects; ++i) {
            Bytes part = Read(kPaDirectorySlot, i);
            data.insert(data.end(), part.begin(), part.end());
        }
        uint8_t entry1 = data[1];
        uint16_t count = U16At(data, 2);
        std::vector<BlockPosition> blocks;
        for (uint16_t i = 0; i < count; ++i) {
            size_t at = (entry1 + i - 1) * 4u;
            blocks.push_back({data[at], data[at + 1], U16At(data, at + 2)});
        }
        return blocks;
    }

    Bytes Read(uint8_t slot, uint8_t index)
    {
        Dpv1Result r = segment_.Read(cr_, slot, index, 240);
        EXPECT_EQ(r.outcome, Dpv1Outcome::Ok) << int(slot) << "/" << int(index);
        return r.data;
    }

private:
    Segment& segment_;
    uint32_t cr_;
};

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class PaDeviceTest : public ::testing::TestWithParam<size_t> {};

TEST_P(PaDeviceTest, PhysicalBlockIsFoundThroughTheDirectory)
{
    PaDeviceInfo info;
    info.deviceId = "PT 100";
    info.softwareRevision = "2.1";
    info.manufacturerId = 42;
    info.serialNumber = "4711";
    info.directoryObjectSize = GetParam();
    Segment segment;
    ASSERT_TRUE(segment.AddStation(MakePaDevice(kDevice, 0x9700, info)));
    Dpv1Result init = segment.Initiate(kMaster, kDevice);
    ASSERT_EQ(init.outcome, Dpv1Outcome::Ok);

    DirectoryReader reader(segment, init.connection);
    std::vector<BlockPosition> blocks = reader.PhysicalBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    const BlockPosition& pb = blocks[0];
    EXPECT_EQ(pb.parameters, kPaPhysicalBlockParameters);

    Bytes blockObject = reader.Read(pb.slot, pb.index + pb::kBlockObject);
    ASSERT_EQ(blockObject.size(), 20u);
    EXPECT_EQ(blockObject[1], 1);   // physical block
    EXPECT_EQ(U16At(blockObject, 15), kPaPhysicalBlockParameters);
    EXPECT_EQ(Text(reader.Read(pb.slot, pb.index + pb::kSoftwareRevision)), "2.1             ");
    EXPECT_EQ(U16At(reader.Read(pb.slot, pb.index + pb::kDeviceManId), 0), 42);
    EXPECT_EQ(Text(reader.Read(pb.slot, pb.index + pb::kDeviceId)), "PT 100          ");
    EXPECT_EQ(Text(reader.Read(pb.slot, pb.index + pb::kDeviceSerNum)), "4711            ");
    EXPECT_EQ(reader.Read(pb.slot, pb.index + pb::kDescriptor).size(), 32u);
    EXPECT_EQ(reader.Read(pb.slot, pb.index + pb::kDeviceMessage).size(), 32u);
    EXPECT_EQ(reader.Read(pb.slot, pb.index + pb::kTagDesc).size(), 32u);
}

// Whole directory in one object, and entries split over objects of 3 bytes.
INSTANTIATE_TEST_SUITE_P(DirectoryObjects, PaDeviceTest, ::testing::Values(size_t{0}, size_t{3}, size_t{8}),
                         plat::testing::CaseName());

TEST(PaDeviceWriteTest, IdentificationIsReadOnlyTagIsWritable)
{
    Segment segment;
    segment.AddStation(MakePaDevice(kDevice));
    uint32_t cr = segment.Initiate(kMaster, kDevice).connection;
    uint8_t base = kPaPhysicalBlockIndex;
    EXPECT_EQ(segment.Write(cr, kPaPhysicalBlockSlot, base + pb::kDeviceId, Bytes(16, 'X')).error.code1,
              dpv1::kAccessDenied);
    EXPECT_EQ(segment.Write(cr, kPaPhysicalBlockSlot, base + pb::kTagDesc, Bytes(5, 'X')).error.code1,
              dpv1::kWriteLengthError);
    EXPECT_EQ(segment.Write(cr, kPaPhysicalBlockSlot, base + pb::kTagDesc, Bytes(32, 'X')).outcome, Dpv1Outcome::Ok);
    EXPECT_EQ(segment.Read(cr, kPaPhysicalBlockSlot, base + pb::kTagDesc, 240).data, Bytes(32, 'X'));
}

TEST(PaDeviceWriteTest, DirectoryStaysBelowTheBlocksWhateverTheSplit)
{
    PaDeviceInfo info;
    info.directoryObjectSize = 1;
    StationConfig c = MakePaDevice(kDevice, kPaProfileIdent, info);
    std::string why;
    Segment segment;
    EXPECT_TRUE(segment.AddStation(c, &why)) << why;   // no slot/index given twice
}

} // namespace
