// A gateway board against the simulated gateway over loopback TCP: the
// board declared as the applet declares it (127.0.0.1, remapped to the
// simulated gateway's servers), the driver, and requests through the
// kernel's user-mode I/O calls, synchronous or left pending.
#pragma once

#include "ControlPanel/BoardRecord.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/HardwareDriver/GatewayClient.h"
#include "Drivers/HardwareDriver/tests/TavlonFixture.h"
#include "Platform/Kernel/testing/PendingRequest.h"
#include "Simulation/Boards/RequestBlocks.h"
#include "Simulation/Gateway/Gateway.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <memory>
#include <vector>

namespace tavlon::testing {

using plat::kernel::testing::Pending;
using plat::kernel::testing::PendingRequests;
using sim::boards::svc::Block;
using Bytes = std::vector<UCHAR>;

inline constexpr uint32_t kLoopback = 0x7F000001;   // 127.0.0.1
inline constexpr char16_t kBoardDevice[] = u"PROFIBUS\\Board0\\Board";
inline constexpr char16_t kServiceDevice[] = u"PROFIBUS\\Board0\\Pb0\\Service";
inline constexpr char16_t kDpDataDevice[] = u"PROFIBUS\\Board0\\Pb0\\DpData";

// Lays the block out as one byte run: the header's first SERVICE_DESCR_SIZE bytes copied raw, then
// the data. For example, four data bytes give SERVICE_DESCR_SIZE + 4 bytes. The emptiness check
// skips the second copy when there is no data.
inline Bytes EncodeBlock(const Block& b)
{
    Bytes bytes(SERVICE_DESCR_SIZE + b.data.size());
    std::memcpy(bytes.data(), &b.header, SERVICE_DESCR_SIZE);
    if (!b.data.empty())
        std::memcpy(bytes.data() + SERVICE_DESCR_SIZE, b.data.data(), b.data.size());
    return bytes;
}

// Rebuilds a block from only the first `length` bytes, which is the count a read reported, not the
// buffer's size. If `length` is shorter than a header or longer than the buffer, a
// default-constructed Block comes back.
inline Block DecodeBlock(const Bytes& bytes, size_t length)
{
    Block b;
    if (length >= SERVICE_DESCR_SIZE && length <= bytes.size()) {
        std::memcpy(&b.header, bytes.data(), SERVICE_DESCR_SIZE);
        // The data is every byte between the header's end and `length`.
        b.data.assign(bytes.begin() + SERVICE_DESCR_SIZE, bytes.begin() + static_cast<ptrdiff_t>(length));
    }
    return b;
}

class GatewayTest : public TavlonTest {
protected:
    // Files still open are closed before the driver unloads. The simulated gateway is destroyed
    // only after the unload, and the base fixture tears down last.
    void TearDown() override
    {
        for (PFILE_OBJECT f : files_)
            Close(f);
        files_.clear();
        UnloadTavlon();
        gateway_.reset();
        TavlonTest::TearDown();
    }
    // The simulated gateway at 127.0.0.1.
    sim::gateway::Gateway& StartGateway(sim::gateway::GatewaySpec spec = {})
    {
        // Replaces any earlier gateway. The remap makes the loopback address reach this gateway's
        // servers.
        gateway_ = std::make_unique<sim::gateway::Gateway>(std::move(spec));
        gateway_->Remap(kLoopback);
        return *gateway_;
    }
    sim::gateway::Gateway& Gateway() { return *gateway_; }

    // Board 0 as a gateway board at 127.0.0.1 (node `remote`), the record
    // changed as a test needs, and the driver loaded.
    void DeclareAndLoad(DWORD remote = 0, const std::function<void(olvane::BoardRecord&)>& change = {})
    {
        // Board 0 is declared as a gateway board of the given subtype and mode at the loopback
        // text address, with node `remote`.
        olvane::BoardRecord record =
            olvane::MakeGatewayRecord(0, SUBTYPE_KOLMAGATE_ETH, OPERATION_MODE_DP_FMS_MASTER, u"127.0.0.1", remote);
        // The driver's own defaults (the applet writes shorter ones).
        record.maxIdleTime = 32000;
        record.minDataIntervall = 100;
        record.maxDataIntervall = 10000;
        // The change runs after the defaults above, so a test can override them as well as the
        // applet's fields.
        if (change)
            change(record);
        // These are fatal assertions in a void method, so a failure returns at once and leaves the
        // driver unloaded or board 0 missing.
        ASSERT_TRUE(olvane::testing::DeclareBoard(record));
        ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
        ASSERT_NE(Board(0), nullptr);
    }

    // This is null when board 0 did not come up, so callers do not dereference a missing board.
    GatewayClient* Client() { return Board(0) ? ClientOf(Board(0)) : nullptr; }

    // Opens a device; the fixture closes it at the end unless the test does.
    NTSTATUS OpenDevice(const char16_t* name, ACCESS_MASK access, PFILE_OBJECT* file, bool pending = true)
    {
        *file = nullptr;
        NTSTATUS status = plat::kernel::io::OpenFile(std::u16string(u"\\??\\") + name, access,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, pending ? 0 : FILE_SYNCHRONOUS_IO_NONALERT,
                                                     file);
        // The file is recorded whenever one came back, whatever the status, so TearDown closes it.
        if (*file)
            files_.push_back(*file);
        return status;
    }
    void CloseDevice(PFILE_OBJECT file)
    {
        // The file is removed from the list before it is closed, so TearDown does not close it a
        // second time.
        std::erase(files_, file);
        Close(file);
    }
    // The service device with read and write access: the first open builds the link.
    PFILE_OBJECT OpenService()
    {
        PFILE_OBJECT f = nullptr;
        EXPECT_EQ(OpenDevice(kServiceDevice, GENERIC_READ | GENERIC_WRITE, &f), STATUS_SUCCESS);
        return f;
    }
    void SetTimeouts(PFILE_OBJECT reader, ULONG read, ULONG write)
    {
        // The read and write time-outs go to the device as a control request and must succeed.
        service_timeouts t{read, write};
        ASSERT_EQ(Control(reader, IOCTL_KOLMA_SET_TIMEOUTS, &t, sizeof t), STATUS_SUCCESS);
    }

    // Requests left pending on an asynchronous handle.
    Pending& StartRead(PFILE_OBJECT file, ULONG room, LONGLONG offset = 0)
    {
        // The buffer lives in the Pending object, not on the stack, so it stays valid while the
        // driver still holds the request.
        Pending& p = pendings_.New();
        p.buffer.assign(room, 0);
        LARGE_INTEGER at;
        at.QuadPart = offset;
        ULONG_PTR info = 0;
        // The call's own status and `info` are not used. The outcome, byte count and end time
        // arrive later through the sink.
        plat::kernel::io::Read(file, p.buffer.data(), room, &at, p.Sink(), &info);
        return p;
    }
    Pending& StartWrite(PFILE_OBJECT file, const Bytes& bytes, LONGLONG offset = 0)
    {
        Pending& p = pendings_.New();
        p.buffer = bytes;
        LARGE_INTEGER at;
        at.QuadPart = offset;
        ULONG_PTR info = 0;
        plat::kernel::io::Write(file, p.buffer.data(), static_cast<ULONG>(p.buffer.size()), &at, p.Sink(), &info);
        return p;
    }
    Pending& StartControl(PFILE_OBJECT file, ULONG code, const Bytes& in, ULONG outLength)
    {
        Pending& p = pendings_.New();
        p.buffer.assign(outLength, 0);
        ULONG_PTR info = 0;
        plat::kernel::io::DeviceControl(file, code, in.data(), static_cast<ULONG>(in.size()), p.buffer.data(),
                                        outLength, p.Sink(), &info);
        return p;
    }
    // Returns false if WaitFor gives up before the sink marks the request done.
    bool Ended(Pending& p) { return WaitFor([&] { return p.done.load(); }); }

    NTSTATUS Write(PFILE_OBJECT writer, const Block& block)
    {
        // A synchronous write on top of the pending path: start the request, then wait for it to
        // end.
        Pending& p = StartWrite(writer, EncodeBlock(block));
        EXPECT_TRUE(Ended(p));
        return p.status;
    }
    Block Read(PFILE_OBJECT reader, NTSTATUS* status = nullptr, ULONG room = 300)
    {
        Pending& p = StartRead(reader, room);
        EXPECT_TRUE(Ended(p));
        if (status)
            *status = p.status;
        // Decodes only the bytes the read reported, so a short or failed read gives a default
        // block.
        return DecodeBlock(p.buffer, p.bytes);
    }
    // A request and the block that answers it.
    Block Call(PFILE_OBJECT service, const Block& request)
    {
        // The answer must carry the same service code as the request. Each mismatch is reported
        // with the service number.
        EXPECT_EQ(Write(service, request), STATUS_SUCCESS) << "service " << int(request.header.service);
        NTSTATUS status = 0;
        Block answer = Read(service, &status);
        EXPECT_EQ(status, STATUS_SUCCESS) << "service " << int(request.header.service);
        EXPECT_EQ(answer.header.service, request.header.service);
        return answer;
    }

    // The requests the gateway took, as "handle command".
    std::vector<std::string> Seen()
    {
        std::vector<std::string> seen;
        // Each request the gateway took becomes "handle command", for example "RB read", in the
        // order Requests() lists them.
        for (const sim::gateway::RequestRecord& r : Gateway().Requests())
            seen.push_back(r.handle + " " + r.command);
        return seen;
    }

    // Destroyed in TearDown after the driver unloads.
    std::unique_ptr<sim::gateway::Gateway> gateway_;
    // The files the fixture closes in TearDown; CloseDevice removes entries.
    std::vector<PFILE_OBJECT> files_;
    // Holds every request started by StartRead, StartWrite or StartControl.
    PendingRequests pendings_;
};

} // namespace tavlon::testing
