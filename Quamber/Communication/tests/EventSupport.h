// Tests' wait for the event thread: returns once every event fired before
// has been executed (at once when no event thread runs).
#pragma once

#include "Quamber/Communication/EvManager.h"

#include <future>

namespace evtest {

inline void DrainEventThread()
{
    CCmRef<CevManager> manager = CevManager::GetInstance();
    if (!manager)
        return;
    struct Marker : CevEvent {
        std::promise<void> done;
        void Execute() override { done.set_value(); }
    };
    CCmRef<Marker> marker(new Marker);
    std::future<void> done = marker->done.get_future();
    manager->Fire(CCmRef<CevEvent>(marker.Get()));
    done.wait();
}

} // namespace evtest
