// The FDT channel on the test frame: bound to a DTM object with a data set,
// run on the fake I/O manager's board channels; run state, the changing
// flag, stop with outstanding work, transaction ids, the channel
// interface's values and queries.
#include "Quamber/Communication/Channel.h"
#include "Quamber/Communication/tests/EventSupport.h"
#include "Quamber/Core/tests/DataSetSupport.h"

#include <gtest/gtest.h>

#include <limits>

// Each helper holds c.m_lock for the whole access, so the tests read and change the channel's
// private maps, counter and run checks under that lock rather than racing the channel's own calls.
class CcChannelTestAccess {
public:
    static void CheckRunning(CcChannel& c)
    {
        CCmScopedLock guard(c.m_lock);
        c.CheckRunning();
    }
    static LONG NextTransactionId(CcChannel& c)
    {
        CCmScopedLock guard(c.m_lock);
        return c.NextTransactionId();
    }
    static void SetNextTransactionId(CcChannel& c, LONG id)
    {
        CCmScopedLock guard(c.m_lock);
        // Sets the counter directly so the wrap test can start at the largest LONG without about
        // two billion calls.
        c.m_nextTransactionId = id;
    }
    static void AddRead(CcChannel& c, CCmRef<CcTransaction> t)
    {
        CCmScopedLock guard(c.m_lock);
        // Read transactions are keyed by their transaction id, so the test's ids (5 here) become
        // the map keys.
        c.m_readTransactions.SetAt(t->GetTransactionId(), t);
    }
    static void AddConnect(CcChannel& c, CCmRef<CcTransaction> t)
    {
        CCmScopedLock guard(c.m_lock);
        c.m_connectTransactions.SetAt(t->GetTransactionId(), t);
    }
    static void AddConnection(CcChannel& c, CCmRef<CcConnection> connection)
    {
        CCmScopedLock guard(c.m_lock);
        // Connections are keyed by their communication reference, not by a transaction id.
        c.m_connections.SetAt(connection->GetCommunicationReference(), connection);
    }
    // Sums the connections, connect transactions and read transactions; with one of each the stop
    // test expects 3 before Stop and 0 after.
    static ULONG Held(CcChannel& c)
    {
        CCmScopedLock guard(c.m_lock);
        return c.m_connections.GetCount() + c.m_connectTransactions.GetCount() + c.m_readTransactions.GetCount();
    }
};

namespace {

using namespace coretest;

// Records how it was answered when the channel stopped.
class CountingTransaction : public CcTransaction {
public:
    // The answers vector is held by reference, not copied, so it must outlive the transaction; in
    // the stop test the channel releases all three objects before the local vector goes out of
    // scope.
    CountingTransaction(LONG id, std::vector<std::string>& answers) : CcTransaction(CCmGuid(true), id), m_answers(answers) {}
    // The id in the recorded text lets the stop test check which transaction was answered, and in
    // what order.
    void AnswerStopped(CcChannel&) noexcept override { m_answers.push_back("transaction " + std::to_string(GetTransactionId())); }

private:
    std::vector<std::string>& m_answers;
};

// Records a fixed "connection" when the channel stops, so only its count and position among the
// answers can be checked.
class CountingConnection : public CcConnection {
public:
    explicit CountingConnection(std::vector<std::string>& answers) : CcConnection(TioStationAddress{}), m_answers(answers) {}
    void AnswerStopped(CcChannel&) noexcept override { m_answers.push_back("connection"); }

private:
    std::vector<std::string>& m_answers;
};

// Each test gets a new data set and a channel initialized with Gate(). TearDown stops the extra
// channels first, then the main one, and resets channel_.
class Channel : public DataSetTest {
protected:
    void SetUp() override
    {
        DataSetTest::SetUp();
        NewDataSet();
        channel_ = CcChannel::Create();
        channel_->Initialize(Gate());
    }
    void TearDown() override
    {
        for (auto& c : otherChannels_)
            StopQuietly(*c);
        otherChannels_.clear();
        if (channel_)
            StopQuietly(*channel_);
        channel_ = nullptr;
        DataSetTest::TearDown();
    }
    // Exceptions from Stop are dropped so that a channel left failing or half-stopped by a test
    // cannot abort teardown.
    static void StopQuietly(CcChannel& c)
    {
        try {
            c.Stop();
        } catch (...) {
        }
    }

    // Fake board channel 0, which the tests name as "Board0" in the data set.
    fdtframe::FakeIoChannel& Board0() { return Io().Channel(0); }
    // The S_OK check flags a failing IsOnline; on failure online keeps VARIANT_FALSE and this
    // reports offline.
    bool Online()
    {
        VARIANT_BOOL online = VARIANT_FALSE;
        EXPECT_EQ(channel_->IsOnline(&online), S_OK);
        return online == VARIANT_TRUE;
    }
    // Subscribes a recording sink to the data set's events so the tests can count DataSetModified
    // and UserDialog entries in log_. events_ keeps the sink alive after the connection point is
    // released.
    void AdviseDataSet()
    {
        events_ = plat::com::ComPtr<fdtframe::RecordingDataSetEvents>::Adopt(new fdtframe::RecordingDataSetEvents(log_));
        IConnectionPoint* point = nullptr;
        ASSERT_EQ(dataSet_->FindConnectionPoint(IQuamberDataSetEvents::Iid, &point), S_OK);
        DWORD cookie = 0;
        EXPECT_EQ(point->Advise(events_.Get(), &cookie), S_OK);
        point->Release();
    }

    CcChannelPtr channel_;
    std::vector<CcChannelPtr> otherChannels_;
    plat::com::ComPtr<fdtframe::RecordingDataSetEvents> events_;
};

// "bOARD0" matches the board Board0 without regard to case. While running, both names report the
// board's own spelling. After Stop the node name is empty and the effective name falls back to the
// data set's text. The slot time and baud rate from the configuration reach the board at Run.
TEST_F(Channel, RunBindsToTheBoardNamedInTheDataSetIgnoringCaseAndStopReleasesIt)
{
    dataSet_->SetBoardName(u"bOARD0");
    EXPECT_FALSE(Online());
    EXPECT_TRUE(channel_->Run());   // this call started it
    EXPECT_TRUE(Online());
    EXPECT_TRUE(Board0().IsRunning());
    EXPECT_EQ(Std(channel_->GetNodeName()), u"Board0");
    EXPECT_EQ(Std(channel_->GetEffectiveBoardName()), u"Board0");
    const TdtmBusParameters sent = Board0().Parameters();
    EXPECT_EQ(sent.SlotTime, dataSet_->GetConfiguration().SlotTime);
    EXPECT_EQ(sent.BaudRate, dataSet_->GetConfiguration().BaudRate);

    // A Run while already running returns false and does not restart the board, so Runs stays 1.
    EXPECT_FALSE(channel_->Run());   // already running: nothing happens
    EXPECT_EQ(Board0().Runs(), 1);

    channel_->Stop();
    EXPECT_FALSE(Online());
    EXPECT_FALSE(Board0().IsRunning());
    EXPECT_FALSE(Board0().Sink());
    EXPECT_EQ(Std(channel_->GetNodeName()), u"");
    EXPECT_EQ(Std(channel_->GetEffectiveBoardName()), u"bOARD0");
    // A second Stop does nothing, so Stops stays 1.
    channel_->Stop();   // already stopped
    EXPECT_EQ(Board0().Stops(), 1);
}

// One way Run can fail: the board name to set, what the fake I/O channel answers, and the HRESULT
// and error text the thrown exception must carry.
struct RunFailureCase {
    const char* name;
    std::u16string boardName;
    HRESULT ioResult;   // what the board's I/O channel answers
    HRESULT expected;
    std::u16string text;   // the error's text
};
// Prints only the case name, so gtest shows "EmptyBoardName" and the like instead of the struct's
// bytes.
void PrintTo(const RunFailureCase& c, std::ostream* os) { *os << c.name; }

class ChannelRunFailure : public Channel, public ::testing::WithParamInterface<RunFailureCase> {};

// After any failure the channel is offline, keeps no I/O channel and has left no sink on the
// board. A later Run with a valid name succeeds, which shows the failed Run cleared the changing
// flag.
TEST_P(ChannelRunFailure, LeavesTheChannelStoppedAndAbleToRunLater)
{
    const RunFailureCase& c = GetParam();
    dataSet_->SetBoardName(Cm(c.boardName));
    // S_OK injects no failure; in the first two cases Run fails on the board name before the I/O
    // channel is asked.
    Board0().FailRun(c.ioResult);
    try {
        channel_->Run();
        ADD_FAILURE() << "Run succeeded";
    } catch (const CCmException& e) {
        EXPECT_EQ(e.GetCode(), c.expected);
        EXPECT_EQ(Std(e.GetError()->GetText()), c.text);
    }
    EXPECT_FALSE(Online());
    EXPECT_FALSE(channel_->GetIOChannel());
    EXPECT_FALSE(Board0().Sink());

    Board0().FailRun(S_OK);
    dataSet_->SetBoardName(u"Board0");
    channel_->Run();   // changing was cleared
    EXPECT_TRUE(Online());
}

// For a refusing I/O channel its own code, E_ACCESSDENIED, passes through unchanged with an empty
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelRunFailure,
    ::testing::Values(
        RunFailureCase{"EmptyBoardName", u"", S_OK, HResult(0xC2000000), u"No board is set for channel Channel."},
        RunFailureCase{"UnknownBoard", u"Board9", S_OK, HResult(0xC2000001),
                       u"The board Board9 of channel Channel is not available."},
        RunFailureCase{"IoChannelRefuses", u"Board0", E_ACCESSDENIED, E_ACCESSDENIED, u""}),
    plat::testing::CaseName());

// Two DTMs name the same board, the second as "BOARD0". The second Run is refused with
// E_ACCESSDENIED and that channel stays offline, yet both channels report the duplicate. Renaming
// the other to Board1 clears it.
TEST_F(Channel, ASecondChannelOnTheSameBoardIsRefusedAndBothSeeTheDuplicate)
{
    AddOtherDtm(u"BOARD0");
    CcChannelPtr other = CcChannel::Create();
    other->Initialize(others_.back().Get());
    // Kept in otherChannels_ so TearDown stops it before channel_.
    otherChannels_.push_back(other);

    channel_->Run();
    EXPECT_EQ(CodeOf([&] { other->Run(); }), E_ACCESSDENIED);
    VARIANT_BOOL online = VARIANT_TRUE;
    EXPECT_EQ(other->IsOnline(&online), S_OK);
    EXPECT_EQ(online, VARIANT_FALSE);

    VARIANT_BOOL duplicate = VARIANT_FALSE;
    EXPECT_EQ(channel_->IsDuplicateBoardName(&duplicate), S_OK);
    EXPECT_EQ(duplicate, VARIANT_TRUE);
    EXPECT_EQ(other->IsDuplicateBoardName(&duplicate), S_OK);
    EXPECT_EQ(duplicate, VARIANT_TRUE);

    others_.back()->GetDataSet()->SetBoardName(u"Board1");
    EXPECT_EQ(channel_->IsDuplicateBoardName(&duplicate), S_OK);
    EXPECT_EQ(duplicate, VARIANT_FALSE);
    EXPECT_EQ(channel_->IsDuplicateBoardName(nullptr), E_POINTER);
    EXPECT_EQ(channel_->IsOnline(nullptr), E_POINTER);
}

// Before Run, CheckRunning throws 0xC2000002. The probe runs inside the fake board's Run and Stop,
// while the channel is changing state. There CheckRunning, a nested Run and a nested Stop all fail
// with CM_E_WRONG_RUN_STATE: 3 calls in each of 2 transitions give 6 codes.
TEST_F(Channel, WhileRunOrStopWaitsForTheIoChannelEverythingElseIsRefused)
{
    EXPECT_EQ(CodeOf([&] { CcChannelTestAccess::CheckRunning(*channel_); }), HResult(0xC2000002));

    std::vector<HRESULT> during;
    auto probe = [&] {
        during.push_back(CodeOf([&] { CcChannelTestAccess::CheckRunning(*channel_); }));
        during.push_back(CodeOf([&] { channel_->Run(); }));
        during.push_back(CodeOf([&] { channel_->Stop(); }));
    };
    Board0().OnRun(probe);
    channel_->Run();
    // Cleared so that later board runs, including the Stop in TearDown's path, do not call the
    // probe again.
    Board0().OnRun(nullptr);
    CcChannelTestAccess::CheckRunning(*channel_);   // running now

    Board0().OnStop(probe);
    channel_->Stop();
    Board0().OnStop(nullptr);
    EXPECT_EQ(during, std::vector<HRESULT>(6, CM_E_WRONG_RUN_STATE));
    EXPECT_FALSE(Online());
}

TEST_F(Channel, StopAnswersOutstandingWorkOnlyOnceTheIoChannelHasStopped)
{
    std::vector<std::string> answers;
    channel_->Run();
    CcChannelTestAccess::AddConnection(*channel_, CCmRef<CcConnection>(new CountingConnection(answers)));
    CcChannelTestAccess::AddConnect(*channel_, CCmRef<CcTransaction>(new CountingTransaction(4, answers)));
    CcChannelTestAccess::AddRead(*channel_, CCmRef<CcTransaction>(new CountingTransaction(5, answers)));

    // A refused stop keeps the channel running with all it holds.
    Board0().FailStop(E_FAIL);
    // The board's failed stop surfaces as E_FAIL from Stop, and nothing is answered yet.
    EXPECT_EQ(CodeOf([&] { channel_->Stop(); }), E_FAIL);
    EXPECT_TRUE(Online());
    EXPECT_TRUE(channel_->GetIOChannel());
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(CcChannelTestAccess::Held(*channel_), 3u);

    // While the I/O channel stops (and ends its requests) the work is still held.
    ULONG heldDuringStop = 0;
    // Runs inside the board's stop, so the count it sees shows the work is still held while the
    // I/O channel ends its requests.
    Board0().OnStop([&] { heldDuringStop = CcChannelTestAccess::Held(*channel_); });
    channel_->Stop();
    EXPECT_EQ(heldDuringStop, 3u);
    EXPECT_FALSE(Online());
    EXPECT_EQ(CcChannelTestAccess::Held(*channel_), 0u);
    // With one item per map, the order shows the connect transactions are answered first, then the
    // reads, then the connections.
    EXPECT_EQ(answers, (std::vector<std::string>{"transaction 4", "transaction 5", "connection"}));
}

// Ids start at 1 and step by one. After 2147483647 the next id is 1, so neither 0 nor a negative
// id is handed out.
TEST_F(Channel, TransactionIdsRunFromOneAndWrapToOne)
{
    EXPECT_EQ(CcChannelTestAccess::NextTransactionId(*channel_), 1);
    EXPECT_EQ(CcChannelTestAccess::NextTransactionId(*channel_), 2);
    CcChannelTestAccess::SetNextTransactionId(*channel_, std::numeric_limits<LONG>::max());
    EXPECT_EQ(CcChannelTestAccess::NextTransactionId(*channel_), 2147483647);
    EXPECT_EQ(CcChannelTestAccess::NextTransactionId(*channel_), 1);
}

// Completions for ids the channel never issued (77 and 78) are dropped, and the channel stays
// online. The bus error -2 is not dropped: it yields one UserDialog once the event thread has run.
TEST_F(Channel, ReportsOfTheIoChannelForUnknownIdsAreDropped)
{
    channel_->Run();
    CCmRef<CioResponseSink> sink = Board0().Sink();
    ASSERT_TRUE(sink);
    sink->ReadComplete(77, S_OK, 0, 0, 0, 0, CCmByteBuffer());
    sink->ConnectComplete(78, E_ABORT, 0, 0, 0, 0, 0);
    sink->NotifyBusError(-2);
    EXPECT_TRUE(Online());
    // The bus error's message is shown from the event thread.
    evtest::DrainEventThread();
    EXPECT_EQ(log_.Count("UserDialog"), 1u);
}

// Pairs a setter taking (context, value) and a getter with the TdsBusParameters field they map to,
// so one test body covers ten bus parameters.
struct BusSetterCase {
    const char* name;
    HRESULT (CcChannel::*set)(ULONG, LONG);
    HRESULT (CcChannel::*get)(LONG*);
    LONG TdsBusParameters::*field;
    LONG value;
};
void PrintTo(const BusSetterCase& c, std::ostream* os) { *os << c.name; }

class ChannelBusSetter : public Channel, public ::testing::WithParamInterface<BusSetterCase> {};

// Context 0: the setter's own context, ended with one DataSetModified; the
// value is stored as given, whatever its range.
TEST_P(ChannelBusSetter, StoresTheValueUncheckedInAContextOfItsOwn)
{
    const BusSetterCase& c = GetParam();
    AdviseDataSet();
    const TdsBusParameters before = dataSet_->GetConfiguration();
    EXPECT_EQ(((*channel_).*c.set)(0, c.value), S_OK);
    TdsBusParameters expected = before;
    // The expected configuration differs from the old one only in this field, so the check also
    // proves the setter changed nothing else.
    expected.*c.field = c.value;
    EXPECT_EQ(dataSet_->GetConfiguration(), expected);
    LONG read = 0;
    EXPECT_EQ(((*channel_).*c.get)(&read), S_OK);
    EXPECT_EQ(read, c.value);
    EXPECT_EQ(log_.Count("DataSetModified"), 1u);
    // A null out pointer is refused with E_POINTER rather than written through.
    EXPECT_EQ(((*channel_).*c.get)(nullptr), E_POINTER);
}

// Values such as SlotTime -5 and MaxDelay 70000 show the setters store values without a range
// check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelBusSetter,
    ::testing::Values(
        BusSetterCase{"MasterAddress", &CcChannel::SetMasterAddress, &CcChannel::get_MasterAddress,
                      &TdsBusParameters::MasterAddress, 200},
        BusSetterCase{"HighestAddress", &CcChannel::SetHighestAddress, &CcChannel::get_HighestAddress,
                      &TdsBusParameters::HighestAddress, 12},
        BusSetterCase{"MaxRetryCount", &CcChannel::SetMaxRetryCount, &CcChannel::get_MaxRetryCount,
                      &TdsBusParameters::MaxRetryCount, 9},
        BusSetterCase{"GapUpdateRate", &CcChannel::SetGapUpdateRate, &CcChannel::get_GapUpdateRate,
                      &TdsBusParameters::GapUpdateRate, 33},
        BusSetterCase{"SlotTimeNegative", &CcChannel::SetSlotTime, &CcChannel::get_SlotTime,
                      &TdsBusParameters::SlotTime, -5},
        BusSetterCase{"QuietTime", &CcChannel::SetQuietTime, &CcChannel::get_QuietTime, &TdsBusParameters::QuietTime,
                      7},
        BusSetterCase{"TargetRotationTime", &CcChannel::SetTargetRotationTime, &CcChannel::get_TargetRotationTime,
                      &TdsBusParameters::TargetRotationTime, 123456},
        BusSetterCase{"SetupTime", &CcChannel::SetSetupTime, &CcChannel::get_SetupTime, &TdsBusParameters::SetupTime,
                      2},
        BusSetterCase{"MinDelay", &CcChannel::SetMinDelay, &CcChannel::get_MinDelay, &TdsBusParameters::MinDelay, 11},
        BusSetterCase{"MaxDelay", &CcChannel::SetMaxDelay, &CcChannel::get_MaxDelay, &TdsBusParameters::MaxDelay,
                      70000}),
    plat::testing::CaseName());

TEST_F(Channel, ASetterInsideTheCallersContextLeavesItOpen)
{
    AdviseDataSet();
    // Opens a context whose id the setters join, so their changes raise no event until EndChanges.
    const ULONG context = dataSet_->BeginChanges(false);
    EXPECT_EQ(channel_->SetBaudRate(context, ioBaudRate12m), S_OK);
    EXPECT_EQ(channel_->SetScanStartAddress(context, 200), S_OK);
    EXPECT_EQ(dataSet_->GetConfiguration().BaudRate, ioBaudRate12m);
    EXPECT_EQ(dataSet_->GetScanStartAddress(), 200);
    EXPECT_EQ(log_.Count("DataSetModified"), 0u);
    dataSet_->EndChanges(context, false);
    EXPECT_EQ(log_.Count("DataSetModified"), 1u);

    // Context 0 for the puts too.
    CCmBstr name(CCmString(u"Board3"));
    // Each put opens and ends its own context: three puts after the one event above give 4
    // DataSetModified entries.
    EXPECT_EQ(channel_->put_BoardName(name), S_OK);
    EXPECT_EQ(channel_->put_ScanEndAddress(100), S_OK);
    EXPECT_EQ(channel_->put_BaudRate(ioBaudRate1m5), S_OK);
    EXPECT_EQ(log_.Count("DataSetModified"), 4u);
    EXPECT_EQ(Std(dataSet_->GetBoardName()), u"Board3");
    EXPECT_EQ(dataSet_->GetScanEndAddress(), 100);
    // Starts at another rate, so the check proves get_BaudRate overwrote it.
    TioBaudRate rate = ioBaudRate9k6;
    EXPECT_EQ(channel_->get_BaudRate(&rate), S_OK);
    EXPECT_EQ(rate, ioBaudRate1m5);
}

// With the data set externally locked, the setter's own context cannot lock and the call returns
// DS_E_EXTERNAL_LOCK. Error info is declared for IQuamberChannel3 but not for IQuamberChannel4,
// and it names IQuamberChannel. The same call succeeds after unlocking, which shows the failed
// call left no context open.
TEST_F(Channel, AFailingSetterStillEndsItsOwnContextAndSetsErrorInformation)
{
    dataSet_->ExternalLock();   // the own context cannot lock
    EXPECT_EQ(channel_->SetSlotTime(0, 100), DS_E_EXTERNAL_LOCK);
    ISupportErrorInfo* support = nullptr;
    // The cast gives QueryInterface the void** its signature takes.
    ASSERT_EQ(channel_->QueryInterface(ISupportErrorInfo::Iid, reinterpret_cast<void**>(&support)), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IQuamberChannel3::Iid), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IQuamberChannel4::Iid), S_FALSE);
    support->Release();
    IErrorInfo* info = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    GUID iid{};
    info->GetGUID(&iid);
    EXPECT_EQ(iid, IQuamberChannel::Iid);
    info->Release();
    dataSet_->ExternalUnlock();
    EXPECT_EQ(channel_->SetSlotTime(0, 100), S_OK);   // no context left open
}

TEST_F(Channel, InitializeWithoutAGateKeepsNothingAndPathNamesTheChannel)
{
    // The path is the system tag followed by "/Channel".
    EXPECT_EQ(Std(channel_->GetPath()), std::u16string(fdtframe::kSystemTag) + u"/Channel");
    CcChannelPtr loose = CcChannel::Create();
    // Initialize(nullptr) throws E_POINTER and keeps no data set. Run and get_SlotTime on that
    // channel then fail with E_POINTER as well.
    EXPECT_EQ(CodeOf([&] { loose->Initialize(nullptr); }), E_POINTER);
    EXPECT_FALSE(loose->GetDataSet());
    EXPECT_EQ(CodeOf([&] { loose->Run(); }), E_POINTER);
    LONG value = 0;
    EXPECT_EQ(loose->get_SlotTime(&value), E_POINTER);
}

} // namespace
