#include "Simulation/Boards/SimThread.h"

namespace sim::boards {

using plat::clock::Ticks;

SimThread::SimThread() : thread_([this] { Run(); }) {}

SimThread::~SimThread() { Stop(); }

void SimThread::At(Ticks due, std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_)
        return;
    auto entry = actions_.emplace(due, Entry{std::move(action), plat::clock::BusyToken()});
    // Work for later must not hold time still until then, only until the
    // thread waits for its new deadline (else time could jump past it).
    if (due > plat::clock::Now()) {
        entry->second.token.Release();
        changeTokens_.emplace_back();
    }
    changed_ = true;
    cv_.notify_all();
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
        cv_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        plat::clock::BlockedScope blocked;
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.clear();
    changeTokens_.clear();
}

bool SimThread::Ready() const
{
    return stop_ || changed_ || (!actions_.empty() && actions_.begin()->first <= plat::clock::Now());
}

void SimThread::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Held while the thread is not waiting: time must not jump while it has
    // yet to look at its queue again.
    plat::clock::BusyToken awake;
    while (!stop_) {
        changed_ = false;
        if (!actions_.empty() && actions_.begin()->first <= plat::clock::Now()) {
            Entry entry = std::move(actions_.begin()->second);
            actions_.erase(actions_.begin());
            lock.unlock();
            {
                plat::clock::BusyScope busy;
                entry.token.Release();
                entry.action();
            }
            lock.lock();
            continue;
        }
        Ticks deadline = actions_.empty() ? plat::clock::kForever : actions_.begin()->first;
        // The predicate runs once the wait counts as a waiter with its
        // deadline. Time is held again before the wait ends: between leaving
        // the clock's waiters and running a due action, time must not jump
        // to another waiter's deadline.
        plat::clock::WaitUntil(cv_, lock, deadline, [this, &awake] {
            if (Ready()) {
                awake = plat::clock::BusyToken();
                return true;
            }
            awake.Release();
            changeTokens_.clear();
            return false;
        });
        awake = plat::clock::BusyToken();
    }
}

} // namespace sim::boards
