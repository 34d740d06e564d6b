// Answers of the DTM's channel (scan, set-address and communication events)
// arrive on the event thread; a control queues them here and runs them on
// its window's thread, so its state is only touched there. Post from any
// thread; the window gets kAxQueuedWorkMessage and calls RunQueued.
#pragma once

#include "Platform/Ui/WinUser.h"
#include "Quamber/Framework/CmLock.h"

#include <functional>
#include <vector>

inline constexpr UINT kAxQueuedWorkMessage = WM_APP + 0x51;

class CaxWindowThreadQueue {
public:
    CaxWindowThreadQueue();

    // Queues the work and wakes the window; without a window the work is
    // dropped (the control has closed).
    void Post(HWND window, std::function<void()> work);
    // Runs what is queued, in order; a failing step is traced and the rest
    // run.
    void RunQueued(LPCWSTR classTag);
    // Drops what is queued (the window is going).
    void Clear();

private:
    CCmRef<CCmCriticalSection> m_lock;
    std::vector<std::function<void()>> m_work;
};
