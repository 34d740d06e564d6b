// USB adapters end to end: the real driver linked in, the simulated USB
// function driver and adapters running the protocol firmware behind bulk
// messages: key choice, channel initialisation with the firmware update,
// services, events and process data through the channel devices, unplug
// with handles held, and the failures of initialisation and transport.
#include "Drivers/Ristel/tests/UsbFixture.h"

#include "Drivers/Ristel/DriverRegistry.h"
#include "Drivers/Ristel/UsbBus.h"
#include "Drivers/Ristel/UsbMessages.h"
#include "Platform/Base/Clock.h"
#include "Platform/Kernel/testing/CallLatch.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Segment/Segment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace ristel::testing {
namespace {

using plat::kernel::LogContains;
using sim::boards::ProtocolSlave;
using sim::boards::SemaphoreHalf;
namespace v6 = sim::boards::v6;
namespace um = usbmem;

constexpr UCHAR kMaster = 1;
constexpr UCHAR kSlave = 5;
constexpr uint8_t kStation = 5;
constexpr ULONG kInputs = 4;
constexpr ULONG kOutputs = 3;
constexpr uint32_t kSerial = 4711;

std::shared_ptr<sim::segment::Segment> BusWithSlave()
{
    auto bus = std::make_shared<sim::segment::Segment>();
    sim::segment::StationConfig slave;
    slave.address = kSlave;
    slave.ident = 0x1234;
    slave.config = {0x13, 0x23};
    EXPECT_TRUE(bus->AddStation(slave));
    return bus;
}

UsbAdapterSpec Adapter(UsbAdapterKind kind = UsbAdapterKind::Classic, uint32_t serial = kSerial)
{
    UsbAdapterSpec spec;
    spec.kind = kind;
    spec.serial = serial;
    spec.boardInfo = kAdapterText;
    return spec;
}

ULONG DataOffset(ULONG station, ULONG offset) { return (station << V6_DATA_STATION_SHIFT) | offset; }

class UsbAdapterTest : public UsbTest {
protected:
    // The adapter on key 0, its channel open in mode 0 with pending reads.
    std::shared_ptr<UsbAdapter> OpenReady(UsbAdapterSpec spec = Adapter())
    {
        DeclareUsb(0, u"auto");
        EXPECT_EQ(LoadRistel(), STATUS_SUCCESS);
        auto adapter = Plug(spec, &id_);
        EXPECT_TRUE(BoardExists(0));
        OpenBoth();
        EXPECT_EQ(OpenChannel(0, 0), STATUS_SUCCESS);
        EXPECT_EQ(SetPendingRead(service_, 100), STATUS_SUCCESS);
        EXPECT_EQ(SetPendingRead(event_, 100), STATUS_SUCCESS);
        return adapter;
    }
    ServiceEntry Exchange(const ServiceEntry& request)
    {
        Pending& read = Read();
        const std::vector<UCHAR> bytes = Encode(request);
        Pending& write = Write(bytes);
        EXPECT_EQ(Result(write), STATUS_SUCCESS);
        EXPECT_EQ(Result(read), STATUS_SUCCESS);
        std::vector<ServiceEntry> entries = Entries(read.buffer);
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? ServiceEntry{} : entries.front();
    }
    std::vector<UCHAR> Got(const Pending& p) { return {p.buffer.begin(), p.buffer.begin() + ptrdiff_t(p.bytes)}; }
    HW_TABLE_ENTRY& Entry(ULONG channel = 0) { return hw_table[channel]; }
    // The station record's new-data byte in the host image, read under the channel lock.
    UCHAR NewDataFlag(ULONG station)
    {
        vesk_lock(0);
        const UCHAR flag = hw_table[0].Usb.HostImage[um::STATION_RECORDS + station * 8 + um::RECORD_NEW_DATA];
        vesk_unlock(0);
        return flag;
    }

    int id_ = 0;
};

// ---- The whole sequence ----

TEST_F(UsbAdapterTest, AdapterRunsServicesEventsAndDataUntilItIsUnplugged)
{
    DeclareUsb(0, u"auto");
    DeclareUsb(1, u"4711");
    InstallFirmware(UsbAdapterKind::Classic, kNewAdapterText);
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    UsbAdapterSpec spec = Adapter();
    spec.protocol.segment = BusWithSlave();
    auto adapter = Plug(spec, &id_);

    // Key 1 names the serial number: it wins over the earlier "auto" key.
    EXPECT_TRUE(BoardExists(1));
    EXPECT_FALSE(BoardExists(0));
    EXPECT_EQ(Status(1), 0u);
    // Updated over the bulk pipe at the arrival, then activated.
    EXPECT_EQ(adapter->BoardInfo(), kNewAdapterText);
    EXPECT_EQ(adapter->Status().activations, 1u);
    EXPECT_GT(adapter->Status().firmwareBlocks, 100u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Entry(1).Context.BoardInfo.Text)), kNewAdapterText);
    EXPECT_EQ(Entry(1).Context.SerialDeviceNumber, kSerial);
    EXPECT_EQ(Entry(1).Usb.UpdatePacketSize, 64u);
}

TEST_F(UsbAdapterTest, ServicesEventsAndProcessDataGoThroughTheMessages)
{
    UsbAdapterSpec spec = Adapter();
    spec.protocol.segment = BusWithSlave();
    auto adapter = OpenReady(spec);
    EXPECT_EQ(adapter->Status().starts, 1u);
    EXPECT_EQ(adapter->Status().compatibility, 1u);
    EXPECT_TRUE(hw_is_big_endian(0));

    // A service round trip: 0x200 takes the request block, 0x300 brings the confirmation.
    ServiceEntry con = Exchange(Request(CLIENT_ID_FMB, v6::kFmbBusParameters, 0,
                                        sim::boards::V6MasterBusParameters(kMaster), 0, 7));
    EXPECT_EQ(con.header.Primitive, VESK_PRIMITIVE_CON);
    EXPECT_EQ(con.header.Result, 0u);
    EXPECT_EQ(con.header.UserTag, 7);
    con = Exchange(Request(CLIENT_ID_DPV2, v6::kDpSlaveDiagnosis, 0, {kSlave, 0}, kSlave * 256 + 3));
    EXPECT_EQ(con.header.Result, 0u);
    ASSERT_GE(con.data.size(), 8u);
    EXPECT_EQ(con.data[6], 0x12);
    EXPECT_EQ(con.data[7], 0x34);

    // An event: the operation-mode request is taken (0x800), its event comes with 0x500.
    Pending& wait = Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE);
    const ULONG mode = 1;
    ASSERT_EQ(Call(event_, IOCTL_KOLMA_SET_OPERATION_MODE, &mode, sizeof mode), STATUS_SUCCESS);
    ASSERT_EQ(Result(wait), STATUS_SUCCESS);
    v6_event_record record{};
    std::memcpy(&record, wait.buffer.data(), sizeof record);
    EXPECT_EQ(record.ResultBits, V6_EVENT_OPERATION_MODE);
    EXPECT_EQ(record.OperationMode, 1u);

    // Inputs: the slave table (0x600), the station's data (0x700), then 0x900.
    PFILE_OBJECT data = nullptr;
    ASSERT_EQ(OpenDevice(u"Data", kReadWrite, &data), STATUS_SUCCESS);
    ASSERT_TRUE(adapter->Firmware().PublishSlaves({ProtocolSlave{kStation, kInputs, kOutputs}}));
    ASSERT_TRUE(adapter->Firmware().DeliverInputs(kStation, {1, 2, 3, 4}));
    std::vector<UCHAR> got;
    ASSERT_TRUE(WaitFor([&] {
        Pending& read = ReadAt(data, DataOffset(kStation, 0), 16);
        return Result(read) == STATUS_SUCCESS && (got = Got(read)) == std::vector<UCHAR>{1, 2, 3, 4};
    })) << got.size();

    // Outputs: a slave-data message (selector 5) into the adapter's image.
    ASSERT_EQ(Result(WriteAt(data, DataOffset(kStation, 0), {0xA1, 0xA2, 0xA3})), STATUS_SUCCESS);
    const ProtocolSlave slave = adapter->Firmware().Slaves().front();
    ASSERT_TRUE(WaitFor([&] {
        return adapter->Memory(um::DATA_AREA + *slave.outputOffset, kOutputs) == std::vector<UCHAR>{0xA1, 0xA2, 0xA3};
    }));
    const std::vector<uint8_t> message = adapter->Status().slaveData.back();
    EXPECT_EQ(message.size(), um::SLAVE_DATA_SIZE);
    EXPECT_EQ(message[0], kStation);
    EXPECT_EQ(message[2] << 8 | message[3], int(kOutputs));   // big-endian adapter
}

TEST_F(UsbAdapterTest, UnplugWithHandlesHeldDeletesTheBoardAndLaterRequestsFail)
{
    auto adapter = OpenReady();
    PFILE_OBJECT data = nullptr;
    ASSERT_EQ(OpenDevice(u"Data", kReadWrite, &data), STATUS_SUCCESS);
    Pending& read = Read();
    Pending& wait = Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE);
    EXPECT_TRUE(StillPending(read));

    ASSERT_EQ(usbsim::Unplug(id_), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(Status(0), BOARD_STATUS_NOT_FOUND);
    EXPECT_FALSE(BoardExists(0));
    EXPECT_NE(Result(read), STATUS_SUCCESS);
    EXPECT_NE(Result(wait), STATUS_SUCCESS);
    // The handles outlive the board: every request fails cleanly.
    EXPECT_EQ(Result(Write(Encode(Request(CLIENT_ID_FMB, v6::kFmbLiveList, 0, {})))), STATUS_DEVICE_DOES_NOT_EXIST);
    EXPECT_EQ(Result(ReadAt(data, DataOffset(kStation, 0), 4)), STATUS_DEVICE_DOES_NOT_EXIST);
    EXPECT_EQ(Result(Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE)),
              STATUS_DEVICE_DOES_NOT_EXIST);
    EXPECT_EQ(Entry(0).Usb.HostImage, nullptr);
}

// An open of the channel that passed its alive check before the adapter was
// unplugged connects through the adapter's interface name: the removal keeps
// the name until the board's deletion has waited for that open.
TEST_F(UsbAdapterTest, UnplugKeepsTheInterfaceNameForAnOpenUnderWay)
{
    DeclareUsb(0, u"auto");
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    Plug(Adapter(), &id_);
    OpenBoth();
    PDEVICE_EXTENSION extension = DeviceExtension(event_->DeviceObject);
    // The open is held where it is about to connect through the name.
    plat::kernel::testing::CallLatch latch;
    plat::kernel::InjectFault({.api = "IoGetDeviceObjectPointer", .function = "Connect", .hold = latch.Hold()});
    std::atomic<NTSTATUS> opened{STATUS_PENDING};
    plat::clock::Thread open([&] {
        const v6_channel_open request{0, 0};
        opened = RistelTest::Control(event_, IOCTL_KOLMA_OPEN_CHANNEL, &request, sizeof request, nullptr, 0);
    });
    ASSERT_TRUE(WaitFor([&] { return latch.Entered(); }));

    ASSERT_EQ(usbsim::Unplug(id_), STATUS_SUCCESS);
    // The deletion has reached the event device and waits for the open.
    const bool waiting =
        WaitFor([&] { return std::atomic_ref<BOOLEAN>(extension->RemoveLock.Common.Removed).load() != 0; });
    EXPECT_TRUE(waiting);
    EXPECT_EQ(Status(0), BOARD_STATUS_NOT_FOUND);
    EXPECT_EQ(ReadULongAcquire(&Entry(0).Context.Claimed), V6_HW_USB);
    EXPECT_NE(Entry(0).Context.InterfaceName.Buffer, nullptr);

    latch.Release();
    open.join();
    Settle();
    // The adapter is gone: the open failed, and only then the name went.
    EXPECT_NE(opened.load(), STATUS_SUCCESS);
    EXPECT_FALSE(BoardExists(0));
    EXPECT_EQ(ReadULongAcquire(&Entry(0).Context.Claimed), 0u);
    EXPECT_EQ(Entry(0).Context.InterfaceName.Buffer, nullptr);
}

// ---- Key choice ----

struct KeyCase {
    const char* name;
    std::vector<std::pair<DWORD, std::u16string>> keys;
    std::string adapterSerial;
    std::optional<DWORD> board;   // the board created, if any
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class UsbKeyTest : public UsbTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(UsbKeyTest, AdapterTakesTheKeyOfItsSerialThenAnAutoKey)
{
    const KeyCase& c = GetParam();
    for (const auto& [board, serial] : c.keys)
        DeclareUsb(board, serial);
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    UsbAdapterSpec spec = Adapter();
    spec.serialText = c.adapterSerial;
    Plug(spec);
    for (const auto& [board, serial] : c.keys) {
        EXPECT_EQ(BoardExists(board), c.board == board) << board;
        EXPECT_EQ(Status(board), c.board == board ? BOARD_STATUS_OK : BOARD_STATUS_NOT_FOUND) << board;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, UsbKeyTest,
    ::testing::Values(KeyCase{"SerialWinsOverEarlierAuto", {{0, u"auto"}, {1, u"4711"}}, "4711", 1},
                      KeyCase{"AutoWhenNoKeyNamesTheSerial", {{0, u"1234"}, {1, u"auto"}}, "4711", 1},
                      KeyCase{"UnknownSerialWithoutAutoKey", {{0, u"1234"}, {3, u"4712"}}, "4711", std::nullopt},
                      // The serial is compared whole, not found inside the link name.
                      KeyCase{"OneDigitSerialIsNoMatch", {{0, u"1"}}, "4711", std::nullopt},
                      KeyCase{"SerialIsCaseSensitive", {{0, u"ab12"}}, "AB12", std::nullopt},
                      KeyCase{"LastKey", {{11, u"4711"}}, "4711", 11}),
    plat::testing::CaseName());

TEST_F(UsbAdapterTest, RunningAdapterKeepsItsKeyWhenASecondWithTheSameSerialArrives)
{
    DeclareUsb(0, u"4711");
    DeclareUsb(1, u"auto");
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    int first = 0;
    int second = 0;
    Plug(Adapter(), &first);
    // Another product with the same serial number (its interface name differs).
    Plug(Adapter(UsbAdapterKind::Pro), &second);
    EXPECT_TRUE(BoardExists(0));
    EXPECT_TRUE(BoardExists(1));
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    EXPECT_EQ(Status(1), BOARD_STATUS_OK);
    // Each removal deletes its own board.
    ASSERT_EQ(usbsim::Unplug(first), STATUS_SUCCESS);
    Settle();
    EXPECT_FALSE(BoardExists(0));
    EXPECT_TRUE(BoardExists(1));
    ASSERT_EQ(usbsim::Unplug(second), STATUS_SUCCESS);
    Settle();
    EXPECT_FALSE(BoardExists(1));
}

// ---- Channel initialisation ----

std::vector<uint8_t> Descriptor(std::vector<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> d;
    for (const auto& part : parts)
        d.insert(d.end(), part.begin(), part.end());
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}
const std::vector<uint8_t> kConfiguration{9, 2, 0, 0, 1, 1, 0, 0x80, 50};

struct InitCase {
    const char* name;
    std::function<void(UsbAdapterSpec&)> adapter;
    std::map<ULONG, usbsim::UsbFault> faults;
    DWORD status;
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class UsbInitTest : public UsbTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(UsbInitTest, FailedInitialisationCreatesNoBoardAndGivesTheKeyBack)
{
    const InitCase& c = GetParam();
    DeclareUsb(0, u"auto");
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    UsbAdapterSpec spec = Adapter();
    if (c.adapter)
        c.adapter(spec);
    int id = 0;
    Plug(spec, &id, c.faults);
    EXPECT_FALSE(BoardExists(0));
    EXPECT_EQ(Status(0), c.status);
    EXPECT_EQ(hw_table[0].Context.Claimed, 0u);
    EXPECT_EQ(hw_table[0].Usb.HostImage, nullptr);
    // The key was given back: a good adapter arriving later takes it.
    ASSERT_EQ(usbsim::Unplug(id), STATUS_SUCCESS);
    Settle();
    Plug(Adapter());
    EXPECT_TRUE(BoardExists(0));
}

usbsim::UsbFault Fails(NTSTATUS status = STATUS_UNSUCCESSFUL)
{
    usbsim::UsbFault f;
    f.status = status;
    return f;
}
usbsim::UsbFault Held(usbsim::HeldCancel how)
{
    usbsim::UsbFault f;
    f.hold = true;
    f.cancel = how;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Init, UsbInitTest,
    ::testing::Values(
        InitCase{"NoEndpointOne", [](UsbAdapterSpec& s) { s.updateEndpoint = false; }, {}, BOARD_STATUS_SELECT_CONFIGURATION_ERROR},
        // Hostile descriptors: a packet too small for a transfer block, endpoints announced but absent.
        InitCase{"PacketSizeFour", [](UsbAdapterSpec& s) { s.updatePacketSize = 4; }, {}, BOARD_STATUS_SELECT_CONFIGURATION_ERROR},
        InitCase{"MoreEndpointsAnnouncedThanGiven",
                 [](UsbAdapterSpec& s) {
                     s.configurationDescriptor = Descriptor({kConfiguration, {9, 4, 0, 0, 5, 0xFF, 0, 0, 0}, {7, 5, 0x82, 2, 64, 0, 0}});
                 },
                 {}, BOARD_STATUS_SELECT_CONFIGURATION_ERROR},
        InitCase{"EndpointLengthBeyondDescriptor",
                 [](UsbAdapterSpec& s) {
                     s.configurationDescriptor = Descriptor({kConfiguration, {9, 4, 0, 0, 1, 0xFF, 0, 0, 0}, {40, 5, 0x01, 2, 64, 0, 0}});
                 },
                 {}, BOARD_STATUS_SELECT_CONFIGURATION_ERROR},
        InitCase{"NoInterface",
                 [](UsbAdapterSpec& s) { s.configurationDescriptor = Descriptor({{9, 2, 0, 0, 0, 1, 0, 0x80, 50}}); }, {},
                 BOARD_STATUS_SELECT_CONFIGURATION_ERROR},
        InitCase{"DeviceInfoFails", {}, {{um::IOCTL_KOLMA_USB_VENDOR_REQUEST_IN, Fails()}}, BOARD_STATUS_DEVICE_INFO_ERROR},
        InitCase{"ConfigLockFails", {}, {{um::IOCTL_KOLMA_USB_ACQUIRE_CONFIG_LOCK, Fails()}}, BOARD_STATUS_DEVICE_INFO_ERROR},
        InitCase{"SelectFails", {}, {{um::IOCTL_KOLMA_USB_SELECT_CONFIGURATION, Fails()}}, BOARD_STATUS_SELECT_CONFIGURATION_ERROR},
        InitCase{"DescriptorFails", {}, {{um::IOCTL_KOLMA_USB_GET_CONFIGURATION_DESCRIPTOR, Fails()}},
                 BOARD_STATUS_SELECT_CONFIGURATION_ERROR},
        // A request that never ends is cancelled at the time-out, whichever
        // of its completion and its cancel comes first.
        InitCase{"DeviceInfoTimesOutCancelledAtOnce", {}, {{um::IOCTL_KOLMA_USB_VENDOR_REQUEST_IN, Held(usbsim::HeldCancel::AtOnce)}},
                 BOARD_STATUS_DEVICE_INFO_ERROR},
        InitCase{"DeviceInfoTimesOutCompletedAfterTheCancel", {}, {{um::IOCTL_KOLMA_USB_VENDOR_REQUEST_IN, Held(usbsim::HeldCancel::Late)}},
                 BOARD_STATUS_DEVICE_INFO_ERROR}),
    plat::testing::CaseName());

// ---- Firmware update ----

TEST_F(UsbAdapterTest, ProAdapterIsUpdatedAndAnEqualVersionIsLeftAlone)
{
    DeclareUsb(0, u"auto");
    InstallFirmware(UsbAdapterKind::Pro, kNewAdapterText);
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    int id = 0;
    auto adapter = Plug(Adapter(UsbAdapterKind::Pro), &id);
    ASSERT_TRUE(BoardExists(0));
    EXPECT_EQ(adapter->BoardInfo(), kNewAdapterText);
    EXPECT_EQ(adapter->Status().firmwareBytes, sim::firmware::BuildProUsbImage(kNewAdapterText).size());
    EXPECT_FALSE(hw_is_big_endian(0));

    // The next arrival finds the versions equal: no transfer, no activation.
    ASSERT_EQ(usbsim::Unplug(id), STATUS_SUCCESS);
    Settle();
    UsbAdapterSpec same = Adapter(UsbAdapterKind::Pro);
    same.boardInfo = kNewAdapterText;
    auto again = Plug(same);
    EXPECT_TRUE(BoardExists(0));
    EXPECT_EQ(again->Status().firmwareBlocks, 0u);
    EXPECT_EQ(again->Status().activations, 0u);
}

TEST_F(UsbAdapterTest, FailedFlashLeavesTheAdapterAsItWasAndTheBoardComesUp)
{
    DeclareUsb(0, u"auto");
    InstallFirmware(UsbAdapterKind::Classic, kNewAdapterText);
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    UsbAdapterSpec spec = Adapter();
    spec.flashFails = true;
    auto adapter = Plug(spec);
    EXPECT_TRUE(BoardExists(0));
    EXPECT_EQ(adapter->BoardInfo(), kAdapterText);
    EXPECT_TRUE(LogContains("programming flash failed"));
    // The applet must not show a working device after a failed update.
    EXPECT_EQ(Status(0), BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR);
}

// ---- Messages from the adapter ----

struct MessageCase {
    const char* name;
    std::vector<uint8_t> message;   // kind and payload from offset 4 (big-endian words)
    USHORT bits;
    bool dropped;
    size_t at = 0;                  // where the check bytes must be in the image
    std::vector<uint8_t> bytes{};
};
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> Message(uint16_t kind, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> m{0, 0, 0, 0, static_cast<uint8_t>(kind >> 8), static_cast<uint8_t>(kind)};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}
std::vector<uint8_t> SlaveData(uint8_t station, uint16_t length, std::vector<uint8_t> data)
{
    std::vector<uint8_t> p{station, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    p.insert(p.end(), data.begin(), data.end());
    return Message(um::KIND_SLAVE_DATA, p);
}

class UsbMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(UsbMessageTest, MessageFillsItsAreaWithinItsBounds)
{
    const MessageCase& c = GetParam();
    std::vector<UCHAR> image(um::IMAGE_SIZE + 64, 0xEE);
    std::fill(image.begin(), image.begin() + um::IMAGE_SIZE, 0);
    // Station 5 has its inputs at 11 (read at 10), station 7 in the image's last 4 bytes.
    image[um::STATION_RECORDS + 5 * 8 + um::RECORD_NEW_DATA] = 0xFF;
    image[um::STATION_RECORDS + 5 * 8 + um::RECORD_INPUT_OFFSET + 1] = 11;
    image[um::STATION_RECORDS + 7 * 8 + um::RECORD_INPUT_OFFSET] = 0x30;
    image[um::STATION_RECORDS + 7 * 8 + um::RECORD_INPUT_OFFSET + 1] = 0x2C;
    // Station 9's offset lies far beyond the image.
    image[um::STATION_RECORDS + 9 * 8 + um::RECORD_INPUT_OFFSET] = 0xFF;
    USB_MESSAGE_RESULT r;
    hw_usb_apply_message(image.data(), TRUE, c.message.data(), ULONG(c.message.size()), &r);
    EXPECT_EQ(r.Bits, c.bits);
    EXPECT_EQ(bool(r.Dropped), c.dropped);
    if (!c.bytes.empty()) {
        EXPECT_EQ(std::vector<uint8_t>(image.begin() + ptrdiff_t(c.at), image.begin() + ptrdiff_t(c.at + c.bytes.size())),
                  c.bytes);
    }
    // Nothing behind the image was touched.
    EXPECT_EQ(std::count(image.begin() + um::IMAGE_SIZE, image.end(), 0xEE), 64);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, UsbMessageTest,
    ::testing::Values(
        // Inputs set no bit; they go with the next message that does.
        MessageCase{"SlaveDataSetsNoBit", SlaveData(5, 3, {7, 8, 9}), 0, false, um::DATA_AREA + 10, {7, 8, 9}},
        MessageCase{"SlaveDataClearsTheNewDataFlag", SlaveData(5, 1, {7}), 0, false,
                    um::STATION_RECORDS + 5 * 8 + um::RECORD_NEW_DATA, {0}},
        MessageCase{"SlaveDataMarksTheStation", SlaveData(5, 1, {7}), 0, false, um::NEW_DATA_BITMAP, {0x20}},
        MessageCase{"StationAbove125Dropped", SlaveData(200, 2, {1, 2}), 0, true},
        MessageCase{"LengthBeyondTheMessageDropped", SlaveData(5, 300, {1, 2}), 0, true, um::DATA_AREA + 10, {0, 0}},
        MessageCase{"DataBeyondTheImageDropped", SlaveData(7, 600, std::vector<uint8_t>(600, 1)), 0, true},
        MessageCase{"OffsetBeyondTheImageDropped", SlaveData(9, 4, {1, 2, 3, 4}), 0, true},
        MessageCase{"DataToTheImageEnd", SlaveData(7, 4, {1, 2, 3, 4}), 0, false, um::IMAGE_SIZE - 4, {1, 2, 3, 4}},
        MessageCase{"ServiceAcknowledge", Message(um::KIND_SERVICE_ACK, {1, 2}), 0x40, false, um::SERVICE_ACK_AREA, {1, 2}},
        MessageCase{"Confirmations", Message(um::KIND_CONFIRMATIONS, {3}), 0x20, false, um::CONFIRMATION_AREA, {3}},
        MessageCase{"Indications", Message(um::KIND_INDICATIONS, {4}), 0x10, false, um::INDICATION_AREA, {4}},
        MessageCase{"Events", Message(um::KIND_EVENTS, {0, 0, 0, 1}), 0x01, false, um::EVENT_IND_AREA, {0, 0, 0, 1}},
        MessageCase{"EventTaken", Message(um::KIND_EVENT_TAKEN, {}), 0x02, false},
        MessageCase{"EventMaskTaken", Message(um::KIND_EVENT_MASK_TAKEN, {}), 0x04, false},
        MessageCase{"DataIndication", Message(um::KIND_DATA_INDICATION, {}), 0x08, false, um::DATA_FLAGS, {0, 1}},
        // Byte 0 of each record stays the host's.
        MessageCase{"SlaveTable", Message(um::KIND_SLAVE_TABLE, {9, 1, 2, 3, 4, 5, 6, 7}), 0x08, false,
                    um::STATION_RECORDS, {0, 1, 2, 3, 4, 5, 6, 7}},
        MessageCase{"ControllerException",
                    [] {
                        std::vector<uint8_t> p(46, 0);
                        p[8] = 0x00;
                        p[9] = 0x12;   // module 0x12 in the upper half of the u32 at 14
                        return Message(um::KIND_EXCEPTION, p);
                    }(),
                    0x8000, false, 78, {0, 0x12}},
        MessageCase{"ShortException", Message(um::KIND_EXCEPTION, {0, 0}), 0, true},
        MessageCase{"TooShort", {0, 0, 0, 0, 2}, 0, true},
        MessageCase{"OtherKind", Message(0x1234, {1}), 0, false}),
    plat::testing::CaseName());

TEST_F(UsbAdapterTest, HostileMessagesAreDroppedAndTheChannelGoesOn)
{
    auto adapter = OpenReady();
    adapter->SendRaw(SlaveData(200, 2, {1, 2}));
    adapter->SendRaw(SlaveData(5, 1000, {1, 2}));
    ASSERT_TRUE(WaitFor([] { return LogContains("slave data of station 200 dropped"); }));
    ASSERT_TRUE(WaitFor([] { return LogContains("beyond the message dropped"); }));
    ServiceEntry con = Exchange(Request(CLIENT_ID_FMB, v6::kFmbBusParameters, 0,
                                        sim::boards::V6MasterBusParameters(kMaster), 0, 7));
    EXPECT_EQ(con.header.Result, 0u);
}

// An exception the adapter reports for the host (source not 0), its text
// the 16 bytes at 30 (big-endian words).
std::vector<uint8_t> HostException(const std::string& text)
{
    std::vector<uint8_t> p(um::EXCEPTION_SIZE - um::MESSAGE_PAYLOAD, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[at - um::MESSAGE_PAYLOAD + size_t(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    put32(um::EXCEPTION_SOURCE, 1);
    put32(um::EXCEPTION_MODULE, 0x00010002);
    put32(um::EXCEPTION_FILE, 3);
    put32(um::EXCEPTION_ERROR, 4);
    put32(um::EXCEPTION_USER, 0x12345678);
    std::copy(text.begin(), text.end(), p.begin() + ptrdiff_t(um::EXCEPTION_DATA - um::MESSAGE_PAYLOAD));
    return Message(um::KIND_EXCEPTION, p);
}

// Sixteen text bytes without a zero: the fatal-error record holds exactly
// them, nothing of what lies behind the message.
TEST_F(UsbAdapterTest, HostExceptionRecordsItsSixteenTextBytes)
{
    auto adapter = OpenReady();
    adapter->SendRaw(HostException("ABCDEFGHIJKLMNOP"));
    ASSERT_TRUE(Fatal());
    const std::optional<vesk_fatal_error_record> record = FatalRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Component, VESK_COMPONENT_DRIVER);
    EXPECT_EQ(record->ModuleId, 0x00010002u);
    EXPECT_EQ(record->FileId, 3u);
    EXPECT_EQ(record->ErrorId, 4u);
    EXPECT_EQ(record->UserValue, 0x12345678u);
    EXPECT_EQ(std::string(record->Text, sizeof record->Text), std::string("ABCDEFGHIJKLMNOP") + std::string(6, '\0'));
    // Logged once the record is taken.
    EXPECT_TRUE(WaitFor(
        [] { return LogContains("Source=Host ModulId=0x10002 FileId=0x3 ErrorId=0x4 UserSpecific=0x12345678"); }));
    // From now on the channel answers its exception.
    EXPECT_EQ(Result(Write(Encode(Request(CLIENT_ID_FMB, v6::kFmbLiveList, 0, {})))), VeskStatus(VESK_ERR_FATAL_ERROR));
}

// ---- Host signals and sequence numbers ----

TEST_F(UsbAdapterTest, SequenceNumberAfter65535IsOne)
{
    auto adapter = OpenReady();
    hw_table[0].Usb.Sequence = 0xFFFF;
    Exchange(Request(CLIENT_ID_FMB, v6::kFmbBusParameters, 0, sim::boards::V6MasterBusParameters(kMaster)));
    const std::vector<uint16_t> sequences = adapter->Status().sequences;
    const auto wrap = std::find(sequences.begin(), sequences.end(), 0xFFFF);
    ASSERT_NE(wrap, sequences.end());
    ASSERT_NE(wrap + 1, sequences.end());
    EXPECT_EQ(*(wrap + 1), 1u);
    EXPECT_EQ(adapter->Status().protocolErrors, 0u);
}

TEST_F(UsbAdapterTest, AcknowledgeClearsTheControllerBitsWithoutTraffic)
{
    UsbAdapterSpec spec = Adapter();
    spec.protocol.takesSignals = false;
    auto adapter = OpenReady(spec);
    PUCHAR image = hw_table[0].Usb.HostImage;
    const size_t before = adapter->Status().selectors.size();
    vesk_lock(0);
    hw_usb_put16(TRUE, image + protocolmem::FIRMWARE_SIGNAL, 0x8021);
    hw_usb_put16(TRUE, image + protocolmem::HOST_SIGNAL, 0);
    hw_send_signal(0);
    EXPECT_EQ(hw_usb_get16(TRUE, image + protocolmem::FIRMWARE_SIGNAL), 0x8000);
    EXPECT_EQ(hw_usb_get16(TRUE, image + protocolmem::HOST_SIGNAL), 0xFFFF);
    // Service request and a confirmation taken: the block first, then the word.
    hw_usb_put16(TRUE, image + protocolmem::FIRMWARE_SIGNAL, 0);
    hw_usb_put16(TRUE, image + protocolmem::HOST_SIGNAL, 0x41);
    hw_send_signal(0);
    EXPECT_EQ(hw_usb_get16(TRUE, image + protocolmem::HOST_SIGNAL), 0u);
    vesk_unlock(0);
    const std::vector<uint32_t> selectors = adapter->Status().selectors;
    EXPECT_EQ(std::vector<uint32_t>(selectors.begin() + ptrdiff_t(before), selectors.end()),
              (std::vector<uint32_t>{um::SELECT_SERVICE, um::SELECT_SIGNAL}));
}

// ---- Transport failures ----

TEST_F(UsbAdapterTest, FailedReceiveFailsRequestsUntilTheChannelIsOpenedAgain)
{
    auto adapter = OpenReady();
    ASSERT_TRUE(WaitFor([&] { return usbsim::FailPendingRead(id_, STATUS_UNSUCCESSFUL); }));
    ASSERT_TRUE(WaitFor([] { return hw_is_alive(0) == -1; }));
    Pending& write = Write(Encode(Request(CLIENT_ID_FMB, v6::kFmbLiveList, 0, {})));
    EXPECT_EQ(Result(write), VeskStatus(VESK_ERR_NO_PROTOCOL_SOFTWARE_RESPONSE));
    EXPECT_EQ(ULONG(VeskStatus(VESK_ERR_NO_PROTOCOL_SOFTWARE_RESPONSE)), 0xE0000104u);

    // Closing and opening again connects anew: usable again.
    ASSERT_EQ(Call(event_, IOCTL_KOLMA_CLOSE_CHANNEL, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(OpenChannel(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(hw_is_alive(0), 1);
    ServiceEntry con = Exchange(Request(CLIENT_ID_FMB, v6::kFmbBusParameters, 0,
                                        sim::boards::V6MasterBusParameters(kMaster), 0, 7));
    EXPECT_EQ(con.header.Result, 0u);
    EXPECT_EQ(adapter->Status().starts, 2u);
}

// However long the run of reads answered with no data, the confirmation
// waiting behind it arrives and the adapter stays usable.
TEST_F(UsbAdapterTest, ReadsAnsweredWithNoDataAreSentAgain)
{
    auto adapter = OpenReady();
    for (unsigned empty : {3u, 64u, 65u, 1000u}) {
        SCOPED_TRACE(empty);
        usbsim::SetEmptyReads(id_, empty);
        ServiceEntry con = Exchange(Request(CLIENT_ID_FMB, v6::kFmbBusParameters, 0,
                                            sim::boards::V6MasterBusParameters(kMaster), 0, 7));
        EXPECT_EQ(con.header.Result, 0u);
        EXPECT_EQ(con.header.UserTag, 7);
        EXPECT_EQ(hw_is_alive(0), 1);
    }
    EXPECT_FALSE(LogContains("UsbBulkRead failed"));
}

TEST_F(UsbAdapterTest, ResetBoardSendsTheApplicationResetWhateverTheValue)
{
    auto adapter = OpenReady();
    PFILE_OBJECT board = nullptr;
    ASSERT_EQ(Open(BoardDeviceName(0), GENERIC_READ | GENERIC_WRITE, &board), STATUS_SUCCESS);
    for (USHORT hold : {USHORT(1), USHORT(0)}) {
        const unsigned before = adapter->Status().resets;
        EXPECT_EQ(RistelTest::Control(board, IOCTL_KOLMA_RESET_BOARD, &hold, sizeof hold, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(adapter->Status().resets, before + 1) << hold;
    }
    Close(board);
}

// Closing the channel stops the adapter's stack: the receive thread's read
// waiting at the function driver is cancelled at once, not left to its
// request time-out, and the channel is not marked failed by it.
TEST_F(UsbAdapterTest, StoppingTheStackCancelsTheWaitingReadAtOnce)
{
    auto adapter = OpenReady();
    ASSERT_TRUE(WaitFor([&] { return usbsim::Requests(id_)[um::IOCTL_KOLMA_USB_BULK_READ] > 0; }));
    ASSERT_EQ(Call(event_, IOCTL_KOLMA_CLOSE_CHANNEL, nullptr, 0), STATUS_SUCCESS);
    // The stop ended the waiting read (its cancel or the pipe reset, whichever
    // came first) without failing the channel.
    EXPECT_FALSE(LogContains("UsbReceiveThread() - UsbBulkRead failed"));
    EXPECT_EQ(adapter->Status().resets, 1u);

    ASSERT_EQ(OpenChannel(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(hw_is_alive(0), 1);
    ServiceEntry con = Exchange(Request(CLIENT_ID_FMB, v6::kFmbBusParameters, 0,
                                        sim::boards::V6MasterBusParameters(kMaster), 0, 7));
    EXPECT_EQ(con.header.Result, 0u);
}

// ---- Event mask ----

// The adapter answers a mask with 0xA00 ("mask taken"): later mask changes
// go out, and outputs held back by a busy semaphore are flushed.
TEST_F(UsbAdapterTest, OutputsHeldBackAreFlushedAfterTheMaskChange)
{
    auto adapter = OpenReady();
    PFILE_OBJECT data = nullptr;
    ASSERT_EQ(OpenDevice(u"Data", kReadWrite, &data), STATUS_SUCCESS);
    auto& fw = adapter->Firmware();
    ASSERT_TRUE(fw.PublishSlaves({ProtocolSlave{kStation, kInputs, kOutputs}}));
    ASSERT_TRUE(fw.DeliverInputs(kStation, {1, 2, 3, 4}));
    ASSERT_TRUE(WaitFor([&] { return Result(ReadAt(data, DataOffset(kStation, 0), 4)) == STATUS_SUCCESS; }));
    // The firmware holds the outputs; the table it sends shows it.
    ASSERT_TRUE(fw.HoldHalf(kStation, SemaphoreHalf::Outputs));
    ASSERT_TRUE(fw.RaiseData(protocolmem::DATA_TABLE_CHANGED));
    const size_t masks = adapter->Status().eventMessages.size();
    ASSERT_TRUE(WaitFor([&] {
        return NewDataFlag(kStation) == 0x10;
    }));
    ASSERT_EQ(Result(WriteAt(data, DataOffset(kStation, 0), {0xB1, 0xB2, 0xB3})), STATUS_SUCCESS);
    // The mask without 0x100 went out and was taken.
    ASSERT_TRUE(WaitFor([&] { return adapter->Status().eventMessages.size() > masks; }));
    EXPECT_TRUE(adapter->Status().slaveData.empty());
    // Released: the next inputs clear the firmware's half, the output cycle flushes.
    ASSERT_TRUE(fw.ReleaseHalf(kStation, SemaphoreHalf::Outputs));
    ASSERT_TRUE(fw.DeliverInputs(kStation, {5, 6, 7, 8}));
    ASSERT_TRUE(fw.RaiseData(protocolmem::DATA_OUTPUT_CYCLE));
    const ProtocolSlave slave = fw.Slaves().front();
    ASSERT_TRUE(WaitFor([&] {
        return adapter->Memory(um::DATA_AREA + *slave.outputOffset, kOutputs) == std::vector<UCHAR>{0xB1, 0xB2, 0xB3};
    }));
    // A later mask change is sent, not queued behind the first.
    const size_t sent = adapter->Status().eventMessages.size();
    ASSERT_EQ(Result(WriteAt(data, DataOffset(kStation, 0), {0xC1})), STATUS_SUCCESS);
    ASSERT_TRUE(fw.HoldHalf(kStation, SemaphoreHalf::Outputs));
    ASSERT_TRUE(fw.RaiseData(protocolmem::DATA_TABLE_CHANGED));
    ASSERT_TRUE(WaitFor([&] {
        return NewDataFlag(kStation) == 0x10;
    }));
    ASSERT_EQ(Result(WriteAt(data, DataOffset(kStation, 0), {0xD1})), STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return adapter->Status().eventMessages.size() > sent; }));
}

} // namespace
} // namespace ristel::testing
