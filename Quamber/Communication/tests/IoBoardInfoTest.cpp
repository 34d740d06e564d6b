// The firmware version in the two forms of a board's information text.
#include "Quamber/Communication/IoBoardInfo.h"

#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// One table row: the board's information text, the version the parse must give (or nothing when
// the parse must fail), and whether IoVersionAtLeast527 must hold for it.
struct InfoCase {
    const char* name;
    std::string text;
    std::optional<TioFirmwareVersion> version;   // nothing: the text gives none
    // Read only when a version is expected; failing rows leave it false and the test returns
    // before checking it.
    bool atLeast527 = false;
};

// gtest prints a failing parameter through this, so a failure shows the row's name rather than the
// raw bytes of the struct.
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class BoardInfoTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(BoardInfoTest, GivesTheVersion)
{
    const InfoCase& c = GetParam();
    TioFirmwareVersion version;
    // The parse's result must equal whether a version is expected; ASSERT ends the test on a
    // mismatch, so version is never compared when the parse failed unexpectedly.
    ASSERT_EQ(ParseBoardInfo(c.text, version), c.version.has_value());
    if (!c.version)
        return;
    EXPECT_EQ(version.Major, c.version->Major);
    EXPECT_EQ(version.Minor, c.version->Minor);
    // The threshold as the rows show it: 5.26 and 5.2 give false, while 5.27, 5.30, 6.0 and 6.01
    // give true.
    EXPECT_EQ(IoVersionAtLeast527(version), c.atLeast527);
}

// Type 1 accepts a third numeric part ("5.27.3" gives 5.27) and CRLF line ends, but rejects any
// other trailing text ("5.27 beta"). Type 2 matches the name in any case, treats tabs and control
// characters as blanks, and tolerates text after the version ("5.30x" gives 5.30).
INSTANTIATE_TEST_SUITE_P(
    Texts, BoardInfoTest,
    ::testing::Values(
        // Stack type 1: the third line.
        InfoCase{"Type1", "PROFIBUS FIRMWARE FMS/DPV1\nKOLMApci\n5.27\n", TioFirmwareVersion{5, 27}, true},
        InfoCase{"Type1ThirdPart", "fw\nboard\n5.27.3\n", TioFirmwareVersion{5, 27}, true},
        InfoCase{"Type1Older", "fw\nboard\n5.26\n", TioFirmwareVersion{5, 26}, false},
        InfoCase{"Type1Newer", "fw\nboard\n6.0", TioFirmwareVersion{6, 0}, true},
        InfoCase{"Type1CrLf", "fw\r\nboard\r\n5.27\r\nmore\r\n", TioFirmwareVersion{5, 27}, true},
        InfoCase{"Type1NoNewline", "5.27", std::nullopt},
        InfoCase{"Type1TwoLines", "fw\n5.27\n", std::nullopt},
        InfoCase{"Type1NoDot", "fw\nboard\n527\n", std::nullopt},
        InfoCase{"Type1MajorEmpty", "fw\nboard\n.27\n", std::nullopt},
        InfoCase{"Type1MajorInvalid", "fw\nboard\nV5.27\n", std::nullopt},
        InfoCase{"Type1MinorEmpty", "fw\nboard\n5.\n", std::nullopt},
        InfoCase{"Type1MinorInvalid", "fw\nboard\n5.27 beta\n", std::nullopt},
        InfoCase{"Type1NumberTooLarge", "fw\nboard\n5.99999999999\n", std::nullopt},
        // Stack type 2: the V6 driver's name, blanks, then the version.
        InfoCase{"Type2", "ristel 6.01 PCI board", TioFirmwareVersion{6, 1}, true},
        InfoCase{"Type2Capitals", "RISTEL   6.01 and further words", TioFirmwareVersion{6, 1}, true},
        InfoCase{"Type2TabAndControl", "Ristel\t\r5.30x", TioFirmwareVersion{5, 30}, true},
        InfoCase{"Type2Older", "ristel 5.2", TioFirmwareVersion{5, 2}, false},
        InfoCase{"Type2NoDot", "ristel 601 board", std::nullopt},
        InfoCase{"Type2NameOnly", "ristel", std::nullopt},
        InfoCase{"Type2MajorEmpty", "ristel .5", std::nullopt},
        InfoCase{"Type2MinorEmpty", "ristel 6.", std::nullopt},
        InfoCase{"Empty", "", std::nullopt}),
    plat::testing::CaseName());

} // namespace
