// The texts the applet hands to the drivers: node names, gateway addresses
// and serial device numbers.
#include "ControlPanel/NodeNames.h"

#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace olvane;

// One row of a parameterised table: the name the runner shows for the case, the UTF-16 text handed
// to the checker, and whether the checker must accept it.
struct TextCase {
    const char* name;
    std::u16string text;
    bool accepted;
};
// Makes gtest print a case by its name alone, so a failure reads "Backslash" instead of a dump of
// the UTF-16 text.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class NodeNameTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(NodeNameTest, OnlyNamesTheDriversCanPublishAreAccepted)
{
    // Each case checks only the accept/reject answer of IsValidNodeName, not any reason for a
    // refusal.
    EXPECT_EQ(IsValidNodeName(GetParam().text), GetParam().accepted);
}

// The cases pin the rules: 1 to 32 characters (32 accepted, 33 and empty refused); only letters,
// digits, dash and underscore (blank, dot, backslash and é refused); "Board" followed only by
// digits refused in any letter case, while "Board" alone and "Board1a" pass; and the listed words
// refused in any case, while "Protocol2" passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeNameTest,
    ::testing::Values(TextCase{"Default", u"Node0", true}, TextCase{"LettersDigitsDashUnderscore", u"Line_2-a", true},
                      TextCase{"ThirtyTwoCharacters", std::u16string(32, u'x'), true},
                      TextCase{"ThirtyThreeCharacters", std::u16string(33, u'x'), false},
                      TextCase{"Empty", u"", false}, TextCase{"Backslash", u"Board1\\Pb0", false},
                      TextCase{"Blank", u"Line 2", false}, TextCase{"Dot", u"a.b", false},
                      TextCase{"NonAscii", u"Lin\u00e9", false}, TextCase{"BoardNumber", u"Board1", false},
                      TextCase{"BoardNumberOtherCase", u"bOaRd12", false}, TextCase{"BoardAlone", u"Board", true},
                      TextCase{"BoardWithLetters", u"Board1a", true}, TextCase{"Analyzer", u"ANALYZER", false},
                      TextCase{"Hardware", u"hardware", false}, TextCase{"Protocol", u"Protocol", false},
                      TextCase{"ProtocolPrefix", u"Protocol2", true}),
    plat::testing::CaseName());

class DottedQuadTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(DottedQuadTest, OnlyFourDecimalBytesAreAnAddress)
{
    // The checker must accept exactly four dot-separated parts of decimal digits, each worth 0 to
    // 255.
    EXPECT_EQ(IsDottedQuad(GetParam().text), GetParam().accepted);
}

// Leading zeros pass as long as a part has at most three digits ("010" yes, "0004" no). A value
// over 255, three or five parts, a trailing dot, an empty part, a sign, a trailing blank or any
// name is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DottedQuadTest,
    ::testing::Values(TextCase{"Loopback", u"127.0.0.1", true}, TextCase{"Highest", u"255.255.255.255", true},
                      TextCase{"LeadingZeros", u"010.001.000.009", true},
                      TextCase{"ByteTooLarge", u"192.168.0.256", false}, TextCase{"FourDigits", u"1.2.3.0004", false},
                      TextCase{"ThreeParts", u"10.0.1", false}, TextCase{"FiveParts", u"10.0.0.1.2", false},
                      TextCase{"TrailingDot", u"10.0.0.1.", false}, TextCase{"EmptyPart", u"10..0.1", false},
                      TextCase{"HostName", u"gateway-1", false}, TextCase{"DigitFirstName", u"1gateway", false},
                      TextCase{"Unknown", u"<unknown>", false}, TextCase{"Empty", u"", false},
                      TextCase{"Blank", u"10.0.0.1 ", false}, TextCase{"Sign", u"+1.2.3.4", false}),
    plat::testing::CaseName());

class SerialTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(SerialTextTest, OnlyTextsSomeAdapterCanMatchAreAccepted)
{
    // Each case checks whether IsUsableSerialText accepts the text.
    EXPECT_EQ(IsUsableSerialText(GetParam().text), GetParam().accepted);
}

// Accepted are "auto" in any letter case, or 1 to 9 characters from letters, digits, dash,
// underscore and dot. Ten characters, blanks, tabs, commas, hashes, backslashes and non-ASCII are
// refused. "auto " fails because the blank is not allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialTextTest,
    ::testing::Values(TextCase{"Auto", u"auto", true}, TextCase{"AutoOtherCase", u"aUtO", true},
                      TextCase{"Digits", u"4711", true}, TextCase{"NineCharacters", u"AB-12_x.9", true},
                      TextCase{"TenCharacters", u"0123456789", false}, TextCase{"Empty", u"", false},
                      TextCase{"Blank", u"12 34", false}, TextCase{"Tab", u"12\t34", false},
                      TextCase{"Comma", u"12,34", false}, TextCase{"Hash", u"12#34", false},
                      TextCase{"Backslash", u"12\\34", false}, TextCase{"NonAscii", u"12\u00e934", false},
                      TextCase{"AutoWithBlank", u"auto ", false}),
    plat::testing::CaseName());

TEST(SerialTextStoreTest, AutoIsWrittenAsTheDriverMatchesIt)
{
    // "auto" in any letter case is stored lowered; any other text is stored as typed, so "Ab12"
    // keeps its capitals.
    EXPECT_EQ(SerialTextToStore(u"AUTO"), u"auto");
    EXPECT_EQ(SerialTextToStore(u"Ab12"), u"Ab12");
}

TEST(NodeNameCompareTest, LettersCompareWithoutCase)
{
    // Only letter case is ignored: a longer name that starts with the same text does not match,
    // and dash and underscore stay different characters.
    EXPECT_TRUE(SameNodeName(u"Line_A", u"line_a"));
    EXPECT_FALSE(SameNodeName(u"Line_A", u"Line_A2"));
    EXPECT_FALSE(SameNodeName(u"Line-A", u"Line_A"));
}

} // namespace
