/*
 * Implements the application object's slot table, message routing, driver restart and
 * worker-thread launches. Each Start call clears the shared result, then runs its job on a new
 * thread that stores its result in the atomic m_workerResult, which the dialog reads once the
 * thread has ended. Workers ask for a redraw through SignalRefreshAndWait, which pairs two
 * auto-reset events with the dialog's progress loop. Messages go to the installed sink, or to the
 * object's own log when no sink is set.
 */
#include "ControlPanel/OlvaneApp.h"

#include "ControlPanel/AppletStrings.h"
#include "Platform/Base/Format.h"
#include "Platform/Win32/Synch.h"
#include "Platform/Win32/Threads.h"

#include <atomic>

namespace olvane {
namespace {

// The most recently constructed object; a destructor clears it only while it still points at that
// object.
std::atomic<COlvaneApp*> g_current{nullptr};

// Handed to the scan thread, which takes ownership and deletes it when its work ends.
struct ScanJob {
    COlvaneApp* app;
    ProgressText* status;
};

} // namespace

void ProgressText::Set(std::u16string_view text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The text is cut to 599 UTF-16 units under the lock, so the dialog never reads a half-written
    // text.
    m_text.assign(text.substr(0, kCapacity));
}

std::u16string ProgressText::Get() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_text;
}

COlvaneApp::COlvaneApp()
    : m_services{DriverService(u"Nesbor", u"", u"PROFIBUS Protocol Driver (Corvane)"),
                 DriverService(u"Tavlon", u"", u"PROFIBUS V5 Hardware Driver (Corvane)"),
                 DriverService(u"Sulmek", u"", u"PROFIBUS PnP Hardware Driver (Corvane)"),
                 DriverService(u"Ristel", u"", u"PROFIBUS V6 Hardware Driver (Corvane)"),
                 DriverService(u"KOLMAusb", u"", u"PROFIBUS USB Hardware Driver (Corvane)")},
      m_refreshEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_doneEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
    g_current = this;
}

COlvaneApp::~COlvaneApp()
{
    COlvaneApp* self = this;
    // The compare-exchange leaves a newer object in place: if B was made after A, destroying A
    // keeps B current.
    g_current.compare_exchange_strong(self, nullptr);
    ClearNodes();
    CloseHandle(m_refreshEvent);
    CloseHandle(m_doneEvent);
}

COlvaneApp* COlvaneApp::Current() { return g_current; }

void COlvaneApp::SetMessageSink(MessageSink* sink) { m_sink = sink; }

void COlvaneApp::ShowMessage(UINT stringId, const std::u16string& text)
{
    const AppletMessage message{stringId, text};
    // With no sink set, the message is kept in the object's own log.
    if (m_sink)
        m_sink->Show(message);
    else
        m_log.Show(message);
}

CKolmaNode* COlvaneApp::Node(int slot) const
{
    // Out-of-range slots, such as -1 from FindFreeSlot, give null instead of indexing the array.
    return slot >= 0 && slot < kSlotCount ? m_nodes[static_cast<size_t>(slot)].get() : nullptr;
}

void COlvaneApp::SetNode(int slot, std::unique_ptr<CKolmaNode> node)
{
    if (slot >= 0 && slot < kSlotCount)
        m_nodes[static_cast<size_t>(slot)] = std::move(node);
}

std::unique_ptr<CKolmaNode> COlvaneApp::TakeNode(int slot)
{
    if (slot < 0 || slot >= kSlotCount)
        return nullptr;
    // Moves ownership out and leaves the slot empty.
    return std::move(m_nodes[static_cast<size_t>(slot)]);
}

void COlvaneApp::ClearNodes()
{
    for (auto& node : m_nodes)
        node.reset();
}

int COlvaneApp::FindFreeSlot() const
{
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (!m_nodes[static_cast<size_t>(slot)])
            return slot;
    }
    return -1;
}

int COlvaneApp::FindFreeSlot(DWORD operationMode) const
{
    const int slot = FindFreeSlot();
    // Only the lowest free slot is tried: with slots 0-11 full and slot 12 free,
    // OPERATION_MODE_RISTEL_MASTER gets -1 and any other mode gets 12.
    if (operationMode != OPERATION_MODE_RISTEL_MASTER || slot < kV6BoardSlots)
        return slot;
    return -1;
}

bool COlvaneApp::SlotServesMode(int slot, DWORD operationMode)
{
    return slot >= 0 && slot < kSlotCount && (operationMode != OPERATION_MODE_RISTEL_MASTER || slot < kV6BoardSlots);
}

// ---- drivers ----

bool COlvaneApp::ReportDriverResult(size_t index, DWORD error, UINT failureText)
{
    // The failure text is formatted with the service name and the Win32 error code.
    if (error != ERROR_SUCCESS)
        ShowMessage(failureText, plat::Format(AppletString(failureText), m_services[index].ServiceName(), error).text);
    return error == ERROR_SUCCESS;
}

bool COlvaneApp::StopDriver(size_t index)
{
    return ReportDriverResult(index, m_services[index].Stop(), IDS_DRIVER_NOT_STOPPED);
}

bool COlvaneApp::StartDriver(size_t index)
{
    return ReportDriverResult(index, m_services[index].Start(), IDS_DRIVER_NOT_STARTED);
}

bool COlvaneApp::RestartDrivers()
{
    bool ok = true;
    // Each call comes before && ok, so every stop and start is attempted even after an earlier one
    // failed; the PnP and USB drivers are not touched.
    for (size_t index : {kProtocolDriver, kV5Driver, kV6Driver})
        ok = StopDriver(index) && ok;
    for (size_t index : {kV6Driver, kV5Driver, kProtocolDriver})
        ok = StartDriver(index) && ok;
    return ok;
}

// ---- refresh handshake and workers ----

void COlvaneApp::SignalRefreshAndWait()
{
    // Clearing the done event first means an earlier answer left set cannot end this wait; both
    // events reset themselves when a wait takes them.
    ResetEvent(m_doneEvent);
    SetEvent(m_refreshEvent);
    WaitForSingleObject(m_doneEvent, INFINITE);
}

HANDLE COlvaneApp::StartApply()
{
    // Cleared before the thread starts so a caller cannot see the previous worker's result; the
    // thread writes its own once the job returns.
    m_workerResult = 0;
    return CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
        auto* app = static_cast<COlvaneApp*>(p);
        app->m_workerResult = app->ApplyConfiguration();
        return 0;
    }, this, 0, nullptr);
}

HANDLE COlvaneApp::StartProbe()
{
    m_workerResult = 0;
    return CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
        auto* app = static_cast<COlvaneApp*>(p);
        app->m_workerResult = app->ProbeAllNodes();
        return 0;
    }, this, 0, nullptr);
}

HANDLE COlvaneApp::StartScan(ProgressText& status)
{
    m_workerResult = 0;
    // Held by a unique_ptr until the thread exists: released to the thread on success, deleted
    // here when CreateThread fails and null is returned.
    auto job = std::make_unique<ScanJob>(ScanJob{this, &status});
    HANDLE thread = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
        std::unique_ptr<ScanJob> job(static_cast<ScanJob*>(p));
        // The scan's true or false is stored as 1 or 0.
        job->app->m_workerResult = job->app->ScanForBoards(*job->status) ? 1 : 0;
        return 0;
    }, job.get(), 0, nullptr);
    if (thread)
        job.release();
    return thread;
}

} // namespace olvane
