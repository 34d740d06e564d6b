// The device information dialog on the board: the DTM object's channel runs
// on the real I/O manager and V5 driver, the explorer's requests reach the
// simulated segment's PA device as DPV1 services, and the answers come back
// from the channel's event thread to the dialog's thread.
#include "Quamber/UserInterface/AxDeviceInfo.h"
#include "Quamber/UserInterface/tests/FakeGate.h"

#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Quamber/Communication/Channel.h"
#include "Quamber/Communication/tests/RealBusFixture.h"

#include <gtest/gtest.h>

namespace {

constexpr BYTE kPa = 3;
constexpr BYTE kDp = 5;
// Station 3 as a PA device identifies itself; station 5 a DP slave without
// DPV1, which refuses the connection.
constexpr char kStations[] =
    "3 pa device=\"ABC\" sw=\"1.0\" hw=\"2\" serial=\"4711\" manufacturer=42 tag=\"TT-301\" "
    "descriptor=\"Return line\" message=\"Boiler 2\" dirsplit=6; 5 dp ident=0x1234 in=4 out=2";

class DeviceInfoOnTheBoard : public io::testing::RealBusTest {
protected:
    void SetUp() override
    {
        plat::ui::testing::UseOffscreenPlatform();
        RealBusTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(ReplaceStations(kStations));

        plat::ui::ResourceTable table;
        AddDeviceInfoResources(table);
        plat::ui::atl::SetResourceInstance(plat::ui::RegisterResourceModule(u"C:\\Test\\Quamber.dll", table));
        owner_ = CreateWindowExW(0, u"Static", u"Live List", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr,
                                 nullptr, nullptr);
        // Internal clients connect while the DTM is online.
        coretest::Dtm& d = Online();
        ASSERT_FALSE(HasFailure());
        channel_ = d.gate->GetChannel();
        ASSERT_TRUE(channel_);
        gate_ = new axtest::FakeGate(u"Quamber_1", frame_.Get());
        CCmRef<CdtmEnvironment> environment = d.gate->GetEnvironment();
        gate_->resolve = [environment](const std::u16string& key, std::u16string& text) {
            text = environment->ResolveTextKey(CCmString(key.c_str())).c_str();
            return true;
        };
    }
    void TearDown() override
    {
        if (dialog_ && dialog_->m_hWnd)
            DestroyWindow(dialog_->m_hWnd);
        if (dialog_)
            dialog_->Cleanup();
        dialog_ = nullptr;
        if (owner_)
            DestroyWindow(owner_);
        if (gate_)
            gate_->Release();
        channel_ = nullptr;
        RealBusTest::TearDown();
    }

    HWND Open(BYTE address)
    {
        dialog_ = new CaxDeviceInfoDialog(address, static_cast<IQuamberCommunication*>(channel_.Get()));
        dialog_->Initialize(gate_, nullptr);
        HWND window = dialog_->Create(owner_);
        ShowWindow(window, SW_SHOW);
        return window;
    }
    // Serves the answers carried to this (the dialog's) thread until the
    // condition holds; virtual time moves while it sleeps.
    bool ServedUntil(const std::function<bool()>& condition)
    {
        return Eventually([&] {
            plat::ui::ServeCrossThreadRequests();
            return condition();
        });
    }
    std::string Title() const { return plat::ui::testing::WindowTextOf(dialog_->m_hWnd); }
    std::string Value(LONG id) const { return plat::ui::testing::WindowTextOf(GetDlgItem(dialog_->m_hWnd, id)); }
    // The DPV1 services of a kind that reached the board.
    size_t Sent(UCHAR service)
    {
        size_t n = 0;
        for (int code : Requests())
            n += code == io::testing::Dp(service);
        return n;
    }

    HWND owner_ = nullptr;
    CcChannelPtr channel_;
    axtest::FakeGate* gate_ = nullptr;
    CCmRef<CaxDeviceInfoDialog> dialog_;
};

TEST_F(DeviceInfoOnTheBoard, PaStationShowsItsIdentification)
{
    const HWND window = Open(kPa);
    ClearRequests();
    dialog_->ReadInfo();
    EXPECT_EQ(Title(), "Device Information - Station 3 (reading...)");
    ASSERT_TRUE(ServedUntil([&] { return !dialog_->IsReading(); }));

    EXPECT_EQ(Title(), "Device Information - Station 3");
    EXPECT_EQ(Value(IDC_DEVICEINFO_NAME), "ABC");
    EXPECT_EQ(Value(IDC_DEVICEINFO_SWREVISION), "1.0");
    EXPECT_EQ(Value(IDC_DEVICEINFO_HWREVISION), "2");
    EXPECT_EQ(Value(IDC_DEVICEINFO_SERIAL), "4711");
    EXPECT_EQ(Value(IDC_DEVICEINFO_MANUFACTURER), "SIEMENS AG");
    EXPECT_EQ(Value(IDC_DEVICEINFO_PBTAG), "TT-301");
    EXPECT_EQ(Value(IDC_DEVICEINFO_MESSAGE), "Boiler 2");
    EXPECT_EQ(Value(IDC_DEVICEINFO_DESCRIPTOR), "Return line");
    EXPECT_TRUE(gate_->messages.empty());
    EXPECT_EQ(Sent(DP_INITIATE), 1u);
    EXPECT_GE(Sent(DP_READ), 9u);   // header, directory objects, eight parameters
    // The explorer gives its connection back: the board closes it.
    EXPECT_TRUE(Eventually([&] { return Sent(DP_ABORT) == 1; }));
    EXPECT_TRUE(plat::ui::testing::GrabWindowPng(window, plat::ui::testing::ScreenshotDirectory() /
                                                              "device-information-board.png"));
    EXPECT_EQ(plat::ui::testing::LayoutFaults(window), std::vector<std::string>{});
}

TEST_F(DeviceInfoOnTheBoard, DpSlaveWithoutDpv1ShowsTheExploreError)
{
    Open(kDp);
    dialog_->ReadInfo();
    ASSERT_TRUE(ServedUntil([&] { return !dialog_->IsReading(); }));
    ASSERT_EQ(gate_->messages.size(), 1u);
    EXPECT_EQ(gate_->messages[0].message, u"The device information could not be read.");
    EXPECT_EQ(Title(), "Device Information - Station 5");
    EXPECT_EQ(Value(IDC_DEVICEINFO_NAME), "");
}

TEST_F(DeviceInfoOnTheBoard, CloseDuringTheConnectAbortsTheLateConnection)
{
    const HWND window = Open(kPa);
    ClearRequests();
    dialog_->ReadInfo();
    ASSERT_TRUE(plat::ui::testing::Click(window, IDC_DEVICEINFO_CLOSE));
    EXPECT_FALSE(dialog_->IsReading());
    // The connect is answered later; its connection is aborted at once and
    // nothing is read.
    ASSERT_TRUE(ServedUntil([&] { return Sent(DP_ABORT) == 1; }));
    EXPECT_EQ(Sent(DP_READ), 0u);
    EXPECT_TRUE(gate_->messages.empty());
}

} // namespace
