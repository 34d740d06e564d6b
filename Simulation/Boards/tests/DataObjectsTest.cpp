// The classic firmware's data objects as the host's cmi_get_data finds
// them: the descriptor table in every translation mode, the board
// information, serial number and exception objects, and the object lock
// from both sides.
#include "Include/V5Interface.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/DataObjects.h"
#include "Simulation/Boards/tests/BoardFixture.h"
#include "Simulation/Boards/tests/HostProtocol.h"

#include <algorithm>
#include <string>

using namespace sim::boards;
using namespace sim::boards::testing;

namespace {

// Returns line n (0-based) of the text up to its first zero byte. For "A\nB\n6.0\n" and n = 2 it
// skips two newlines and gives "6.0". With fewer than n newlines it gives "<missing>", and a last
// line without a newline is returned whole.
std::string Line(const std::vector<uint8_t>& text, int n)
{
    std::string s(text.begin(), std::find(text.begin(), text.end(), 0));
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        start = s.find('\n', start);
        if (start == std::string::npos)
            return "<missing>";
        ++start;
    }
    return s.substr(start, s.find('\n', start) - start);
}

class DataObjectsTest : public BoardTest {
protected:
    // Makes the board, then resets, handshakes and enters configuration mode on channel 0 before
    // HostCmi is built on the view. The EXPECTs let a test go on to report what the host then
    // finds.
    HostCmi& Start(const BoardSpec& spec)
    {
        board_ = &Make(spec);
        HostView& h = View(*board_);
        h.ResetPulse(0);
        EXPECT_TRUE(h.ReadyHandshake(0));
        EXPECT_EQ(h.EnterConfigurationMode(0), 0);
        cmi_ = std::make_unique<HostCmi>(h);
        return *cmi_;
    }
    Board* board_ = nullptr;
    std::unique_ptr<HostCmi> cmi_;
};

class ObjectFamilyTest : public DataObjectsTest, public ::testing::WithParamInterface<Family> {};

TEST_P(ObjectFamilyTest, EveryObjectIsListedInsideTheUsableDpram)
{
    HostCmi& host = Start(Spec(GetParam()));
    struct Expect {
        uint8_t id;
        size_t size;
    };
    std::vector<std::pair<size_t, size_t>> ranges;
    // Object ids with the sizes the descriptor table must give them.
    for (Expect e : {Expect{128, 2048}, {129, 127}, {130, 8}, {144, 246}, {145, 246}, {146, 28}, {240, 6},
                     {241, 128}, {242, 4}}) {
        std::optional<size_t> entry = host.FindObject(e.id);
        ASSERT_TRUE(entry) << "object " << int(e.id);
        EXPECT_EQ(host.ObjectSize(*entry), e.size) << "object " << int(e.id);
        size_t at = host.ObjectAt(*entry);
        // Each object must end at least 12 bytes below the end of the usable DPRAM.
        EXPECT_LE(at + e.size, host.View().Usable() - 12) << "object " << int(e.id);
        ranges.emplace_back(at, at + e.size);
    }
    // Sorted by start, any overlap shows between neighbours: [0,10) then [10,20) passes, [0,10)
    // then [9,20) fails.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
        EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "objects overlap";
    std::vector<uint8_t> out;
    // Id 243 is not in the table and gets code 24.
    EXPECT_EQ(host.GetData(243, 0, 4, out), 24) << "no such object";
}

INSTANTIATE_TEST_SUITE_P(Families, ObjectFamilyTest,
                         ::testing::Values(Family::PcCard, Family::Pci, Family::ProPci, Family::ProPcie),
                         plat::testing::CaseName());

TEST_F(DataObjectsTest, BoardInformationSerialNumberAndExceptionInformation)
{
    HostCmi& host = Start(Spec(Family::Pci));
    std::vector<uint8_t> info = host.Object(ID_BOARD_INFO, 100);
    EXPECT_EQ(Line(info, 0), "PROFIBUS FIRMWARE FMS/DPV1");
    EXPECT_EQ(Line(info, 2), "5.21") << "the version the bootblock reports";
    std::vector<uint8_t> serial = host.Object(ID_SERIAL_NUMBER);
    // Little-endian 0x1267, which is 4711.
    EXPECT_EQ(serial, (std::vector<uint8_t>{0x67, 0x12, 0, 0})) << "4711";
    EXPECT_EQ(host.Object(ID_EXCEPTION_INFO), std::vector<uint8_t>(6, 0));
    std::vector<uint8_t> out;
    // An offset equal to the object's 4-byte size gets code 15. Offset 2 with length 10 succeeds
    // and returns just the last 2 bytes.
    EXPECT_EQ(host.GetData(ID_SERIAL_NUMBER, 4, 4, out), 15) << "offset at the object's end";
    EXPECT_EQ(host.GetData(ID_SERIAL_NUMBER, 2, 10, out), 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0})) << "cut at the object's end";
}

TEST_F(DataObjectsTest, BoardInformationFollowsTheFirmwareAtTheNextStart)
{
    HostCmi& host = Start(Spec(Family::PcCard));
    // A new firmware (as after a download) reports its version at the next start.
    board_->Channel(0).UpdateBootblock([](BootblockSpec& b) { b.firmwareText = "PROFIBUS FIRMWARE DP V5.27.3"; });
    ASSERT_TRUE(host.View().ReadyHandshake(0));
    EXPECT_EQ(Line(host.Object(ID_BOARD_INFO), 2), "5.27.3");
    // A board-information text set on the classic firmware replaces the one built from the
    // bootblock's version.
    board_->Channel(0).Classic()->Update([](ClassicFirmwareSpec& s) { s.boardInfo = "A\nB\n6.0\n"; });
    ASSERT_TRUE(host.View().ReadyHandshake(0));
    EXPECT_EQ(Line(host.Object(ID_BOARD_INFO), 2), "6.0");
}

TEST_F(DataObjectsTest, ProBoardReportsTheVersionOfItsVersionBlock)
{
    HostCmi& host = Start(Spec(Family::ProPc104));
    std::vector<uint8_t> info = host.Object(ID_BOARD_INFO);
    EXPECT_EQ(Line(info, 0), "PROFIBUS PRO FIRMWARE DP/FDL");
    EXPECT_EQ(Line(info, 2), "2.10");
}

TEST(BoardInfoTextTest, VersionOnTheThirdLine)
{
    struct Case {
        const char* firmware;
        const char* text;
    };
    // The version is taken from a trailing "V" word containing a dot, with trailing spaces
    // dropped. Without one, the third line is "0.0" and the name stays whole, so a bare "V5" is
    // kept in the name.
    for (Case c : {Case{"PROFIBUS FIRMWARE FMS/DPV1 V5.21", "PROFIBUS FIRMWARE FMS/DPV1\npci\n5.21\n"},
                   {"DP V6.01  ", "DP\npci\n6.01\n"},
                   {"FIRMWARE WITHOUT VERSION", "FIRMWARE WITHOUT VERSION\npci\n0.0\n"},
                   {"V5", "V5\npci\n0.0\n"},
                   {"", "\npci\n0.0\n"}}) {
        EXPECT_EQ(BoardInfoText(c.firmware, "pci"), c.text) << c.firmware;
    }
}

class TranslatedObjectsTest : public DataObjectsTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(TranslatedObjectsTest, HostFindsTheObjects)
{
    BoardSpec spec = Spec(Family::Pci);
    // In each translation mode listed below, with the firmware's addresses based at 0x00C01000,
    // the host must still resolve the table's entries to the objects.
    spec.channel[0].firmware.translationMode = GetParam();
    spec.channel[0].firmware.addressBase = 0x00C01000;
    HostCmi& host = Start(spec);
    EXPECT_EQ(Line(host.Object(ID_BOARD_INFO), 2), "5.21");
    EXPECT_EQ(host.Object(ID_SERIAL_NUMBER).size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TranslatedObjectsTest, ::testing::Values(0, 1, 2, 3, 8, 9, 10, 12),
                         plat::testing::CaseName());

TEST_F(DataObjectsTest, LockKeepsHostAndControllerApart)
{
    HostCmi& host = Start(Spec(Family::Pci));
    Controller& controller = board_->Channel(0);
    std::optional<size_t> entry = host.FindObject(ID_DP_SLAVE_FLAGS);
    ASSERT_TRUE(entry);
    uint8_t flags[4] = {1, 2, 3, 4};

    // The host holds the object: the controller backs off and leaves no lock behind.
    ASSERT_EQ(host.Lock(*entry), 0);
    {
        std::lock_guard<std::recursive_mutex> lock(controller.Mutex());
        DataObjects* objects = controller.Classic()->Objects();
        ASSERT_NE(objects, nullptr);
        EXPECT_FALSE(objects->Write(ID_DP_SLAVE_FLAGS, 0, flags, 4));
        EXPECT_EQ(objects->ControllerLock(ID_DP_SLAVE_FLAGS), 0);
    }
    host.Release(*entry);

    // The controller holds it: the host gets E_IF_BUSY and leaves its lock free.
    {
        std::lock_guard<std::recursive_mutex> lock(controller.Mutex());
        // Now the controller holds the lock; the host's read gets code 23 and leaves the lock byte
        // at entry + 3 at 0.
        ASSERT_TRUE(controller.Classic()->Objects()->Lock(ID_DP_SLAVE_FLAGS));
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(host.GetData(ID_DP_SLAVE_FLAGS, 0, 4, out), 23);
    EXPECT_EQ(host.View().R8(0, *entry + 3), 0);
    {
        std::lock_guard<std::recursive_mutex> lock(controller.Mutex());
        DataObjects* objects = controller.Classic()->Objects();
        // WriteRaw fills the object while the controller still holds the lock. After Unlock, the
        // host's next read succeeds with those bytes.
        objects->WriteRaw(ID_DP_SLAVE_FLAGS, 0, flags, 4);
        objects->Unlock(ID_DP_SLAVE_FLAGS);
    }
    EXPECT_EQ(host.GetData(ID_DP_SLAVE_FLAGS, 0, 4, out), 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4}));
}

} // namespace
