// Inside the layer: running work on the GUI thread and the stack of modal
// loops that the idle message goes to.
#pragma once

#include "Platform/Ui/UiThread.h"

#include "Platform/Base/Clock.h"

#include <functional>
#include <vector>

namespace plat::ui::detail {

// Runs `work` on the GUI thread: at once on it, else queued there while the
// caller waits (served by the event loop or WaitServicingUi).
void RunOnGuiThread(const std::function<void()>& work);

// The GUI thread's waits in Qt's event loop, for virtual time: work posted
// to the loop (a clock::LoopWork that lives as long as the posted event)
// holds time while the thread waits there.
plat::clock::LoopWait& GuiLoop();
// After a message or request was posted to the GUI thread: wakes a thread
// that pumps events in virtual time (PumpEventsUntil).
void NotePosted();
// In real time on the GUI thread: serves the events there are, or sleeps
// until the next one arrives, at most `milliseconds`. (Qt's processEvents
// with a time limit never sleeps, so a loop around it would spin.)
void ServeEventsOrSleep(int milliseconds);

void EnterModal(HWND dialog);
void LeaveModal(HWND dialog);
std::vector<HWND> ModalStack();

// Registers the built-in control classes (Controls.cpp); once, at start.
void RegisterControlClasses();
// The browser host class "AtlAxWin140" (Browser.cpp).
void RegisterBrowserClass();
// The dialog class "#32770" (Dialog.cpp).
void RegisterDialogClass();

} // namespace plat::ui::detail
