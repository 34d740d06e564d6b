#include "Simulation/Boards/InterruptLine.h"

#include "Platform/Kernel/Simulation.h"

#include <algorithm>

namespace sim::boards {

std::shared_ptr<InterruptLine> InterruptLine::For(ULONG vector, bool latched)
{
    static std::mutex registryMutex;
    static std::map<ULONG, std::weak_ptr<InterruptLine>> registry;
    std::lock_guard<std::mutex> lock(registryMutex);
    std::shared_ptr<InterruptLine> line = registry[vector].lock();
    if (!line) {
        line = std::make_shared<InterruptLine>(vector, latched);
        registry[vector] = line;
    }
    return line;
}

void InterruptLine::Drive(const void* source, bool asserted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(sources_.begin(), sources_.end(), source);
    const bool rising = asserted && it == sources_.end();
    if (rising)
        sources_.push_back(source);
    else if (!asserted && it != sources_.end())
        sources_.erase(it);
    if (latched_) {
        if (rising)
            plat::kernel::sim::PulseInterrupt(vector_);
        level_ = !sources_.empty();
        return;
    }
    bool level = !sources_.empty();
    if (level != level_) {
        level_ = level;
        plat::kernel::sim::SetInterruptLevel(vector_, level);
    }
}

bool InterruptLine::Asserted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return level_;
}

} // namespace sim::boards
