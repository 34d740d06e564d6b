// The request and confirmation areas of the classic firmware as the host's
// cmi_write and cmi_read drive them: results in byte 25, interrupt 0x0F
// whenever the area can take the next request, one confirmation at a time,
// errors in place of a block, the byte 57 convention, refusals, silence,
// the fatal error and the re-initialisation.
#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Simulation/Boards/tests/EngineFixture.h"

using namespace sim::boards;
using namespace sim::boards::testing;

namespace {

using Kind = ServiceFault::Kind;

TEST_F(EngineTest, RequestIsTakenAndTheAreaFreedAtOnce)
{
    ServiceHost& host = Open();
    unsigned free = host.Count(0x0F);
    ASSERT_EQ(host.Send(FmbSetConfiguration()), 0);
    HostView& h = host.View();
    EXPECT_EQ(h.R16(0, h.Cmd()), 0) << "the command was taken";
    EXPECT_EQ(h.R8(0, 24), 0);
    EXPECT_EQ(h.R8(0, 25), 0);
    EXPECT_TRUE(host.WaitCount(0x0F, free + 1)) << "request area free again";
    Block con = host.Expect(LAYER_FMB_USR, FMB_SET_CONFIGURATION);
    EXPECT_EQ(con.header.result, 0);
    EXPECT_TRUE(con.data.empty());
    EXPECT_TRUE(host.WaitCount(0x0F, free + 2)) << "free again once the confirmation was taken";
    EXPECT_EQ(host.CommandWaitsExpired(), 0u);
}

TEST_F(EngineTest, RefusedRequestsAnswerInByte25)
{
    ServiceHost& host = Open();
    struct Case {
        const char* what;
        Block request;
        uint8_t code;
    };
    Block primitive = FmbSetConfiguration();
    primitive.header.primitive = PRIMITIVE_CON;
    std::vector<Case> cases = {
        {"unknown layer", Request(7, 1), E_IF_INVALID_LAYER},
        {"FDL interface not offered", Request(LAYER_FDLIF, 6), E_IF_NOT_SUPPORTED},
        {"unknown DP service", Request(LAYER_DP, 104, {0, 0}), E_IF_INVALID_SERVICE},
        {"unknown FMB service", Request(LAYER_FMB, 15, {0, 0}), E_IF_INVALID_SERVICE},
        {"confirmation as request", primitive, E_IF_INVALID_PRIMITIVE},
    };
    for (const Case& c : cases) {
        unsigned free = host.Count(0x0F);
        EXPECT_EQ(host.Send(c.request), c.code) << c.what;
        EXPECT_TRUE(host.WaitCount(0x0F, free + 1)) << c.what << ": the area is free again";
    }
    EXPECT_EQ(host.Receive(plat::clock::Milliseconds(100)).code, 0) << "refusals carry no confirmation";
    EXPECT_EQ(Status().refused, cases.size());
}

TEST_F(EngineTest, OneConfirmationAtATimeInOrder)
{
    ServiceHost& host = Open();
    StartMaster(host);
    for (uint8_t station : {3, 4, 5})
        ASSERT_EQ(host.Send(DpSlaveDiag(station)), 0);
    host.Sleep(plat::clock::Milliseconds(50));
    EXPECT_EQ(host.Count(0xF0), 4u) << "three chain confirmations and the first diagnosis";
    EXPECT_EQ(Status().blocksWaiting, 2u) << "one presented, two queued";
    for (uint8_t station : {3, 4, 5}) {
        Block con = host.Expect(LAYER_DP_USR, DP_SLAVE_DIAG);
        EXPECT_EQ(svc::Get8(con.data, 2), station);
        EXPECT_EQ(StatusOf(con), 0x11) << "nobody answers: NA";
        EXPECT_EQ(con.header.result, svc::kNegative);
    }
}

TEST_F(EngineTest, ShortReadDropsTheBlockAndTheNextFollows)
{
    ServiceHost& host = Open();
    StartMaster(host);
    ASSERT_EQ(host.Send(DpSlaveDiag(7)), 0);
    ASSERT_EQ(host.Send(DpSlaveDiag(8)), 0);
    ServiceHost::ReadResult r = host.Receive(ServiceHost::kWait, 10);
    EXPECT_EQ(r.code, 15);
    EXPECT_EQ(r.length, 6u) << "the data length of the dropped block";
    Block next = host.Expect(LAYER_DP_USR, DP_SLAVE_DIAG);
    EXPECT_EQ(svc::Get8(next.data, 2), 8);
}

TEST_F(EngineTest, ErrorInPlaceOfABlock)
{
    ServiceHost& host = Open();
    Block error;
    error.error = E_IF_NO_PARALLEL_SERVICES;
    ASSERT_TRUE(Firmware().InjectBlock(error));
    ServiceHost::ReadResult r = host.Receive();
    EXPECT_EQ(r.code, 22);
    EXPECT_TRUE(r.block.data.empty());
    EXPECT_EQ(host.View().R8(0, 56), 0) << "acknowledged";
    EXPECT_EQ(host.View().R8(0, 57), 0);
}

TEST_F(EngineTest, InjectedIndicationsArriveAsTheyAre)
{
    ServiceHost& host = Open();
    Block event;
    event.header.layer = LAYER_FMB_USR;
    event.header.service = svc::fmb::FMB_FM2_EVENT;
    event.header.primitive = PRIMITIVE_IND;
    event.data = {2, 0};   // FAULT_PHY
    Block act;
    act.header.layer = LAYER_DP_USR;
    act.header.service = DP_ACT_PARAM_LOC;
    act.header.primitive = PRIMITIVE_IND;
    act.header.user_tag = 9;
    act.data = {0, 0x80, 0x40, 0};
    ASSERT_TRUE(Firmware().InjectBlock(event));
    ASSERT_TRUE(Firmware().InjectBlock(act));
    EXPECT_EQ(host.Expect(LAYER_FMB_USR, svc::fmb::FMB_FM2_EVENT, PRIMITIVE_IND).data, (Bytes{2, 0}));
    Block got = host.Expect(LAYER_DP_USR, DP_ACT_PARAM_LOC, PRIMITIVE_IND);
    EXPECT_EQ(got.data, act.data);
    EXPECT_EQ(got.header.user_tag, 9);
}

TEST_F(EngineTest, WaitingErrorCodeIsNeverTheResultOfANewRequest)
{
    ServiceHost& host = Open();
    Block error;
    error.error = E_IF_NO_PARALLEL_SERVICES;
    ASSERT_TRUE(Firmware().InjectBlock(error));
    ASSERT_TRUE(host.WaitCount(0xF0, 1));
    ASSERT_EQ(host.View().R8(0, 57), 22);
    // The host writes a request while the error waits in byte 57.
    EXPECT_EQ(host.Send(FmbSetConfiguration()), 0);
    EXPECT_EQ(host.Receive().code, 22) << "the waiting error stays with its confirmation";
    EXPECT_EQ(host.Expect(LAYER_FMB_USR, FMB_SET_CONFIGURATION).header.result, 0);
}

TEST_F(EngineTest, InjectedRefusalsThenAcceptance)
{
    ServiceHost& host = Open();
    StartMaster(host);
    for (uint8_t code : {uint8_t(22), uint8_t(23), uint8_t(255), uint8_t(0x31)}) {
        Firmware().UpdateFaults([code](EngineFaults& f) {
            f.refuseCode = code;
            f.refuseTimes = 1;
        });
        EXPECT_EQ(host.Send(DpSlaveDiag(3)), code == 255 ? 7 : code) << int(code);
        EXPECT_EQ(host.Send(DpSlaveDiag(3)), 0) << "the retry is taken";
        EXPECT_EQ(host.Expect(LAYER_DP_USR, DP_SLAVE_DIAG).data.at(2), 3);
    }
    // A refusal for layer 11 only leaves FMB requests alone.
    Firmware().UpdateFaults([](EngineFaults& f) {
        f.refuseCode = 23;
        f.refuseTimes = 1;
        f.refuseLayer = LAYER_DP;
    });
    EXPECT_EQ(host.Send(Request(LAYER_FMB, svc::fmb::FMB_SERVICE_25)), 0);
    EXPECT_EQ(host.Send(DpSlaveDiag(3)), 23);
}

// A step due at once runs in the host's doorbell write, as a controller that
// answers at once would have done before the host looks; a delayed service
// answers later, on the board's own time.
TEST_F(EngineTest, ADueAnswerIsThereWhenTheDoorbellWriteReturnsADelayedOneLater)
{
    ServiceHost& host = Open();
    HostView& h = host.View();
    ASSERT_EQ(host.Write(FmbSetConfiguration()), 0);
    EXPECT_EQ(h.R8(0, dpram::HDR_CON_AVAILABLE), 1) << "confirmation presented";
    EXPECT_EQ(host.Expect(LAYER_FMB_USR, FMB_SET_CONFIGURATION).header.result, 0);

    ServiceFault delayed;
    delayed.layer = LAYER_FMB;
    delayed.service = FMB_SET_CONFIGURATION;
    delayed.kind = Kind::Delay;
    delayed.delay = plat::clock::Milliseconds(50);
    delayed.times = 1;
    Firmware().UpdateFaults([&](EngineFaults& f) { f.services.push_back(delayed); });
    const plat::clock::Ticks start = plat::clock::Now();
    ASSERT_EQ(host.Write(FmbSetConfiguration()), 0);
    EXPECT_EQ(h.R8(0, dpram::HDR_CON_AVAILABLE), 0) << "nothing presented yet";
    EXPECT_EQ(host.Expect(LAYER_FMB_USR, FMB_SET_CONFIGURATION).header.result, 0);
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Milliseconds(50));
}

TEST_F(EngineTest, TooManyOutstandingIsRefusedWith22UntilAConfirmationIsTaken)
{
    BoardSpec spec = Spec(Family::Pci);
    spec.channel[0].firmware.maxOutstanding = 2;
    ServiceHost& host = Open(spec);
    ASSERT_EQ(host.Send(FmbSetConfiguration()), 0);
    ASSERT_EQ(host.Send(FmbSetConfiguration()), 0);
    EXPECT_EQ(host.Send(FmbSetConfiguration()), 22);
    host.Expect(LAYER_FMB_USR, FMB_SET_CONFIGURATION);
    EXPECT_EQ(host.Send(FmbSetConfiguration()), 0) << "room again after a confirmation was read";
}

TEST_F(EngineTest, BusyRequestAreaFreesAfterTheDelay)
{
    ServiceHost& host = Open();
    Firmware().UpdateFaults([](EngineFaults& f) { f.freeDelay = plat::clock::Milliseconds(100); });
    plat::clock::Ticks start = plat::clock::Now();
    ASSERT_EQ(host.Send(FmbSetConfiguration()), 0);
    host.Expect(LAYER_FMB_USR, FMB_SET_CONFIGURATION);
    EXPECT_EQ(host.Send(FmbSetConfiguration(), plat::clock::Milliseconds(50)), 10) << "still busy after 50 ms";
    EXPECT_EQ(host.Send(FmbSetConfiguration()), 0);
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Milliseconds(100));
}

TEST_F(EngineTest, ControllerThatFailedWhileBusyNeverFreesTheArea)
{
    ServiceHost& host = Open();
    Firmware().UpdateFaults([](EngineFaults& f) { f.freeDelay = plat::clock::Milliseconds(100); });
    const unsigned free = host.Count(0x0F);
    ASSERT_EQ(host.Send(FmbSetConfiguration()), 0);
    ASSERT_TRUE(Firmware().InjectFatal(1, 2));
    ASSERT_TRUE(host.TakeFatal());
    host.Sleep(plat::clock::Milliseconds(300));
    EXPECT_EQ(host.Count(0x0F), free) << "no 0x0F from before the failure";
}

TEST_F(EngineTest, SilentControllerLeavesRequestAndCommandWord)
{
    ServiceHost& host = Open();
    Firmware().UpdateFaults([](EngineFaults& f) { f.silent = true; });
    plat::clock::Ticks start = plat::clock::Now();
    EXPECT_EQ(host.Send(FmbSetConfiguration()), 10) << "no end of the request within 3 s";
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Seconds(3));
    EXPECT_EQ(host.Receive(plat::clock::Milliseconds(100)).code, 0);
    // The next command finds the word still set and waits for it.
    EXPECT_EQ(host.Send(FmbSetConfiguration()), 10);
    EXPECT_EQ(host.CommandWaitsExpired(), 1u);
    Firmware().UpdateFaults([](EngineFaults& f) { f.silent = false; });
    ASSERT_TRUE(host.Open(false)) << "a re-initialisation brings it back";
    EXPECT_EQ(host.Call(FmbSetConfiguration()).header.result, 0);
}

TEST_F(EngineTest, ServiceFaults)
{
    ServiceHost& host = Open();
    StartMaster(host);
    Firmware().UpdateFaults([](EngineFaults& f) {
        f.services.push_back({LAYER_DP, DP_SLAVE_DIAG, Kind::Negative, 0x1234, 0, 1});
        f.services.push_back({LAYER_DP, DP_EXIT_MASTER, Kind::NoAnswer, 0, 0, 1});
        f.services.push_back({LAYER_FMB, FMB_SET_CONFIGURATION, Kind::Delay, 0, plat::clock::Seconds(2), 1});
    });
    Block neg = host.Call(DpSlaveDiag(9));
    EXPECT_EQ(neg.header.result, svc::kNegative);
    EXPECT_EQ(StatusOf(neg), 0x1234);
    EXPECT_EQ(svc::Get8(neg.data, 2), 9);
    EXPECT_GE(neg.data.size(), 6u) << "a negative block of 14 bytes";

    ASSERT_EQ(host.Send(Request(LAYER_DP, DP_EXIT_MASTER)), 0);
    EXPECT_EQ(host.Receive(plat::clock::Seconds(1)).code, 0) << "never answered";

    plat::clock::Ticks start = plat::clock::Now();
    ASSERT_EQ(host.Send(FmbSetConfiguration()), 0);
    EXPECT_EQ(host.Receive(plat::clock::Seconds(1)).code, 0);
    host.Expect(LAYER_FMB_USR, FMB_SET_CONFIGURATION);
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Seconds(2));
    // Used up: the next ones are normal.
    EXPECT_EQ(StatusOf(host.Call(DpSlaveDiag(9))), 0x11);
}

TEST_F(EngineTest, FatalErrorWithExceptionInformation)
{
    ServiceHost& host = Open();
    StartMaster(host);
    ASSERT_TRUE(Firmware().InjectFatal(0x04030201, 0x0605));
    ASSERT_TRUE(host.TakeFatal());
    HostView& h = host.View();
    EXPECT_EQ(h.R32(0, 672), 0x04030201u);
    EXPECT_EQ(h.R16(0, 676), 0x0605);
    EXPECT_EQ(host.Cmi().Object(ID_EXCEPTION_INFO), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(host.Count(0xF0), 3u) << "the exception block comes with 0xB0 alone";
    // The host takes it anyway: the exception indication with code 255.
    ServiceHost::ReadResult r = host.Read(1024, true);
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.block.error, 255);
    EXPECT_EQ(r.block.header.layer, LAYER_FMB_USR);
    EXPECT_EQ(r.block.header.service, FMB_EXCEPTION);
    EXPECT_EQ(r.block.header.primitive, PRIMITIVE_IND);
    EXPECT_EQ(r.block.data, (Bytes{1, 2, 3, 4, 5, 6}));
    // Requests are refused as fatal until the controller is initialised again.
    EXPECT_EQ(host.Send(DpSlaveDiag(3)), 7);
    EXPECT_FALSE(bus_->MasterParameters(1)) << "the master left the bus";
    ASSERT_TRUE(host.Open(false));
    EXPECT_FALSE(Status().fatal);
    EXPECT_EQ(host.Call(FmbSetConfiguration()).header.result, 0);
}

TEST_F(EngineTest, FatalErrorWhileAConfirmationWaits)
{
    ServiceHost& host = Open();
    ASSERT_EQ(host.Send(FmbSetConfiguration()), 0);
    ASSERT_TRUE(host.WaitCount(0xF0, 1));
    ASSERT_TRUE(Firmware().InjectFatal(7, 8));
    ASSERT_TRUE(host.TakeFatal());
    EXPECT_EQ(host.Read(1024, true).block.header.service, FMB_SET_CONFIGURATION) << "the waiting block first";
    EXPECT_TRUE(host.WaitCount(0xB0, 2)) << "the exception indication comes with 0xB0 again";
    EXPECT_EQ(host.Count(0xF0), 1u);
    ServiceHost::ReadResult r = host.Receive();
    EXPECT_EQ(r.code, 7) << "then the exception, read without take-anyway";
    EXPECT_TRUE(r.block.data.empty());
}

TEST_F(EngineTest, ReinitialisationStartsAfresh)
{
    ServiceHost& host = Open();
    StartMaster(host);
    ASSERT_EQ(host.Send(DpSlaveDiag(3)), 0);
    ASSERT_EQ(host.Send(DpSlaveDiag(4)), 0);
    ASSERT_TRUE(host.WaitCount(0xF0, 4));
    // FMB_EXIT's confirmation makes the host run cmi_init again; what waited is gone.
    ASSERT_TRUE(host.Open(false));
    EXPECT_EQ(host.View().R8(0, 56), 0);
    EXPECT_EQ(Status().blocksWaiting, 0u);
    EXPECT_FALSE(bus_->MasterParameters(1));
    StartMaster(host);
}

TEST_F(EngineTest, ResetStopsTheEngine)
{
    ServiceHost& host = Open();
    StartMaster(host);
    host.View().HoldReset(0);
    EXPECT_FALSE(Firmware().Status());
    EXPECT_FALSE(Firmware().InjectFatal(1, 2));
    EXPECT_FALSE(bus_->MasterParameters(1)) << "a controller in reset is off the bus";
}

// A confirmation without a status word (none came, or a short one) never
// reads as done.
TEST(StatusOfTest, ShortBlockIsNotDone)
{
    struct Case {
        Bytes data;
        uint16_t status;
    };
    for (const Case& c : {Case{{}, kNoStatus}, Case{{0x00}, kNoStatus}, Case{{0x00, 0x00}, 0},
                          Case{{0x11, 0x00, 0xAA}, 0x11}, Case{{0x34, 0x12}, 0x1234}}) {
        Block b;
        b.data = c.data;
        EXPECT_EQ(StatusOf(b), c.status) << c.data.size() << " bytes";
    }
}

} // namespace
