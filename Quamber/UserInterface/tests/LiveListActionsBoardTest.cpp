// The live list on the board: the DTM object is online on the real I/O
// manager and V5 driver, the live list scans the simulated segment,
// examines the stations it found and exports the list, opens device
// information for a PA station (one dialog per
// station), and sets a DP slave's address through the set-address control;
// the slave takes its new address only after a delay, so the channel polls
// for it in virtual time.
#include "Quamber/UserInterface/AxLiveList.h"
#include "Quamber/UserInterface/AxSetAddress.h"
#include "Quamber/UserInterface/tests/ControlHost.h"
#include "Quamber/UserInterface/tests/ExportFiles.h"

#include "Platform/Base/SystemRoot.h"
#include "Platform/Ui/Menus.h"
#include "Platform/Ui/Ole.h"
#include "Quamber/Communication/Channel.h"
#include "Quamber/Communication/IoManager.h"
#include "Quamber/Communication/tests/RealBusFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

using namespace io::testing;
using namespace plat::ui::testing;
using LiveListHost = axtest::ControlHost<CaxLiveList>;
using SetAddressHost = axtest::ControlHost<CaxSetAddress>;
using axtest::FileBytes;
using axtest::Utf16Le;

// Two PA devices and a DP slave without DPV1 that takes a new address
// 200 ms after it was told.
constexpr char kStations[] =
    "3 pa device=\"ABC\" sw=\"1.0\" manufacturer=42 tag=\"TT-301\"; "
    "4 pa device=\"XYZ\" sw=\"2.1\" manufacturer=26; "
    "5 dp ident=0x080a in=4 out=2 ssadelay=200";

class LiveListOnTheBoard : public RealBusTest {
protected:
    void SetUp() override
    {
        UseOffscreenPlatform();
        RealBusTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(ReplaceStations(kStations));
        coretest::Dtm& d = Online();
        ASSERT_FALSE(HasFailure());
        environment_ = d.gate->GetEnvironment();
        channel_ = d.gate->GetChannel();
        ASSERT_TRUE(channel_);
        liveList_ = std::make_unique<LiveListHost>(QuamberGUILiveList, frame_.Get(), environment_,
                                                   static_cast<IQuamberChannel4*>(channel_.Get()));
        ASSERT_NO_FATAL_FAILURE(liveList_->Open());
    }
    void TearDown() override
    {
        setAddress_.reset();
        liveList_.reset();
        channel_ = nullptr;
        environment_ = nullptr;
        RealBusTest::TearDown();
    }

    HWND List() { return liveList_->Item(IDC_LIVELIST_DEVICES); }
    // Runs the window thread (channel answers, carried calls) until the
    // condition holds; virtual time moves meanwhile.
    bool Served(const std::function<bool()>& condition)
    {
        return Eventually([&] { return plat::ui::PumpEventsUntil(condition, 1); });
    }
    // Start Scan with empty edits (0..126) and the examination of the
    // stations found; the listed addresses.
    std::vector<std::string> Scan()
    {
        EXPECT_TRUE(liveList_->Click(IDC_LIVELIST_STARTSCAN));
        EXPECT_TRUE(Served([&] { return !liveList_->control->IsScanning() && !liveList_->control->IsExamining(); }));
        // The examination's connections are given back.
        EXPECT_TRUE(Served([&] { return OpenConnections() == 0; }));
        std::vector<std::string> addresses;
        for (const auto& row : ReadListRows(List()))
            addresses.push_back(row.at(0));
        return addresses;
    }
    int RowOf(const char* address)
    {
        const auto rows = ReadListRows(List());
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].at(0) == address)
                return static_cast<int>(i);
        ADD_FAILURE() << "station " << address << " not listed";
        return -1;
    }
    // A point of the row in the list's client coordinates.
    POINT RowPoint(int row)
    {
        for (LONG y = 0; y < 300; ++y) {
            LVHITTESTINFO hit{};
            hit.pt = POINT{20, y};
            if (static_cast<int>(SendMessageW(List(), LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit))) == row)
                return hit.pt;
        }
        ADD_FAILURE() << "row " << row << " not found";
        return POINT{};
    }
    // The row's context menu, answered with the command.
    void Choose(const char* address, UINT command)
    {
        MenuAnswers menus([command](const MenuChoice&) { return command; });
        const int row = RowOf(address);
        ASSERT_TRUE(ClickListRow(List(), row));
        ASSERT_TRUE(RightClickListRow(List(), row));
        ASSERT_EQ(menus.Calls().size(), 1u);
        LiveListHost::Settle();
    }
    // The set-address control as the frame opens it for the live list's
    // last OpenGUI.
    void OpenSetAddress()
    {
        ASSERT_FALSE(liveList_->gate->openedGUIs.empty());
        const auto& [kind, parameters] = liveList_->gate->openedGUIs.back();
        ASSERT_EQ(kind, QuamberGUISetAddress);
        setAddress_.reset();
        setAddress_ = std::make_unique<SetAddressHost>(QuamberGUISetAddress, frame_.Get(), environment_,
                                                       static_cast<IQuamberChannel4*>(channel_.Get()));
        ASSERT_NO_FATAL_FAILURE(setAddress_->Open(parameters));
    }
    // Communication references in use at the DTM's I/O channel of board 0.
    LONG OpenConnections()
    {
        const CCmRef<CioManager> manager = dynamic_cast<CioManager*>(runtime_->GetIoManager().Get());
        return manager ? CioChannelTestAccess::ActiveConnections(*manager->GetChannels().GetAt(0)) : -1;
    }
    std::string DialogText(HWND dialog, LONG id) { return WindowTextOf(GetDlgItem(dialog, id)); }

    CCmRef<CdtmEnvironment> environment_;
    CcChannelPtr channel_;
    std::unique_ptr<LiveListHost> liveList_;
    std::unique_ptr<SetAddressHost> setAddress_;
};

TEST_F(LiveListOnTheBoard, ScanExaminesThePaDevicesAndExportsTheList)
{
    ASSERT_EQ(Scan(), (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_EQ(ReadListRows(List()),
              (std::vector<std::vector<std::string>>{{"3", "0x9700", "ABC (1.0)", "SIEMENS AG"},
                                                     {"4", "0x9700", "XYZ (2.1)", "ABB Automation Products GmbH"},
                                                     {"5", "0x80a", "", ""}}));
    const HWND bar = liveList_->Item(IDC_LIVELIST_PROGRESS);
    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 3);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 3);
    EXPECT_EQ(liveList_->Text(IDC_LIVELIST_STATE), u"3 devices found");
    EXPECT_TRUE(liveList_->gate->messages.empty());
    EXPECT_EQ(LayoutFaults(liveList_->window), std::vector<std::string>{});
    EXPECT_TRUE(liveList_->Grab("live-list-board.png"));

    std::filesystem::create_directories(plat::MapWindowsPath("C:\\Export"));
    SaveDialogAnswers dialogs([](const SaveDialogCall&) { return std::u16string(u"C:\\Export\\board.csv"); });
    ASSERT_TRUE(liveList_->Click(IDC_LIVELIST_EXPORT));
    EXPECT_EQ(FileBytes("C:\\Export\\board.csv"), Utf16Le("3,0x9700,ABC,1.0,SIEMENS AG\r\n"
                             "4,0x9700,XYZ,2.1,ABB Automation Products GmbH\r\n"
                             "5,0x80a,,,\r\n"));
}

TEST_F(LiveListOnTheBoard, MoreInformationOpensOneDialogPerStationAndRaisesIt)
{
    ASSERT_EQ(Scan(), (std::vector<std::string>{"3", "4", "5"}));
    ASSERT_NO_FATAL_FAILURE(Choose("3", ID_LIVELIST_MOREINFO));
    ASSERT_EQ(liveList_->control->GetDeviceInfoDialogs().size(), 1u);
    const CCmRef<CaxDeviceInfoDialog> dialog = liveList_->control->GetDeviceInfoDialogs()[0];
    const HWND window = dialog->GetWindowHandle();
    ASSERT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(dialog->GetAddress(), 3);
    ASSERT_TRUE(Served([&] { return !dialog->IsReading(); }));
    EXPECT_EQ(DialogText(window, IDC_DEVICEINFO_NAME), "ABC");
    EXPECT_EQ(WindowTextOf(window), "Device Information - Station 3");

    // Chosen again while another window is in front: the same dialog comes
    // to the top and reads again. (The board is let to close the first
    // read's connection: a connect while the station's abort is under way
    // is refused by the I/O channel.)
    ASSERT_TRUE(Served([&] { return OpenConnections() == 0; }));
    BringWindowToTop(liveList_->frameWindow);
    ASSERT_NO_FATAL_FAILURE(Choose("3", ID_LIVELIST_MOREINFO));
    ASSERT_EQ(liveList_->control->GetDeviceInfoDialogs().size(), 1u);
    EXPECT_EQ(liveList_->control->GetDeviceInfoDialogs()[0].Get(), dialog.Get());
    EXPECT_EQ(GetActiveWindow(), window);
    ASSERT_TRUE(Served([&] { return !dialog->IsReading(); }));
    EXPECT_TRUE(liveList_->gate->messages.empty());
    EXPECT_EQ(DialogText(window, IDC_DEVICEINFO_NAME), "ABC");

    // Another station gets its own dialog; a closed one is forgotten.
    ASSERT_NO_FATAL_FAILURE(Choose("4", ID_LIVELIST_MOREINFO));
    ASSERT_EQ(liveList_->control->GetDeviceInfoDialogs().size(), 2u);
    ASSERT_TRUE(Served([&] { return !liveList_->control->GetDeviceInfoDialogs()[1]->IsReading(); }));
    ASSERT_TRUE(Click(window, IDC_DEVICEINFO_CLOSE));
    ASSERT_TRUE(Served([&] { return liveList_->control->GetDeviceInfoDialogs().size() == 1; }));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(liveList_->control->GetDeviceInfoDialogs()[0]->GetAddress(), 4);
}

TEST_F(LiveListOnTheBoard, ReleasingTheLiveListClosesItsDialogs)
{
    ASSERT_EQ(Scan().size(), 3u);
    ASSERT_NO_FATAL_FAILURE(Choose("3", ID_LIVELIST_MOREINFO));
    ASSERT_NO_FATAL_FAILURE(Choose("4", ID_LIVELIST_MOREINFO));
    std::vector<HWND> windows;
    for (const auto& dialog : liveList_->control->GetDeviceInfoDialogs())
        windows.push_back(dialog->GetWindowHandle());
    ASSERT_EQ(windows.size(), 2u);
    // The frame releases the control while its window still stands.
    VARIANT_BOOL released = VARIANT_FALSE;
    liveList_->control->PrepareToRelease(&released);
    EXPECT_TRUE(Served([&] { return CaxCloseHandler::PendingCount() == 0; }));
    EXPECT_TRUE(IsWindow(liveList_->window));
    for (HWND window : windows)
        EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(liveList_->control->GetDeviceInfoDialogs().empty());
}

TEST_F(LiveListOnTheBoard, SetAddressMovesTheSlaveAndARescanFindsItThere)
{
    ASSERT_EQ(Scan(), (std::vector<std::string>{"3", "4", "5"}));
    ASSERT_NO_FATAL_FAILURE(Choose("5", ID_LIVELIST_SETADDRESS));
    EXPECT_EQ(liveList_->gate->closedGUIs, std::vector<TQuamberGUI>{QuamberGUISetAddress});
    ASSERT_EQ(liveList_->gate->openedGUIs.size(), 1u);
    EXPECT_EQ(liveList_->gate->openedGUIs[0].second, u"old=5\nfocus=new");

    ASSERT_NO_FATAL_FAILURE(OpenSetAddress());
    EXPECT_EQ(setAddress_->Text(IDC_SETADDRESS_OLD), u"5");
    EXPECT_TRUE(setAddress_->Focused(IDC_SETADDRESS_NEW));
    setAddress_->Type(IDC_SETADDRESS_NEW, "7");
    ASSERT_TRUE(setAddress_->Click(IDC_SETADDRESS_SET));
    EXPECT_EQ(setAddress_->Text(IDC_SETADDRESS_STATE), u"Setting the station address...");
    ASSERT_TRUE(Served([&] { return setAddress_->Text(IDC_SETADDRESS_STATE) != u"Setting the station address..."; }));
    EXPECT_EQ(setAddress_->Text(IDC_SETADDRESS_STATE), u"The station address was set.");
    EXPECT_TRUE(setAddress_->gate->messages.empty());
    EXPECT_TRUE(Bus().HasStation(7));
    EXPECT_EQ(LayoutFaults(setAddress_->window), std::vector<std::string>{});
    EXPECT_TRUE(setAddress_->Grab("set-address-board.png"));

    EXPECT_EQ(Scan(), (std::vector<std::string>{"3", "4", "7"}));
}

TEST_F(LiveListOnTheBoard, AnAddressDroppedOnAStationOpensSetAddressWithBoth)
{
    ASSERT_EQ(Scan(), (std::vector<std::string>{"3", "4", "5"}));
    const POINT at = RowPoint(RowOf("5"));
    // The edit-addresses control offers its row's new address.
    DragScript script({DragStep{List(), at, MK_LBUTTON, false}, DragStep{List(), at, MK_LBUTTON, false},
                       DragStep{List(), at, 0, false}});
    EXPECT_EQ(liveList_->control->DragDrop(u"Quamber.EditAddresses.Device.Address=12", false, DROPEFFECT_COPY),
              DROPEFFECT_COPY);
    ASSERT_EQ(liveList_->gate->openedGUIs.size(), 1u);
    EXPECT_EQ(liveList_->gate->openedGUIs[0].second, u"old=5\nnew=12\nfocus=set");

    ASSERT_NO_FATAL_FAILURE(OpenSetAddress());
    EXPECT_EQ(setAddress_->Text(IDC_SETADDRESS_OLD), u"5");
    EXPECT_EQ(setAddress_->Text(IDC_SETADDRESS_NEW), u"12");
    EXPECT_TRUE(setAddress_->Focused(IDC_SETADDRESS_SET));
}

} // namespace
