// Test support for a channel's service, event and data devices: a PRO-PCI
// board in mode 1 on key 0 with the simulated protocol firmware, handles
// opened asynchronously so that reads and writes may pend, service entries
// built and read blocks taken apart.
#pragma once

#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/Vesk.h"
#include "Drivers/Ristel/tests/RistelFixture.h"
#include "Platform/Kernel/testing/PendingRequest.h"
#include "Drivers/Ristel/tests/ServiceEntries.h"
#include "Simulation/Boards/ProtocolFirmware.h"

#include <optional>
#include <vector>

namespace ristel::testing {

using plat::kernel::testing::Pending;
using plat::kernel::testing::PendingRequests;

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
    // A device control with an output buffer of `outLength` bytes (the
    // Pending's buffer); it may pend.
    Pending& Control(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, ULONG outLength)
    {
        Pending& p = pendings_.New();
        p.buffer.assign(outLength, 0);
        ULONG_PTR info = 0;
        plat::kernel::io::DeviceControl(file, code, in, inLength, outLength ? p.buffer.data() : nullptr, outLength,
                                        p.Sink(), &info);
        return p;
    }
    // ReadFile and WriteFile at a byte offset.
    Pending& ReadAt(PFILE_OBJECT file, ULONG offset, ULONG length)
    {
        Pending& p = pendings_.New();
        p.buffer.assign(length, 0);
        const LARGE_INTEGER at{.QuadPart = offset};
        ULONG_PTR info = 0;
        plat::kernel::io::Read(file, p.buffer.data(), length, &at, p.Sink(), &info);
        return p;
    }
    Pending& WriteAt(PFILE_OBJECT file, ULONG offset, const std::vector<UCHAR>& bytes)
    {
        Pending& p = pendings_.New();
        p.buffer = bytes;
        const LARGE_INTEGER at{.QuadPart = offset};
        ULONG_PTR info = 0;
        plat::kernel::io::Write(file, p.buffer.data(), ULONG(p.buffer.size()), &at, p.Sink(), &info);
        return p;
    }
    std::optional<vesk_fatal_error_record> FatalRecord()
    {
        vesk_fatal_error_record r{};
        if (vesk_get_fatal_error(0, &r) != vesk_fatal_error_copied)
            return std::nullopt;
        return r;
    }
    // Waits until the channel has recorded a fatal error.
    bool Fatal() { return WaitFor([] { return vesk_exception_check(0) == 1; }); }
    // Waits until every signal the firmware raised was delivered, taken and
    // processed.
    void Quiet()
    {
        ASSERT_TRUE(WaitFor([&] {
            return Board().PendingInterrupts() == 0 && Board().Dpram().Read16(protocolmem::FIRMWARE_SIGNAL) == 0;
        }));
        Settle();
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
