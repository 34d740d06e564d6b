// The classic firmware's service engine: the request area (taken at the
// host's command 0xF0, result in byte 25 before byte 24 is cleared,
// interrupt 0x0F whenever the area can take the next request), the
// confirmation area (one block at a time, byte 57 then 56, interrupt 0xF0;
// the next one after the host's command 0x0F), the DP master and DP-slave
// parts answering from the segment, their periodic work on the board's sim
// thread, and the faults tests inject (silence, refusals, fatal error,
// fallback to STOP, blocks of any kind).
//
// Byte 57 convention: byte 57 is the confirmation path's alone. The engine
// writes it only with a block it presents (an error in place of a block, or
// 255 with the fatal exception indication) and reports every refusal of a
// request in byte 25. A request is taken, with byte 25 written and byte 24
// cleared, in the same step in which the engine sees its command 0xF0, so
// the host's wait for byte 24 never runs while 24 is set and 57 belongs to a
// waiting confirmation. Only a silent controller leaves 24 set; a host that
// also ignores 57 while 56 is set is safe even then.
//
// Created when the firmware answers an initialisation, destroyed at a reset
// or the next initialisation; every call with the board's lock held. It runs
// on an EnginePort: a board's controller, or a node of the simulated gateway.
#pragma once

#include "Simulation/Boards/DpMaster.h"
#include "Simulation/Boards/DpSlaveMode.h"
#include "Simulation/Boards/EngineContext.h"
#include "Simulation/Boards/EnginePort.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sim::boards {

// A service answered otherwise than normal.
struct ServiceFault {
    enum class Kind {
        Negative,   // a negative confirmation with `status` (u16 at data 0, the request's D[0] at 2)
        NoAnswer,   // taken, never answered
        Delay,      // answered normally after `delay`
    };
    uint8_t layer = LAYER_DP;
    uint8_t service = 0;
    Kind kind = Kind::Negative;
    uint16_t status = svc::kStatusNotPossible;
    plat::clock::Ticks delay = 0;
    unsigned times = 0;   // requests it hits; 0 = every one
};

struct EngineFaults {
    bool silent = false;                   // takes no request, presents nothing, leaves commands in the word
    uint8_t refuseCode = 0;                // byte 25 for the next refuseTimes requests (22, 23, 255, ...)
    unsigned refuseTimes = 0;
    std::optional<uint8_t> refuseLayer;    // only requests of this layer
    plat::clock::Ticks freeDelay = 0;      // the request area stays busy this long after a request
    std::vector<ServiceFault> services;
};

// The fault settings, shared between the test thread and the engine.
class FaultPlan {
public:
    void Update(const std::function<void(EngineFaults&)>& change);
    EngineFaults Get() const;
    bool Silent() const;
    plat::clock::Ticks FreeDelay() const;
    // Uses up one refusal for a request of `layer`; 0 when none applies.
    uint8_t TakeRefusal(uint8_t layer);
    std::optional<ServiceFault> TakeServiceFault(uint8_t layer, uint8_t service);

private:
    mutable std::mutex mutex_;
    EngineFaults faults_;
};

// The requests the engines of one firmware took, oldest first (the latest
// kCapacity), for tests that check what reached the board and in which order.
class RequestLog {
public:
    static constexpr size_t kCapacity = 256;
    void Add(const svc::Block& request);
    std::vector<svc::Block> Taken() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::deque<svc::Block> taken_;
};

struct EngineSettings {
    std::shared_ptr<segment::Segment> segment;   // null: an empty bus of its own
    RequestLog* log = nullptr;                   // where taken requests are noted
    plat::clock::Ticks cyclePeriod = plat::clock::Milliseconds(10);   // periodic work while the master is not cycling
    unsigned maxOutstanding = 16;                // requests and blocks in flight before refusal 22
    uint16_t maxRequestLength = 0;
    size_t dpsBacklog = 0;                       // DP-slave output data held while ring 0 is full; 0: dropped
};

struct EngineStatus {
    bool fatal = false;
    uint8_t masterState = 0;
    std::optional<uint8_t> masterAddress;
    size_t connections = 0;
    uint64_t busCycles = 0;
    uint64_t hostCycles = 0;                     // data cycles the host finished (command 0xE0)
    bool dpsStarted = false;
    uint64_t dpsArrivals = 0;
    uint64_t dpsLost = 0;
    size_t dpsWaiting = 0;                       // in ring 0 and not taken by the host, or held back
    uint64_t requests = 0;                       // requests taken
    uint64_t refused = 0;
    size_t blocksWaiting = 0;                    // queued, not yet presented
    bool blockPresented = false;
};

class ServiceEngine : private EngineContext {
public:
    ServiceEngine(EnginePort& port, DataObjects& objects, EngineSettings settings, FaultPlan& faults);
    ~ServiceEngine() override;
    ServiceEngine(const ServiceEngine&) = delete;
    ServiceEngine& operator=(const ServiceEngine&) = delete;

    void Command(uint16_t command);

    // Injected events.
    void InjectFatal(uint32_t info1, uint16_t info2);
    void InjectFallback();
    void InjectBlock(svc::Block block);

    EngineStatus Status() const;
    std::shared_ptr<segment::Segment> BusSegment() const { return settings_.segment; }

private:
    struct Inbox;

    // EngineContext
    void Confirm(svc::Block block) override;
    void Later(plat::clock::Ticks delay, std::function<void()> action) override;
    void Interrupt(uint16_t type) override;
    DataObjects& Objects() override { return objects_; }
    plat::kernel::sim::MemoryWindow& Dpram() override;
    segment::Segment& Bus() override { return *settings_.segment; }
    void WantTick() override;
    void Watch(std::optional<uint8_t> station) override;

    void TakeRequest();
    uint8_t Check(const svc::Block& request);
    void RequestAreaFree();
    void Execute(const svc::Block& request, const std::optional<ServiceFault>& fault);
    void ConfirmationTaken();
    void Present(uint16_t interrupt);
    void Tick();

    EnginePort& port_;
    DataObjects& objects_;
    EngineSettings settings_;
    FaultPlan& faults_;
    std::shared_ptr<int> alive_;          // scheduled work checks it is still this engine's
    std::shared_ptr<Inbox> inbox_;
    DpMaster master_;
    DpSlaveMode slave_;
    std::deque<svc::Block> queue_;
    bool presented_ = false;              // a block waits in the area until the host's 0x0F
    unsigned executing_ = 0;
    bool freePending_ = false;            // a delayed 0x0F is on its way
    bool tickArmed_ = false;
    bool fatal_ = false;
    uint64_t requests_ = 0;
    uint64_t refused_ = 0;
};

} // namespace sim::boards
