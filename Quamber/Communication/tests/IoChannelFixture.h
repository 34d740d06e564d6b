// Test support for the I/O channel: a fresh kernel and system root in
// virtual time, the real V5 driver loaded as a built-in driver, and board 0
// declared as the applet declares it: a PCI board in DP-master mode whose
// classic firmware answers from a simulated segment with two DP slaves and
// a PA device. A recording sink takes every report, and CioChannelTestAccess
// reaches the channel's state and service builders.
#pragma once

#include "ControlPanel/BoardRecord.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Quamber/Communication/IoChannel.h"
#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Gateway/Gateway.h"
#include "Simulation/Machine/Machine.h"
#include "Simulation/Segment/Segment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The channel's inside, for tests (the channel's friend).
class CioChannelTestAccess {
public:
    static LONG State(CioChannel& channel);
    static LONG CommRefCount(CioChannel& channel);
    // Communication references in use (connecting, connected or closing).
    static LONG ActiveConnections(CioChannel& channel);
    static ULONG DeferredCount(CioChannel& channel);
    // The channel's service builders, posted as the channel posts them.
    static bool DpInitiate(CioChannel& c, LONG cr, const TioStationAddress& s) { return c.DpInitiate(cr, s, 4000); }
    static bool DpRead(CioChannel& c, LONG cr, ULONG slot, ULONG index, ULONG length)
    {
        return c.DpRead(cr, slot, index, length);
    }
    static bool DpWrite(CioChannel& c, LONG cr, ULONG slot, ULONG index, const CCmByteBuffer& data)
    {
        return c.DpWrite(cr, slot, index, data);
    }
    static bool DpAbort(CioChannel& c, LONG cr) { return c.DpAbort(cr); }
    // Any bytes posted as one block.
    static bool Post(CioChannel& c, const std::vector<UCHAR>& bytes);
    static bool StartSlaveDiag(CioChannel& c, ULONG address) { return c.StartSlaveDiag(address); }
    static bool StartSetSlaveAdd(CioChannel& c, ULONG address, ULONG newAddress, ULONG ident)
    {
        return c.StartSetSlaveAdd(address, newAddress, ident);
    }
};

namespace io::testing {

using Bytes = std::vector<UCHAR>;

inline constexpr LONG kBoard = 0;
inline constexpr UCHAR kMaster = 1;
inline constexpr uint32_t kLoopback = 0x7F000001;   // 127.0.0.1
// Two DP slaves (3: 4 inputs, 2 outputs; 4: DPV1 with an object) and a PA device.
inline constexpr char kSegment[] = "3 dp ident=0x1234 in=4 out=2; 4 dp ident=0x0815 cfg=13,23 dpv1 obj=0/1:0A0B; "
                                   "10 pa device=\"PT 100\" tag=\"TT-101\"";
inline constexpr UCHAR kPaStation = 10;

// The default bus parameters for 1.5 MBit/s, master 1.
TdtmBusParameters BusParameters1M5();

// Every report the channel makes, as text ("NotifyBusError(-1)").
class RecordingSink : public CioResponseSink {
public:
    void ConnectComplete(LONG tid, HRESULT local, ULONG comm, BYTE decode, BYTE code1, BYTE code2,
                         ULONG maxLen) override;
    void DisconnectComplete(LONG tid, HRESULT local, ULONG comm) override;
    void ReadComplete(LONG tid, HRESULT local, ULONG comm, BYTE decode, BYTE code1, BYTE code2,
                      const CCmByteBuffer& data) override;
    void WriteComplete(LONG tid, HRESULT local, ULONG comm, BYTE decode, BYTE code1, BYTE code2) override;
    void ConnectionAborted(const TioStationAddress& station, HRESULT local, ULONG comm) override;
    void StationFound(const TioStationInfo& station, LONG position, LONG count) override;
    void NoStationFound(const TioStationAddress& station, ULONG comm, LONG position, LONG count) override;
    void ScanComplete(HRESULT result) override;
    void SetAddressComplete(LONG tid, HRESULT result, ULONG comm) override;
    void NotifyBusError(LONG reason) override;

    std::vector<std::string> Reports() const;
    // Waits (virtual time, at most two minutes) until `count` reports arrived.
    bool WaitForReports(size_t count);

private:
    void Add(std::string report);

    mutable std::mutex mutex_;
    std::vector<std::string> reports_;
};

class IoChannelTest : public plat::kernel::testing::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Board 0 with this firmware text (its version is the information's
    // third line) and, when not empty, this board information instead.
    // Call once, before anything else uses the driver.
    void AddBoard(const std::string& firmwareText = "PROFIBUS FIRMWARE FMS/DPV1 V5.27",
                  const std::string& boardInfo = "");
    // Board 0 as a gateway board (TypeId 128) at 127.0.0.1: node 0 of a
    // simulated gateway reached over loopback TCP, on the same segment; the
    // driver waits gatewayResponseTimeout_ for each of the gateway's answers.
    void AddGatewayBoard(const std::string& firmwareText = "PROFIBUS FIRMWARE FMS/DPV1 V5.27");
    sim::gateway::Gateway& Gateway() { return *gateway_; }
    // The service blocks the gateway took in "write" requests, as codes.
    std::vector<int> GatewayWrites();
    sim::boards::ClassicFirmware& Firmware();
    sim::segment::Segment& Bus() { return *bus_; }
    // The segment holds exactly the stations of this description.
    void ReplaceStations(const char* description)
    {
        for (UCHAR address : Bus().Addresses())
            Bus().RemoveStation(address);
        std::string why;
        ASSERT_TRUE(Bus().Load(description, &why)) << why;
    }
    sim::machine::Machine& TheMachine() { return *machine_; }

    // The services (layer << 8 | service) the board's controller took since
    // the last ClearRequests, in order.
    std::vector<int> Requests();
    std::vector<sim::boards::svc::Block> RequestBlocks();
    void ClearRequests();
    void SetQuamberDword(const char16_t* name, DWORD value);

    HRESULT Run() { return channel_->Run(BusParameters1M5(), sink_); }
    LONG State() { return CioChannelTestAccess::State(*channel_); }

    // Waits (virtual time) until the condition holds.
    bool Eventually(const std::function<bool()>& condition);

    CCmRef<CioChannel> channel_;
    CCmRef<RecordingSink> sink_;
    DWORD gatewayResponseTimeout_ = olvane::kDefaultResponseTimeout;

private:
    void LoadDriver();

    std::unique_ptr<sim::gateway::Gateway> gateway_;
    std::unique_ptr<sim::machine::Machine> machine_;
    std::shared_ptr<sim::segment::Segment> bus_ = std::make_shared<sim::segment::Segment>();
    bool loaded_ = false;
};

// Request codes as Requests() lists them.
constexpr int Fmb(UCHAR service) { return LAYER_FMB << 8 | service; }
constexpr int Dp(UCHAR service) { return LAYER_DP << 8 | service; }

// The chain of a start, and what Stop sends.
inline const std::vector<int> kStartChain = {Fmb(FMB_SET_CONFIGURATION), Fmb(FMB_SET_BUSPARAMETER),
                                             Dp(DP_INIT_MASTER), Dp(DP_ACT_PARAM_LOC)};
inline const std::vector<int> kStopServices = {Dp(DP_EXIT_MASTER), Fmb(FMB_EXIT)};

} // namespace io::testing
