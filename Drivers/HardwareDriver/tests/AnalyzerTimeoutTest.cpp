// The analyzer device's read and send time-out, through user-mode I/O on an
// asynchronous handle, in virtual time. The 1 s I/O timer starts with the
// reset request, so its ticks fall at whole seconds after it. Two ticks pass
// before a request is queued, half a second after the second, so a time-out
// counted from anything but the queueing shows, and so does every tick.
#include "Drivers/HardwareDriver/Analyzer.h"
#include "Platform/Kernel/testing/PendingRequest.h"
#include "Drivers/HardwareDriver/tests/TavlonFixture.h"

#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/AnalyzerFirmware.h"
#include "Simulation/Machine/Description.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavlon::testing {

using plat::kernel::testing::Pending;
using plat::kernel::testing::PendingRequests;
namespace {

using plat::clock::Milliseconds;
using plat::clock::Seconds;
using plat::clock::Ticks;

constexpr ULONG kNoTimeout = 0xFFFFFFFF;
constexpr Ticks kNever = Seconds(3600);
const std::vector<UCHAR> kRecordData{0x11, 0x22, 0x33};
const std::vector<UCHAR> kEchoData{0xA1, 0xB2, 0xC3, 0xD4};

enum class Request { Read, Send };

struct BoardTiming {
    Ticks recordAt = 0;          // after the reset request; 0: no record
    Ticks answerDelay = kNever;  // after the firmware took the request
};

class AnalyzerTimeoutFixture : public TavlonTest {
protected:
    void TearDown() override
    {
        still_.reset();   // a test that stopped early must not hold time
        if (analyzer_)
            Close(analyzer_);
        TavlonTest::TearDown();
    }

    // A PCI board running the analyzer firmware with the given timing; the
    // analyzer device opened asynchronously and restarted.
    void StartAnalyzer(const BoardTiming& timing)
    {
        Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_ANALYZER);
        SetBoardDword(0, u"FirmwareFlag", 2);
        std::string error;
        std::optional<sim::machine::MachineSpec> machine = sim::machine::ParseMachine(
            "pci serial=1 eeprom=0x0303 bootblock=260 firmware=\"PROFIBUS FIRMWARE Analyzer V1.00\"", &error);
        ASSERT_TRUE(machine) << error;
        sim::boards::AnalyzerSpec& analyzer = machine->boards.at(0).spec.channel[0].analyzer;
        analyzer.answerDelay = timing.answerDelay;
        if (timing.recordAt) {
            sim::boards::ScriptedRecord scripted;
            scripted.at = timing.recordAt;
            scripted.record.kind = sim::boards::analyzer::kRecordResponse;
            scripted.record.data = kRecordData;
            analyzer.script.push_back(scripted);
        }
        TheMachine().AddBoard(machine->boards.at(0).spec);
        ASSERT_EQ(TheMachine().StartOutsideDrivers(), STATUS_SUCCESS);
        ASSERT_EQ(TheMachine().PlugInAll(), STATUS_SUCCESS);
        Settle();
        ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
        ASSERT_EQ(plat::kernel::io::OpenFile(u"\\??\\PROFIBUS\\Board0\\Pb0\\Analyzer", GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &analyzer_),
                  STATUS_SUCCESS);
        // Time stands still from the restart until the request is queued,
        // so the test knows where the timer's ticks fall.
        still_.emplace();
        analyzer_telegram_header reset{};
        reset.request.command = ANALYZER_COMMAND_RESET;
        UCHAR answer[12];
        ASSERT_EQ(Control(analyzer_, IOCTL_KOLMA_ANALYZER_SEND, &reset, 12, answer, 12), STATUS_SUCCESS);
        restartedAt_ = plat::clock::Now();
    }
    void SetTimeout(ULONG ms)
    {
        ASSERT_EQ(Control(analyzer_, IOCTL_KOLMA_ANALYZER_SET_TIMEOUT, &ms, 4), STATUS_SUCCESS);
    }
    // Two ticks, then half a second: the moment requests are queued.
    void TimeBeforeTheRequest()
    {
        for (ULONG tick = 1; tick <= 2; ++tick) {
            plat::clock::Advance(Seconds(1));
            ASSERT_TRUE(WaitFor([&] { return Elapsed() == tick * 1000; }));
        }
        plat::clock::Advance(Milliseconds(500));
    }
    // What the timer has counted since the last request was queued.
    ULONG Elapsed()
    {
        CtrlExt* c = Board(0);
        KIRQL old;
        KeAcquireSpinLock(&c->AnalyzerLock, &old);
        const ULONG elapsed = c->Analyzer ? c->Analyzer->Elapsed : 0;
        KeReleaseSpinLock(&c->AnalyzerLock, old);
        return elapsed;
    }
    ULONG Timeout()
    {
        ULONG ms = 0;
        EXPECT_EQ(Control(analyzer_, IOCTL_KOLMA_ANALYZER_GET_TIMEOUT, nullptr, 0, &ms, 4), STATUS_SUCCESS);
        return ms;
    }
    // Queues a read or an echo request; with nothing to deliver it pends.
    // The fixture keeps the request, so it may end after the test.
    Pending& Start(Request request)
    {
        Pending& p = pendings_.New();
        p.buffer.assign(64, 0);
        ULONG_PTR info = 0;
        NTSTATUS status;
        if (request == Request::Read) {
            status = plat::kernel::io::Read(analyzer_, p.buffer.data(), ULONG(p.buffer.size()), nullptr, p.Sink(),
                                            &info);
        } else {
            std::vector<UCHAR> send(12 + kEchoData.size());
            analyzer_telegram_header h{};
            h.request.dpram_offset = 0x1000;
            h.request.data_length = USHORT(kEchoData.size());
            h.request.command = sim::boards::analyzer::kCommandEcho;
            std::memcpy(send.data(), &h, 12);
            std::memcpy(send.data() + 12, kEchoData.data(), kEchoData.size());
            status = plat::kernel::io::DeviceControl(analyzer_, IOCTL_KOLMA_ANALYZER_SEND, send.data(),
                                                     ULONG(send.size()), p.buffer.data(), ULONG(p.buffer.size()),
                                                     p.Sink(), &info);
        }
        EXPECT_EQ(status, STATUS_PENDING);
        return p;
    }
    // From here on time moves whenever everybody waits.
    void LetTimeRun() { still_.reset(); }
    void RunUntil(Ticks sinceRestart)
    {
        ASSERT_TRUE(WaitFor([&] { return plat::clock::Now() >= restartedAt_ + sinceRestart; }));
    }
    bool Ended(Pending& p) { return WaitFor([&] { return p.done.load(); }); }

    PFILE_OBJECT analyzer_ = nullptr;
    Ticks restartedAt_ = 0;

private:
    std::optional<plat::clock::BusyScope> still_;
    PendingRequests pendings_;
};

// ---- The time-out, and what ends a request before it ----

struct TimeoutCase {
    const char* name;
    Request request;
    ULONG timeout;
    BoardTiming timing;
    NTSTATUS status;
    ULONG_PTR bytes;
    ULONG kind;                  // of the record or answer delivered
    Ticks endsAt;                // after the reset request
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class AnalyzerTimeoutTest : public AnalyzerTimeoutFixture, public ::testing::WithParamInterface<TimeoutCase> {};

// The timer adds 1000 ms per tick and ends the requests once the time-out is
// below the sum, counted from the request's queueing: a time-out of n whole
// seconds ends at the (n + 1)th tick after it, never earlier.
TEST_P(AnalyzerTimeoutTest, RequestEndsAtTheRightMoment)
{
    const TimeoutCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartAnalyzer(c.timing));
    ASSERT_NO_FATAL_FAILURE(TimeBeforeTheRequest());
    SetTimeout(c.timeout);
    Pending& p = Start(c.request);
    ASSERT_FALSE(p.done);
    LetTimeRun();
    ASSERT_TRUE(Ended(p));
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.bytes, c.bytes);
    EXPECT_EQ(p.endedAt - restartedAt_, c.endsAt);
    if (c.kind) {
        analyzer_telegram_header h;
        std::memcpy(&h, p.buffer.data(), 12);
        EXPECT_EQ(h.record.kind, c.kind);
        const std::vector<UCHAR>& data = c.request == Request::Read ? kRecordData : kEchoData;
        EXPECT_EQ(std::vector<UCHAR>(p.buffer.begin() + 12, p.buffer.begin() + 12 + data.size()), data);
    }
    // Later ticks find nothing left to end.
    RunUntil(c.endsAt + Seconds(5));
    EXPECT_EQ(p.completions, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AnalyzerTimeoutTest,
    ::testing::Values(
        TimeoutCase{"ReadWithNoRecord", Request::Read, 3000, {}, STATUS_CANCELLED, 0, 0, Seconds(6)},
        TimeoutCase{"SendWithNoAnswer", Request::Send, 3000, {}, STATUS_CANCELLED, 0, 0, Seconds(6)},
        // A time-out of exactly one tick is not yet passed at the first.
        TimeoutCase{"ReadOneSecond", Request::Read, 1000, {}, STATUS_CANCELLED, 0, 0, Seconds(4)},
        TimeoutCase{"SendNoWait", Request::Send, 0, {}, STATUS_CANCELLED, 0, 0, Seconds(3)},
        // Between the third and the fourth tick: the record or answer wins.
        TimeoutCase{"RecordBeforeTheTimeout", Request::Read, 3000, {Milliseconds(5400), kNever}, STATUS_SUCCESS,
                    12 + 3, sim::boards::analyzer::kRecordResponse, Milliseconds(5400)},
        TimeoutCase{"AnswerBeforeTheTimeout", Request::Send, 3000, {0, Milliseconds(2900)}, STATUS_SUCCESS, 12 + 4,
                    sim::boards::analyzer::kAnswerEcho, Milliseconds(5400)}),
    plat::testing::CaseName());

// ---- No time-out ----

struct EndCase {
    const char* name;
    bool close;                  // else cancel
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class AnalyzerNoTimeoutTest : public AnalyzerTimeoutFixture, public ::testing::WithParamInterface<EndCase> {};

// The time-out at open is none: a read and a send wait through any number of
// ticks until the caller cancels them or closes its handle, and each ends once.
TEST_P(AnalyzerNoTimeoutTest, RequestsWaitUntilTheCallerEndsThem)
{
    ASSERT_NO_FATAL_FAILURE(StartAnalyzer({}));
    EXPECT_EQ(Timeout(), kNoTimeout);
    ASSERT_NO_FATAL_FAILURE(TimeBeforeTheRequest());
    Pending& read = Start(Request::Read);
    Pending& send = Start(Request::Send);
    LetTimeRun();
    RunUntil(Seconds(60));
    EXPECT_FALSE(read.done);
    EXPECT_FALSE(send.done);

    if (GetParam().close) {
        Close(analyzer_);
        analyzer_ = nullptr;
    } else {
        plat::kernel::io::CancelAllIo(analyzer_);
    }
    ASSERT_TRUE(Ended(read));
    ASSERT_TRUE(Ended(send));
    for (Pending* p : {&read, &send}) {
        EXPECT_EQ(p->status, STATUS_CANCELLED);
        EXPECT_EQ(p->bytes, 0u);
    }
    // The timer goes on after a cancel; after a close time moves only when told.
    plat::clock::Advance(Seconds(5));
    Settle();
    EXPECT_EQ(read.completions, 1);
    EXPECT_EQ(send.completions, 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, AnalyzerNoTimeoutTest,
                         ::testing::Values(EndCase{"Cancel", false}, EndCase{"Close", true}),
                         plat::testing::CaseName());

} // namespace
} // namespace tavlon::testing
