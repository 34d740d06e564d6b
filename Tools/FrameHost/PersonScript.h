// What a person does with a control in the frame host, for runs where nobody
// can (the offscreen platform): the steps go through the control's own
// windows as clicks would.
#pragma once

#include "Platform/Ui/WinUser.h"

#include <optional>
#include <string>
#include <vector>

namespace framehost {

// Waits until the about box's page has loaded (and been filled).
bool WaitForAboutPage(HWND controlWindow, int milliseconds);

// Clicks the about box's Close link once its page has loaded; false when
// the page did not load within `milliseconds` or has no such element.
bool ClickAboutBoxClose(HWND controlWindow, int milliseconds);

// Clicks the live list's Start Scan and waits until the scan (and whatever
// the list does with the stations found) has ended; the rows shown then,
// each a line of its cells separated by " | " (none when the scan found no
// station). A scan may end inside the click (a range that holds only the
// master's own address). Nothing when Start Scan could not be clicked or
// the scan did not end within `milliseconds`.
std::optional<std::vector<std::string>> ScanWithLiveList(HWND controlWindow, int milliseconds);

// Clicks the live list's Close button.
bool ClickLiveListClose(HWND controlWindow);

// The first step of a control's operation, after which the script may close
// the window while the operation runs (pb_frame_host --close-after, the
// frame host's tests): the live list's Start Scan; the set-address
// control's Set from address 5 to 7; the bus configuration's Apply after
// the target rotation time was changed. False when the control has no such
// step or its button is disabled.
bool StartOperation(const std::string& control, HWND controlWindow);

// True while the live list examines the stations it found (its state line).
bool LiveListExamining(HWND controlWindow);

} // namespace framehost
