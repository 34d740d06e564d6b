/*
 * Stands in for vesk_channel_close and vesk_handshake_process by appending each channel number to
 * one shared ProtocolCalls. One mutex guards every access, so RecordedProtocolCalls can hand back
 * a copy while the driver records. ClearProtocolCalls resets both lists.
 */
#include "Drivers/Ristel/tests/ProtocolRecorder.h"

#include "Drivers/Ristel/Vesk.h"

#include <mutex>

namespace ristel {
namespace {

std::mutex& RecorderMutex()
{
    static std::mutex mutex;
    return mutex;
}

testing::ProtocolCalls& Calls()
{
    static testing::ProtocolCalls calls;
    return calls;
}

} // namespace

void vesk_channel_close(ULONG channel)
{
    std::lock_guard<std::mutex> lock(RecorderMutex());
    Calls().closed.push_back(channel);
}

void vesk_handshake_process(ULONG channel)
{
    std::lock_guard<std::mutex> lock(RecorderMutex());
    Calls().handshakes.push_back(channel);
}

namespace testing {

ProtocolCalls RecordedProtocolCalls()
{
    std::lock_guard<std::mutex> lock(RecorderMutex());
    return Calls();
}

void ClearProtocolCalls()
{
    std::lock_guard<std::mutex> lock(RecorderMutex());
    Calls() = ProtocolCalls{};
}

} // namespace testing
} // namespace ristel
