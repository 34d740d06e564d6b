#include "ControlPanel/testing/RefreshResponder.h"

#include "Platform/Win32/Synch.h"

namespace olvane::testing {
namespace {
constexpr DWORD kRoundMilliseconds = 1000;
} // namespace

RefreshResponder::RefreshResponder(COlvaneApp& app, std::function<void()> redraw)
    : m_app(app), m_redraw(std::move(redraw))
{
}

int RefreshResponder::RunUntilEnded(HANDLE worker)
{
    int answered = 0;
    while (WaitForSingleObject(worker, kRoundMilliseconds) == WAIT_TIMEOUT) {
        if (WaitForSingleObject(m_app.RefreshEvent(), 0) != WAIT_OBJECT_0)
            continue;
        if (m_redraw)
            m_redraw();
        ++answered;
        SetEvent(m_app.DoneEvent());
    }
    CloseHandle(worker);
    return answered;
}

std::vector<TableEntry> TableOf(const COlvaneApp& app)
{
    std::vector<TableEntry> entries;
    for (int slot = 0; slot < COlvaneApp::kSlotCount; ++slot) {
        if (const CKolmaNode* node = app.Node(slot))
            entries.push_back({slot, node->GetName(), node->GetTypeId(), node->GetState()});
    }
    return entries;
}

} // namespace olvane::testing
