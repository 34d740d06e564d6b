// The rules the child-address controls share: typed and dropped station
// addresses, and the child list as the gate hands it over.
#include "Quamber/UserInterface/AxChildEntries.h"

#include "Platform/Testing/TestNames.h"
#include "Quamber/Framework/CmException.h"
#include "Quamber/UserInterface/tests/FakeGate.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// ---- typed addresses ----

constexpr HRESULT kNone = S_OK;   // no error: an address, or none

// One typed text, checked in both input modes; edit and editError belong to EditAddresses, query
// and queryError to QueryAddress.
struct TypedCase {
    const char* name;
    const char16_t* text;
    // An empty optional with kNone means the text is accepted as no address.
    std::optional<ULONG> edit;   // the edit-addresses answer when editError is kNone
    HRESULT editError;
    std::optional<ULONG> query;
    HRESULT queryError;
};
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

// The code a parse throws, or kNone with the answer.
HRESULT Parse(const char16_t* text, TaxAddressInput input, std::optional<ULONG>& answer)
{
    try {
        answer = AxParseAddressText(nullptr, CCmString(text), input);
        return kNone;
    } catch (const CCmException& e) {
        return e.GetCode();
    }
}

class TypedAddress : public ::testing::TestWithParam<TypedCase> {};

// Each text goes through both modes; the answer is compared only when no error is expected.
TEST_P(TypedAddress, FollowsTheControlsRule)
{
    const TypedCase& c = GetParam();
    std::optional<ULONG> edit, query;
    EXPECT_EQ(Parse(c.text, TaxAddressInput::EditAddresses, edit), c.editError);
    if (c.editError == kNone) {
        EXPECT_EQ(edit, c.edit);
    }
    EXPECT_EQ(Parse(c.text, TaxAddressInput::QueryAddress, query), c.queryError);
    if (c.queryError == kNone) {
        EXPECT_EQ(query, c.query);
    }
}

// Blanks around a number are trimmed, and 127 is out of the range 0 to 126. "-4294967295" would
// become 1 if negated as a 32-bit ULONG, yet it is out of range; "-0" is 0. An empty or blank text
// is no address in the edit mode but an invalid address in the query mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypedAddress,
    ::testing::Values(
        TypedCase{"BlanksAround", u" 12 ", 12, kNone, 12, kNone},
        TypedCase{"Zero", u"0", 0, kNone, 0, kNone},
        TypedCase{"Highest", u"126", 126, kNone, 126, kNone},
        TypedCase{"Broadcast", u"127", {}, EA_E_ADDRESS_OUT_OF_RANGE, {}, QA_E_ADDRESS_OUT_OF_RANGE},
        TypedCase{"LetterAfter", u"12a", {}, EA_E_INVALID_ADDRESS, {}, QA_E_INVALID_ADDRESS},
        TypedCase{"Hexadecimal", u"0x10", {}, EA_E_INVALID_ADDRESS, {}, QA_E_INVALID_ADDRESS},
        TypedCase{"TwoNumbers", u"4 2", {}, EA_E_INVALID_ADDRESS, {}, QA_E_INVALID_ADDRESS},
        TypedCase{"SignOnly", u"+", {}, EA_E_INVALID_ADDRESS, {}, QA_E_INVALID_ADDRESS},
        TypedCase{"MinusOne", u"-1", {}, EA_E_ADDRESS_OUT_OF_RANGE, {}, QA_E_ADDRESS_OUT_OF_RANGE},
        // A minus never wraps a number back into the range.
        TypedCase{"MinusWrapping", u"-4294967295", {}, EA_E_ADDRESS_OUT_OF_RANGE, {}, QA_E_ADDRESS_OUT_OF_RANGE},
        TypedCase{"MinusZero", u"-0", 0, kNone, 0, kNone},
        TypedCase{"PlusSeven", u"+7", 7, kNone, 7, kNone},
        TypedCase{"Huge", u"99999999999", {}, EA_E_ADDRESS_OUT_OF_RANGE, {}, QA_E_ADDRESS_OUT_OF_RANGE},
        TypedCase{"Empty", u"", std::nullopt, kNone, {}, QA_E_INVALID_ADDRESS},
        TypedCase{"BlanksOnly", u"   ", std::nullopt, kNone, {}, QA_E_INVALID_ADDRESS}),
    plat::testing::CaseName());

// ---- dropped addresses ----

struct DroppedCase {
    const char* name;
    const char16_t* text;
    // Empty when the text must be refused.
    std::optional<BYTE> address;
};
void PrintTo(const DroppedCase& c, std::ostream* os) { *os << c.name; }

class DroppedAddress : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(DroppedAddress, AcceptsOnlyALiveListLine)
{
    // 99 equals none of the expected addresses, so a value left untouched by the parser is
    // visible.
    BYTE address = 99;
    const bool parsed = AxParseDroppedAddress(CCmString(GetParam().text), address);
    EXPECT_EQ(parsed, GetParam().address.has_value());
    if (GetParam().address) {
        EXPECT_EQ(address, *GetParam().address);
    }
}

// The prefix must match in case, and only the first line counts, up to '\n'. A blank before the
// number is accepted, but a blank or '\r' after it is not. 126 is the highest accepted address,
// and a minus only passes with zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedAddress,
    ::testing::Values(
        DroppedCase{"LiveList", u"Quamber.LiveList.Device.Address=5", 5},
        DroppedCase{"SecondLineIgnored", u"Quamber.LiveList.Device.Address=5\nanything", 5},
        DroppedCase{"CarriageReturnAfterDigits", u"Quamber.LiveList.Device.Address=5\r\n", std::nullopt},
        DroppedCase{"LowerCaseName", u"quamber.livelist.device.address=5", std::nullopt},
        DroppedCase{"Broadcast", u"Quamber.LiveList.Device.Address=127", std::nullopt},
        DroppedCase{"Highest", u"Quamber.LiveList.Device.Address=126", 126},
        DroppedCase{"EditAddressesName", u"Quamber.EditAddresses.Device.Address=5", std::nullopt},
        DroppedCase{"NothingAfterEquals", u"Quamber.LiveList.Device.Address=", std::nullopt},
        DroppedCase{"Negative", u"Quamber.LiveList.Device.Address=-5", std::nullopt},
        // A minus never wraps a number back into the range.
        DroppedCase{"MinusWrapping", u"Quamber.LiveList.Device.Address=-4294967295", std::nullopt},
        DroppedCase{"MinusZero", u"Quamber.LiveList.Device.Address=-0", 0},
        DroppedCase{"BlankBeforeTheNumber", u"Quamber.LiveList.Device.Address= 5", 5},
        DroppedCase{"BlankAfterTheNumber", u"Quamber.LiveList.Device.Address=5 ", std::nullopt},
        DroppedCase{"NoEquals", u"Quamber.LiveList.Device.Address", std::nullopt},
        DroppedCase{"Empty", u"", std::nullopt}),
    plat::testing::CaseName());

// ---- the child list from the gate ----

SAFEARRAY* BstrVector(LONG lowerBound, std::initializer_list<const char16_t*> tags)
{
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, lowerBound, static_cast<ULONG>(tags.size()));
    LONG index = lowerBound;
    for (const char16_t* tag : tags) {
        BSTR text = SysAllocString(tag);
        SafeArrayPutElement(array, &index, text);
        SysFreeString(text);
        ++index;
    }
    return array;
}

struct TagsCase {
    const char* name;
    // The HRESULT and array that the gate hands out as its child system tags.
    std::function<HRESULT(SAFEARRAY**)> answer;
    std::vector<std::u16string> expected;
};
void PrintTo(const TagsCase& c, std::ostream* os) { *os << c.name; }

class ChildSystemTags : public ::testing::TestWithParam<TagsCase> {};

// Every kept tag yields an entry with no info and no address, and both input modes must keep the
// same tags.
TEST_P(ChildSystemTags, KeepsOnlyAOneDimensionalTextArrayFromZero)
{
    // Created with a null frame and released at the end of the test.
    auto* gate = new axtest::FakeGate(u"Quamber_1", nullptr);
    gate->childSystemTags = GetParam().answer;
    for (TaxAddressInput input : {TaxAddressInput::EditAddresses, TaxAddressInput::QueryAddress}) {
        CCmArray<TaxChildEntry> entries;
        AxGetChildSystemTags(gate, input, entries);
        std::vector<std::u16string> tags;
        for (ULONG i = 0; i < entries.GetCount(); ++i) {
            const TaxChildEntry& entry = entries.GetAt(static_cast<LONG>(i));
            tags.push_back(entry.systemTag.c_str());
            EXPECT_FALSE(entry.infoAvailable);
            EXPECT_FALSE(entry.hasAddress);
        }
        EXPECT_EQ(tags, GetParam().expected);
    }
    gate->Release();
}

// Only a one-dimensional BSTR array that starts at index 0 is kept; a null array, a failed read,
// VT_I4 elements, two dimensions or a lower bound of 1 each give an empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildSystemTags,
    ::testing::Values(
        TagsCase{"TwoChildren",
                 [](SAFEARRAY** out) {
                     *out = BstrVector(0, {u"Slave_3", u"Slave_7"});
                     return S_OK;
                 },
                 {u"Slave_3", u"Slave_7"}},
        TagsCase{"NoChildrenAsNullArray",
                 [](SAFEARRAY** out) {
                     *out = nullptr;
                     return S_OK;
                 },
                 {}},
        TagsCase{"FailedRead", [](SAFEARRAY**) { return E_ACCESSDENIED; }, {}},
        TagsCase{"NumbersNotTexts",
                 [](SAFEARRAY** out) {
                     *out = SafeArrayCreateVector(VT_I4, 0, 2);
                     return S_OK;
                 },
                 {}},
        TagsCase{"TwoDimensions",
                 [](SAFEARRAY** out) {
                     // Each SAFEARRAYBOUND is {element count, lower bound}: a 1 by 2 array from
                     // index 0, so only the dimension count is wrong.
                     const SAFEARRAYBOUND bounds[2] = {{1, 0}, {2, 0}};
                     *out = SafeArrayCreate(VT_BSTR, 2, bounds);
                     return S_OK;
                 },
                 {}},
        TagsCase{"LowerBoundOne",
                 [](SAFEARRAY** out) {
                     *out = BstrVector(1, {u"Slave_3"});
                     return S_OK;
                 },
                 {}}),
    plat::testing::CaseName());

} // namespace
