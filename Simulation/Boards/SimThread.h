// The thread a simulated board does its time-driven work on: actions due at
// a time of plat::clock. The thread takes part in virtual time: it waits for
// its next action as a waiter of the clock, and a new action hands it work.
#pragma once

#include "Platform/Base/Clock.h"

#include <functional>
#include <map>
#include <mutex>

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
    void Run();
    bool Ready() const;

    mutable std::mutex mutex_;
    plat::clock::Condition changed_;
    std::multimap<plat::clock::Ticks, std::function<void()>> actions_;
    bool new_ = false;   // a new action since the thread last looked
    bool stop_ = false;
    plat::clock::Thread thread_;
};

} // namespace sim::boards
