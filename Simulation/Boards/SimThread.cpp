/*
 * Runs timed actions on one thread. At and After put each action into a map ordered by due time.
 * Run takes out each action that is due and runs it with the mutex released; otherwise it waits on
 * the clock's condition until the earliest due time, a new action, or Stop.
 */
#include "Simulation/Boards/SimThread.h"

#include <thread>

namespace sim::boards {

using plat::clock::Ticks;

SimThread::SimThread() : thread_([this] { Run(); }, "simulated board") {}

SimThread::~SimThread() { Stop(); }

void SimThread::At(Ticks due, std::function<void()> action)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_)
            return;
        actions_.emplace(due, std::move(action));
        // new_ wakes the thread even when the new action is due before the one it is waiting for.
        new_ = true;
    }
    changed_.NotifyAll();
}

void SimThread::After(Ticks delay, std::function<void()> action)
{
    At(plat::clock::DeadlineAfter(delay), std::move(action));
}

void SimThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.NotifyAll();
    // A Stop called from an action on the thread itself can't join that thread.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.clear();
}

bool SimThread::Ready() const
{
    return stop_ || new_ || (!actions_.empty() && actions_.begin()->first <= plat::clock::Now());
}

void SimThread::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        new_ = false;
        if (!actions_.empty() && actions_.begin()->first <= plat::clock::Now()) {
            std::function<void()> action = std::move(actions_.begin()->second);
            actions_.erase(actions_.begin());
            // Unlocked while the action runs, so the action can schedule more work without
            // deadlock.
            lock.unlock();
            action();
            lock.lock();
            continue;
        }
        const Ticks deadline = actions_.empty() ? plat::clock::kForever : actions_.begin()->first;
        changed_.WaitUntil(lock, deadline, [this] { return Ready(); });
    }
}

} // namespace sim::boards
