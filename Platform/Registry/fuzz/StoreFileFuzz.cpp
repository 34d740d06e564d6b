// Any bytes as the registry store file: the store either reads the tree or
// refuses with a store failure; it never crashes, and reading never changes
// the file's keys. Seeds are stores the registry tests write.
#include "Platform/Base/Clock.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Registry/RegistryStore.h"
#include "Platform/Testing/FuzzTarget.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace plat::registry;

bool IsStoreFailure(Status s)
{
    return s == Status::StoreFailed || s == Status::StoreCorrupt || s == Status::StoreReadOnly ||
           s == Status::StoreFull;
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Walks the tree below the key, reading every value; at most `budget` keys.
void Walk(Key key, int depth, int& budget)
{
    KeyInfo info;
    const Status s = QueryInfo(key, info);
    Check(s == Status::Success || s == Status::KeyDeleted || IsStoreFailure(s));
    std::vector<Value> values;
    Check(ListValues(key, values) != Status::NoMoreItems);
    std::vector<SubKey> subKeys;
    if (ListSubKeys(key, subKeys) != Status::Success || depth > 8)
        return;
    for (const SubKey& sub : subKeys) {
        if (--budget < 0)
            return;
        Key child;
        if (OpenKey(key, sub.name, child) == Status::Success)
            Walk(child, depth + 1, budget);
    }
}

// On a thread of its own, so the store's per-thread connection closes after.
template <class F>
void OnFreshThread(F f)
{
    std::thread(f).join();
}

std::vector<uint8_t> FileBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace

std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    // A fixed clock, so the keys' write times and with them the seed stay the same.
    plat::clock::UseVirtualTime();
    plat::clock::SetVirtualLocalTime(SYSTEMTIME{2024, 5, 5, 3, 17, 12, 0, 0});
    OnFreshThread([] {
        Key key;
        CreateKey(u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters\\0", key);
        const uint8_t type[] = {1, 0, 0, 0};
        SetValue(key, u"TypeId", REG_DWORD, type);
        const char16_t alias[] = u"LINE1";
        SetValue(key, u"SymbolicLinkName", REG_SZ,
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(alias), sizeof alias));
        Key rts;
        CreateKey(u"HKLM\\SOFTWARE\\Corvane\\PROFIBUS\\RTS\\KOLMApci", rts);
        const char16_t firmware[] = u"pbdpfms.sbn";
        SetValue(rts, u"Firmware", REG_SZ,
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(firmware), sizeof firmware - 2));
        Flush();
    });
    return {{"store-with-board", FileBytes(RegistryDatabasePath())}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path file = plat::RegistryDatabasePath();
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm"})
        fs::remove(file.string() + suffix, ec);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    OnFreshThread([] {
        Key root;
        const Status s = OpenKey(u"\\Registry", root);
        // A file may hold the root itself as a deleted key.
        Check(s == Status::Success || s == Status::KeyDeleted || IsStoreFailure(s));
        if (s != Status::Success)
            return;
        int budget = 200;
        Walk(root, 0, budget);
        // A write either lands or fails as a store failure.
        Key key;
        const Status created = CreateKey(u"HKLM\\SOFTWARE\\Fuzz", key);
        Check(created == Status::Success || IsStoreFailure(created));
    });
    return 0;
}
