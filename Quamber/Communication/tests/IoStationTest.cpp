// The station side of the I/O channel end to end: communication references
// and their queues, DPV1 connections and transfers, the bus scan and the
// address setting, through the real V5 driver, a simulated PCI board and a
// segment with a PA device (3), a plain DP slave (5) and a silent one (9).
// The master is station 2. What reached the board comes from the firmware's
// request log; what the channel reported, from the recording sink. Virtual
// time throughout.
#include "Quamber/Communication/tests/IoChannelFixture.h"

#include "Include/BoardRegistry.h"
#include "Platform/Base/Clock.h"
#include "Platform/Testing/TestNames.h"
#include "Quamber/Communication/IoManager.h"
#include "Simulation/Boards/ServiceEngine.h"
#include "Simulation/Segment/PaDevice.h"

#include <gmock/gmock.h>

#include <cstring>
#include <string>

namespace io::testing {
namespace {

using ::testing::ElementsAre;
namespace svc = sim::boards::svc;
namespace clk = plat::clock;

constexpr UCHAR kStationMaster = 2;
constexpr UCHAR kPa = 3;
constexpr UCHAR kDp = 5;
// The segment: station 3 is a PA device with a 100-byte data unit and ident 0x080A, 5 is a DP
// slave with ident 0x1234, and 9 is a DP slave that never answers.
constexpr char kStations[] = "3 pa ident=0x080A device=\"PT 100\" tag=\"TT-101\" maxlen=100; "
                             "5 dp ident=0x1234 in=4 out=2; 9 dp ident=0x4711 silent";
// Firmware text used by the thirty-references test; with it the channel gets
// IO_COMM_REFS_OLD_FIRMWARE references.
constexpr char kFirmware526[] = "PROFIBUS FIRMWARE FMS/DPV1 V5.26";

TioStationAddress Station(LONG address)
{
    // Only the bus address is set; both MAC addresses stay empty.
    TioStationAddress s;
    s.BusAddress = address;
    return s;
}

CCmByteBuffer Buffer(const std::vector<BYTE>& bytes)
{
    CCmByteBuffer b;
    b.Assign(bytes.data(), ULONG(bytes.size()));
    return b;
}

std::string Hex(HRESULT hr)
{
    char text[16];
    // Formats an HRESULT as eight hex digits, the same form the reports use, so a failed
    // comparison prints readable codes.
    std::snprintf(text, sizeof text, "0x%08x", unsigned(hr));
    return text;
}

// Also keeps the bytes of the last read.
class DataSink : public RecordingSink {
public:
    // Stores the data and the thread check before passing the report on. Once the base report is
    // visible to WaitForReports, LastReadData already holds the matching bytes.
    void ReadComplete(LONG tid, HRESULT local, ULONG comm, BYTE decode, BYTE code1, BYTE code2,
                      const CCmByteBuffer& data) override
    {
        {
            // The channel calls the sink from its own thread while the test thread reads, hence
            // the lock. The lock is released before the base call.
            std::lock_guard<std::mutex> lock(mutex_);
            data_.assign(data.GetData(), data.GetData() + data.GetLength());
            const CCmRef<CioManager> manager = CioManager::GetInstance();
            // If no I/O manager instance exists, the result is false.
            readOnWorker_ = manager && manager->IsWorkerThread();
        }
        RecordingSink::ReadComplete(tid, local, comm, decode, code1, code2, data);
    }
    std::vector<BYTE> LastReadData()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }
    // Whether the last read was reported on a worker of the I/O manager's channels.
    bool ReadOnWorker()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return readOnWorker_;
    }

private:
    std::mutex mutex_;
    std::vector<BYTE> data_;
    bool readOnWorker_ = false;
};

class IoStationTest : public IoChannelTest {
protected:
    void SetUp() override
    {
        IoChannelTest::SetUp();
        // sink_ and dataSink_ refer to one object: reports come from its RecordingSink part, read
        // data from its DataSink part.
        dataSink_ = new DataSink;
        sink_ = dataSink_;
    }

    // Board 0 on the stations above, the channel running as master 2.
    void Start(const std::string& firmware = "PROFIBUS FIRMWARE FMS/DPV1 V5.27", const char* stations = kStations)
    {
        ASSERT_NO_FATAL_FAILURE(AddBoard(firmware));
        ASSERT_NO_FATAL_FAILURE(ReplaceStations(stations));
        TdtmBusParameters p = BusParameters1M5();
        p.MasterAddress = kStationMaster;
        ASSERT_EQ(channel_->Run(p, sink_), S_OK);
        // Drops the requests of the start-up from the firmware's log, so Sent() sees only what the
        // test itself causes.
        ClearRequests();
    }

    // Waits (virtual time) until `count` reports arrived.
    bool WaitForReports(size_t count, clk::Ticks limit = clk::Seconds(600))
    {
        // Polls every 10 ms of virtual time and returns false once limit passes without count
        // reached.
        const clk::Ticks deadline = clk::DeadlineAfter(limit);
        while (sink_->Reports().size() < count) {
            if (clk::Now() >= deadline)
                return false;
            clk::SleepFor(clk::Milliseconds(10));
        }
        return true;
    }
    CCmRef<DataSink> dataSink_;

    // Empty string while nothing has been reported.
    std::string LastReport() { return sink_->Reports().empty() ? "" : sink_->Reports().back(); }

    // The DP requests of one service that reached the board.
    std::vector<svc::Block> Sent(UCHAR service)
    {
        // Only DP-layer requests of the given service, in the order the board received them.
        std::vector<svc::Block> out;
        for (const svc::Block& b : RequestBlocks())
            if (b.header.layer == LAYER_DP && b.header.service == service)
                out.push_back(b);
        return out;
    }

    void AddServiceFault(sim::boards::ServiceFault fault)
    {
        // The fault is appended to the engine's list, and a fault with times = 1 affects one
        // matching request.
        Firmware().UpdateFaults([&](sim::boards::EngineFaults& f) { f.services.push_back(fault); });
    }

    // Connects and waits for the confirmation.
    void Connected(LONG tid, LONG address)
    {
        const size_t before = sink_->Reports().size();
        ASSERT_EQ(channel_->Connect(tid, Station(address)), S_OK);
        ASSERT_TRUE(WaitForReports(before + 1));
        // rfind at position 0 is a prefix test: the first new report must be the confirmation of
        // this tid with S_OK, whatever follows.
        ASSERT_EQ(sink_->Reports()[before].rfind("ConnectComplete(" + std::to_string(tid) + ",0x00000000", 0), 0u)
            << sink_->Reports()[before];
    }
};

sim::boards::ServiceFault Delayed(UCHAR service, clk::Ticks delay)
{
    sim::boards::ServiceFault f;
    f.service = service;
    f.kind = sim::boards::ServiceFault::Kind::Delay;
    f.delay = delay;
    // Only one request is delayed; later requests of the service are answered normally.
    f.times = 1;
    return f;
}

sim::boards::ServiceFault Unanswered(UCHAR service)
{
    sim::boards::ServiceFault f;
    f.service = service;
    // The firmware takes the request but never confirms it, so only expiry, Stop or an abort can
    // end it.
    f.kind = sim::boards::ServiceFault::Kind::NoAnswer;
    f.times = 1;
    return f;
}

// ---- The whole road ----

TEST_F(IoStationTest, ManagerScanConnectReadWriteDisconnectAndSetAddress)
{
    ASSERT_NO_FATAL_FAILURE(AddBoard());
    // Board 0 (declared a DP master), an analyzer and a PA master.
    for (auto [number, mode] : {std::pair{1, OPERATION_MODE_ANALYZER}, std::pair{2, OPERATION_MODE_RISTEL_MASTER_PA}}) {
        HKEY key = nullptr;
        const std::u16string path = std::u16string(IO_BOARDS_KEY) + u"\\" + char16_t(u'0' + number);
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  0);
        const DWORD typeId = TYPE_KOLMAPCI;
        const char16_t type[] = u"PCI";
        RegSetValueExW(key, BoardValue::OperationMode, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), 4);
        RegSetValueExW(key, BoardValue::TypeId, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&typeId), 4);
        RegSetValueExW(key, BoardValue::Type, 0, REG_SZ, reinterpret_cast<const BYTE*>(type), sizeof type);
        RegCloseKey(key);
    }
    CCmRef<CioManager> manager = new CioManager;
    manager->Startup();
    const CioManager::ChannelArray channels = manager->GetChannels();
    ASSERT_EQ(channels.GetCount(), 2u);
    EXPECT_EQ(channels.GetAt(1)->GetBoardNumber(), 2);
    // The board 0 channel from the manager replaces the fixture's channel, so the fixture's
    // helpers act on it.
    channel_ = channels.GetAt(0);
    ASSERT_EQ(channel_->GetBoardNumber(), 0);

    ASSERT_NO_FATAL_FAILURE(ReplaceStations(kStations));
    TdtmBusParameters p = BusParameters1M5();
    p.MasterAddress = kStationMaster;
    ASSERT_EQ(channel_->Run(p, sink_), S_OK);

    // Scan 0..126.
    CCmArray<UCHAR> all;
    for (UCHAR a = 0; a <= 126; ++a)
        all.Append(a);
    ASSERT_EQ(channel_->RunScan(all), S_OK);
    // One report per address plus ScanComplete: 127 + 1 = 128, and reports[i] belongs to address
    // i.
    ASSERT_TRUE(WaitForReports(128));
    std::vector<std::string> reports = sink_->Reports();
    // The master's own address is reported as not found, with 0 as its second value.
    EXPECT_EQ(reports[2], "NoStationFound(2,0,2,127)");
    // For a found station the second number is its ident from the segment text: 0x080A = 2058 for
    // station 3 and 0x1234 = 4660 for station 5. The third number is the position in the list and
    // the fourth the list's length.
    EXPECT_EQ(reports[3], "StationFound(3,2058,3,127)");
    EXPECT_EQ(reports[5], "StationFound(5,4660,5,127)");
    EXPECT_EQ(reports[9], "NoStationFound(9,17,9,127)");
    EXPECT_EQ(reports[127], "ScanComplete(0x00000000)");
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](auto& r) { return r.rfind("StationFound", 0) == 0; }),
              2);
    // 127 addresses minus the master's gives 126 DP_SLAVE_DIAG requests.
    EXPECT_EQ(Sent(DP_SLAVE_DIAG).size(), 126u) << "every address but the master's asked";

    // Connect, read the directory header, write the tag, disconnect.
    ClearRequests();
    // Reports continue after the scan's 128: connect makes 129, read 130, write 131 and disconnect
    // 132.
    ASSERT_NO_FATAL_FAILURE(Connected(10, kPa));
    EXPECT_EQ(LastReport(), "ConnectComplete(10,0x00000000,0,0,0,0,100)");
    ASSERT_EQ(channel_->Read(11, Station(kPa), 1, 0, 12), S_OK);
    ASSERT_TRUE(WaitForReports(130));
    EXPECT_EQ(LastReport(), "ReadComplete(11,0x00000000,0,0,0,0,12 bytes)");
    const std::vector<BYTE> header = dataSink_->LastReadData();
    ASSERT_EQ(header.size(), 12u);
    // The directory header's fields are 16-bit values, high byte first.
    EXPECT_EQ(header[4] << 8 | header[5], 1) << "directory objects";
    EXPECT_EQ(header[8] << 8 | header[9], 1) << "first list entry";
    EXPECT_EQ(header[10] << 8 | header[11], 4) << "list entries";
    // The read was reported on a worker thread of the manager, and the test thread is not one.
    EXPECT_TRUE(dataSink_->ReadOnWorker());
    EXPECT_FALSE(manager->IsWorkerThread());
    std::vector<BYTE> tag(32, ' ');
    std::memcpy(tag.data(), "TT-202", 6);
    // The tag object sits at the physical block's index plus the tag's offset, in the block's
    // slot.
    const UCHAR tagIndex = sim::segment::kPaPhysicalBlockIndex + sim::segment::pb::kTagDesc;
    ASSERT_EQ(channel_->Write(12, Station(kPa), sim::segment::kPaPhysicalBlockSlot, tagIndex, Buffer(tag)), S_OK);
    ASSERT_TRUE(WaitForReports(131));
    EXPECT_EQ(LastReport(), "WriteComplete(12,0x00000000,0,0,0,0)");
    EXPECT_EQ(Bus().Object(kPa, sim::segment::kPaPhysicalBlockSlot, tagIndex)->data, tag);
    ASSERT_EQ(channel_->Disconnect(13, Station(kPa)), S_OK);
    ASSERT_TRUE(WaitForReports(132));
    EXPECT_EQ(LastReport(), "DisconnectComplete(13,0x00000000,0)");
    // The disconnect report may come before the firmware drops the connection, so the test waits
    // for the firmware's count.
    ASSERT_TRUE(Eventually([&] { return Firmware().Status()->connections == 0; }));
    std::vector<int> dpv1;
    for (int code : Requests())
        dpv1.push_back(code);
    // Exactly one connection set-up, the read, the write and the abort reached the board, in that
    // order.
    EXPECT_THAT(dpv1, ElementsAre(Dp(DP_INITIATE), Dp(DP_READ), Dp(DP_WRITE), Dp(DP_ABORT)));

    // Set address 5 -> 7; the slave takes its new address a little later.
    ClearRequests();
    // 0.5 + 0.25 = 0.75 ms of virtual time passes before station 5 answers at its new address.
    Bus().SetAddressChangeDelay(kDp, clk::Milliseconds(1) / 2 + clk::Milliseconds(1) / 4);
    ASSERT_EQ(channel_->SetAddress(14, kDp, 7), S_OK);
    ASSERT_TRUE(WaitForReports(133));
    EXPECT_EQ(LastReport(), "SetAddressComplete(14,0x00000000,0)");
    EXPECT_TRUE(Bus().HasStation(7));
    EXPECT_FALSE(Bus().HasStation(kDp));
    std::vector<int> asked;
    for (const svc::Block& b : Sent(DP_SLAVE_DIAG))
        asked.push_back(b.data.at(0));
    // New address asked, old address asked, then the new one polled until it
    // answers; how many polls that takes depends on when the slave takes it.
    ASSERT_GE(asked.size(), 3u);
    // The new address is asked first and must be free, then the old one must answer, then one
    // DP_SET_SLAVE_ADD is sent.
    EXPECT_EQ(asked[0], 7);
    EXPECT_EQ(asked[1], 5);
    for (size_t i = 2; i < asked.size(); ++i)
        EXPECT_EQ(asked[i], 7) << "poll " << i - 1;
    EXPECT_EQ(Sent(DP_SET_SLAVE_ADD).size(), 1u);

    // The channel is stopped before the manager shuts down.
    ASSERT_EQ(channel_->Stop(), S_OK);
    manager->Shutdown();
}

// ---- Arguments ----

struct RefusalCase {
    const char* name;
    bool running;
    std::function<HRESULT(CioChannel&)> call;
    HRESULT expected;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Station 3 with one MAC, chosen by member pointer, grown to length bytes; 101 is one over the
// limit.
TioStationAddress WithMac(CCmByteBuffer TioStationAddress::*mac, ULONG length)
{
    TioStationAddress s = Station(kPa);
    (s.*mac).SetLength(length);
    return s;
}

class IoStationRefusalTest : public IoStationTest, public ::testing::WithParamInterface<RefusalCase> {};

// Lengths and MAC addresses are checked before the channel's state, and
// nothing reaches the board.
TEST_P(IoStationRefusalTest, RefusesWithoutReport)
{
    // Idle cases never start the channel, so an argument error must be found before the state
    // check.
    if (GetParam().running) {
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    EXPECT_EQ(Hex(GetParam().call(*channel_)), Hex(GetParam().expected));
    // Every refusal returns at once and produces no report.
    EXPECT_TRUE(sink_->Reports().empty());
    if (GetParam().running) {
        // The board's log is only checked when the channel was started.
        EXPECT_TRUE(Sent(DP_INITIATE).empty() && Sent(DP_READ).empty() && Sent(DP_WRITE).empty());
    }
}

// Lengths of 241 (DPV1_MAX_DATA_LENGTH + 1) or ULONG(-1) and MACs of 101 bytes give E_INVALIDARG.
// Calls on an idle channel give E_FAIL. Here MaxIdleTime keeps its default 0, so a read or write
// without Connect is refused; with a nonzero MaxIdleTime, as in
// ImplicitConnectionIsClosedWhenIdle, such a read connects instead.
INSTANTIATE_TEST_SUITE_P(
    Arguments, IoStationRefusalTest,
    ::testing::Values(
        RefusalCase{"ReadOf241BeforeTheState", false,
                    [](CioChannel& c) { return c.Read(1, Station(kPa), 1, 0, 241); }, E_INVALIDARG},
        RefusalCase{"NegativeReadLength", true,
                    [](CioChannel& c) { return c.Read(1, Station(kPa), 1, 0, ULONG(-1)); }, E_INVALIDARG},
        RefusalCase{"WriteOf241BeforeTheState", false,
                    [](CioChannel& c) {
                        return c.Write(1, Station(kPa), 1, 0, CCmByteBuffer(DPV1_MAX_DATA_LENGTH + 1));
                    },
                    E_INVALIDARG},
        RefusalCase{"ReadWithLongSourceMac", true,
                    [](CioChannel& c) { return c.Read(1, WithMac(&TioStationAddress::SourceMac, 101), 1, 0, 4); },
                    E_INVALIDARG},
        RefusalCase{"WriteWithLongDestinationMac", true,
                    [](CioChannel& c) {
                        return c.Write(1, WithMac(&TioStationAddress::DestinationMac, 101), 1, 0, Buffer({1}));
                    },
                    E_INVALIDARG},
        RefusalCase{"ConnectWithLongSourceMac", true,
                    [](CioChannel& c) { return c.Connect(1, WithMac(&TioStationAddress::SourceMac, 101)); },
                    E_INVALIDARG},
        RefusalCase{"ConnectWithLongDestinationMac", false,
                    [](CioChannel& c) { return c.Connect(1, WithMac(&TioStationAddress::DestinationMac, 101)); },
                    E_INVALIDARG},
        RefusalCase{"ConnectWhileIdle", false, [](CioChannel& c) { return c.Connect(1, Station(kPa)); }, E_FAIL},
        RefusalCase{"DisconnectWhileIdle", false, [](CioChannel& c) { return c.Disconnect(1, Station(kPa)); },
                    E_FAIL},
        RefusalCase{"ReadWhileIdle", false, [](CioChannel& c) { return c.Read(1, Station(kPa), 1, 0, 4); }, E_FAIL},
        RefusalCase{"ReadWithoutConnection", true, [](CioChannel& c) { return c.Read(1, Station(kPa), 1, 0, 4); },
                    E_FAIL},
        RefusalCase{"WriteWithoutConnection", true,
                    [](CioChannel& c) { return c.Write(1, Station(kPa), 1, 0, Buffer({1})); }, E_FAIL},
        RefusalCase{"ScanWhileIdle", false, [](CioChannel& c) { return c.RunScan(CCmArray<UCHAR>()); }, E_FAIL},
        RefusalCase{"StopScanWithoutScan", true, [](CioChannel& c) { return c.StopScan(); }, E_FAIL}),
    plat::testing::CaseName());

TEST_F(IoStationTest, MacAddressesOfAHundredBytesAreCarried)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TioStationAddress s = Station(kPa);
    // Destination MAC at the 100-byte maximum.
    s.DestinationMac.SetLength(DP_INITIATE_MAX_MAC_LENGTH);
    ASSERT_EQ(channel_->Connect(1, s), S_OK);
    ASSERT_TRUE(WaitForReports(1));
    EXPECT_EQ(LastReport(), "ConnectComplete(1,0x00000000,0,0,0,0,100)");
    ASSERT_EQ(Sent(DP_INITIATE).size(), 1u);
    // API and SCL of each side, then the MAC address.
    EXPECT_EQ(Sent(DP_INITIATE)[0].data.size(), sizeof(dp_initiate_req) + 4 + DP_INITIATE_MAX_MAC_LENGTH);
}

// ---- Connections ----

TEST_F(IoStationTest, ConnectsBeforeTheConfirmationShareOneInitiate)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The 50 ms delay keeps the first DP_INITIATE unconfirmed while the other two connects arrive.
    // They wait on it instead of sending their own, and all three are confirmed in call order.
    AddServiceFault(Delayed(DP_INITIATE, clk::Milliseconds(50)));
    for (LONG tid : {21, 22, 23})
        ASSERT_EQ(channel_->Connect(tid, Station(kPa)), S_OK);
    ASSERT_TRUE(WaitForReports(3));
    EXPECT_THAT(sink_->Reports(), ElementsAre("ConnectComplete(21,0x00000000,0,0,0,0,100)",
                                              "ConnectComplete(22,0x00000000,0,0,0,0,100)",
                                              "ConnectComplete(23,0x00000000,0,0,0,0,100)"));
    EXPECT_EQ(Sent(DP_INITIATE).size(), 1u);
    // Connected: the next connect completes at once, on this thread.
    ASSERT_EQ(channel_->Connect(24, Station(kPa)), S_OK);
    EXPECT_EQ(LastReport(), "ConnectComplete(24,0x00000000,0,0,0,0,100)");
    EXPECT_EQ(Sent(DP_INITIATE).size(), 1u);
}

TEST_F(IoStationTest, DisconnectWithoutConnectionCompletesAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // There is no connection to close, so the report comes at once, on the calling thread.
    ASSERT_EQ(channel_->Disconnect(7, Station(kPa)), S_OK);
    EXPECT_THAT(sink_->Reports(), ElementsAre("DisconnectComplete(7,0x00000000,0)"));
    // Transaction 0 still disconnects but is not reported.
    ASSERT_EQ(channel_->Disconnect(0, Station(kPa)), S_OK);
    EXPECT_EQ(sink_->Reports().size(), 1u) << "transaction 0 asks for no report";
}

TEST_F(IoStationTest, ThirtyReferencesAreFullAndTheCursorGoesRoundRobin)
{
    std::string stations;
    // 32 DPV1 stations at 10 to 41, two more than the 30 references.
    for (int address = 10; address <= 41; ++address)
        stations += std::to_string(address) + " dp ident=0x0815 dpv1; ";
    ASSERT_NO_FATAL_FAILURE(Start(kFirmware526, stations.c_str()));
    ASSERT_EQ(CioChannelTestAccess::CommRefCount(*channel_), IO_COMM_REFS_OLD_FIRMWARE);
    auto lastReference = [&] { return Sent(DP_INITIATE).back().header.comm_ref; };
    LONG tid = 1;
    // Ten connects take references 0 to 9.
    for (int address = 10; address < 20; ++address)
        ASSERT_NO_FATAL_FAILURE(Connected(tid++, address));
    EXPECT_EQ(lastReference(), 9);
    // Reference 3 is free again, but the search goes on from 10.
    ASSERT_EQ(channel_->Disconnect(0, Station(13)), S_OK);
    ASSERT_TRUE(Eventually([&] { return !Sent(DP_ABORT).empty(); }));
    EXPECT_EQ(Sent(DP_ABORT).back().header.comm_ref, 3);
    ASSERT_NO_FATAL_FAILURE(Connected(tid++, 20));
    // The search continues after the last reference handed out (9), so 10 is chosen, not the free
    // 3.
    EXPECT_EQ(lastReference(), 10);
    // 19 connects take references 11 to 29.
    for (int address = 21; address < 40; ++address)
        ASSERT_NO_FATAL_FAILURE(Connected(tid++, address));
    EXPECT_EQ(lastReference(), 29);
    ASSERT_NO_FATAL_FAILURE(Connected(tid++, 40));
    // Every reference up to 29 is taken, so the search wraps round and finds 3.
    EXPECT_EQ(lastReference(), 3) << "after wrapping round";
    const size_t reports = sink_->Reports().size();
    // All 30 references are in use, so the connect is refused at once without a report.
    EXPECT_EQ(channel_->Connect(tid++, Station(41)), E_FAIL) << "all 30 in use";
    EXPECT_EQ(sink_->Reports().size(), reports);
}

TEST_F(IoStationTest, ReadAsksForNoMoreThanTheDataUnit)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Connected(1, kPa));
    // 200 bytes are asked, but station 3's data unit is 100, so the request carries 100; the
    // directory header answers with 12 bytes.
    ASSERT_EQ(channel_->Read(2, Station(kPa), 1, 0, 200), S_OK);
    ASSERT_TRUE(WaitForReports(2));
    EXPECT_EQ(LastReport(), "ReadComplete(2,0x00000000,0,0,0,0,12 bytes)");
    ASSERT_EQ(Sent(DP_READ).size(), 1u);
    EXPECT_EQ(Sent(DP_READ)[0].data.at(offsetof(dp_read_write_req, length)), 100);
}

TEST_F(IoStationTest, StationErrorsReachTheCaller)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Connected(1, kPa));
    // BLOCK_OBJECT is read-only; index 99 of slot 1 does not exist.
    ASSERT_EQ(channel_->Write(2, Station(kPa), 0, sim::segment::kPaPhysicalBlockIndex, Buffer({1, 2})), S_OK);
    ASSERT_EQ(channel_->Read(3, Station(kPa), 1, 99, 4), S_OK);
    ASSERT_TRUE(WaitForReports(3));
    const std::vector<std::string> r = sink_->Reports();
    // The station's refusal comes with S_OK as the local result; the station's own error values
    // follow in the later fields (128 = 0x80, then 182 or 176).
    EXPECT_EQ(r[1], "WriteComplete(2,0x00000000,21,128,182,0)");
    EXPECT_EQ(r[2], "ReadComplete(3,0x00000000,21,128,176,0,0 bytes)");
}

TEST_F(IoStationTest, StationRefusingTheConnectionIsRetriedThenFreed)
{
    // The channel retries a refused connection for at most 20 ms.
    ASSERT_NO_FATAL_FAILURE(SetQuamberDword(u"MaxConnectRetryTime", 20));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(channel_->Connect(1, Station(kDp)), S_OK);
    ASSERT_TRUE(WaitForReports(1));
    // Station 5 has no DPV1, so the refusal is reported with S_OK and 3 in the next field, after
    // more than one DP_INITIATE.
    EXPECT_EQ(LastReport(), "ConnectComplete(1,0x00000000,3,0,0,0,0)");
    EXPECT_GT(Sent(DP_INITIATE).size(), 1u) << "tried again within MaxConnectRetryTime";
    // The reference is free: a read finds no connection.
    EXPECT_EQ(channel_->Read(2, Station(kDp), 1, 0, 4), E_FAIL);
}

TEST_F(IoStationTest, SendTimeoutAbortDuringConnectResendsTheInitiateWithTheStationsTimeout)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    sim::segment::Dpv1Fault fault;
    fault.operation = sim::segment::Dpv1Operation::Initiate;
    fault.kind = sim::segment::Dpv1FaultKind::Abort;
    fault.abortReason = DP_ABORT_REASON_SEND_TIMEOUT;
    fault.abortDetail = 300;
    fault.times = 1;
    // Station 3 aborts the first DP_INITIATE with a send-time-out reason and a detail of 300.
    ASSERT_TRUE(Bus().InjectDpv1Fault(kPa, fault));
    ASSERT_NO_FATAL_FAILURE(Connected(1, kPa));
    const std::vector<svc::Block> initiates = Sent(DP_INITIATE);
    ASSERT_EQ(initiates.size(), 2u);
    auto timeout = [](const svc::Block& b) {
        USHORT t = 0;
        std::memcpy(&t, b.data.data() + offsetof(dp_initiate_req, send_timeout), sizeof t);
        return t;
    };
    EXPECT_EQ(timeout(initiates[0]), 4000);
    // The second DP_INITIATE carries the station's 300 in place of the configured 4000.
    EXPECT_EQ(timeout(initiates[1]), 300);
}

TEST_F(IoStationTest, AbortOfAnEstablishedConnectionIsReported)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Connected(1, kPa));
    // The station side aborts with reason 0x30, which hits the one connection.
    ASSERT_EQ(Bus().AbortConnections(kPa, 0x30, 0), 1u);
    ASSERT_TRUE(WaitForReports(2));
    // Station 3, S_OK, and reason 48 = 0x30.
    EXPECT_EQ(LastReport(), "ConnectionAborted(3,0x00000000,48)");
    EXPECT_EQ(channel_->Read(2, Station(kPa), 1, 0, 4), E_FAIL) << "the reference is free";
}

TEST_F(IoStationTest, AbortWhileBusyReestablishesTheConnectionWhenIdleCloseIsOn)
{
    // With MaxIdleTime nonzero, a read aborted by the station is sent again on a new connection
    // instead of failing: two DP_INITIATE and two DP_READ.
    ASSERT_NO_FATAL_FAILURE(SetQuamberDword(u"MaxIdleTime", 60000));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Connected(1, kPa));
    sim::segment::Dpv1Fault fault;
    fault.operation = sim::segment::Dpv1Operation::Read;
    fault.kind = sim::segment::Dpv1FaultKind::Abort;
    fault.abortReason = 0x30;
    fault.times = 1;
    ASSERT_TRUE(Bus().InjectDpv1Fault(kPa, fault));
    ASSERT_EQ(channel_->Read(2, Station(kPa), 1, 0, 12), S_OK);
    ASSERT_TRUE(WaitForReports(2));
    EXPECT_EQ(LastReport(), "ReadComplete(2,0x00000000,0,0,0,0,12 bytes)") << "read again on a new connection";
    EXPECT_EQ(Sent(DP_INITIATE).size(), 2u);
    EXPECT_EQ(Sent(DP_READ).size(), 2u);
}

// ---- Expiry and idle close ----

struct ExpiryCase {
    const char* name;
    DWORD requestTimeout;
    DWORD sendTimeout;
    clk::Ticks limit;
};

void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }

class IoStationExpiryTest : public IoStationTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(IoStationExpiryTest, AnUnansweredRequestExpiresAndGivesTheConnectionUp)
{
    // RequestTimeout is written only when nonzero, so otherwise the expiry is computed from the
    // send time-out.
    if (GetParam().requestTimeout) {
        ASSERT_NO_FATAL_FAILURE(SetQuamberDword(u"RequestTimeout", GetParam().requestTimeout));
    }
    ASSERT_NO_FATAL_FAILURE(SetQuamberDword(u"InitialSendTimeout", GetParam().sendTimeout));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Connected(1, kPa));
    // The read is never confirmed. The write, sent after it on the same connection, ends when the
    // connection is given up, with a code different from the expired read's.
    AddServiceFault(Unanswered(DP_READ));
    const clk::Ticks start = clk::Now();
    ASSERT_EQ(channel_->Read(2, Station(kPa), 1, 0, 4), S_OK);
    ASSERT_EQ(channel_->Write(3, Station(kPa), 1, 0, Buffer({1})), S_OK);
    ASSERT_TRUE(WaitForReports(4));
    const clk::Ticks elapsed = clk::Now() - start;
    EXPECT_GT(elapsed, GetParam().limit);
    // The expiry is noticed by a once-a-second check, so it may come up to about a second after
    // the limit.
    EXPECT_LT(elapsed, GetParam().limit + clk::Milliseconds(1200)) << "housekeeping runs once a second";
    // The first report is the connect's confirmation.
    EXPECT_THAT(sink_->Reports(), ElementsAre(::testing::_, "ReadComplete(2,0x800705b4,0,0,0,0,0 bytes)",
                                              "WriteComplete(3,0x80004004,0,0,0,0)", "ConnectionAborted(3,0x80004004,0)"));
    ASSERT_TRUE(Eventually([&] { return !Sent(DP_ABORT).empty(); }));
}

// FromTheSendTimeout gives 40 x 100 + 5000 = 9000 ms; RequestTimeout gives the 2000 ms that is
// set.
INSTANTIATE_TEST_SUITE_P(Expiry, IoStationExpiryTest,
                         // 40 x the send time-out + 5 s; 165 s for the default 4 s.
                         ::testing::Values(ExpiryCase{"FromTheSendTimeout", 0, 100, clk::Milliseconds(9000)},
                                           ExpiryCase{"RequestTimeout", 2000, 4000, clk::Milliseconds(2000)}),
                         plat::testing::CaseName());

TEST_F(IoStationTest, ImplicitConnectionIsClosedWhenIdle)
{
    // With a nonzero MaxIdleTime, the read below connects on its own, without Connect.
    ASSERT_NO_FATAL_FAILURE(SetQuamberDword(u"MaxIdleTime", 3000));
    ASSERT_NO_FATAL_FAILURE(Start());
    // The read's last activity lies after this moment; the test sees its
    // report only at its next look, some virtual time later.
    const clk::Ticks asked = clk::Now();
    ASSERT_EQ(channel_->Read(1, Station(kPa), 1, 0, 12), S_OK);
    ASSERT_TRUE(WaitForReports(1));
    EXPECT_EQ(LastReport(), "ReadComplete(1,0x00000000,0,0,0,0,12 bytes)");
    ASSERT_TRUE(Eventually([&] { return !Sent(DP_ABORT).empty(); }));
    // The DP_ABORT comes at least MaxIdleTime after the read was asked.
    EXPECT_GE(clk::Now() - asked, clk::Milliseconds(3000));
    EXPECT_EQ(sink_->Reports().size(), 1u) << "an idle close is no abort";
}

// ---- Bus scan ----

TEST_F(IoStationTest, ScanSkipsTheMasterWithoutAskingIt)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CCmArray<UCHAR> list;
    for (UCHAR a : {1, 2, 3})
        list.Append(a);
    ASSERT_EQ(channel_->RunScan(list), S_OK);
    ASSERT_TRUE(WaitForReports(4));
    // Station 1 is absent, the master 2 is reported without a request, and station 3 is found with
    // 2058 = 0x080A. The third values 0, 1, 2 are the positions in the three-address list.
    EXPECT_THAT(sink_->Reports(), ElementsAre("NoStationFound(1,17,0,3)", "NoStationFound(2,0,1,3)",
                                              "StationFound(3,2058,2,3)", "ScanComplete(0x00000000)"));
    std::vector<int> asked;
    for (const svc::Block& b : Sent(DP_SLAVE_DIAG))
        asked.push_back(b.data.at(0));
    EXPECT_THAT(asked, ElementsAre(1, 3));
}

TEST_F(IoStationTest, ScanOfOnlyTheMasterCompletesOnTheCallersThread)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CCmArray<UCHAR> list;
    list.Append(kStationMaster);
    ASSERT_EQ(channel_->RunScan(list), S_OK);
    // Both reports exist as soon as RunScan returns, so they came on the calling thread. An empty
    // list completes the same way.
    EXPECT_THAT(sink_->Reports(), ElementsAre("NoStationFound(2,0,0,1)", "ScanComplete(0x00000000)"));
    ASSERT_EQ(channel_->RunScan(CCmArray<UCHAR>()), S_OK);
    EXPECT_EQ(LastReport(), "ScanComplete(0x00000000)");
    EXPECT_TRUE(Sent(DP_SLAVE_DIAG).empty());
}

TEST_F(IoStationTest, StoppedScanReportsNothingMore)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The delay keeps the diagnosis of address 3 pending while StopScan runs.
    AddServiceFault(Delayed(DP_SLAVE_DIAG, clk::Milliseconds(50)));
    CCmArray<UCHAR> list;
    for (UCHAR a : {3, 5})
        list.Append(a);
    ASSERT_EQ(channel_->RunScan(list), S_OK);
    ASSERT_EQ(channel_->StopScan(), S_OK);
    clk::SleepFor(clk::Milliseconds(200));
    EXPECT_TRUE(sink_->Reports().empty());
    // Address 5 was never asked, and the late confirmation for 3 gave no report.
    EXPECT_EQ(Sent(DP_SLAVE_DIAG).size(), 1u);
}

// ---- Address setting ----

struct SetAddressCase {
    const char* name;
    ULONG oldAddress;
    ULONG newAddress;
    HRESULT returned;
    std::string report;   // empty: none
};

void PrintTo(const SetAddressCase& c, std::ostream* os) { *os << c.name; }

class IoSetAddressTest : public IoStationTest, public ::testing::WithParamInterface<SetAddressCase> {};

TEST_P(IoSetAddressTest, EndsAsExpected)
{
    // Station 6 refuses to have its address set (ssa=no).
    ASSERT_NO_FATAL_FAILURE(Start("PROFIBUS FIRMWARE FMS/DPV1 V5.27", "3 pa ident=0x080A; 5 dp ident=0x1234 in=4 out=2; "
                                                                       "6 dp ident=0x4711 ssa=no"));
    const SetAddressCase& c = GetParam();
    EXPECT_EQ(Hex(channel_->SetAddress(40, c.oldAddress, c.newAddress)), Hex(c.returned));
    // Cases without a report are refused by the argument check; nothing reaches the board and
    // nothing is reported within 100 ms.
    if (c.report.empty()) {
        clk::SleepFor(clk::Milliseconds(100));
        EXPECT_TRUE(sink_->Reports().empty());
        EXPECT_TRUE(Requests().empty());
        return;
    }
    ASSERT_TRUE(WaitForReports(1));
    EXPECT_EQ(LastReport(), c.report);
}

// The refused cases: equal addresses, an address beyond 126, or the master's own address on either
// side. The others start and end in a report.
INSTANTIATE_TEST_SUITE_P(
    Cases, IoSetAddressTest,
    ::testing::Values(
        SetAddressCase{"SameAddress", 5, 5, E_INVALIDARG, ""},
        SetAddressCase{"OldBeyond126", 127, 7, E_INVALIDARG, ""},
        SetAddressCase{"OldIsTheMaster", kStationMaster, 7, E_INVALIDARG, ""},
        SetAddressCase{"NewBeyond126", 5, 127, E_INVALIDARG, ""},
        SetAddressCase{"NewIsTheMaster", 5, kStationMaster, E_INVALIDARG, ""},
        SetAddressCase{"NewAddressOccupied", 5, 3, S_OK, "SetAddressComplete(40,0xc2000402,0)"},
        SetAddressCase{"OldAddressUnoccupied", 20, 21, S_OK, "SetAddressComplete(40,0xc2000403,0)"},
        SetAddressCase{"StationRefusesTheNewAddress", 6, 8, S_OK, "SetAddressComplete(40,0x80004005,3)"},
        SetAddressCase{"Succeeds", 5, 8, S_OK, "SetAddressComplete(40,0x00000000,0)"}),
    plat::testing::CaseName());

TEST_F(IoStationTest, SetAddressOfAConnectedStationIsRefusedWithoutService)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Connected(1, kPa));
    ClearRequests();
    // Station 3 holds a connection, so its setting is refused at once, without any request.
    EXPECT_EQ(Hex(channel_->SetAddress(2, kPa, 8)), Hex(IO_E_ADDRESS_CONNECTED));
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(channel_->SetAddress(2, kDp, 8), S_OK) << "another station may be set";
    ASSERT_TRUE(WaitForReports(2));
}

TEST_F(IoStationTest, SecondSetAddressAbortsTheFirst)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The delayed diagnosis keeps the first setting in progress when the second arrives.
    AddServiceFault(Delayed(DP_SLAVE_DIAG, clk::Milliseconds(50)));
    ASSERT_EQ(channel_->SetAddress(1, kDp, 7), S_OK);
    ASSERT_EQ(channel_->SetAddress(2, kDp, 8), S_OK);
    // The first setting is reported on the calling thread before the second SetAddress returns.
    EXPECT_THAT(sink_->Reports(), ElementsAre("SetAddressComplete(1,0x80004004,0)")) << "on this thread, first";
    ASSERT_TRUE(WaitForReports(2));
    EXPECT_EQ(LastReport(), "SetAddressComplete(2,0x00000000,0)");
    EXPECT_TRUE(Bus().HasStation(8));
    EXPECT_FALSE(Bus().HasStation(7));
}

TEST_F(IoStationTest, SetAddressFailsWhenTheNewAddressStaysSilent)
{
    ASSERT_NO_FATAL_FAILURE(SetQuamberDword(u"SetAddressTimeout", 100));
    ASSERT_NO_FATAL_FAILURE(Start());
    // Station 5 takes its new address only after 10 s, far past the 100 ms SetAddressTimeout, so
    // polling address 7 never gets an answer.
    Bus().SetAddressChangeDelay(kDp, clk::Seconds(10));
    const clk::Ticks start = clk::Now();
    ASSERT_EQ(channel_->SetAddress(1, kDp, 7), S_OK);
    ASSERT_TRUE(WaitForReports(1));
    EXPECT_EQ(LastReport(), "SetAddressComplete(1,0x80004005,0)");
    EXPECT_GT(clk::Now() - start, clk::Milliseconds(100));
    // The failure comes after the 100 ms time-out but well before the station's 10 s.
    EXPECT_LT(clk::Now() - start, clk::Seconds(1));
}

// A diagnosis confirmation of a stopped scan is not the answer the address
// setting waits for, even for the same address.
TEST_F(IoStationTest, StrayScanDiagnosisIsNotTakenForTheAddressSetting)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Faults match requests in order. The scan's diagnosis of address 7 is never answered, and the
    // setting's first diagnosis, also asking 7, is delayed 100 ms.
    AddServiceFault(Unanswered(DP_SLAVE_DIAG));                        // the scan's
    AddServiceFault(Delayed(DP_SLAVE_DIAG, clk::Milliseconds(100)));   // the setting's first
    CCmArray<UCHAR> list;
    list.Append(7);
    ASSERT_EQ(channel_->RunScan(list), S_OK);
    ASSERT_EQ(channel_->StopScan(), S_OK);
    ASSERT_EQ(channel_->SetAddress(1, kDp, 7), S_OK);
    ASSERT_TRUE(Eventually([&] { return Sent(DP_SLAVE_DIAG).size() == 2; }));
    // The scan's late answer: a station at 7.
    svc::Block stray;
    // Reuses the scan request's header, so the injected block carries the scan's reference, turned
    // into a confirmation.
    stray.header = Sent(DP_SLAVE_DIAG)[0].header;
    stray.header.layer = LAYER_DP_USR;
    stray.header.primitive = PRIMITIVE_CON;
    stray.data = {0, 0, 7, 0, 6, 0, 0x02, 0x05, 0x00, 0xFF, 0x47, 0x11};
    ASSERT_TRUE(Firmware().InjectBlock(stray));
    ASSERT_TRUE(WaitForReports(1));
    // Taken as the setting's answer, the stray block would have shown 7 as occupied. Instead the
    // setting completes and station 5 now answers at 7.
    EXPECT_EQ(LastReport(), "SetAddressComplete(1,0x00000000,0)");
    EXPECT_TRUE(Bus().HasStation(7));
}

TEST_F(IoStationTest, StopEndsConnectionsScanAndAddressSetting)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Connected(1, kPa));
    // The read, the scan's diagnosis and the setting's first diagnosis are all left unanswered.
    AddServiceFault(Unanswered(DP_READ));
    AddServiceFault(Unanswered(DP_SLAVE_DIAG));
    AddServiceFault(Unanswered(DP_SLAVE_DIAG));
    ASSERT_EQ(channel_->Read(2, Station(kPa), 1, 0, 4), S_OK);
    CCmArray<UCHAR> list;
    list.Append(5);
    ASSERT_EQ(channel_->RunScan(list), S_OK);
    ASSERT_EQ(channel_->SetAddress(3, kDp, 7), S_OK);
    // Waits until all three requests are at the board and still pending.
    ASSERT_TRUE(Eventually([&] { return Sent(DP_READ).size() == 1 && Sent(DP_SLAVE_DIAG).size() == 2; }));
    ASSERT_EQ(channel_->Stop(), S_OK);
    // Stop reports all three at once, in this order: the read and the address setting with one
    // code, the scan with another.
    EXPECT_THAT(sink_->Reports(), ElementsAre(::testing::_, "ReadComplete(2,0x80004004,0,0,0,0,0 bytes)",
                                              "ScanComplete(0x80004005)", "SetAddressComplete(3,0x80004004,0)"));
    // One DP_ABORT, for the single open connection.
    EXPECT_EQ(Sent(DP_ABORT).size(), 1u) << "the connection is closed on the bus";
}

} // namespace
} // namespace io::testing
