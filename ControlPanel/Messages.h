// Where the core's messages to the person go. The main dialog shows each as
// a message box (from the worker thread, as the applet always has); a
// headless caller keeps them in a MessageLog.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <mutex>
#include <string>
#include <vector>

namespace olvane {

struct AppletMessage {
    UINT stringId;          // AppletStrings.h
    std::u16string text;    // the string with its values filled in
};

class MessageSink {
public:
    virtual ~MessageSink() = default;
    // Called on whichever thread the core runs on (the dialog's or a worker's).
    virtual void Show(const AppletMessage& message) = 0;
};

// Keeps the messages in order; safe from any thread.
class MessageLog : public MessageSink {
public:
    void Show(const AppletMessage& message) override;
    std::vector<AppletMessage> Messages() const;
    void Clear();

private:
    mutable std::mutex m_lock;
    std::vector<AppletMessage> m_messages;
};

} // namespace olvane
