#include "Quamber/Framework/CmRegKey.h"

#include "FrameworkTestSupport.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using cmtest::CodeOf;
using cmtest::Str;

namespace {

constexpr LPCWSTR kPath = u"Software\\Corvane\\Quamber\\Test";

class RegKeyTest : public plat::testing::SystemRootTest {
protected:
    void SetUp() override
    {
        CmRegKeyMapInit();
        key = new CCmRegKey(CM_REG_CURRENT_USER, CCmString(kPath), KEY_ALL_ACCESS, true);
    }
    void TearDown() override
    {
        key = nullptr;
        CmRegKeyMapTerm();
    }

    void SetRaw(LPCWSTR name, DWORD type, const void* data, DWORD size)
    {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key->GetHandle(), name, 0, type, static_cast<const BYTE*>(data), size));
    }

    std::vector<BYTE> Raw(LPCWSTR name, DWORD* type)
    {
        std::vector<BYTE> data(8192);
        DWORD size = static_cast<DWORD>(data.size());
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key->GetHandle(), name, nullptr, type, data.data(), &size));
        data.resize(size);
        return data;
    }

    CCmRef<CCmRegKey> key;
};

} // namespace

TEST_F(RegKeyTest, RootsAreCheckedAndAFailedOpenKeepsTheKey)
{
    EXPECT_EQ(CM_E_INVALID_REGISTRY_ROOT, CodeOf([&] { key->Open(9, CCmString(u"x"), KEY_READ); }));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              CodeOf([&] { key->Open(CM_REG_CURRENT_USER, CCmString(u"Software\\Missing"), KEY_READ); }));
    EXPECT_TRUE(key->IsOpen());
    key->SetDWord(CCmString(u"still"), 1);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED),
              CodeOf([] { CCmRegKey(CM_REG_PERFORMANCE_DATA, CCmString(), KEY_READ, false); }));
}

TEST_F(RegKeyTest, TheThreadsUserRootOpensBelowTheCurrentUser)
{
    key->SetString(CCmString(u"Name"), CCmString(u"value"));
    CCmRef<CCmRegKey> viaThread(new CCmRegKey(CM_REG_THREAD_USER, CCmString(kPath), KEY_READ, false));
    EXPECT_EQ(u"value", Str(viaThread->GetString(CCmString(u"Name"))));
}

TEST_F(RegKeyTest, DWordsAndTheirFailures)
{
    key->SetDWord(CCmString(u"n"), 0x12345678);
    EXPECT_EQ(0x12345678u, key->GetDWord(CCmString(u"n")));
    EXPECT_EQ(7u, key->GetDWordOrDefault(CCmString(u"missing"), 7));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), CodeOf([&] { key->GetDWord(CCmString(u"missing")); }));

    // The type is checked first: a string is the wrong type whatever its size.
    key->SetString(CCmString(u"short"), CCmString(u"a"));
    key->SetString(CCmString(u"long"), CCmString(std::u16string(40, u'x').c_str()));
    const WORD two = 1;
    SetRaw(u"small", REG_DWORD, &two, sizeof(two));
    const ULONGLONG eight = 1;
    SetRaw(u"large", REG_DWORD, &eight, sizeof(eight));
    for (LPCWSTR name : {u"short", u"long", u"small"})
        EXPECT_EQ(CM_E_WRONG_VALUE_TYPE, CodeOf([&] { key->GetDWordOrDefault(CCmString(name), 0); }));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA), CodeOf([&] { key->GetDWord(CCmString(u"large")); }));
}

TEST_F(RegKeyTest, StringsOfEveryTextTypeAndLength)
{
    key->SetString(CCmString(u"sz"), CCmString(u"text"));
    key->SetString(CCmString(u"long"), CCmString(std::u16string(2000, u'L').c_str()));
    const char16_t expand[] = u"%SystemRoot%\\x";
    SetRaw(u"expand", REG_EXPAND_SZ, expand, sizeof(expand));
    const char16_t multi[] = u"first\0second\0";
    SetRaw(u"multi", REG_MULTI_SZ, multi, sizeof(multi));
    const char16_t unterminated[] = {u'a', u'b'};
    SetRaw(u"bare", REG_SZ, unterminated, sizeof(unterminated));
    const BYTE odd[] = {'a', 0, 'b'};
    SetRaw(u"odd", REG_SZ, odd, sizeof(odd));
    const BYTE binary[] = {1, 2};
    SetRaw(u"binary", REG_BINARY, binary, sizeof(binary));

    struct Case {
        LPCWSTR name;
        std::u16string text;
    };
    const Case cases[] = {{u"sz", u"text"},
                          {u"long", std::u16string(2000, u'L')},
                          {u"expand", u"%SystemRoot%\\x"},
                          {u"multi", u"first"},
                          {u"bare", u"ab"},
                          {u"odd", u"a"}};
    for (const Case& c : cases)
        EXPECT_EQ(c.text, Str(key->GetString(CCmString(c.name))));
    EXPECT_EQ(CM_E_WRONG_VALUE_TYPE, CodeOf([&] { key->GetString(CCmString(u"binary")); }));
    CCmString out;
    EXPECT_FALSE(key->QueryString(CCmString(u"missing"), out));
    EXPECT_EQ(u"dflt", Str(key->GetStringOrDefault(CCmString(u"missing"), CCmString(u"dflt"))));
}

TEST_F(RegKeyTest, AnEmptyStringIsStoredAsOneZeroCharacter)
{
    key->SetString(CCmString(u"empty"), CCmString());
    DWORD type = 0;
    EXPECT_EQ(std::vector<BYTE>({0, 0}), Raw(u"empty", &type));
    EXPECT_EQ(REG_SZ, type);
    key->SetString(CCmString(), CCmString(u"default"));
    EXPECT_EQ(u"default", Str(key->GetString(CCmString())));
}

TEST_F(RegKeyTest, DeleteValueFailsForAMissingValue)
{
    key->SetDWord(CCmString(u"v"), 1);
    key->DeleteValue(CCmString(u"v"));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), CodeOf([&] { key->DeleteValue(CCmString(u"v")); }));
}

TEST_F(RegKeyTest, SubKeysAreCreatedCountedEnumeratedAndDeleted)
{
    key->CreateSubKey(CCmString(u"B"), KEY_ALL_ACCESS)->CreateSubKey(CCmString(u"Deep\\Er"), KEY_ALL_ACCESS);
    key->CreateSubKey(CCmString(u"A"), KEY_ALL_ACCESS)->SetDWord(CCmString(u"x"), 5);
    EXPECT_EQ(2u, key->GetSubKeyCount());
    EXPECT_EQ(u"A", Str(key->GetSubKeyName(0)));
    EXPECT_EQ(5u, key->OpenSubKey(0u, KEY_READ)->GetDWord(CCmString(u"x")));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS), CodeOf([&] { key->GetSubKeyName(2); }));

    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), CodeOf([&] { key->DeleteSubKey(CCmString(u"B"), false); }));
    key->DeleteSubKey(CCmString(u"B"), true);
    EXPECT_EQ(1u, key->GetSubKeyCount());
    key->DeleteSubKey(CCmString(u"Missing"), true);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              CodeOf([&] { key->DeleteSubKey(CCmString(u"Missing"), false); }));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              CodeOf([&] { key->OpenSubKey(CCmString(u"B"), KEY_READ); }));
}

TEST_F(RegKeyTest, AKeyNeverOpenedRefusesEveryOperation)
{
    CCmRef<CCmRegKey> closed(new CCmRegKey);
    DWORD d = 0;
    CCmString s;
    const std::function<void()> operations[] = {
        [&] { closed->GetDWord(CCmString(u"x")); },
        [&] { closed->QueryDWord(CCmString(u"x"), d); },
        [&] { closed->SetDWord(CCmString(u"x"), 1); },
        [&] { closed->QueryString(CCmString(u"x"), s); },
        [&] { closed->SetString(CCmString(u"x"), s); },
        [&] { closed->DeleteValue(CCmString(u"x")); },
        [&] { closed->OpenSubKey(CCmString(u"x"), KEY_READ); },
        [&] { closed->OpenSubKey(0u, KEY_READ); },
        [&] { closed->CreateSubKey(CCmString(u"x"), KEY_READ); },
        [&] { closed->DeleteSubKey(CCmString(u"x"), true); },
        [&] { closed->GetSubKeyName(0); },
        [&] { closed->GetSubKeyCount(); },
    };
    for (const auto& operation : operations)
        EXPECT_EQ(CM_E_KEY_NOT_OPEN, CodeOf(operation));
    closed->Close();   // nothing to close
}

TEST_F(RegKeyTest, AKeyWhoseOwnershipWasReleasedLeavesItsHandleOpen)
{
    HKEY handle = nullptr;
    {
        CCmRef<CCmRegKey> borrowed(new CCmRegKey(CM_REG_CURRENT_USER, CCmString(kPath), KEY_ALL_ACCESS, false));
        handle = borrowed->GetHandle();
        borrowed->ReleaseOwnership();
        EXPECT_EQ(CM_E_KEY_NOT_OWNED, CodeOf([&] { borrowed->Close(); }));
    }
    DWORD value = 3;
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(handle, u"raw", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(handle));

    HKEY owned = nullptr;
    {
        CCmRef<CCmRegKey> k(new CCmRegKey(CM_REG_CURRENT_USER, CCmString(kPath), KEY_ALL_ACCESS, false));
        owned = k->GetHandle();
    }
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegSetValueExW(owned, u"raw", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4));
}

TEST_F(RegKeyTest, AHandleIsWrappedOnce)
{
    HKEY raw = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kPath, 0, KEY_READ, &raw));
    CCmRef<CCmRegKey> first = CCmRegKey::FromHandle(raw, false);
    CCmRef<CCmRegKey> second = CCmRegKey::FromHandle(raw, true);
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_TRUE(first->OwnsHandle());
    EXPECT_EQ(nullptr, CCmRegKey::FromHandle(nullptr, true).Get());
    first->Close();
    // Detached from the map: the handle value now gives a new object.
    CCmRef<CCmRegKey> third = CCmRegKey::FromHandle(raw, false);
    EXPECT_NE(second.Get(), third.Get());
}

TEST_F(RegKeyTest, KeysOutliveTheMapOfOpenKeys)
{
    CCmRef<CCmRegKey> survivor(new CCmRegKey(CM_REG_CURRENT_USER, CCmString(kPath), KEY_ALL_ACCESS, false));
    CmRegKeyMapTerm();
    survivor->SetDWord(CCmString(u"after"), 1);
    survivor = nullptr;
    CCmRef<CCmRegKey> unmapped(new CCmRegKey(CM_REG_CURRENT_USER, CCmString(kPath), KEY_READ, false));
    EXPECT_EQ(1u, unmapped->GetDWord(CCmString(u"after")));
    CmRegKeyMapInit();
}
