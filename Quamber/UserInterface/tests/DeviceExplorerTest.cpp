// The device explorer's state machine against a communication client that
// records its requests: connect, steps, completion, stray and late answers,
// cancel, abandon, aborted connections.
#include "Quamber/UserInterface/AxDeviceExplorer.h"
#include "Quamber/UserInterface/tests/DeviceFakes.h"

#include <gtest/gtest.h>

namespace axtest {
namespace {

// Reads slot 1 index `index` once and completes with `result` (or the
// transaction's failure).
class OneReadAccessor final : public CdevAccessor {
public:
    // Keeps which object index to read in slot 1 and the result to finish with once that read is
    // answered, so each test sets a step's outcome directly.
    OneReadAccessor(BYTE index, HRESULT result) : m_index(index), m_result(result) {}
    // Invocation id of the one read this accessor issues; answers with any other id are ignored,
    // and the accessor test passes it straight to TransactionError.
    CCmGuid id;

protected:
    // A fresh id per run keeps answers addressed to an earlier run from matching the current read.
    void DoRun() override
    {
        id = CCmGuid(true);
        Read(id, 1, m_index);
    }
    // The bytes are ignored: a matching answer always completes with m_result, whatever data it
    // carries.
    void DoReadComplete(const CCmGuid& invocationId, const CCmByteBuffer&) override
    {
        if (invocationId == id)
            Complete(m_result);
    }
    // A transaction error on its own read completes with TransactionFailure of the local error; in
    // the accessor test a local 0xE0000040 comes back unchanged as the result.
    void DoTransactionError(const CCmGuid& invocationId, HRESULT local, LONG, BYTE, BYTE, BYTE) override
    {
        if (invocationId == id)
            Complete(TransactionFailure(local));
    }

private:
    BYTE m_index;
    HRESULT m_result;
};

// Hands out one OneReadAccessor per entry of stepResults and records each step queried and each
// step reaped, so tests can check the order the explorer walks them in.
class StepExplorer final : public CdevExplorer {
public:
    std::vector<HRESULT> stepResults;   // one accessor per entry
    std::vector<ULONG> queried, reaped;

protected:
    // Step n reads index 10 + n, which is why the first test sees indexes 10 and then 11. Past the
    // end of stepResults it returns an empty reference: with two entries the queries are 0, 1, 2,
    // and the empty answer for 2 ends the run with S_OK.
    CCmRef<CdevAccessor> QueryAccessor(ULONG step) override
    {
        queried.push_back(step);
        if (step >= stepResults.size())
            return {};
        return new OneReadAccessor(BYTE(10 + step), stepResults[step]);
    }
    // In the tests only steps that succeeded are reaped: {0, 1} after two good reads, nothing when
    // step 0 fails.
    void ReapAccessor(ULONG step, const CCmRef<CdevAccessor>&) override { reaped.push_back(step); }
};

// Collects the result of each completion report, so the vector's size is the number of reports.
class Sink final : public CCmObject, public CdevExplorerEvents {
public:
    void ExplorerComplete(const CCmRef<CdevExplorer>& explorer) override { results.push_back(explorer->GetResult()); }
    std::vector<HRESULT> results;
};

class DeviceExplorer : public ::testing::Test {
protected:
    void SetUp() override
    {
        explorer = new StepExplorer();
        communication = new RecordingCommunication();
        sink = new Sink();
    }
    // Address 3 unless a test needs another.
    void Run(BYTE address = 3) { explorer->Run(address, communication.Get(), sink.Get()); }
    // Last returns nullptr when no connect was recorded, so call this only after a Run that
    // reached the communication.
    CCmGuid ConnectId() const { return communication->Last("connect")->invocationId; }
    // Answers the connect with a new reference, which it returns.
    CCmGuid Connect()
    {
        const CCmGuid reference(true);
        communication->Events()->ConnectComplete(ConnectId(), reference, 240);
        return reference;
    }
    // Answers the newest read with empty data, which is enough because OneReadAccessor never looks
    // at the bytes.
    void AnswerRead() { communication->Events()->ReadComplete(communication->Last("read")->invocationId, {}); }

    CCmRef<StepExplorer> explorer;
    CCmRef<RecordingCommunication> communication;
    CCmRef<Sink> sink;
};

TEST_F(DeviceExplorer, ConnectsRunsEachStepOnTheConnectionAndAbortsItAtTheEnd)
{
    explorer->stepResults = {S_OK, S_OK};
    Run(7);
    ASSERT_EQ(communication->Count("connect"), 1u);
    EXPECT_EQ(communication->Last("connect")->address, 7);
    // lastApi starts at 0xFF, so 0 here shows that the explorer's connect passed API 0.
    EXPECT_EQ(communication->lastApi, 0);
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_CONNECTING);

    const CCmGuid reference = Connect();
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_ACCESSING);
    ASSERT_EQ(communication->Count("read"), 1u);
    EXPECT_EQ(communication->Last("read")->reference, reference);
    EXPECT_EQ(communication->Last("read")->index, 10);
    AnswerRead();
    EXPECT_EQ(communication->Last("read")->index, 11);
    AnswerRead();

    EXPECT_EQ(explorer->reaped, (std::vector<ULONG>{0, 1}));
    EXPECT_EQ(explorer->queried, (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(sink->results, (std::vector<HRESULT>{S_OK}));
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_COMPLETE);
    ASSERT_EQ(communication->Count("abort"), 1u);
    EXPECT_EQ(communication->Last("abort")->reference, reference);
    // After completion the communication no longer holds the explorer's events.
    EXPECT_EQ(communication->Events(), nullptr);   // the cycle is broken
}

// The first step fails: its code becomes the run's result, step 1 is never queried, nothing is
// reaped, and the connection is still aborted once.
TEST_F(DeviceExplorer, FailedAccessorEndsTheRunWithItsCodeWithoutLaterSteps)
{
    explorer->stepResults = {HRESULT(0x80040001), S_OK};
    Run();
    Connect();
    AnswerRead();
    EXPECT_EQ(sink->results, (std::vector<HRESULT>{HRESULT(0x80040001)}));
    EXPECT_TRUE(explorer->reaped.empty());
    EXPECT_EQ(explorer->queried, (std::vector<ULONG>{0}));
    EXPECT_EQ(communication->Count("abort"), 1u);
}

// With stepResults empty, QueryAccessor(0) returns nothing, so the connect answer itself finishes
// the run with S_OK and aborts that connection.
TEST_F(DeviceExplorer, NoAccessorForStepZeroCompletesRightAfterTheConnection)
{
    Run();
    const CCmGuid reference = Connect();
    EXPECT_EQ(sink->results, (std::vector<HRESULT>{S_OK}));
    EXPECT_EQ(communication->Last("abort")->reference, reference);
}

TEST_F(DeviceExplorer, StrayConnectResponsesAreAbortedAndChangeNothing)
{
    explorer->stepResults = {S_OK};
    Run();
    const CCmGuid stray(true);
    // The invocation id is not the explorer's connect id, so the reference handed over is aborted
    // and the state stays CONNECTING.
    communication->Events()->ConnectComplete(CCmGuid(true), stray, 240);
    EXPECT_EQ(communication->Last("abort")->reference, stray);
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_CONNECTING);

    const CCmGuid reference = Connect();
    const CCmGuid duplicate(true);
    // The right connect id answered a second time while accessing: only the extra reference is
    // aborted, and the run goes on.
    communication->Events()->ConnectComplete(ConnectId(), duplicate, 240);   // again, while accessing
    EXPECT_EQ(communication->Last("abort")->reference, duplicate);
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_ACCESSING);
    EXPECT_TRUE(sink->results.empty());
    AnswerRead();
    EXPECT_EQ(communication->Last("abort")->reference, reference);
}

// A cancel while connecting reports S_FALSE at once but waits in COMPLETING for the connect
// answer. Only that late answer brings a reference to abort, after which the state is COMPLETE, no
// read is sent and no second report follows.
TEST_F(DeviceExplorer, CancelWhileConnectingCompletesAtOnceAndAbortsTheLateConnection)
{
    explorer->stepResults = {S_OK};
    Run();
    explorer->Cancel();
    EXPECT_EQ(sink->results, (std::vector<HRESULT>{S_FALSE}));
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_COMPLETING);
    EXPECT_EQ(communication->Count("abort"), 0u);

    const CCmGuid late = Connect();
    EXPECT_EQ(communication->Last("abort")->reference, late);
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_COMPLETE);
    EXPECT_EQ(sink->results.size(), 1u);
    EXPECT_EQ(communication->Count("read"), 0u);
    EXPECT_EQ(communication->Events(), nullptr);
}

// When the pending connect fails after the cancel there is no reference to abort, so the run
// simply ends; the one report is the cancel's S_FALSE.
TEST_F(DeviceExplorer, CancelWhileConnectingThenConnectFailureLetsGo)
{
    Run();
    const CCmGuid connectId = ConnectId();
    explorer->Cancel();
    communication->Events()->TransactionError(connectId, E_FAIL, 0, 0x81, 0, 0);
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_COMPLETE);
    EXPECT_EQ(communication->Count("abort"), 0u);
    EXPECT_EQ(communication->Events(), nullptr);
    EXPECT_EQ(sink->results.size(), 1u);
}

// Abandoned by its user, the explorer holds nothing and tells nothing: not
// while it reads (its connection is aborted), not while it connects (the
// communication is let go with the connect pending), not after a cancel.
TEST_F(DeviceExplorer, AnAbandonedExplorerLetsGoOfEverythingAtOnce)
{
    explorer->stepResults = {S_OK, S_OK};
    Run();
    const CCmGuid reference = Connect();
    ASSERT_EQ(communication->Count("read"), 1u);
    explorer->Abandon();
    EXPECT_EQ(communication->Last("abort")->reference, reference);
    EXPECT_EQ(communication->Events(), nullptr);
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_COMPLETE);
    EXPECT_TRUE(sink->results.empty());

    // The same explorer is run again on a new communication each round, which works because the
    // state is COMPLETE again.
    for (bool cancelledFirst : {false, true}) {
        SCOPED_TRACE(cancelledFirst ? "cancelled, then abandoned" : "abandoned while connecting");
        communication = new RecordingCommunication();
        sink->results.clear();
        Run();
        if (cancelledFirst)
            explorer->Cancel();
        explorer->Abandon();
        EXPECT_EQ(communication->Events(), nullptr);
        // No abort is sent, since the connect never answered and no reference exists yet.
        EXPECT_EQ(communication->Count("abort"), 0u);
        EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_COMPLETE);
        // Only the cancel reports (S_FALSE); the abandon adds no report in either round.
        EXPECT_EQ(sink->results.size(), cancelledFirst ? 1u : 0u);
    }
}

TEST_F(DeviceExplorer, ConnectFailureCompletesWithTheLocalErrorAndAllowsANewRun)
{
    // Each pair is the connect's local error and the expected result: 0xE0000041 passes through
    // unchanged, while S_OK as the local error becomes E_FAIL.
    const std::pair<HRESULT, HRESULT> cases[] = {{HRESULT(0xE0000041), HRESULT(0xE0000041)}, {S_OK, E_FAIL}};
    for (const auto& [local, expected] : cases) {
        sink->results.clear();
        Run();
        communication->Events()->TransactionError(ConnectId(), local, 0x0102, 0x81, 1, 2);
        EXPECT_EQ(sink->results, (std::vector<HRESULT>{expected}));
        EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_COMPLETE);
    }
    // Both rounds share one communication, which records two connects and no abort because no
    // connection was ever made.
    EXPECT_EQ(communication->Count("connect"), 2u);
    EXPECT_EQ(communication->Count("abort"), 0u);
}

// Run throws a CCmException with E_FAIL in CONNECTING, ACCESSING and COMPLETING.
TEST_F(DeviceExplorer, RunIsRefusedWhileARunIsInProgress)
{
    explorer->stepResults = {S_OK};
    auto expectRefused = [&] {
        try {
            Run();
            ADD_FAILURE() << "Run accepted in state " << explorer->GetState();
        } catch (const CCmException& e) {
            EXPECT_EQ(e.GetCode(), E_FAIL);
        }
    };
    Run();
    expectRefused();   // connecting
    Connect();
    expectRefused();   // accessing
    // A cancel while accessing reaches COMPLETE at once, unlike a cancel while connecting, which
    // stays in COMPLETING until the connect answers.
    explorer->Cancel();
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_COMPLETE);

    sink->results.clear();
    Run();
    explorer->Cancel();
    expectRefused();   // completing
    EXPECT_EQ(sink->results.size(), 1u);
    Connect();   // the late answer ends the run
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_COMPLETE);
}

// With refuse set, RecordingCommunication::Connect throws before recording anything, so the run
// reports that code from inside Run and drops its events.
TEST_F(DeviceExplorer, ConnectThatCannotStartCompletesDuringRun)
{
    communication->refuse = HRESULT(0x80070057);
    Run();
    EXPECT_EQ(sink->results, (std::vector<HRESULT>{HRESULT(0x80070057)}));
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_COMPLETE);
    EXPECT_EQ(communication->Events(), nullptr);
}

// A null communication is refused with E_POINTER as a thrown CCmException.
TEST_F(DeviceExplorer, RunWithoutCommunicationFails)
{
    try {
        explorer->Run(3, nullptr, sink.Get());
        ADD_FAILURE() << "no failure";
    } catch (const CCmException& e) {
        EXPECT_EQ(e.GetCode(), E_POINTER);
    }
}

// refuse is set only after Run, so the connect goes through and the first read throws. The run
// ends with that code and its connection is aborted.
TEST_F(DeviceExplorer, ReadThatCannotStartEndsTheRun)
{
    explorer->stepResults = {S_OK};
    Run();
    communication->refuse = HRESULT(0xC2000006);
    Connect();
    EXPECT_EQ(sink->results, (std::vector<HRESULT>{HRESULT(0xC2000006)}));
    EXPECT_EQ(communication->Count("abort"), 1u);
}

// Only an abort of the explorer's own reference counts; it ends the run with E_ABORT, and the
// explorer still sends an abort for that reference.
TEST_F(DeviceExplorer, AbortIndicationOfItsOwnConnectionEndsAccessing)
{
    explorer->stepResults = {S_OK};
    Run();
    communication->Events()->ConnectionAborted(CCmGuid(true));   // connecting: stray
    const CCmGuid reference = Connect();
    communication->Events()->ConnectionAborted(CCmGuid(true));   // another reference: stray
    EXPECT_TRUE(sink->results.empty());
    communication->Events()->ConnectionAborted(reference);
    EXPECT_EQ(sink->results, (std::vector<HRESULT>{E_ABORT}));
    // The reference is given back to the channel.
    EXPECT_EQ(communication->Last("abort")->reference, reference);
}

// Answers whose ids belong to no request of this run leave the state and the sink untouched, both
// while connecting and while accessing.
TEST_F(DeviceExplorer, AnswersOutsideTheRunAreStray)
{
    explorer->stepResults = {S_OK};
    Run();
    CdevCommunicationEvents* events = communication->Events();
    events->ReadComplete(CCmGuid(true), {});
    events->WriteComplete(CCmGuid(true));
    events->TransactionError(CCmGuid(true), E_FAIL, 0, 0, 0, 0);
    events->DisconnectComplete(CCmGuid(true));
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_CONNECTING);
    Connect();
    events->DisconnectComplete(CCmGuid(true));
    events->ReadComplete(CCmGuid(true), {});   // the accessor's id differs
    EXPECT_EQ(explorer->GetState(), DEV_EXPLORER_ACCESSING);
    EXPECT_TRUE(sink->results.empty());
    explorer->Cancel();
    EXPECT_EQ(sink->results, (std::vector<HRESULT>{S_FALSE}));
    // The second cancel finds the run COMPLETE and reports nothing.
    explorer->Cancel();   // complete: nothing more
    EXPECT_EQ(sink->results.size(), 1u);
}

// Drives the accessor directly with AccessorDriver as its owner. The second error arrives after
// completion: the owner is not told again and the first result is kept.
TEST(DeviceAccessor, CompletingTwiceCallsTheOwnerOnce)
{
    CCmRef<AccessorDriver> owner = new AccessorDriver({});
    CCmRef<OneReadAccessor> accessor = new OneReadAccessor(1, S_OK);
    accessor->Run(owner.Get());
    accessor->TransactionError(accessor->id, HRESULT(0xE0000040), 0, 0, 0, 0);
    accessor->TransactionError(accessor->id, E_FAIL, 0, 0, 0, 0);
    EXPECT_EQ(owner->completions, 1);
    EXPECT_EQ(accessor->GetResult(), HRESULT(0xE0000040));
}

} // namespace
} // namespace axtest
