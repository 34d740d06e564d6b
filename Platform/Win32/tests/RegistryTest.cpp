#include "Platform/Win32/Registry.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Registry/RegistryStore.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;

using Bytes = std::vector<uint8_t>;

class RegistryTest : public plat::testing::SystemRootTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override { RegCloseKey(key_); }

    HKEY Open(HKEY parent, const char16_t* path, REGSAM access)
    {
        HKEY h = nullptr;
        EXPECT_EQ(RegOpenKeyExW(parent, path, 0, access, &h), ERROR_SUCCESS);
        return h;
    }

    void Set(HKEY h, const char16_t* name, DWORD type, const Bytes& data)
    {
        ASSERT_EQ(RegSetValueExW(h, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    }

    void CreateSubKey(const char16_t* name)
    {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(key_, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_SUCCESS);
        RegCloseKey(h);
    }

    std::vector<std::u16string> SubKeyNames(HKEY h)
    {
        std::vector<std::u16string> names;
        for (DWORD i = 0;; ++i) {
            char16_t name[256];
            DWORD count = 256;
            LONG r = RegEnumKeyExW(h, i, name, &count, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_NO_MORE_ITEMS)
                break;
            EXPECT_EQ(r, ERROR_SUCCESS);
            if (r != ERROR_SUCCESS)
                break;
            names.emplace_back(name, count);
        }
        return names;
    }

    std::vector<std::u16string> ValueNames(HKEY h)
    {
        std::vector<std::u16string> names;
        for (DWORD i = 0;; ++i) {
            char16_t name[256];
            DWORD count = 256;
            LONG r = RegEnumValueW(h, i, name, &count, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_NO_MORE_ITEMS)
                break;
            EXPECT_EQ(r, ERROR_SUCCESS);
            if (r != ERROR_SUCCESS)
                break;
            names.emplace_back(name, count);
        }
        return names;
    }

    HKEY key_ = nullptr;
};

TEST_F(RegistryTest, ValuesComeBackAsWritten)
{
    struct Case {
        const char16_t* name;
        DWORD type;
        Bytes data;
    };
    const Case cases[] = {
        {u"NoTerminator", REG_SZ, {'a', 0, 'b'}},  // 3 bytes: no NUL, odd count
        {u"Terminated", REG_SZ, {'h', 0, 'i', 0, 0, 0}},
        {u"EmptyString", REG_SZ, {}},
        {u"Expand", REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0, 0, 0}},
        {u"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {u"BigEndian", REG_DWORD_BIG_ENDIAN, {0x12, 0x34, 0x56, 0x78}},
        {u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"Binary", REG_BINARY, {0, 0xFF, 0, 0x80, 7}},
        {u"None", REG_NONE, {}},
        {u"Link", REG_LINK, {'\\', 0, 'x', 0}},
        {u"", REG_SZ, {'d', 0, 0, 0}},
    };
    for (const Case& c : cases)
        Set(key_, c.name, c.type, c.data);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        DWORD type = 0xFFFF, size = 0;
        ASSERT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.data.size());
        Bytes back(c.data.size() + 4, 0xEE);
        size = static_cast<DWORD>(back.size());
        ASSERT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, back.data(), &size), ERROR_SUCCESS);
        ASSERT_EQ(size, c.data.size());
        EXPECT_EQ(Bytes(back.begin(), back.begin() + size), c.data);
        EXPECT_EQ(back[size], 0xEE);  // nothing written past the data, no terminator added
    }
}

TEST_F(RegistryTest, SmallBufferGivesMoreDataWithSizeAndType)
{
    const Bytes data = {'t', 0, 'e', 0, 'x', 0, 't', 0, 0, 0};  // 10 bytes
    Set(key_, u"Text", REG_SZ, data);
    struct Case {
        DWORD buffer;
        LONG result;
    };
    const Case cases[] = {{0, ERROR_MORE_DATA}, {1, ERROR_MORE_DATA}, {9, ERROR_MORE_DATA},
                          {10, ERROR_SUCCESS}, {64, ERROR_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer);
        Bytes buffer(64, 0xEE);
        DWORD type = 0, size = c.buffer;
        EXPECT_EQ(RegQueryValueExW(key_, u"Text", nullptr, &type, buffer.data(), &size), c.result);
        EXPECT_EQ(size, 10u);
        EXPECT_EQ(type, REG_SZ);
        if (c.result == ERROR_MORE_DATA) {
            EXPECT_EQ(buffer[0], 0xEE);
        }
    }

    // Enumeration reports the same for the data.
    char16_t name[16];
    DWORD count = 16, type = 0, size = 4;
    Bytes buffer(4);
    EXPECT_EQ(RegEnumValueW(key_, 0, name, &count, nullptr, &type, buffer.data(), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(name), u"Text");
}

TEST_F(RegistryTest, SubKeysEnumerateInCaseInsensitiveOrder)
{
    for (const char16_t* name : {u"2", u"10", u"b", u"_x", u"0", u"a_", u"A", u"1"})
        CreateSubKey(name);
    // Names compare upper-cased, so '_' sorts after the letters.
    const std::vector<std::u16string> expected = {u"0", u"1", u"10", u"2", u"A", u"a_", u"b", u"_x"};
    EXPECT_EQ(SubKeyNames(key_), expected);

    for (const char16_t* name : {u"2", u"10", u"0", u"1"})
        Set(key_, name, REG_DWORD, {0, 0, 0, 0});
    EXPECT_EQ(ValueNames(key_), (std::vector<std::u16string>{u"0", u"1", u"10", u"2"}));
}

TEST_F(RegistryTest, EnumerationNameBufferTooSmall)
{
    CreateSubKey(u"Board");
    struct Case {
        DWORD buffer;
        LONG result;
    };
    for (Case c : {Case{5, ERROR_MORE_DATA}, Case{6, ERROR_SUCCESS}}) {
        char16_t name[8] = {};
        DWORD count = c.buffer;
        EXPECT_EQ(RegEnumKeyExW(key_, 0, name, &count, nullptr, nullptr, nullptr, nullptr), c.result);
        if (c.result == ERROR_SUCCESS) {
            EXPECT_EQ(count, 5u);
            EXPECT_EQ(std::u16string(name), u"Board");
        }
    }
    char16_t name[8];
    DWORD count = 8;
    EXPECT_EQ(RegEnumKeyExW(key_, 1, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, DeleteKeyWithSubKeysIsRefused)
{
    CreateSubKey(u"Parent\\Child");
    EXPECT_EQ(RegDeleteKeyW(key_, u"Parent"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(key_, u"Parent\\Child"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(key_, u"PARENT"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(key_, u"Parent"), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(SubKeyNames(key_).empty());
}

TEST_F(RegistryTest, AccessMaskIsEnforced)
{
    CreateSubKey(u"Existing");
    Set(key_, u"v", REG_DWORD, {1, 0, 0, 0});

    enum Op { Query, SetV, DeleteV, CreateNew, CreateExisting, EnumKeys, EnumValues, Info };
    struct Case {
        REGSAM access;
        Op op;
        LONG result;
    };
    const Case cases[] = {
        {KEY_READ, Query, ERROR_SUCCESS},
        {KEY_READ, SetV, ERROR_ACCESS_DENIED},
        {KEY_READ, DeleteV, ERROR_ACCESS_DENIED},
        {KEY_READ, CreateNew, ERROR_ACCESS_DENIED},
        {KEY_READ, CreateExisting, ERROR_SUCCESS},
        {KEY_READ, EnumKeys, ERROR_SUCCESS},
        {KEY_READ, EnumValues, ERROR_SUCCESS},
        {KEY_QUERY_VALUE, EnumKeys, ERROR_ACCESS_DENIED},
        {KEY_QUERY_VALUE, EnumValues, ERROR_SUCCESS},
        {KEY_QUERY_VALUE, Info, ERROR_SUCCESS},
        {KEY_ENUMERATE_SUB_KEYS, Query, ERROR_ACCESS_DENIED},
        {KEY_ENUMERATE_SUB_KEYS, Info, ERROR_ACCESS_DENIED},
        {KEY_SET_VALUE, Query, ERROR_ACCESS_DENIED},
        {KEY_SET_VALUE, SetV, ERROR_SUCCESS},
        {KEY_WRITE, CreateNew, ERROR_SUCCESS},
        {KEY_WRITE, Query, ERROR_ACCESS_DENIED},
        {kGenericRead, SetV, ERROR_ACCESS_DENIED},
        {kGenericRead, Query, ERROR_SUCCESS},
        {kGenericWrite, SetV, ERROR_SUCCESS},
        {KEY_READ | KEY_WOW64_64KEY, Query, ERROR_SUCCESS},
        {KEY_ALL_ACCESS, DeleteV, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.access << " op " << c.op);
        HKEY h = Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", c.access);
        const BYTE one[4] = {1, 0, 0, 0};
        BYTE buffer[4];
        DWORD size = 4;
        char16_t name[32];
        DWORD count = 32;
        HKEY sub = nullptr;
        LONG r = ERROR_GEN_FAILURE;
        switch (c.op) {
        case Query: r = RegQueryValueExW(h, u"v", nullptr, nullptr, buffer, &size); break;
        case SetV: r = RegSetValueExW(h, u"v", 0, REG_DWORD, one, 4); break;
        case DeleteV: r = RegDeleteValueW(h, u"v"); break;
        case CreateNew:
            r = RegCreateKeyExW(h, u"New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
            if (r == ERROR_SUCCESS)
                RegDeleteKeyW(h, u"New");
            break;
        case CreateExisting: r = RegCreateKeyExW(h, u"Existing", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr); break;
        case EnumKeys: r = RegEnumKeyExW(h, 0, name, &count, nullptr, nullptr, nullptr, nullptr); break;
        case EnumValues: r = RegEnumValueW(h, 0, name, &count, nullptr, nullptr, nullptr, nullptr); break;
        case Info: r = RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr); break;
        }
        EXPECT_EQ(r, c.result);
        if (sub)
            RegCloseKey(sub);
        RegCloseKey(h);
        Set(key_, u"v", REG_DWORD, {1, 0, 0, 0});
    }
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase)
{
    Set(key_, u"MyValue", REG_DWORD, {1, 0, 0, 0});
    Set(key_, u"MYVALUE", REG_DWORD, {2, 0, 0, 0});  // the same value
    CreateSubKey(u"SubKey");

    HKEY h = Open(HKEY_LOCAL_MACHINE, u"software\\TEST\\subkey", KEY_READ);
    RegCloseKey(h);
    BYTE data[4] = {};
    DWORD size = 4;
    ASSERT_EQ(RegQueryValueExW(key_, u"myvalue", nullptr, nullptr, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(data[0], 2);
    EXPECT_EQ(ValueNames(key_), std::vector<std::u16string>{u"MyValue"});
    EXPECT_EQ(SubKeyNames(key_), std::vector<std::u16string>{u"SubKey"});

    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(key_, u"SUBKEY", 0, nullptr, 0, KEY_READ, nullptr, &h, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(h);
    EXPECT_EQ(RegDeleteValueW(key_, u"MYVALUE"), ERROR_SUCCESS);
    EXPECT_TRUE(ValueNames(key_).empty());
}

TEST_F(RegistryTest, MissingKeysAndValues)
{
    HKEY h = reinterpret_cast<HKEY>(0x1);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExW(key_, u"A\\B", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);

    DWORD type = 0xFFFF, size = 0;
    EXPECT_EQ(RegQueryValueExW(key_, u"Nope", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(key_, nullptr, nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key_, u"Nope"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(key_, u"Nope"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EveryOpenGivesAFreshHandle)
{
    HKEY a = Open(HKEY_LOCAL_MACHINE, u"", KEY_READ);
    HKEY b = Open(HKEY_LOCAL_MACHINE, nullptr, KEY_READ);
    HKEY c = Open(key_, u"", KEY_ALL_ACCESS);
    HKEY user = nullptr;
    ASSERT_EQ(RegOpenCurrentUser(KEY_ALL_ACCESS, &user), ERROR_SUCCESS);
    for (HKEY h : {a, b, c, user}) {
        EXPECT_NE(h, nullptr);
        EXPECT_NE(h, HKEY_LOCAL_MACHINE);
        EXPECT_NE(h, HKEY_CURRENT_USER);
    }
    EXPECT_NE(a, b);
    EXPECT_NE(c, key_);

    // Each handle lives on its own.
    ASSERT_EQ(RegCloseKey(a), ERROR_SUCCESS);
    DWORD subKeys = 0;
    EXPECT_EQ(RegQueryInfoKeyW(b, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_GT(subKeys, 0u);
    Set(c, u"ViaCopy", REG_DWORD, {5, 0, 0, 0});
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key_, u"ViaCopy", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);

    // The current user's handle reaches HKEY_CURRENT_USER.
    Set(user, u"Mine", REG_DWORD, {7, 0, 0, 0});
    EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, u"Mine", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    for (HKEY h : {b, c, user})
        EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

TEST_F(RegistryTest, BadHandlesAreRefused)
{
    HKEY closed = Open(key_, u"", KEY_ALL_ACCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    const HKEY handles[] = {closed, nullptr, reinterpret_cast<HKEY>(0x12345), reinterpret_cast<HKEY>(~uintptr_t{0})};
    for (HKEY h : handles) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
        HKEY out = nullptr;
        DWORD size = 0;
        const BYTE one = 1;
        char16_t name[8];
        DWORD count = 8;
        EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegOpenKeyExW(h, u"x", 0, KEY_READ, &out), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCreateKeyExW(h, u"x", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegSetValueExW(h, u"v", 0, REG_BINARY, &one, 1), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteValueW(h, u"v"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteKeyW(h, u"x"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumKeyExW(h, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumValueW(h, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegFlushKey(h), ERROR_INVALID_HANDLE);
    }
    HKEY out = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_PERFORMANCE_DATA, u"", 0, KEY_READ, &out), ERROR_NOT_SUPPORTED);
}

TEST_F(RegistryTest, HandleOfADeletedKey)
{
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key_, u"Doomed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(key_, u"Doomed"), ERROR_SUCCESS);
    const BYTE one = 1;
    EXPECT_EQ(RegSetValueExW(sub, u"v", 0, REG_BINARY, &one, 1), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
}

TEST_F(RegistryTest, KernelAndWin32PathsReachTheSameKey)
{
    namespace reg = plat::registry;
    struct Case {
        std::u16string kernelPath;
        HKEY root;
        std::u16string subKey;
    };
    const Case cases[] = {
        {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Ristel", HKEY_LOCAL_MACHINE,
         u"system\\currentcontrolset\\services\\RISTEL"},
        {u"\\REGISTRY\\MACHINE\\Software\\Classes\\CLSID\\x", HKEY_CLASSES_ROOT, u"CLSID\\X"},
        {u"\\Registry\\User\\" + reg::CurrentUserName() + u"\\Software\\Corvane", HKEY_CURRENT_USER,
         u"Software\\Corvane"},
        {u"\\Registry\\User\\" + reg::CurrentUserName() + u"\\Software\\Corvane", HKEY_USERS,
         reg::CurrentUserName() + u"\\Software\\Corvane"},
    };
    uint8_t tag = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(tag);
        reg::Key key;
        ASSERT_EQ(reg::CreateKey(c.kernelPath, key), reg::Status::Success);
        const uint8_t data[] = {++tag, 0, 0, 0};
        ASSERT_EQ(reg::SetValue(key, u"Start", REG_DWORD, data), reg::Status::Success);

        HKEY h = Open(c.root, c.subKey.c_str(), KEY_READ);
        DWORD type = 0, value = 0, size = 4;
        ASSERT_EQ(RegQueryValueExW(h, u"Start", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, REG_DWORD);
        EXPECT_EQ(value, tag);
        RegCloseKey(h);
    }
}

TEST_F(RegistryTest, CreateMakesIntermediateKeys)
{
    HKEY h = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(key_, u"A\\B\\C", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(h);
    RegCloseKey(Open(key_, u"A\\B", KEY_READ));
    EXPECT_EQ(RegCreateKeyExW(key_, u"\\Lead", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCreateKeyExW(key_, u"A\\\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_BAD_PATHNAME);
}

TEST_F(RegistryTest, QueryInfoReportsCountsAndLengths)
{
    CreateSubKey(u"abc");
    CreateSubKey(u"abcdefgh");
    Set(key_, u"x", REG_BINARY, Bytes(12));
    Set(key_, u"LongerName", REG_SZ, {'a', 0, 'b'});

    char16_t cls[4] = {u'?'};
    DWORD clsCount = 4, subKeys = 0, maxSub = 0, maxClass = 9, values = 0, maxName = 0, maxData = 0;
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyW(key_, cls, &clsCount, nullptr, &subKeys, &maxSub, &maxClass, &values, &maxName,
                               &maxData, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(clsCount, 0u);
    EXPECT_EQ(cls[0], u'\0');
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSub, 8u);
    EXPECT_EQ(maxClass, 0u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 10u);
    EXPECT_EQ(maxData, 12u);
    EXPECT_NE(plat::TicksFromFileTime(written), 0);
}

} // namespace
