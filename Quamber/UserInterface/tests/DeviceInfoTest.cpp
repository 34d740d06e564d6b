// The device information dialog and its communication client against a
// channel stand-in that answers from another thread, as the channel's event
// thread does, with the objects of a simulated PA device.
#include "Quamber/UserInterface/AxDeviceCommunication.h"
#include "Quamber/UserInterface/AxDeviceInfo.h"
#include "Quamber/UserInterface/tests/DeviceFakes.h"
#include "Quamber/UserInterface/tests/FakeCommunication.h"
#include "Quamber/UserInterface/tests/TestControl.h"

#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Quamber/Framework/CmBstr.h"
#include "Simulation/Segment/PaDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace axtest {
namespace {

// Three stations for the fake channel: kPa answers with full PA objects, kDp refuses the
// connection, and kNoBlocks has a directory that announces no physical block.
constexpr BYTE kPa = 3;
constexpr BYTE kDp = 5;
constexpr BYTE kNoBlocks = 7;

// The dialog should show these same values; for manufacturer 42 the tests expect "SIEMENS AG".
sim::segment::PaDeviceInfo Station3()
{
    sim::segment::PaDeviceInfo info;
    info.manufacturerId = 42;
    info.deviceId = "ABC";
    info.softwareRevision = "1.0";
    info.hardwareRevision = "2";
    info.serialNumber = "4711";
    info.tag = "TT-301";
    info.descriptor = "Return line";
    info.message = "Boiler 2";
    info.directoryObjectSize = 6;   // entries split across objects
    return info;
}

class DeviceInfo : public ControlFixture {
protected:
    void SetUp() override
    {
        ControlFixture::SetUp();
        plat::ui::ResourceTable table;
        AddDeviceInfoResources(table);
        plat::ui::atl::SetResourceInstance(plat::ui::RegisterResourceModule(u"C:\\Test\\DeviceInfo.dll", table));
        // Texts for the dialog's keys. The resolve below answers every key with "?".
        gate_->texts = {
            {u"deviceinfo_caption", u"Device Information - Station %u"},
            {u"deviceinfo_caption_reading", u"Device Information - Station %u (reading...)"},
            {u"deviceinfo_message_title", u"Device Information"},
            {u"deviceinfo_explore_error", u"The device could not be read."},
            {u"livelist_unknown_manufacturer", u"Unknown (%u)"},
            {u"deviceinfo_name", u"Device Name:"},
            {u"deviceinfo_serial", u"Serial Number:"},
            {u"deviceinfo_swrevision", u"SW Revision:"},
            {u"deviceinfo_hwrevision", u"HW Revision:"},
            {u"deviceinfo_manufacturer", u"Manufacturer:"},
            {u"deviceinfo_pbtag", u"Block Tag:"},
            {u"deviceinfo_message", u"Description 1:"},
            {u"deviceinfo_descriptor", u"Description 2:"},
            {u"deviceinfo_close", u"Close"},
            {u"deviceinfo_tooltip_name", u"The device's name"},
        };
        gate_->resolve = [](const std::u16string&, std::u16string& text) {
            text = u"?";
            return true;
        };
        channel_ = plat::com::ComPtr<FakeCommunication>::Adopt(new FakeCommunication());
        channel_->stations[kPa] = sim::segment::BuildPaObjects(Station3());
        // A directory whose physical-block list entry announces none.
        std::vector<sim::segment::Dpv1Object> bare = sim::segment::BuildPaObjects({});
        // All objects other than slot 1 index 1 stay as BuildPaObjects builds them from a default
        // info.
        for (sim::segment::Dpv1Object& o : bare)
            if (o.slot == 1 && o.index == 1)
                o.data[3] = 0;   // entries of the physical-block list entry
        channel_->stations[kNoBlocks] = bare;
        // A connect to station kDp is refused.
        channel_->refusing.insert(kDp);
    }
    // The dialog window is destroyed and cleaned up before the channel is released and the base
    // fixture tears down.
    void TearDown() override
    {
        if (dialog_ && dialog_->m_hWnd)
            DestroyWindow(dialog_->m_hWnd);
        if (dialog_)
            dialog_->Cleanup();
        dialog_ = nullptr;
        channel_.Reset();
        ControlFixture::TearDown();
    }

    // The caption is set when the dialog is created, before any read has started (see the first
    // test).
    HWND Open(BYTE address)
    {
        dialog_ = new CaxDeviceInfoDialog(address, channel_.Get());
        dialog_->Initialize(gate_, nullptr);
        HWND window = dialog_->Create(frameWindow_);
        ShowWindow(window, SW_SHOW);
        return window;
    }
    std::string Title() const { return plat::ui::testing::WindowTextOf(dialog_->m_hWnd); }
    std::string Value(LONG id) const { return plat::ui::testing::WindowTextOf(GetDlgItem(dialog_->m_hWnd, id)); }

    plat::com::ComPtr<FakeCommunication> channel_;
    CCmRef<CaxDeviceInfoDialog> dialog_;
};

TEST_F(DeviceInfo, ShowsTheTrimmedFieldsOfThePhysicalBlock)
{
    const HWND window = Open(kPa);
    EXPECT_EQ(Title(), "Device Information - Station 3");
    dialog_->ReadInfo();
    EXPECT_EQ(Title(), "Device Information - Station 3 (reading...)");
    // Deliver runs the channel's queued answers; the explorer's whole run, connect to final abort,
    // ends inside this call.
    channel_->Deliver();

    EXPECT_EQ(Title(), "Device Information - Station 3");
    EXPECT_EQ(Value(IDC_DEVICEINFO_NAME), "ABC");
    EXPECT_EQ(Value(IDC_DEVICEINFO_SERIAL), "4711");
    EXPECT_EQ(Value(IDC_DEVICEINFO_SWREVISION), "1.0");
    EXPECT_EQ(Value(IDC_DEVICEINFO_HWREVISION), "2");
    EXPECT_EQ(Value(IDC_DEVICEINFO_MANUFACTURER), "SIEMENS AG");
    EXPECT_EQ(Value(IDC_DEVICEINFO_PBTAG), "TT-301");
    EXPECT_EQ(Value(IDC_DEVICEINFO_MESSAGE), "Boiler 2");
    EXPECT_EQ(Value(IDC_DEVICEINFO_DESCRIPTOR), "Return line");
    EXPECT_TRUE(gate_->messages.empty());
    // Directory, then the physical block's parameters in the dialog's order.
    const BYTE pb = sim::segment::kPaPhysicalBlockIndex;
    // The last eight reads are the physical block parameters in slot 0, at offsets 2, 9, 8, 10,
    // 11, 12, 20 and 21 from the block index, in that order. The first read is slot 1, index 0.
    std::vector<std::pair<BYTE, BYTE>> tail(channel_->reads.end() - 8, channel_->reads.end());
    EXPECT_EQ(tail, (std::vector<std::pair<BYTE, BYTE>>{{0, pb + 2}, {0, pb + 9}, {0, pb + 8}, {0, pb + 10},
                                                         {0, pb + 11}, {0, pb + 12}, {0, pb + 20}, {0, pb + 21}}));
    EXPECT_EQ(channel_->reads.front(), (std::pair<BYTE, BYTE>{1, 0}));
    EXPECT_EQ(channel_->aborted.size(), 1u);   // the connection is given back
    EXPECT_EQ(plat::ui::testing::ToolTipText(GetDlgItem(window, IDC_DEVICEINFO_NAME)), std::u16string(u"The device's name"));
    EXPECT_TRUE(plat::ui::testing::GrabWindowPng(window, plat::ui::testing::ScreenshotDirectory() /
                                                              "device-information.png"));
    EXPECT_EQ(plat::ui::testing::LayoutFaults(window), std::vector<std::string>{});
}

// The refused connect produces one message built from deviceinfo_explore_error and
// deviceinfo_message_title; the caption drops "(reading...)" and the fields stay empty.
TEST_F(DeviceInfo, StationThatRefusesTheConnectionShowsTheExploreError)
{
    Open(kDp);
    dialog_->ReadInfo();
    channel_->Deliver();
    ASSERT_EQ(gate_->messages.size(), 1u);
    EXPECT_EQ(gate_->messages[0].message, u"The device could not be read.");
    EXPECT_EQ(gate_->messages[0].title, u"Device Information");
    EXPECT_EQ(Title(), "Device Information - Station 5");
    EXPECT_EQ(Value(IDC_DEVICEINFO_NAME), "");
    EXPECT_FALSE(dialog_->IsReading());
}

TEST_F(DeviceInfo, DeviceWithoutPhysicalBlocksShowsEmptyFieldsAndTheUnknownManufacturer)
{
    Open(kNoBlocks);
    dialog_->ReadInfo();
    channel_->Deliver();
    EXPECT_TRUE(gate_->messages.empty());
    EXPECT_EQ(Value(IDC_DEVICEINFO_NAME), "");
    // The manufacturer id is 0 here, formatted through "Unknown (%u)".
    EXPECT_EQ(Value(IDC_DEVICEINFO_MANUFACTURER), "Unknown (0)");
    for (const auto& read : channel_->reads)
        EXPECT_EQ(read.first, 1) << "only the directory is read";
}

// Closing while the connect is pending stops the reading at once. Nothing can be aborted yet,
// because no reference exists until Deliver answers the connect; that late connection is then
// aborted without any read, and Pump lets the window close.
TEST_F(DeviceInfo, CloseDuringTheConnectAbortsTheLateConnection)
{
    const HWND window = Open(kPa);
    dialog_->ReadInfo();
    ASSERT_TRUE(plat::ui::testing::Click(window, IDC_DEVICEINFO_CLOSE));
    EXPECT_FALSE(dialog_->IsReading());
    EXPECT_TRUE(channel_->aborted.empty());
    channel_->Deliver();   // the connect is answered now
    EXPECT_EQ(channel_->aborted.size(), 1u);
    EXPECT_TRUE(channel_->reads.empty());
    EXPECT_TRUE(gate_->messages.empty());   // a cancel is no error
    Pump();
    EXPECT_FALSE(IsWindow(window));
}

// A second ReadInfo while the first run is connecting starts another connect. Both connections are
// given back, the fields still fill, and no message appears.
TEST_F(DeviceInfo, ReadingAgainLetsTheEarlierRunEndUnseen)
{
    Open(kPa);
    dialog_->ReadInfo();
    dialog_->ReadInfo();
    channel_->Deliver();
    EXPECT_EQ(channel_->connects, 2u);
    EXPECT_EQ(Value(IDC_DEVICEINFO_NAME), "ABC");
    EXPECT_EQ(channel_->aborted.size(), 2u);
    EXPECT_TRUE(gate_->messages.empty());
}

// ---- the communication client ----

class Receiver final : public CCmObject, public CdevCommunicationEvents {
public:
    void ConnectComplete(const CCmGuid&, const CCmGuid&, BYTE) override { ++calls; }
    void DisconnectComplete(const CCmGuid&) override { ++calls; }
    void ReadComplete(const CCmGuid& id, const CCmByteBuffer& d) override
    {
        ++calls;
        lastId = id;
        data.assign(d.GetData(), d.GetData() + d.GetLength());
    }
    void WriteComplete(const CCmGuid&) override { ++calls; }
    void TransactionError(const CCmGuid&, HRESULT, LONG, BYTE, BYTE, BYTE) override { ++calls; }
    void ConnectionAborted(const CCmGuid&) override { ++calls; }
    int calls = 0;
    CCmGuid lastId;
    Bytes data;
};

TEST_F(DeviceInfo, ClientTurnsHexTextIntoBytesAndBytesIntoHexText)
{
    // Station kPa now holds one object, slot 1 index 0, holding bytes 0x0A and 0x0B.
    channel_->stations[kPa] = {{1, 0, {0x0A, 0x0B}}};
    CCmRef<CaxDeviceCommunication> client = new CaxDeviceCommunication(channel_.Get());
    CCmRef<Receiver> receiver = new Receiver();
    client->SetEvents(receiver.Get());
    client->Connect(CCmGuid(true), kPa, 0);
    channel_->Deliver();
    const CCmGuid id(true);
    client->Read(id, CCmGuid(true), 1, 0);
    channel_->Deliver();
    EXPECT_EQ(receiver->lastId, id);
    // The channel's hex text "0A0B" reaches the receiver as the bytes {10, 11}.
    EXPECT_EQ(receiver->data, (Bytes{10, 11}));

    client->Write(CCmGuid(true), CCmGuid(true), 1, 0, Buffer({1, 2, 255}));
    // Written bytes {1, 2, 255} go to the channel as the hex text "0102FF".
    EXPECT_EQ(channel_->lastWrite, u"0102FF");

    // Bad text from the channel is refused back to it.
    EXPECT_EQ(client->GetSink()->ReadComplete(CCmBstr(id.ToString()), CCmBstr(u"0A0")), CM_E_INVALID_HEX_TEXT);
    EXPECT_NE(client->GetSink()->ConnectComplete(CCmBstr(u"no guid"), CCmBstr(id.ToString()), 240), S_OK);
}

// The sink is held after the client is released; its events still return S_OK but no longer reach
// the receiver.
TEST_F(DeviceInfo, EventsAfterTheClientIsGoneAreAnsweredAndGoNowhere)
{
    CCmRef<Receiver> receiver = new Receiver();
    plat::com::ComPtr<IQuamberCommunicationEvents> sink;
    {
        CCmRef<CaxDeviceCommunication> client = new CaxDeviceCommunication(channel_.Get());
        client->SetEvents(receiver.Get());
        sink = plat::com::ComPtr<IQuamberCommunicationEvents>(client->GetSink());
    }
    const CCmBstr id(CCmGuid(true).ToString());
    EXPECT_EQ(sink->ReadComplete(id, CCmBstr(u"0A0B")), S_OK);
    EXPECT_EQ(sink->ConnectionAborted(id), S_OK);
    EXPECT_EQ(receiver->calls, 0);
}

TEST_F(DeviceInfo, RequestWithoutAChannelFails)
{
    // With no channel, a request throws a CCmException with E_POINTER.
    CCmRef<CaxDeviceCommunication> client = new CaxDeviceCommunication(nullptr);
    try {
        client->AbortConnection(CCmGuid(true));
        ADD_FAILURE() << "no failure";
    } catch (const CCmException& e) {
        EXPECT_EQ(e.GetCode(), E_POINTER);
    }
}

} // namespace
} // namespace axtest
