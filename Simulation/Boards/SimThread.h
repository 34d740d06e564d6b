// The thread a simulated board does its time-driven work on: actions due at
// a time of plat::clock. Work queued for now holds a busy token until it
// ran, so virtual time does not move past it; every action runs inside a
// BusyScope.
#pragma once

#include "Platform/Base/Clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sim::boards {

class SimThread {
public:
    SimThread();
    ~SimThread();
    SimThread(const SimThread&) = delete;
    SimThread& operator=(const SimThread&) = delete;

    // Runs `action` on the thread once plat::clock reaches `due`.
    void At(plat::clock::Ticks due, std::function<void()> action);
    void After(plat::clock::Ticks delay, std::function<void()> action);
    // Ends the thread; queued work is dropped. Later calls are ignored.
    void Stop();

private:
    struct Entry {
        std::function<void()> action;
        plat::clock::BusyToken token;
    };
    void Run();
    bool Ready() const;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<plat::clock::Ticks, Entry> actions_;
    std::vector<plat::clock::BusyToken> changeTokens_;   // new deadlines not yet waited for
    bool changed_ = false;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace sim::boards
