// The service path of a channel end to end: the event device opens the
// protocol channel, the service device writes services and reads their
// confirmations and indications, through the protocol layer and the
// shared memory to the simulated protocol firmware and the segment behind
// it, and back.
#include "Drivers/Ristel/tests/ChannelFixture.h"

#include "Drivers/Ristel/ProtocolLayout.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Segment/Segment.h"

#include <gtest/gtest.h>

namespace ristel::testing {
namespace {

using plat::kernel::LogContains;
using sim::boards::V6Entry;
namespace v6 = sim::boards::v6;

constexpr UCHAR kMaster = 1;
constexpr UCHAR kSlave = 5;
constexpr USHORT kReference = 3;

std::shared_ptr<sim::segment::Segment> BusWithDpv1Slave()
{
    auto bus = std::make_shared<sim::segment::Segment>();
    sim::segment::StationConfig slave;
    slave.address = kSlave;
    slave.ident = 0x1234;
    slave.config = {0x13, 0x23};
    slave.dpv1 = true;
    slave.objects.push_back(sim::segment::Dpv1Object{1, 2, {0xA1, 0xA2, 0xA3, 0xA4}});
    EXPECT_TRUE(bus->AddStation(slave));
    return bus;
}

class ServicePathTest : public ChannelTest {
protected:
    // Channel open in mode 1 with one service per block, pending reads on.
    void OpenReady()
    {
        OpenBoth();
        ASSERT_EQ(OpenChannel(), STATUS_SUCCESS);
        ASSERT_EQ(SetPendingRead(service_, 100), STATUS_SUCCESS);
        ASSERT_EQ(SetPendingRead(event_, 100), STATUS_SUCCESS);
    }
    // Writes the entry with a read posted before; both end, the read with one entry.
    ServiceEntry Exchange(const ServiceEntry& request)
    {
        Pending& read = Read();
        EXPECT_TRUE(StillPending(read));
        const std::vector<UCHAR> bytes = Encode(request);
        Pending& write = Write(bytes);
        EXPECT_EQ(Result(write), STATUS_SUCCESS);
        EXPECT_EQ(write.bytes, bytes.size());
        EXPECT_EQ(Result(read), STATUS_SUCCESS);
        EXPECT_EQ(read.bytes, sizeof(v6_service_read_block));
        std::vector<ServiceEntry> entries = Entries(read.buffer);
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? ServiceEntry{} : entries.front();
    }
};

TEST_F(ServicePathTest, ServicesReachTheSegmentAndTheirConfirmationsComeBack)
{
    Firmware().Update([](sim::boards::ProtocolFirmwareSpec& s) { s.segment = BusWithDpv1Slave(); });
    OpenReady();
    // One service per block, as the V5 forwarder asks for.
    EXPECT_EQ(Board().Dpram().Read8(protocolmem::MAX_CONFIRMATIONS), 1);
    EXPECT_EQ(Board().Dpram().Read8(protocolmem::MAX_INDICATIONS), 1);
    EXPECT_EQ(Board().Dpram().Read8(protocolmem::COMPATIBILITY), 0);

    ServiceEntry con = Exchange(Request(CLIENT_ID_FMB, v6::kFmbBusParameters, 0, sim::boards::V6MasterBusParameters(kMaster), 0, 7));
    EXPECT_EQ(con.header.Primitive, VESK_PRIMITIVE_CON);
    EXPECT_EQ(con.header.Result, 0u);
    EXPECT_EQ(con.header.UserTag, 7);

    // Initiate: remote 5, send time-out 100, no addresses.
    std::vector<UCHAR> initiate(14, 0);
    initiate[0] = kSlave;
    initiate[2] = 100;
    con = Exchange(Request(CLIENT_ID_DPV2, v6::kDpInitiate, 1, initiate, kReference));
    EXPECT_EQ(con.header.Result, 0u);
    ASSERT_GE(con.data.size(), 1u);
    EXPECT_EQ(con.data[0], kSlave);

    // DPV1 read of slot 1, index 2, up to 4 bytes: the slave's object.
    con = Exchange(Request(CLIENT_ID_DPV2, v6::kDpRead, 1, {kSlave, 4, 1, 2}, kReference));
    EXPECT_EQ(con.header.Service, v6::kDpRead);
    EXPECT_EQ(con.header.CommReference, kReference);
    EXPECT_EQ(con.header.Result, 0u);
    EXPECT_EQ(con.data, (std::vector<UCHAR>{kSlave, 4, 1, 2, 0xA1, 0xA2, 0xA3, 0xA4}));

    // Slave diagnosis: the six standard bytes, ident in 4..5.
    con = Exchange(Request(CLIENT_ID_DPV2, v6::kDpSlaveDiagnosis, 0, {kSlave, 0}, kSlave * 256 + 3));
    EXPECT_EQ(con.header.Result, 0u);
    ASSERT_GE(con.data.size(), 8u);
    EXPECT_EQ(con.data[0], kSlave);
    EXPECT_EQ(con.data[1], con.data.size() - 2);
    EXPECT_EQ(con.data[6], 0x12);
    EXPECT_EQ(con.data[7], 0x34);
}

TEST_F(ServicePathTest, IndicationIsDeliveredToAPendingRead)
{
    OpenReady();
    Pending& read = Read();
    ASSERT_TRUE(StillPending(read));
    V6Entry ind;
    ind.commRef = kReference;
    ind.service = v6::kDpAbortIndication;
    ind.primitive = v6::kPrimitiveIndication;
    ind.client = CLIENT_ID_DPV2;
    ind.data = {0, 1, 2, 3, 4};
    ASSERT_TRUE(Firmware().InjectEntry(ind));
    ASSERT_EQ(Result(read), STATUS_SUCCESS);
    std::vector<ServiceEntry> entries = Entries(read.buffer);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].header.Primitive, VESK_PRIMITIVE_IND);
    EXPECT_EQ(entries[0].header.Service, v6::kDpAbortIndication);
    EXPECT_EQ(entries[0].data, ind.data);
}

TEST_F(ServicePathTest, RefusedServiceGetsANegativeConfirmationFromTheDriver)
{
    Firmware().Update([](sim::boards::ProtocolFirmwareSpec& s) {
        s.refusals.push_back({v6::kClientDp, v6::kDpSlaveDiagnosis, 0x22, 1});
    });
    OpenReady();
    const ServiceEntry con = Exchange(Request(CLIENT_ID_DPV2, v6::kDpSlaveDiagnosis, 0, {kSlave, 0}, 9, 0x55));
    EXPECT_EQ(con.header.Primitive, VESK_PRIMITIVE_CON);
    EXPECT_EQ(con.header.Result, 1u);
    EXPECT_EQ(con.header.Service, v6::kDpSlaveDiagnosis);
    EXPECT_EQ(con.header.CommReference, 9u);
    EXPECT_EQ(con.header.UserTag, 0x55);
    EXPECT_EQ(con.data, (std::vector<UCHAR>{0x00, 0x04, 0x22, 0x00}));
    // The service interface is free again.
    const ServiceEntry next = Exchange(Request(CLIENT_ID_FMB, v6::kFmb48, 0, std::vector<UCHAR>(32, 0)));
    EXPECT_EQ(next.header.Result, 0u);
}

TEST_F(ServicePathTest, LastHandleClosesTheChannel)
{
    OpenReady();
    CloseDevice(event_);
    EXPECT_TRUE(Firmware().Status().running);
    CloseDevice(service_);
    Settle();
    const std::vector<uint16_t> signals = Firmware().Status().signals;
    ASSERT_FALSE(signals.empty());
    EXPECT_EQ(signals.back(), protocolmem::SIGNAL_CLOSE);
    EXPECT_FALSE(Firmware().Status().running);
    // A new handle finds the channel closed until it is opened again.
    ASSERT_EQ(OpenDevice(u"Service", kReadWrite, &service_), STATUS_SUCCESS);
    EXPECT_EQ(Result(Write(Encode(Request(CLIENT_ID_FMB, v6::kFmb48, 0, {})))), VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE));
}

} // namespace
} // namespace ristel::testing
