// A gateway that misbehaves, seen by an application through the driver:
// what its request ends with and when (virtual time), that the link state
// tells the truth, that the service path and the board device work again
// once the gateway behaves, and that closing and unloading finish.
#include "Drivers/HardwareDriver/tests/GatewayFixture.h"

#include "Drivers/HardwareDriver/Gateway.h"
#include "Platform/Kernel/Simulation.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavlon::testing {
namespace {

using sim::gateway::GatewayFaults;
using sim::gateway::GatewaySpec;
using plat::clock::Milliseconds;
using plat::clock::Ticks;
namespace blocks = sim::boards;

constexpr ULONG kResponseTimeout = 2000;
constexpr Ticks kResponse = Milliseconds(kResponseTimeout);
constexpr Ticks kSlack = Milliseconds(500);   // "at once": well inside a response time-out
constexpr ULONG kNoConnection = 0xE0000022;
constexpr ULONG kForever = 0xFFFFFFFF;

// What the application does once the gateway misbehaves.
enum class Probe {
    ServiceCall,        // a request, then a read that waits for its confirmation
    LargeServiceWrite,  // a request block of 16000 bytes
    BoardReads,         // board reads, one after another, until the link state says down (three at most)
    BoardRead,          // one board read
    FirstOpen,          // the first open, which builds the link
};

struct Outcome {
    ULONG status = 0;   // of the last request
    Ticks took = 0;     // the longest any request took
};

class GatewayMisbehaviourTest;

struct Misbehaviour {
    const char* name;
    std::function<void(GatewayMisbehaviourTest&)> misbehave;   // with the link up (FirstOpen: before it)
    Probe probe;
    ULONG status;                   // what the probe's last request ends with
    Ticks within;                   // the longest a request may take
    bool linkDown;                  // what the link state says then
    DWORD boardStatus = BOARD_STATUS_OK;
    std::function<void(GatewaySpec&)> build = {};   // the gateway as built
};
void PrintTo(const Misbehaviour& c, std::ostream* os) { *os << c.name; }

class GatewayMisbehaviourTest : public GatewayTest, public ::testing::WithParamInterface<Misbehaviour> {
public:
    sim::gateway::Gateway& Gw() { return Gateway(); }
    // The next answer of the gateway: a round trip through the service path.
    void ServiceRoundTrip() { EXPECT_EQ(Call(service_, blocks::FmbSetConfiguration()).header.result, 0); }
    bool Seen(const char* command, const char* handle, size_t count)
    {
        return WaitFor([&] { return Gateway().RequestCount(command, handle) >= count; });
    }
    // A board read whose answer comes once the 10 ms tick has found the read
    // out of time and before the tick completes it: the answer wins, the
    // read succeeds and no time-out counts. With `another`, a second board
    // read takes the slot the answer freed, still before the tick ends what
    // it found out of time: the tick leaves the second read alone.
    void BoardReadAnsweredAtItsTimeOut(bool another = false)
    {
        const size_t reads = Gateway().RequestCount("read", "RB");
        Gateway().UpdateFaults([](GatewayFaults& f) { f.swallowNext = {"RB read"}; });
        racing_ = this;
        placeAnother_ = another;
        SetGatewayTimeoutProbe(&AnswerBeforeTheTimeOut);
        Pending& read = StartRead(board_, 64);
        if (another)
            AnotherReadInTheWindow(reads);
        const bool ended = Ended(read);
        SetGatewayTimeoutProbe(nullptr);
        racing_ = nullptr;
        ASSERT_TRUE(ended);
        EXPECT_EQ(answersFirst_, 1) << "the answer did not come between the tick's look and its time-out";
        EXPECT_EQ(read.status, STATUS_SUCCESS);
        EXPECT_EQ(Bytes(read.buffer.begin(), read.buffer.begin() + static_cast<ptrdiff_t>(read.bytes)), kLateAnswer);
        EXPECT_EQ(Client()->RequestsTimedOut, 0);
        if (another) {
            EXPECT_EQ(anotherPlaced_, 1) << "the second read did not get into the slot before the tick went on";
        }
    }

protected:
    NTSTATUS LinkState() { return Control(watcher_, IOCTL_KOLMA_GET_LINK_STATE); }
    // Starts a request at a moment of virtual time that stands still until
    // the request is under way; `at` gets the moment.
    template <class Start>
    Pending& StartedAt(Ticks* at, Start start)
    {
        plat::clock::BusyScope still;
        *at = plat::clock::Now();
        return start();
    }
    bool LinkDown() { return static_cast<ULONG>(LinkState()) == kNoConnection; }

    // Waits in real time (at most 10 s) without waiting for the kernel to
    // be idle: for the tick's window, in which the tick's deferred call waits
    // on the test.
    static bool InRealTime(const std::function<bool()>& condition)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // The gateway's answer to a board read.
    static Bytes BoardReadAnswer(const Bytes& data)
    {
        Bytes message(gateway::kMaxSendMessage);
        gateway::MessageWriter w(message.data(), static_cast<ULONG>(message.size()));
        w.Begin(gateway::kServerDevice, {'R', 'B'}, gateway::kKindResponse, gateway::kRead);
        w.AddShort(0);
        w.AddShort(0);
        w.AddData(data.data(), static_cast<ULONG>(data.size()));
        message.resize(w.Length());
        return message;
    }

    // The tick's probe (on the timer's thread, virtual time standing still):
    // the swallowed board read's answer goes out, and the probe returns once
    // the receive thread has taken the request with it; with another read
    // wanted, only once the test's thread has placed that one in the freed
    // slot. Waits in real time, not through WaitFor, which would wait for
    // this tick to end.
    static void AnswerBeforeTheTimeOut(CtrlExt*, ULONG slot)
    {
        GatewayMisbehaviourTest* t = racing_;
        if (!t || slot != SLOT_RB)
            return;
        t->Gateway().SendRaw(BoardReadAnswer(kLateAnswer));
        GatewayRequestSlot& rb = t->Client()->Slots[SLOT_RB];
        auto request = [&rb] { return InterlockedCompareExchangePointer(&rb.Request, nullptr, nullptr); };
        if (!InRealTime([&] { return !request(); }))
            return;
        ++t->answersFirst_;
        if (!t->placeAnother_)
            return;
        // The answer's completion frees the slot; the test's thread then
        // starts its second read, which the slot takes at once.
        if (!InRealTime([&] { return ReadAcquire(&rb.Busy) == 0; }))
            return;
        t->slotFree_ = true;
        if (InRealTime([&] { return request() != nullptr; }))
            ++t->anotherPlaced_;
    }

    // On the test's thread while the probe holds the tick: the second board
    // read goes into the freed slot; the tick must not end it. Its answer,
    // sent once the tick is over, completes it, and no time-out counts.
    // Virtual time stays at the tick's moment meanwhile: the read's own
    // time-out is far away.
    void AnotherReadInTheWindow(size_t readsBefore)
    {
        // Virtual time moves on to the read's time-out, and stands still in
        // the tick's window (the probe holds it there while it works, and
        // waits for this thread: the machine is not at rest then).
        ASSERT_TRUE(EventuallyMidWork([&] { return slotFree_.load(); }))
            << "the tick never freed the slot in its window";
        plat::clock::BusyScope still;
        Gateway().UpdateFaults([](GatewayFaults& f) { f.swallowNext = {"RB read"}; });
        Pending& second = StartRead(board_, 64);
        // The tick's deferred call has ended, and with it the tick.
        ASSERT_TRUE(plat::kernel::WaitForIdle(std::chrono::seconds(10)));
        EXPECT_EQ(Client()->RequestsTimedOut, 0);
        ASSERT_FALSE(second.done) << "the tick ended the read placed after its look: status 0x" << std::hex
                                  << static_cast<ULONG>(second.status.load());
        ASSERT_TRUE(Seen("read", "RB", readsBefore + 2));
        Gateway().SendRaw(BoardReadAnswer(kNextAnswer));
        ASSERT_TRUE(Ended(second));
        EXPECT_EQ(second.status, STATUS_SUCCESS);
        EXPECT_EQ(Bytes(second.buffer.begin(), second.buffer.begin() + static_cast<ptrdiff_t>(second.bytes)),
                  kNextAnswer);
        EXPECT_EQ(Client()->RequestsTimedOut, 0);
        EXPECT_EQ(ReadAcquire(&Client()->TimeoutsInARow), 0);
    }

    Outcome Run(Probe probe)
    {
        Ticks start = plat::clock::Now();
        switch (probe) {
        case Probe::ServiceCall: {
            EXPECT_EQ(Write(service_, blocks::FmbSetConfiguration()), STATUS_SUCCESS);
            Pending& read = StartRead(service_, 300);
            EXPECT_TRUE(Ended(read)) << "the confirmation never came";
            EXPECT_EQ(DecodeBlock(read.buffer, read.bytes).header.service, blocks::FmbSetConfiguration().header.service);
            return {static_cast<ULONG>(read.status.load()), read.endedAt - start};
        }
        case Probe::LargeServiceWrite: {
            Bytes block = EncodeBlock(blocks::FmbSetConfiguration());
            block.resize(16000);
            Pending& write = StartedAt(&start, [&]() -> Pending& { return StartWrite(service_, block); });
            EXPECT_TRUE(Ended(write));
            return {static_cast<ULONG>(write.status.load()), write.endedAt - start};
        }
        case Probe::BoardReads: {
            Outcome seen;
            int reads = 0;
            do {
                Pending& p = StartedAt(&start, [&]() -> Pending& { return StartRead(board_, 64); });
                EXPECT_TRUE(Ended(p));
                seen = {static_cast<ULONG>(p.status.load()), std::max(seen.took, p.endedAt - start)};
                EXPECT_EQ(seen.status, kNoConnection) << "read " << reads;
            } while (++reads < 3 && !LinkDown());
            return seen;
        }
        case Probe::BoardRead: {
            Pending& p = StartedAt(&start, [&]() -> Pending& { return StartRead(board_, 64); });
            EXPECT_TRUE(Ended(p));
            return {static_cast<ULONG>(p.status.load()), p.endedAt - start};
        }
        case Probe::FirstOpen: {
            PFILE_OBJECT f = nullptr;
            const NTSTATUS status = OpenDevice(kServiceDevice, GENERIC_READ | GENERIC_WRITE, &f);
            return {static_cast<ULONG>(status), plat::clock::Now() - start};
        }
        }
        return {};
    }

    PFILE_OBJECT watcher_ = nullptr;   // no data rights: it never builds the link
    PFILE_OBJECT service_ = nullptr;
    PFILE_OBJECT board_ = nullptr;
    static inline std::atomic<GatewayMisbehaviourTest*> racing_{nullptr};
    static inline const Bytes kLateAnswer{'l', 'a', 't', 'e'};
    static inline const Bytes kNextAnswer{'n', 'e', 'x', 't'};
    std::atomic<int> answersFirst_{0};
    std::atomic<bool> placeAnother_{false};   // a second read takes the slot in the tick's window
    std::atomic<bool> slotFree_{false};       // the probe found the slot free for it
    std::atomic<int> anotherPlaced_{0};
};

TEST_P(GatewayMisbehaviourTest, TheApplicationLearnsItAndTheBoardRecovers)
{
    const Misbehaviour& c = GetParam();
    GatewaySpec spec;
    if (c.build)
        c.build(spec);
    StartGateway(std::move(spec));
    DeclareAndLoad(0, [](olvane::BoardRecord& r) { r.responseTimeout = kResponseTimeout; });
    ASSERT_EQ(OpenDevice(kBoardDevice, FILE_READ_ATTRIBUTES, &watcher_), STATUS_SUCCESS);
    if (c.probe != Probe::FirstOpen) {
        service_ = OpenService();
        ASSERT_NE(service_, nullptr);
        ASSERT_TRUE(Seen("read", "RS", 1));
        SetTimeouts(service_, kForever, 1000);
        ASSERT_EQ(OpenDevice(kBoardDevice, GENERIC_READ, &board_), STATUS_SUCCESS);
    }

    c.misbehave(*this);
    const Outcome seen = Run(c.probe);
    EXPECT_EQ(seen.status, c.status);
    EXPECT_LE(seen.took, c.within);
    EXPECT_TRUE(WaitFor([&] { return LinkDown() == c.linkDown; })) << "the link state says " << LinkState();
    EXPECT_EQ(Status(0), c.boardStatus);
    if (c.linkDown && board_) {
        // Without the link a request fails at once.
        Ticks start = 0;
        Pending& read = StartedAt(&start, [&]() -> Pending& { return StartRead(board_, 64); });
        ASSERT_TRUE(Ended(read));
        EXPECT_EQ(static_cast<ULONG>(read.status.load()), kNoConnection);
        EXPECT_EQ(read.endedAt, start);
    }

    // The gateway behaves again: the next open builds the link where it went.
    Gateway().UpdateFaults([](GatewayFaults& f) { f = GatewayFaults{}; });
    PFILE_OBJECT board = nullptr;
    ASSERT_EQ(OpenDevice(kBoardDevice, GENERIC_READ, &board), STATUS_SUCCESS);
    EXPECT_EQ(LinkState(), STATUS_SUCCESS);
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    Pending& read = StartRead(board, 64);
    ASSERT_TRUE(Ended(read));
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_GT(read.bytes, 0u);
    PFILE_OBJECT service = service_ ? service_ : OpenService();
    ASSERT_NE(service, nullptr);
    SetTimeouts(service, 1000, 1000);
    EXPECT_EQ(Call(service, blocks::FmbSetConfiguration()).header.result, 0);

    // The last close takes the link down; the unload at the end finishes.
    for (PFILE_OBJECT f : std::vector<PFILE_OBJECT>(files_))
        CloseDevice(f);
    EXPECT_TRUE(WaitFor([&] { return Gateway().OpenConnections() == 0; }));
}

// A header from the gateway announcing ten parameters of 0xFFFF bytes and
// sending none of them.
Bytes HeaderOfTenFullLengths()
{
    Bytes header(gateway::kHeaderSize);
    gateway::MessageWriter w(header.data(), gateway::kHeaderSize);
    w.Begin(gateway::kServerDevice, {'R', 'B'}, gateway::kKindResponse, gateway::kRead);
    std::fill(header.begin() + 58, header.end(), 0xFF);
    return header;
}

INSTANTIATE_TEST_SUITE_P(
    Gateways, GatewayMisbehaviourTest,
    ::testing::Values(
        // One service read is lost: it is asked again, and the confirmation comes.
        Misbehaviour{"SwallowedServiceRead",
                     [](GatewayMisbehaviourTest& t) {
                         t.Gw().UpdateFaults([](GatewayFaults& f) { f.swallowNext = {"RS read"}; });
                         t.ServiceRoundTrip();
                         ASSERT_TRUE(t.Seen("read", "RS", 2));
                     },
                     Probe::ServiceCall, 0, kResponse + kSlack, false},
        // Bytes that are no whole header put the stream out of step for
        // good: two requests in a row without an answer take the link down.
        Misbehaviour{"GarbageBetweenAnswers", [](GatewayMisbehaviourTest& t) { t.Gw().SendRaw(Bytes(100, 0x55)); },
                     Probe::BoardReads, kNoConnection, kResponse + kSlack, true},
        // An answer cut inside its header: the next answer completes a
        // header whose lengths its kind never has.
        Misbehaviour{"AnswerCutInItsHeader",
                     [](GatewayMisbehaviourTest& t) { t.Gw().UpdateFaults([](GatewayFaults& f) { f.cutNextAnswer = 40; }); },
                     Probe::BoardReads, kNoConnection, kResponse + kSlack, true},
        // Lengths that are never sent are not read past.
        Misbehaviour{"LengthsNeverSent", [](GatewayMisbehaviourTest& t) { t.Gw().SendRaw(HeaderOfTenFullLengths()); },
                     Probe::BoardReads, kNoConnection, kSlack, true},
        Misbehaviour{"ClosesMidMessage",
                     [](GatewayMisbehaviourTest& t) {
                         Bytes half = HeaderOfTenFullLengths();
                         half.resize(40);
                         t.Gw().SendRaw(half);
                         t.Gw().DropConnections();
                     },
                     Probe::BoardReads, kNoConnection, kSlack, true},
        // An answer that comes as its request times out wins: it counts as
        // an answer, so the next request left unanswered is the first time-out
        // in a row, and the link stays up.
        Misbehaviour{"AnswerAtTheTimeOut",
                     [](GatewayMisbehaviourTest& t) {
                         t.BoardReadAnsweredAtItsTimeOut();
                         t.Gw().UpdateFaults([](GatewayFaults& f) { f.swallowNext = {"RB read"}; });
                     },
                     Probe::BoardRead, kNoConnection, kResponse + kSlack, false},
        // A new request placed in the slot after the tick found the one
        // there out of time, and before it ended that one: the tick leaves
        // the new request to its own answer, no time-out counts for it, and
        // the next request left unanswered is again the first in a row.
        Misbehaviour{"RequestPlacedAtTheTimeOut",
                     [](GatewayMisbehaviourTest& t) {
                         t.BoardReadAnsweredAtItsTimeOut(true);
                         t.Gw().UpdateFaults([](GatewayFaults& f) { f.swallowNext = {"RB read"}; });
                     },
                     Probe::BoardRead, kNoConnection, kResponse + kSlack, false},
        // The gateway takes no more bytes: the send that cannot finish
        // drops the link.
        Misbehaviour{"StopsReading",
                     [](GatewayMisbehaviourTest& t) { t.Gw().UpdateFaults([](GatewayFaults& f) { f.stopReading = true; }); },
                     Probe::LargeServiceWrite, kNoConnection, kResponse + kSlack, true, BOARD_STATUS_OK,
                     [](GatewaySpec& spec) {
                         spec.receiveBuffer = 1;   // the host's least
                         plat::kernel::sim::SetTcpSendBuffer(1);
                     }},
        // A byte every half second: the whole answer has ResponseTimeout.
        Misbehaviour{"TricklingConfiguration",
                     [](GatewayMisbehaviourTest& t) {
                         t.Gw().UpdateFaults([](GatewayFaults& f) { f.configTrickle = Milliseconds(500); });
                     },
                     Probe::FirstOpen, kNoConnection, kResponse + kSlack, true, BOARD_STATUS_REMOTE_CONFIG_ERROR}),
    plat::testing::CaseName());

} // namespace
} // namespace tavlon::testing
