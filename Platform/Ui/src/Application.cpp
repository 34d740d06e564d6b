// The Qt application on first use, the GUI thread, requests carried to it
// from other threads, waits that serve them, and the idle message of modal
// loops.
#include "Platform/Ui/src/Application.h"

#include "Platform/Ui/src/Hooks.h"

#include "Platform/Base/Clock.h"
#include "Platform/Ui/src/Window.h"
#include "Platform/Win32/Synch.h"
#include "Platform/Win32/Threads.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace plat::ui {
namespace {

struct Request {
    std::function<void()> work;
    DWORD caller = 0;   // the thread that carried it here and waits
    bool done = false;
};

struct CrossThread {
    std::mutex lock;
    plat::clock::Condition served;
    std::deque<std::shared_ptr<Request>> queue;
    HANDLE pending = nullptr;   // auto-reset event: a request was queued
};

CrossThread& Requests()
{
    static CrossThread* requests = [] {
        auto* r = new CrossThread;
        r->pending = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        return r;
    }();
    return *requests;
}

std::once_flag gStart;
std::thread::id gGuiThread;
// Set once the GUI thread is known (after gGuiThread is written).
std::atomic<bool> gStarted{false};
// The callers of the requests the GUI thread is running now, outermost
// first (a request may wait and serve the next one inside it).
std::vector<DWORD> gServing;
std::vector<HWND> gModalStack;   // dialogs in modal loops, outermost first

// Events posted by the layer to the GUI thread, for PumpEventsUntil.
struct Posted {
    std::mutex lock;
    plat::clock::Condition changed;
    uint64_t count = 0;
};

Posted& ThePosted()
{
    static Posted* posted = new Posted;   // lives as long as the process
    return *posted;
}

// The idle message of modal loops, and the GUI thread's waits in the loop
// for virtual time (after the idle message, which may post more).
void ConnectDispatcher()
{
    auto* dispatcher = QAbstractEventDispatcher::instance(QApplication::instance()->thread());
    if (!dispatcher)
        return;
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, qApp, [] {
        if (!gModalStack.empty())
            RunIdle();
    });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, qApp, [] { detail::GuiLoop().Begin(); });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, qApp, [] { detail::GuiLoop().End(); });
}

} // namespace

void EnsureApplication()
{
    std::call_once(gStart, [] {
        if (!QApplication::instance()) {
            // The application lives until the process ends; a host that
            // brings its own keeps owning it. Qt's own event dispatcher,
            // whose signals mark exactly where the thread blocks in the
            // loop (GLib's dispatches events between them).
            if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
                qputenv("QT_NO_GLIB", "1");
            static int argc = 1;
            static char name[] = "profibus-host";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
            QApplication::setQuitOnLastWindowClosed(false);
        }
        QApplication::setFont(detail::DialogFont());
        gGuiThread = std::this_thread::get_id();
        ConnectDispatcher();
        detail::RegisterControlClasses();
        Requests();
        gStarted.store(true, std::memory_order_release);
    });
}

namespace {

// The GUI thread without making the application: false before it exists.
bool OnKnownGuiThread()
{
    return gStarted.load(std::memory_order_acquire) && std::this_thread::get_id() == gGuiThread;
}

} // namespace

bool IsGuiThread()
{
    EnsureApplication();
    return std::this_thread::get_id() == gGuiThread;
}

namespace detail {

plat::clock::LoopWait& GuiLoop()
{
    static plat::clock::LoopWait* loop = new plat::clock::LoopWait;   // lives as long as the process
    return *loop;
}

void NotePosted()
{
    Posted& posted = ThePosted();
    {
        std::lock_guard<std::mutex> hold(posted.lock);
        ++posted.count;
    }
    posted.changed.NotifyAll();
}

void ServeEventsOrSleep(int milliseconds)
{
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(milliseconds);
    QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void RunOnGuiThread(const std::function<void()>& work)
{
    EnsureApplication();
    if (IsGuiThread()) {
        work();
        return;
    }
    auto request = std::make_shared<Request>();
    request->work = work;
    request->caller = GetCurrentThreadId();
    CrossThread& requests = Requests();
    {
        std::lock_guard<std::mutex> hold(requests.lock);
        requests.queue.push_back(request);
    }
    SetEvent(requests.pending);
    auto queued = std::make_shared<plat::clock::LoopWork>(GuiLoop());
    QMetaObject::invokeMethod(qApp, [queued] { ServeCrossThreadRequests(); }, Qt::QueuedConnection);
    NotePosted();
    std::unique_lock<std::mutex> hold(requests.lock);
    requests.served.Wait(hold, [&] { return request->done; });
}

void EnterModal(HWND dialog) { gModalStack.push_back(dialog); }

void LeaveModal(HWND dialog)
{
    for (auto it = gModalStack.rbegin(); it != gModalStack.rend(); ++it) {
        if (*it == dialog) {
            gModalStack.erase(std::next(it).base());
            return;
        }
    }
}

std::vector<HWND> ModalStack() { return gModalStack; }

} // namespace detail

void CallOnGuiThread(const std::function<void()>& work) { detail::RunOnGuiThread(work); }

int ServeCrossThreadRequests()
{
    if (!IsGuiThread())
        return 0;
    CrossThread& requests = Requests();
    int served = 0;
    for (;;) {
        std::shared_ptr<Request> next;
        {
            std::lock_guard<std::mutex> hold(requests.lock);
            if (requests.queue.empty())
                break;
            next = requests.queue.front();
            requests.queue.pop_front();
        }
        gServing.push_back(next->caller);
        struct Served {
            ~Served() { gServing.pop_back(); }
        } served_;
        next->work();
        ++served;
        {
            std::lock_guard<std::mutex> hold(requests.lock);
            next->done = true;
        }
        requests.served.NotifyAll();
    }
    return served;
}

namespace {

// Serves what is there, then waits as a waiter of the clock for the next
// message or request the layer posts, until `done` or the deadline: time
// moves only while nothing else runs either. Events from outside the layer
// (a socket of Qt's, Qt's own timers) are served within a millisecond of
// real time.
bool PumpInVirtualTime(const std::function<bool()>& done, clock::Ticks deadline)
{
    Posted& posted = ThePosted();
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> hold(posted.lock);
            seen = posted.count;
        }
        QApplication::processEvents(QEventLoop::AllEvents);
        ServeCrossThreadRequests();
        if (done())
            return true;
        if (clock::Now() >= deadline)
            return false;
        std::unique_lock<std::mutex> hold(posted.lock);
        posted.changed.WaitUntil(hold, deadline, std::chrono::milliseconds(1), [&] { return posted.count != seen; });
    }
}

} // namespace

bool IsServingCallOf(DWORD threadId)
{
    if (!OnKnownGuiThread())
        return false;
    return std::find(gServing.begin(), gServing.end(), threadId) != gServing.end();
}

DWORD WaitServicingUi(HANDLE handle, DWORD milliseconds)
{
    // Before the first window call there is no GUI thread and nothing to
    // serve; the wait makes no application.
    if (!OnKnownGuiThread())
        return WaitForSingleObject(handle, milliseconds);
    const clock::Ticks deadline = milliseconds == INFINITE
                                      ? clock::kForever
                                      : clock::DeadlineAfter(clock::Milliseconds(milliseconds));
    for (;;) {
        DWORD remaining = INFINITE;
        if (deadline != clock::kForever) {
            const clock::Ticks left = deadline - clock::Now();
            remaining = left <= 0 ? 0 : static_cast<DWORD>((left + clock::kTicksPerMillisecond - 1) / clock::kTicksPerMillisecond);
        }
        HANDLE handles[2] = {handle, Requests().pending};
        const DWORD result = WaitForMultipleObjects(2, handles, FALSE, remaining);
        if (result == WAIT_OBJECT_0 + 1) {
            ServeCrossThreadRequests();
            continue;
        }
        return result;
    }
}

bool PumpEventsUntil(const std::function<bool()>& done, int milliseconds)
{
    EnsureApplication();
    if (clock::IsVirtual())
        return PumpInVirtualTime(done, clock::DeadlineAfter(clock::Milliseconds(milliseconds)));
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() >= milliseconds)
            return false;
        detail::ServeEventsOrSleep(10);
        ServeCrossThreadRequests();
    }
    return true;
}

void RunIdle()
{
    EnsureApplication();
    const std::vector<HWND> stack = gModalStack;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (IsWindow(*it))
            SendMessageW(*it, WM_KICKIDLE, 0, 0);
    }
}

int RunMessageLoop()
{
    EnsureApplication();
    QApplication::setQuitOnLastWindowClosed(true);
    const int result = QApplication::exec();
    QApplication::setQuitOnLastWindowClosed(false);
    return result;
}

void SetModalLoopListener(std::function<void(HWND window)> listener) { detail::SetModalHook(std::move(listener)); }

} // namespace plat::ui

// Fontconfig (under Qt's font database) keeps caches for the life of the
// process that the leak checker reports at exit; they are not the layer's.
// Here, so every program on the layer (tests and tools) carries it.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
