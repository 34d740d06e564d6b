// Address texts: typed numbers and the drag-and-drop texts of the live list
// and the edit-addresses control.
#include "Quamber/UserInterface/AxAddressText.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

// One drop row: the dropped text, the key the parser is asked to accept, and the address expected
// back, or nullopt when the text must be refused.
struct DropCase {
    const char* name;
    const char16_t* text;
    const char16_t* key;
    std::optional<ULONG> address;
};
// gtest prints a failing parameter through this overload, so a failure shows the row's name rather
// than the raw bytes of the struct.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DropText : public ::testing::TestWithParam<DropCase> {};

// The rows show the rules. The key must match exactly, including case. Only the first line counts.
// The number may have leading blanks but nothing after it, and must be at most 126. A minus wraps
// the number as an unsigned 32-bit value: -4294967295 becomes 1 and is accepted, while -1 becomes
// 4294967295 and is refused.
TEST_P(DropText, FirstLineKeyAndAddressUpTo126)
{
    const DropCase& c = GetParam();
    EXPECT_EQ(AxParseDropAddress(c.text, c.key), c.address);
}

// Short aliases for the two keys keep each row on one line.
constexpr const char16_t* kLive = kAxLiveListAddressKey;
constexpr const char16_t* kEdit = kAxEditAddressesAddressKey;

// The last argument names each generated test after the row's name field, for example
// DropText/Cases/LiveListStation9. The names must therefore be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, DropText,
    ::testing::Values(DropCase{"LiveListStation9", u"Quamber.LiveList.Device.Address=9", kLive, 9u},
                      DropCase{"EditAddresses12", u"Quamber.EditAddresses.Device.Address=12", kEdit, 12u},
                      DropCase{"OtherKeyRefused", u"Quamber.LiveList.Device.Address=9", kEdit, std::nullopt},
                      DropCase{"KeyIsCaseSensitive", u"quamber.livelist.device.address=9", kLive, std::nullopt},
                      DropCase{"Address126", u"Quamber.LiveList.Device.Address=126", kLive, 126u},
                      DropCase{"Address127Refused", u"Quamber.LiveList.Device.Address=127", kLive, std::nullopt},
                      DropCase{"EmptyAddress", u"Quamber.LiveList.Device.Address=", kLive, std::nullopt},
                      DropCase{"NoEquals", u"Quamber.LiveList.Device.Address", kLive, std::nullopt},
                      DropCase{"TrailingLetters", u"Quamber.LiveList.Device.Address=9x", kLive, std::nullopt},
                      DropCase{"MinusWrapsOutOfRange", u"Quamber.LiveList.Device.Address=-1", kLive, std::nullopt},
                      DropCase{"MinusWrapsIntoRange", u"Quamber.LiveList.Device.Address=-4294967295", kLive, 1u},
                      DropCase{"BlankBeforeTheNumber", u"Quamber.LiveList.Device.Address= 9", kLive, 9u},
                      DropCase{"BlankAfterTheNumber", u"Quamber.LiveList.Device.Address=9 ", kLive, std::nullopt},
                      DropCase{"OnlyTheFirstLine", u"Quamber.LiveList.Device.Address=4\nrest=x", kLive, 4u},
                      DropCase{"SecondLineIgnored", u"x\nQuamber.LiveList.Device.Address=4", kLive, std::nullopt},
                      DropCase{"HugeNumber", u"Quamber.LiveList.Device.Address=99999999999", kLive, std::nullopt}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// AxParseUnsigned skips leading blanks and wraps a minus modulo 2^32, so -5 reads as 0xFFFFFFFB.
// It refuses trailing text or a lone sign. AxParseSigned does not refuse an overlong number:
// 99999999999 clamps to 2147483647.
TEST(AddressNumbers, UnsignedConversionWrapsMinusAndRefusesLeftovers)
{
    EXPECT_EQ(AxParseUnsigned(u" 42"), 42u);
    EXPECT_EQ(AxParseUnsigned(u"-5"), 0xFFFFFFFBu);
    EXPECT_EQ(AxParseUnsigned(u"5 "), std::nullopt);
    EXPECT_EQ(AxParseUnsigned(u"a"), std::nullopt);
    EXPECT_EQ(AxParseUnsigned(u"-"), std::nullopt);
    EXPECT_EQ(AxParseSigned(u"-1"), -1);
    EXPECT_EQ(AxParseSigned(u"12x"), std::nullopt);
    EXPECT_EQ(AxParseSigned(u"99999999999"), 2147483647);
}

// Round trip: AxDropAddressText builds "key=number", and parsing it with the same key returns 17
// again.
TEST(AddressNumbers, TheOfferedTextParsesBack)
{
    const CCmString text = AxDropAddressText(kLive, 17);
    EXPECT_EQ(std::u16string(text.c_str()), u"Quamber.LiveList.Device.Address=17");
    EXPECT_EQ(AxParseDropAddress(text, kLive), 17u);
}

} // namespace
