/*
 * Keeps a mutex-guarded list of recorded calls and a condition that Record signals, so a test
 * thread can wait for calls made on other threads. Lookups match on the method name alone, not on
 * the interface.
 */
#include "Simulation/FdtFrame/FrameLog.h"

#include "Platform/Base/Clock.h"

#include <algorithm>

namespace fdtframe {

void FrameLog::Record(FrameCall call)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(std::move(call));
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    m_changed.NotifyAll();
}

std::vector<FrameCall> FrameLog::Calls() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

std::vector<FrameCall> FrameLog::CallsOf(std::string_view method) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<FrameCall> calls;
    for (const auto& call : m_calls)
        if (call.method == method)
            calls.push_back(call);
    return calls;
}

size_t FrameLog::Count(std::string_view method) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<size_t>(
        std::count_if(m_calls.begin(), m_calls.end(), [&](const FrameCall& call) { return call.method == method; }));
}

std::vector<std::string> FrameLog::Methods() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> methods;
    for (const auto& call : m_calls)
        methods.push_back(call.method);
    return methods;
}

void FrameLog::Clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.clear();
}

bool FrameLog::WaitFor(std::string_view method, size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Counts every matching call since the last Clear, including those recorded before WaitFor
    // began; e.g. two earlier LogEvent calls satisfy a wait for count 2 at once.
    return m_changed.WaitForReal(guard, timeout, [&] {
        return static_cast<size_t>(std::count_if(m_calls.begin(), m_calls.end(),
                                                 [&](const FrameCall& call) { return call.method == method; })) >=
               count;
    });
}

} // namespace fdtframe
