/*
 * MessageLog keeps messages under one mutex, so Show from a worker and Messages or Clear from the
 * dialog's thread cannot interleave; Messages returns a copy.
 */
#include "ControlPanel/Messages.h"

namespace olvane {

void MessageLog::Show(const AppletMessage& message)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_messages.push_back(message);
}

std::vector<AppletMessage> MessageLog::Messages() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages;
}

void MessageLog::Clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_messages.clear();
}

} // namespace olvane
