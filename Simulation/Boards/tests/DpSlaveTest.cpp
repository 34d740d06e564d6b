// DP-slave mode of the classic firmware as the driver drives it: the start
// request puts the board on the segment as a slave; the host's input data go
// through object 144 and command 0xA0; a master's output data arrive in
// object 145 or in the rings of object 146 with interrupt 0x90 and the
// host's 0x09; the stop takes the board off the bus.
#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Simulation/Boards/ClassicLayout.h"
#include "Simulation/Boards/tests/EngineFixture.h"

using namespace sim::boards;
using namespace sim::boards::testing;

namespace {

namespace segment = sim::segment;
constexpr uint8_t kSlave = 7;
constexpr uint8_t kOtherMaster = 2;
constexpr uint16_t kIdent = 0x0B0B;
const Bytes kConfig{0x11, 0x21};   // 2 input bytes, 2 output bytes

class DpSlaveTest : public EngineTest {
protected:
    ServiceHost& Start(bool severalBuffers, size_t backlog = 0)
    {
        BoardSpec spec = Spec(Family::Pci);
        spec.channel[0].firmware.dpsBacklog = backlog;
        ServiceHost& host = Open(spec);
        Block con = host.Call(DpsStart(kSlave, kIdent, kConfig, severalBuffers, {0xE1, 0xE2}));
        EXPECT_EQ(con.header.result, 0);
        EXPECT_TRUE(bus_->HasStation(kSlave));
        // A master of its own on the segment exchanges data with the board.
        EXPECT_TRUE(bus_->AttachMaster({.ownAddress = kOtherMaster}));
        EXPECT_EQ(bus_->SetParameters(kOtherMaster, kSlave, Prm(kIdent)), segment::LinkStatus::Ok);
        EXPECT_EQ(bus_->CheckConfig(kOtherMaster, kSlave, kConfig), segment::LinkStatus::Ok);
        return host;
    }
    Bytes Exchange(const Bytes& outputs)
    {
        segment::DpReply reply = bus_->DataExchange(kOtherMaster, kSlave, outputs);
        EXPECT_EQ(reply.status, segment::LinkStatus::Ok);
        return reply.data;
    }
};

TEST_F(DpSlaveTest, InputsAndOneOutputBuffer)
{
    ServiceHost& host = Start(false);
    Bytes input = host.Cmi().Object(ID_DPS_INPUT_DATA);
    ASSERT_EQ(input.size(), 246u);
    EXPECT_EQ(input[0], 2) << "input length";

    int state = host.SetDpsInput({0x51, 0x52});
    ASSERT_GE(state, 0);
    EXPECT_TRUE(state & 0x02) << "the firmware took the data";
    EXPECT_EQ(Exchange({0xAA, 0xBB}), (Bytes{0x51, 0x52}));
    EXPECT_EQ(host.SetDpsInput({1, 2, 3}), -15) << "length must equal the object's";

    ASSERT_TRUE(host.WaitCount(dpram::IRQ_DPS_OUTPUT, 1));
    Bytes output = host.Cmi().Object(ID_DPS_OUTPUT_DATA);
    EXPECT_EQ(output[0], 2);
    EXPECT_EQ(output[1], 0x38) << "readable, not yet delivered";
    EXPECT_EQ(Bytes(output.begin() + 2, output.begin() + 4), (Bytes{0xAA, 0xBB}));
    // The host clears bits 4 and 5 and answers 0x09.
    ASSERT_EQ(host.Cmi().SetData(ID_DPS_OUTPUT_DATA, 1, {0x08}), 0);
    host.Command(dpram::CMD_DPS_OUTPUT_TAKEN);

    Exchange({0xCC, 0xDD});
    ASSERT_TRUE(host.WaitCount(dpram::IRQ_DPS_OUTPUT, 2));
    output = host.Cmi().Object(ID_DPS_OUTPUT_DATA);
    EXPECT_EQ(output[1], 0x38);
    EXPECT_EQ(output[2], 0xCC);
    // Without the host's 0x09 no further interrupt, however much arrives.
    Exchange({1, 1});
    Exchange({2, 2});
    host.Sleep(plat::clock::Milliseconds(50));
    EXPECT_EQ(host.Count(dpram::IRQ_DPS_OUTPUT), 2u);
    EXPECT_EQ(host.Cmi().Object(ID_DPS_OUTPUT_DATA)[2], 2) << "the latest data";
    host.Command(dpram::CMD_DPS_OUTPUT_TAKEN);
    EXPECT_TRUE(host.WaitCount(dpram::IRQ_DPS_OUTPUT, 3));
    // The state byte shows the data exchange with the master.
    host.Sleep(plat::clock::Milliseconds(30));
    EXPECT_TRUE(host.Cmi().Object(ID_DPS_INPUT_DATA)[1] & 0x01);
    // The master reads the slave's diagnosis with the extended bytes of the start.
    segment::DpReply diag = bus_->ReadDiagnosis(kOtherMaster, kSlave);
    ASSERT_EQ(diag.data.size(), 8u);
    EXPECT_EQ(diag.data[6], 0xE1);
}

TEST_F(DpSlaveTest, RingsOfSeveralBuffers)
{
    ServiceHost& host = Start(true);
    ServiceHost::Ring ring = host.DpsRing(0);
    EXPECT_EQ(ring.first, 0);
    EXPECT_EQ(ring.last, classic::kRingEntries - 1);
    EXPECT_EQ(ring.read, ring.write);
    ServiceHost::Ring second = host.DpsRing(1);
    EXPECT_GE(second.entries, ring.entries + classic::kRingEntries * 250) << "the rings do not overlap";
    EXPECT_LE(second.entries + classic::kRingEntries * 250, host.View().Usable() - 12);

    for (uint8_t i = 0; i < 5; ++i)
        Exchange({i, static_cast<uint8_t>(i + 100)});
    ASSERT_TRUE(host.WaitCount(dpram::IRQ_DPS_OUTPUT, 1));
    std::vector<Bytes> taken = host.TakeDpsRing();
    ASSERT_EQ(taken.size(), 5u);
    EXPECT_EQ(taken[4], (Bytes{4, 104}));
    host.Sleep(plat::clock::Milliseconds(30));
    ring = host.DpsRing(0);
    EXPECT_EQ(ring.read, ring.write) << "the firmware moved its read index over the cleared entries";
    EXPECT_EQ(ring.read, 5);

    // More than the ring holds while the host takes nothing: the newest are lost.
    for (uint8_t i = 0; i < 20; ++i)
        Exchange({i, i});
    host.Sleep(plat::clock::Milliseconds(30));
    EXPECT_EQ(Status().dpsLost, 20u - (classic::kRingEntries - 1));
    taken = host.TakeDpsRing();
    ASSERT_EQ(taken.size(), classic::kRingEntries - 1);
    EXPECT_EQ(taken.front(), (Bytes{0, 0}));
    Exchange({0x77, 0x77});
    EXPECT_TRUE(host.WaitCount(dpram::IRQ_DPS_OUTPUT, 3));
    taken = host.TakeDpsRing();
    ASSERT_EQ(taken.size(), 1u) << "room again after the host took the ring (wrapped)";
    EXPECT_EQ(taken[0], (Bytes{0x77, 0x77}));
    EXPECT_EQ(Status().dpsArrivals, 26u);
}

TEST_F(DpSlaveTest, BacklogKeepsWhatAFullRingCannotTakeInOrder)
{
    constexpr size_t kBacklog = 40;
    ServiceHost& host = Start(true, kBacklog);
    const size_t ringRoom = classic::kRingEntries - 1;
    const unsigned sent = static_cast<unsigned>(ringRoom + kBacklog + 5);
    for (unsigned i = 0; i < sent; ++i)
        Exchange({static_cast<uint8_t>(i), 0x5A});
    host.Sleep(plat::clock::Milliseconds(30));
    EXPECT_EQ(Status().dpsLost, 5u) << "only what the backlog could not hold";
    EXPECT_EQ(Status().dpsWaiting, ringRoom + kBacklog);

    // Each time the host takes the ring the held data move in behind.
    std::vector<Bytes> taken;
    for (unsigned round = 1; taken.size() < ringRoom + kBacklog && round < 10; ++round) {
        ASSERT_TRUE(host.WaitCount(dpram::IRQ_DPS_OUTPUT, round));
        std::vector<Bytes> part = host.TakeDpsRing();
        taken.insert(taken.end(), part.begin(), part.end());
    }
    ASSERT_EQ(taken.size(), ringRoom + kBacklog);
    for (size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(taken[i], (Bytes{static_cast<uint8_t>(i), 0x5A})) << i;
    host.Sleep(plat::clock::Milliseconds(30));
    EXPECT_EQ(Status().dpsWaiting, 0u);
    EXPECT_EQ(Status().dpsArrivals, sent);
}

TEST_F(DpSlaveTest, StopTakesTheBoardOffTheBus)
{
    ServiceHost& host = Start(false);
    Block con = host.Call(Request(LAYER_DPS, DPS_STOP));
    EXPECT_EQ(con.header.result, 0);
    EXPECT_FALSE(bus_->HasStation(kSlave));
    EXPECT_FALSE(Status().dpsStarted);
    // The host restarts the controller after this confirmation; the board may start again.
    ASSERT_TRUE(host.Open());
    EXPECT_EQ(host.Call(DpsStart(kSlave, kIdent, kConfig, true)).header.result, 0);
}

TEST_F(DpSlaveTest, StartRefused)
{
    ASSERT_TRUE(bus_->Load("3 dp ident=0x1234 in=1 out=1"));
    ServiceHost& host = Open();
    Block shortBlock = DpsStart(kSlave, kIdent, kConfig, false);
    shortBlock.data.resize(100);
    Block diagPastEnd = DpsStart(kSlave, kIdent, kConfig, false, {1, 2});
    diagPastEnd.data.pop_back();
    Block badConfig = DpsStart(kSlave, kIdent, {0x40}, false);   // a special identifier without its length byte
    struct Case {
        const char* what;
        Block request;
    };
    for (const Case& c : {Case{"no configuration", DpsStart(kSlave, kIdent, {}, false)},
                          Case{"short block", shortBlock},
                          Case{"diagnosis past the block", diagPastEnd},
                          Case{"address 126", DpsStart(126, kIdent, kConfig, false)},
                          Case{"address taken", DpsStart(3, kIdent, kConfig, false)},
                          Case{"bad configuration", badConfig}}) {
        Block con = host.Call(c.request);
        EXPECT_EQ(con.header.result, svc::kNegative) << c.what;
        EXPECT_EQ(StatusOf(con), svc::kStatusInvalid) << c.what;
    }
    EXPECT_EQ(host.Call(DpsStart(kSlave, kIdent, kConfig, false)).header.result, 0);
    EXPECT_EQ(StatusOf(host.Call(DpsStart(kSlave, kIdent, kConfig, false))), svc::kStatusNotPossible) << "already started";
}

} // namespace
