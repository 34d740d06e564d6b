// Several writers at once on one key: other threads of this process and
// other processes sharing the system root. No write may be lost.
#include "Platform/Win32/Registry.h"

#include "Platform/Base/Status.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char16_t* kKeyPath = u"SOFTWARE\\Shared";

std::u16string ValueName(int writer, int i)
{
    std::string s = "w" + std::to_string(writer) + "_" + std::to_string(i);
    return std::u16string(s.begin(), s.end());
}

DWORD ValueData(int writer, int i) { return static_cast<DWORD>(writer * 100000 + i); }

// Opens (creating if needed) the shared key and writes `count` values; the
// number of failed calls.
int WriteValues(int writer, int count)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return count;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        DWORD data = ValueData(writer, i);
        if (RegSetValueExW(key, ValueName(writer, i).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                           sizeof data) != ERROR_SUCCESS)
            ++failures;
    }
    RegCloseKey(key);
    return failures;
}

// Every value of every writer is there with its own data.
void ExpectAllValues(int writers, int count)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, static_cast<DWORD>(writers * count));
    int wrong = 0;
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < count; ++i) {
            DWORD data = 0, size = sizeof data;
            if (RegQueryValueExW(key, ValueName(w, i).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&data),
                                 &size) != ERROR_SUCCESS ||
                data != ValueData(w, i))
                ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
    RegCloseKey(key);
}

class RegistryConcurrencyTest : public plat::testing::SystemRootTest {};

TEST_F(RegistryConcurrencyTest, TwoProcessesWritingOneKeyLoseNothing)
{
    constexpr int kProcesses = 2;
    constexpr int kValues = 1000;
    // The children wait on the pipe so that both write at the same time.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < kProcesses; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) > 0) {
            }
            _exit(WriteValues(w, kValues) == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process failed: " << status;
    }
    ExpectAllValues(kProcesses, kValues);
}

TEST_F(RegistryConcurrencyTest, ThreadsWritingOneKeyLoseNothing)
{
    constexpr int kThreads = 4;
    constexpr int kValues = 250;
    std::vector<int> failures(kThreads, -1);
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([w, &failures] { failures[w] = WriteValues(w, kValues); });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    ExpectAllValues(kThreads, kValues);
}

TEST_F(RegistryConcurrencyTest, ThreadsCreatingAndDeletingKeys)
{
    // Each thread creates its own chain below one shared parent and removes it
    // again, while enumerating the parent; the parent ends empty.
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w) {
        threads.emplace_back([w, &failures] {
            std::string s = "T" + std::to_string(w);
            std::u16string name(s.begin(), s.end());
            for (int r = 0; r < kRounds; ++r) {
                HKEY key = nullptr;
                std::u16string path = u"SOFTWARE\\Busy\\" + name + u"\\Inner";
                if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr) != ERROR_SUCCESS) {
                    ++failures[w];
                    continue;
                }
                RegCloseKey(key);
                HKEY parent = nullptr;
                if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Busy", 0, KEY_READ, &parent) == ERROR_SUCCESS) {
                    char16_t sub[32];
                    for (DWORD i = 0;; ++i) {
                        DWORD count = 32;
                        if (RegEnumKeyExW(parent, i, sub, &count, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                            break;
                    }
                    RegCloseKey(parent);
                }
                if (RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str()) != ERROR_SUCCESS ||
                    RegDeleteKeyW(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Busy\\" + name).c_str()) != ERROR_SUCCESS)
                    ++failures[w];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Busy", 0, KEY_READ, &parent), ERROR_SUCCESS);
    DWORD subKeys = 99;
    EXPECT_EQ(RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 0u);
    RegCloseKey(parent);
}

} // namespace

TEST(RegistryFirstUseTest, ThreadsOpeningAFreshStoreAtOnce)
{
    // The first calls on a new store create its file, journal and tables from
    // several connections at once; none of them may fail.
    constexpr int kRounds = 20;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        plat::testing::TempSystemRoot root;
        std::vector<int> failures(kThreads, -1);
        std::vector<std::thread> threads;
        for (int w = 0; w < kThreads; ++w)
            threads.emplace_back([w, &failures] { failures[w] = WriteValues(w, 1); });
        for (std::thread& t : threads)
            t.join();
        ASSERT_EQ(failures, std::vector<int>(kThreads, 0)) << "round " << round;
    }
}
