// The layer's application and thread model.
//
// - The first use of any window call creates a Qt application when the host
//   process has none; the layer never owns or ends a host's application.
//   The thread that makes that first call is the GUI thread: every window
//   lives there.
// - Calls that need a window from another thread (SendMessage, MessageBox)
//   are carried to the GUI thread and the caller waits. The GUI thread
//   serves them from its event loop, or, while it blocks in a wait of its
//   own, from WaitServicingUi.
// - Modal loops go idle like MFC's: each time a modal dialog's loop runs out
//   of work, the dialog gets WM_KICKIDLE once.
#pragma once

#include "Platform/Ui/WinUser.h"

#include <functional>
#include <string>

namespace plat::ui {

// Creates the Qt application on first use (see above). Safe to call often.
void EnsureApplication();
bool IsGuiThread();

// Waits for `handle` (a Win32 layer thread or event handle) like
// WaitForSingleObject, and meanwhile serves requests that other threads
// carried to this (GUI) thread: their message boxes and sent messages. It
// never takes user input, so no command can start while it waits.
// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED. Any thread may call it; only
// the GUI thread has requests to serve (before the first window call there
// is none, and the wait makes no application).
DWORD WaitServicingUi(HANDLE handle, DWORD milliseconds);

// True while the calling thread runs, at any depth, a request that the
// thread `threadId` (GetCurrentThreadId) carried to it and still waits
// for: that thread cannot go on before the request returns, so whoever runs
// it must not wait for that thread. Always false off the GUI thread.
bool IsServingCallOf(DWORD threadId);

// Runs `work` on the GUI thread and waits for it, as a call into a
// single-threaded apartment is carried to the apartment's thread: at once on
// the GUI thread, else served there like a sent message.
void CallOnGuiThread(const std::function<void()>& work);

// Serves every request carried to the GUI thread now; the count served.
int ServeCrossThreadRequests();

// Runs the GUI thread's event loop until `done` returns true (checked after
// each batch of events) or `milliseconds` pass; true when done. For tools
// and tests that wait for something the event loop brings. In virtual time
// the milliseconds are the clock's, and between batches the thread waits as
// a waiter of the clock for the next message or request posted to it.
bool PumpEventsUntil(const std::function<bool()>& done, int milliseconds);

// Sends WM_KICKIDLE to every dialog in a modal loop now (innermost first),
// as its loop does when it goes idle.
void RunIdle();

// A person's run of the event loop for tools: returns when the last
// top-level window closes.
int RunMessageLoop();

// For tools that run unattended: called on the GUI thread each time a modal
// loop starts, with its window (shown), before the loop takes its first
// message; an empty function removes it. Tests script modal loops with
// testing::ModalScript, which takes this place while it lives.
void SetModalLoopListener(std::function<void(HWND window)> listener);

} // namespace plat::ui
