// The classic firmware behind the DPRAM controller interface, as far as the
// controller's start goes: the ready handshake (header filled, then the
// complement of the pattern), the controller id, the address translation,
// configuration mode on the host's request, and taking commands. The same
// sequence is accepted again without a reset (re-initialisation). Faults
// for tests: silent initialisations, a wrong controller id, an error byte or
// silence at the configuration-mode request, and answer delays.
#pragma once

#include "Platform/Base/Clock.h"
#include "Simulation/Boards/ClassicLayout.h"
#include "Simulation/Boards/DataObjects.h"
#include "Simulation/Boards/Firmware.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

private:
    void HostWordWritten(Controller& controller);
    void Answer(Controller& controller);
    void ConfigurationRequest(Controller& controller);
    void PublishObjects(Controller& controller, const ClassicFirmwareSpec& spec);

    mutable std::mutex mutex_;   // guards spec_ and initialisations_ for other threads
    ClassicFirmwareSpec spec_;
    unsigned initialisations_ = 0;
    uint32_t lastHostWord_ = 0;
    bool answered_ = false;      // the current initialisation was answered
    unsigned attempt_ = 0;       // moves on with every initialisation
    std::unique_ptr<DataObjects> objects_;
};

} // namespace sim::boards
