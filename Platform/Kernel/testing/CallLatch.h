// Holds the threads that run Hold() until the test releases them: run from a
// failure-injection rule's `hold` (Control.h) or a board's register hook, it
// keeps a driver between two of its steps while the test does something else.
#pragma once

#include "Platform/Base/Clock.h"

#include <functional>
#include <mutex>

namespace plat::kernel::testing {

class CallLatch {
public:
    // What the held thread runs: it notes that it came, then waits for Release().
    std::function<void()> Hold()
    {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            entered_ = true;
            changed_.NotifyAll();
            changed_.Wait(lock, [this] { return released_; });
        };
    }
    // Whether a thread came to the latch.
    bool Entered()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.NotifyAll();
    }

private:
    std::mutex mutex_;
    plat::clock::Condition changed_;
    bool entered_ = false;
    bool released_ = false;
};

} // namespace plat::kernel::testing
