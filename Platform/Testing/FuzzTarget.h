// Support every fuzz target links (pb_add_fuzz). A target is one source file
// in its component's fuzz/ folder that defines the libFuzzer entry and its
// seeds:
//
//   std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
//   {
//       return {{"dp-init-master", Block(...)}, ...};   // the tests' builders
//   }
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { ... }
//
// The seeds are the target's corpus, checked in beside it as
// fuzz/corpus/<target>/<seed name>; `cmake --build build/fuzz --target
// fuzz_seeds` writes them anew. An input that once made a target fail goes
// into the same folder (and into a test), so every run replays it.
//
// The process runs under a temporary system root of its own, so no target
// touches the real machine state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace plat::fuzz {

struct Seed {
    std::string name;             // file name in the corpus folder
    std::vector<uint8_t> bytes;
};

// Defined by each target.
std::vector<Seed> Seeds();

// Bytes of a trivially copyable record or of text, for building seeds.
template <class T>
std::vector<uint8_t> BytesOf(const T& record)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(p, p + sizeof(T));
}
std::vector<uint8_t> BytesOf(std::string_view text);
std::vector<uint8_t> BytesOf(std::u16string_view text);
// The parts one after another (steps of an input).
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts);

// Reads an input front to back; past its end every read gives zeros, so a
// target can take what it needs without checking the size at each step.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    size_t Remaining() const { return Empty() ? 0 : size_ - at_; }
    uint8_t Byte();
    uint16_t Word();    // little-endian
    uint32_t Dword();   // little-endian
    // Up to `count` bytes (fewer at the end).
    std::vector<uint8_t> Bytes(size_t count);
    std::vector<uint8_t> Rest() { return Bytes(Remaining()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

} // namespace plat::fuzz
