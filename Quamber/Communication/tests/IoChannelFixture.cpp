/*
 * Gives tests a view into the channel, a report recorder and the setup of board 0.
 * CioChannelTestAccess reads the channel's private state under the channel's own lock.
 * RecordingSink turns each callback into one line of text under its mutex, and tests poll for
 * those lines. IoChannelTest::SetUp builds the registry key, the simulated machine, the sink and
 * the channel. AddBoard or AddGatewayBoard then loads the driver and declares board 0. TearDown
 * undoes this in reverse: it stops the channel, releases it, unloads the driver, and only then
 * destroys the gateway and machine.
 */
#include "Quamber/Communication/tests/IoChannelFixture.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/HardwareDriver/DriverEntry.h"
#include "Include/BoardRegistry.h"
#include "Platform/Base/Clock.h"
#include "Platform/Base/Format.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Win32/Registry.h"

#include <algorithm>
#include <cstring>

namespace {

// Formats through plat::Format and keeps only its text.
std::string Text(const char* format, auto... args) { return plat::Format(format, args...).text; }

} // namespace

LONG CioChannelTestAccess::State(CioChannel& channel)
{
    // Reads under m_lock, so the value is never caught halfway through a change made by a worker
    // holding that lock.
    CCmScopedLock lock(channel.m_lock);
    return channel.m_state;
}

LONG CioChannelTestAccess::CommRefCount(CioChannel& channel)
{
    CCmScopedLock lock(channel.m_lock);
    return channel.m_commRefCount;
}

LONG CioChannelTestAccess::ActiveConnections(CioChannel& channel)
{
    CCmScopedLock lock(channel.m_lock);
    LONG active = 0;
    // Counts communication references 0 to m_commRefCount-1 whose IsActive holds; for example,
    // three references with only the middle one idle give 2.
    for (LONG cr = 0; cr < channel.m_commRefCount; ++cr)
        active += channel.Ref(cr).IsActive() ? 1 : 0;
    return active;
}

ULONG CioChannelTestAccess::DeferredCount(CioChannel& channel)
{
    CCmScopedLock lock(channel.m_lock);
    return channel.m_deferred.Count();
}

bool CioChannelTestAccess::Post(CioChannel& channel, const std::vector<UCHAR>& bytes)
{
    CCmScopedLock lock(channel.m_lock);
    // The block starts zeroed and takes at most sizeof block bytes, but the length passed on is
    // bytes.size() even when it exceeds the block; cr is -1.
    dp_service_block block{};
    std::memcpy(&block, bytes.data(), std::min(bytes.size(), sizeof block));
    return channel.PostServiceRequest(-1, block, static_cast<ULONG>(bytes.size()));
}

namespace io::testing {

TdtmBusParameters BusParameters1M5()
{
    TdtmBusParameters p;
    p.MasterAddress = kMaster;
    p.BaudRate = ioBaudRate1m5;
    // Highest address 126 keeps the segment's stations 3, 4 and 10 within the bus range.
    p.HighestAddress = 126;
    p.MaxRetryCount = 1;
    p.GapUpdateRate = 50;
    p.SlotTime = 300;
    p.QuietTime = 0;
    p.TargetRotationTime = 100000;
    p.SetupTime = 1;
    p.MinDelay = 11;
    p.MaxDelay = 150;
    return p;
}

// ---- RecordingSink ----

void RecordingSink::Add(std::string report)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(report));
}

std::vector<std::string> RecordingSink::Reports() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers inspect it without holding the lock while the worker keeps
    // adding.
    return reports_;
}

// Polls instead of waiting on a condition under the sink's lock: the worker
// blocked on that lock would not count as busy, and virtual time could jump
// to the deadline while it waits.
bool RecordingSink::WaitForReports(size_t count)
{
    // The deadline is measured in virtual time; returning false lets a test fail its assertion
    // instead of hanging.
    const plat::clock::Ticks deadline = plat::clock::DeadlineAfter(plat::clock::Seconds(120));
    for (;;) {
        if (Reports().size() >= count)
            return true;
        if (plat::clock::Now() >= deadline)
            return false;
        plat::clock::SleepFor(plat::clock::Milliseconds(10));
    }
}

void RecordingSink::ConnectComplete(LONG tid, HRESULT local, ULONG comm, BYTE decode, BYTE code1, BYTE code2,
                                    ULONG maxLen)
{
    // HRESULTs are printed as eight hex digits of their ULONG value, so E_FAIL reads 0x80004005.
    Add(Text("ConnectComplete(%d,0x%08x,%u,%u,%u,%u,%u)", tid, ULONG(local), comm, decode, code1, code2, maxLen));
}

void RecordingSink::DisconnectComplete(LONG tid, HRESULT local, ULONG comm)
{
    Add(Text("DisconnectComplete(%d,0x%08x,%u)", tid, ULONG(local), comm));
}

void RecordingSink::ReadComplete(LONG tid, HRESULT local, ULONG comm, BYTE decode, BYTE code1, BYTE code2,
                                 const CCmByteBuffer& data)
{
    // Only the length of the data read is recorded, not its bytes.
    Add(Text("ReadComplete(%d,0x%08x,%u,%u,%u,%u,%u bytes)", tid, ULONG(local), comm, decode, code1, code2,
             data.GetLength()));
}

void RecordingSink::WriteComplete(LONG tid, HRESULT local, ULONG comm, BYTE decode, BYTE code1, BYTE code2)
{
    Add(Text("WriteComplete(%d,0x%08x,%u,%u,%u,%u)", tid, ULONG(local), comm, decode, code1, code2));
}

void RecordingSink::ConnectionAborted(const TioStationAddress& station, HRESULT local, ULONG comm)
{
    // An abort is recorded by bus address alone.
    Add(Text("ConnectionAborted(%d,0x%08x,%u)", station.BusAddress, ULONG(local), comm));
}

void RecordingSink::StationFound(const TioStationInfo& station, LONG position, LONG count)
{
    Add(Text("StationFound(%d,%d,%d,%d)", station.Address.BusAddress, station.IdentNumber, position, count));
}

void RecordingSink::NoStationFound(const TioStationAddress& station, ULONG comm, LONG position, LONG count)
{
    Add(Text("NoStationFound(%d,%u,%d,%d)", station.BusAddress, comm, position, count));
}

void RecordingSink::ScanComplete(HRESULT result) { Add(Text("ScanComplete(0x%08x)", ULONG(result))); }

void RecordingSink::SetAddressComplete(LONG tid, HRESULT result, ULONG comm)
{
    Add(Text("SetAddressComplete(%d,0x%08x,%u)", tid, ULONG(result), comm));
}

void RecordingSink::NotifyBusError(LONG reason) { Add(Text("NotifyBusError(%d)", reason)); }

// ---- IoChannelTest ----

void IoChannelTest::SetUp()
{
    KernelTest::SetUp();
    HKEY key = nullptr;
    // Creates the driver's Parameters key, or opens it if present, before any driver loads; 0 is
    // ERROR_SUCCESS, and the key is closed at once.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    RegCloseKey(key);
    machine_ = std::make_unique<sim::machine::Machine>();
    ASSERT_EQ(machine_->StartOutsideDrivers(false), STATUS_SUCCESS);
    sink_ = new RecordingSink;
    channel_ = new CioChannel;
    // Board 0 as a PCI board with an empty address; AddGatewayBoard sets it again as a gateway
    // board.
    channel_->SetBoard(kBoard, u"Node0", TYPE_KOLMAPCI, u"");
}

void IoChannelTest::LoadDriver()
{
    ASSERT_EQ(plat::kernel::LoadBuiltinDriver(u"Tavlon", tavlon::TavlonDriverEntry), STATUS_SUCCESS);
    // Set only after a successful load, so TearDown unloads only a driver that was loaded.
    loaded_ = true;
    ASSERT_TRUE(plat::kernel::WaitForIdle());
}

void IoChannelTest::TearDown()
{
    // A test that stopped early leaves its channel running: stop it first.
    if (channel_ && State() != IO_STATE_IDLE && State() != IO_STATE_STARTING)
        channel_->Stop();
    // Releasing the channel and sink and waiting for idle comes before the unload, and the gateway
    // and machine go last, after the driver no longer uses them.
    channel_ = nullptr;
    sink_ = nullptr;
    plat::kernel::WaitForIdle();
    if (loaded_) {
        EXPECT_EQ(plat::kernel::UnloadDriver(u"Tavlon"), plat::kernel::UnloadResult::Unloaded);
    }
    gateway_.reset();
    machine_.reset();
    KernelTest::TearDown();
}

void IoChannelTest::AddBoard(const std::string& firmwareText, const std::string& boardInfo)
{
    // In order: load the driver, declare the board, fill the segment, load a PCI board with the
    // firmware text, attach the segment and board information, plug it in, then wait for the
    // driver to finish handling its arrival.
    ASSERT_NO_FATAL_FAILURE(LoadDriver());
    ASSERT_TRUE(olvane::testing::DeclareBoard(kBoard, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    std::string why;
    ASSERT_TRUE(bus_->Load(kSegment, &why)) << why;
    ASSERT_TRUE(machine_->Load("pci serial=101 eeprom=0x0303 firmware=\"" + firmwareText + "\"", &why)) << why;
    Firmware().Update([&](sim::boards::ClassicFirmwareSpec& s) {
        s.segment = bus_;
        s.boardInfo = boardInfo;
    });
    ASSERT_EQ(machine_->PlugIn(0), STATUS_SUCCESS);
    ASSERT_TRUE(plat::kernel::WaitForIdle());
}

void IoChannelTest::AddGatewayBoard(const std::string& firmwareText)
{
    std::string why;
    ASSERT_TRUE(bus_->Load(kSegment, &why)) << why;
    // The gateway's node shares bus_, so ReplaceStations and Bus() act on the stations it answers
    // from.
    gateway_ = std::make_unique<sim::gateway::Gateway>(sim::gateway::GatewaySpec{
        .nodes = {sim::gateway::NodeSpec{.firmwareText = firmwareText, .segment = bus_}}});
    gateway_->Remap(kLoopback);
    olvane::BoardRecord record =
        olvane::MakeGatewayRecord(kBoard, SUBTYPE_KOLMAGATE_ETH, OPERATION_MODE_DP_MASTER, u"127.0.0.1", 0);
    // Tests change gatewayResponseTimeout_ before calling this; it is copied into the declared
    // record.
    record.responseTimeout = gatewayResponseTimeout_;
    ASSERT_TRUE(olvane::testing::DeclareBoard(record));
    // Here the board is declared before the driver loads, the reverse of AddBoard.
    ASSERT_NO_FATAL_FAILURE(LoadDriver());
    channel_->SetBoard(kBoard, u"Node0", TYPE_KOLMAGATE, u"127.0.0.1");
}

std::vector<int> IoChannelTest::GatewayWrites()
{
    std::vector<int> codes;
    for (const sim::gateway::RequestRecord& r : gateway_->Requests()) {
        if (r.command != "write" || r.handle != "WS" || r.parameters.empty())
            continue;
        const Bytes& block = r.parameters.back();
        // Only "write" requests to handle "WS" count, and their last parameter is taken as the
        // service block; blocks shorter than SERVICE_DESCR_SIZE are skipped. Bytes 2 and 3 form
        // the code, so 0x04 and 0x12 give 0x0412.
        if (block.size() >= SERVICE_DESCR_SIZE)
            codes.push_back(block[2] << 8 | block[3]);
    }
    return codes;
}

// Board 0, channel 0; valid only after AddBoard has loaded the board.
sim::boards::ClassicFirmware& IoChannelTest::Firmware() { return *machine_->Board(0).Channel(0).Classic(); }

std::vector<sim::boards::svc::Block> IoChannelTest::RequestBlocks() { return Firmware().Requests().Taken(); }

std::vector<int> IoChannelTest::Requests()
{
    std::vector<int> codes;
    for (const sim::boards::svc::Block& b : RequestBlocks())
        codes.push_back(b.header.layer << 8 | b.header.service);
    return codes;
}

void IoChannelTest::ClearRequests() { Firmware().Requests().Clear(); }

void IoChannelTest::SetQuamberDword(const char16_t* name, DWORD value)
{
    HKEY key = nullptr;
    // Creates the key if absent, then stores the value as a REG_DWORD.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Quamber", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              0);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), 0);
    RegCloseKey(key);
}

bool IoChannelTest::Eventually(const std::function<bool()>& condition)
{
    const plat::clock::Ticks deadline = plat::clock::DeadlineAfter(plat::clock::Seconds(120));
    // A condition that already holds returns at once; otherwise it is rechecked every 10 ms of
    // virtual time for up to 120 s.
    while (!condition()) {
        if (plat::clock::Now() >= deadline)
            return false;
        plat::clock::SleepFor(plat::clock::Milliseconds(10));
    }
    return true;
}

} // namespace io::testing
