// The gateway client end to end: user-mode calls on the driver's devices of
// a gateway board, over the kernel layer's TCP, to the simulated gateway
// and the PROFIBUS segment of its node, and back.
#include "Drivers/HardwareDriver/tests/GatewayFixture.h"

#include "Drivers/HardwareDriver/GatewayTransport.h"
#include "Platform/Base/Clock.h"
#include "Platform/Kernel/Simulation.h"

#include "Platform/Testing/TestNames.h"

#include <gmock/gmock.h>

namespace tavlon::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using sim::gateway::GatewayFaults;
using sim::gateway::GatewaySpec;
using sim::gateway::NodeSpec;
namespace blocks = sim::boards;

// Drives the gateway client through a fixture that starts a simulated gateway, declares and loads
// a board, and opens its devices, then checks the requests the gateway recorded, the board status
// and the driver's counters. GatewayClientTest stacks helpers on one another: MasterSpec gives
// each node a segment with one slave, Linked brings the link up, StartMaster takes the DP master
// into operation, and DpDataIo runs one data read or write to its end. Two parameterised suites
// replay set-up faults and stream shapes through the same first open. A last fixture calls the
// transport functions directly, with no board. Many checks poll with WaitFor because the gateway's
// threads run in real time while some tests hold the clock still.
constexpr char kDpFms[] = "PROFIBUS FIRMWARE DP/FMS V5.21";
// Firmware texts a node reports; the tests expect the DP/FMS text to give operation mode 0 and the
// master's data devices, and the DPS text, with the key set to DP slave, to give mode 2 and the
// slave devices.
constexpr char kDps[] = "PROFIBUS FIRMWARE DPS V5.10";
// Station and ident repeat the values in the segment line that MasterSpec loads, and StartMaster
// downloads parameters for this same station.
constexpr UCHAR kSlave = 3;
constexpr USHORT kIdent = 0x1234;
constexpr USHORT kOutputs = 1024;   // where the node's outputs start in its process image
// Inputs the slave presents on every segment; a read of the data device at offset 0 is expected to
// return exactly these four bytes.
const Bytes kInputs{0xC1, 0xC2, 0xC3, 0xC4};

// Keeps the terminating NUL, so Text("rd_only") is 8 bytes; the open request size check counts
// this extra byte for each string.
Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text) + 1); }
// Copies the value in the host's byte order; on a little-endian host U32(32000) is 00 7D 00 00.
Bytes U32(ULONG v)
{
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// A gateway of one node (or the nodes given) on a segment with one DP slave.
GatewaySpec MasterSpec(std::vector<NodeSpec> nodes = {NodeSpec{}})
{
    // Each node gets a segment of its own, so nodes never share a bus; the default argument yields
    // a single node.
    for (NodeSpec& n : nodes) {
        n.segment = std::make_shared<sim::segment::Segment>();
        std::string why;
        // EXPECT rather than ASSERT because ASSERT macros only work in functions returning void;
        // on a failed load the parser's reason in why is printed.
        EXPECT_TRUE(n.segment->Load("3 dp ident=0x1234 cfg=13,21", &why)) << why;
        EXPECT_TRUE(n.segment->SetInputs(kSlave, kInputs));
    }
    // Only the nodes are set; every other field of the spec keeps its default.
    return GatewaySpec{.nodes = std::move(nodes)};
}

// Adds link-level helpers to GatewayTest; each test starts its own gateway, so no state carries
// from one test to the next.
class GatewayClientTest : public GatewayTest {
protected:
    // A gateway board with its link up: the service device open (read and write).
    PFILE_OBJECT Linked(GatewaySpec spec = MasterSpec(), DWORD remote = 0,
                        const std::function<void(olvane::BoardRecord&)>& change = {})
    {
        // The gateway must be running before the board is loaded and opened, since the first open
        // fetches the configuration from it; remote picks the node (1 gives the "node1/..." names)
        // and change edits the board record before loading.
        StartGateway(std::move(spec));
        DeclareAndLoad(remote, change);
        PFILE_OBJECT service = OpenService();
        // The first service read reaching the gateway marks the end of set-up, so faults a test
        // sets afterwards hit only its own requests and never the link's set-up.
        EXPECT_TRUE(WaitFor([&] { return Gateway().RequestCount("read", "RS") >= 1; }));
        return service;
    }
    sim::segment::Segment& Bus(size_t node = 0)
    {
        // The node is looked up under the gateway's lock, which is held only while the reference
        // is taken.
        std::lock_guard lock(Gateway().Lock());
        return Gateway().Node(node).Bus();
    }
    // The DP master up to OPERATE with the slave's parameters downloaded.
    void StartMaster(PFILE_OBJECT service)
    {
        // Finite time-outs on the service handle keep every Call below from waiting without end if
        // the gateway stays silent.
        SetTimeouts(service, 1000, 1000);
        // The master is brought up in a fixed order: configuration, bus parameters, master init,
        // then the slave's parameter download, then the two DpActParamLoc calls with the values
        // shown.
        ASSERT_EQ(Call(service, blocks::FmbSetConfiguration()).header.result, 0);
        ASSERT_EQ(Call(service, blocks::FmbSetBusParameter(1)).header.result, 0);
        ASSERT_EQ(Call(service, blocks::DpInitMaster(1)).header.result, 0);
        // The configuration bytes 0x13 and 0x21 are the cfg=13,21 of the segment line, and the Prm
        // carries the same ident, so the download describes the slave that is on the bus.
        const blocks::svc::Bytes set = blocks::SlaveParameterSet(blocks::Prm(kIdent), {0x13, 0x21});
        // Download replies are checked through StatusOf, the other services through the reply
        // header's result.
        ASSERT_EQ(blocks::StatusOf(Call(service, blocks::DownloadBegin(kSlave))), 0);
        ASSERT_EQ(blocks::StatusOf(Call(service, blocks::DownloadPiece(kSlave, 0, set))), 0);
        ASSERT_EQ(blocks::StatusOf(Call(service, blocks::DownloadEnd(kSlave))), 0);
        ASSERT_EQ(Call(service, blocks::DpActParamLoc(0x40)).header.result, 0);
        ASSERT_EQ(Call(service, blocks::DpActParamLoc(0xC0)).header.result, 0);
    }
    NTSTATUS DpDataIo(PFILE_OBJECT file, bool write, ULONG offset, Bytes& buffer, ULONG_PTR* bytes)
    {
        // A write starts with the buffer's bytes; a read starts with only its size and its answer
        // is copied back into buffer, so buffer holds what the driver returned.
        Pending& p = write ? StartWrite(file, buffer, offset) : StartRead(file, static_cast<ULONG>(buffer.size()), offset);
        EXPECT_TRUE(Ended(p));
        if (!write)
            buffer = p.buffer;
        *bytes = p.bytes;
        return p.status;
    }
    // Empty when the value is absent; comparing with 1u fails both for a missing value and for a
    // wrong count.
    std::optional<DWORD> OpenDeviceCounter() { return ParametersDword(BoardValue::OpenDeviceCounter); }
};

// ---- The link ----

TEST_F(GatewayClientTest, FirstOpenFetchesTheConfigurationAndOpensTheNodesDevices)
{
    // Node 0 carries the DPS text and node 1 the DP/FMS text; remote 1 below selects node 1, which
    // the "node1/..." names in the open requests confirm.
    StartGateway(MasterSpec({NodeSpec{.firmwareText = kDps}, NodeSpec{.firmwareText = kDpFms}}));
    // The key says 6; the node's firmware text makes it 0.
    DeclareAndLoad(1, [](olvane::BoardRecord& r) { r.operationMode = 6; });
    // Loading alone builds no link, yet the board status is already OK.
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    EXPECT_EQ(Gateway().DeviceConnections(), 0u) << "no link before the first open";

    PFILE_OBJECT service = OpenService();
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Gateway().RequestCount("read", "RS") == 1; }));
    // The configuration fetch is a single HTTP GET.
    EXPECT_THAT(Gateway().ConfigRequests(), ElementsAre("GET /bin/config HTTP/1.0\r\n\n\n"));
    // Open order: board, service read and write, data read and write; then io_cntrl on the board
    // and data read handles, and only then the first service read.
    EXPECT_THAT(Seen(), ElementsAre("RB open", "RS open", "WS open", "RD open", "WD open", "RB io_cntrl", "RD io_cntrl",
                                    "RS read"));
    const std::vector<sim::gateway::RequestRecord> r = Gateway().Requests();
    const struct {
        const char* name;
        const char* access;
    } opens[] = {{"node1/board", "rd_only"}, {"node1/service", "rd_only"}, {"node1/service", "wr_only"},
                 {"node1/data", "rd_only"},  {"node1/data", "wr_only"}};
    for (size_t i = 0; i < std::size(opens); ++i) {
        ASSERT_EQ(r[i].parameters.size(), 2u);
        EXPECT_EQ(r[i].parameters[0], Text(opens[i].name));
        EXPECT_EQ(r[i].parameters[1], Text(opens[i].access));
        // Each open request is 78 bytes plus its two NUL-terminated strings; "node1/board" and
        // "rd_only" give 78 + 12 + 8 = 98.
        EXPECT_EQ(r[i].bytes, 78 + std::strlen(opens[i].name) + 1 + std::strlen(opens[i].access) + 1);
    }
    // The io_cntrl parameters are checked only where they are fixed; the placeholders leave the
    // others free.
    EXPECT_THAT(r[5].parameters, ElementsAre(U32(1), ::testing::_, U32(32000)));
    EXPECT_THAT(r[6].parameters, ElementsAre(U32(2), ::testing::_, U32(100), U32(10000)));
    EXPECT_THAT(r[7].parameters, ElementsAre(::testing::_, U32(0), U32(256)));
    // The stored operation mode follows the node's firmware text, not the 6 the key was given.
    EXPECT_EQ(BoardDword(0, BoardValue::OperationMode), 0u);
    // One open handle leaves the open-device counter at 1.
    EXPECT_EQ(OpenDeviceCounter(), 1u);
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
}

TEST_F(GatewayClientTest, DpsFirmwareOpensTheSlaveDevices)
{
    StartGateway(GatewaySpec{.nodes = {NodeSpec{.firmwareText = kDps}}});
    DeclareAndLoad(0, [](olvane::BoardRecord& r) { r.operationMode = OPERATION_MODE_DP_SLAVE; });
    ASSERT_NE(OpenService(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return Gateway().RequestCount("read", "RS") == 1; }));
    // With DPS firmware the slave devices SI and SO are opened instead of RD and WD, and only the
    // board device gets an io_cntrl.
    EXPECT_THAT(Seen(), ElementsAre("RB open", "RS open", "WS open", "SI open", "SO open", "RB io_cntrl", "RS read"));
    const std::vector<sim::gateway::RequestRecord> r = Gateway().Requests();
    // SI is opened for reading and writing, SO for reading only.
    EXPECT_EQ(r[3].parameters[1], Text("rd_wr"));
    EXPECT_EQ(r[4].parameters[1], Text("rd_only"));
    EXPECT_EQ(BoardDword(0, BoardValue::OperationMode), 2u);
}

TEST_F(GatewayClientTest, FirstOpenOutlastsTheConnectTimeout)
{
    // The configuration answer takes longer than ConnectTimeout (3 s): the
    // open waits for the link, whose phases have their own time-outs.
    StartGateway(MasterSpec());
    // A 5 s delay on the configuration answer exceeds the 3 s ConnectTimeout.
    Gateway().UpdateFaults([](GatewayFaults& f) { f.configDelay = plat::clock::Seconds(5); });
    DeclareAndLoad();
    const plat::clock::Ticks start = plat::clock::Now();
    PFILE_OBJECT service = nullptr;
    EXPECT_EQ(OpenDevice(kServiceDevice, GENERIC_READ | GENERIC_WRITE, &service), STATUS_SUCCESS);
    // The open returns only after the full delay, which shows it waited on the link and not on
    // ConnectTimeout.
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Seconds(5));
    EXPECT_TRUE(WaitFor([&] { return Gateway().RequestCount("read", "RS") == 1; }));
}

// One set-up fault: what the gateway does wrong, the board status the failed open must leave, and
// how far set-up got.
struct SetUpFault {
    const char* name;
    std::function<void(GatewayFaults&)> fault;
    DWORD status;
    size_t connections;   // device connections made
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const SetUpFault& c, std::ostream* os) { *os << c.name; }

class GatewaySetUpFaultTest : public GatewayClientTest, public ::testing::WithParamInterface<SetUpFault> {};

// Puts a bare HTTP 200 status line and the empty line that ends the header in front of a
// configuration document.
std::string Answer(const std::string& document)
{
    return "HTTP/1.0 200 OK\r\n\r\n" + document;
}

TEST_P(GatewaySetUpFaultTest, FirstOpenFailsWithTheStatusAndTheNextOneWorks)
{
    const SetUpFault& c = GetParam();
    StartGateway(MasterSpec());
    // The fault is in place before the board is loaded, so the very first open meets it.
    Gateway().UpdateFaults(c.fault);
    DeclareAndLoad();
    PFILE_OBJECT service = nullptr;
    // A silent server: time moves past ResponseTimeout once the request is there.
    EXPECT_FALSE(NT_SUCCESS(OpenDevice(kServiceDevice, GENERIC_READ | GENERIC_WRITE, &service)));
    // The board status records where set-up failed; for example "OpenRefused" leaves
    // BOARD_STATUS_REMOTE_OPEN_ERROR.
    EXPECT_EQ(Status(0), c.status);
    // Faults in the configuration phase leave no device connection; faults after the device port
    // was reached leave exactly one.
    EXPECT_EQ(Gateway().DeviceConnections(), c.connections);
    // The failed open must undo everything: connections closed, counter back to 0 and no open
    // count on the board.
    EXPECT_TRUE(WaitFor([&] { return Gateway().OpenConnections() == 0; })) << "the link is dropped";
    EXPECT_TRUE(WaitFor([&] { return OpenDeviceCounter() == 0u; }));
    EXPECT_EQ(Board(0)->OpenCount, 0u);

    // Assigning a default GatewayFaults clears every fault at once, so the second open meets a
    // healthy gateway.
    Gateway().UpdateFaults([](GatewayFaults& f) { f = GatewayFaults{}; });
    ASSERT_NE(OpenService(), nullptr);
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    EXPECT_EQ(OpenDeviceCounter(), 1u);
}

// The first four cases break the configuration fetch (no 200 answer, no answer, a document without
// its end after 9000 spaces, a port above 65535) and give BOARD_STATUS_REMOTE_CONFIG_ERROR; the
// next two pass the fetch but fail on the firmware or the device port; the last three fail only
// after the device connection is made.
INSTANTIATE_TEST_SUITE_P(
    Faults, GatewaySetUpFaultTest,
    ::testing::Values(
        SetUpFault{"AnswerWithout200Ok", [](GatewayFaults& f) { f.configWithout200 = true; },
                   BOARD_STATUS_REMOTE_CONFIG_ERROR, 0},
        SetUpFault{"SilentConfigurationServer", [](GatewayFaults& f) { f.configSilent = true; },
                   BOARD_STATUS_REMOTE_CONFIG_ERROR, 0},
        SetUpFault{"DocumentWithoutItsEnd",
                   [](GatewayFaults& f) { f.configAnswer = "HTTP/1.0 200 OK\r\n\r\n<config>" + std::string(9000, ' '); },
                   BOARD_STATUS_REMOTE_CONFIG_ERROR, 0},
        SetUpFault{"PortOutOfRange",
                   [](GatewayFaults& f) {
                       // 70000 lies above 65535, the largest TCP port, so a well-formed document
                       // still fails.
                       f.configAnswer = Answer("<config><network><device port>70000</device port></network></config>");
                   },
                   BOARD_STATUS_REMOTE_CONFIG_ERROR, 0},
        SetUpFault{"UnknownFirmware",
                   [](GatewayFaults& f) {
                       // The document is complete, but its firmware text maps to no operation
                       // mode, so the status is BOARD_STATUS_NO_OPERATION_MODE rather than a
                       // configuration error.
                       f.configAnswer = Answer("<config><network><device port>5001</device port></network><fieldbus>"
                                               "<node><firmware version>Analyzer V1</firmware version></node>"
                                               "</fieldbus></config>");
                   },
                   BOARD_STATUS_NO_OPERATION_MODE, 0},
        SetUpFault{"NobodyOnTheDevicePort",
                   [](GatewayFaults& f) {
                       // The firmware text is accepted, so the failure moves on to connecting to
                       // port 1, with BOARD_STATUS_REMOTE_SERVER_ERROR and no device connection
                       // counted.
                       f.configAnswer = Answer("<config><network><device port>1</device port></network><fieldbus>"
                                               "<node><firmware version>DP/FMS</firmware version></node>"
                                               "</fieldbus></config>");
                   },
                   BOARD_STATUS_REMOTE_SERVER_ERROR, 0},
        SetUpFault{"OpenRefused", [](GatewayFaults& f) { f.refusedOpens = {"node0/service"}; },
                   BOARD_STATUS_REMOTE_OPEN_ERROR, 1},
        SetUpFault{"SilentDeviceServer", [](GatewayFaults& f) { f.silent = true; }, BOARD_STATUS_REMOTE_OPEN_ERROR, 1},
        SetUpFault{"DataIntervalsRefused", [](GatewayFaults& f) { f.failedControl = 2; },
                   BOARD_STATUS_REMOTE_NO_COMMUNICATION, 1}),
    plat::testing::CaseName());

TEST_F(GatewayClientTest, KeepAliveAfterMaxIdleTime)
{
    // Time moves only when the test moves it: the link comes up at one
    // moment, and the send thread's idle time starts there once it waits.
    plat::clock::BusyScope still;
    ASSERT_NE(Linked(), nullptr);
    // Waiting until the send thread blocks on SendEvent fixes the moment its idle time starts,
    // before any time is advanced.
    ASSERT_TRUE(WaitFor([&] { return plat::kernel::HasWaiters(&Client()->SendEvent); }));
    // Two steps, 31990 ms and then 10 ms, total exactly 32000 ms, the gap the last check expects
    // between the service read and the idle request.
    plat::clock::Advance(plat::clock::Milliseconds(32000 - 10));
    plat::clock::Advance(plat::clock::Milliseconds(10));
    ASSERT_TRUE(WaitFor([&] { return Gateway().RequestCount("idle", "RB") == 1; }));
    // The first service read was the last thing sent before the idle time.
    const std::vector<sim::gateway::RequestRecord> r = Gateway().Requests();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[r.size() - 2].handle + " " + r[r.size() - 2].command, "RS read");
    // The idle request lands exactly 32000 ms after the last request sent, with no drift, because
    // time moves only here.
    EXPECT_EQ(r.back().at - r[r.size() - 2].at, plat::clock::Milliseconds(32000));
}

TEST_F(GatewayClientTest, ServerExceptionFailsPendingRequestsAndTheNextOpenReconnects)
{
    PFILE_OBJECT service = Linked();
    ASSERT_NE(service, nullptr);
    SetTimeouts(service, 0xFFFFFFFF, 1000);
    PFILE_OBJECT board = nullptr;
    ASSERT_EQ(OpenDevice(kBoardDevice, GENERIC_READ, &board), STATUS_SUCCESS);
    // A silent gateway keeps the board read pending, so the server exception below is what ends
    // it.
    Gateway().UpdateFaults([](GatewayFaults& f) { f.silent = true; });
    Pending& boardRead = StartRead(board, 64);
    Pending& serviceRead = StartRead(service, 300);
    ASSERT_TRUE(WaitFor([&] { return Gateway().RequestCount("read", "RB") == 1; }));
    EXPECT_FALSE(boardRead.done);
    // The pending board read is counted in the waiting-reads statistic.
    EXPECT_EQ(StatisticsWord(board, STAT_SERVICE_READS_WAITING), 1u);

    // The exception ends both pending requests in different ways: the board read is cancelled and
    // the service read gets 0xE0000022.
    Gateway().ServerException();
    ASSERT_TRUE(Ended(boardRead));
    EXPECT_EQ(boardRead.status, STATUS_CANCELLED);
    ASSERT_TRUE(Ended(serviceRead));
    EXPECT_EQ(static_cast<ULONG>(serviceRead.status.load()), 0xE0000022u);
    EXPECT_EQ(StatisticsWord(board, STAT_SERVICE_READS_WAITING), 0u) << "the failed read still counts as waiting";
    // Without the link every request fails at once.
    Pending& again = StartRead(board, 64);
    ASSERT_TRUE(Ended(again));
    EXPECT_EQ(static_cast<ULONG>(again.status.load()), 0xE0000022u);
    EXPECT_EQ(static_cast<ULONG>(Control(board, IOCTL_KOLMA_GET_LINK_STATE)), 0xE0000022u);
    EXPECT_EQ(static_cast<ULONG>(Write(service, blocks::FmbSetConfiguration())), 0xE0000022u);
    EXPECT_TRUE(WaitFor([&] { return Gateway().OpenConnections() == 0; }));

    // The next open builds the link again.
    Gateway().UpdateFaults([](GatewayFaults& f) { f.silent = false; });
    PFILE_OBJECT writer = nullptr;
    ASSERT_EQ(OpenDevice(kServiceDevice, GENERIC_WRITE, &writer), STATUS_SUCCESS);
    EXPECT_EQ(Gateway().ConfigRequests().size(), 2u);
    EXPECT_EQ(Gateway().DeviceConnections(), 2u);
    EXPECT_EQ(Control(board, IOCTL_KOLMA_GET_LINK_STATE), STATUS_SUCCESS);
    Pending& read = StartRead(board, 64);
    ASSERT_TRUE(Ended(read));
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_GT(read.bytes, 0u);
}

TEST_F(GatewayClientTest, LastCloseClosesEachDeviceAndDisconnects)
{
    PFILE_OBJECT service = Linked();
    ASSERT_NE(service, nullptr);
    PFILE_OBJECT data = nullptr;
    ASSERT_EQ(OpenDevice(kDpDataDevice, GENERIC_READ, &data), STATUS_SUCCESS);
    CloseDevice(data);
    // With the service handle still open, closing the data handle sends no close to the gateway.
    EXPECT_EQ(Gateway().RequestCount("close"), 0u) << "another handle is open";
    CloseDevice(service);
    ASSERT_TRUE(WaitFor([&] { return Gateway().OpenConnections() == 0; }));
    std::vector<std::string> closes;
    for (const std::string& s : Seen())
        if (s.ends_with("close"))
            closes.push_back(s);
    // The last close closes each device in the order it was opened and drops the connections,
    // leaving the counter and Started at 0.
    EXPECT_THAT(closes, ElementsAre("RB close", "RS close", "WS close", "RD close", "WD close"));
    EXPECT_EQ(OpenDeviceCounter(), 0u);
    EXPECT_EQ(Board(0)->Started, 0u);
}

// ---- Requests and what comes back ----

TEST_F(GatewayClientTest, ServiceRoundTripsProcessImageAndOutputs)
{
    PFILE_OBJECT service = Linked();
    ASSERT_NE(service, nullptr);
    ASSERT_NO_FATAL_FAILURE(StartMaster(service));
    PFILE_OBJECT data = nullptr;
    ASSERT_EQ(OpenDevice(kDpDataDevice, GENERIC_READ | GENERIC_WRITE, &data), STATUS_SUCCESS);
    // The gateway pushes the process images; reads take them from the host copy.
    Bytes image;
    ULONG_PTR bytes = 0;
    // The image is reset to four zeros before each try, so a read that returns old or no data
    // cannot match kInputs by accident.
    EXPECT_TRUE(WaitFor([&] {
        image.assign(4, 0);
        return DpDataIo(data, false, 0, image, &bytes) == STATUS_SUCCESS && image == kInputs;
    }));
    EXPECT_EQ(bytes, 4u);
    // Outputs go to the node at once and reach the slave with the next cycles.
    Bytes outputs{0xD1, 0xD2};
    // Outputs are written at kOutputs (1024), where the node's output area begins.
    ASSERT_EQ(DpDataIo(data, true, kOutputs, outputs, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 2u);
    // The write returns once the node has the bytes; the slave only shows them on the bus after
    // further cycles, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return Bus().Snapshot(kSlave)->outputs == Bytes({0xD1, 0xD2}); }));
    // Where the node has no outputs it answers "no data".
    Bytes stray{1};
    // An offset the node has no outputs for yields 0xE00000F2 instead of success.
    EXPECT_EQ(static_cast<ULONG>(DpDataIo(data, true, 3000, stray, &bytes)), 0xE00000F2u);
    EXPECT_EQ(Gateway().ServiceReadOverlaps(), 0u) << "one service read at a time";
}

TEST_F(GatewayClientTest, BoardDeviceDataObjectsAndDpram)
{
    // A board text and serial number of the test's choosing, so the board read and the serial data
    // object can be checked against them.
    GatewaySpec spec = MasterSpec({NodeSpec{.boardInfo = "KOLMAgate\nNode 0\n5.21", .serialNumber = 4711}});
    ASSERT_NE(Linked(std::move(spec)), nullptr);
    PFILE_OBJECT board = nullptr;
    ASSERT_EQ(OpenDevice(kBoardDevice, GENERIC_READ, &board), STATUS_SUCCESS);
    Pending& read = StartRead(board, 16);
    ASSERT_TRUE(Ended(read));
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    // A 16-byte read returns the first 16 characters of the board text.
    EXPECT_EQ(std::string(read.buffer.begin(), read.buffer.begin() + 16), std::string("KOLMAgate\nNode 0", 16));

    // Sends a data_object_request with only data_id set and returns the status along with the
    // answer cut to the bytes actually returned.
    auto getData = [&](UCHAR id, ULONG out) {
        data_object_request request{};
        request.data_id = id;
        Bytes in(sizeof request);
        std::memcpy(in.data(), &request, sizeof request);
        Pending& p = StartControl(board, IOCTL_KOLMA_GET_DATA, in, out);
        EXPECT_TRUE(Ended(p));
        return std::pair<ULONG, Bytes>(static_cast<ULONG>(p.status.load()),
                                       Bytes(p.buffer.begin(), p.buffer.begin() + static_cast<ptrdiff_t>(p.bytes)));
    };
    // The serial number object comes back as four bytes in host order, 4711.
    EXPECT_EQ(getData(ID_SERIAL_NUMBER, 4), std::make_pair(0u, U32(4711)));
    // Data id 243 yields the status 0xE0000018.
    EXPECT_EQ(getData(243, 4).first, 0xE0000018u);
    // DPRAM through the gateway: the range is cut at its 16 KB window.
    Bytes at(4, 0);
    // 0x3FF0 sits 16 bytes below the end of the 0x4000-byte window, so asking for 64 bytes returns
    // only 16.
    const USHORT offset = 0x3FF0;
    std::memcpy(at.data(), &offset, 2);
    Pending& dpram = StartControl(board, IOCTL_KOLMA_READ_DPRAM, at, 64);
    ASSERT_TRUE(Ended(dpram));
    EXPECT_EQ(dpram.status, STATUS_SUCCESS);
    EXPECT_EQ(dpram.bytes, 16u);
    // On a little-endian host these bytes give offset 0x4000, the first byte past the window,
    // which the driver rejects as an invalid parameter.
    std::memcpy(at.data(), "\x00\x40", 2);
    EXPECT_EQ(static_cast<ULONG>(Control(board, IOCTL_KOLMA_READ_DPRAM, at.data(), 4, read.buffer.data(), 8)),
              static_cast<ULONG>(STATUS_INVALID_PARAMETER));
}

TEST_F(GatewayClientTest, BusySlotAndResponseTimeOut)
{
    ASSERT_NE(Linked(), nullptr);
    // The 10 ms tick counts a request's time down. A short time-out in the
    // key would apply to the link's set-up too, where the gateway's threads
    // run in real time; so it is made short here, once the link is up.
    {
        // The time-out is changed under the board lock, so it never changes while the driver is
        // reading the configuration.
        BoardLockState lock;
        AcquireBoardLock(Board(0), &lock);
        Board(0)->Config.ResponseTimeout = 300;
        ReleaseBoardLock(Board(0), &lock);
    }
    PFILE_OBJECT board = nullptr;
    ASSERT_EQ(OpenDevice(kBoardDevice, GENERIC_READ, &board), STATUS_SUCCESS);
    Gateway().UpdateFaults([](GatewayFaults& f) { f.silent = true; });
    const plat::clock::Ticks start = plat::clock::Now();
    Pending& first = StartRead(board, 64);
    // The board handle's slot is still taken by the first read, so the second ends at once with
    // STATUS_DEVICE_BUSY.
    Pending& second = StartRead(board, 64);
    ASSERT_TRUE(Ended(second));
    EXPECT_EQ(second.status, STATUS_DEVICE_BUSY);
    ASSERT_TRUE(Ended(first));
    EXPECT_EQ(static_cast<ULONG>(first.status.load()), 0xE0000022u);
    // The 10 ms tick lets the time-out end up to one tick early, so 290 ms is the lower bound for
    // a 300 ms time-out.
    EXPECT_GE(first.endedAt - start, plat::clock::Milliseconds(300 - 10));
    EXPECT_EQ(Client()->RequestsTimedOut, 1);
}

TEST_F(GatewayClientTest, CleanupCancelsTheHandlesSlotRequests)
{
    ASSERT_NE(Linked(), nullptr);
    PFILE_OBJECT board = nullptr;
    ASSERT_EQ(OpenDevice(kBoardDevice, GENERIC_READ, &board), STATUS_SUCCESS);
    Gateway().UpdateFaults([](GatewayFaults& f) { f.silent = true; });
    Pending& read = StartRead(board, 64);
    // The read has reached the gateway before the close, so the cleanup must cancel a request that
    // is already in flight.
    ASSERT_TRUE(WaitFor([&] { return Gateway().RequestCount("read", "RB") == 1; }));
    CloseDevice(board);
    ASSERT_TRUE(Ended(read));
    EXPECT_EQ(read.status, STATUS_CANCELLED);
}

// A first open whose caller is cancelled (as the DTM's stop cancels the
// open its worker waits in) while the driver parks the open in its slot:
// the open ends cancelled, builds no link and counts nothing, and the next
// open builds the link.
TEST_F(GatewayClientTest, OpenCancelledWhileItIsParkedEndsCancelled)
{
    StartGateway(MasterSpec());
    DeclareAndLoad();
    // Shared between the opener thread and the injected hook; atomics because the hook runs on
    // whatever thread takes the spin lock.
    std::atomic<std::thread::id> openerId{};
    std::atomic<uintptr_t> opener{0};
    std::atomic<int> cancels{0};
    // The opener, as it parks its open, waits for another thread to cancel
    // what the opener waits for; other threads pass.
    plat::kernel::InjectFault({.api = "KeAcquireSpinLock",
                               .function = "ClaimSlot",
                               .count = ~0u,
                               .hold = [&] {
                                   // The hook runs for every thread that takes the lock in
                                   // ClaimSlot (count ~0u) but acts only for the opener.
                                   if (std::this_thread::get_id() != openerId.load())
                                       return;
                                   // The cancel runs on a separate thread and is joined inside the
                                   // hook, so it has finished before the opener goes on to park.
                                   plat::clock::Thread([&] {
                                       if (plat::kernel::io::CancelSynchronousRequests(opener))
                                           ++cancels;
                                   }).join();
                               }});
    NTSTATUS opened = STATUS_PENDING;
    plat::clock::Thread([&] {
        openerId = std::this_thread::get_id();
        // The requester is recorded before the open so the cancelling thread can aim at this
        // thread's request.
        opener = plat::kernel::io::CurrentRequester();
        PFILE_OBJECT file = nullptr;
        opened = OpenDevice(kServiceDevice, GENERIC_READ | GENERIC_WRITE, &file);
    }).join();
    // Faults are cleared before the second open, so it takes the slot normally.
    plat::kernel::ClearFaults();
    // Exactly one cancel must find the open, since the hook acts only for the opener's thread.
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(opened, STATUS_CANCELLED);
    EXPECT_TRUE(Gateway().ConfigRequests().empty()) << "no link is built for it";
    EXPECT_EQ(Board(0)->OpenCount, 0u);
    EXPECT_EQ(OpenDeviceCounter(), 0u);

    ASSERT_NE(OpenService(), nullptr);
    EXPECT_EQ(OpenDeviceCounter(), 1u);
    EXPECT_EQ(Gateway().DeviceConnections(), 1u);
}

TEST_F(GatewayClientTest, BusyWriteAndShortReadBuffer)
{
    PFILE_OBJECT service = Linked();
    ASSERT_NE(service, nullptr);
    SetTimeouts(service, 1000, 1000);
    // Only the next write is refused as busy; it fails with 0xE0000017 and later writes go
    // through.
    Gateway().UpdateFaults([](GatewayFaults& f) { f.busyWrites = 1; });
    EXPECT_EQ(static_cast<ULONG>(Write(service, blocks::FmbSetConfiguration())), 0xE0000017u);
    // A confirmation the read cannot hold (224 bytes of bus parameters) is
    // refused, not cut.
    ASSERT_EQ(Call(service, blocks::FmbSetBusParameter(1)).header.result, 0);
    // The write itself succeeds; the bus parameter confirmation is too large for the 64-byte read
    // that follows.
    ASSERT_EQ(Write(service, blocks::Request(LAYER_FMB, blocks::svc::fmb::FMB_READ_BUSPARAMETER)), STATUS_SUCCESS);
    NTSTATUS status = 0;
    Read(service, &status, 64);
    EXPECT_EQ(static_cast<ULONG>(status), 0xE000000Fu);
    // The stream goes on.
    EXPECT_EQ(Call(service, blocks::FmbSetConfiguration()).header.result, 0);
}

struct StreamCase {
    const char* name;
    USHORT version;      // of the gateway's answers
    ULONG chunk;         // bytes per receive; 0: as many as there are
    bool readsAtOnce;    // empty service reads answered at once
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class GatewayStreamTest : public GatewayClientTest, public ::testing::WithParamInterface<StreamCase> {};

// Foreign, configuration and oversized messages between the answers: the
// stream stays in step and the services go on.
TEST_P(GatewayStreamTest, StrayMessagesLeaveTheStreamInStep)
{
    const StreamCase& c = GetParam();
    // A chunk of 5 splits every message across several receives, which makes the client reassemble
    // them.
    plat::kernel::sim::SetTcpReceiveChunk(c.chunk);
    StartGateway(MasterSpec());
    Gateway().UpdateFaults([&](GatewayFaults& f) {
        f.answerVersion = c.version;
        f.serviceReadsAtOnce = c.readsAtOnce;
    });
    if (c.readsAtOnce)
        NeverAtRest();   // the driver asks again at once for ever
    DeclareAndLoad();
    PFILE_OBJECT service = OpenService();
    ASSERT_NE(service, nullptr);
    SetTimeouts(service, 1000, 1000);
    EXPECT_EQ(Call(service, blocks::FmbSetConfiguration()).header.result, 0);

    // One 0x8000-byte scratch buffer serves all three stray messages; each Begin restarts the
    // writer, and only the first w.Length() bytes are sent.
    Bytes message(0x8000);
    gateway::MessageWriter w(message.data(), static_cast<ULONG>(message.size()));
    // A response that appears to come from the configuration server, arriving on the device
    // connection.
    w.Begin(gateway::kServerConfig, {'R', 'B'}, gateway::kKindResponse, gateway::kRead);
    Bytes stray(w.Length());
    std::copy_n(message.begin(), stray.size(), stray.begin());
    Gateway().SendRaw(stray);
    // A response naming a server the client does not know.
    w.Begin("FOREIGN", {'R', 'B'}, gateway::kKindResponse, gateway::kRead);
    Gateway().SendRaw(Bytes(message.begin(), message.begin() + w.Length()));
    w.Begin(gateway::kServerDevice, {'R', 'B'}, gateway::kKindResponse, gateway::kRead);
    // A device response for the board handle carrying 0x6000 bytes of data, more than ordinary
    // answers.
    const Bytes big(0x6000, 0xAB);
    w.AddShort(0);
    w.AddShort(0);
    w.AddData(big.data(), static_cast<ULONG>(big.size()));
    Gateway().SendRaw(Bytes(message.begin(), message.begin() + w.Length()));

    // The services after the stray messages still get their own answers, and the single connection
    // shows the client kept the link.
    EXPECT_EQ(Call(service, blocks::FmbSetBusParameter(1)).header.result, 0);
    EXPECT_EQ(Call(service, blocks::DpInitMaster(1)).header.result, 0);
    EXPECT_EQ(Gateway().OpenConnections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Streams, GatewayStreamTest,
                         ::testing::Values(StreamCase{"Version256", 256, 0, false},
                                           StreamCase{"VersionOneInPieces", 1, 5, false},
                                           StreamCase{"ReadsAnsweredAtOnce", 256, 0, true}),
                         plat::testing::CaseName());

// ---- The transport on its own ----

class GatewayTransportTest : public DriverKeysTest {
protected:
    void SetUp() override
    {
        DriverKeysTest::SetUp();
        // The transport object comes from non-paged pool and is zeroed before TransportSetUp,
        // which gets it with every field empty.
        t_ = static_cast<GatewayTransport*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(GatewayTransport), kPoolTag));
        RtlZeroMemory(t_, sizeof *t_);
        ASSERT_EQ(TransportSetUp(t_, t_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Teardown runs in reverse of set-up: the transport first, then its memory, then the base
        // fixture.
        TransportTearDown(t_);
        ExFreePoolWithTag(t_, kPoolTag);
        DriverKeysTest::TearDown();
    }
    static constexpr ULONG kLoopbackNetworkOrder = 0x0100007F;
    GatewayTransport* t_ = nullptr;
};

TEST_F(GatewayTransportTest, SendAndDisconnectWithoutAConnection)
{
    const UCHAR byte = 1;
    // A send without a connection fails with 0xE0000022 and counts no message.
    EXPECT_EQ(static_cast<ULONG>(TransportSend(t_, &byte, 1, 1000, nullptr)), 0xE0000022u);
    EXPECT_EQ(t_->MessagesSent, 0);
    // A disconnect without a connection succeeds, and a connect to port 1, where nothing is
    // listening, is refused.
    EXPECT_EQ(TransportDisconnect(t_), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<ULONG>(TransportConnect(t_, kLoopbackNetworkOrder, 1, 1000)),
              static_cast<ULONG>(STATUS_CONNECTION_REFUSED));
}

// The receive thread may come to post its receive after its connection went
// and the next one (the configuration fetch) was made on the same object:
// that receive must not take the fetch's answer.
TEST_F(GatewayTransportTest, AReceiveForAConnectionThatWentTakesNothingOfTheNext)
{
    sim::gateway::Gateway gateway;
    gateway.Remap(kLoopback);
    ASSERT_EQ(TransportConnect(t_, kLoopbackNetworkOrder, gateway::kConfigPort, 1000), STATUS_SUCCESS);
    // Each connection gets an id; the id of the dropped connection is kept for the stale receive
    // below.
    const LONG gone = TransportConnection(t_);
    ASSERT_EQ(TransportDisconnect(t_), STATUS_SUCCESS);
    ASSERT_EQ(TransportConnect(t_, kLoopbackNetworkOrder, gateway::kConfigPort, 1000), STATUS_SUCCESS);
    const LONG fetch = TransportConnection(t_);
    EXPECT_NE(fetch, gone);

    auto* buffer = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 64, kPoolTag));
    GatewayTransfer stale{};
    // A receive for the old id is refused before anything is posted, so it leaves no Irp that
    // could take the next answer.
    EXPECT_EQ(TransportReceive(t_, gone, &stale, buffer, 64), STATUS_CONNECTION_DISCONNECTED);
    EXPECT_EQ(stale.Irp, nullptr);

    ASSERT_EQ(TransportSend(t_, gateway::kConfigRequest, gateway::kConfigRequestLength, kNoTransferTimeout, nullptr),
              STATUS_SUCCESS);
    GatewayTransfer r{};
    // 15 bytes hold exactly "HTTP/1.0 200 OK", the start of the configuration answer.
    TransportReceive(t_, fetch, &r, buffer, 15);
    ASSERT_NE(r.Irp, nullptr);
    // The gateway answers in real time: no time-out in virtual time here.
    EXPECT_EQ(TransportAwait(&r, nullptr, kNoTransferTimeout), STATUS_SUCCESS);
    EXPECT_EQ(r.Status.Information, 15u);
    EXPECT_EQ(std::string(buffer, 15), "HTTP/1.0 200 OK");
    ExFreePoolWithTag(buffer, kPoolTag);
    EXPECT_EQ(TransportDisconnect(t_), STATUS_SUCCESS);
}

} // namespace
} // namespace tavlon::testing
