// The test frame's record of every call the DTM made into the frame and
// into the fakes: interface, method, arguments, the calling thread and the
// XML passed. Safe to use from any thread.
#pragma once

#include "Platform/Base/Clock.h"
#include "Platform/Base/WinTypes.h"

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fdtframe {

struct FrameCall {
    std::string interfaceName;
    std::string method;
    std::vector<std::u16string> arguments;
    DWORD threadId = 0;
    // The XML document of the call, empty when it passes none.
    std::u16string xml;
};

class FrameLog {
public:
    void Record(FrameCall call);
    std::vector<FrameCall> Calls() const;
    std::vector<FrameCall> CallsOf(std::string_view method) const;
    size_t Count(std::string_view method) const;
    // The methods called, in order.
    std::vector<std::string> Methods() const;
    void Clear();
    // Waits until method has been called count times in all; false when
    // that does not happen within the time-out (for deliveries from the
    // DTM's event thread).
    bool WaitFor(std::string_view method, size_t count,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    mutable std::mutex m_lock;
    mutable plat::clock::Condition m_changed;
    std::vector<FrameCall> m_calls;
};

} // namespace fdtframe
