// Test support for a channel's service, event and data devices: a PRO-PCI
// board in mode 1 on key 0 with the simulated protocol firmware, handles
// opened asynchronously so that reads and writes may pend, service entries
// built and read blocks taken apart.
#pragma once

#include "Drivers/Ristel/tests/RistelFixture.h"
#include "Platform/Kernel/testing/PendingRequest.h"
#include "Simulation/Boards/ProtocolFirmware.h"

#include <cstring>
#include <vector>

namespace ristel::testing {

using plat::kernel::testing::Pending;
using plat::kernel::testing::PendingRequests;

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

class ChannelTest : public RistelTest {
protected:
    static constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE;

    void SetUp() override
    {
        RistelTest::SetUp();
        Declare(0, TYPE_KOLMAPRO_PCI);
        ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
        Machine("pro-pci mode=1 serial=4711");
    }
    void TearDown() override
    {
        for (PFILE_OBJECT file : open_)
            Close(file);
        open_.clear();
        RistelTest::TearDown();
    }

    sim::boards::Controller& Board() { return TheMachine().Board(0).Channel(0); }
    sim::boards::ProtocolFirmware& Firmware() { return *Board().Protocol(); }

    // Opens a channel device of board 0 for asynchronous requests and keeps
    // the handle until the test ends (or CloseDevice).
    NTSTATUS OpenDevice(const char16_t* device, ACCESS_MASK access, PFILE_OBJECT* file)
    {
        *file = nullptr;
        const NTSTATUS status = plat::kernel::io::OpenFile(std::u16string(u"\\??\\RISTEL\\Board0\\Pb0\\") + device,
                                                           access, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, file);
        if (*file)
            open_.push_back(*file);
        return status;
    }
    void CloseDevice(PFILE_OBJECT file)
    {
        std::erase(open_, file);
        Close(file);
    }
    // Service and event opened for reading and writing.
    void OpenBoth()
    {
        ASSERT_EQ(OpenDevice(u"Service", kReadWrite, &service_), STATUS_SUCCESS);
        ASSERT_EQ(OpenDevice(u"Event", kReadWrite, &event_), STATUS_SUCCESS);
    }
    NTSTATUS OpenChannel(USHORT mode = 1, USHORT v5 = 1)
    {
        const v6_channel_open open{mode, v5};
        return Call(event_, IOCTL_KOLMA_OPEN_CHANNEL, &open, sizeof open);
    }
    NTSTATUS SetPendingRead(PFILE_OBJECT file, ULONG value)
    {
        return Call(file, IOCTL_KOLMA_SET_PENDING_READ, &value, sizeof value);
    }
    // A device control that ends at once (these never pend).
    NTSTATUS Call(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength)
    {
        Pending& p = pendings_.New();
        ULONG_PTR info = 0;
        plat::kernel::io::DeviceControl(file, code, in, inLength, nullptr, 0, p.Sink(), &info);
        EXPECT_TRUE(WaitFor([&] { return p.done.load(); }));
        return p.status;
    }
    Pending& Write(const std::vector<UCHAR>& bytes, PFILE_OBJECT file = nullptr)
    {
        Pending& p = pendings_.New();
        p.buffer = bytes;
        ULONG_PTR info = 0;
        plat::kernel::io::Write(file ? file : service_, p.buffer.data(), ULONG(p.buffer.size()), nullptr, p.Sink(),
                                &info);
        return p;
    }
    Pending& Read(ULONG length = sizeof(v6_service_read_block), PFILE_OBJECT file = nullptr)
    {
        Pending& p = pendings_.New();
        p.buffer.assign(length, 0);
        ULONG_PTR info = 0;
        plat::kernel::io::Read(file ? file : service_, p.buffer.data(), length, nullptr, p.Sink(), &info);
        return p;
    }
    bool Ends(Pending& p) { return WaitFor([&] { return p.done.load(); }); }
    // Waits until the request has ended and gives its status.
    NTSTATUS Result(Pending& p)
    {
        EXPECT_TRUE(Ends(p));
        return p.status;
    }
    // Whether the request is still pending after everything settled.
    bool StillPending(Pending& p)
    {
        Settle();
        return !p.done;
    }

    PFILE_OBJECT service_ = nullptr;
    PFILE_OBJECT event_ = nullptr;
    PendingRequests pendings_;
    std::vector<PFILE_OBJECT> open_;
};

} // namespace ristel::testing
