// In-place activation of a composite control, as far as the frame hosts
// in this system need it: the control makes its window as a child of the
// frame's site window and tells the extent it asks for. A stand-in for the
// OLE control interfaces a frame uses to site and activate a control.
#pragma once

#include "Platform/Com/ComBase.h"
#include "Platform/Ui/Atl.h"
#include "Platform/Ui/WinUser.h"

struct IAxHostedControl : IUnknown {   // project's id
    PB_COM_INTERFACE(IAxHostedControl, IUnknown, 0x5C0B7E10, 0x2D41, 0x4F8A, 0xB1, 0x3E, 0x62, 0x9D, 0x0C, 0x7A, 0x11,
                     0x01)
    // Creates the control's window at `rect` in `parent` (in-place
    // activation); the window's handle in `window`.
    virtual HRESULT CreateControlWindow(HWND parent, const RECT* rect, HWND* window) = 0;
    // Destroys the control's window (in-place deactivation); S_FALSE when
    // there is none.
    virtual HRESULT DestroyControlWindow() = 0;
    // The extent the control asks for, in HIMETRIC (0.01 mm).
    virtual HRESULT GetExtent(SIZE* himetric) = 0;
};

namespace plat::ui {

// The extent a control asks for, in pixels: the size a frame gives its
// site. {0, 0} when the control tells none.
inline SIZE ControlExtentPixels(IAxHostedControl& control)
{
    SIZE himetric{};
    SIZE pixels{};
    if (SUCCEEDED(control.GetExtent(&himetric)))
        AtlHiMetricToPixel(&himetric, &pixels);
    return pixels;
}

} // namespace plat::ui
