// The bus configuration control end to end on the test frame: hosted in a
// frame window, its business logic the DTM object's data set and channel
// (on the fake I/O manager's boards) behind the fake gate, the texts from
// the DTM's language file. Fill, automatic defaults, Apply in one
// modification context, refusals, the initial profile, locks and refills.
#include "Quamber/UserInterface/AxBusConfiguration.h"

#include "Platform/Ui/Menus.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Quamber/Communication/Channel.h"
#include "Quamber/Core/BusParameters.h"
#include "Quamber/Core/tests/DataSetSupport.h"
#include "Quamber/Framework/CmRegKey.h"
#include "Quamber/UserInterface/AxCloseHandler.h"
#include "Quamber/UserInterface/tests/BusConfigurationHost.h"
#include "Quamber/UserInterface/tests/RefusingChannel.h"

#include <gtest/gtest.h>

namespace {

using namespace coretest;

// Turns a CCmString into std::u16string so EXPECT_EQ can compare and print it next to literals.
std::u16string Std(const CCmString& text) { return text.c_str(); }

// Each test gets a fresh data set named Board0, a channel on the data set test's gate and a host
// whose control is not yet created; tests call Open after arranging the data set.
class BusConfiguration : public DataSetTest {
protected:
    void SetUp() override
    {
        // Set before DataSetTest::SetUp and the host create any window.
        plat::ui::testing::UseOffscreenPlatform();
        DataSetTest::SetUp();
        NewDataSet();
        dataSet_->SetBoardName(u"Board0");
        channel_ = CcChannel::Create();
        channel_->Initialize(Gate());
        host_ = std::make_unique<axtest::BusConfigurationHost>(frame_.Get(), environment_, dataSet_,
                                                               static_cast<IQuamberChannel4*>(channel_.Get()));
        // Listed out of order; the duplicate-name test picks index 1 as Board1, so the combo shows
        // the names sorted.
        host_->gate->boards = {u"Board1", u"Board0"};
    }
    // The host goes first because its control and gate hold the channel and data set; Stop may
    // throw when the channel never ran, so its errors are ignored.
    void TearDown() override
    {
        host_.reset();
        if (channel_) {
            try {
                channel_->Stop();
            } catch (...) {
            }
        }
        channel_ = nullptr;
        DataSetTest::TearDown();
    }

    void Open() { ASSERT_NO_FATAL_FAILURE(host_->Open()); }
    std::u16string Text(int id) { return host_->Text(id); }
    bool Enabled(int id) { return host_->Enabled(id); }
    bool Checked() { return host_->Checked(); }
    LONG SelectedRate() { return host_->SelectedRate(); }
    void SetField(int id, const char* text) { host_->SetField(id, text); }
    void Command(UINT id) { host_->Command(id); }
    // Returns a copy of the gate's messages at the time of the call.
    std::vector<axtest::ShownMessage> Messages() const { return host_->gate->messages; }
    // A data set off the built-in defaults, so the automatic mode is off.
    void SetNonDefaultSlotTime(LONG slotTime)
    {
        // With slot time 5000, for example, the timing no longer matches the 93.75 kBit/s defaults
        // where SlotTime is 4000.
        TdsBusParameters p = dataSet_->GetConfiguration();
        p.SlotTime = slotTime;
        dataSet_->SetConfiguration(p);
    }

    CcChannelPtr channel_;
    std::unique_ptr<axtest::BusConfigurationHost> host_;
};

const std::u16string kTitle = u"Bus Configuration";

// ---- 1: the fields show the channel ----

TEST_F(BusConfiguration, OpensWithTheChannelsValuesAndTheirMilliseconds)
{
    // Only addresses and scan range move off the defaults; the timing stays at the 93.75 kBit/s
    // values, which is why the automatic mode is still on below.
    TdsBusParameters p = dataSet_->GetConfiguration();
    p.MasterAddress = 2;
    p.HighestAddress = 30;
    dataSet_->SetConfiguration(p);
    dataSet_->SetScanStartAddress(3);
    dataSet_->SetScanEndAddress(40);
    Open();

    // The ms fields are bit times divided by the rate: 85000 / 93750 s is about 0.907 s, shown as
    // 907 ms; 4000 / 93750 s gives 42.7 ms and 450 / 93750 s gives 4.80 ms.
    const std::pair<int, std::u16string> expected[] = {
        {IDC_BUSCONFIG_NAME, u"Board0"},        {IDC_BUSCONFIG_ADDRESS, u"2"},      {IDC_BUSCONFIG_HIGHADDR, u"30"},
        {IDC_BUSCONFIG_MAXRETRIES, u"1"},       {IDC_BUSCONFIG_GAPUPDATE, u"10"},   {IDC_BUSCONFIG_SLOTTIME, u"4000"},
        {IDC_BUSCONFIG_QUIETTIME, u"0"},        {IDC_BUSCONFIG_TRTIME, u"85000"},   {IDC_BUSCONFIG_SETUPTIME, u"250"},
        {IDC_BUSCONFIG_MINDELAY, u"450"},       {IDC_BUSCONFIG_MAXDELAY, u"1000"},  {IDC_BUSCONFIG_SCANSTART, u"3"},
        {IDC_BUSCONFIG_SCANEND, u"40"},         {IDC_BUSCONFIG_TRTIME_MS, u"907 ms"},
        {IDC_BUSCONFIG_SLOTTIME_MS, u"42.7 ms"}, {IDC_BUSCONFIG_MINDELAY_MS, u"4.80 ms"},
        {IDC_BUSCONFIG_SLOTTIME_LABEL, u"Slot Time:"}, {IDC_BUSCONFIG_TIMING_GROUP, u"Timing [Bit Times]"},
        {IDC_BUSCONFIG_APPLY, u"Apply"},
    };
    for (const auto& [id, text] : expected)
        EXPECT_EQ(Text(id), text) << id;
    // The combo's item data is the rate enum value, so the selection compares directly with
    // ioBaudRate93k75.
    EXPECT_EQ(SelectedRate(), ioBaudRate93k75);
    // The 93.75 kBit/s defaults: the automatic mode is on, its fields off.
    EXPECT_TRUE(Checked());
    EXPECT_FALSE(Enabled(IDC_BUSCONFIG_SLOTTIME));
    EXPECT_TRUE(Enabled(IDC_BUSCONFIG_HIGHADDR));
    EXPECT_FALSE(host_->control->IsModified());
    EXPECT_FALSE(Enabled(IDC_BUSCONFIG_APPLY));
    // The two entries are the gate's boards.
    EXPECT_EQ(SendMessageW(GetDlgItem(host_->window, IDC_BUSCONFIG_NAME), CB_GETCOUNT, 0, 0), 2);
}

// ---- 2: automatic defaults ----

TEST_F(BusConfiguration, AutomaticDefaultsLoadTheRatesDefaultsAndLockTheEightFields)
{
    SetNonDefaultSlotTime(5000);
    dataSet_->SetScanEndAddress(50);
    Open();
    EXPECT_FALSE(Checked());
    EXPECT_TRUE(Enabled(IDC_BUSCONFIG_SLOTTIME));

    // The rate is chosen by index equal to its enum value, so the combo lists the rates in enum
    // order.
    ASSERT_TRUE(host_->Choose(IDC_BUSCONFIG_BAUDRATE, ioBaudRate1m5));
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME), u"5000");   // not yet automatic
    // Only the millisecond field follows the new rate at once: 5000 bit times at 1.5 MBaud are
    // 5000 / 1500000 s, about 3.33 ms.
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME_MS), u"3.33 ms");
    ASSERT_TRUE(host_->Click(IDC_BUSCONFIG_AUTO_DEFAULTS));
    EXPECT_TRUE(Checked());
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME), u"300");
    EXPECT_EQ(Text(IDC_BUSCONFIG_GAPUPDATE), u"50");
    EXPECT_EQ(Text(IDC_BUSCONFIG_HIGHADDR), u"126");
    EXPECT_EQ(Text(IDC_BUSCONFIG_SCANEND), u"126");
    for (int id : {1012, 1014, 1016, 1018, 1020, 1022, 1024, 1026})
        EXPECT_FALSE(Enabled(id)) << id;
    // Apply turns on because the fields now differ from the data set.
    EXPECT_TRUE(Enabled(IDC_BUSCONFIG_APPLY));

    // While the automatic mode is on, a rate change reloads that rate's defaults: 1000 bit times
    // at 12 MBaud are about 0.0833 ms, shown as 0.083 ms.
    ASSERT_TRUE(host_->Choose(IDC_BUSCONFIG_BAUDRATE, ioBaudRate12m));
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME), u"1000");
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME_MS), u"0.083 ms");

    ASSERT_TRUE(host_->Click(IDC_BUSCONFIG_AUTO_DEFAULTS));   // off again: defaults, fields back
    EXPECT_FALSE(Checked());
    EXPECT_TRUE(Enabled(IDC_BUSCONFIG_SLOTTIME));
    // Leaving the automatic mode keeps the 12 MBaud values that were filled in; only the locked
    // fields come back.
    EXPECT_EQ(Text(IDC_BUSCONFIG_MAXDELAY), u"800");
    EXPECT_EQ(dataSet_->GetConfiguration().SlotTime, 5000);   // nothing written before Apply
}

// ---- 3: Apply ----

TEST_F(BusConfiguration, ApplyWritesInOneContextAndOnlineSaysWhenItTakesEffect)
{
    SetNonDefaultSlotTime(5000);
    // The channel runs, so Apply has to report that the change waits for the next run.
    channel_->Run();
    Open();
    SetField(IDC_BUSCONFIG_SLOTTIME, "6000");
    SetField(IDC_BUSCONFIG_ADDRESS, "3");
    // Start above end: Apply swaps them instead of refusing, as the data set checks below show.
    SetField(IDC_BUSCONFIG_SCANSTART, "100");
    SetField(IDC_BUSCONFIG_SCANEND, "20");
    EXPECT_TRUE(Enabled(IDC_BUSCONFIG_APPLY));
    ASSERT_TRUE(host_->Click(IDC_BUSCONFIG_APPLY));

    // Every write of this Apply shares one modification context.
    EXPECT_EQ(host_->contextsEnded, 1);
    EXPECT_EQ(dataSet_->GetConfiguration().SlotTime, 6000);
    EXPECT_EQ(dataSet_->GetConfiguration().MasterAddress, 3);
    EXPECT_EQ(dataSet_->GetScanStartAddress(), 20);
    EXPECT_EQ(dataSet_->GetScanEndAddress(), 100);
    EXPECT_EQ(Text(IDC_BUSCONFIG_SCANSTART), u"20");   // refilled from the channel
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].title, kTitle);
    // Type 1 for this notice; every refusal in this file shows type 0.
    EXPECT_EQ(Messages()[0].type, 1u);
    EXPECT_EQ(Messages()[0].message, Std(environment_->ResolveTextKey(u"busconfig_not_immediately_effective")));
    EXPECT_FALSE(Enabled(IDC_BUSCONFIG_APPLY));

    // The next run of the board takes the new values.
    channel_->Stop();
    channel_->Run();
    EXPECT_EQ(Io().Channel(0).Parameters().SlotTime, 6000);
    EXPECT_EQ(Io().Channel(0).Parameters().MasterAddress, 3);
}

TEST_F(BusConfiguration, ADuplicateBoardNameIsWrittenAndReported)
{
    // The other DTM's name differs from Board1 only in case, and the control still reports it as a
    // duplicate, so the check ignores case.
    AddOtherDtm(u"BOARD1");
    Open();
    ASSERT_TRUE(host_->Choose(IDC_BUSCONFIG_NAME, 1));   // sorted: Board0, Board1
    // OK applies and, when the Apply succeeds, schedules a deferred close, counted below.
    ASSERT_TRUE(host_->Click(IDC_BUSCONFIG_OK));
    EXPECT_EQ(Std(dataSet_->GetBoardName()), u"Board1");
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].message, Std(environment_->ResolveTextKey(u"busconfig_duplicate_board_name")));
    EXPECT_EQ(CaxCloseHandler::PendingCount(), 1u);   // OK closes after a good Apply
}

// ---- 4: a refusal by the channel ----

TEST_F(BusConfiguration, ARefusedSlotTimeLeavesTheEarlierWritesAndFocusesTheField)
{
    // Wraps the real channel and fails the named method with the given code and text; it replaces
    // the gate's channel before Open, so the control uses it from Init on.
    auto refusing = plat::com::ComPtr<axtest::RefusingChannel>::Adopt(
        new axtest::RefusingChannel(static_cast<IQuamberChannel4*>(channel_.Get())));
    refusing->refusals["SetSlotTime"] = {E_INVALIDARG, u"The channel refuses this slot time."};
    host_->gate->channel = plat::com::ComPtr<IQuamberChannel>(static_cast<IQuamberChannel4*>(refusing.Get()));
    SetNonDefaultSlotTime(5000);
    Open();
    SetField(IDC_BUSCONFIG_GAPUPDATE, "20");
    SetField(IDC_BUSCONFIG_SLOTTIME, "6000");
    SetField(IDC_BUSCONFIG_MAXDELAY, "1010");
    ASSERT_TRUE(host_->Click(IDC_BUSCONFIG_APPLY));

    EXPECT_EQ(dataSet_->GetConfiguration().GapUpdateRate, 20);    // before the slot time
    EXPECT_EQ(dataSet_->GetConfiguration().SlotTime, 5000);
    EXPECT_EQ(dataSet_->GetConfiguration().MaxDelay, 1000);       // after it
    // The refusal ends Apply, yet the context that the earlier write used is still ended, once.
    EXPECT_EQ(host_->contextsEnded, 1);
    // After the refusal the fields are refilled from the data set, so the unwritten max delay edit
    // is dropped as well.
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME), u"5000");
    EXPECT_EQ(Text(IDC_BUSCONFIG_MAXDELAY), u"1000");
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].type, 0u);
    EXPECT_EQ(Messages()[0].message, u"The channel refuses this slot time.");
    EXPECT_EQ(GetFocus(), GetDlgItem(host_->window, IDC_BUSCONFIG_SLOTTIME));
    // The refill leaves the control unmodified, so Apply turns off.
    EXPECT_FALSE(host_->control->IsModified());
    EXPECT_FALSE(Enabled(IDC_BUSCONFIG_APPLY));
}

// ---- field errors before anything is written ----

struct ApplyErrorCase {
    std::string name;
    int field;
    const char* text;
    // 0 when the case edits one field only; otherText is then unused.
    int otherField;
    const char* otherText;
    std::u16string message;
    int focus;   // 0: no focus change expected
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const ApplyErrorCase& c, std::ostream* os) { *os << c.name; }

class ApplyRefused : public BusConfiguration, public ::testing::WithParamInterface<ApplyErrorCase> {};

// OK checks every field before it begins a modification context, so a bad field leaves the data
// set and the context count untouched and keeps the control open with its edits.
TEST_P(ApplyRefused, ShowsTheTextFocusesTheFieldAndWritesNothing)
{
    const ApplyErrorCase& c = GetParam();
    SetNonDefaultSlotTime(5000);
    Open();
    SetField(c.field, c.text);
    if (c.otherField)
        SetField(c.otherField, c.otherText);
    // Taken after the edits: typing writes nothing, so this is still the data set's state from
    // before the click.
    const TdsBusParameters before = dataSet_->GetConfiguration();
    ASSERT_TRUE(host_->Click(IDC_BUSCONFIG_OK));

    EXPECT_EQ(host_->contextsEnded, 0);
    EXPECT_EQ(dataSet_->GetConfiguration(), before);
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].type, 0u);
    EXPECT_EQ(Messages()[0].message, c.message);
    if (c.focus) {
        EXPECT_EQ(GetFocus(), GetDlgItem(host_->window, c.focus));
    }
    EXPECT_TRUE(host_->control->IsModified());
    EXPECT_TRUE(Enabled(IDC_BUSCONFIG_APPLY));
    EXPECT_EQ(CaxCloseHandler::PendingCount(), 0u);   // OK stays open
}

// The addresses run from 0 to 126; "4 2" fails as not a decimal number; the delay order is checked
// across two fields and names no single field, so its case expects no focus change.
INSTANTIATE_TEST_SUITE_P(
    Values, ApplyRefused,
    ::testing::Values(
        ApplyErrorCase{"MasterAddress127", IDC_BUSCONFIG_ADDRESS, "127", 0, nullptr,
                       u"Station Address: please enter a number from 0 to 126.", IDC_BUSCONFIG_ADDRESS},
        ApplyErrorCase{"SlotTimeNotANumber", IDC_BUSCONFIG_SLOTTIME, "4 2", 0, nullptr,
                       u"Slot Time: please enter a decimal number.", IDC_BUSCONFIG_SLOTTIME},
        ApplyErrorCase{"DelaysOutOfOrder", IDC_BUSCONFIG_MINDELAY, "400", IDC_BUSCONFIG_MAXDELAY, "300",
                       u"Min. Station Delay must not be greater than Max. Station Delay.", 0},
        ApplyErrorCase{"ScanEndAboveTheLastAddress", IDC_BUSCONFIG_SCANEND, "127", 0, nullptr,
                       u"End: please enter a number from 0 to 126.", IDC_BUSCONFIG_SCANEND}),
    plat::testing::CaseName());

// ---- 5: the initial profile ----

TEST_F(BusConfiguration, UseAsInitialValuesStoresTheProfileAndResetFallsBackOnABrokenOne)
{
    // The profile holds the field values, not the data set's, so rate and slot time are edited
    // first.
    SetNonDefaultSlotTime(5000);
    Open();
    ASSERT_TRUE(host_->Choose(IDC_BUSCONFIG_BAUDRATE, ioBaudRate500k));
    SetField(IDC_BUSCONFIG_SLOTTIME, "700");
    Command(ID_BUSCONFIG_USEASINITIALVALUES);
    // The stored profile's id is read back and its values loaded from it.
    const CCmGuid id = ReadInitialProfileName(false);
    const TdtmProfile stored = ReadDtmProfile(id);
    EXPECT_EQ(Std(stored.Name), u"Initial");
    EXPECT_EQ(stored.SlotTime, 700u);
    EXPECT_EQ(stored.BaudRate, ULONG(ioBaudRate500k));
    EXPECT_EQ(dataSet_->GetConfiguration().SlotTime, 5000);   // the channel is not touched

    SetField(IDC_BUSCONFIG_SLOTTIME, "900");
    // The reset loads the stored profile into the fields: 900 goes back to 700 and the rate back
    // to 500 kBaud.
    Command(ID_BUSCONFIG_RESETTOINITIALVALUES);
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME), u"700");
    EXPECT_EQ(SelectedRate(), ioBaudRate500k);

    // QuietTime 600 is written straight into the stored profile's key; the next reset no longer
    // uses that profile and falls back to the 93.75 kBaud defaults.
    CCmRegKey(CM_REG_CURRENT_USER, CCmString(u"Software\\Corvane\\Quamber\\Profiles\\") + id.ToString(),
              KEY_READ | KEY_WRITE, false)
        .SetDWord(u"QuietTime", 600);
    SetField(IDC_BUSCONFIG_HIGHADDR, "40");
    SetField(IDC_BUSCONFIG_SCANEND, "60");
    Command(ID_BUSCONFIG_RESETTOINITIALVALUES);
    EXPECT_EQ(SelectedRate(), ioBaudRate93k75);
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME), u"4000");
    EXPECT_EQ(Text(IDC_BUSCONFIG_HIGHADDR), u"126");
    EXPECT_EQ(Text(IDC_BUSCONFIG_SCANEND), u"60");   // not part of the defaults
    EXPECT_TRUE(Enabled(IDC_BUSCONFIG_APPLY));
    // The fallback shows no message.
    EXPECT_TRUE(Messages().empty());
}

TEST_F(BusConfiguration, UseAsInitialValuesWithAnInvalidFieldStoresNothing)
{
    SetNonDefaultSlotTime(5000);
    Open();
    // 30 lies below the slot time range 37 to 16383, so nothing is stored.
    SetField(IDC_BUSCONFIG_SLOTTIME, "30");
    Command(ID_BUSCONFIG_USEASINITIALVALUES);
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].message, u"Slot Time: please enter a number from 37 to 16383.");
    EXPECT_EQ(GetFocus(), GetDlgItem(host_->window, IDC_BUSCONFIG_SLOTTIME));
    // No initial profile name exists afterwards, so reading it fails.
    EXPECT_NE(CodeOf([] { ReadInitialProfileName(false); }), S_OK);
}

// ---- the context menu ----

TEST_F(BusConfiguration, TheContextMenuOffersTheCommandsInTheLanguageAndSetsARatesDefaults)
{
    // The answer picks the rate command for 500 kBaud; rate command ids run from the 9.6 KBaud one
    // in enum order, as the arithmetic assumes. MAKELPARAM(-1, -1) is the Win32 form of a context
    // menu asked for from the keyboard.
    SetNonDefaultSlotTime(5000);
    Open();
    POINT cursor{};
    GetCursorPos(&cursor);
    std::vector<plat::ui::testing::MenuChoice> seen;
    {
        plat::ui::testing::MenuAnswers answers([&](const plat::ui::testing::MenuChoice& choice) {
            seen.push_back(choice);
            return ID_BUSCONFIG_SETDEFAULTVALUESFOR9K6 + static_cast<UINT>(ioBaudRate500k);
        });
        SendMessageW(host_->window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(host_->window), MAKELPARAM(-1, -1));
        // The pump waits up to 2000 for the chosen rate to show; its result is not checked here,
        // the checks below do that.
        plat::ui::PumpEventsUntil([&] { return SelectedRate() == ioBaudRate500k; }, 2000);
    }
    ASSERT_EQ(seen.size(), 1u);
    // The driver lists the sub-popup's items in its place.
    EXPECT_EQ(seen[0].texts,
              (std::vector<std::string>{"Set Default Values For Current Baud Rate", "9.6 KBaud", "19.2 KBaud",
                                        "45.45 KBaud", "93.75 KBaud", "187.5 KBaud", "500 KBaud", "1.5 MBaud",
                                        "3 MBaud", "6 MBaud", "12 MBaud", "", "Reset To Initial Values",
                                        "Use As Initial Values"}));
    EXPECT_EQ(seen[0].at.x, cursor.x);
    EXPECT_EQ(seen[0].at.y, cursor.y);
    EXPECT_EQ(SelectedRate(), ioBaudRate500k);
    // The 500 kBaud defaults: 200 bit times / 500000 bit/s = 0.4 ms, shown as 0.400 ms.
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME), u"200");
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME_MS), u"0.400 ms");
    // Only the fields change; the data set keeps its 93.75 kBaud rate until an Apply.
    EXPECT_EQ(dataSet_->GetConfiguration().BaudRate, ioBaudRate93k75);
}

// ---- locks and refills ----

TEST_F(BusConfiguration, AnExternalLockLeavesOnlyCancel)
{
    SetNonDefaultSlotTime(5000);
    Open();
    dataSet_->ExternalLock();
    // Each listed control must be disabled under the lock.
    for (int id : {1004, 1006, 1007, 1043, 1010, 1012, 1016, 1026, 1029, 1031, 1032, 1034, 1036})
        EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_TRUE(Enabled(IDC_BUSCONFIG_CANCEL));

    Command(ID_BUSCONFIG_SETDEFAULTVALUESFOR9K6 + static_cast<UINT>(ioBaudRate12m));   // still fills the fields
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME), u"1000");
    // Apply and OK stay off under the lock even though the fields now differ from the data set.
    EXPECT_FALSE(Enabled(IDC_BUSCONFIG_APPLY));
    EXPECT_FALSE(Enabled(IDC_BUSCONFIG_OK));

    dataSet_->ExternalUnlock();
    // Unlocking turns both on again because the filled values still differ from the data set.
    EXPECT_TRUE(Enabled(IDC_BUSCONFIG_APPLY));
    EXPECT_TRUE(Enabled(IDC_BUSCONFIG_OK));
}

TEST_F(BusConfiguration, AChangeOfTheDataSetDiscardsUnappliedEdits)
{
    SetNonDefaultSlotTime(5000);
    Open();
    SetField(IDC_BUSCONFIG_SLOTTIME, "6000");
    EXPECT_TRUE(Enabled(IDC_BUSCONFIG_APPLY));
    // A change made through the channel refills the fields, so the unapplied slot time edit is
    // dropped and the new quiet time shows.
    ASSERT_EQ(channel_->put_QuietTime(5), S_OK);   // its own modification context
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME), u"5000");
    EXPECT_EQ(Text(IDC_BUSCONFIG_QUIETTIME), u"5");
    EXPECT_FALSE(host_->control->IsModified());
    EXPECT_FALSE(Enabled(IDC_BUSCONFIG_APPLY));
}

TEST_F(BusConfiguration, CancelAndEscapeCloseWithoutWriting)
{
    SetNonDefaultSlotTime(5000);
    Open();
    SetField(IDC_BUSCONFIG_SLOTTIME, "6000");
    // Cancel schedules a deferred close without applying; the pump waits until it has run.
    ASSERT_TRUE(host_->Click(IDC_BUSCONFIG_CANCEL));
    EXPECT_EQ(CaxCloseHandler::PendingCount(), 1u);
    EXPECT_TRUE(plat::ui::PumpEventsUntil([] { return CaxCloseHandler::PendingCount() == 0; }, 10000));
    // The window is enabled again before the next close is triggered by a key.
    EnableWindow(host_->window, TRUE);

    // Escape in a field schedules a close as Cancel does.
    plat::ui::testing::PressKey(GetDlgItem(host_->window, IDC_BUSCONFIG_SLOTTIME), VK_ESCAPE);
    EXPECT_EQ(CaxCloseHandler::PendingCount(), 1u);
    EXPECT_EQ(dataSet_->GetConfiguration().SlotTime, 5000);
    // Neither close began a modification context.
    EXPECT_EQ(host_->contextsEnded, 0);
}

TEST_F(BusConfiguration, TooltipsNameTheFieldsIncludingTheBoardNamesEditBox)
{
    Open();
    // The board name combo is editable; its edit box is its first child, and the tooltip has to be
    // there, not only on the combo.
    const HWND comboEdit = GetWindow(GetDlgItem(host_->window, IDC_BUSCONFIG_NAME), GW_CHILD);
    ASSERT_NE(comboEdit, nullptr);
    EXPECT_EQ(plat::ui::testing::ToolTipText(comboEdit),
              Std(environment_->ResolveTextKey(u"busconfig_tooltip_name")));
    EXPECT_EQ(plat::ui::testing::ToolTipText(GetDlgItem(host_->window, IDC_BUSCONFIG_SLOTTIME)),
              Std(environment_->ResolveTextKey(u"busconfig_tooltip_slottime")));
}

// A frame that sites the control before Init (as the frame host does): the
// window is laid out and has its tooltips; Init fills the fields.
TEST_F(BusConfiguration, SitedBeforeInitIsLaidOutAndFilledByInit)
{
    SetNonDefaultSlotTime(5000);
    // Sites the control before Init, unlike Open without arguments.
    ASSERT_NO_FATAL_FAILURE(host_->Open(true));
    EXPECT_EQ(Text(IDC_BUSCONFIG_SLOTTIME), u"5000");
    EXPECT_EQ(Text(IDC_BUSCONFIG_SCANRANGE_GROUP), u"Scan Range");
    EXPECT_FALSE(Enabled(IDC_BUSCONFIG_APPLY));
    EXPECT_EQ(plat::ui::testing::ToolTipText(GetDlgItem(host_->window, IDC_BUSCONFIG_SLOTTIME)),
              Std(environment_->ResolveTextKey(u"busconfig_tooltip_slottime")));
    // An empty list means the layout check found no fault in the laid-out window.
    EXPECT_EQ(plat::ui::testing::LayoutFaults(host_->window), std::vector<std::string>{});
}

TEST_F(BusConfiguration, Screenshot)
{
    SetNonDefaultSlotTime(5000);
    Open();
    // Saves a picture of the frame window with the opened control in the screenshot directory; the
    // test fails only if the grab fails or the layout shows faults.
    EXPECT_TRUE(plat::ui::testing::GrabWindowPng(host_->frameWindow,
                                                 plat::ui::testing::ScreenshotDirectory() / "bus-configuration.png"));
    EXPECT_EQ(plat::ui::testing::LayoutFaults(host_->window), std::vector<std::string>{});
}

} // namespace
