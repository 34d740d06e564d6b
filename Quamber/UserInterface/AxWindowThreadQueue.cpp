/*
 * Queues work from any thread under a lock and runs it later on the window's thread, posting one
 * wake-up message per empty-to-nonempty change.
 */
#include "Quamber/UserInterface/AxWindowThreadQueue.h"

#include "Quamber/UserInterface/AxGuiServices.h"

CaxWindowThreadQueue::CaxWindowThreadQueue() : m_lock(new CCmCriticalSection) {}

void CaxWindowThreadQueue::Post(HWND window, std::function<void()> work)
{
    if (!window)
        return;
    bool wake = false;
    {
        CCmScopedLock guard(m_lock);
        wake = m_work.empty();
        m_work.push_back(std::move(work));
    }
    // One wake-up covers everything queued before it runs.
    if (wake)
        ::PostMessageW(window, kAxQueuedWorkMessage, 0, 0);
}

void CaxWindowThreadQueue::RunQueued(LPCWSTR classTag)
{
    std::vector<std::function<void()>> work;
    {
        CCmScopedLock guard(m_lock);
        // Swapped out under the lock and run outside it, so a step can Post again without
        // deadlocking.
        work.swap(m_work);
    }
    for (auto& step : work)
        AxSwallow(classTag, u"RunQueued", step);
}

void CaxWindowThreadQueue::Clear()
{
    CCmScopedLock guard(m_lock);
    m_work.clear();
}
