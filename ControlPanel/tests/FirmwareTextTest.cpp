// The version marker search in firmware files.
#include "ControlPanel/FirmwareText.h"

#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace olvane;

// One table row: the file's bytes, the marker, the maximum length passed to FindFirmwareText, and
// the text expected after the marker. The text's size is also the expected returned length.
struct SearchCase {
    const char* name;
    std::string file;
    std::string marker;
    size_t maxLength;
    std::string text;   // empty: not found
};
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class FirmwareTextTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(FirmwareTextTest, FindsTheTextAfterTheMarker)
{
    const SearchCase& c = GetParam();
    SpanReader file({reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size()});
    // The buffer is one byte past the maximum and filled with '#', so the string comparison passes
    // only if FindFirmwareText writes a terminator, at the start even when nothing is found.
    std::vector<char> buffer(c.maxLength + 1, '#');
    const size_t length = FindFirmwareText(file, c.marker, buffer.data(), c.maxLength);
    EXPECT_EQ(length, c.text.size());
    EXPECT_EQ(std::string(buffer.data()), c.text);
}

const std::string kPad(2000, '.');

// Traced: CR ends the text and LF becomes a blank. After a partial match the search does not step
// back, so "KKOLMAboard" and "FMFMS" miss their markers. A marker ending at byte 2816 is found;
// one ending at byte 2818 is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareTextTest,
    ::testing::Values(
        SearchCase{"VersionAfterMarker", "xxPROFIBUS FIRMWARE V5.20\r\nrest", "PROFIBUS FIRMWARE", 199, " V5.20"},
        SearchCase{"LineFeedBecomesBlank", "KOLMAboard line one\nline two\r", "KOLMAboard", 199, " line one line two"},
        SearchCase{"EndOfFileEndsTheText", "..DP-Slave V1.0", "DP-Slave", 199, " V1.0"},
        SearchCase{"CutToMaximum", "Ristel V2.10.0033", "Ristel", 6, " V2.10"},
        SearchCase{"OverlappingPrefixIsMissed", "KKOLMAboard V1", "KOLMAboard", 199, ""},
        SearchCase{"MismatchedByteIsNotComparedAgain", "FMFMS V3", "FMS", 199, ""},
        SearchCase{"MarkerLongerThanMaximum", "KOLMAboard V1", "KOLMAboard", 9, ""},
        SearchCase{"NothingFollows", "xxKOLMAcard\r\n", "KOLMAcard", 199, ""},
        SearchCase{"EmptyMarkerTakesTheStart", "V4.01\r\n", "", 199, "V4.01"},
        SearchCase{"MarkerEndingAtByte2816", std::string(2816 - 3, '.') + "FMS V2", "FMS", 199, " V2"},
        SearchCase{"MarkerBeyondByte2816", std::string(2815, '.') + "FMS V2", "FMS", 199, ""},
        SearchCase{"MissingMarker", kPad, "FMS", 199, ""}),
    plat::testing::CaseName());

// With the fifth argument, the return value stops at the first CR (2) while the copy runs on to
// the end of the file here: 7 bytes, with the CR stored as NUL and the LF as a blank.
TEST(FirmwareTextCopyTest, TheCopyGoesOnPastACarriageReturn)
{
    const std::string file = std::string("AB\rCD\nE", 7);
    SpanReader reader({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
    char buffer[10];
    size_t copied = 0;
    EXPECT_EQ(FindFirmwareText(reader, "", buffer, 9, &copied), 2u);
    EXPECT_EQ(copied, 7u);
    EXPECT_EQ(std::string(buffer, copied), std::string("AB\0CD E", 7));
}

} // namespace
