// A control sited as a frame sites it: the frame's window sized to the
// extent the control asks for (GetExtent), the control's window over all
// of it. Screenshots and fit checks then show the size people get.
#pragma once

#include "Platform/Ui/AxControl.h"

namespace axtest {

inline HRESULT SiteAtItsExtent(IAxHostedControl& control, HWND frameWindow, HWND* window)
{
    const SIZE extent = plat::ui::ControlExtentPixels(control);
    SetWindowPos(frameWindow, nullptr, 0, 0, extent.cx, extent.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    const RECT site{0, 0, extent.cx, extent.cy};
    return control.CreateControlWindow(frameWindow, &site, window);
}

} // namespace axtest
