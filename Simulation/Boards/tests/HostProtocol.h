// The host's side of the classic firmware's interface in tests, written out
// from the interface as the driver uses it: the header areas with their
// address translation, and the data objects with the host's side of the
// lock (walk the descriptor table, lock, copy, release). Test code only; the
// driver has its own.
#pragma once

#include "Simulation/Boards/tests/HostView.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace sim::boards::testing {

class HostCmi {
public:
    explicit HostCmi(HostView& host, unsigned channel = 0) : h_(host), ch_(channel) {}

    HostView& View() { return h_; }
    unsigned Channel() const { return ch_; }

    // A header address field (12, 16, 28, 44, 48) as a DPRAM offset.
    uint32_t Area(size_t field) { return Translate(h_.R32(ch_, field)); }
    // A controller address as a DPRAM offset, by the header's translation.
    uint32_t Translate(uint32_t address)
    {
        if (h_.R8(ch_, 10) != 12)
            return address;
        uint32_t base = h_.R32(ch_, 36);
        auto swap = [](uint32_t x) {
            return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
        };
        auto fold = [](uint32_t x) { return ((x & 0xFFFF0000u) << 12) + (x & 0xFFFFu); };
        switch (h_.R8(ch_, 42)) {
        case 0: return fold(swap(address) - swap(base));
        case 1: return swap(address) - swap(base);
        case 2: return fold(swap(address));
        case 3: return swap(address);
        case 8: return fold(address - base);
        case 9:
        case 12: return address - base;
        case 10: return fold(address);
        default: return address;
        }
    }

    // ---- Data objects ----
    // The descriptor entry of `id` (its DPRAM offset), or nothing at the end mark.
    std::optional<size_t> FindObject(uint8_t id)
    {
        size_t entry = Area(28);
        for (int i = 0; i < 64 && entry + 10 <= h_.Usable(); ++i, entry += 10) {
            uint8_t found = h_.R8(ch_, entry);
            if (found == 0)
                return std::nullopt;
            if (found == id)
                return entry;
        }
        return std::nullopt;
    }
    uint16_t ObjectSize(size_t entry) { return h_.R16(ch_, entry + 4); }
    uint32_t ObjectAt(size_t entry) { return Translate(h_.R32(ch_, entry + 6)); }

    // The host's lock: 23 when the controller has the object.
    uint8_t Lock(size_t entry)
    {
        if (h_.R8(ch_, entry + 2) != 0)
            return 23;
        h_.W8(ch_, entry + 3, 0xF0);
        if (h_.R8(ch_, entry + 2) == 0)
            h_.W8(ch_, entry + 3, 0x0F);
        if (h_.R8(ch_, entry + 2) == 0)
            return 0;
        h_.W8(ch_, entry + 3, 0);
        return 23;
    }
    void Release(size_t entry) { h_.W8(ch_, entry + 3, 0); }

    // cmi_get_data: up to `length` bytes from `offset`; the code of the interface.
    uint8_t GetData(uint8_t id, size_t offset, size_t length, std::vector<uint8_t>& out)
    {
        out.clear();
        std::optional<size_t> entry = FindObject(id);
        if (!entry)
            return 24;
        if (uint8_t code = Lock(*entry))
            return code;
        uint8_t code = 0;
        size_t size = ObjectSize(*entry);
        if (offset >= size) {
            code = 15;
        } else {
            length = std::min(length, size - offset);
            size_t at = ObjectAt(*entry) + offset;
            if (at + length > h_.Usable()) {
                code = 20;
            } else {
                for (size_t i = 0; i < length; ++i)
                    out.push_back(h_.R8(ch_, at + i));
            }
        }
        Release(*entry);
        return code;
    }
    uint8_t SetData(uint8_t id, size_t offset, const std::vector<uint8_t>& data)
    {
        std::optional<size_t> entry = FindObject(id);
        if (!entry)
            return 24;
        if (uint8_t code = Lock(*entry))
            return code;
        uint8_t code = 0;
        size_t size = ObjectSize(*entry);
        if (offset >= size || data.size() > size || size - data.size() < offset) {
            code = 15;
        } else {
            size_t at = ObjectAt(*entry) + offset;
            for (size_t i = 0; i < data.size(); ++i)
                h_.W8(ch_, at + i, data[i]);
        }
        Release(*entry);
        return code;
    }
    std::vector<uint8_t> Object(uint8_t id, size_t length = 0xFFFF)
    {
        std::vector<uint8_t> out;
        EXPECT_EQ(GetData(id, 0, length, out), 0) << "object " << int(id);
        return out;
    }

private:
    HostView& h_;
    unsigned ch_;
};

} // namespace sim::boards::testing
