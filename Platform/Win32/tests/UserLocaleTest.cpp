#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/CodePage.h"
#include "Platform/Win32/Locale.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

class Locales : public ::testing::Test {
protected:
    void TearDown() override
    {
        plat::win32::SetDefaultLocales(0, 0);
        plat::win32::SetListSeparator(nullptr);
    }
};

TEST_F(Locales, AThreadStartsWithTheUsersDefaultAndKeepsItsOwnLocale)
{
    plat::win32::SetDefaultLocales(0x0407, 0x040C);
    LCID seenByOther = 0;
    ASSERT_TRUE(SetThreadLocale(0x0411));
    std::thread other([&] { seenByOther = GetThreadLocale(); });
    other.join();
    EXPECT_EQ(seenByOther, 0x040Cu);
    EXPECT_EQ(GetThreadLocale(), 0x0411u);
}

TEST_F(Locales, PseudoIdsResolveToTheDefaultTheyStandFor)
{
    plat::win32::SetDefaultLocales(0x0407, 0x040C);
    ASSERT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
    EXPECT_EQ(GetThreadLocale(), 0x0407u);
    ASSERT_TRUE(SetThreadLocale(LOCALE_USER_DEFAULT));
    EXPECT_EQ(GetThreadLocale(), 0x040Cu);
    EXPECT_EQ(GetSystemDefaultLCID(), 0x0407u);
}

TEST_F(Locales, AnIdWithoutPrimaryLanguageIsRefusedAndChangesNothing)
{
    ASSERT_TRUE(SetThreadLocale(0x0409));
    SetLastError(0);
    EXPECT_FALSE(SetThreadLocale(0x10000));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetThreadLocale(), 0x0409u);
}

TEST_F(Locales, TheListSeparatorIsTheUsersSettingWithItsLength)
{
    char16_t buffer[5] = {};
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SLIST, buffer, 5), 2);
    EXPECT_EQ(std::u16string(buffer), u",");
    plat::win32::SetListSeparator(u";");
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SLIST, nullptr, 0), 2);
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SLIST, buffer, 5), 2);
    EXPECT_EQ(std::u16string(buffer), u";");
    plat::win32::SetListSeparator(u"::::::");
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SLIST, buffer, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, 0x1234, buffer, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

} // namespace
