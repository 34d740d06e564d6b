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
    // Work for later must not hold time still until then.
    if (due > plat::clock::Now())
        entry->second.token.Release();
    changed_ = true;
    cv_.notify_all();
}

void SimThread::After(Ticks delay, std::function<void()> action)
{
    At(plat::clock::DeadlineAfter(delay), std::move(action));
}

void SimThread::SetPoller(std::function<void()> poller)
{
    std::lock_guard<std::mutex> lock(mutex_);
    poller_ = std::move(poller);
}

void SimThread::Wake()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_)
        return;
    wake_ = true;
    wakeTokens_.emplace_back();
    cv_.notify_all();
}

void SimThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.clear();
    wakeTokens_.clear();
}

bool SimThread::Ready() const
{
    return stop_ || wake_ || changed_ || (!actions_.empty() && actions_.begin()->first <= plat::clock::Now());
}

void SimThread::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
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
        if (wake_) {
            wake_ = false;
            std::vector<plat::clock::BusyToken> tokens = std::move(wakeTokens_);
            wakeTokens_.clear();
            std::function<void()> poller = poller_;
            lock.unlock();
            {
                plat::clock::BusyScope busy;
                tokens.clear();
                if (poller)
                    poller();
            }
            lock.lock();
            continue;
        }
        Ticks deadline = actions_.empty() ? plat::clock::kForever : actions_.begin()->first;
        plat::clock::WaitUntil(cv_, lock, deadline, [this] { return Ready(); });
    }
}

} // namespace sim::boards
