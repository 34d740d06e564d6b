// What the classic firmware's service engine needs of the hardware it runs
// on: the DPRAM it serves through, its time-driven work and interrupts to
// the host. A DPRAM board's controller is one; a node of the simulated
// Ethernet gateway, which hosts the same engine, another.
#pragma once

#include "Platform/Base/Clock.h"
#include "Platform/Kernel/Simulation.h"

#include <cstdint>
#include <functional>
#include <mutex>

namespace sim::boards {

class EnginePort {
public:
    virtual ~EnginePort() = default;
    virtual plat::kernel::sim::MemoryWindow& Dpram() = 0;
    // Runs `action` after `delay` with the hardware's lock held, unless the
    // hardware was reset meanwhile.
    virtual void Schedule(plat::clock::Ticks delay, std::function<void()> action) = 0;
    virtual void RaiseInterrupt(uint16_t type) = 0;
};

// What the protocol firmware needs beyond that: the lock its work runs
// under, and a word when work started from outside (an injection) changed
// something the hardware passes on. A board's controller is one; a USB
// adapter, which carries the firmware's memory over bulk messages, another.
class ProtocolPort : public EnginePort {
public:
    virtual std::recursive_mutex& Mutex() = 0;
    virtual void Changed() {}
};

} // namespace sim::boards
