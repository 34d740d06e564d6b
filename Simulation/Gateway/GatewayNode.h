// One PROFIBUS node of the simulated Ethernet gateway: the gateway's own
// board, running the same classic firmware service engine (DP master,
// DP-slave mode, data objects) as the simulated DPRAM boards, on a DPRAM
// window of its own, with the gateway's firmware as its host. The device
// server asks it to pass service blocks, to hand out confirmations and
// indications, to read and write process data and DP-slave data and data
// objects; it tells the device server when a block waits and when a bus
// cycle brought new inputs.
//
// Every call with the gateway's lock held (Lock()); the engine's own work
// runs on the gateway's sim thread under the same lock.
#pragma once

#include "Simulation/Boards/DataObjects.h"
#include "Simulation/Boards/EnginePort.h"
#include "Simulation/Boards/ServiceEngine.h"
#include "Simulation/Boards/SimThread.h"
#include "Simulation/Segment/Segment.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sim::gateway {

using Bytes = std::vector<uint8_t>;

struct NodeSpec {
    // "<firmware version>" in the configuration document; gives the driver
    // its operation mode ("DP/FMS", "FMS/DPV1", "Ristel Master", "DPS").
    std::string firmwareText = "PROFIBUS FIRMWARE DP/FMS V5.21";
    std::string boardInfo{};          // object 241; empty: built from the firmware text
    uint32_t serialNumber = 0;        // object 242
    std::shared_ptr<segment::Segment> segment{};   // null: an empty bus of its own
    plat::clock::Ticks cyclePeriod = plat::clock::Milliseconds(10);
};

// What a request the gateway passes on came to: flag 0 and the bytes, or a
// flag and an error code.
struct Outcome {
    uint16_t flag = 0;
    uint16_t code = 0;
    Bytes data{};

    static Outcome Ok(Bytes data = {}) { return {0, 0, std::move(data)}; }
    static Outcome Error(uint16_t code) { return {1, code, {}}; }
};

class GatewayNode : private boards::EnginePort {
public:
    // `physical`: where the node's DPRAM window lies in the kernel's address map.
    GatewayNode(const NodeSpec& spec, uint64_t physical, std::recursive_mutex& lock, boards::SimThread& thread);
    ~GatewayNode() override;
    GatewayNode(const GatewayNode&) = delete;
    GatewayNode& operator=(const GatewayNode&) = delete;

    const NodeSpec& Spec() const { return spec_; }
    // Object 241 from now on (empty: built from the firmware text).
    void SetBoardInfo(const std::string& text);
    boards::FaultPlan& Faults() { return faults_; }
    boards::ServiceEngine& Engine() { return *engine_; }
    segment::Segment& Bus() { return *engine_->BusSegment(); }

    // Called when a block waits to be taken, and after each bus cycle that
    // brought inputs (with the gateway's lock held, on the sim thread).
    std::function<void()> onBlock;
    std::function<void()> onDataCycle;

    // ---- Service device ----
    // Places a request block in the request area; its result in the area's
    // result byte as the gateway answers a "write".
    Outcome WriteService(const Bytes& block);
    // The confirmation or indication waiting in the area, taken.
    std::optional<Bytes> TakeBlock();

    // ---- Board device ----
    Outcome ReadObject(uint8_t id, size_t offset, size_t length);
    Outcome ReadDpram(size_t offset, size_t length);

    // ---- Data device ----
    // The process image (object 128) from its start up to the end of the
    // output area, and up to the end of the input area; empty before a layout.
    Bytes OutputImage();
    Bytes InputImage();
    // Output bytes written into the image at its offset.
    Outcome WriteOutputs(size_t offset, const Bytes& bytes);

    // ---- DP-slave devices ----
    Outcome SetDpsInput(const Bytes& data);
    Outcome ReadDpsInput(size_t length);
    Outcome ReadDpsOutput(size_t length);

private:
    // EnginePort
    plat::kernel::sim::MemoryWindow& Dpram() override { return *dpram_; }
    void Schedule(plat::clock::Ticks delay, std::function<void()> action) override;
    void RaiseInterrupt(uint16_t type) override;

    void Start();
    void Command(uint8_t command);
    void DataCycle();
    Bytes ImageUpTo(size_t end);
    void NoteDpsStart(const Bytes& block);
    Outcome ReadDpsRing(size_t length);

    NodeSpec spec_;
    std::recursive_mutex& lock_;
    boards::SimThread& thread_;
    std::shared_ptr<int> alive_;
    std::shared_ptr<plat::kernel::sim::MemoryWindow> dpram_;
    std::unique_ptr<boards::DataObjects> objects_;
    boards::FaultPlan faults_;
    std::unique_ptr<boards::ServiceEngine> engine_;
    bool areaFree_ = true;       // the request area took the last request (interrupt 0x0F)
    bool dpsRing_ = false;       // the DP-slave start asked for several output buffers
};

} // namespace sim::gateway
