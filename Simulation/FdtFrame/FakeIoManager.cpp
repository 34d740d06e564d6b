#include "Simulation/FdtFrame/FakeIoManager.h"

#include <mutex>

namespace fdtframe {

namespace {

std::mutex g_lock;
FakeIoManager* g_current = nullptr;

CCmRef<IdtmIoManager> CurrentManager()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return CCmRef<IdtmIoManager>(g_current);
}

} // namespace

void FakeIoManager::Startup()
{
    ++m_startups;
    const HRESULT failure = m_startupFailure.exchange(S_OK);
    if (FAILED(failure))
        throw CCmCodeException(failure);
    m_started = true;
}

CCmArray<CCmString> FakeIoManager::GetBoardNames() const
{
    CCmArray<CCmString> names;
    for (const auto& board : m_boards)
        names.Append(CCmString(board.c_str(), static_cast<ULONG>(board.size())));
    return names;
}

void FakeIoManager::Shutdown()
{
    ++m_shutdowns;
    m_started = false;
}

FakeIoManagerScope::FakeIoManagerScope(CCmRef<FakeIoManager> manager) : m_manager(manager)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_current = m_manager.Get();
    }
    CMain::SetIoManagerFactory(&CurrentManager);
}

FakeIoManagerScope::~FakeIoManagerScope()
{
    CMain::SetIoManagerFactory(nullptr);
    std::lock_guard<std::mutex> guard(g_lock);
    g_current = nullptr;
}

} // namespace fdtframe
