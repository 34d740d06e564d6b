// Inside the layer: the window object behind every HWND, the control base,
// the handle table and the class table. Only the layer's sources see Qt.
#pragma once

#include "Platform/Ui/CommCtrl.h"
#include "Platform/Ui/Resources.h"

#include <QPointer>
#include <QScrollBar>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace plat::ui::detail {

struct Window;

// The built-in behaviour of a control class: its widget, its messages and
// its text. One object per window of the class.
class Control {
public:
    virtual ~Control() = default;
    // Creates the widget (child of `parent`, which may be null).
    virtual QWidget* Create(Window& window, QWidget* parent) = 0;
    // Handles a message of the class; false passes it to DefWindowProc.
    virtual bool Handle(Window& window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
    {
        return false;
    }
    virtual QString Text(const Window& window) const;
    virtual void SetText(Window& window, const QString& text);
    // Called before the widget is deleted.
    virtual void Destroying(Window& window) {}
};

struct Window {
    HWND handle = nullptr;
    QPointer<QWidget> widget;
    std::u16string className;
    WNDPROC proc = nullptr;        // current procedure (subclassing replaces it)
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
    HWND parent = nullptr;
    HWND owner = nullptr;
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    LONG_PTR msgResult = 0;        // DWLP_MSGRESULT of a dialog
    QString text;                  // text of a window without a text widget
    HFONT font = nullptr;
    HICON icons[2] = {nullptr, nullptr};
    std::unique_ptr<Control> control;
    bool destroying = false;
    bool created = false;          // set once creation is done: no notifications before

    // Dialog state (windows made from a template).
    bool isDialog = false;
    DLGPROC dialogProc = nullptr;  // procedure of a dialog made by CreateDialogParam
    void* object = nullptr;        // the C++ object (MFC or ATL) that owns the window
    // Keyboard pre-translation (MFC PreTranslateMessage, a hosted control's
    // accelerators): true when the key was used.
    std::function<bool(MSG&)> preTranslate;
    // Scroll bars (SetScrollInfo): horizontal, vertical; not windows of their own.
    QPointer<QScrollBar> scrollBars[2];
    bool settingScroll = false;
    int defaultId = IDOK;
    bool inModalLoop = false;
    int modalResult = 0;
    bool modalEnded = false;
    std::function<void()> endModal;   // set while a modal loop runs
};

// ---- handle table (GUI thread; lookups are safe from any thread) ----
Window* Find(HWND handle);
Window* FindByWidget(const QWidget* widget);
// The nearest window at or above `widget`.
Window* OwningWindow(const QWidget* widget);
HWND Register(std::unique_ptr<Window> window);
void Unregister(HWND handle);
std::vector<HWND> AllWindows();

// ---- class table ----
using ControlFactory = std::function<std::unique_ptr<Control>()>;
struct WindowClass {
    std::u16string name;
    WNDPROC proc = nullptr;
    ControlFactory factory;   // built-in control classes
    HINSTANCE instance = nullptr;
};
const WindowClass* FindClass(std::u16string_view name);
void RegisterBuiltInClass(std::u16string name, ControlFactory factory);

// The procedure of every built-in control class: the control's Handle, then
// DefWindowProc.
LRESULT ControlProc(HWND handle, UINT message, WPARAM wParam, LPARAM lParam);

// Creates a window; `widgetParent` overrides the parent's widget (used for a
// combo box's inner edit). Null on failure with the last error set.
HWND CreateWindowObject(DWORD exStyle, std::u16string_view className, const QString& text, DWORD style, QRect rect,
                        HWND parent, int id, HINSTANCE instance);
// Wraps an existing widget made by a control (a combo box's edit part) as a
// window of its own so it can be subclassed and found.
// `control` (optional) gives the window its class behaviour.
HWND AdoptWidget(QWidget* widget, std::u16string className, HWND parent, int id,
                 std::unique_ptr<Control> control = nullptr);

// ---- notifications to the parent ----
LRESULT SendCommand(Window& control, UINT code);
LRESULT SendNotify(Window& control, NMHDR& header);

// ---- conversions ----
QString FromUtf16(std::u16string_view text);
std::u16string ToUtf16(const QString& text);
QString FromUtf8(std::string_view text);
std::string ToUtf8(const QString& text);
QRect ToQRect(const RECT& rect);
RECT ToRect(const QRect& rect);
QColor ToQColor(COLORREF colour);
COLORREF ToColorRef(const QColor& colour);

// The layer's pinned dialog font (DejaVu Sans Condensed, 11 pixels: the 8-point
// dialog fonts' line height of 13 pixels) and its bold form.
QFont DialogFont();
// Qt key code of a virtual key and back (0 when unknown).
int QtKeyFromVirtualKey(UINT virtualKey);
UINT VirtualKeyFromQtKey(int key);

// The client area of a window in its widget's coordinates: the widget less
// the scroll bars the scrolling base shows; for a control that scrolls
// itself, the inside of its border less its scroll bars.
QRect ClientArea(const Window& window);
// Puts the window's WM_SETICON icons on its widget.
void ApplyWindowIcon(Window& window);
// Destroys a window, its children and owned windows (WM_DESTROY, then
// WM_NCDESTROY), ending a modal loop it runs.
void DestroyRecursive(HWND handle);

// Bridges Qt's events of a window's widget into messages to its procedure.
void InstallBridge(Window& window, QWidget* widget);

} // namespace plat::ui::detail
