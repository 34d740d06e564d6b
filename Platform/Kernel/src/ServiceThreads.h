// The one engine behind the kernel's service threads: the DPC processors,
// the timer thread, the interrupt thread and the system worker threads. It
// owns the threads (started on first use, up to a limit), one lock over the
// service's state with its conditions, the stop, and idle and drain by
// waiting on a condition. A service derives from it and gives only its loop
// body: whether work is ready, taking it, running it without the lock and
// finishing it.
#pragma once

#include "Platform/Kernel/src/Internal.h"

#include "Platform/Base/Clock.h"

#include <optional>

namespace plat::kernel::detail {

template <class Item>
class ServiceThreads {
public:
    // `name`: what the threads are called in the clock's diagnosis.
    ServiceThreads(const char* name, unsigned maxThreads) : name_(name), maxThreads_(maxThreads) {}
    virtual ~ServiceThreads() = default;
    ServiceThreads(const ServiceThreads&) = delete;
    ServiceThreads& operator=(const ServiceThreads&) = delete;

    std::mutex& Mutex() { return mutex_; }

    // With the lock held, after work was added: wakes a waiting thread, and
    // starts one when fewer wait than `backlog` items and the limit allows.
    void WakeLocked(size_t backlog = 1)
    {
        if (stopping_)
            return;
        if (waiting_ < backlog && threads_.size() < maxThreads_)
            threads_.emplace_back([this] { Loop(); }, name_);
        work_.NotifyOne();
    }

    // With the lock held: makes every thread look at its state again.
    void WakeAllLocked() { work_.NotifyAll(); }

    void SetMaxThreads(unsigned maxThreads)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        maxThreads_ = maxThreads == 0 ? 1 : maxThreads;
    }

    bool StartedLocked() const { return !threads_.empty(); }
    unsigned MaxThreadsLocked() const { return maxThreads_; }
    unsigned RunningLocked() const { return running_; }

    // Nothing queued and nothing running.
    bool Idle()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return IdleLocked();
    }
    bool IdleLocked() { return running_ == 0 && !HasWork(); }

    // Waits (not counted as kernel activity) until the service is idle.
    void Drain()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        WaitLocked(lock, [this] { return IdleLocked(); });
    }

    // Waits on the service's state: `done` is looked at again whenever a
    // piece of work finishes or work is dropped.
    template <class Pred>
    void WaitLocked(std::unique_lock<std::mutex>& lock, Pred done)
    {
        WaitSuspend suspend;
        finished_.Wait(lock, done);
    }

    // With the lock held: work was dropped or changed without running.
    void ChangedLocked() { finished_.NotifyAll(); }

    // Ends the threads (work under way finishes first), then drops what is
    // still queued (Discard). Not from one of the service's own threads.
    void Stop()
    {
        std::vector<clock::Thread> threads;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            work_.NotifyAll();
            threads.swap(threads_);
        }
        for (auto& t : threads)
            t.join();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            Discard();
            stopping_ = false;
            waiting_ = 0;
            finished_.NotifyAll();
        }
        NotifyIdleWaiters();
    }

    // Runs a piece of work the caller took on the calling thread, as the
    // service's threads do; the lock is held on entry and on return.
    void RunLocked(std::unique_lock<std::mutex>& lock, Item& item)
    {
        ++running_;
        lock.unlock();
        Run(item);
        lock.lock();
        --running_;
        Finish(item);
        finished_.NotifyAll();
        // Under the lock: an idle waiter that sees this service idle also
        // sees that something ended while it looked at the others (the
        // work may have queued work for a service it looked at before).
        NotifyIdleWaiters();
        lock.unlock();
        AfterRun();
        lock.lock();
    }

protected:
    // ---- The loop body; all with the lock held except Run ----
    // Work can be taken now (also asked inside the wait).
    virtual bool Ready() = 0;
    // Work is queued, whether or not it can be taken now (for idle).
    virtual bool HasWork() { return Ready(); }
    // When the service looks again without being woken (a time of plat::clock).
    virtual clock::Ticks WakeAt() { return clock::kForever; }
    // Takes the next piece of work; nothing when a step was done under the
    // lock alone or nothing is there after all.
    virtual std::optional<Item> Take() = 0;
    virtual void Run(Item& item) = 0;
    virtual void Finish(Item&) {}
    // After the threads ended: drops what is still queued.
    virtual void Discard() {}

    // Without the lock, after a piece of work finished on this thread.
    virtual void AfterRun() {}

    bool StoppingLocked() const { return stopping_; }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++waiting_;
            auto ready = [this] { return stopping_ || Ready(); };
            work_.WaitUntil(lock, WakeAt(), ready);
            --waiting_;
            if (stopping_)
                return;
            if (std::optional<Item> item = Take())
                RunLocked(lock, *item);
        }
    }

    std::mutex mutex_;
    clock::Condition work_;       // work for the threads
    clock::Condition finished_;   // a piece of work ended or was dropped
    std::vector<clock::Thread> threads_;
    const char* const name_;
    unsigned maxThreads_;
    unsigned waiting_ = 0;
    unsigned running_ = 0;
    bool stopping_ = false;
};

} // namespace plat::kernel::detail
