// Service entries as the service device takes and returns them: built for
// a write, taken apart from a read block.
#pragma once

#include "Include/V6Interface.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ristel::testing {

// A service entry as the device takes and returns it: header and data.
struct ServiceEntry {
    v6_service_descr header{};
    std::vector<UCHAR> data;
};

inline std::vector<UCHAR> Encode(const ServiceEntry& e)
{
    std::vector<UCHAR> bytes(sizeof(v6_service_descr) + e.data.size());
    v6_service_descr h = e.header;
    h.DataLength = static_cast<ULONG>(e.data.size());
    std::memcpy(bytes.data(), &h, sizeof h);
    std::copy(e.data.begin(), e.data.end(), bytes.begin() + sizeof h);
    return bytes;
}

inline ServiceEntry Request(USHORT client, ULONG service, ULONG instance, std::vector<UCHAR> data, ULONG reference = 0,
                            USHORT tag = 0)
{
    ServiceEntry e;
    e.header.CommReference = reference;
    e.header.Instance = instance;
    e.header.Service = service;
    e.header.Primitive = VESK_PRIMITIVE_REQ;
    e.header.ClientId = client;
    e.header.UserTag = tag;
    e.data = std::move(data);
    return e;
}

// The entries of a read block; empty when the block is not well formed.
inline std::vector<ServiceEntry> Entries(const std::vector<UCHAR>& bytes)
{
    std::vector<ServiceEntry> out;
    if (bytes.size() < sizeof(v6_service_read_block))
        return out;
    v6_service_read_block block;
    std::memcpy(&block, bytes.data(), sizeof block);
    for (ULONG i = 0; i < block.Count && i < V6_READ_BLOCK_OFFSETS; ++i) {
        const ULONG at = block.Offset[i];
        if (at + sizeof(v6_service_descr) > sizeof(block.Entries))
            return {};
        ServiceEntry e;
        std::memcpy(&e.header, block.Entries + at, sizeof e.header);
        if (at + sizeof e.header + e.header.DataLength > sizeof(block.Entries))
            return {};
        const UCHAR* data = block.Entries + at + sizeof e.header;
        e.data.assign(data, data + e.header.DataLength);
        out.push_back(std::move(e));
    }
    return out;
}

} // namespace ristel::testing
