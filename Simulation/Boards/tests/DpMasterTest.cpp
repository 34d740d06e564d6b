// The DP master of the classic firmware driven the way the driver and the
// DTM drive it: the start-up chain, parameter download, STOP with the
// process-image layout, cyclic data exchange with the host's data cycles,
// station flags, slave diagnosis, set slave address, DPV1 initiate, read,
// write and aborts, the live list, exit and restart, the fallback to STOP,
// and negative confirmations at each step.
#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Include/BusParameters.h"
#include "Simulation/Boards/tests/EngineFixture.h"

#include <cstring>

using namespace sim::boards;
using namespace sim::boards::testing;

namespace {

namespace segment = sim::segment;
constexpr uint8_t kMaster = 1;

class DpMasterTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        std::string why;
        ASSERT_TRUE(bus_->Load("3 dp ident=0x1234 in=4 out=2\n"
                               "4 dp ident=0x0815 cfg=11,21 dpv1 obj=0/1:0A0B obj=1/2:112233\n"
                               "5 pa ident=0x9700 device=\"PT 100\"",
                               &why))
            << why;
    }

    Bytes ConfigOf(uint8_t station) { return bus_->Snapshot(station)->config.config; }
    Bytes SetOf(uint8_t station, uint16_t ident) { return SlaveParameterSet(Prm(ident), ConfigOf(station)); }

    // Chain, both slaves downloaded, STOP; the layout the host then reads.
    ServiceHost::Layout ToStop(ServiceHost& host)
    {
        StartMaster(host, kMaster);
        Download(host, 3, SetOf(3, 0x1234), 10);
        Download(host, 4, SetOf(4, 0x0815));
        EXPECT_EQ(StatusOf(host.Call(DpActParamLoc(0x40))), 0);
        return host.ReadLayout();
    }

    // Serves host data cycles until `done` holds (at most `cycles` of them).
    bool Cycles(ServiceHost& host, const ServiceHost::Layout& layout, const Bytes& outputs,
                const std::function<bool(const Bytes& inputs, const Bytes& flags)>& done, int cycles = 30)
    {
        for (int i = 0; i < cycles; ++i) {
            if (!host.WaitCount(dpram::IRQ_DATA_CYCLE, ++cyclesSeen_))
                return false;
            Bytes inputs, flags;
            host.ServeCycle(layout, outputs, inputs, flags);
            if (done(inputs, flags))
                return true;
        }
        return false;
    }

    unsigned cyclesSeen_ = 0;
};

TEST_F(DpMasterTest, StartUpChainAndCyclicExchange)
{
    ServiceHost& host = Open();
    ServiceHost::Layout layout = ToStop(host);
    EXPECT_EQ(layout.inputOffset, 0);
    EXPECT_EQ(layout.outputOffset, 1024);
    EXPECT_EQ(layout.inputLength, 4 + 2) << "stations 3 and 4 by address";
    EXPECT_EQ(layout.outputLength, 2 + 2);
    EXPECT_EQ(Status().masterState, 0x40);
    EXPECT_EQ(host.Count(dpram::IRQ_DATA_CYCLE), 0u) << "no data cycles in STOP";

    ASSERT_EQ(StatusOf(host.Call(DpActParamLoc(0xC0))), 0);
    ASSERT_TRUE(bus_->SetInputs(3, {1, 2, 3, 4}));
    ASSERT_TRUE(bus_->SetInputs(4, {5, 6}));
    Bytes outputs{0xA1, 0xA2, 0xB1, 0xB2};
    EXPECT_TRUE(Cycles(host, layout, outputs, [](const Bytes& in, const Bytes& flags) {
        return in == Bytes{1, 2, 3, 4, 5, 6} && flags.size() == 127 && flags[3] == 0 && flags[4] == 0;
    }));
    EXPECT_TRUE(Cycles(host, layout, outputs, [&](const Bytes&, const Bytes&) {
        return bus_->Snapshot(3)->outputs == Bytes{0xA1, 0xA2} && bus_->Snapshot(4)->outputs == Bytes{0xB1, 0xB2};
    })) << "outputs reach the slaves after the host's cycle";
    EXPECT_EQ(bus_->Snapshot(3)->state, segment::DpState::DataExchange);
    EXPECT_EQ(bus_->Snapshot(5)->state, segment::DpState::WaitPrm) << "no parameters, no exchange";

    // A slave that drops off the bus shows in its station flag.
    ASSERT_TRUE(bus_->SetAnswerMode(4, segment::AnswerMode::Silent));
    EXPECT_TRUE(Cycles(host, layout, outputs, [](const Bytes&, const Bytes& flags) {
        return flags.size() == 127 && (flags[4] & 0x01) != 0 && flags[3] == 0;
    }));
    ASSERT_TRUE(bus_->SetAnswerMode(4, segment::AnswerMode::Normal));
    EXPECT_TRUE(Cycles(host, layout, outputs, [](const Bytes&, const Bytes& flags) {
        return flags.size() == 127 && flags[4] == 0;
    })) << "parameterised again when it answers";
    EXPECT_GT(Status().hostCycles, 0u);
}

TEST_F(DpMasterTest, ClearSendsZerosAndStopWritesReachTheImageAtOnce)
{
    ServiceHost& host = Open();
    ServiceHost::Layout layout = ToStop(host);
    // In STOP the host writes its outputs to object 128 directly.
    ASSERT_EQ(host.Cmi().SetData(ID_DP_PROCESS_IMAGE, layout.outputOffset, {0x11, 0x22, 0x33, 0x44}), 0);
    ASSERT_EQ(StatusOf(host.Call(DpActParamLoc(0x80))), 0);
    EXPECT_TRUE(Cycles(host, layout, {}, [&](const Bytes&, const Bytes& flags) {
        return flags.size() == 127 && flags[3] == 0 && bus_->Snapshot(3)->state == segment::DpState::DataExchange;
    }));
    EXPECT_EQ(bus_->Snapshot(3)->outputs, (Bytes{0, 0})) << "CLEAR sends zeros";
    ASSERT_EQ(StatusOf(host.Call(DpActParamLoc(0xC1))), 0);
    EXPECT_TRUE(Cycles(host, layout, {}, [&](const Bytes&, const Bytes&) {
        return bus_->Snapshot(3)->outputs == Bytes{0x11, 0x22} && bus_->Snapshot(4)->outputs == Bytes{0x33, 0x44};
    }));
}

TEST_F(DpMasterTest, HostHoldingTheImageIsSkipped)
{
    ServiceHost& host = Open();
    ServiceHost::Layout layout = ToStop(host);
    ASSERT_EQ(StatusOf(host.Call(DpActParamLoc(0xC0))), 0);
    ASSERT_TRUE(host.WaitCount(dpram::IRQ_DATA_CYCLE, 1));
    Bytes inputs, flags;
    host.ServeCycle(layout, {}, inputs, flags);
    // The host keeps object 128: the firmware exchanges on the bus but
    // neither touches the image nor announces a cycle.
    std::optional<size_t> entry = host.Cmi().FindObject(ID_DP_PROCESS_IMAGE);
    ASSERT_TRUE(entry);
    ASSERT_EQ(host.Cmi().Lock(*entry), 0);
    uint64_t bus = Status().busCycles;
    host.Sleep(plat::clock::Milliseconds(100));
    EXPECT_GT(Status().busCycles, bus + 5);
    EXPECT_EQ(host.Count(dpram::IRQ_DATA_CYCLE), 1u);
    EXPECT_EQ(host.View().R8(0, *entry + 2), 0) << "no controller lock left behind";
    host.Cmi().Release(*entry);
    EXPECT_TRUE(host.WaitCount(dpram::IRQ_DATA_CYCLE, 2));
}

// A bus cycle takes what its telegrams take at the baud rate (1.5 Mbit/s):
// the token pass (66 bits), station 3 (2 bytes out, 4 in: 308 bits) and
// station 4 (2 out, 2 in: 286 bits), and every tenth cycle a gap request
// that nobody answers (399 bits): 46,660 ticks per ten cycles, so 214 in
// 100 ms. The master's parameter block with a minimum slave interval of 20 ms
// holds the cycle back to that.
TEST_F(DpMasterTest, BusCyclesTakeTheTimeOfTheirTelegrams)
{
    ServiceHost& host = Open();
    ToStop(host);
    ASSERT_EQ(StatusOf(host.Call(DpActParamLoc(0xC0))), 0);
    auto cyclesIn100Ms = [&] {
        const uint64_t before = Status().busCycles;
        host.Sleep(plat::clock::Milliseconds(100));
        return Status().busCycles - before;
    };
    const uint64_t fast = cyclesIn100Ms();
    EXPECT_GE(fast, 212u);
    EXPECT_LE(fast, 216u);

    dp_bus_param p{};
    p.record_length = sizeof p;
    p.station = kMaster;
    p.baud_rate = BAUDRATE_1M5;
    p.tsl = 300;
    p.min_tsdr = 11;
    p.max_tsdr = 150;
    p.tset = 1;
    p.ttr = 25000;
    p.g = 10;
    p.hsa = 126;
    p.retry_limit = 1;
    p.min_slave_interval = 200;   // 100 us units
    Bytes block(sizeof p);
    std::memcpy(block.data(), &p, sizeof p);
    Download(host, 127, block);
    const uint64_t held = cyclesIn100Ms();
    EXPECT_GE(held, 4u);
    EXPECT_LE(held, 6u);
}

TEST_F(DpMasterTest, SlaveDiagnosis)
{
    ServiceHost& host = Open();
    StartMaster(host, kMaster);
    ASSERT_EQ(StatusOf(host.Call(DpActParamLoc(0x40))), 0);
    Block con = host.Call(DpSlaveDiag(3));
    EXPECT_EQ(con.header.result, 0);
    ASSERT_GE(con.data.size() + 8, 20u);
    EXPECT_EQ(con.data[2], 3) << "station at block offset 10";
    EXPECT_EQ(con.data[6 + 4], 0x12) << "ident big-endian at block offsets 18, 19";
    EXPECT_EQ(con.data[6 + 5], 0x34);
    EXPECT_EQ(svc::Get16(con.data, 4), con.data.size() - 6);

    Block none = host.Call(DpSlaveDiag(9));
    EXPECT_NE(none.header.result, 0);
    EXPECT_EQ(StatusOf(none), 0x11) << "no answer";
    EXPECT_EQ(none.data[2], 9);
    EXPECT_GE(none.data.size() + 8, 14u);
}

TEST_F(DpMasterTest, SetSlaveAddressAppliesAfterItsDelay)
{
    ServiceHost& host = Open();
    StartMaster(host, kMaster);
    ASSERT_TRUE(bus_->SetAddressChangeDelay(3, plat::clock::Milliseconds(500)));
    Block wrongIdent = host.Call(DpSetSlaveAdd(3, 20, 0x4321));
    EXPECT_EQ(StatusOf(wrongIdent), 3) << "refused: RS";
    EXPECT_EQ(wrongIdent.data[2], 3);
    Block con = host.Call(DpSetSlaveAdd(3, 20, 0x1234));
    EXPECT_EQ(con.header.result, 0);
    EXPECT_EQ(con.data[2], 3);
    EXPECT_NE(host.Call(DpSlaveDiag(20)).header.result, 0) << "not there yet";
    plat::clock::Ticks start = plat::clock::Now();
    for (;;) {
        Block diag = host.Call(DpSlaveDiag(20));
        if (diag.header.result == 0)
            break;
        ASSERT_LT(plat::clock::Now() - start, plat::clock::Seconds(5));
        host.Sleep(plat::clock::Milliseconds(50));
    }
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Milliseconds(400));
}

TEST_F(DpMasterTest, Dpv1InitiateReadWriteAndAbort)
{
    ServiceHost& host = Open();
    StartMaster(host, kMaster);
    ASSERT_EQ(StatusOf(host.Call(DpActParamLoc(0x40))), 0);

    Block init = host.Call(DpInitiate(0x05, 4));
    EXPECT_EQ(init.header.result, 0);
    EXPECT_GE(init.data.size() + 8, 22u);
    EXPECT_EQ(init.header.comm_ref & 0xFF, 5);
    EXPECT_EQ(init.data[3], 240) << "max data unit length at block offset 11";

    Block read = host.Call(DpRead(5, 0, 1));
    EXPECT_EQ(read.header.result, 0);
    ASSERT_EQ(read.data.size(), 6u + 2);
    EXPECT_EQ(read.data[5], 2);
    EXPECT_EQ(Bytes(read.data.begin() + 6, read.data.end()), (Bytes{0x0A, 0x0B}));

    Block write = host.Call(DpWrite(5, 1, 2, {7, 8, 9}));
    EXPECT_EQ(write.header.result, 0);
    EXPECT_EQ(write.data[3], 1) << "slot echoed at block offset 11";
    EXPECT_EQ(write.data[4], 2) << "index at 12";
    EXPECT_EQ(bus_->Object(4, 1, 2)->data, (Bytes{7, 8, 9}));

    Block bad = host.Call(DpRead(5, 0, 9));
    EXPECT_NE(bad.header.result, 0);
    ASSERT_EQ(bad.data.size() + 8, 14u);
    EXPECT_EQ(bad.data[3], 0x80) << "decode";
    EXPECT_EQ(bad.data[4], 0xB0) << "invalid index";

    // DP_ABORT from the host: no confirmation, the connection is gone.
    ASSERT_EQ(host.Send(DpAbort(5)), 0);
    EXPECT_EQ(host.Receive(plat::clock::Milliseconds(100)).code, 0);
    EXPECT_EQ(Status().connections, 0u);
    EXPECT_EQ(StatusOf(host.Call(DpRead(5, 0, 1))), svc::kStatusNotPossible);
}

TEST_F(DpMasterTest, AbortIndications)
{
    ServiceHost& host = Open();
    StartMaster(host, kMaster);
    ASSERT_EQ(host.Call(DpInitiate(6, 4)).header.result, 0);
    // The station aborts on its own: the master tells the host.
    ASSERT_EQ(bus_->AbortConnections(4, 70, 1234), 1u);
    Block ind = host.Expect(LAYER_DP_USR, DP_ABORT, PRIMITIVE_IND);
    EXPECT_EQ(ind.header.comm_ref & 0xFF, 6);
    ASSERT_GE(ind.data.size() + 8, 14u);
    EXPECT_EQ(ind.data[0], 0) << "not locally generated";
    EXPECT_EQ(ind.data[2], 70);
    EXPECT_EQ(svc::Get16(ind.data, 4), 1234);
    EXPECT_EQ(Status().connections, 0u);

    // An initiate the station answers with an abort.
    segment::Dpv1Fault fault;
    fault.operation = segment::Dpv1Operation::Initiate;
    fault.kind = segment::Dpv1FaultKind::Abort;
    fault.abortReason = 70;
    fault.abortDetail = 2000;
    fault.times = 1;
    ASSERT_TRUE(bus_->InjectDpv1Fault(4, fault));
    ASSERT_EQ(host.Send(DpInitiate(7, 4)), 0);
    ind = host.Expect(LAYER_DP_USR, DP_ABORT, PRIMITIVE_IND);
    EXPECT_EQ(ind.header.comm_ref & 0xFF, 7);
    EXPECT_EQ(svc::Get16(ind.data, 4), 2000);

    // A read the station never answers: the master gives the connection up.
    ASSERT_EQ(host.Call(DpInitiate(7, 4)).header.result, 0);
    fault = {};
    fault.operation = segment::Dpv1Operation::Read;
    fault.kind = segment::Dpv1FaultKind::NoAnswer;
    fault.times = 1;
    ASSERT_TRUE(bus_->InjectDpv1Fault(4, fault));
    ASSERT_EQ(host.Send(DpRead(7, 0, 1)), 0);
    ind = host.Expect(LAYER_DP_USR, DP_ABORT, PRIMITIVE_IND);
    EXPECT_EQ(ind.data[0], 1) << "locally generated";

    // A negative initiate (the station refuses the connection) is a negative confirmation.
    Block refused = host.Call(DpInitiate(8, 3));
    EXPECT_NE(refused.header.result, 0);
    EXPECT_EQ(refused.data.size() + 8, 14u);
}

TEST_F(DpMasterTest, LiveListAndBusParameters)
{
    ServiceHost& host = Open();
    StartMaster(host, kMaster);
    Block list = host.Call(Request(LAYER_FMB, svc::fmb::FMB_LIVE_LIST));
    ASSERT_GE(list.data.size(), 2u);
    EXPECT_EQ(list.data[1], 4) << "the master and three stations";
    EXPECT_EQ(list.data.size(), 2u + 2 * list.data[1]);
    EXPECT_EQ(list.data[2], kMaster);
    EXPECT_EQ(list.data[3], 3) << "the master in the ring";
    EXPECT_EQ(list.data[4], 3);
    EXPECT_EQ(list.data[5], 0) << "a slave is passive";
    Block params = host.Call(Request(LAYER_FMB, svc::fmb::FMB_READ_BUSPARAMETER));
    ASSERT_EQ(params.data.size(), 224u);
    EXPECT_EQ(params.data[0], kMaster);
    EXPECT_EQ(params.data[2], BAUDRATE_1M5);
    EXPECT_EQ(svc::Get16(params.data, 4), 300);
}

TEST_F(DpMasterTest, ExitAndRestart)
{
    ServiceHost& host = Open();
    ServiceHost::Layout layout = ToStop(host);
    ASSERT_EQ(StatusOf(host.Call(DpActParamLoc(0xC0))), 0);
    ASSERT_TRUE(Cycles(host, layout, {}, [](const Bytes&, const Bytes& f) { return f.size() == 127 && f[3] == 0; }));
    EXPECT_EQ(StatusOf(host.Call(Request(LAYER_DP, DP_EXIT_MASTER))), 0);
    EXPECT_EQ(Status().masterState, 0);
    EXPECT_EQ(host.Call(Request(LAYER_FMB, FMB_EXIT)).header.result, 0);
    EXPECT_FALSE(bus_->MasterParameters(kMaster)) << "off the bus";
    // FMB_EXIT's confirmation: the host initialises the controller again.
    ASSERT_TRUE(host.Open(false));
    cyclesSeen_ = host.Count(dpram::IRQ_DATA_CYCLE);
    layout = ToStop(host);
    ASSERT_EQ(StatusOf(host.Call(DpActParamLoc(0xC0))), 0);
    ASSERT_TRUE(bus_->SetInputs(3, {9, 9, 9, 9}));
    EXPECT_TRUE(Cycles(host, layout, {}, [](const Bytes& in, const Bytes&) {
        return in.size() == 6 && in[0] == 9;
    }));
}

TEST_F(DpMasterTest, FallbackToStop)
{
    ServiceHost& host = Open();
    ServiceHost::Layout layout = ToStop(host);
    ASSERT_EQ(StatusOf(host.Call(DpActParamLoc(0xC0))), 0);
    ASSERT_TRUE(Cycles(host, layout, {}, [](const Bytes&, const Bytes&) { return true; }));
    ASSERT_TRUE(Firmware().InjectFallback());
    ASSERT_TRUE(host.WaitCount(dpram::IRQ_DP_FALLBACK, 1));
    host.Command(dpram::CMD_FALLBACK_ACK);
    EXPECT_EQ(Status().masterState, 0x40);
    unsigned cycles = host.Count(dpram::IRQ_DATA_CYCLE);
    host.Sleep(plat::clock::Milliseconds(100));
    EXPECT_EQ(host.Count(dpram::IRQ_DATA_CYCLE), cycles) << "no data cycles in STOP";
    EXPECT_EQ(StatusOf(host.Call(DpActParamLoc(0xC0))), 0) << "the application may operate again";
}

TEST_F(DpMasterTest, NegativeConfirmationAtEachStepOfTheChain)
{
    struct Step {
        uint8_t layer;
        uint8_t service;
    };
    for (Step step : {Step{LAYER_FMB, FMB_SET_CONFIGURATION}, {LAYER_FMB, FMB_SET_BUSPARAMETER},
                      {LAYER_DP, DP_INIT_MASTER}, {LAYER_DP, DP_ACT_PARAM_LOC}}) {
        SCOPED_TRACE(int(step.service));
        bus_ = std::make_shared<segment::Segment>();
        ServiceHost& host = Open();
        Firmware().UpdateFaults([&](EngineFaults& f) { f.services.push_back({step.layer, step.service}); });
        std::vector<Block> chain = {FmbSetConfiguration(), FmbSetBusParameter(kMaster), DpInitMaster(kMaster),
                                    DpActParamLoc(0x40)};
        for (const Block& request : chain) {
            Block con = host.Call(request);
            if (request.header.service == step.service) {
                EXPECT_EQ(con.header.result, svc::kNegative);
                break;
            }
            EXPECT_EQ(con.header.result, 0);
        }
        hosts_.clear();
    }
}

TEST_F(DpMasterTest, RequestsOutOfPlaceOrMalformed)
{
    ServiceHost& host = Open();
    struct Case {
        const char* what;
        Block request;
        uint16_t status;
    };
    // Before the chain: nothing is on the bus yet.
    for (const Case& c : {Case{"act param loc before init master", DpActParamLoc(0x40), svc::kStatusNotPossible},
                          Case{"init master before bus parameters", DpInitMaster(kMaster), svc::kStatusNotPossible},
                          Case{"diagnosis off the bus", DpSlaveDiag(3), svc::kStatusNotPossible},
                          Case{"bus parameters at a slave's address", FmbSetBusParameter(3), svc::kStatusInvalid}}) {
        EXPECT_EQ(StatusOf(host.Call(c.request)), c.status) << c.what;
    }
    StartMaster(host, kMaster);
    Bytes good = SetOf(3, 0x1234);
    Bytes pastEnd = good;
    pastEnd[17] = 200;   // parameter length past the block
    Bytes noConfig = SlaveParameterSet(Prm(0x1234), {});
    Bytes shortPrm = SlaveParameterSet({0x80, 1, 1}, ConfigOf(3));
    Block bigPiece = DownloadPiece(3, 0, Bytes(241, 0));
    for (const Case& c : {Case{"piece above 240 bytes", bigPiece, svc::kStatusInvalid},
                          Case{"block whose parameters run past it", DownloadPiece(3, 0, pastEnd), svc::kStatusInvalid},
                          Case{"block without configuration", DownloadPiece(3, 0, noConfig), svc::kStatusInvalid},
                          Case{"parameters shorter than 7 bytes", DownloadPiece(3, 0, shortPrm), svc::kStatusInvalid},
                          Case{"one-request block at an offset", DownloadPiece(3, 4, good), svc::kStatusInvalid},
                          Case{"end without begin", DownloadEnd(3), svc::kStatusInvalid},
                          Case{"begin for station 126", DownloadBegin(126), svc::kStatusInvalid},
                          Case{"activate a slave without parameters", DpActParamLoc(0x80, 9), svc::kStatusInvalid},
                          Case{"unknown master state", DpActParamLoc(0x55), svc::kStatusInvalid},
                          Case{"write longer than its data", Request(LAYER_DP, DP_WRITE, {0, 1, 2, 9, 1}, 3),
                               svc::kStatusInvalid}}) {
        EXPECT_EQ(StatusOf(host.Call(c.request)), c.status) << c.what;
    }
    // A piece for another station during a download.
    ASSERT_EQ(StatusOf(host.Call(DownloadBegin(3))), 0);
    EXPECT_EQ(StatusOf(host.Call(DownloadPiece(4, 0, good))), svc::kStatusInvalid);
    EXPECT_EQ(StatusOf(host.Call(DownloadEnd(3))), svc::kStatusInvalid) << "nothing downloaded";
    // Parameters in one request, then the slave deactivated and activated.
    EXPECT_EQ(StatusOf(host.Call(DownloadPiece(3, 0, good))), 0);
    EXPECT_EQ(StatusOf(host.Call(DpActParamLoc(0x00, 3))), 0);
    EXPECT_EQ(StatusOf(host.Call(DpActParamLoc(0x80, 3))), 0);
}

} // namespace
