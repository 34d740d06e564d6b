// Any sequence of reads, writes, seeks, size changes, copies and clones on a
// memory stream, checked against a plain byte model of its content: every
// read gives what the model holds, every position and size agrees.
//
// Input: steps until the input ends; a step is an operation byte, then a
// 16-bit amount and, for writes, that many bytes (fewer at the end).
#include "Platform/Com/Stream.h"
#include "Platform/Testing/FuzzTarget.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

using plat::fuzz::Input;

enum Op : uint8_t { kWrite, kRead, kSeekSet, kSeekCurrent, kSeekEnd, kSetSize, kClone, kCopyTo, kStat, kOps };

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Model {
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
};

std::vector<uint8_t> Step(Op op, uint16_t amount, std::vector<uint8_t> data = {})
{
    std::vector<uint8_t> s{op, static_cast<uint8_t>(amount), static_cast<uint8_t>(amount >> 8)};
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

} // namespace

// What the DTM's streams do: write a document, seek back, read it, copy it.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    auto join = [](std::initializer_list<std::vector<uint8_t>> steps) {
        std::vector<uint8_t> all;
        for (const auto& s : steps)
            all.insert(all.end(), s.begin(), s.end());
        return all;
    };
    return {
        {"write-seek-read", join({Step(kWrite, 5, {'<', 'a', '/', '>', '\n'}), Step(kSeekSet, 0), Step(kRead, 16)})},
        {"grow-clone-copy", join({Step(kSetSize, 300), Step(kSeekEnd, 0), Step(kWrite, 3, {1, 2, 3}), Step(kClone, 0),
                                  Step(kSeekSet, 290), Step(kCopyTo, 20), Step(kStat, 0)})},
        {"write-past-end", join({Step(kSeekSet, 1000), Step(kWrite, 2, {9, 9}), Step(kSeekCurrent, 0), Step(kRead, 4)})},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IStream* stream = nullptr;
    Check(CreateStreamOnHGlobal(nullptr, TRUE, &stream) == S_OK);
    Model model;
    Input input(data, size);
    for (int steps = 0; !input.Empty() && steps < 256; ++steps) {
        const Op op = static_cast<Op>(input.Byte() % kOps);
        const uint16_t amount = input.Word();
        switch (op) {
        case kWrite: {
            const std::vector<uint8_t> bytes = input.Bytes(amount);
            ULONG written = 0;
            const uint8_t none = 0;   // a null buffer is refused even for no bytes
            Check(stream->Write(bytes.empty() ? &none : bytes.data(), static_cast<ULONG>(bytes.size()), &written) == S_OK);
            Check(written == bytes.size());
            if (bytes.empty())   // changes nothing, not even beyond the end
                break;
            const uint64_t end = model.position + bytes.size();
            if (end > model.bytes.size())
                model.bytes.resize(end, 0);
            std::copy(bytes.begin(), bytes.end(), model.bytes.begin() + static_cast<ptrdiff_t>(model.position));
            model.position = end;
            break;
        }
        case kRead: {
            std::vector<uint8_t> bytes(amount + 1u);   // never a null buffer
            ULONG read = 0;
            Check(stream->Read(bytes.data(), amount, &read) == S_OK);
            const uint64_t left = model.position < model.bytes.size() ? model.bytes.size() - model.position : 0;
            Check(read == std::min<uint64_t>(amount, left));
            Check(read == 0 || std::equal(bytes.begin(), bytes.begin() + read,
                                          model.bytes.begin() + static_cast<ptrdiff_t>(model.position)));
            model.position += read;
            break;
        }
        case kSeekSet:
        case kSeekCurrent:
        case kSeekEnd: {
            const int64_t move = static_cast<int16_t>(amount);
            const int64_t base = op == kSeekSet ? 0 : op == kSeekCurrent ? static_cast<int64_t>(model.position)
                                                                        : static_cast<int64_t>(model.bytes.size());
            const DWORD origin = op == kSeekSet ? STREAM_SEEK_SET : op == kSeekCurrent ? STREAM_SEEK_CUR : STREAM_SEEK_END;
            LARGE_INTEGER li{};
            li.QuadPart = move;
            ULARGE_INTEGER now{};
            const HRESULT hr = stream->Seek(li, origin, &now);
            if (base + move < 0) {
                Check(hr == STG_E_INVALIDFUNCTION);
            } else {
                Check(hr == S_OK && now.QuadPart == static_cast<uint64_t>(base + move));
                model.position = now.QuadPart;
            }
            break;
        }
        case kSetSize: {
            ULARGE_INTEGER newSize{};
            newSize.QuadPart = amount;
            Check(stream->SetSize(newSize) == S_OK);
            model.bytes.resize(amount, 0);
            break;
        }
        case kClone: {
            // The clone shares the content and starts where the stream is.
            IStream* clone = nullptr;
            Check(stream->Clone(&clone) == S_OK);
            stream->Release();
            stream = clone;
            break;
        }
        case kCopyTo: {
            IStream* target = nullptr;
            Check(CreateStreamOnHGlobal(nullptr, TRUE, &target) == S_OK);
            ULARGE_INTEGER cb{}, read{}, written{};
            cb.QuadPart = amount;
            Check(stream->CopyTo(target, cb, &read, &written) == S_OK);
            const uint64_t left = model.position < model.bytes.size() ? model.bytes.size() - model.position : 0;
            Check(read.QuadPart == std::min<uint64_t>(amount, left) && written.QuadPart == read.QuadPart);
            model.position += read.QuadPart;
            target->Release();
            break;
        }
        default: {
            STATSTG stat{};
            Check(stream->Stat(&stat, STATFLAG_NONAME) == S_OK);
            Check(stat.cbSize.QuadPart == model.bytes.size());
            break;
        }
        }
    }
    stream->Release();
    return 0;
}
