// The analyzer firmware as the analyzer device drives it: restart by the
// reset request, records from the segment's traffic or a script taken by
// the interrupt routine in order, a full ring holding the analyzer on its
// record, and requests with their answers.
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/AnalyzerFirmware.h"
#include "Simulation/Boards/tests/BoardFixture.h"
#include "Simulation/Boards/tests/FirmwareHost.h"
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/Segment.h"

#include <atomic>
#include <memory>

using namespace sim::boards;
using namespace sim::boards::testing;
namespace seg = sim::segment;

namespace {

constexpr char kAnalyzerText[] = "PROFIBUS FIRMWARE Analyzer V1.10";

class AnalyzerTest : public BoardTest {
protected:
    // MakeAnalyzer builds a one-channel board whose channel 0 reports the analyzer text and
    // listens to segment_. The change callback runs last, so it can set a script or a queue limit
    // and can also replace that segment. It keeps the channel's analyzer in analyzer_.
    Board& MakeAnalyzer(Family family, const std::function<void(AnalyzerSpec&)>& change = {})
    {
        BoardSpec spec = Spec(family);
        spec.channel[0].bootblock.firmwareText = kAnalyzerText;
        spec.channel[0].analyzer.segment = segment_;
        // An empty std::function means the spec is left as built.
        if (change)
            change(spec.channel[0].analyzer);
        Board& board = Make(spec);
        // The pointer leads into the board, which boards_ owns, so it stays usable until TearDown
        // clears boards_ or a test clears it itself.
        analyzer_ = board.Channel(0).Analyzer();
        EXPECT_NE(analyzer_, nullptr) << "the firmware text names the analyzer";
        return board;
    }

    // Records the host has not read yet must show up within the time.
    std::vector<HostRecord> ReadRecords(AnalyzerHost& host, size_t count)
    {
        std::vector<HostRecord> out;
        // The loop stops at the first read that brings nothing, so it can return fewer than count
        // records; each caller asserts the size it needs.
        while (out.size() < count) {
            std::optional<HostRecord> r = host.Read();
            if (!r)
                break;
            out.push_back(std::move(*r));
        }
        return out;
    }

    // A request record whose data is the single byte n, so the host side can check order by its
    // data alone, e.g. Numbered(3) arrives with data {3}.
    static AnalyzerRecord Numbered(uint8_t n) { return {analyzer::kRecordRequest, {n}, {}, {}, {}}; }

    // Emits records first to last and waits until the board's thread has
    // taken them in: Emit only posts them there.
    void EmitNumbered(Board& board, uint8_t first, uint8_t last)
    {
        for (unsigned n = first; n <= last; ++n)
            analyzer_->Emit(Numbered(static_cast<uint8_t>(n)));
        // The marker is posted after the records. The flag is shared so that it stays alive if the
        // poll gives up and this function returns before the posted action runs.
        auto taken = std::make_shared<std::atomic<bool>>(false);
        board.Poster()(0, [taken](Board&) { *taken = true; });
        ASSERT_TRUE(PollFor(plat::clock::Seconds(3), plat::clock::Milliseconds(1), [&] { return taken->load(); }));
    }

    // One segment per test, shared by the test and the board: traffic the test sends through it is
    // what the analyzer records.
    std::shared_ptr<seg::Segment> segment_ = std::make_shared<seg::Segment>();
    AnalyzerFirmware* analyzer_ = nullptr;
};

class AnalyzerFamilyTest : public AnalyzerTest, public ::testing::WithParamInterface<Family> {};

TEST_P(AnalyzerFamilyTest, RecordsFollowTheTrafficInOrder)
{
    ASSERT_TRUE(segment_->AddStation(seg::MakeDpSlave(3, 0x1234, 4, 2)));
    Board& board = MakeAnalyzer(GetParam());
    HostView& h = View(board);
    AnalyzerHost host(board, h);

    host.Open();
    // This exchange happens before the restart, so it must not show up among the records counted
    // below.
    segment_->ReadDiagnosis(2, 3);
    EXPECT_FALSE(analyzer_->Running()) << "the first open only pulses reset";
    ASSERT_TRUE(host.Restart());
    EXPECT_TRUE(analyzer_->Running());
    EXPECT_EQ(analyzer_->Placed(), 0u) << "nothing seen before the restart is reported";

    // After the restart come three exchanges: a diagnosis from 2 to slave 3, parameters to 3, and
    // a diagnosis to station 40, where nothing answers. Each gives a request record and an answer
    // record, six in all.
    seg::DpReply diagnosis = segment_->ReadDiagnosis(2, 3);
    seg::Bytes prm{0x80, 1, 0, 0x12, 0x34, 0, 0};
    ASSERT_EQ(segment_->SetParameters(2, 3, prm), seg::LinkStatus::Ok);
    segment_->ReadDiagnosis(2, 40);   // nobody there

    std::vector<HostRecord> records = ReadRecords(host, 6);
    ASSERT_EQ(records.size(), 6u);
    // Each request has kind 110, and its answer follows it. The answer kinds differ by exchange:
    // 111 for the diagnosis, 112 for the parameters and 113 for the unanswered call.
    const std::vector<uint32_t> kinds{110, 111, 110, 112, 110, 113};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].kind, kinds[i]) << i;
        ASSERT_GE(records[i].data.size(), 4u) << i;
        EXPECT_EQ(records[i].dataLength, records[i].data.size());
        if (i > 0) {
            EXPECT_GE(records[i].word, records[i - 1].word) << "time stamps do not go back";
        }
    }
    auto service = [](seg::Service s) { return static_cast<uint8_t>(s); };
    // Record data starts with the addressee, the sender, the service code and a status byte, then
    // the telegram's payload. The answer therefore starts {2, 3, ...} and carries the slave's
    // diagnosis bytes.
    EXPECT_EQ(records[0].data, (Bytes{3, 2, service(seg::Service::SlaveDiag), 0}));
    Bytes answer{2, 3, service(seg::Service::SlaveDiag), 0};
    answer.insert(answer.end(), diagnosis.data.begin(), diagnosis.data.end());
    EXPECT_EQ(records[1].data, answer);
    Bytes request{3, 2, service(seg::Service::SetPrm), 0};
    request.insert(request.end(), prm.begin(), prm.end());
    EXPECT_EQ(records[2].data, request);
    EXPECT_EQ(records[3].data, (Bytes{2, 3, service(seg::Service::SetPrm), 0}));
    // The unanswered diagnosis carries 0x11 where the answered ones carry 0.
    EXPECT_EQ(records[5].data, (Bytes{2, 40, service(seg::Service::SlaveDiag), 0x11}));

    EXPECT_GE(host.Interrupts(), 6u);
    EXPECT_EQ(analyzer_->Lost(), 0u);
    EXPECT_EQ(analyzer_->Queued(), 0u);
    // A short extra read confirms that no seventh record follows.
    EXPECT_EQ(host.Read(plat::clock::Milliseconds(100)), std::nullopt);
    if (GetParam() == Family::PcCard) {
        EXPECT_EQ(h.R16(0, h.C2h()), 0) << "PC Card: only the flag byte interrupts";
    }
}

TEST_P(AnalyzerFamilyTest, FullRingHoldsTheAnalyzerOnItsRecord)
{
    Board& board = MakeAnalyzer(GetParam());
    HostView& h = View(board);
    AnalyzerHost host(board, h, 2);
    ASSERT_TRUE(host.Restart());

    // The host's ring takes two records, so records 1 and 2 go there, record 3 is placed in DPRAM
    // and waits for room, and records 4 and 5 stay in the analyzer's queue.
    EmitNumbered(board, 1, 5);
    ASSERT_TRUE(PollFor(plat::clock::Seconds(3), plat::clock::Milliseconds(1), [&] { return host.RingFull(); }));
    EXPECT_EQ(host.InRing(), 2u);
    EXPECT_EQ(analyzer_->Placed(), 3u) << "the third record waits in DPRAM";
    EXPECT_EQ(analyzer_->Queued(), 2u);
    // The word at 12 gives the DPRAM offset of the waiting record. Its first byte is that record's
    // number.
    EXPECT_EQ(h.R8(0, h.R16(0, 12)), 3) << "the waiting record is the third";
    // The pending announcement shows as bit 0x100 differing between words 24 and 26. It stays set
    // while the ring is full.
    EXPECT_NE((h.R16(0, 24) ^ h.R16(0, 26)) & 0x100, 0) << "and stays announced";

    // Reading makes room, so the waiting and queued records follow in order and none is lost.
    std::vector<HostRecord> records = ReadRecords(host, 5);
    ASSERT_EQ(records.size(), 5u);
    for (uint8_t n = 1; n <= 5; ++n)
        EXPECT_EQ(records[n - 1].data, Bytes{n}) << int(n);
    EXPECT_EQ(analyzer_->Lost(), 0u);
    EXPECT_FALSE(host.RingFull());
}

TEST_P(AnalyzerFamilyTest, RequestsAreAnswered)
{
    Board& board = MakeAnalyzer(GetParam());
    HostView& h = View(board);
    AnalyzerHost host(board, h);
    ASSERT_TRUE(host.Restart());

    struct Case {
        uint16_t command;
        Bytes data;
        uint32_t kind;
        Bytes answer;
    };
    // Each case gives a command and its data, then the answer kind and data expected. Command 2
    // echoes its data with kind 51. Command 1 answers with kind 50 and twelve bytes of counters.
    // Command 9 answers with kind 60 and no data.
    const std::vector<Case> cases{
        {2, {1, 2, 3, 4, 5}, 51, {1, 2, 3, 4, 5}},
        {1, {}, 50, Bytes(12, 0)},   // nothing placed, lost or queued yet
        {9, {7}, 60, {}},
        {2, {}, 51, {}},
    };
    // The word goes up before each send, and each answer must carry back its request's word; the
    // third request carries 0x11220003.
    uint32_t word = 0x11220000;
    for (const Case& c : cases) {
        std::optional<HostAnswer> a = host.Send(c.command, ++word, c.data);
        ASSERT_TRUE(a) << "command " << c.command;
        EXPECT_EQ(a->word, word);
        EXPECT_EQ(a->kind, c.kind) << "command " << c.command;
        EXPECT_EQ(a->data, c.answer) << "command " << c.command;
        EXPECT_EQ(a->dataLength, c.answer.size());
    }
    // The analyzer keeps every request it was sent, in order, with its command, word and data.
    std::vector<AnalyzerRequest> seen = analyzer_->Requests();
    ASSERT_EQ(seen.size(), cases.size());
    EXPECT_EQ(seen[0].command, 2);
    EXPECT_EQ(seen[0].data, cases[0].data);
    EXPECT_EQ(seen[2].word, 0x11220003u);
}

INSTANTIATE_TEST_SUITE_P(Families, AnalyzerFamilyTest, ::testing::Values(Family::PcCard, Family::Pci),
                         plat::testing::CaseName());

TEST_F(AnalyzerTest, ScriptPlaysAfterEachStart)
{
    Board& board = MakeAnalyzer(Family::Pci, [](AnalyzerSpec& s) {
        // Each entry is a delay after the start and the record to emit then.
        s.script = {
            {plat::clock::Milliseconds(10), {110, {1, 2, 3}, {}, {}, {}}},
            // Its data would run past the DPRAM: the host keeps the header only.
            {plat::clock::Milliseconds(20), {111, {9, 9}, {}, uint16_t{0x3FF0}, uint16_t{0x100}}},
            {plat::clock::Milliseconds(30), {112, {}, 0xABCD, {}, {}}},
        };
    });
    HostView& h = View(board);
    AnalyzerHost host(board, h);
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(host.Restart());
        std::vector<HostRecord> records = ReadRecords(host, 3);
        ASSERT_EQ(records.size(), 3u) << "start " << start;
        EXPECT_EQ(records[0].data, (Bytes{1, 2, 3}));
        // The first record has no word of its own, so it carries the time since the start in
        // microseconds: 10 ms gives 10000.
        EXPECT_EQ(records[0].word, 10000u) << "microseconds since the start";
        EXPECT_EQ(records[1].kind, 111u);
        // The offset and length the record gives still reach the host as they are, though no data
        // comes with them.
        EXPECT_EQ(records[1].dataOffset, 0x3FF0);
        EXPECT_EQ(records[1].dataLength, 0x100);
        EXPECT_TRUE(records[1].data.empty());
        // A record that sets its word keeps it instead of the time stamp.
        EXPECT_EQ(records[2].word, 0xABCDu);
        EXPECT_TRUE(records[2].data.empty());
    }
    // Each restart plays the whole script again, and two restarts count two starts.
    EXPECT_EQ(analyzer_->Starts(), 2u);
}

TEST_F(AnalyzerTest, RestartDropsWhatWaited)
{
    Board& board = MakeAnalyzer(Family::PcCard);
    HostView& h = View(board);
    AnalyzerHost host(board, h, 1);
    ASSERT_TRUE(host.Restart());
    // The ring holds one record, so record 1 is taken, record 2 waits in DPRAM and records 3 and 4
    // are queued.
    EmitNumbered(board, 1, 4);
    ASSERT_TRUE(PollFor(plat::clock::Seconds(3), plat::clock::Milliseconds(1), [&] { return host.RingFull(); }));

    ASSERT_TRUE(host.Restart());
    EXPECT_EQ(analyzer_->Queued(), 0u);
    std::optional<HostRecord> first = host.Read();   // taken before the restart
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, Bytes{1});
    // The analyzer runs again after the restart, so a new record goes straight through to the
    // host.
    analyzer_->Emit(Numbered(9));
    std::optional<HostRecord> next = host.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, Bytes{9}) << "records 2 to 4 went with the restart";
}

TEST_F(AnalyzerTest, QueueOverflowIsCounted)
{
    Board& board = MakeAnalyzer(Family::Pci, [](AnalyzerSpec& s) { s.queueLimit = 3; });
    HostView& h = View(board);
    AnalyzerHost host(board, h, 1);
    ASSERT_TRUE(host.Restart());
    // The host holds off first (its ring takes one record, the second waits in
    // DPRAM): nothing leaves the queue while the rest arrive.
    analyzer_->Emit(Numbered(1));
    analyzer_->Emit(Numbered(2));
    ASSERT_TRUE(PollFor(plat::clock::Seconds(3), plat::clock::Milliseconds(1), [&] { return host.RingFull(); }));
    // With records 1 and 2 held, the queue limit of 3 takes records 3 to 5 and drops 6 to 10,
    // which counts five lost.
    for (uint8_t n = 3; n <= 10; ++n)
        analyzer_->Emit(Numbered(n));
    ASSERT_TRUE(PollFor(plat::clock::Seconds(3), plat::clock::Milliseconds(1), [&] { return analyzer_->Lost() == 5; }));
    EXPECT_EQ(analyzer_->Placed(), 2u);
    EXPECT_EQ(analyzer_->Queued(), 3u);
    std::vector<HostRecord> records = ReadRecords(host, 5);
    ASSERT_EQ(records.size(), 5u);
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].data, Bytes{static_cast<uint8_t>(i + 1)}) << "the first records are kept, in order";
    EXPECT_EQ(host.Read(plat::clock::Milliseconds(100)), std::nullopt) << "the lost ones never come";
    EXPECT_EQ(analyzer_->Lost(), 5u);
}

TEST_F(AnalyzerTest, RecordsOnlyWhileRunning)
{
    Board& board = MakeAnalyzer(Family::Pci);
    HostView& h = View(board);
    // A record emitted before any start is dropped, and so is one emitted while reset is held;
    // nothing is placed.
    analyzer_->Emit(Numbered(1));   // never started
    AnalyzerHost host(board, h);
    ASSERT_TRUE(host.Restart());
    h.HoldReset(0);
    analyzer_->Emit(Numbered(2));   // in reset
    EXPECT_TRUE(PollFor(plat::clock::Seconds(1), plat::clock::Milliseconds(10), [&] { return !analyzer_->Running(); }));
    EXPECT_EQ(analyzer_->Placed(), 0u);
    EXPECT_EQ(host.Read(plat::clock::Milliseconds(100)), std::nullopt);
}

TEST_F(AnalyzerTest, ListensToTheSegmentTheBoardIsWiredTo)
{
    ASSERT_TRUE(segment_->AddStation(seg::MakeDpSlave(3, 0x1234, 4, 2)));
    BoardSpec spec = Spec(Family::Pci);
    spec.channel[0].bootblock.firmwareText = kAnalyzerText;
    spec.channel[0].firmware.segment = segment_;   // no segment of the analyzer's own
    Board& board = Make(spec);
    HostView& h = View(board);
    AnalyzerHost host(board, h);
    ASSERT_TRUE(host.Restart());
    segment_->ReadDiagnosis(2, 3);
    std::optional<HostRecord> r = host.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, 110u);
}

TEST_F(AnalyzerTest, AnalyzerGoneWhileTrafficGoesOn)
{
    ASSERT_TRUE(segment_->AddStation(seg::MakeDpSlave(3, 0x1234, 4, 2)));
    {
        Board& board = MakeAnalyzer(Family::Pci);
        HostView& h = View(board);
        AnalyzerHost host(board, h);
        ASSERT_TRUE(host.Restart());
        segment_->ReadDiagnosis(2, 3);
        ASSERT_TRUE(host.Read());
    }
    views_.clear();
    boards_.clear();
    // The board left the segment's observers with it.
    segment_->ReadDiagnosis(2, 3);
    EXPECT_EQ(segment_.use_count(), 1);
}

} // namespace
