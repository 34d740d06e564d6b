// The outside drivers as the system's drivers meet them: interface arrival
// and removal per family, the configuration query through the interface's
// link name (with its faults), the protocol driver's removal notice, and
// clean unloads.
#include "Include/OutsideDrivers.h"
#include "Include/V5Interface.h"
#include "Platform/Base/Clock.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Kernel/UserIo.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Drivers/Nesbor.h"
#include "Simulation/Drivers/Sulmek.h"
#include "Simulation/Drivers/UsbPublisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace sim::drivers;

namespace {

// ---- A driver that watches the six interface classes ----
struct Event {
    // True only for GUID_DEVICE_INTERFACE_ARRIVAL; any other interface change, such as a removal,
    // is recorded as false.
    bool arrival;
    GUID interfaceClass;
    std::u16string link;
};

// Shared between OnNotify, which may run on another thread, and the test thread. The mutex guards
// events, cv wakes Events when one is added, and registrations keeps each notification entry so
// unload can unregister it.
struct Watch {
    std::mutex mutex;
    plat::clock::Condition cv;
    std::vector<Event> events;
    std::vector<PVOID> registrations;
};
// OnNotify and WatchEntry reach the fixture's Watch through this pointer. It is set in SetUp
// before any driver loads and cleared only after TearDown has unloaded every driver.
Watch* g_watch = nullptr;

// One notification registration is made per class, in this order; the USB class is last.
const GUID* const kClasses[] = {&INTERFACE_KOLMA_PCI,       &INTERFACE_KOLMA_PCI_PRO, &INTERFACE_KOLMA_PC104_PRO,
                                &INTERFACE_KOLMA_PCI_E_PRO, &INTERFACE_KOLMA_CARD2,   &INTERFACE_KOLMAUSB};

// Copies the link into an owned string. SymbolicLinkName->Length counts bytes, so a Length of 40
// gives 20 characters. The event is appended under the lock, and NotifyAll wakes Events to recheck
// its count.
NTSTATUS OnNotify(PVOID notification, PVOID)
{
    auto* n = static_cast<DEVICE_INTERFACE_CHANGE_NOTIFICATION*>(notification);
    Event e{n->Event == GUID_DEVICE_INTERFACE_ARRIVAL, n->InterfaceClassGuid,
            std::u16string(n->SymbolicLinkName->Buffer, n->SymbolicLinkName->Length / sizeof(WCHAR))};
    std::lock_guard<std::mutex> lock(g_watch->mutex);
    g_watch->events.push_back(e);
    g_watch->cv.NotifyAll();
    return STATUS_SUCCESS;
}

// Unregisters every entry so that no callback runs after the watch driver is gone; clearing the
// list keeps a later unload from unregistering them again.
void WatchUnload(PDRIVER_OBJECT)
{
    for (PVOID entry : g_watch->registrations)
        IoUnregisterPlugPlayNotification(entry);
    g_watch->registrations.clear();
}

// Registers with INCLUDE_EXISTING_INTERFACES, so interfaces published before the watch loads are
// also reported as arrivals. EachFamilyArrivesUnderItsOwnInterface relies on that.
NTSTATUS WatchEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = WatchUnload;
    for (const GUID* cls : kClasses) {
        PVOID entry = nullptr;
        NTSTATUS status =
            IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                           PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                           const_cast<GUID*>(cls), driver, OnNotify, nullptr, &entry);
        // The first failing class ends the entry with its status, and the remaining classes are
        // not registered.
        if (!NT_SUCCESS(status))
            return status;
        g_watch->registrations.push_back(entry);
    }
    return STATUS_SUCCESS;
}

class OutsideDriversTest : public plat::kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // Set after the base SetUp and before any test body can load the watch driver.
        g_watch = &watch_;
    }
    void TearDown() override
    {
        // g_watch is cleared only after the drivers are unloaded, so a notification during unload
        // still finds the Watch.
        KernelTest::TearDown();   // unloads every driver, reports what they left
        g_watch = nullptr;
    }

    // An ASSERT inside a void helper only leaves this helper; the test body goes on after a failed
    // load.
    void StartWatching() { ASSERT_EQ(plat::kernel::LoadBuiltinDriver(u"SimWatch", WatchEntry), STATUS_SUCCESS); }

    // The events once `count` came (or what came within a generous bound).
    std::vector<Event> Events(size_t count)
    {
        // Waits in real time, up to 20 seconds, for at least count events, then returns a copy of
        // all of them, which may be fewer after a timeout. Callers assert the size. The predicate
        // also covers events that came before the wait started.
        std::unique_lock<std::mutex> lock(watch_.mutex);
        watch_.cv.WaitForReal(lock, std::chrono::seconds(20), [&] { return watch_.events.size() >= count; });
        return watch_.events;
    }

    // The V5 driver's query: open by the link name, internal request, wait.
    static NTSTATUS Query(const std::u16string& link, pnp_device_configuration* record,
                          ULONG length = sizeof(pnp_device_configuration))
    {
        // CallDriver opens the link name and sends the configuration request with no input, using
        // `length` bytes of output.
        ULONG_PTR bytes = 0;
        const NTSTATUS status = plat::kernel::testing::CallDriver(link, IOCTL_KOLMA_PNP_GET_CONFIGURATION, nullptr, 0,
                                                                  record, length, &bytes);
        // Any success must fill the whole record; a failure status is returned unchecked so tests
        // can compare it.
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(bytes, sizeof(pnp_device_configuration));
        }
        return status;
    }

    // SubType and BoardType both carry the type; the other fields are fixed. The USHORT cast would
    // truncate types above 65535, but the types used here (4 to 1024) fit.
    static pnp_device_configuration Record(ULONG type)
    {
        // Value-initialised, like `got` in the tests, which lets the byte-wise memcmp compare sent
        // and received records.
        pnp_device_configuration r{};
        r.SubType = static_cast<USHORT>(type);
        r.BoardType = type;
        r.PciBus = 1;
        r.PciDevice = 7;
        r.CfgRegAddress = 0xD0000000;
        r.DprAddress0 = 0xD0100000;
        r.DprAddress1 = 0xD0180000;
        r.CfgRegLength = 128;
        r.DprLength0 = r.DprLength1 = 0x4000;
        r.InterruptLevel = 12;
        r.InterruptVector = 11;
        r.InterruptAffinity = 1;
        r.InterruptShareable = 1;
        return r;
    }

    // Owned by the fixture and reached through g_watch; it lives until TearDown has unloaded every
    // driver.
    Watch watch_;
};

TEST_F(OutsideDriversTest, BoardArrivesAnswersTheQueryAndLeaves)
{
    ASSERT_EQ(sulmek::Load(), STATUS_SUCCESS);
    StartWatching();
    int id = 0;
    const pnp_device_configuration sent = Record(64);
    ASSERT_EQ(sulmek::Publish(INTERFACE_KOLMA_PCI, sent, &id), STATUS_SUCCESS);
    const std::u16string link = sulmek::LinkName(id);
    ASSERT_FALSE(link.empty());

    // The notification may come on another thread, so the test waits for it instead of reading
    // events at once.
    std::vector<Event> events = Events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].arrival);
    EXPECT_EQ(events[0].interfaceClass, INTERFACE_KOLMA_PCI);
    EXPECT_EQ(events[0].link, link);

    pnp_device_configuration got{};
    ASSERT_EQ(Query(link, &got), STATUS_SUCCESS);
    // The record must come back byte for byte as published.
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof got), 0);
    EXPECT_EQ(sulmek::Queries(id), 1u);

    ASSERT_EQ(sulmek::Withdraw(id), STATUS_SUCCESS);
    events = Events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].arrival);
    EXPECT_EQ(events[1].link, link);
    // The withdrawn link is still known from the events, but opening it must now fail.
    EXPECT_FALSE(NT_SUCCESS(Query(link, &got))) << "a withdrawn board cannot be queried";
}

TEST_F(OutsideDriversTest, EachFamilyArrivesUnderItsOwnInterface)
{
    // Everything is published before StartWatching, so all six arrivals come only through the
    // include-existing registration.
    ASSERT_EQ(sulmek::Load(), STATUS_SUCCESS);
    ASSERT_EQ(usb::Load(), STATUS_SUCCESS);
    // Published before anyone registers: reported as existing interfaces.
    struct Case {
        const GUID* cls;
        ULONG type;
    } cases[] = {{&INTERFACE_KOLMA_PCI, 64},       {&INTERFACE_KOLMA_PCI_PRO, 256}, {&INTERFACE_KOLMA_PC104_PRO, 512},
                 {&INTERFACE_KOLMA_PCI_E_PRO, 1024}, {&INTERFACE_KOLMA_CARD2, 4}};
    std::vector<std::u16string> links;
    for (const Case& c : cases) {
        int id = 0;
        ASSERT_EQ(sulmek::Publish(*c.cls, Record(c.type), &id), STATUS_SUCCESS);
        links.push_back(sulmek::LinkName(id));
    }
    int usbId = 0;
    // A usb::Publish device carries no adapter, only the interface.
    ASSERT_EQ(usb::Publish(&usbId), STATUS_SUCCESS);
    StartWatching();
    std::vector<Event> events = Events(6);
    ASSERT_EQ(events.size(), 6u);
    // Arrival order across classes is not assumed, so each board is found by its link name.
    for (size_t i = 0; i < 5; ++i) {
        auto it = std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.link == links[i]; });
        ASSERT_NE(it, events.end()) << "board " << i;
        EXPECT_EQ(it->interfaceClass, *cases[i].cls);
        EXPECT_TRUE(it->arrival);
    }
    auto usbEvent = std::find_if(events.begin(), events.end(),
                                 [&](const Event& e) { return e.interfaceClass == INTERFACE_KOLMAUSB; });
    ASSERT_NE(usbEvent, events.end());
    EXPECT_EQ(usbEvent->link, usb::LinkName(usbId));
    // Only the USB device is withdrawn, so its removal must be the seventh and last event.
    ASSERT_EQ(usb::Withdraw(usbId), STATUS_SUCCESS);
    events = Events(7);
    ASSERT_EQ(events.size(), 7u);
    EXPECT_FALSE(events.back().arrival);
    EXPECT_EQ(events.back().interfaceClass, INTERFACE_KOLMAUSB);
}

// One parameterised scenario: `results` lists the status expected from each query in turn.
struct FaultCase {
    const char* name;
    sulmek::FaultSpec fault;
    std::vector<NTSTATUS> results;   // of successive queries
    // Stays 0 when no query is expected to succeed.
    ULONG typeOfLast;                // the type the last successful query reported
};

// Makes gtest show a case by its name rather than by the bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SulmekFaultTest : public OutsideDriversTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SulmekFaultTest, QueriesFailAsInjected)
{
    ASSERT_EQ(sulmek::Load(), STATUS_SUCCESS);
    int id = 0;
    ASSERT_EQ(sulmek::Publish(INTERFACE_KOLMA_PCI_PRO, Record(256), &id), STATUS_SUCCESS);
    sulmek::SetFault(id, GetParam().fault);
    // Keeps the BoardType of the last query expected to succeed. Unaffected queries report the
    // published 256; WrongType expects 64.
    ULONG lastType = 0;
    for (size_t i = 0; i < GetParam().results.size(); ++i) {
        pnp_device_configuration got{};
        // Each query opens the link name again, so faults on the open and faults on the request
        // are both reached.
        EXPECT_EQ(Query(sulmek::LinkName(id), &got), GetParam().results[i]) << "query " << i;
        if (NT_SUCCESS(GetParam().results[i]))
            lastType = got.BoardType;
    }
    EXPECT_EQ(lastType, GetParam().typeOfLast);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SulmekFaultTest,
    ::testing::Values(
        FaultCase{"Missing", {sulmek::Fault::Missing}, {STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND}, 0},
        FaultCase{"MissingOnce",
                  {sulmek::Fault::Missing, STATUS_NO_SUCH_DEVICE, 0, 0, 1},
                  {STATUS_NO_SUCH_DEVICE, STATUS_SUCCESS},
                  256},
        FaultCase{"QueryFails", {sulmek::Fault::QueryFails}, {STATUS_UNSUCCESSFUL}, 0},
        FaultCase{"SecondQueryFails",
                  {sulmek::Fault::QueryFails, STATUS_INSUFFICIENT_RESOURCES, 0, 1, 1},
                  {STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS},
                  256},
        FaultCase{"WrongType", {sulmek::Fault::WrongType, 0, 64}, {STATUS_SUCCESS, STATUS_SUCCESS}, 64}),
    plat::testing::CaseName());

// An 87-byte output is expected to be refused with STATUS_BUFFER_TOO_SMALL. Query checks the byte
// count only on success, so the status passes straight through.
TEST_F(OutsideDriversTest, ShortOutputBufferIsRefused)
{
    ASSERT_EQ(sulmek::Load(), STATUS_SUCCESS);
    int id = 0;
    ASSERT_EQ(sulmek::Publish(INTERFACE_KOLMA_CARD2, Record(4), &id), STATUS_SUCCESS);
    pnp_device_configuration got{};
    EXPECT_EQ(Query(sulmek::LinkName(id), &got, 87), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(OutsideDriversTest, UnloadWithdrawsEveryBoard)
{
    ASSERT_EQ(sulmek::Load(), STATUS_SUCCESS);
    StartWatching();
    int a = 0, b = 0;
    ASSERT_EQ(sulmek::Publish(INTERFACE_KOLMA_PCI, Record(64), &a), STATUS_SUCCESS);
    ASSERT_EQ(sulmek::Publish(INTERFACE_KOLMA_CARD2, Record(4), &b), STATUS_SUCCESS);
    // Both arrivals must come before the unload so that the removals are events 2 and 3.
    ASSERT_EQ(Events(2).size(), 2u);
    EXPECT_EQ(plat::kernel::UnloadDriver(kSulmekService), plat::kernel::UnloadResult::Unloaded);
    std::vector<Event> events = Events(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_FALSE(events[2].arrival);
    EXPECT_FALSE(events[3].arrival);
    // After the unload, Publish refuses with STATUS_NO_SUCH_DEVICE instead of creating a device.
    EXPECT_FALSE(sulmek::Loaded());
    int c = 0;
    EXPECT_EQ(sulmek::Publish(INTERFACE_KOLMA_PCI, Record(64), &c), STATUS_NO_SUCH_DEVICE)
        << "nothing is published while the driver is not running";
}

// ---- Protocol driver ----
NTSTATUS SendRemoval(const void* input, ULONG length)
{
    // The notice goes to the protocol driver's fixed device name and expects no output.
    return plat::kernel::testing::CallDriver(u"\\Device\\PROFIBUS\\Protocol", IOCTL_KOLMA_BOARD_REMOVAL, input,
                                             length, nullptr, 0);
}

// Notices are recorded in order, board 0 included. The 2-byte input is refused and not recorded,
// so only 7 and 0 remain.
TEST_F(OutsideDriversTest, ProtocolDriverRecordsRemovalNotices)
{
    ASSERT_EQ(nesbor::Load(), STATUS_SUCCESS);
    board_removal_notice notice{7};
    EXPECT_EQ(SendRemoval(&notice, sizeof notice), STATUS_SUCCESS);
    notice.BoardNumber = 0;
    EXPECT_EQ(SendRemoval(&notice, sizeof notice), STATUS_SUCCESS);
    EXPECT_EQ(SendRemoval(&notice, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nesbor::RemovalNotices(), (std::vector<ULONG>{7, 0}));
    EXPECT_TRUE(plat::kernel::LogContains("Nesbor: board 7 removed"));
}

TEST_F(OutsideDriversTest, AbsentProtocolDriverHasNoDevice)
{
    // Nesbor is not loaded here, so the name must not exist, the call must fail and nothing is
    // recorded.
    board_removal_notice notice{1};
    EXPECT_FALSE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Protocol"));
    EXPECT_FALSE(NT_SUCCESS(SendRemoval(&notice, sizeof notice)));
    EXPECT_TRUE(nesbor::RemovalNotices().empty());
}

TEST_F(OutsideDriversTest, ProtocolDriverSharesTheDirectoryWithTheBoardDriver)
{
    // The board driver made its directory first, as a permanent object.
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\PROFIBUS");
    OBJECT_ATTRIBUTES attributes;
    // OBJ_PERMANENT keeps the directory alive after ZwClose drops the only handle, as the board
    // driver's directory would be.
    InitializeObjectAttributes(&attributes, &name, OBJ_PERMANENT | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE directory = nullptr;
    ASSERT_EQ(ZwCreateDirectoryObject(&directory, DIRECTORY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    ZwClose(directory);

    ASSERT_EQ(nesbor::Load(), STATUS_SUCCESS);
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Protocol"));
    // The unload removes the protocol driver's own device but must leave the directory it did not
    // create.
    EXPECT_EQ(plat::kernel::UnloadDriver(kNesborService), plat::kernel::UnloadResult::Unloaded);
    EXPECT_FALSE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Protocol"));
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS")) << "the board driver's directory stays";
}

TEST_F(OutsideDriversTest, ProtocolDriverAloneLeavesNothingBehind)
{
    // When nesbor made \Device\PROFIBUS itself, its unload must remove it too.
    ASSERT_EQ(nesbor::Load(), STATUS_SUCCESS);
    EXPECT_EQ(plat::kernel::UnloadDriver(kNesborService), plat::kernel::UnloadResult::Unloaded);
    EXPECT_FALSE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS"));
}

} // namespace

// ---- The protocol driver's Management and channel devices ----
namespace {

// Every test here starts with nesbor loaded and board 3 served; a failed ASSERT in SetUp stops the
// test before its body.
class ManagementDevicesTest : public OutsideDriversTest {
protected:
    void SetUp() override
    {
        OutsideDriversTest::SetUp();
        ASSERT_EQ(nesbor::Load(), STATUS_SUCCESS);
        ASSERT_EQ(nesbor::ServeBoard(3), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Handles are closed before the base TearDown unloads the drivers, so no device is still
        // open at unload.
        for (PFILE_OBJECT f : files_)
            plat::kernel::io::CloseHandle(f);
        OutsideDriversTest::TearDown();
    }
    PFILE_OBJECT Open(const std::u16string& leaf, ACCESS_MASK access = FILE_READ_DATA)
    {
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(plat::kernel::io::OpenFile(u"\\??\\PROFIBUS\\Board3\\Pb0\\" + leaf, access,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SYNCHRONOUS_IO_NONALERT, &file),
                  STATUS_SUCCESS);
        if (file)
            files_.push_back(file);
        return file;
    }
    // Clears *information first, so a call that fails without setting it reads as 0 bytes.
    NTSTATUS Control(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                     ULONG_PTR* information)
    {
        *information = 0;
        return plat::kernel::io::DeviceControl(file, code, in, inLength, out, outLength, {}, information);
    }
    // Sends the value as a u32 and builds the string from exactly the n bytes reported, so a
    // failed query gives an empty name.
    std::string Name(PFILE_OBJECT management, ULONG code, ULONG value, NTSTATUS* status)
    {
        char text[KOLMA_DEVICE_NAME_MAX] = {};
        ULONG_PTR n = 0;
        *status = Control(management, code, &value, sizeof value, text, sizeof text, &n);
        return std::string(text, n);
    }
    ULONG Value(PFILE_OBJECT channel, ULONG code)
    {
        // Starts as all ones, so a value the driver never wrote stands out.
        ULONG value = 0xFFFFFFFF;
        ULONG_PTR n = 0;
        EXPECT_EQ(Control(channel, code, nullptr, 0, &value, sizeof value, &n), STATUS_SUCCESS);
        EXPECT_EQ(n, sizeof value);
        return value;
    }
    std::vector<PFILE_OBJECT> files_;
};

TEST_F(ManagementDevicesTest, NameQueriesNameTheChannelDevices)
{
    PFILE_OBJECT management = Open(u"Management");
    ASSERT_NE(management, nullptr);
    const struct {
        ULONG code;
        NTSTATUS status;
        std::string name;
    } cases[] = {
        {IOCTL_KOLMA_GET_DEVICE_NAME_1, STATUS_SUCCESS, "\\\\.\\PROFIBUS\\Board3\\Pb0\\Channel1"},
        {IOCTL_KOLMA_GET_DEVICE_NAME_1 + 4, STATUS_SUCCESS, "\\\\.\\PROFIBUS\\Board3\\Pb0\\Channel2"},
        {IOCTL_KOLMA_GET_DEVICE_NAME_7, STATUS_SUCCESS, "\\\\.\\PROFIBUS\\Board3\\Pb0\\Channel1"},
        {IOCTL_KOLMA_GET_DEVICE_NAME_9, STATUS_SUCCESS, "\\\\.\\PROFIBUS\\Board3\\Pb0\\Channel1"},
        {IOCTL_KOLMA_GET_DEVICE_NAME_1 + 8 + 1, STATUS_INVALID_DEVICE_REQUEST, ""},
        {IOCTL_KOLMA_READ_MULTI, STATUS_INVALID_DEVICE_REQUEST, ""},
    };
    // The first code names Channel1, the code 4 above it names Channel2, and NAME_7 and NAME_9
    // also name Channel1. The code 9 above NAME_1 and READ_MULTI are refused with no name.
    for (const auto& c : cases) {
        NTSTATUS status = 0;
        EXPECT_EQ(Name(management, c.code, 0x42, &status), c.name) << std::hex << c.code;
        EXPECT_EQ(status, c.status) << std::hex << c.code;
    }
    // Only the four answered queries record their input value; the two refused codes record
    // nothing.
    EXPECT_EQ(nesbor::NameQueryValues(3), (std::vector<ULONG>{0x42, 0x42, 0x42, 0x42}));

    // The input is one u32; a name longer than the room is refused whole.
    UCHAR two[2] = {};
    char text[8];
    ULONG_PTR n = 0;
    // A 2-byte input is not a whole u32 and is refused with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(Control(management, IOCTL_KOLMA_GET_DEVICE_NAME_1, two, sizeof two, text, sizeof text, &n),
              STATUS_INVALID_PARAMETER);
    ULONG value = 1;
    // With 8 bytes of room the name does not fit, so nothing is written and n stays 0.
    EXPECT_EQ(Control(management, IOCTL_KOLMA_GET_DEVICE_NAME_1, &value, sizeof value, text, sizeof text, &n),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 0u);
}

TEST_F(ManagementDevicesTest, QueueSizeBoundsThePostedBlocksAndCountsOverruns)
{
    PFILE_OBJECT channel = Open(u"Channel1", FILE_READ_DATA | FILE_WRITE_DATA);
    ASSERT_NE(channel, nullptr);
    ULONG size = 2;
    ULONG_PTR n = 0;
    // With a queue of two, five posted blocks leave the first two queued and count the other three
    // as overruns.
    ASSERT_EQ(Control(channel, IOCTL_KOLMA_SET_QUEUE_SIZE, &size, sizeof size, nullptr, 0, &n), STATUS_SUCCESS);
    EXPECT_EQ(Value(channel, IOCTL_KOLMA_GET_QUEUE_SIZE), 2u);
    for (UCHAR i = 1; i <= 5; ++i)
        nesbor::Post(3, nesbor::Bytes(8 + i, i));
    EXPECT_EQ(Value(channel, IOCTL_KOLMA_GET_OVERRUN_COUNT), 3u);

    // READ_MULTI: the oldest block; a block too long for the room is dropped.
    const ULONG64 handles[2] = {0x1111, 0x2222};
    UCHAR out[16] = {};
    // The first read returns the oldest block: 9 bytes whose first byte is 1. The two u64 handle
    // values are recorded as sent.
    EXPECT_EQ(Control(channel, IOCTL_KOLMA_READ_MULTI, handles, sizeof handles, out, 9, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(nesbor::ReadMultiHandles(3), (std::vector<ULONG64>{0x1111, 0x2222}));
    // The second queued block does not fit in 9 bytes, so it is refused and dropped; the next read
    // then finds the queue empty.
    EXPECT_EQ(Control(channel, IOCTL_KOLMA_READ_MULTI, handles, sizeof handles, out, 9, &n),
              IfErrorStatus(E_IF_INVALID_DATA_SIZE));
    EXPECT_EQ(Control(channel, IOCTL_KOLMA_READ_MULTI, handles, sizeof handles, out, sizeof out, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 0u) << "nothing waits";
    // The handle values come as whole u64s.
    EXPECT_EQ(Control(channel, IOCTL_KOLMA_READ_MULTI, handles, 12, out, sizeof out, &n), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(channel, IOCTL_KOLMA_READ_MULTI, handles, 0, out, sizeof out, &n), STATUS_INVALID_PARAMETER);
}

TEST_F(ManagementDevicesTest, BoardsAreServedOnceAndGoWithTheDriver)
{
    // Board 3 is already served, and board 256 is refused too.
    EXPECT_EQ(nesbor::ServeBoard(3), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(nesbor::ServeBoard(256), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(nesbor::ServeBoard(0), STATUS_SUCCESS);
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Board0\\Pb0\\Management"));
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Board3\\Pb0\\Channel2"));
    // The unload removes every served board's devices and the \Device\PROFIBUS directory itself.
    EXPECT_EQ(plat::kernel::UnloadDriver(kNesborService), plat::kernel::UnloadResult::Unloaded);
    EXPECT_FALSE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS")) << "no board directory stays behind";
    EXPECT_EQ(nesbor::ServeBoard(3), STATUS_INVALID_DEVICE_STATE) << "not running";
}

TEST_F(ManagementDevicesTest, BoardWhoseDevicesCannotAllBeMadeLeavesNothingBehind)
{
    // Nesbor's first two IoCreateDevice calls go through and a later one fails; FaultHits must
    // show exactly one hit.
    const int rule = plat::kernel::InjectFault({.api = "IoCreateDevice", .file = "Nesbor.cpp", .skip = 2});
    EXPECT_FALSE(NT_SUCCESS(nesbor::ServeBoard(5)));
    EXPECT_EQ(plat::kernel::FaultHits(rule), 1u);
    // The partly built board must be torn down completely, directory included.
    EXPECT_FALSE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Board5"));
    plat::kernel::ClearFaults();
    // After ClearFaults the same board number must be served normally, which shows the failed
    // attempt left nothing behind.
    ASSERT_EQ(nesbor::ServeBoard(5), STATUS_SUCCESS) << "the failed attempt left no trace";
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Board5\\Pb0\\Channel2"));
}

} // namespace
