#include "Platform/Testing/FuzzTarget.h"

#include "Platform/Base/SystemRoot.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace plat::fuzz {

std::vector<uint8_t> BytesOf(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> BytesOf(std::u16string_view text)
{
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

uint8_t Input::Byte() { return Empty() ? 0 : data_[at_++]; }
uint16_t Input::Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
uint32_t Input::Dword() { return Word() | static_cast<uint32_t>(Word()) << 16; }

std::vector<uint8_t> Input::Bytes(size_t count)
{
    const size_t n = std::min(count, Remaining());
    std::vector<uint8_t> bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
}

namespace {

std::unique_ptr<TemporarySystemRoot> processRoot;

void RemoveProcessRoot() { processRoot.reset(); }

int WriteSeeds(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const Seed& seed : Seeds()) {
        std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write seed %s in %s\n", seed.name.c_str(), folder.c_str());
            return 1;
        }
    }
    return 0;
}

} // namespace
} // namespace plat::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    using namespace plat::fuzz;
    processRoot = std::make_unique<plat::TemporarySystemRoot>("pbfuzz");
    if (!processRoot->Ready()) {
        std::fprintf(stderr, "cannot create a temporary system root: %s\n", processRoot->Problem().c_str());
        std::exit(1);
    }
    std::atexit(RemoveProcessRoot);
    if (const char* folder = std::getenv("PB_FUZZ_WRITE_SEEDS"); folder && *folder) {
        const int result = WriteSeeds(folder);
        RemoveProcessRoot();
        std::exit(result);
    }
    return 0;
}
