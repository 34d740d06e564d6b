// The requests a DTM sends, end to end through user-mode device I/O, the
// driver, the classic firmware's service engine and the simulated segment:
// the start-up chain with three slaves and cyclic data, slave diagnosis,
// DPV1 initiate / read / write / abort, FMB_EXIT and a restart; a fatal
// controller error with reads and writes waiting; and DP-slave output data
// overrunning the host's ring.
#include "Drivers/HardwareDriver/tests/ServiceFixture.h"
#include "Platform/Testing/TestNames.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tavlon::testing {
namespace {

using sim::boards::ServiceFault;
namespace segment = sim::segment;

constexpr uint8_t kMaster = 1;
constexpr uint8_t kDpv1Station = 4;

USHORT U16(const std::vector<UCHAR>& b, size_t at) { return USHORT(b.at(at) | (b.at(at + 1) << 8)); }
ULONG U32(const std::vector<UCHAR>& b, size_t at) { return U16(b, at) | (ULONG(U16(b, at + 2)) << 16); }

// A DP master board on a segment with three DP slaves, one of them DPV1.
class DtmSequenceTest : public ServicePathTest {
protected:
    void BeforeOpen() override
    {
        std::string why;
        ASSERT_TRUE(bus_->Load("3 dp ident=0x1234 in=4 out=2\n"
                               "4 dp ident=0x0815 cfg=11,21 dpv1 obj=0/1:0A0B obj=1/2:112233\n"
                               "5 dp ident=0x4711 in=1 out=1\n",
                               &why))
            << why;
        Firmware().Update([this](sim::boards::ClassicFirmwareSpec& s) { s.segment = bus_; });
    }
    // The block as the DTM sees it: header and data, offsets from the start.
    // A data byte of the request the controller took last.
    UCHAR RequestDataOnBoard(size_t at)
    {
        sim::boards::Controller& board = TheMachine().Board(0).Channel(0);
        std::lock_guard<std::recursive_mutex> lock(board.Mutex());
        return board.Dpram().Read8(sim::boards::classic::kRequestData + at);
    }
    // Chain (DP_INIT_MASTER's byte 35 set by the driver on the way), parameters
    // of the three slaves, STOP (layout from object 130), OPERATE.
    void ToOperate()
    {
        ASSERT_EQ(Call(eng::FmbSetConfiguration()).header.result, 0);
        ASSERT_EQ(Call(eng::FmbSetBusParameter(kMaster)).header.result, 0);
        Block init = eng::DpInitMaster(kMaster);
        init.data[35] = 0;
        Pending& sent = StartWrite(writer_, init);
        ASSERT_TRUE(Ended(sent));
        ASSERT_EQ(sent.status, STATUS_SUCCESS);
        EXPECT_EQ(RequestDataOnBoard(35), 3);
        EXPECT_EQ(sent.buffer[8 + 35], 0) << "the caller's block stays as it was";
        ASSERT_EQ(Read().header.result, 0);
        Download(*bus_, 3, 0x1234);
        Download(*bus_, 4, 0x0815);
        Download(*bus_, 5, 0x4711);
        ASSERT_EQ(Call(eng::DpActParamLoc(0x40)).header.result, 0);
        ASSERT_EQ(Board(0)->CurrentDpMode, 64u);
        ASSERT_EQ(Board(0)->InputLength, 4 + 2 + 1);
        ASSERT_EQ(Board(0)->OutputLength, 2 + 2 + 1);
        ASSERT_EQ(Call(eng::DpActParamLoc(0xC0)).header.result, 0);
        ASSERT_EQ(Board(0)->CurrentDpMode, 192u);
    }
    // Inputs and outputs pass through the process image in both directions.
    void ExchangeCyclicData(UCHAR seed)
    {
        CtrlExt* c = Board(0);
        ASSERT_TRUE(bus_->SetInputs(3, {seed, 2, 3, 4}));
        ASSERT_TRUE(bus_->SetInputs(4, {5, seed}));
        ASSERT_TRUE(bus_->SetInputs(5, {UCHAR(seed + 1)}));
        const std::vector<UCHAR> expected{seed, 2, 3, 4, 5, seed, UCHAR(seed + 1)};
        EXPECT_TRUE(WaitFor([&] {
            std::vector<UCHAR> in(7);
            return DpDataIo(false, c->InputOffset, in) == STATUS_SUCCESS && in == expected;
        }));
        std::vector<UCHAR> out{seed, 0xA2, 0xB1, 0xB2, 0xC1};
        ASSERT_EQ(DpDataIo(true, c->OutputOffset, out), STATUS_SUCCESS);
        EXPECT_TRUE(WaitFor([&] {
            return bus_->Snapshot(3)->outputs == eng::Bytes{seed, 0xA2} &&
                   bus_->Snapshot(4)->outputs == eng::Bytes{0xB1, 0xB2} && bus_->Snapshot(5)->outputs == eng::Bytes{0xC1};
        }));
    }

    std::shared_ptr<segment::Segment> bus_ = std::make_shared<segment::Segment>();
};

TEST_F(DtmSequenceTest, DiagnosisDpv1ExitAndRestart)
{
    SetTimeouts(1000, 1000);
    ToOperate();
    ExchangeCyclicData(0x11);

    DiagnosisAndDpv1(*bus_);

    // Exit: the driver initialises the controller again and the DP state is OFFLINE.
    EXPECT_EQ(Call(eng::Request(LAYER_DP, DP_EXIT_MASTER)).header.result, 0);
    const unsigned inits = Firmware().Initialisations();
    Block exit = Call(eng::Request(LAYER_FMB, FMB_EXIT));
    EXPECT_EQ(exit.header.layer, LAYER_FMB_USR);
    EXPECT_EQ(exit.header.result, 0);
    EXPECT_EQ(Firmware().Initialisations(), inits + 1);
    EXPECT_EQ(Board(0)->CurrentDpMode, 0u);
    EXPECT_EQ(Board(0)->InputImage, nullptr);
    EXPECT_FALSE(bus_->MasterParameters(kMaster)) << "off the bus";

    // The same handles run the whole chain again.
    ToOperate();
    ExchangeCyclicData(0x22);
    EXPECT_EQ(CallRaw(eng::DpSlaveDiag(5))[10], 5);

    // Nothing more waits: a read that does not wait gets no bytes.
    SetTimeouts(0, 1000);
    Pending& last = StartRead(300);
    ASSERT_TRUE(Ended(last));
    EXPECT_EQ(last.status, STATUS_SUCCESS);
    EXPECT_EQ(last.bytes, 0u);
}

// A fatal controller error in OPERATE while a DPV1 read is under way on the
// controller (or its confirmation already waits). Every waiting request ends
// once: a confirmation that waited is still read, the oldest waiting read
// then gets the exception indication with E_IF_FATAL_ERROR (at once, or at
// the application's next read), every queued write E_IF_NO_CNTRL_RES; the
// driver starts the controller again and the chain runs anew.
struct FatalCase {
    const char* name;
    bool confirmationWaits;
    bool readWaits;
    int queuedWrites;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalErrorTest : public DtmSequenceTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalErrorTest, EveryWaiterEndsOnceAndTheChainRunsAgain)
{
    const FatalCase& c = GetParam();
    SetTimeouts(0xFFFFFFFFu, 0xFFFFFFFFu);
    ToOperate();
    ASSERT_EQ(Call(eng::DpInitiate(5, kDpv1Station)).header.result, 0);

    // The controller takes the read and neither answers it nor frees the request area.
    // Time stands still until the error, so the busy area cannot free itself.
    Quiet();
    std::optional<plat::clock::BusyScope> still(std::in_place);
    Firmware().UpdateFaults([&](EngineFaults& f) {
        f.freeDelay = plat::clock::Seconds(100);
        ServiceFault lost;
        lost.service = DP_READ;
        lost.kind = ServiceFault::Kind::NoAnswer;
        lost.times = 1;
        if (!c.confirmationWaits)
            f.services.push_back(lost);
    });
    ASSERT_EQ(Write(eng::DpRead(5, 0, 1)), STATUS_SUCCESS);
    if (c.confirmationWaits) {
        ASSERT_TRUE(WaitFor([&] { return Board(0)->ReadAvailable != 0 && InterruptsTaken(); }));
    }
    Pending* read = c.readWaits ? &StartRead(300) : nullptr;
    std::vector<Pending*> writes;
    for (int i = 0; i < c.queuedWrites; ++i)
        writes.push_back(&StartWrite(writer_, eng::DpWrite(5, 1, 2, {1})));
    ASSERT_TRUE(WaitFor([&] {
        return Board(0)->QueuedWrites == ULONG(c.queuedWrites) && Board(0)->PendingReads == (c.readWaits ? 1u : 0u);
    }));

    ASSERT_TRUE(Firmware().InjectFatal(0x11223344, 0x5566));
    still.reset();
    if (!c.readWaits) {
        // Nobody reads: the error is kept for the next read, the writes wait on.
        ASSERT_TRUE(WaitFor([&] { return Board(0)->Fatal != 0 && InterruptsTaken(); }));
        for (Pending* w : writes)
            EXPECT_FALSE(w->done);
    }
    if (c.confirmationWaits) {
        NTSTATUS status = 0;
        Block con = Read(&status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(con.header.service, DP_READ);
        EXPECT_EQ(con.header.result, 0) << "the confirmation that waited is not lost";
    }
    if (!c.readWaits)
        read = &StartRead(300);
    ASSERT_TRUE(Ended(*read));
    EXPECT_EQ(read->status, IfErrorStatus(E_IF_FATAL_ERROR));
    EXPECT_EQ(read->buffer[2], LAYER_FMB_USR);
    EXPECT_EQ(read->buffer[3], FMB_EXCEPTION);
    EXPECT_EQ(read->buffer[4], PRIMITIVE_IND);
    EXPECT_EQ(U32(read->buffer, 8), 0x11223344u);
    EXPECT_EQ(U16(read->buffer, 12), 0x5566u);
    for (Pending* w : writes) {
        ASSERT_TRUE(Ended(*w));
        EXPECT_EQ(w->status, IfErrorStatus(E_IF_NO_CNTRL_RES));
    }
    EXPECT_EQ(Board(0)->ExceptionInfo.info1, 0x11223344u);
    EXPECT_EQ(Board(0)->ExceptionInfo.info2, 0x5566u);
    EXPECT_EQ(Board(0)->CurrentDpMode, 0u) << "the controller was started again";

    // The restarted controller serves the chain; nothing that waited ends a second time.
    Firmware().UpdateFaults([](EngineFaults& f) { f = {}; });
    ToOperate();
    ExchangeCyclicData(0x33);
    EXPECT_EQ(Board(0)->QueuedWrites, 0u);
    EXPECT_EQ(Board(0)->PendingReads, 0u);
    EXPECT_EQ(read->completions, 1);
    for (Pending* w : writes)
        EXPECT_EQ(w->completions, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatalErrorTest,
                         ::testing::Values(FatalCase{"ReadWaitsTwoWritesQueued", false, true, 2},
                                           FatalCase{"ReadWaitsNoWriteQueued", false, true, 0},
                                           FatalCase{"NoReadWaitsTwoWritesQueued", false, false, 2},
                                           FatalCase{"ConfirmationWaitsTwoWritesQueued", true, false, 2}),
                         plat::testing::CaseName());

// Mode 2 with two output buffers: the host ring holds 2 x 255 entries. The
// board delivers every output data the master sends (nothing dropped on the
// controller), so a ring that is not read fills, and what it lost comes
// first as an overrun record: length 4, flags 0x80, u32 entries lost, which
// counts the entry the record overwrote.
struct OverrunCase {
    const char* name;
    unsigned arrivals;
    ULONG lost;   // 0: no overrun record
};

void PrintTo(const OverrunCase& c, std::ostream* os) { *os << c.name; }

class DpsOverrunTest : public ServicePathTest, public ::testing::WithParamInterface<OverrunCase> {
protected:
    static constexpr uint8_t kSlave = 7, kOtherMaster = 2;
    static constexpr uint16_t kIdent = 0x0B0B;
    DWORD Mode() override { return OPERATION_MODE_DP_SLAVE; }
    void BeforeOpen() override
    {
        Firmware().Update([this](sim::boards::ClassicFirmwareSpec& s) {
            s.segment = bus_;
            s.dpsBacklog = 4096;
        });
    }
    void StartSlave()
    {
        ASSERT_EQ(Call(eng::DpsStart(kSlave, kIdent, {0x11, 0x21}, true, {}, 2)).header.result, 0);
        ASSERT_TRUE(bus_->AttachMaster({.ownAddress = kOtherMaster}));
        ASSERT_EQ(bus_->SetParameters(kOtherMaster, kSlave, eng::Prm(kIdent)), segment::LinkStatus::Ok);
        ASSERT_EQ(bus_->CheckConfig(kOtherMaster, kSlave, {0x11, 0x21}), segment::LinkStatus::Ok);
    }
    // Output data numbered from `first`, all taken into the host's ring.
    void Send(unsigned first, unsigned count)
    {
        for (unsigned i = first; i < first + count; ++i)
            ASSERT_EQ(bus_->DataExchange(kOtherMaster, kSlave, {UCHAR(i), UCHAR(i >> 8)}).status,
                      segment::LinkStatus::Ok);
        ASSERT_TRUE(WaitFor([&] {
            std::optional<sim::boards::EngineStatus> s = Firmware().Status();
            return s && s->dpsArrivals == first + count && s->dpsWaiting == 0;
        }));
    }
    // One read of DpSlaveOutputData, split into its entries.
    struct Entry {
        std::vector<UCHAR> data;
        UCHAR flags;
    };
    std::vector<Entry> ReadEntries(ULONG room)
    {
        PFILE_OBJECT f = nullptr;
        const NTSTATUS opened = Open(u"PROFIBUS\\Board0\\Pb0\\DpSlaveOutputData", FILE_READ_DATA, &f);
        EXPECT_EQ(opened, STATUS_SUCCESS);
        if (opened != STATUS_SUCCESS)
            return {};
        std::vector<UCHAR> buffer(room);
        ULONG_PTR bytes = 0;
        EXPECT_EQ(plat::kernel::io::Read(f, buffer.data(), room, nullptr, {}, &bytes), STATUS_SUCCESS);
        Close(f);
        std::vector<Entry> entries;
        for (size_t at = 0; at < bytes;) {
            const size_t n = buffer[at];
            EXPECT_LE(at + n + 2, bytes) << "entry cut short";
            if (at + n + 2 > bytes)
                break;
            entries.push_back({{buffer.begin() + at + 1, buffer.begin() + at + 1 + n}, buffer[at + 1 + n]});
            at += n + 2;
        }
        return entries;
    }
    static std::vector<UCHAR> Numbered(unsigned i) { return {UCHAR(i), UCHAR(i >> 8)}; }

    std::shared_ptr<segment::Segment> bus_ = std::make_shared<segment::Segment>();
};

TEST_P(DpsOverrunTest, RecordFirstThenTheRestInOrder)
{
    const OverrunCase& c = GetParam();
    SetTimeouts(1000, 1000);
    StartSlave();
    Send(0, c.arrivals);

    // Read in pieces of at most 256 bytes, as an application polling with a small buffer would.
    std::vector<Entry> entries;
    const size_t expected = c.lost ? c.arrivals - c.lost + 1 : c.arrivals;
    for (int reads = 0; entries.size() < expected && reads < 100; ++reads) {
        std::vector<Entry> part = ReadEntries(256);
        ASSERT_FALSE(part.empty());
        entries.insert(entries.end(), part.begin(), part.end());
    }
    ASSERT_EQ(entries.size(), expected);
    unsigned next = 0;
    size_t at = 0;
    if (c.lost) {
        ASSERT_EQ(entries[0].data.size(), 4u);
        EXPECT_EQ(entries[0].flags, 0x80);
        EXPECT_EQ(U32(entries[0].data, 0), c.lost);
        next = c.lost;
        at = 1;
    }
    for (; at < entries.size(); ++at, ++next) {
        ASSERT_EQ(entries[at].data, Numbered(next)) << "entry " << at;
        EXPECT_EQ(entries[at].flags, 0x38) << "readable, not delivered before";
    }
    EXPECT_EQ(next, c.arrivals);

    // Nothing new: the latest entry again, marked as delivered.
    std::vector<Entry> again = ReadEntries(256);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].data, Numbered(c.arrivals - 1));
    EXPECT_EQ(again[0].flags, 0x08);

    // Later data follow in order, with no record.
    Send(c.arrivals, 3);
    std::vector<Entry> later = ReadEntries(256);
    ASSERT_EQ(later.size(), 3u);
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(later[i].data, Numbered(c.arrivals + i));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DpsOverrunTest,
    ::testing::Values(OverrunCase{"OneShortOfFull", 509, 0}, OverrunCase{"JustFull", 510, 2},
                      OverrunCase{"SixHundred", 600, 92}, OverrunCase{"MoreThanTwoLaps", 1100, 592}),
    plat::testing::CaseName());

} // namespace
} // namespace tavlon::testing
