#include "Platform/Base/Guid.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <unordered_set>

namespace {

DEFINE_GUID(kSample, 0x12345678, 0x9ABC, 0xDEF0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0);

static_assert(offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 && offsetof(GUID, Data4) == 8);
static_assert(plat::MakeGuid("12345678-9ABC-DEF0-1234-56789ABCDEF0") == kSample);
static_assert(plat::MakeGuid("{12345678-9abc-def0-1234-56789abcdef0}") == kSample);
static_assert(!(kSample == GUID_NULL));

TEST(GuidTest, RoundTrip)
{
    const GUID cases[] = {
        kSample,
        GUID_NULL,
        {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x00000001, 0x0002, 0x0003, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}},
    };
    for (const GUID& g : cases) {
        const std::u16string text = plat::GuidToString(g);
        ASSERT_EQ(text.size(), plat::kGuidTextLength);
        GUID back{};
        EXPECT_EQ(plat::GuidFromString(text, back), S_OK);
        EXPECT_EQ(back, g);
    }
    EXPECT_EQ(plat::GuidToString(kSample), u"{12345678-9ABC-DEF0-1234-56789ABCDEF0}");
}

TEST(GuidTest, ParsingAcceptsLowerCaseAndRefusesMalformedText)
{
    struct Case {
        std::u16string_view text;
        bool ok;
    };
    const Case cases[] = {
        {u"{12345678-9ABC-DEF0-1234-56789ABCDEF0}", true},
        {u"{12345678-9abc-def0-1234-56789abcdef0}", true},
        {u"{}", false},
        {u"", false},
        {u"12345678-9ABC-DEF0-1234-56789ABCDEF0", false},     // braces required
        {u"{12345678-9ABC-DEF0-1234-56789ABCDEF0}x", false},
        {u"{12345678-9ABC-DEF0-1234-56789ABCDEF0", false},
        {u"(12345678-9ABC-DEF0-1234-56789ABCDEF0)", false},
        {u"{12345678-9ABC-DEF0-123456789ABCDEF0-}", false},   // dash misplaced
        {u"{1234567-89ABC-DEF0-1234-56789ABCDEF0}", false},
        {u"{12345678-9ABC-DEF0-1234-56789ABCDEFG}", false},
        {u"{ 2345678-9ABC-DEF0-1234-56789ABCDEF0}", false},
        {u"{+2345678-9ABC-DEF0-1234-56789ABCDEF0}", false},
        {u"{12345678-9ABC-DEF0-1234--6789ABCDEF0}", false},
    };
    for (const Case& c : cases) {
        GUID g = GUID_NULL;
        const HRESULT hr = plat::GuidFromString(c.text, g);
        EXPECT_EQ(hr, c.ok ? S_OK : CO_E_CLASSSTRING) << testing::PrintToString(std::u16string(c.text));
        EXPECT_EQ(g, c.ok ? kSample : GUID_NULL);   // unchanged on failure
    }
}

TEST(GuidTest, WindowsTextCalls)
{
    char16_t buffer[39];
    EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);   // no room for the NUL
    ASSERT_EQ(StringFromGUID2(kSample, buffer, 39), 39);
    EXPECT_EQ(std::u16string(buffer), u"{12345678-9ABC-DEF0-1234-56789ABCDEF0}");

    CLSID clsid = GUID_NULL;
    EXPECT_EQ(CLSIDFromString(buffer, &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, kSample));
    EXPECT_EQ(CLSIDFromString(u"{}", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(clsid, kSample);
    EXPECT_EQ(CLSIDFromString(nullptr, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_NULL);

    IID iid = GUID_NULL;
    EXPECT_EQ(IIDFromString(u"{}", &iid), E_INVALIDARG);
    EXPECT_EQ(IIDFromString(u"{12345678-9abc-def0-1234-56789abcdef0}", &iid), S_OK);
    EXPECT_TRUE(IsEqualIID(iid, kSample));
}

TEST(GuidTest, HashIsTheXorOfTheFourWords)
{
    const GUID g = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55}};
    EXPECT_EQ(plat::GuidHash(g), 0x11111111u ^ 0x33332222u ^ 0x44444444u ^ 0x55555555u);
    std::unordered_set<GUID> set = {kSample, GUID_NULL, kSample};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.count(plat::MakeGuid("12345678-9ABC-DEF0-1234-56789ABCDEF0")), 1u);
}

} // namespace
