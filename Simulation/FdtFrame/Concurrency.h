// Runs actions on threads of their own, released together, and waits for
// all of them: the concurrency driver of the test frame.
#pragma once

#include "Platform/Base/Clock.h"

#include <functional>
#include <latch>
#include <vector>

namespace fdtframe {

inline void RunTogether(const std::vector<std::function<void()>>& actions)
{
    std::latch start(static_cast<std::ptrdiff_t>(actions.size()));
    std::vector<plat::clock::Thread> threads;
    threads.reserve(actions.size());
    for (const auto& action : actions)
        threads.emplace_back([&start, &action] {
            start.arrive_and_wait();
            action();
        });
    for (auto& thread : threads)
        thread.join();
}

} // namespace fdtframe
