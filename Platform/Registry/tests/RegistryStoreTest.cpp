#include "Platform/Registry/RegistryStore.h"

#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <optional>

namespace plat::registry {
namespace {

class RegistryStoreTest : public plat::testing::SystemRootTest {};

std::u16string UserRoot() { return u"\\Registry\\User\\" + CurrentUserName(); }

TEST_F(RegistryStoreTest, FullPathsMapToKernelPaths)
{
    struct Case {
        std::u16string in;
        std::optional<std::u16string> out;  // nullopt: refused
    };
    const Case cases[] = {
        {u"HKEY_LOCAL_MACHINE\\Software\\X", u"\\Registry\\Machine\\Software\\X"},
        {u"hklm", u"\\Registry\\Machine"},
        {u"HKLM\\a\\", u"\\Registry\\Machine\\a"},
        {u"HKEY_USERS\\.DEFAULT", u"\\Registry\\User\\.DEFAULT"},
        {u"HKU", u"\\Registry\\User"},
        {u"HKEY_CURRENT_USER\\Software", UserRoot() + u"\\Software"},
        {u"HKCU", UserRoot()},
        {u"HKEY_CLASSES_ROOT\\CLSID", u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID"},
        {u"HKCR", u"\\Registry\\Machine\\SOFTWARE\\Classes"},
        {u"HKEY_CURRENT_CONFIG", u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
        {u"\\REGISTRY\\MACHINE\\System", u"\\Registry\\MACHINE\\System"},
        {u"\\Registry", u"\\Registry"},
        {u"HKXX\\a", std::nullopt},
        {u"", std::nullopt},
        {u"HKLM\\a\\\\b", std::nullopt},
        {u"\\Device\\X", std::nullopt},
        {u"HKLM\\" + std::u16string(256, u'k'), std::nullopt},
    };
    for (const Case& c : cases) {
        std::u16string path;
        Status s = CanonicalPath(c.in, path);
        if (c.out) {
            EXPECT_EQ(s, Status::Success);
            EXPECT_EQ(path, *c.out);
        } else {
            EXPECT_EQ(s, Status::InvalidName);
        }
    }
}

TEST_F(RegistryStoreTest, KernelAndWin32PathsReachOneKey)
{
    Key created;
    bool isNew = false;
    ASSERT_EQ(CreateKey(u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Ristel\\Parameters", created, &isNew), Status::Success);
    EXPECT_TRUE(isNew);
    const uint8_t data[] = {1, 2, 3, 4};
    ASSERT_EQ(SetValue(created, u"Level", REG_DWORD, data), Status::Success);

    Key opened;
    ASSERT_EQ(OpenKey(u"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\RISTEL\\parameters", opened),
              Status::Success);
    EXPECT_EQ(opened, created);
    Value v;
    ASSERT_EQ(QueryValue(opened, u"LEVEL", v), Status::Success);
    EXPECT_EQ(v.name, u"Level");
    EXPECT_EQ(v.data, std::vector<uint8_t>(data, data + 4));

    std::u16string path;
    ASSERT_EQ(KeyPath(opened, path), Status::Success);
    EXPECT_EQ(path, u"\\REGISTRY\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Ristel\\Parameters");

    Key again;
    ASSERT_EQ(CreateKey(u"\\Registry\\Machine\\system\\currentcontrolset\\services\\ristel\\PARAMETERS", again, &isNew),
              Status::Success);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(again, created);
}

TEST_F(RegistryStoreTest, RelativeOpenAndCreate)
{
    Key services, driver, self;
    ASSERT_EQ(CreateKey(u"HKLM\\SYSTEM\\CurrentControlSet\\Services", services), Status::Success);
    ASSERT_EQ(CreateKey(services, u"Nesbor\\Enum", driver), Status::Success);
    EXPECT_EQ(OpenKey(services, u"", self), Status::Success);
    EXPECT_EQ(self, services);
    Key found;
    EXPECT_EQ(OpenKey(services, u"nesbor\\ENUM", found), Status::Success);
    EXPECT_EQ(found, driver);
    EXPECT_EQ(OpenKey(services, u"Nesbor\\Missing", found), Status::NotFound);
    EXPECT_EQ(OpenKey(services, u"Nesbor\\\\Enum", found), Status::InvalidName);
}

TEST_F(RegistryStoreTest, DeletedKeyStaysDeleted)
{
    Key key, parent;
    ASSERT_EQ(CreateKey(u"HKCU\\Software\\Gone", key), Status::Success);
    ASSERT_EQ(OpenKey(u"HKCU\\Software", parent), Status::Success);
    const uint8_t one[] = {1};
    ASSERT_EQ(SetValue(key, u"v", REG_BINARY, one), Status::Success);
    ASSERT_EQ(DeleteKey(key), Status::Success);

    Value v;
    KeyInfo info;
    std::u16string path;
    EXPECT_EQ(QueryValue(key, u"v", v), Status::KeyDeleted);
    EXPECT_EQ(SetValue(key, u"v", REG_BINARY, one), Status::KeyDeleted);
    EXPECT_EQ(QueryInfo(key, info), Status::KeyDeleted);
    EXPECT_EQ(KeyPath(key, path), Status::KeyDeleted);
    EXPECT_EQ(DeleteKey(key), Status::KeyDeleted);

    // A key created again under the name is another key, without the old values.
    Key again;
    ASSERT_EQ(CreateKey(parent, u"Gone", again), Status::Success);
    EXPECT_NE(again, key);
    EXPECT_EQ(QueryValue(again, u"v", v), Status::NotFound);
    EXPECT_EQ(QueryValue(key, u"v", v), Status::KeyDeleted);
}

TEST_F(RegistryStoreTest, RootsCannotBeDeleted)
{
    struct Case {
        std::u16string path;
        Status expected;
    };
    const Case cases[] = {
        {u"\\Registry", Status::HasSubKeys},
        {u"HKLM", Status::HasSubKeys},
        {u"HKLM\\SOFTWARE", Status::HasSubKeys},
        {u"HKU", Status::HasSubKeys},
        {u"HKCU", Status::AccessDenied},
        {u"HKCR", Status::AccessDenied},
        {u"HKEY_CURRENT_CONFIG", Status::AccessDenied},
    };
    for (const Case& c : cases) {
        Key key;
        ASSERT_EQ(OpenKey(c.path, key), Status::Success);
        EXPECT_EQ(DeleteKey(key), c.expected);
    }
}

TEST_F(RegistryStoreTest, EmptyNamesAndEmptyData)
{
    Key key;
    ASSERT_EQ(CreateKey(u"HKLM\\SOFTWARE\\Empty", key), Status::Success);
    const uint8_t sz[] = {'a', 0, 0, 0};
    ASSERT_EQ(SetValue(key, u"", REG_SZ, sz), Status::Success);
    ASSERT_EQ(SetValue(key, u"Nothing", REG_BINARY, {}), Status::Success);

    Value v;
    ASSERT_EQ(QueryValue(key, u"", v), Status::Success);
    EXPECT_EQ(v.type, REG_SZ);
    EXPECT_EQ(v.data.size(), 4u);
    ASSERT_EQ(QueryValue(key, u"nothing", v), Status::Success);
    EXPECT_EQ(v.type, REG_BINARY);
    EXPECT_TRUE(v.data.empty());

    std::vector<Value> values;
    ASSERT_EQ(ListValues(key, values), Status::Success);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].name, u"");
    EXPECT_EQ(values[1].name, u"Nothing");
}

TEST_F(RegistryStoreTest, StoreFollowsTheSystemRoot)
{
    Key key;
    const uint8_t one[] = {1};
    ASSERT_EQ(CreateKey(u"HKLM\\SOFTWARE\\Here", key), Status::Success);
    ASSERT_EQ(SetValue(key, u"v", REG_BINARY, one), Status::Success);
    {
        plat::testing::TempSystemRoot other;
        Key missing;
        EXPECT_EQ(OpenKey(u"HKLM\\SOFTWARE\\Here", missing), Status::NotFound);
    }
    Value v;
    ASSERT_EQ(OpenKey(u"HKLM\\SOFTWARE\\Here", key), Status::Success);
    EXPECT_EQ(QueryValue(key, u"v", v), Status::Success);
}

TEST_F(RegistryStoreTest, InfoCountsAndLengths)
{
    Key key, sub;
    ASSERT_EQ(CreateKey(u"HKLM\\SOFTWARE\\Info", key), Status::Success);
    ASSERT_EQ(CreateKey(key, u"abc", sub), Status::Success);
    ASSERT_EQ(CreateKey(key, u"abcdefg", sub), Status::Success);
    const uint8_t data[10] = {};
    ASSERT_EQ(SetValue(key, u"x", REG_BINARY, std::span(data, 10)), Status::Success);
    ASSERT_EQ(SetValue(key, u"longer", REG_BINARY, std::span(data, 3)), Status::Success);

    KeyInfo info;
    ASSERT_EQ(QueryInfo(key, info), Status::Success);
    EXPECT_EQ(info.subKeys, 2u);
    EXPECT_EQ(info.maxSubKeyNameLength, 7u);
    EXPECT_EQ(info.values, 2u);
    EXPECT_EQ(info.maxValueNameLength, 6u);
    EXPECT_EQ(info.maxValueDataSize, 10u);
    EXPECT_GT(info.lastWriteTime, 0);
}

} // namespace
} // namespace plat::registry
