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

    // A block's bytes as the DTM sees them (header and data).
    std::vector<UCHAR> CallRaw(const Block& request) { return Encode(Call(request)); }
    static USHORT Le16(const std::vector<UCHAR>& b, size_t at) { return USHORT(b.at(at) | (b.at(at + 1) << 8)); }
    // The DTM's slave diagnosis and DPV1 requests against stations 3 (DP),
    // 4 (DPV1, objects 0/1 and 1/2) and 9 (absent) of `bus`, with the blocks
    // any board must give: diagnosis, initiate, read, write, a refused read,
    // the host's abort and the station's own abort.
    void DiagnosisAndDpv1(sim::segment::Segment& bus)
    {
        constexpr uint8_t kDpv1Station = 4;
        // Slave diagnosis: the six standard bytes at 14, the ident number at 18 high byte first.
        std::vector<UCHAR> diag = CallRaw(eng::DpSlaveDiag(3));
        ASSERT_GE(diag.size(), 20u);
        EXPECT_EQ(diag[2], LAYER_DP_USR);
        EXPECT_EQ(diag[3], DP_SLAVE_DIAG);
        EXPECT_EQ(diag[4], PRIMITIVE_CON);
        EXPECT_EQ(Le16(diag, 6), 0);
        EXPECT_EQ(Le16(diag, 8), 0);
        EXPECT_EQ(diag[10], 3);
        EXPECT_EQ(diag[18], 0x12);
        EXPECT_EQ(diag[19], 0x34);
        // A station that is not there: a negative confirmation of 14 bytes or more.
        std::vector<UCHAR> none = CallRaw(eng::DpSlaveDiag(9));
        ASSERT_GE(none.size(), 14u);
        EXPECT_NE(Le16(none, 6), 0);
        EXPECT_EQ(Le16(none, 8), 0x11) << "no answer";
        EXPECT_EQ(none[10], 9);

        // DPV1: initiate, read, write, a read the slave refuses, the host's abort.
        std::vector<UCHAR> init = CallRaw(eng::DpInitiate(5, kDpv1Station));
        ASSERT_GE(init.size(), 22u);
        EXPECT_EQ(init[0], 5);
        EXPECT_EQ(Le16(init, 6), 0);
        EXPECT_NE(init[11], 0) << "maximum data unit length";
        std::vector<UCHAR> read = CallRaw(eng::DpRead(5, 0, 1, init[11]));
        ASSERT_GE(read.size(), 14u);
        EXPECT_EQ(Le16(read, 6), 0);
        ASSERT_EQ(read[13], 2);
        ASSERT_EQ(read.size(), 14u + 2);
        EXPECT_EQ(read[14], 0x0A);
        EXPECT_EQ(read[15], 0x0B);
        std::vector<UCHAR> write = CallRaw(eng::DpWrite(5, 1, 2, {7, 8, 9}));
        ASSERT_GE(write.size(), 14u);
        EXPECT_EQ(Le16(write, 6), 0);
        EXPECT_EQ(write[11], 1) << "slot echoed";
        EXPECT_EQ(write[12], 2) << "index echoed";
        EXPECT_EQ(bus.Object(kDpv1Station, 1, 2)->data, (eng::Bytes{7, 8, 9}));
        std::vector<UCHAR> refused = CallRaw(eng::DpRead(5, 0, 9));
        ASSERT_EQ(refused.size(), 14u);
        EXPECT_NE(Le16(refused, 6), 0);
        EXPECT_EQ(refused[11], 0x80) << "error decode";
        EXPECT_EQ(refused[12], 0xB0) << "invalid index";
        ASSERT_EQ(Write(eng::DpAbort(5)), STATUS_SUCCESS);

        // The station ends a connection on its own: an abort indication, and
        // nothing for the host's own abort before it.
        ASSERT_EQ(CallRaw(eng::DpInitiate(6, kDpv1Station))[0], 6);
        ASSERT_EQ(bus.AbortConnections(kDpv1Station, 70, 1234), 1u);
        std::vector<UCHAR> abort = Encode(Read());
        ASSERT_GE(abort.size(), 14u);
        EXPECT_EQ(abort[0], 6);
        EXPECT_EQ(abort[2], LAYER_DP_USR);
        EXPECT_EQ(abort[3], DP_ABORT);
        EXPECT_EQ(abort[4], PRIMITIVE_IND);
        EXPECT_EQ(abort[8], 0) << "not locally generated";
        EXPECT_EQ(abort[10], 70);
        EXPECT_EQ(Le16(abort, 12), 1234);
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
