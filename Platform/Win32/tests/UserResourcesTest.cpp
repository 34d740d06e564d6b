// Raw resources of a module: found by numeric id or text, typed by text,
// with the last error Windows gives for a missing type or name.
#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/Resources.h"
#include "Platform/Win32/Version.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Last error the tests expect when the type exists but has no entry with the requested id or name.
constexpr DWORD kResourceNameNotFound = 1814;

// Returns the same value on every call, so SetUp, each test and TearDown all refer to one
// registered module.
HMODULE FakeModule() { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x5000)); }

class Resources : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registers two entries: type GSD with numeric id 116 and the bytes "abc", and type HTML
        // with id 0 and the text name "page".
        plat::win32::SetModuleResources(FakeModule(), {{u"GSD", 116, u"", "abc"}, {u"HTML", 0, u"page", "<p/>"}});
    }
    // Drops the module's table so that no entry carries over into the next test.
    void TearDown() override { plat::win32::ClearModuleResources(FakeModule()); }
};

TEST_F(Resources, AResourceIsFoundByIdOrNameAndItsBytesAreLoaded)
{
    // The type is given as "gsd" yet matches GSD, so type text is compared without regard to case.
    HRSRC gsd = FindResourceW(FakeModule(), MAKEINTRESOURCEW(116), u"gsd");
    ASSERT_NE(gsd, nullptr);
    EXPECT_EQ(SizeofResource(FakeModule(), gsd), 3u);
    // The three bytes of "abc" come back with no terminator, matching the size of 3.
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(FakeModule(), gsd)));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
    // Likewise, "PAGE" finds the entry registered as "page".
    EXPECT_NE(FindResourceW(FakeModule(), u"PAGE", u"HTML"), nullptr);
}

TEST_F(Resources, AMissingTypeNameOrModuleSetsTheLastError)
{
    struct Case {
        HMODULE module;
        LPCWSTR name;
        LPCWSTR type;
        DWORD error;
    };
    // The third case shows that the text "116" does not match the numeric id 116.
    const Case cases[] = {
        {FakeModule(), MAKEINTRESOURCEW(116), u"BMP", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {FakeModule(), MAKEINTRESOURCEW(117), u"GSD", kResourceNameNotFound},
        {FakeModule(), u"116", u"GSD", kResourceNameNotFound},
        {nullptr, MAKEINTRESOURCEW(116), u"GSD", ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        // Clearing first means an error left by an earlier case cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(FindResourceW(c.module, c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(SizeofResource(FakeModule(), nullptr), 0u);
    EXPECT_EQ(LoadResource(nullptr, nullptr), nullptr);
}

TEST_F(Resources, ClearedResourcesAreGone)
{
    plat::win32::ClearModuleResources(FakeModule());
    EXPECT_EQ(FindResourceW(FakeModule(), MAKEINTRESOURCEW(116), u"GSD"), nullptr);
    // Once cleared, the module is unknown, so the error is the one for a bad handle rather than a
    // missing type.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
