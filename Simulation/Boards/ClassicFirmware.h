// The classic firmware behind the DPRAM controller interface: the ready
// handshake (header filled, data objects published, then the complement of
// the pattern), the controller id, the address translation, configuration
// mode on the host's request, and taking commands; once it answered, the
// service engine (ServiceEngine.h) serves requests, confirmations, the DP
// master and DP-slave mode over the segment. The same sequence is accepted
// again without a reset (re-initialisation, a fresh engine). Faults for
// tests: silent initialisations, a wrong controller id, an error byte or
// silence at the configuration-mode request, answer delays, and the
// engine's faults and injected events.
#pragma once

#include "Platform/Base/Clock.h"
#include "Simulation/Boards/ClassicLayout.h"
#include "Simulation/Boards/DataObjects.h"
#include "Simulation/Boards/Firmware.h"
#include "Simulation/Boards/ServiceEngine.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sim::boards {

struct ClassicFirmwareSpec {
    uint8_t controllerId = dpram::CONTROLLER_ID;
    uint8_t translationMode = 9;      // header byte 42
    uint32_t addressBase = 0x00800000;  // header word 36
    uint16_t maxRequestLength = classic::kAreaSize;
    unsigned silentInits = 0;         // initialisations that get no ready answer
    uint8_t configError = 0;          // written to byte 57 in place of entering configuration mode
    bool configSilent = false;        // the configuration-mode request is ignored
    plat::clock::Ticks readyDelay = 0;
    plat::clock::Ticks configDelay = 0;
    // Object 241; empty: built from the bootblock's firmware text (BoardInfoText).
    std::string boardInfo;
    uint32_t serialNumber = 0;        // object 242; the board fills in its serial
    // The PROFIBUS segment the board is wired to; null: an empty bus of its own.
    std::shared_ptr<segment::Segment> segment;
    plat::clock::Ticks cyclePeriod = plat::clock::Milliseconds(10);   // periodic work while the DP master is not cycling
    unsigned maxOutstanding = 16;     // requests and blocks in flight before refusal 22
    // DP-slave output data held back while ring 0 is full, instead of being
    // dropped; lets a test make the board deliver more than the host's ring holds.
    size_t dpsBacklog = 0;
};

class ClassicFirmware : public Firmware {
public:
    explicit ClassicFirmware(const ClassicFirmwareSpec& spec = {}) : spec_(spec) {}

    ClassicFirmwareSpec Settings() const;
    void Update(const std::function<void(ClassicFirmwareSpec&)>& change);
    // Ready answers given so far.
    unsigned Initialisations() const;

    void Start(Controller& controller) override;
    void Reset(Controller& controller) override;
    void HostWrite(Controller& controller, size_t offset, unsigned width) override;
    void Command(Controller& controller, uint16_t command) override;

    // The controller address the firmware writes for a DPRAM offset.
    static uint32_t Address(const ClassicFirmwareSpec& spec, size_t offset);

    // The data objects, once the firmware answered an initialisation (else
    // null). Use with the board's lock held (Controller::Mutex()).
    DataObjects* Objects() { return objects_.get(); }

    // ---- Service engine: faults and events for tests (any thread) ----
    void UpdateFaults(const std::function<void(EngineFaults&)>& change) { faults_.Update(change); }
    EngineFaults Faults() const { return faults_.Get(); }
    // Each is false while no engine runs (before the first answer, after a reset).
    // A fatal error: exception information at 672/676 and in object 240, the
    // FMB_EXCEPTION indication with byte 57 = 255, interrupt 0xB0; requests
    // are refused with 255 until the next initialisation.
    bool InjectFatal(uint32_t info1, uint16_t info2);
    // The DP master falls back to STOP (interrupt 0xD0).
    bool InjectFallback();
    // Any block (indication, stray confirmation, or error in place of a
    // block with `error` set) queued for the host.
    bool InjectBlock(const svc::Block& block);
    std::optional<EngineStatus> Status() const;
    // The requests the firmware took (not those it refused), across restarts.
    RequestLog& Requests() { return requests_; }
    // The segment the running engine uses (its own empty one when none was given).
    std::shared_ptr<segment::Segment> Bus() const;

private:
    void HostWordWritten(Controller& controller);
    void Answer(Controller& controller);
    void ConfigurationRequest(Controller& controller);
    void PublishObjects(Controller& controller, const ClassicFirmwareSpec& spec);
    template <class F>
    bool WithEngine(F&& f) const;

    mutable std::mutex mutex_;   // guards spec_ and initialisations_ for other threads
    ClassicFirmwareSpec spec_;
    unsigned initialisations_ = 0;
    uint32_t lastHostWord_ = 0;
    bool answered_ = false;      // the current initialisation was answered
    unsigned attempt_ = 0;       // moves on with every initialisation
    std::unique_ptr<DataObjects> objects_;
    FaultPlan faults_;
    RequestLog requests_;
    std::unique_ptr<EnginePort> port_;   // the controller, as the engine sees it
    std::unique_ptr<ServiceEngine> engine_;
    std::atomic<Controller*> controller_{nullptr};
};

} // namespace sim::boards
