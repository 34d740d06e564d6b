// The live list on the test frame with the fake gate: scan-range errors, a
// refused scan, the list filled by the channel's scan events (sent from
// another thread, as the event thread sends them), the examination of the
// found stations over a stand-in of the channel's device communication, the
// context menu's states, opening set address, the drop rules and the
// export. The scan on a real bus is in the board tests.
#include "Quamber/UserInterface/AxLiveList.h"

#include "Platform/Base/SystemRoot.h"
#include "Platform/Ui/Menus.h"
#include "Platform/Ui/Ole.h"
#include "Platform/Win32/Locale.h"
#include "Quamber/Communication/Channel.h"
#include "Quamber/Core/tests/DataSetSupport.h"
#include "Quamber/UserInterface/tests/ControlHost.h"
#include "Quamber/UserInterface/tests/ExportFiles.h"
#include "Quamber/UserInterface/tests/FakeCommunication.h"
#include "Quamber/UserInterface/tests/RefusingChannel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <thread>

namespace {

using namespace coretest;
using namespace plat::ui::testing;
using Host = axtest::ControlHost<CaxLiveList>;
using axtest::FileBytes;
using axtest::Utf16Le;

// Each test gets a new data set and a real channel on the gate. The channel is wrapped in a
// RefusingChannel that answers device communication with the FakeCommunication, and the live list
// control is opened in a host window on that wrapper. A click on Start Scan therefore goes to the
// channel, which refuses it, while scan answers are pushed in directly through the control's
// callbacks.
class LiveList : public DataSetTest {
protected:
    void SetUp() override
    {
        UseOffscreenPlatform();
        DataSetTest::SetUp();
        NewDataSet();
        channel_ = CcChannel::Create();
        // The channel is only initialized and never brought online, which is why the tests expect
        // a clicked scan to be refused.
        channel_->Initialize(Gate());
        communication_ = plat::com::ComPtr<axtest::FakeCommunication>::Adopt(new axtest::FakeCommunication());
        // PutStations writes into communication_->stations, so it must follow the creation of
        // communication_ and come before the control can start an examination.
        PutStations();
        wrapped_ = plat::com::ComPtr<axtest::RefusingChannel>::Adopt(
            new axtest::RefusingChannel(static_cast<IQuamberChannel4*>(channel_.Get())));
        // The control reaches the devices through this communication, so connects, reads and
        // aborts are all counted on communication_.
        wrapped_->communication = plat::com::ComPtr<IQuamberCommunication>(communication_.Get());
        host_ = std::make_unique<Host>(QuamberGUILiveList, frame_.Get(), environment_,
                                       static_cast<IQuamberChannel4*>(wrapped_.Get()));
        // If Open fails fatally, the set-up stops here and gtest skips the body, so no test runs
        // on a half-opened control.
        ASSERT_NO_FATAL_FAILURE(host_->Open());
    }
    void TearDown() override
    {
        // Teardown runs in reverse order: the control and its window go first so nothing calls
        // into the wrapper or the communication after they are released; the channel is released
        // last.
        host_.reset();
        wrapped_.Reset();
        communication_.Reset();
        channel_ = nullptr;
        // This undoes the ";" separator that the export test sets, so it does not carry over into
        // later tests.
        plat::win32::SetListSeparator(nullptr);
        DataSetTest::TearDown();
    }

    // The list view that holds one row per found station.
    HWND List() { return host_->Item(IDC_LIVELIST_DEVICES); }
    // The channel's answers of a scan that found these stations, from
    // another thread.
    // ... and the answers of the examination that follows, as far as the
    // stations give them.
    void Found(const std::vector<std::pair<BYTE, ULONG>>& stations)
    {
        // One Deliver is enough to carry the whole examination queue through, as the examination
        // test shows with its connects counter going from 1 to 4.
        Scanned(stations);
        communication_->Deliver();
    }
    // Only the scan's answers: the examination of the first station waits.
    void Scanned(const std::vector<std::pair<BYTE, ULONG>>& stations)
    {
        // FromEventThread runs the calls on another thread; the running count goes 1, 2, 3 with
        // 127 as the total, and ScanComplete follows the last station.
        Host::FromEventThread([&] {
            ULONG scanned = 0;
            for (const auto& [address, ident] : stations)
                host_->control->StationFound(nullptr, address, ident, ++scanned, 127);
            host_->control->ScanComplete(nullptr);
        });
        // Settle lets the control's window handle the answers before the test reads the list or
        // the state text.
        host_->Settle();
    }
    // The devices behind the communication stand-in: PA devices at 20, 21
    // and 22 (21 of a manufacturer the table does not know), one whose
    // directory announces no physical block at 23; every other address
    // refuses the connection as a DP slave without DPV1 does.
    void PutStations()
    {
        // Station 20 and station 22 share this info; manufacturer 42 is the one the examination
        // test expects to show as "SIEMENS AG".
        sim::segment::PaDeviceInfo abc;
        abc.deviceId = "ABC";
        abc.softwareRevision = "1.0";
        abc.manufacturerId = 42;
        communication_->stations[20] = sim::segment::BuildPaObjects(abc);
        sim::segment::PaDeviceInfo xyz;
        xyz.deviceId = "XYZ";
        xyz.softwareRevision = "2.1";
        // 0x7FFF is 32767, which the examination test expects to see as "Unknown manufacturer
        // (32767)".
        xyz.manufacturerId = 0x7FFF;
        communication_->stations[21] = sim::segment::BuildPaObjects(xyz);
        communication_->stations[22] = sim::segment::BuildPaObjects(abc);
        // Station 23 starts from the default device info; with its entry count cleared, the
        // examination test expects no name and "Unknown manufacturer (0)" for it.
        std::vector<sim::segment::Dpv1Object> bare = sim::segment::BuildPaObjects({});
        for (sim::segment::Dpv1Object& o : bare)
            if (o.slot == 1 && o.index == 1)
                o.data[3] = 0;   // entries of the physical-block list entry
        communication_->stations[23] = bare;
    }
    // A point of the row in the list's screen coordinates.
    POINT RowOnScreen(int row)
    {
        // The search walks down the list at x = 20 for up to 300 pixels. LVM_HITTEST returns the
        // index of the item under the point, or -1, so the first y that hits the row gives a point
        // inside it.
        for (LONG y = 0; y < 300; ++y) {
            LVHITTESTINFO hit{};
            hit.pt = POINT{20, y};
            if (static_cast<int>(SendMessageW(List(), LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit))) == row) {
                POINT at = hit.pt;
                // The hit test works in client coordinates, while the drop calls get the point in
                // screen coordinates.
                ClientToScreen(List(), &at);
                return at;
            }
        }
        // The failure is non-fatal and (0, 0) is returned, so the calling test goes on and fails
        // on its own checks.
        ADD_FAILURE() << "row " << row << " not found";
        return POINT{};
    }
    // PBM_GETPOS reads the progress bar's current position, which the tests compare with the
    // number of stations done.
    LONG ProgressPosition() { return static_cast<LONG>(SendMessageW(host_->Item(IDC_LIVELIST_PROGRESS), PBM_GETPOS, 0, 0)); }

    // The real channel behind the wrapper; it is released last in TearDown.
    CcChannelPtr channel_;
    plat::com::ComPtr<axtest::FakeCommunication> communication_;
    // Tests fill its refusals map to make a named call of the channel fail.
    plat::com::ComPtr<axtest::RefusingChannel> wrapped_;
    std::unique_ptr<Host> host_;
};

// The edits show the range the control takes from the channel, 0 to 126, and export is enabled
// even while the list is empty.
TEST_F(LiveList, OpensInactiveWithTheChannelsScanRange)
{
    EXPECT_EQ(host_->Text(IDC_LIVELIST_START), u"0");
    EXPECT_EQ(host_->Text(IDC_LIVELIST_END), u"126");
    EXPECT_EQ(host_->Text(IDC_LIVELIST_STATE), u"0 devices found");
    EXPECT_EQ(ReadListColumns(List()), (std::vector<std::string>{"Address", "Ident Number", "Name", "Manufacturer"}));
    EXPECT_TRUE(host_->Enabled(IDC_LIVELIST_STARTSCAN));
    EXPECT_FALSE(host_->Enabled(IDC_LIVELIST_STOPSCAN));
    EXPECT_TRUE(host_->Enabled(IDC_LIVELIST_EXPORT));
}

struct RangeErrorCase {
    const char* name;
    const char* start;
    const char* end;
    const char16_t* message;
    // The id of the edit that must hold the focus after the message.
    int focus;
};
void PrintTo(const RangeErrorCase& c, std::ostream* os) { *os << c.name; }

class LiveListRange : public LiveList, public ::testing::WithParamInterface<RangeErrorCase> {};

// A bad address: its message, the focus on its edit, the list unchanged.
TEST_P(LiveListRange, ShowsTheErrorAndKeepsTheList)
{
    // One row is put in first so the test can see that a rejected range leaves the list untouched.
    const RangeErrorCase& c = GetParam();
    Found({{3, 0x80A}});
    host_->Type(IDC_LIVELIST_START, c.start);
    host_->Type(IDC_LIVELIST_END, c.end);
    ASSERT_TRUE(host_->Click(IDC_LIVELIST_STARTSCAN));
    // Exactly one message: the range check stops before the scan is asked for, so the channel's
    // own refusal adds nothing.
    ASSERT_EQ(host_->gate->messages.size(), 1u);
    EXPECT_EQ(host_->gate->messages[0].title, u"Live List");
    EXPECT_EQ(host_->gate->messages[0].message, c.message);
    EXPECT_TRUE(host_->Focused(c.focus));
    EXPECT_EQ(ReadListRows(List()).size(), 1u);
    EXPECT_TRUE(host_->Enabled(IDC_LIVELIST_STARTSCAN));
}

// "5-x" in the start edit reports the end-address text but puts the focus on the start edit,
// matching the table test where the end edit is not blamed.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveListRange,
    ::testing::Values(RangeErrorCase{"Start127", "127", "", u"The start address must be a number from 0 to 126.",
                                     IDC_LIVELIST_START},
                      RangeErrorCase{"EndLetter", "", "x", u"Invalid end address: please enter a decimal number.",
                                     IDC_LIVELIST_END},
                      RangeErrorCase{"EndMinusFive", "", "-5", u"The end address must be a number from 0 to 126.",
                                     IDC_LIVELIST_END},
                      RangeErrorCase{"ListUpperPartBlamesTheStartEdit", "5-x", "",
                                     u"Invalid end address: please enter a decimal number.", IDC_LIVELIST_START}),
    [](const ::testing::TestParamInfo<RangeErrorCase>& info) { return std::string(info.param.name); });

// Offline: the channel refuses (its error carries no text, so nothing is
// shown); the list has been emptied and the control is inactive.
TEST_F(LiveList, AScanTheChannelRefusesEmptiesTheListAndEndsInactive)
{
    // The row from the first scan has to be gone after the refused scan, so the list is cleared as
    // the scan starts, not when it succeeds.
    Found({{3, 0x80A}});
    ASSERT_TRUE(host_->Click(IDC_LIVELIST_STARTSCAN));
    EXPECT_TRUE(ReadListRows(List()).empty());
    EXPECT_FALSE(host_->control->IsScanning());
    EXPECT_EQ(host_->Text(IDC_LIVELIST_STATE), u"0 devices found");
    EXPECT_TRUE(host_->Enabled(IDC_LIVELIST_STARTSCAN));
    EXPECT_FALSE(host_->Enabled(IDC_LIVELIST_STOPSCAN));
}

TEST_F(LiveList, StationsArriveInOrderAndTheProgressEndsFull)
{
    // Rows keep the order in which the stations arrived, 3, 5, 4, and are not sorted. None of
    // these addresses has a device behind the communication, so name and manufacturer stay empty.
    Found({{3, 0x80A}, {5, 0x1234}, {4, 0x815}});
    EXPECT_EQ(ReadListRows(List()), (std::vector<std::vector<std::string>>{
                                        {"3", "0x80a", "", ""}, {"5", "0x1234", "", ""}, {"4", "0x815", "", ""}}));
    EXPECT_EQ(host_->Text(IDC_LIVELIST_STATE), u"3 devices found");
    EXPECT_EQ(ProgressPosition(), 3);
    EXPECT_TRUE(host_->Enabled(IDC_LIVELIST_EXPORT));
}

// ---- examination ----

// One station at a time: the PA devices get name and manufacturer, the DP
// slave that refuses DPV1 and the device without a physical block do not
// get a name; the bar ends full.
TEST_F(LiveList, ExaminationFillsNamesAndManufacturersOfThePaDevices)
{
    // Without Deliver, the examination has connected to the first station only and waits for its
    // answer; during that time Stop is enabled and export is not.
    Scanned({{20, 0x80A}, {21, 0x815}, {5, 0x1234}, {23, 0x9700}});
    EXPECT_TRUE(host_->control->IsExamining());
    EXPECT_EQ(host_->Text(IDC_LIVELIST_STATE), u"Examining 4 devices...");
    EXPECT_TRUE(host_->Enabled(IDC_LIVELIST_STOPSCAN));
    EXPECT_FALSE(host_->Enabled(IDC_LIVELIST_EXPORT));
    EXPECT_EQ(communication_->connects, 1u) << "one station at a time";
    communication_->Deliver();

    EXPECT_EQ(ReadListRows(List()), (std::vector<std::vector<std::string>>{
                                        {"20", "0x80a", "ABC (1.0)", "SIEMENS AG"},
                                        {"21", "0x815", "XYZ (2.1)", "Unknown manufacturer (32767)"},
                                        {"5", "0x1234", "", ""},
                                        {"23", "0x9700", "", "Unknown manufacturer (0)"}}));
    // There is one connect for each of the four stations, including station 5, whose connect is
    // refused.
    EXPECT_EQ(communication_->connects, 4u);
    EXPECT_FALSE(host_->control->IsExamining());
    EXPECT_EQ(host_->Text(IDC_LIVELIST_STATE), u"4 devices found");
    EXPECT_EQ(ProgressPosition(), 4);
    EXPECT_FALSE(host_->Enabled(IDC_LIVELIST_STOPSCAN));
    EXPECT_TRUE(host_->Enabled(IDC_LIVELIST_EXPORT));
    EXPECT_TRUE(host_->gate->messages.empty());
    // Each connection is given back.
    EXPECT_EQ(communication_->aborted.size(), 3u);
}

// Stop while the second of three stations is being examined (it never
// answers the connect): the first keeps its texts, the others stay empty.
TEST_F(LiveList, StopDuringTheSecondOfThreeEndsTheExamination)
{
    // Station 21 never answers its connect, so the examination stops on the second station.
    communication_->silent.insert(21);
    Found({{20, 0x80A}, {21, 0x815}, {22, 0x816}});
    ASSERT_TRUE(host_->control->IsExamining());
    // The bar counts examined stations: one is done while the second one waits.
    EXPECT_EQ(ProgressPosition(), 1);
    ASSERT_TRUE(host_->Click(IDC_LIVELIST_STOPSCAN));

    EXPECT_FALSE(host_->control->IsExamining());
    EXPECT_EQ(ReadListRows(List()), (std::vector<std::vector<std::string>>{{"20", "0x80a", "ABC (1.0)", "SIEMENS AG"},
                                                                            {"21", "0x815", "", ""},
                                                                            {"22", "0x816", "", ""}}));
    // The connect count of 2 shows that station 22 was never reached.
    EXPECT_EQ(communication_->connects, 2u) << "the third is never examined";
    EXPECT_EQ(host_->Text(IDC_LIVELIST_STATE), u"3 devices found");
    EXPECT_FALSE(host_->Enabled(IDC_LIVELIST_STOPSCAN));
    EXPECT_TRUE(host_->Enabled(IDC_LIVELIST_EXPORT));
    // Every device ends in the same examination state value, whether or not it was examined.
    for (const CaxLiveList::TDevice& device : host_->control->GetDevices())
        EXPECT_EQ(device.examinationState, 2);

    // The cancelled explorer still waits for its connect's answer; when it
    // comes late, nothing changes on the list.
    communication_->FailSilentConnects();
    EXPECT_EQ(ReadListRows(List())[1], (std::vector<std::string>{"21", "0x815", "", ""}));
}

// A channel that cannot start a connection: every station is done with
// empty texts, one after the other, and the queue ends by itself.
TEST_F(LiveList, AConnectThatCannotStartLeavesTheStationEmptyAndGoesOn)
{
    // Every Connect now fails at once with E_FAIL and a text. The examination steps through both
    // stations within Scanned, with no Deliver, and shows no message.
    wrapped_->refusals["Connect"] = {E_FAIL, u"Not online."};
    Scanned({{20, 0x80A}, {21, 0x815}});
    EXPECT_FALSE(host_->control->IsExamining());
    EXPECT_EQ(ReadListRows(List()),
              (std::vector<std::vector<std::string>>{{"20", "0x80a", "", ""}, {"21", "0x815", "", ""}}));
    EXPECT_EQ(ProgressPosition(), 2);
    EXPECT_TRUE(host_->gate->messages.empty());
}

// A new scan cancels the examination and forgets what it found.
TEST_F(LiveList, StartScanDuringTheExaminationCancelsIt)
{
    Scanned({{20, 0x80A}, {21, 0x815}});
    ASSERT_TRUE(host_->control->IsExamining());
    ASSERT_TRUE(host_->Click(IDC_LIVELIST_STARTSCAN));   // refused by the offline channel
    EXPECT_FALSE(host_->control->IsExamining());
    // The devices found by the first scan are forgotten even though the new scan was refused.
    EXPECT_TRUE(host_->control->GetDevices().empty());
    communication_->Deliver();   // the late connection is given back
    EXPECT_TRUE(ReadListRows(List()).empty());
    // The connect that was still open is aborted when its answer arrives, and nothing is read from
    // it.
    EXPECT_EQ(communication_->reads.size(), 0u);
    EXPECT_EQ(communication_->aborted.size(), 1u);
}

// A channel answer after the window has gone goes nowhere.
TEST_F(LiveList, AnswersAfterTheWindowHasGoneAreDropped)
{
    // The window is destroyed first, so the answers find no window. They still return S_OK to the
    // caller and change no state.
    host_->control->DestroyControlWindow();
    Host::FromEventThread([&] {
        EXPECT_EQ(host_->control->StationFound(nullptr, 3, 0x80A, 1, 127), S_OK);
        EXPECT_EQ(host_->control->ScanComplete(nullptr), S_OK);
    });
    EXPECT_TRUE(host_->control->GetDevices().empty());
    EXPECT_FALSE(host_->control->IsExamining());
}

TEST_F(LiveList, AScanWithoutStationsEndsInactiveAtOnce)
{
    // With no stations there is nothing to examine, so the scan ends at once with the bar at 0 and
    // Stop disabled.
    Found({});
    EXPECT_TRUE(ReadListRows(List()).empty());
    EXPECT_FALSE(host_->control->IsExamining());
    EXPECT_EQ(ProgressPosition(), 0);
    EXPECT_FALSE(host_->Enabled(IDC_LIVELIST_STOPSCAN));
}

// state and role are the gate's answers, with nullopt when it gives none. In the table, set
// address needs the online state and role 2 or 3, while more info needs only the online state.
struct MenuCase {
    const char* name;
    std::optional<LONG> state;
    std::optional<LONG> role;
    bool setAddress;
    bool moreInfo;
};
void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class LiveListMenu : public LiveList, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(LiveListMenu, OffersWhatTheStateAndRoleAllow)
{
    const MenuCase& c = GetParam();
    host_->gate->state = c.state;
    host_->gate->userRole = c.role;
    Found({{5, 0x1234}});
    // Answering 0 means nothing is chosen, so the menu only records what it offered.
    MenuAnswers menus([](const MenuChoice&) { return 0u; });
    // The left click selects the row first, so the right click acts on a selected station.
    ASSERT_TRUE(ClickListRow(List(), 0));
    ASSERT_TRUE(RightClickListRow(List(), 0));
    ASSERT_EQ(menus.Calls().size(), 1u);
    const MenuChoice menu = menus.Calls()[0];
    EXPECT_EQ(menu.texts, (std::vector<std::string>{"Set Device Station Address", "More Device Information..."}));
    // grayed is the opposite of the enabled flags of the case, in menu order.
    EXPECT_EQ(menu.grayed, (std::vector<bool>{!c.setAddress, !c.moreInfo}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveListMenu,
                         ::testing::Values(MenuCase{"PlanningEngineerOnline", 8, 2, true, true},
                                           MenuCase{"MaintenanceOnline", 8, 3, true, true},
                                           MenuCase{"ObserverOnline", 8, 1, false, true},
                                           MenuCase{"RoleUnknown", 8, std::nullopt, false, true},
                                           MenuCase{"Offline", 4, 2, false, false},
                                           MenuCase{"StateUnknown", std::nullopt, 2, false, false}),
                         [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

TEST_F(LiveList, ARightClickOutsideTheRowsShowsNoMenu)
{
    Found({{5, 0x1234}});
    MenuAnswers menus([](const MenuChoice&) { return 0u; });
    // An NM_RCLICK with item -1 is what the list reports for a click on empty space; it is sent to
    // the host window just as the list's parent would get it.
    NMITEMACTIVATE click{};
    click.hdr.hwndFrom = List();
    click.hdr.idFrom = IDC_LIVELIST_DEVICES;
    click.hdr.code = NM_RCLICK;
    click.iItem = -1;
    SendMessageW(host_->window, WM_NOTIFY, IDC_LIVELIST_DEVICES, reinterpret_cast<LPARAM>(&click));
    EXPECT_TRUE(menus.Calls().empty());
}

TEST_F(LiveList, SetAddressFromTheMenuReopensTheControlForTheStation)
{
    Found({{3, 0x80A}, {7, 0x1234}});
    MenuAnswers menus([](const MenuChoice&) { return static_cast<UINT>(ID_LIVELIST_SETADDRESS); });
    ASSERT_TRUE(ClickListRow(List(), 1));
    ASSERT_TRUE(RightClickListRow(List(), 1));
    // The close and reopen are only checked after Settle, once the menu has returned.
    host_->Settle();
    EXPECT_EQ(host_->gate->closedGUIs, std::vector<TQuamberGUI>{QuamberGUISetAddress});
    ASSERT_EQ(host_->gate->openedGUIs.size(), 1u);
    EXPECT_EQ(host_->gate->openedGUIs[0].first, QuamberGUISetAddress);
    // An open set-address control is closed first, then opened again with the station of row 1 as
    // the old address and the focus on the new-address field.
    EXPECT_EQ(host_->gate->openedGUIs[0].second, u"old=7\nfocus=new");
}

TEST_F(LiveList, MoreInformationWithTheFramesDialogsDisabledOnlySaysSo)
{
    // With dialogs forbidden, choosing more information opens no dialog and only shows the gate
    // message.
    host_->gate->dialogsEnabled = false;
    Found({{3, 0x80A}});
    MenuAnswers menus([](const MenuChoice&) { return static_cast<UINT>(ID_LIVELIST_MOREINFO); });
    ASSERT_TRUE(ClickListRow(List(), 0));
    ASSERT_TRUE(RightClickListRow(List(), 0));
    host_->Settle();
    EXPECT_TRUE(host_->control->GetDeviceInfoDialogs().empty());
    ASSERT_EQ(host_->gate->messages.size(), 1u);
    EXPECT_EQ(host_->gate->messages[0].message, u"The frame application does not permit the DTM's own dialogs.");
}

struct DropCase {
    const char* name;
    const char16_t* text;
    LONG role;
    LONG state;
    // When set, this is the argument text the set-address control is expected to open with.
    const char16_t* opened;   // null: refused
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class LiveListDrop : public LiveList, public ::testing::WithParamInterface<DropCase> {};

// A dropped edit-addresses text on the row of station 5.
TEST_P(LiveListDrop, OpensSetAddressOnlyForAValidTextAndAUserWhoMay)
{
    const DropCase& c = GetParam();
    host_->gate->userRole = c.role;
    host_->gate->state = c.state;
    Found({{3, 0x80A}, {5, 0x1234}});
    const POINT at = RowOnScreen(1);
    // DoQueryDrop decides the effect, and DoDrop must throw for every text that the query refused.
    const DWORD answer = host_->control->DoQueryDrop(List(), at.x, at.y, 0, c.text, DROPEFFECT_COPY);
    if (!c.opened) {
        EXPECT_EQ(answer, DROPEFFECT_NONE);
        EXPECT_THROW(host_->control->DoDrop(List(), at.x, at.y, 0, c.text), CCmException);
        EXPECT_TRUE(host_->gate->openedGUIs.empty());
        return;
    }
    EXPECT_EQ(answer, DROPEFFECT_COPY);
    host_->control->DoDrop(List(), at.x, at.y, 0, c.text);
    ASSERT_EQ(host_->gate->openedGUIs.size(), 1u);
    EXPECT_EQ(host_->gate->openedGUIs[0].second, c.opened);
}

// Only the EditAddresses form of the text is accepted, with an address up to 126 and the same role
// and state that the menu needs. "old" is the station of the row under the point and "new" comes
// from the dropped text.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveListDrop,
    ::testing::Values(
        DropCase{"Address12", u"Quamber.EditAddresses.Device.Address=12", 2, 8, u"old=5\nnew=12\nfocus=set"},
        DropCase{"Address127", u"Quamber.EditAddresses.Device.Address=127", 2, 8, nullptr},
        DropCase{"LiveListText", u"Quamber.LiveList.Device.Address=12", 2, 8, nullptr},
        DropCase{"Observer", u"Quamber.EditAddresses.Device.Address=12", 1, 8, nullptr},
        DropCase{"Offline", u"Quamber.EditAddresses.Device.Address=12", 2, 4, nullptr}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST_F(LiveList, ADragThatLeavesRestoresTheSelection)
{
    Found({{3, 0x80A}, {5, 0x1234}});
    ASSERT_TRUE(ClickListRow(List(), 0));
    // DragEnter remembers the selected row 0. The query then selects the row under the point, and
    // DragRestore puts row 0 back.
    host_->control->DoDragEnter(List());
    const POINT at = RowOnScreen(1);
    host_->control->DoQueryDrop(List(), at.x, at.y, 0, u"Quamber.EditAddresses.Device.Address=12", DROPEFFECT_COPY);
    EXPECT_EQ(SendMessageW(List(), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
    host_->control->DoDragRestore(List());
    EXPECT_EQ(SendMessageW(List(), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 0);
}

// ---- export ----

TEST_F(LiveList, ExportWritesOneLinePerStationWithTheListSeparator)
{
    std::filesystem::create_directories(plat::MapWindowsPath("C:\\Export"));
    // The list separator is set to ";" so the export has to use it instead of a comma.
    plat::win32::SetListSeparator(u";");
    Found({{3, 0x80A}, {5, 0x1234}});
    SaveDialogAnswers dialogs([](const SaveDialogCall&) { return std::u16string(u"C:\\Export\\live.csv"); });
    ASSERT_TRUE(host_->Click(IDC_LIVELIST_EXPORT));
    ASSERT_EQ(dialogs.Calls().size(), 1u);
    const SaveDialogCall call = dialogs.Calls()[0];
    EXPECT_EQ(call.title, u"Export Live List");
    EXPECT_EQ(call.filter, (std::vector<std::u16string>{u"CSV files (*.csv)", u"*.csv", u"All files (*.*)", u"*.*"}));
    EXPECT_EQ(call.defaultExtension, u"csv");
    // These flags make the dialog ask before overwriting and leave the current directory as it
    // was.
    EXPECT_EQ(call.flags, OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_NOCHANGEDIR);
    // The address is written in decimal and the ident in lowercase hex; the empty name and
    // manufacturer show as adjacent separators, and each line ends in CR LF.
    EXPECT_EQ(FileBytes("C:\\Export\\live.csv"), Utf16Le("3;0x80a;;;\r\n5;0x1234;;;\r\n"));
    EXPECT_TRUE(host_->gate->messages.empty());
}

TEST_F(LiveList, CancelWritesNothingAndAnEmptyListIsAnEmptyFile)
{
    const std::filesystem::path folder = plat::MapWindowsPath("C:\\Export");
    std::filesystem::create_directories(folder);
    {
        // nullopt stands for Cancel in the save dialog, so the folder must stay empty.
        SaveDialogAnswers dialogs([](const SaveDialogCall&) { return std::nullopt; });
        ASSERT_TRUE(host_->Click(IDC_LIVELIST_EXPORT));
        EXPECT_EQ(dialogs.Calls().size(), 1u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    {
        // The empty list is exported to a file of zero bytes, which is still created.
        SaveDialogAnswers dialogs([](const SaveDialogCall&) { return std::u16string(u"C:\\Export\\empty.csv"); });
        ASSERT_TRUE(host_->Click(IDC_LIVELIST_EXPORT));
    }
    ASSERT_TRUE(std::filesystem::exists(folder / "empty.csv"));
    EXPECT_EQ(std::filesystem::file_size(folder / "empty.csv"), 0u);
    EXPECT_TRUE(host_->gate->messages.empty());
}

TEST_F(LiveList, ExportFailuresAndDisabledDialogsAreShown)
{
    {
        // C:\Missing does not exist, so writing fails and shows the first message.
        SaveDialogAnswers dialogs([](const SaveDialogCall&) { return std::u16string(u"C:\\Missing\\live.csv"); });
        ASSERT_TRUE(host_->Click(IDC_LIVELIST_EXPORT));
    }
    host_->gate->dialogsEnabled = false;
    SaveDialogAnswers dialogs([](const SaveDialogCall&) { return std::u16string(u"C:\\live.csv"); });
    // With dialogs forbidden, the save dialog is never asked for; the second message says why.
    ASSERT_TRUE(host_->Click(IDC_LIVELIST_EXPORT));
    EXPECT_TRUE(dialogs.Calls().empty());
    ASSERT_EQ(host_->gate->messages.size(), 2u);
    EXPECT_EQ(host_->gate->messages[0].message, u"The live list could not be written to the file.");
    EXPECT_EQ(host_->gate->messages[1].message, u"The frame application does not permit the DTM's own dialogs.");
}

} // namespace

namespace {

TEST_F(LiveList, Screenshot)
{
    Found({{20, 0x80A}, {21, 0x815}, {5, 0x1234}});
    // LayoutFaults is expected to find nothing wrong with the window's layout before the picture
    // is written.
    EXPECT_EQ(LayoutFaults(host_->window), std::vector<std::string>{});
    EXPECT_TRUE(host_->Grab("live-list.png"));
}

} // namespace
