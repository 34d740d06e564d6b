// The I/O side of the DTM's runtime as the tests script it: an I/O manager
// with named boards that records its start-ups and shut-downs and can be
// made to fail. FakeIoManagerScope makes the runtime take it.
#pragma once

#include "Quamber/Core/Runtime.h"

#include <atomic>
#include <string>
#include <vector>

namespace fdtframe {

class FakeIoManager : public CCmObject, public IdtmIoManager {
public:
    explicit FakeIoManager(std::vector<std::u16string> boards = {u"Board0"}) : m_boards(std::move(boards)) {}

    void Startup() override;
    void Shutdown() override;
    bool IsWorkerThread() const override { return false; }
    CCmArray<CCmString> GetBoardNames() const override;

    const std::vector<std::u16string>& Boards() const { return m_boards; }
    bool IsStarted() const { return m_started; }
    int Startups() const { return m_startups; }
    int Shutdowns() const { return m_shutdowns; }
    // The next Startup throws this code (S_OK: it works).
    void FailStartup(HRESULT code) { m_startupFailure = code; }

private:
    std::vector<std::u16string> m_boards;
    std::atomic<bool> m_started{false};
    std::atomic<int> m_startups{0};
    std::atomic<int> m_shutdowns{0};
    std::atomic<HRESULT> m_startupFailure{S_OK};
};

// While it lives, every start of the runtime's services takes the manager
// (the same one each time); afterwards the runtime's own again.
class FakeIoManagerScope {
public:
    explicit FakeIoManagerScope(CCmRef<FakeIoManager> manager);
    ~FakeIoManagerScope();
    FakeIoManagerScope(const FakeIoManagerScope&) = delete;
    FakeIoManagerScope& operator=(const FakeIoManagerScope&) = delete;

    FakeIoManager& Manager() { return *m_manager; }

private:
    CCmRef<FakeIoManager> m_manager;
};

} // namespace fdtframe
