// A board's controller as the firmware that runs on it sees it.
#pragma once

#include "Simulation/Boards/Board.h"
#include "Simulation/Boards/Controller.h"
#include "Simulation/Boards/EnginePort.h"

namespace sim::boards {

class ControllerPort : public ProtocolPort {
public:
    explicit ControllerPort(Controller& controller) : controller_(controller) {}
    plat::kernel::sim::MemoryWindow& Dpram() override { return controller_.Dpram(); }
    void Schedule(plat::clock::Ticks delay, std::function<void()> action) override
    {
        controller_.Schedule(delay, [action = std::move(action)](Controller&) { action(); });
    }
    void RaiseInterrupt(uint16_t type) override { controller_.RaiseInterrupt(type); }
    std::recursive_mutex& Mutex() override { return controller_.Mutex(); }
    void Changed() override { controller_.Owner().UpdateLineLocked(); }

private:
    Controller& controller_;
};

} // namespace sim::boards
