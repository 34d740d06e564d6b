// The audit trail: the frame transaction, the items' documents, writes at
// once and through the event thread.
#include "Quamber/Core/tests/CoreTestSupport.h"

#include "Platform/Win32/Threads.h"
#include "Quamber/Communication/EvManager.h"

#include <gtest/gtest.h>

namespace {

using namespace coretest;
using fdtframe::Behaviour;
using fdtframe::FrameInterface;

// The logger and each container that Connect makes share one lock; the frame's calls are recorded
// in log_ for the checks.
class Logger : public fdtframe::TestFrame {
protected:
    void SetUp() override
    {
        // Runs first because it provides languageFile_ and frame_, which the logger and its
        // containers need.
        TestFrame::SetUp();
        localization_ = new ClLocalization(FixtureLocalizer(languageFile_), kDefaultLanguageId);
        lock_ = new CCmCriticalSection;
        logger_ = new CdtmLogger(lock_, localization_);
    }
    void TearDown() override
    {
        // The logger is released before the frame is torn down, so it lets go of its container
        // while the frame still exists.
        logger_ = nullptr;
        TestFrame::TearDown();
    }

    void Connect()
    {
        // Each call hands the logger a new container on the test frame. A new container makes the
        // logger try again to start a trail that is still requested, as the refused-start test
        // shows.
        logger_->SetContainer(new CdtmContainer(lock_, fdtframe::kSystemTag, frame_.Get(), DtmSchemaSet()));
    }

    // Wraps raw items in references so the array owns them; a null pointer becomes a null entry.
    static CdtmAuditTrailItems Items(std::initializer_list<CdtmAuditTrailItem*> items)
    {
        CdtmAuditTrailItems array;
        for (auto* item : items)
            array.Append(CCmRef<CdtmAuditTrailItem>(item));
        return array;
    }

    CCmRef<ClLocalization> localization_;
    CCmRef<ICmLockable> lock_;
    CCmRef<CdtmLogger> logger_;
};

// Start and stop reach the frame once each: a second Start while the transaction is open and a
// second Stop after it closed do nothing. A write with no open transaction is dropped, not queued,
// so reopening sends no event.
TEST_F(Logger, ARequestedTrailOpensTheFramesTransactionOnceAndClosesIt)
{
    Connect();
    EXPECT_EQ(log_.Count("OnStartTransaction"), 0u);
    logger_->StartAuditTrail();
    logger_->StartAuditTrail();
    EXPECT_EQ(log_.Count("OnStartTransaction"), 1u);
    EXPECT_TRUE(logger_->IsAuditTrailOpen());
    logger_->SyncWriteAuditTrailText(u"one");
    logger_->StopAuditTrail();
    logger_->StopAuditTrail();
    EXPECT_EQ(log_.Count("OnEndTransaction"), 1u);
    EXPECT_FALSE(logger_->IsAuditTrailOpen());
    logger_->SyncWriteAuditTrailText(u"dropped");   // no transaction: not kept for later
    logger_->StartAuditTrail();
    EXPECT_EQ(log_.Count("OnAuditTrailEvent"), 1u);
}

// Without the interface the trail counts as started but never opens. Writes are skipped without an
// error message to the frame.
TEST_F(Logger, AFrameWithoutTheAuditTrailInterfaceGetsNoTransactionAndNoItems)
{
    frame_->Set(FrameInterface::AuditTrail, Behaviour::Absent);
    Connect();
    logger_->StartAuditTrail();
    EXPECT_TRUE(logger_->IsAuditTrailStarted());
    logger_->SyncWriteAuditTrailText(u"skipped");
    EXPECT_FALSE(logger_->IsAuditTrailOpen());
    EXPECT_TRUE(log_.CallsOf("OnStartTransaction").empty());
    EXPECT_TRUE(log_.CallsOf("OnAuditTrailEvent").empty());
    EXPECT_TRUE(log_.CallsOf("OnErrorMessage").empty());
}

// A refused start reports its text once and leaves the trail requested but closed. Another Start
// does not ask again, but a new container does. A failing end leaves the trail open and reports
// its own text.
TEST_F(Logger, ARefusedStartSendsTheFrameTheErrorTextAndIsTriedAgainWithTheNextContainer)
{
    frame_->Set(FrameInterface::AuditTrail, Behaviour::Refusing);
    Connect();
    logger_->StartAuditTrail();
    EXPECT_FALSE(logger_->IsAuditTrailOpen());
    const auto errors = log_.CallsOf("OnErrorMessage");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].arguments[1], u"The frame application refused to start the audit trail.");
    logger_->StartAuditTrail();   // still requested: nothing new
    EXPECT_EQ(log_.Count("OnStartTransaction"), 1u);

    frame_->Set(FrameInterface::AuditTrail, Behaviour::Present);
    Connect();
    EXPECT_EQ(log_.Count("OnStartTransaction"), 2u);
    EXPECT_TRUE(logger_->IsAuditTrailOpen());

    frame_->Set(FrameInterface::AuditTrail, Behaviour::Failing);
    logger_->StopAuditTrail();
    EXPECT_TRUE(logger_->IsAuditTrailOpen());
    EXPECT_EQ(log_.CallsOf("OnErrorMessage").back().arguments[1],
              u"The frame application refused to end the audit trail.");
}

TEST_F(Logger, AVariableItemWritesItsNameAndBothValues)
{
    Connect();
    logger_->StartAuditTrail();
    logger_->SyncWriteAuditTrail(Items({new CdtmAuditTrailVariableItem(u"Channel:baudrate", u"93.75kBit/s", u"12MBit/s"),
                                        new CdtmAuditTrailFunctionItem(u"done")}));
    // One synchronous write becomes one frame event whose document holds every item, in the order
    // given.
    const auto events = log_.CallsOf("OnAuditTrailEvent");
    ASSERT_EQ(events.size(), 1u);
    const std::u16string& xml = events[0].xml;
    EXPECT_NE(xml.find(u"<AuditTrailEvent><AuditTrailVariableEvent fdt:name=\"Channel:baudrate\">"
                       u"<ChangedFrom><AuditTrailVariable fdt:display=\"93.75kBit/s\"/></ChangedFrom>"
                       u"<ChangedTo><AuditTrailVariable fdt:display=\"12MBit/s\"/></ChangedTo>"
                       u"</AuditTrailVariableEvent></AuditTrailEvent>"),
              std::u16string::npos)
        << plat::Utf16ToUtf8(xml);
    EXPECT_NE(xml.find(u"<AuditTrailFunctionEvent fdt:display=\"done\"/>"), std::u16string::npos);

    // An empty array still sends a document that holds only the root element.
    logger_->SyncWriteAuditTrail(CdtmAuditTrailItems());   // the root alone
    EXPECT_EQ(log_.Count("OnAuditTrailEvent"), 2u);
    logger_->SyncWriteAuditTrail(Items({nullptr}));   // E_POINTER, only traced
    // The null item abandons the whole write, so the valid state is unchanged and no event is
    // added.
    EXPECT_EQ(log_.Count("OnAuditTrailEvent"), 2u);
}

// Asynchronous writes go through the event thread. The write made before any event manager runs is
// lost, so only three events arrive. After Startup they arrive in order, all on one thread other
// than the test's.
TEST_F(Logger, AsynchronousWritesArriveOnTheEventThreadInOrder)
{
    Connect();
    logger_->StartAuditTrail();
    logger_->AsyncWriteAuditTrail(Items({new CdtmAuditTrailFunctionItem(u"lost")}));   // no event thread
    CCmRef<CevManager> events(new CevManager);
    events->Startup();
    for (const char16_t* text : {u"first", u"second", u"third"})
        logger_->AsyncWriteAuditTrail(Items({new CdtmAuditTrailFunctionItem(text)}));
    // Waits for all three before Shutdown, so the queue has been served before the event thread
    // stops.
    ASSERT_TRUE(log_.WaitFor("OnAuditTrailEvent", 3));
    events->Shutdown();
    const auto written = log_.CallsOf("OnAuditTrailEvent");
    ASSERT_EQ(written.size(), 3u);
    const char16_t* texts[] = {u"first", u"second", u"third"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(written[i].xml.find(texts[i]), std::u16string::npos);
        EXPECT_NE(written[i].threadId, GetCurrentThreadId());
        EXPECT_EQ(written[i].threadId, written[0].threadId);
    }
}

// TLQ log messages never reach the frame's LogEvent, whether written at once or through the event
// thread; they only show in the trace.
TEST_F(Logger, TlqLogWritesOnlyTrace)
{
    cmtest::EnabledTrace trace;
    Connect();
    logger_->SetUser(new CdtmUser(lock_, TdtmUserInformation{}));
    logger_->SyncWriteTLQLog(u"DTM", DTM_LOG_ERROR, u"message", u"");
    EXPECT_EQ(log_.Count("LogEvent"), 0u);
    EXPECT_NE(cmtest::TraceText().find("SyncWriteTLQLog"), std::string::npos);

    // The asynchronous write does the same on the event thread.
    CCmRef<CevManager> events(new CevManager);
    events->Startup();
    logger_->AsyncWriteTLQLog(u"DTM", DTM_LOG_ERROR, u"message", u"");
    events->Shutdown();
    EXPECT_EQ(log_.Count("LogEvent"), 0u);
    EXPECT_NE(cmtest::TraceText().find("WLG"), std::string::npos);
}

} // namespace
