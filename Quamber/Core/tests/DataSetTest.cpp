// The data set: new and cleared contents, modification contexts with their
// audit items and events, the local lock at the frame, the external lock,
// the default board name and the COM surface.
#include "Quamber/Core/tests/DataSetSupport.h"

#include "Quamber/Core/DtmInformation.h"

#include "Platform/Com/ErrorInfo.h"

#include <gtest/gtest.h>

namespace {

using namespace coretest;
using fdtframe::Behaviour;
using fdtframe::FrameInterface;

// Adds a recording event sink to the data-set fixture. Its calls go into log_, where the tests
// count them together with the frame's calls.
class DataSet : public DataSetTest {
protected:
    // Advises a recording sink on the data set's events.
    void Advise(CdsDataSet& dataSet)
    {
        // Adopt takes over the reference that new creates, so the sink is freed together with
        // events_.
        events_ = plat::com::ComPtr<fdtframe::RecordingDataSetEvents>::Adopt(new fdtframe::RecordingDataSetEvents(log_));
        IConnectionPoint* point = nullptr;
        // An ASSERT failing here returns only from Advise. The test goes on, and its counts then
        // fail.
        ASSERT_EQ(dataSet.FindConnectionPoint(IQuamberDataSetEvents::Iid, &point), S_OK);
        DWORD cookie = 0;
        // The cookie is not kept. The sink stays connected for the rest of the test.
        EXPECT_EQ(point->Advise(events_.Get(), &cookie), S_OK);
        // Releases the reference that FindConnectionPoint handed out.
        point->Release();
    }

    plat::com::ComPtr<fdtframe::RecordingDataSetEvents> events_;
};

TEST_F(DataSet, ANewDataSetHasTheDtmsNamesTheFirstFreeBoardAndTheDefaultRow)
{
    // New fills in the DTM's names and picks the first board that no other DTM object uses; here
    // that is Board0.
    CdsDataSetPtr d = NewDataSet();
    EXPECT_EQ(Std(d->GetDeviceTag()), u"Quamber");
    EXPECT_EQ(Std(d->GetChannelId()), u"Channel");
    EXPECT_EQ(Std(d->GetChannelTag()), u"Channel");
    EXPECT_EQ(Std(d->GetBoardName()), u"Board0");
    EXPECT_EQ(d->GetConfiguration(), GetDefaultBusParameters(ioBaudRate93k75));
    EXPECT_EQ(d->GetScanStartAddress(), 0);
    EXPECT_EQ(d->GetScanEndAddress(), 126);
    EXPECT_FALSE(d->IsAuditTrailEnabled());
    // A new data set counts as modified until a Store with clear-dirty.
    EXPECT_TRUE(d->IsModified());
}

TEST_F(DataSet, ClearEmptiesTheNamesButKeepsTheChannelTagAndTheModifiedFlag)
{
    CdsDataSetPtr d = NewDataSet();
    d->SetChannelTag(u"Line 4");
    TdsBusParameters bus = GetDefaultBusParameters(ioBaudRate12m);
    d->SetConfiguration(bus);
    d->SetScanStartAddress(5);
    d->EnableAuditTrail();
    // Clear resets everything except the channel tag and the modified flag, which the assertions
    // below check one by one.
    d->Clear();
    EXPECT_EQ(Std(d->GetDeviceTag()), u"");
    EXPECT_EQ(Std(d->GetChannelId()), u"");
    EXPECT_EQ(Std(d->GetBoardName()), u"");
    EXPECT_EQ(Std(d->GetChannelTag()), u"Line 4");
    EXPECT_EQ(d->GetConfiguration(), GetDefaultBusParameters(ioBaudRate93k75));
    EXPECT_EQ(d->GetScanStartAddress(), 0);
    EXPECT_EQ(d->GetScanEndAddress(), 126);
    EXPECT_FALSE(d->IsAuditTrailEnabled());
    // Clearing also turns off the logger's audit trail, not just the data set's switch.
    EXPECT_FALSE(environment_->GetLogger()->IsAuditTrailStarted());
    EXPECT_TRUE(d->IsModified());
}

// Context numbers count up from 1, and a failed begin still uses up a number. A second begin while
// one is open gives E_FAIL. Ending with 0 gives E_INVALIDARG, and ending with a number that is not
// the open one gives E_FAIL; neither closes the open context.
TEST_F(DataSet, ContextNumbersAreNeverReusedAndOnlyOneContextIsOpen)
{
    CdsDataSetPtr d = NewDataSet();
    EXPECT_EQ(d->BeginChanges(false), 1u);
    EXPECT_EQ(CodeOf([&] { d->BeginChanges(false); }), E_FAIL);
    EXPECT_EQ(CodeOf([&] { d->EndChanges(0, false); }), E_INVALIDARG);
    EXPECT_EQ(CodeOf([&] { d->EndChanges(7, false); }), E_FAIL);
    d->EndChanges(1, false);   // still open after the refusals
    d->ExternalLock();
    // A locked begin during the external lock takes number 2 and is closed again right away. The
    // next context is therefore 3, and ending 2 fails.
    EXPECT_EQ(CodeOf([&] { d->BeginChanges(true); }), DS_E_EXTERNAL_LOCK);   // takes number 2, closes it
    d->ExternalUnlock();
    EXPECT_EQ(d->BeginChanges(false), 3u);
    EXPECT_EQ(CodeOf([&] { d->EndChanges(2, false); }), E_FAIL);
    d->EndChanges(3, false);
}

TEST_F(DataSet, EveryContextEndFiresDataSetModifiedAlsoWithoutChanges)
{
    CdsDataSetPtr d = NewDataSet();
    Advise(*d);
    // An unlocked context with no changes still fires DataSetModified once when it ends. It does
    // not ask the frame for a lock.
    d->EndChanges(d->BeginChanges(false), false);
    d->SetBoardName(u"Board7");   // a setter alone fires nothing
    EXPECT_EQ(log_.Count("DataSetModified"), 1u);
    EXPECT_EQ(log_.Count("LockDataSet"), 0u);
}

TEST_F(DataSet, ALockedChangeIsAuditedSavedStoredAndLoadedBack)
{
    CdsDataSetPtr d = NewDataSet();
    Advise(*d);
    d->EnableAuditTrail();
    // The trail has to be open before the context begins, or no audit item would be written.
    ASSERT_TRUE(environment_->GetLogger()->IsAuditTrailOpen());
    TdsBusParameters bus = d->GetConfiguration();
    bus.BaudRate = ioBaudRate1m5;
    // Changed outside any context, so 1,5MBit/s becomes the old value that the context's change is
    // compared with.
    d->SetConfiguration(bus);

    // A locked context asks the frame for its lock as soon as it begins.
    const ULONG context = d->BeginChanges(true);
    EXPECT_EQ(log_.Count("LockDataSet"), 1u);
    bus.BaudRate = ioBaudRate12m;
    d->SetConfiguration(bus);
    d->EndChanges(context, true);

    // The audit item can arrive after EndChanges returns, so the test waits for one call instead
    // of counting.
    ASSERT_TRUE(log_.WaitFor("OnAuditTrailEvent", 1));
    const std::u16string audit = log_.CallsOf("OnAuditTrailEvent")[0].xml;
    EXPECT_NE(audit.find(u"Channel:baudrate"), std::u16string::npos);
    EXPECT_NE(audit.find(u"1,5MBit/s"), std::u16string::npos);
    EXPECT_NE(audit.find(u"12MBit/s"), std::u16string::npos);
    // Only parameters whose value differs between begin and end are listed. The address was not
    // touched.
    EXPECT_EQ(audit.find(u"Channel:address"), std::u16string::npos);   // the one change only
    EXPECT_EQ(log_.Count("DataSetModified"), 1u);
    // Ending the locked context fires DataSetModified once and asks the frame once to save.
    EXPECT_EQ(log_.Count("SaveRequest"), 1u);

    // The frame saves: the record, then the new document, then the unlock.
    log_.Clear();
    CCmComPtr<IStream> stream = EmptyStream();
    d->Store(stream.Get(), true);
    // Store with clear-dirty first reports the new parameter document, then hands the frame lock
    // back, in this order.
    EXPECT_EQ(log_.Methods(), (std::vector<std::string>{"OnParameterChanged", "UnlockDataSet"}));
    const std::vector<uint8_t> bytes = BytesOf(stream.Get());
    // 77 fixed bytes plus 2 × (7 + 7 + 6 + 7) for the default names = 131 bytes.
    EXPECT_EQ(bytes.size(), 77u + 2 * (7 + 7 + 6 + 7));   // Quamber, Channel, Board0, Channel
    EXPECT_FALSE(d->IsModified());

    CdsDataSetPtr loaded = CdsDataSet::Create();
    loaded->SetEnvironment(environment_);
    loaded->Load(StreamOf(bytes).Get());
    EXPECT_EQ(loaded->GetConfiguration(), bus);
    EXPECT_EQ(Std(loaded->GetBoardName()), u"Board0");
    EXPECT_TRUE(loaded->IsAuditTrailEnabled());
    EXPECT_TRUE(frame_->XmlErrors().empty());
}

// Local locks are counted. Only the first one locks the frame, and only the unlock that brings the
// count to zero asks for a save. The frame lock stays held until a clear-dirty Store gives it
// back, and a later Store has no lock left to release.
TEST_F(DataSet, TwoLocalLocksLockTheFrameOnceAndTheLastUnlockAsksForTheSave)
{
    CdsDataSetPtr d = NewDataSet();
    d->LocalLock();
    d->LocalLock();
    d->LocalUnlock();
    EXPECT_EQ(log_.Count("SaveRequest"), 0u);
    d->LocalUnlock();
    EXPECT_EQ(log_.Count("LockDataSet"), 1u);
    EXPECT_EQ(log_.Count("SaveRequest"), 1u);
    EXPECT_EQ(log_.Count("UnlockDataSet"), 0u);
    d->LocalLock();   // the frame lock is still held: only counted
    d->LocalUnlock();
    EXPECT_EQ(log_.Count("LockDataSet"), 1u);
    d->Store(EmptyStream().Get(), true);
    EXPECT_EQ(log_.Count("UnlockDataSet"), 1u);
    d->Store(EmptyStream().Get(), true);   // nothing left to release
    EXPECT_EQ(log_.Count("UnlockDataSet"), 1u);
}

TEST_F(DataSet, LockFailuresLeaveTheCountAsItWas)
{
    CdsDataSetPtr d = NewDataSet();
    // Unlocking with a count of zero gives E_UNEXPECTED.
    EXPECT_EQ(CodeOf([&] { d->LocalUnlock(); }), E_UNEXPECTED);
    frame_->Set(FrameInterface::Container, Behaviour::Refusing);
    // A refusing frame gives DS_E_LOCK_REFUSED. The unlock that follows still gives E_UNEXPECTED,
    // so the count stayed at zero.
    EXPECT_EQ(CodeOf([&] { d->LocalLock(); }), DS_E_LOCK_REFUSED);
    EXPECT_EQ(CodeOf([&] { d->LocalUnlock(); }), E_UNEXPECTED);
    frame_->Set(FrameInterface::Container, Behaviour::Failing, HResult(0x80040005));
    // A failing frame's own HRESULT is passed through unchanged.
    EXPECT_EQ(CodeOf([&] { d->LocalLock(); }), HResult(0x80040005));
    frame_->Set(FrameInterface::Container, Behaviour::Present);
    d->LocalLock();   // no flag was left behind
    d->LocalUnlock();
}

TEST_F(DataSet, TheExternalLockBlocksLocalLocksAndFiresOncePerChange)
{
    CdsDataSetPtr d = NewDataSet();
    Advise(*d);
    d->ExternalLock();
    // The second lock changes nothing, so it fires no event. ExternalLockChanged fires only when
    // the state flips.
    d->ExternalLock();
    EXPECT_EQ(log_.Count("ExternalLockChanged"), 1u);
    VARIANT_BOOL locked = VARIANT_FALSE;
    EXPECT_EQ(d->get_ExternalLock(&locked), S_OK);
    EXPECT_EQ(locked, VARIANT_TRUE);
    // The local lock is refused before the frame is asked, as the LockDataSet count of 0 shows.
    EXPECT_EQ(CodeOf([&] { d->LocalLock(); }), DS_E_EXTERNAL_LOCK);
    EXPECT_EQ(log_.Count("LockDataSet"), 0u);
    d->ExternalUnlock();
    d->ExternalUnlock();
    EXPECT_EQ(log_.Count("ExternalLockChanged"), 2u);
    EXPECT_EQ(d->get_ExternalLock(&locked), S_OK);
    EXPECT_EQ(locked, VARIANT_FALSE);
    // After the external unlock, local locking works again.
    d->LocalLock();
    d->LocalUnlock();
}

TEST_F(DataSet, AFrameThatRefusesTheUnlockAfterASaveIsToldAndAskedAgainNextTime)
{
    CdsDataSetPtr d = NewDataSet();
    d->LocalLock();
    d->LocalUnlock();
    frame_->Set(FrameInterface::Container, Behaviour::Refusing);
    // The refused unlock is reported to the frame as an error message, using the resolved
    // cannot_unlock_dataset text. Store itself does not fail.
    d->Store(EmptyStream().Get(), true);
    const auto errors = log_.CallsOf("OnErrorMessage");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].arguments[1], Std(environment_->ResolveTextKey(u"cannot_unlock_dataset")));
    frame_->Set(FrameInterface::Container, Behaviour::Present);
    d->Store(EmptyStream().Get(), true);
    // The frame lock counts as still held, so the next Store asks again. The count of 2 is the
    // refused call plus the one that was accepted.
    EXPECT_EQ(log_.Count("UnlockDataSet"), 2u);
}

TEST_F(DataSet, TheExternalLockPropertyReportsANullPointerWithTheDataSetsErrorInformation)
{
    CdsDataSetPtr d = NewDataSet();
    // The null out-pointer is refused with E_POINTER, and an error object is set on the thread.
    EXPECT_EQ(d->get_ExternalLock(nullptr), E_POINTER);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR source = nullptr;
    info->GetSource(&source);
    // The error source names the data set's COM class.
    EXPECT_EQ(fdtframe::Text(source), u"Quamber.DataSet");
    SysFreeString(source);
    info->Release();
    EXPECT_EQ(d->InterfaceSupportsErrorInfo(IQuamberDataSet::Iid), S_OK);
    // Error information is declared for the data-set interface but not for the event interface.
    EXPECT_EQ(d->InterfaceSupportsErrorInfo(IQuamberDataSetEvents::Iid), S_FALSE);
}

TEST_F(DataSet, ASinkWithoutTheEventInterfaceCannotConnect)
{
    CdsDataSetPtr d = NewDataSet();
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(d->FindConnectionPoint(IQuamberDataSetEvents::Iid, &point), S_OK);
    auto wrong = plat::com::ComPtr<fdtframe::RecordingGateEvents>::Adopt(new fdtframe::RecordingGateEvents(log_));
    DWORD cookie = 0;
    // The connection point refuses a sink that does not implement IQuamberDataSetEvents.
    EXPECT_EQ(point->Advise(wrong.Get(), &cookie), CONNECT_E_CANNOTCONNECT);
    point->Release();
}

TEST_F(DataSet, TheDefaultBoardIsTheFirstThatNoOtherDtmUsesIgnoringCase)
{
    // BOARD0 matches Board0 ignoring case. The name comes back empty, not as another board, so the
    // plain fixture offers no second free board.
    AddOtherDtm(u"BOARD0");
    EXPECT_EQ(Std(NewDataSet()->GetBoardName()), u"");
}

// Repeats the fixture's setup but installs a fake I/O manager with three boards before the first
// DTM object is created. TearDown is inherited from the fixture.
class DataSetBoards : public DataSetTest {
protected:
    void SetUp() override
    {
        // The manager is taken at the first DTM object's start.
        RuntimeTest::SetUp();
        CmToolkitInitialize();
        // Resetting first means the earlier scope is gone before the new one is built.
        io_.reset();
        io_ = std::make_unique<fdtframe::FakeIoManagerScope>(
            CCmRef<fdtframe::FakeIoManager>(new fdtframe::FakeIoManager({u"Board0", u"Board1", u"Board2"})));
        plat::win32::SetModuleResources(module_, QuamberModuleResources());
        gate_ = NewGate();
        ASSERT_TRUE(gate_);
        gateObject_ = LastGate();
        environment_ = Gate()->GetEnvironment();
        Configure(*environment_);
    }
};

TEST_F(DataSetBoards, UsedBoardsAreSkippedAndDuplicatesCountOnce)
{
    AddOtherDtm(u"board0");
    AddOtherDtm(u"Board0");
    AddOtherDtm(u"");
    // board0 and Board0 both take Board0, and the empty name takes nothing, so Board1 is the first
    // free board.
    EXPECT_EQ(Std(NewDataSet()->GetBoardName()), u"Board1");
    // Collecting keeps duplicates and the empty name. With nullptr, nothing is excluded, so the
    // result is the three other names plus the fixture's own Board1, which comes first.
    const CCmArray<CCmString> used = CollectUsedBoardNames(nullptr);
    ASSERT_EQ(used.GetCount(), 4u);   // the fixture's own data set too
    EXPECT_EQ(Std(used.GetAt(0)), u"Board1");
    // Passing the fixture's own data set leaves it out, which gives 3.
    EXPECT_EQ(CollectUsedBoardNames(dataSet_.Get()).GetCount(), 3u);
}

} // namespace
