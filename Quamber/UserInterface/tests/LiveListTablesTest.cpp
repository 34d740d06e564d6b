// The live list's pure rules: the addresses a scan asks from the texts of
// its edits, and the fields and lines of the export file.
#include "Quamber/UserInterface/AxLiveListExport.h"
#include "Quamber/UserInterface/AxLiveListScanRange.h"

#include "Platform/Base/SystemRoot.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Range builds the inclusive run of addresses from first to last as bytes, so Range(0, 126) holds
// 127 entries, Range(5, 5) holds one, and a first above last gives an empty vector.
std::vector<BYTE> Range(int first, int last)
{
    std::vector<BYTE> r;
    for (int a = first; a <= last; ++a)
        r.push_back(static_cast<BYTE>(a));
    return r;
}

// One row of the scan table: the texts typed into the start and end edits, the addresses expected
// in their order, the HRESULT expected, and whether the error is laid on the end edit.
struct ScanCase {
    const char* name;
    const char16_t* start;
    const char16_t* end;
    std::vector<BYTE> addresses;
    HRESULT error;
    // The end edit is blamed only where its own text fails; in "ListUpperPartBad" the code names
    // the end address, yet the flag stays false because the text came from the start edit.
    bool endAtFault;
};
// PrintTo lets gtest show a failing case by its name instead of dumping the vector and pointers.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanText : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanText, GivesTheAddressesInTheOrderOfTheText)
{
    const ScanCase& c = GetParam();
    // All three results of one parse are checked together, so a case that gives the right
    // addresses with a wrong code or blame still fails.
    const TaxScanAddresses scan = AxParseScanAddresses(c.start, c.end);
    EXPECT_EQ(scan.addresses, c.addresses);
    EXPECT_EQ(scan.error, c.error);
    EXPECT_EQ(scan.endEditAtFault, c.endAtFault);
}

// The start text "-5" reads as a range from 0 to 5, while the same text in the end edit is
// expected to be out of range. When the start holds a list or a range, the end edit is ignored, so
// its "x" is no error there. Example: "3,7-9,-2" gives 3, then 7 8 9, then 0 1 2; an item with no
// lower bound starts at 0. 127 is rejected because the bus ends at 126. The last argument names
// each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanText,
    ::testing::Values(
        ScanCase{"EmptyEditsScanTheWholeBus", u"", u"", Range(0, 126), S_OK, false},
        ScanCase{"StartAboveEndIsSwapped", u"20", u"10", Range(10, 20), S_OK, false},
        ScanCase{"BlanksAroundNumbers", u" 3 ", u" 5", Range(3, 5), S_OK, false},
        ScanCase{"ListKeepsItsOrderAndIgnoresTheEnd", u"3,7-9,-2", u"x", {3, 7, 8, 9, 0, 1, 2}, S_OK, false},
        ScanCase{"OpenRangeRunsToTheEnd", u"5-", u"", Range(5, 126), S_OK, false},
        ScanCase{"AHyphenAloneIsSkipped", u"-", u"", {}, S_OK, false},
        ScanCase{"EmptyItemsAreSkipped", u"4,, 6 ,", u"", {4, 6}, S_OK, false},
        ScanCase{"RepeatsStay", u"4,4", u"", {4, 4}, S_OK, false},
        ScanCase{"ReversedListRange", u"9-7", u"", {7, 8, 9}, S_OK, false},
        ScanCase{"Start127", u"127", u"", {}, LL_E_START_ADDRESS_OUT_OF_RANGE, false},
        ScanCase{"StartLetters", u"a", u"", {}, LL_E_INVALID_START_ADDRESS, false},
        ScanCase{"EndLetter", u"", u"x", {}, LL_E_INVALID_END_ADDRESS, true},
        ScanCase{"EndMinusFiveWrapsOutOfRange", u"", u"-5", {}, LL_E_END_ADDRESS_OUT_OF_RANGE, true},
        ScanCase{"StartMinusFiveIsARange", u"-5", u"", Range(0, 5), S_OK, false},
        ScanCase{"ListUpperPartBad", u"5-x", u"", {}, LL_E_INVALID_END_ADDRESS, false},
        ScanCase{"ListItemOutOfRange", u"3,200", u"", {}, LL_E_START_ADDRESS_OUT_OF_RANGE, false}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// One row of the CSV field table: the raw field, the separator in force and the exact text
// expected in the file.
struct FieldCase {
    const char* name;
    std::u16string field;
    const char16_t* separator;
    std::u16string written;
};
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class CsvField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CsvField, IsQuotedOnlyWhereNeededAndNeverAFormula)
{
    const FieldCase& c = GetParam();
    // The length is passed along with the data so the embedded zero of the ZeroCharacter case
    // stays inside the field.
    const CCmString field(c.field.data(), static_cast<ULONG>(c.field.size()));
    const CCmString written = AxCsvField(field, c.separator);
    // The result is compared over GetLength units for the same reason, so a zero inside the output
    // is checked too.
    EXPECT_EQ(std::u16string(written.c_str(), written.GetLength()), c.written);
}

// The table's rules: a field is quoted when it holds the current separator, CR, LF or a zero
// character; a comma is not special under a semicolon separator. A quote is always doubled, but on
// its own it does not cause quoting. A leading =, +, - or @ gets a ' in front, and quoting is
// applied after that, so "=A1,B1" becomes "'=A1,B1" in quotes. Only the first character counts, so
// "A=B" stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvField,
    ::testing::Values(FieldCase{"Plain", u"ABC", u",", u"ABC"},
                      FieldCase{"Empty", u"", u",", u""},
                      FieldCase{"Separator", u"X,Y", u",", u"\"X,Y\""},
                      FieldCase{"QuoteWithoutSeparator", u"A\"B", u",", u"A\"\"B"},
                      FieldCase{"QuoteAndSeparator", u"A\",B", u",", u"\"A\"\",B\""},
                      FieldCase{"CommaUnderSemicolon", u"X,Y", u";", u"X,Y"},
                      FieldCase{"SemicolonUnderSemicolon", u"X;Y", u";", u"\"X;Y\""},
                      FieldCase{"LineFeed", u"A\nB", u",", u"\"A\nB\""},
                      FieldCase{"CarriageReturn", u"A\rB", u",", u"\"A\rB\""},
                      FieldCase{"ZeroCharacter", std::u16string(u"A\0B", 3), u",", std::u16string(u"\"A\0B\"", 5)},
                      FieldCase{"Formula", u"=1+2", u",", u"'=1+2"},
                      FieldCase{"Plus", u"+49", u",", u"'+49"},
                      FieldCase{"Minus", u"-1", u",", u"'-1"},
                      FieldCase{"At", u"@SUM(A1)", u",", u"'@SUM(A1)"},
                      FieldCase{"FormulaWithSeparator", u"=A1,B1", u",", u"\"'=A1,B1\""},
                      FieldCase{"EqualsInside", u"A=B", u",", u"A=B"}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// A line joins its fields with the separator and ends in CR LF; an empty field list gives an empty
// string, not a bare line end.
TEST(CsvLine, FieldsJoinedAndEndedByCrLf)
{
    const CCmString line = AxCsvLine({u"3", u"0x80a", u"ABC", u"1.0", u"XY"}, u",");
    EXPECT_EQ(std::u16string(line.c_str()), u"3,0x80a,ABC,1.0,XY\r\n");
    EXPECT_TRUE(AxCsvLine({}, u",").IsEmpty());
}

// MapWindowsPath turns the Windows path that the code under test writes into the host path that
// the test reads back.
class CsvFile : public plat::testing::SystemRootTest {};

TEST_F(CsvFile, IsUtf16LittleEndianWithoutMarkAndReplacesAnOldFile)
{
    const std::filesystem::path host = plat::MapWindowsPath("C:\\Export\\list.csv");
    std::filesystem::create_directories(host.parent_path());
    // The old contents are longer than the new ones, so the expected ten bytes match only if the
    // file is truncated, not just overwritten from the start.
    std::ofstream(host) << "old contents that are longer than the new";
    AxWriteCsvFile(u"C:\\Export\\list.csv", {u"3,A\r\n"});
    std::ifstream in(host, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each of the five units of "3,A\r\n" is its low byte followed by a zero byte, which makes ten
    // bytes with no byte-order mark in front.
    EXPECT_EQ(bytes, std::string("3\0,\0A\0\r\0\n\0", 10));

    // An empty list still creates the file, and it has zero bytes; file_size would throw if the
    // file were missing.
    AxWriteCsvFile(u"C:\\Export\\empty.csv", {});
    EXPECT_EQ(std::filesystem::file_size(plat::MapWindowsPath("C:\\Export\\empty.csv")), 0u);
}

TEST_F(CsvFile, AFolderThatDoesNotExistFailsWithItsWin32Error)
{
    try {
        // C:\Missing is never created, so opening the file must fail; FAIL catches a call that
        // returns normally.
        AxWriteCsvFile(u"C:\\Missing\\list.csv", {u"x\r\n"});
        FAIL() << "written";
    } catch (const CCmException& e) {
        // Only the high half is checked: 0x8007 is the failing HRESULT with FACILITY_WIN32 that
        // HRESULT_FROM_WIN32 produces, so any Win32 error code passes. The full code is printed in
        // hex when the check fails.
        EXPECT_EQ(static_cast<ULONG>(e.GetCode()) & 0xFFFF0000u, 0x80070000u) << std::hex << e.GetCode();
    }
}

} // namespace
