// The registry API on a store that is damaged, cut short or cannot be
// written: each failure gives the error a Windows program would see and one
// log line with its cause; a read-only store can still be read.
#include "Platform/Win32/Registry.h"

#include "Platform/Base/Status.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Registry/RegistryStore.h"
#include "Platform/Testing/ReadOnlyRoot.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr char16_t kKey[] = u"SOFTWARE\\Corvane\\PROFIBUS\\RTS";

// Each step on a thread of its own: the store's connection is per thread and
// closes with it, so the next step opens the file as it is then.
template <class F>
auto OnFreshThread(F f)
{
    decltype(f()) result{};
    std::thread([&] { result = f(); }).join();
    return result;
}

LONG WriteValue(const Bytes& data)
{
    HKEY h = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegSetValueExW(h, u"Image", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(h);
    return rc;
}

LONG ReadValue(Bytes& data)
{
    HKEY h = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &h);
    if (rc != ERROR_SUCCESS)
        return rc;
    DWORD type = 0, size = static_cast<DWORD>(data.size());
    rc = RegQueryValueExW(h, u"Image", nullptr, &type, data.data(), &size);
    RegCloseKey(h);
    data.resize(size);
    return rc;
}

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

class RegistryStoreFailureTest : public plat::testing::SystemRootTest {
protected:
    // Writes a value across several pages and moves it into the main file.
    Bytes StoreWithValue()
    {
        Bytes data(40000);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7);
        EXPECT_EQ(OnFreshThread([&] { return WriteValue(data); }), ERROR_SUCCESS);
        EXPECT_EQ(OnFreshThread([] { return static_cast<int>(plat::registry::Flush()); }), 0);
        return data;
    }
};

TEST_F(RegistryStoreFailureTest, FileThatIsNoDatabaseIsCorrupt)
{
    std::ofstream(plat::RegistryDatabasePath()) << std::string(8192, 'x');
    ::testing::internal::CaptureStderr();
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &h), static_cast<LONG>(ERROR_BADDB));
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              static_cast<LONG>(ERROR_BADDB));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Lines(log), 1) << log;   // the same cause twice is told once
    EXPECT_NE(log.find("registry store " + plat::RegistryDatabasePath().string() + ": the database is corrupt"),
              std::string::npos)
        << log;
}

TEST_F(RegistryStoreFailureTest, StoreCutShortIsCorrupt)
{
    StoreWithValue();
    fs::resize_file(plat::RegistryDatabasePath(), 3 * 4096);
    ::testing::internal::CaptureStderr();
    Bytes data(40000);
    EXPECT_EQ(OnFreshThread([&] { return ReadValue(data); }), static_cast<LONG>(ERROR_BADDB));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Lines(log), 1) << log;
    EXPECT_NE(log.find("the database is corrupt"), std::string::npos) << log;
}

// Runs in a child process; its exit code names the first check that failed.
int ReadOnlyChecks(const Bytes& expected)
{
    plat::testing::DropFileCapabilities();
    Bytes data(expected.size());
    if (ReadValue(data) != ERROR_SUCCESS)
        return 1;
    if (data != expected)
        return 2;
    if (WriteValue({1, 2, 3}) != static_cast<LONG>(ERROR_ACCESS_DENIED))
        return 3;
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) !=
        static_cast<LONG>(ERROR_ACCESS_DENIED))
        return 4;
    return 0;
}

TEST_F(RegistryStoreFailureTest, ReadOnlyStoreIsReadAndRefusesWrites)
{
    const Bytes data = StoreWithValue();
    ASSERT_FALSE(fs::exists(plat::RegistryDatabasePath().string() + "-wal"));   // everything is in the file
    plat::testing::ReadOnlyRoot readOnly;
    EXPECT_EXIT(_exit(ReadOnlyChecks(data)), ::testing::ExitedWithCode(0),
                "registry store .*: the database cannot be written");
}

TEST(RegistryStoreFailureCodes, SqliteResultsMapToStoreFailures)
{
    using plat::registry::Status;
    struct Case {
        int sqlite;
        Status status;
    };
    const Case cases[] = {
        {SQLITE_CORRUPT, Status::StoreCorrupt},       {SQLITE_NOTADB, Status::StoreCorrupt},
        {SQLITE_IOERR_SHORT_READ, Status::StoreCorrupt}, {SQLITE_READONLY, Status::StoreReadOnly},
        {SQLITE_READONLY_DBMOVED, Status::StoreReadOnly}, {SQLITE_CANTOPEN, Status::StoreReadOnly},
        {SQLITE_PERM, Status::StoreReadOnly},          {SQLITE_FULL, Status::StoreFull},
        {SQLITE_IOERR_WRITE, Status::StoreFailed},     {SQLITE_NOMEM, Status::StoreFailed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::registry::StatusOfSqliteResult(c.sqlite), c.status) << sqlite3_errstr(c.sqlite);
}

} // namespace
