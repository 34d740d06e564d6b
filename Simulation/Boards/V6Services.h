// The services the protocol firmware answers, in their V6 form: an entry of
// client, service, instance and data. The service logic is the DP master's
// (DpMaster.h), which the classic firmware runs as well: a V6 request is
// put into the form the DP master takes, and its confirmations and
// indications are put back into the V6 form. So both firmwares answer a
// service alike, from the same segment.
//
// Served (client, service, instance): FMB (8) 19 master bus parameters
// (data byte 0 = 127), 18 read bus parameters, 39 live list (3 with
// instance 2), 48; DP (12) 36 slave diagnosis, 35 set slave address, 7
// initiate, 8 abort, 4 read and 5 write (instance 1), 19 write parameters
// (the master's record, data byte 0 = 127, and slave records: a slave's
// configuration gives its input and output lengths, handed to the firmware's
// slave table through SlaveParameters). The DP master's abort
// indications come as DP service 9. Everything else is refused at the
// request with the result kServiceNotServed. Data layouts are noted in
// V6Services.cpp.
#pragma once

#include "Simulation/Boards/DpMaster.h"
#include "Simulation/Boards/EngineContext.h"
#include "Simulation/Boards/EnginePort.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sim::boards {

class Controller;

// One service entry as the protocol firmware reads and writes it.
struct V6Entry {
    uint16_t commRef = 0;
    uint8_t instance = 0;
    uint8_t service = 0;
    uint8_t primitive = 0;   // 1 request, 2 response, 3 confirmation, 4 indication
    uint8_t result = 0;
    uint16_t client = 0;     // low byte 8 FMB, 12 DP, 14 FDL; the high byte is carried back
    uint16_t tag = 0;
    svc::Bytes data;
};

namespace v6 {
inline constexpr uint8_t kPrimitiveRequest = 1;
inline constexpr uint8_t kPrimitiveResponse = 2;
inline constexpr uint8_t kPrimitiveConfirmation = 3;
inline constexpr uint8_t kPrimitiveIndication = 4;
inline constexpr uint8_t kClientFmb = 8;
inline constexpr uint8_t kClientDp = 12;
inline constexpr uint8_t kClientFdl = 14;

// Per-service results of the request block (non-zero refuses the service).
inline constexpr int16_t kServiceNotServed = 3;

// FMB services.
inline constexpr uint8_t kFmbReadBusParameters = 18;
inline constexpr uint8_t kFmbBusParameters = 19;
inline constexpr uint8_t kFmbLiveList = 39;
inline constexpr uint8_t kFmbLiveListInstance2 = 3;
inline constexpr uint8_t kFmb48 = 48;
inline constexpr uint8_t kMasterRecord = 127;   // data byte 0 of the master's bus parameters
inline constexpr size_t kMasterRecordLength = 443;
inline constexpr size_t kLiveListLength = 127;
// DP services.
inline constexpr uint8_t kDpRead = 4;
inline constexpr uint8_t kDpWrite = 5;
inline constexpr uint8_t kDpInitiate = 7;
inline constexpr uint8_t kDpAbort = 8;
inline constexpr uint8_t kDpAbortIndication = 9;
inline constexpr uint8_t kDpSetSlaveAddress = 35;
inline constexpr uint8_t kDpSlaveDiagnosis = 36;
inline constexpr uint8_t kDpWriteParameters = 19;
inline constexpr size_t kSlaveRecordLength = 760;
inline constexpr size_t kSlaveRecordFlags = 4;      // bit 0x80: the slave takes part in the cycle
inline constexpr size_t kSlaveRecordConfigLength = 510;   // big-endian
inline constexpr size_t kSlaveRecordConfig = 512;
inline constexpr uint8_t kRecordErrorInvalid = 3;   // detail of a refused record
} // namespace v6

// A slave whose parameters the master took: its station and I/O lengths.
struct V6SlaveParameters {
    uint8_t station = 0;
    uint8_t inputs = 0;
    uint8_t outputs = 0;
};

// The data of FMB 19 for the master: station and baud-rate code, the
// default timings of the segment, for tests and benchmarks.
svc::Bytes V6MasterBusParameters(uint8_t station, uint8_t baudCode = 6);

class V6Services : private EngineContext {
public:
    // Receives every confirmation and indication for the host.
    using Deliver = std::function<void(V6Entry)>;
    // Receives each slave record the master takes (board lock held).
    using SlaveParameters = std::function<void(const V6SlaveParameters&)>;

    V6Services(EnginePort& port, std::shared_ptr<segment::Segment> segment, plat::clock::Ticks cyclePeriod,
               Deliver deliver, SlaveParameters slaveParameters = {});
    ~V6Services() override;
    V6Services(const V6Services&) = delete;
    V6Services& operator=(const V6Services&) = delete;

    // Whether the firmware serves the request (its result at the request is 0).
    static bool Serves(const V6Entry& request);
    // Carries out a served request; its confirmation (if the service has
    // one) goes to Deliver before this returns. Board lock held.
    void Execute(const V6Entry& request);
    // Leaves the bus (channel closed, firmware stopped).
    void Shutdown();
    std::shared_ptr<segment::Segment> BusSegment() const { return segment_; }
    // The master's station address once it is on the bus (FMB 19).
    std::optional<uint8_t> MasterAddress() const { return master_.Address(); }

private:
    struct Inbox;

    // EngineContext
    void Confirm(svc::Block block) override;
    void Later(plat::clock::Ticks delay, std::function<void()> action) override;
    void Interrupt(uint16_t type) override {}
    DataObjects& Objects() override;
    plat::kernel::sim::MemoryWindow& Dpram() override;
    segment::Segment& Bus() override { return *segment_; }
    void WantTick() override;
    void Watch(std::optional<uint8_t> station) override {}

    void Tick();
    void WriteParameters(const V6Entry& request);

    EnginePort& port_;
    std::shared_ptr<segment::Segment> segment_;
    plat::clock::Ticks cyclePeriod_;
    Deliver deliver_;
    SlaveParameters slaveParameters_;
    std::shared_ptr<int> alive_;          // scheduled work checks it is still these services'
    std::shared_ptr<Inbox> inbox_;
    DpMaster master_;
    std::optional<V6Entry> current_;      // the request whose confirmation the master is building
    bool tickArmed_ = false;
};

} // namespace sim::boards
