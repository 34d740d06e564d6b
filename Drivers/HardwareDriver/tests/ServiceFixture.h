// The service path's test fixture: a PCI board in DP/FMS master mode (or the
// mode a test asks for) on the classic firmware's service engine, a reader
// and a writer handle on its Service device opened asynchronously, and the
// request and read helpers that go through the kernel's user-mode I/O calls.
#pragma once

#include "Platform/Kernel/testing/PendingRequest.h"
#include "Drivers/HardwareDriver/tests/TavlonFixture.h"

#include "Simulation/Boards/Board.h"
#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/tests/EngineFixture.h"
#include "Simulation/Segment/Segment.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace tavlon::testing {

using plat::kernel::testing::Pending;
using plat::kernel::testing::PendingRequests;

using sim::boards::EngineFaults;
using sim::boards::svc::Block;
namespace eng = sim::boards::testing;

using sim::boards::svc::Encode;

class ServicePathTest : public TavlonTest {
protected:
    void SetUp() override
    {
        TavlonTest::SetUp();
        Declare(0, TYPE_KOLMAPCI, Mode());
        Machine("pci serial=1 eeprom=0x0303");
        ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
        BeforeOpen();
        ASSERT_EQ(OpenAsync(u"PROFIBUS\\Board0\\Pb0\\Service", FILE_READ_DATA | FILE_WRITE_DATA, &reader_),
                  STATUS_SUCCESS);
        ASSERT_EQ(OpenAsync(u"PROFIBUS\\Board0\\Pb0\\Service", FILE_WRITE_DATA, &writer_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        for (PFILE_OBJECT f : {reader_, writer_})
            if (f)
                Close(f);
        Settle();
        TavlonTest::TearDown();
    }
    virtual void BeforeOpen() {}
    virtual DWORD Mode() { return OPERATION_MODE_DP_FMS_MASTER; }
    NTSTATUS OpenAsync(const std::u16string& name, ACCESS_MASK access, PFILE_OBJECT* file)
    {
        return plat::kernel::io::OpenFile(u"\\??\\" + name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, file);
    }
    sim::boards::ClassicFirmware& Firmware() { return *TheMachine().Board(0).Channel(0).Classic(); }
    void SetTimeouts(ULONG read, ULONG write)
    {
        service_timeouts t{read, write};
        ASSERT_EQ(Control(reader_, IOCTL_KOLMA_SET_TIMEOUTS, &t, sizeof t), STATUS_SUCCESS);
    }
    // Starts a write; it may end at once or stay pending. The fixture keeps
    // the request (PendingRequests) so it may end after the test.
    Pending& StartWrite(PFILE_OBJECT file, const Block& block)
    {
        Pending& p = pendings_.New();
        p.buffer = Encode(block);
        ULONG_PTR info = 0;
        plat::kernel::io::Write(file, p.buffer.data(), ULONG(p.buffer.size()), nullptr, p.Sink(), &info);
        return p;
    }
    Pending& StartRead(ULONG room)
    {
        Pending& p = pendings_.New();
        p.buffer.assign(room, 0);
        ULONG_PTR info = 0;
        plat::kernel::io::Read(reader_, p.buffer.data(), room, nullptr, p.Sink(), &info);
        return p;
    }
    // A request of the test's own making (e.g. a raw write), kept by the fixture.
    Pending& NewPending() { return pendings_.New(); }
    bool Ended(Pending& p) { return WaitFor([&] { return p.done.load(); }); }
    NTSTATUS Write(const Block& block)
    {
        Pending& p = StartWrite(writer_, block);
        EXPECT_TRUE(Ended(p));
        return p.status;
    }
    // Reads one block (the read time-out must let it wait).
    Block Read(NTSTATUS* status = nullptr, ULONG room = 300)
    {
        Pending& p = StartRead(room);
        EXPECT_TRUE(Ended(p));
        if (status)
            *status = p.status;
        return BlockOf(p);
    }
    // A request and the block that answers it; the test fails when either
    // side does not succeed or no block comes.
    Block Call(const Block& request)
    {
        EXPECT_EQ(Write(request), STATUS_SUCCESS) << "service " << int(request.header.service);
        Pending& p = StartRead(300);
        EXPECT_TRUE(Ended(p));
        EXPECT_EQ(p.status, STATUS_SUCCESS) << "service " << int(request.header.service);
        EXPECT_GE(p.bytes, 8u) << "no answer to service " << int(request.header.service);
        return BlockOf(p);
    }
    // The block a read delivered; empty when it got no header.
    static Block BlockOf(const Pending& p)
    {
        Block b;
        const ULONG_PTR n = p.done ? p.bytes.load() : 0;
        if (n >= 8 && n <= p.buffer.size()) {
            std::memcpy(&b.header, p.buffer.data(), 8);
            b.data.assign(p.buffer.begin() + 8, p.buffer.begin() + n);
        }
        return b;
    }
    void StartMaster()
    {
        SetTimeouts(1000, 1000);
        ASSERT_EQ(Call(eng::FmbSetConfiguration()).header.result, 0);
        ASSERT_EQ(Call(eng::FmbSetBusParameter(1)).header.result, 0);
        ASSERT_EQ(Call(eng::DpInitMaster(1)).header.result, 0);
    }
    // A slave's parameters, downloaded in one piece; `bus` knows its configuration.
    void Download(sim::segment::Segment& bus, uint8_t station, uint16_t ident)
    {
        eng::Bytes set = eng::SlaveParameterSet(eng::Prm(ident), bus.Snapshot(station)->config.config);
        ASSERT_EQ(eng::StatusOf(Call(eng::DownloadBegin(station))), 0);
        ASSERT_EQ(eng::StatusOf(Call(eng::DownloadPiece(station, 0, set))), 0);
        ASSERT_EQ(eng::StatusOf(Call(eng::DownloadEnd(station))), 0);
    }
    // One read or write of the DP data device at `offset` on a handle of its
    // own; `key` as the caller's read and write calls pass it.
    NTSTATUS DpDataIo(bool write, ULONG offset, std::vector<UCHAR>& buffer, ULONG_PTR* bytes = nullptr, ULONG key = 0)
    {
        PFILE_OBJECT f = nullptr;
        const NTSTATUS opened = Open(u"PROFIBUS\\Board0\\Pb0\\DpData", write ? FILE_WRITE_DATA : FILE_READ_DATA, &f);
        EXPECT_EQ(opened, STATUS_SUCCESS);
        if (opened != STATUS_SUCCESS)
            return opened;
        LARGE_INTEGER at;
        at.QuadPart = offset;
        ULONG_PTR unused = 0;
        ULONG_PTR* out = bytes ? bytes : &unused;
        NTSTATUS s = write ? plat::kernel::io::Write(f, buffer.data(), ULONG(buffer.size()), &at, {}, out, key)
                           : plat::kernel::io::Read(f, buffer.data(), ULONG(buffer.size()), &at, {}, out, key);
        Close(f);
        return s;
    }

    // Waits until no block waits and every interrupt the board raised has
    // been taken by the host: a round trip raises 0x0F twice (request taken,
    // confirmation taken), and a late one would free the request area under
    // a test that wants it busy.
    void Quiet()
    {
        ASSERT_TRUE(WaitFor([&] {
            std::optional<sim::boards::EngineStatus> s = Firmware().Status();
            return s && !s->blockPresented && s->blocksWaiting == 0 && InterruptsTaken();
        }));
    }
    // Every interrupt the board raised has been taken by the host's routine.
    bool InterruptsTaken()
    {
        sim::boards::Controller& board = TheMachine().Board(0).Channel(0);
        std::lock_guard<std::recursive_mutex> lock(board.Mutex());
        return board.PendingInterrupts() == 0 && board.Dpram().Read16(board.Traits().c2h) == 0;
    }

    PFILE_OBJECT reader_ = nullptr;
    PFILE_OBJECT writer_ = nullptr;

private:
    PendingRequests pendings_;
};

} // namespace tavlon::testing
