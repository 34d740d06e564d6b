// The firmware a controller runs once its bootblock has handed over. The
// controller calls it with the board's lock held, in the thread of the host
// write that caused the call or on the board's sim thread; it must not
// block. Later firmware kinds (service engine, analyzer, download targets)
// plug in here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::boards {

class Controller;

class Firmware {
public:
    virtual ~Firmware() = default;
    // The host wrote the ready pattern while the bootblock ran.
    virtual void Start(Controller& controller) = 0;
    // The controller was put into reset.
    virtual void Reset(Controller& controller) = 0;
    // The host wrote [offset, offset + width) of the DPRAM while the firmware runs.
    virtual void HostWrite(Controller& controller, size_t offset, unsigned width) = 0;
    // The host raised its interrupt to the controller with this command word.
    virtual void Command(Controller& controller, uint16_t command) = 0;
};

} // namespace sim::boards
