// The window object behind every HWND: the handle and class tables,
// creation and destruction, messages, and the Win32 window calls.
#include "Platform/Ui/src/Window.h"

#include "Platform/Base/LastError.h"
#include "Platform/Ui/src/Application.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>

#include <map>
#include <mutex>

namespace plat::ui::detail {
namespace {

// A dynamic property on each bridged widget that holds its HWND value. FindByWidget reads it, and
// DestroyRecursive clears it.
const char* const kHandleProperty = "pb_hwnd";

// The process-wide tables behind one mutex: the windows, keyed by handle value, and the registered
// classes.
struct Tables {
    std::mutex lock;
    std::map<uintptr_t, std::unique_ptr<Window>> windows;   // creation order
    // Handles start here and Register steps them by 4, so the map's key order is the order of
    // creation.
    uintptr_t next = 0x10000;
    std::vector<WindowClass> classes;
};

Tables& State()
{
    // Allocated once and never freed, so the tables stay usable while other statics are destroyed.
    static Tables* tables = new Tables;
    return *tables;
}

// Compares names case-insensitively for ASCII letters only, so "Button" and "BUTTON" are the same
// class name.
bool SameClassName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z')
            y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y)
            return false;
    }
    return true;
}

// A message posted with PostMessage, delivered by the widget's bridge; it
// is work for the GUI thread's event loop until it is delivered or dropped.
class PostedMessage : public QEvent {
public:
    static QEvent::Type Kind()
    {
        // Registered once, on first use, so every posted message shares one event type.
        static const int kind = QEvent::registerEventType();
        return static_cast<QEvent::Type>(kind);
    }
    PostedMessage(UINT m, WPARAM w, LPARAM l) : QEvent(Kind()), message(m), wParam(w), lParam(l) {}
    UINT message;
    WPARAM wParam;
    LPARAM lParam;

private:
    plat::clock::LoopWork queued_{GuiLoop()};
};

// Packs the point into the low and high words. Negative coordinates wrap to 16 bits: x = -1
// becomes 0xFFFF.
LPARAM PointParam(const QPoint& p) { return MAKELPARAM(static_cast<WORD>(p.x()), static_cast<WORD>(p.y())); }

// Maps Qt's buttons and the Shift and Control modifiers to MK_ flags. Alt has no MK_ flag and is
// left out.
WPARAM MouseKeyState(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers)
{
    WPARAM state = 0;
    if (buttons & Qt::LeftButton)
        state |= MK_LBUTTON;
    if (buttons & Qt::RightButton)
        state |= MK_RBUTTON;
    if (buttons & Qt::MiddleButton)
        state |= MK_MBUTTON;
    if (modifiers & Qt::ShiftModifier)
        state |= MK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        state |= MK_CONTROL;
    return state;
}

// A double click maps to the button's DBLCLK message. Buttons other than left, right and middle,
// and plain moves (no button), become WM_MOUSEMOVE.
UINT MouseMessage(const QMouseEvent& event)
{
    const bool dbl = event.type() == QEvent::MouseButtonDblClick;
    const bool down = event.type() == QEvent::MouseButtonPress || dbl;
    switch (event.button()) {
    case Qt::LeftButton: return dbl ? WM_LBUTTONDBLCLK : down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    case Qt::RightButton: return dbl ? WM_RBUTTONDBLCLK : down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    case Qt::MiddleButton: return dbl ? WM_MBUTTONDBLCLK : down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    default: return WM_MOUSEMOVE;
    }
}

// The top-level dialog a widget belongs to, for keyboard navigation.
Window* DialogOf(const QWidget* widget)
{
    // Walks up to the top-level widget and keeps the last dialog it sees, so nested dialogs give
    // the outermost one.
    Window* found = nullptr;
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (Window* candidate = FindByWidget(w); candidate && candidate->isDialog)
            found = candidate;
        if (w->isWindow())
            break;
    }
    return found;
}

bool PreTranslateKey(QWidget* widget, QKeyEvent& event)
{
    MSG msg{};
    Window* target = OwningWindow(widget);
    if (!target)
        return false;
    msg.hwnd = target->handle;
    msg.message = WM_KEYDOWN;
    // A key without a virtual-key mapping skips pre-translation and goes straight to the widget.
    msg.wParam = VirtualKeyFromQtKey(event.key());
    if (msg.wParam == 0)
        return false;
    // From the focus window up to the top: the first pre-translation that
    // uses the key wins (MFC's PreTranslateMessage chain, a hosted control's
    // accelerators).
    for (Window* w = target; w; w = Find(w->parent)) {
        if (w->preTranslate && w->preTranslate(msg))
            return true;
    }
    // A key that no pre-translation used then goes to the keyboard navigation of the enclosing
    // dialog, if there is one.
    Window* dialog = DialogOf(widget);
    return dialog && IsDialogMessageW(dialog->handle, &msg);
}

// One event filter, shared by every bridged widget, that turns Qt events into Win32 messages sent
// to the widget's window.
class Bridge : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = qobject_cast<QWidget*>(watched);
        Window* window = widget ? FindByWidget(widget) : nullptr;
        // Widgets of unknown windows, or of windows being destroyed, get no messages.
        if (!window || window->destroying)
            return false;
        const HWND handle = window->handle;
        switch (event->type()) {
        case QEvent::Resize: {
            // WM_SIZE carries the client size from GetClientRect, not the size in the event.
            RECT client{};
            GetClientRect(handle, &client);
            SendMessageW(handle, WM_SIZE, SIZE_RESTORED,
                         MAKELPARAM(static_cast<WORD>(client.right), static_cast<WORD>(client.bottom)));
            return false;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            SendMessageW(handle, MouseMessage(*mouse), MouseKeyState(mouse->buttons(), mouse->modifiers()),
                         PointParam(mouse->position().toPoint()));
            return false;
        }
        case QEvent::FocusIn:
            SendMessageW(handle, WM_SETFOCUS, 0, 0);
            return false;
        case QEvent::FocusOut:
            SendMessageW(handle, WM_KILLFOCUS, 0, 0);
            return false;
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            // Only a real key press is pre-translated; ShortcutOverride passes through untouched.
            // A key that pre-translation uses is eaten.
            if (event->type() == QEvent::KeyPress && PreTranslateKey(widget, *key))
                return true;
            return false;
        }
        case QEvent::Close:
            // Qt's close is refused and WM_CLOSE is sent instead. DefWindowProcW then destroys the
            // window, and a window procedure can refuse the close by not passing the message on.
            static_cast<QCloseEvent*>(event)->ignore();
            SendMessageW(handle, WM_CLOSE, 0, 0);
            return true;
        case QEvent::ContextMenu: {
            auto* menu = static_cast<QContextMenuEvent*>(event);
            // A menu opened from the keyboard sends -1 as the position, the Win32 convention; a
            // mouse-opened menu sends the global point.
            const LPARAM at = menu->reason() == QContextMenuEvent::Keyboard ? static_cast<LPARAM>(-1)
                                                                             : PointParam(menu->globalPos());
            SendMessageW(handle, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(handle), at);
            return true;
        }
        default:
            // A posted message reaches the window's procedure here, through SendMessageW.
            if (event->type() == PostedMessage::Kind()) {
                auto* posted = static_cast<PostedMessage*>(event);
                SendMessageW(handle, posted->message, posted->wParam, posted->lParam);
                return true;
            }
            return false;
        }
    }
};

Bridge& TheBridge()
{
    // Created once and never freed, so widgets deleted late still refer to a live filter object.
    static Bridge* bridge = new Bridge;
    return *bridge;
}

QWidget* WidgetOf(HWND handle)
{
    Window* window = Find(handle);
    // Null for unknown handles, and for windows whose widget is already gone.
    return window ? window->widget.data() : nullptr;
}

} // namespace

// By default the text lives on the Window itself; controls may keep it elsewhere.
QString Control::Text(const Window& window) const { return window.text; }


void Control::SetText(Window& window, const QString& text) { window.text = text; }

Window* Find(HWND handle)
{
    // Null is never a handle.
    if (!handle)
        return nullptr;
    Tables& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // The returned pointer is used after the lock is released, and it stays valid until Unregister
    // removes the window.
    auto it = state.windows.find(reinterpret_cast<uintptr_t>(handle));
    return it == state.windows.end() ? nullptr : it->second.get();
}

Window* FindByWidget(const QWidget* widget)
{
    if (!widget)
        return nullptr;
    const QVariant value = widget->property(kHandleProperty);
    // A widget without the handle property, or whose handle is no longer registered, gives null.
    return value.isValid() ? Find(reinterpret_cast<HWND>(value.toULongLong())) : nullptr;
}

Window* OwningWindow(const QWidget* widget)
{
    // Returns the first widget, from the given one up through its parents, that has a window. A
    // line edit inside a bridged group box therefore gives the group box.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (Window* window = FindByWidget(w))
            return window;
    }
    return nullptr;
}

HWND Register(std::unique_ptr<Window> window)
{
    Tables& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // The handle is chosen and the window stored under one lock, so two threads cannot get the
    // same value.
    const uintptr_t value = state.next;
    state.next += 4;
    window->handle = reinterpret_cast<HWND>(value);
    const HWND handle = window->handle;
    state.windows.emplace(value, std::move(window));
    return handle;
}

void Unregister(HWND handle)
{
    // The window is moved out under the lock and destroyed when gone leaves scope, after the lock
    // is released. Its destructor can therefore call back into these tables without deadlocking on
    // the mutex.
    std::unique_ptr<Window> gone;
    Tables& state = State();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        auto it = state.windows.find(reinterpret_cast<uintptr_t>(handle));
        if (it == state.windows.end())
            return;
        gone = std::move(it->second);
        state.windows.erase(it);
    }
}

// A snapshot in creation order. Callers check each handle again with Find, since windows may go
// while they walk the list.
std::vector<HWND> AllWindows()
{
    Tables& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    std::vector<HWND> handles;
    for (auto& [value, window] : state.windows)
        handles.push_back(window->handle);
    return handles;
}

const WindowClass* FindClass(std::u16string_view name)
{
    Tables& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    for (const WindowClass& c : state.classes) {
        // The first class with a matching name wins.
        if (SameClassName(c.name, name))
            return &c;
    }
    return nullptr;
}

// Built-in classes carry a factory and all share ControlProc; UnregisterClassW never removes them.
void RegisterBuiltInClass(std::u16string name, ControlFactory factory)
{
    Tables& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    WindowClass c;
    c.name = std::move(name);
    c.proc = &ControlProc;
    c.factory = std::move(factory);
    state.classes.push_back(std::move(c));
}

LRESULT ControlProc(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    Window* window = Find(handle);
    // The control sees the message first; when it does not handle it, default processing runs.
    if (window && window->control) {
        LRESULT result = 0;
        if (window->control->Handle(*window, message, wParam, lParam, result))
            return result;
    }
    return DefWindowProcW(handle, message, wParam, lParam);
}

void InstallBridge(Window& window, QWidget* widget)
{
    widget->setProperty(kHandleProperty, static_cast<qulonglong>(reinterpret_cast<uintptr_t>(window.handle)));
    // The bridge is installed after the property is set, so its first event can already find the
    // window.
    widget->installEventFilter(&TheBridge());
}

// Creates and registers a window. The class must exist, and a given parent must still be alive;
// WS_CHILD decides whether that handle is a parent (and the id is kept) or an owner. The window is
// registered before its widget is made, so the control's Create can use the handle. created is set
// just before WM_CREATE, so notifications sent during WM_CREATE reach the parent, and a reply of
// -1 destroys the window and returns null.
HWND CreateWindowObject(DWORD exStyle, std::u16string_view className, const QString& text, DWORD style, QRect rect,
                        HWND parent, int id, HINSTANCE instance)
{
    EnsureApplication();
    const WindowClass* windowClass = FindClass(className);
    if (!windowClass) {
        ::SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return nullptr;
    }
    Window* parentWindow = Find(parent);
    if (parent && !parentWindow) {
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto owned = std::make_unique<Window>();
    owned->className = windowClass->name;
    owned->proc = windowClass->proc;
    owned->style = style;
    owned->exStyle = exStyle;
    owned->instance = instance;
    owned->text = text;
    const bool child = (style & WS_CHILD) != 0;
    if (child) {
        owned->parent = parent;
        owned->id = id;
    } else {
        owned->owner = parent;
    }
    // Classes with a factory get a control object, which then makes the widget; plain classes get
    // a bare QWidget.
    if (windowClass->factory)
        owned->control = windowClass->factory();
    Window& window = *owned;
    const HWND handle = Register(std::move(owned));

    QWidget* parentWidget = parentWindow ? parentWindow->widget.data() : nullptr;
    QWidget* widget = nullptr;
    if (window.control) {
        widget = window.control->Create(window, child ? parentWidget : nullptr);
    } else {
        widget = new QWidget(child ? parentWidget : nullptr);
    }
    if (!child) {
        // Top level: a dialog-like window, transient for its owner.
        Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
        widget->setParent(parentWidget, flags);
        widget->setWindowTitle(text);
    }
    window.widget = widget;
    // Every window uses DialogFont, whatever WM_SETFONT stores later.
    widget->setFont(DialogFont());
    InstallBridge(window, widget);
    // An invalid rectangle, one of zero or negative size, leaves Qt's default geometry in place.
    if (rect.isValid())
        widget->setGeometry(rect);
    // The control receives the initial text only after its widget exists, since it may put the
    // text into that widget.
    if (window.control)
        window.control->SetText(window, text);
    if (style & WS_DISABLED)
        widget->setEnabled(false);

    window.created = true;
    if (SendMessageW(handle, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(handle);
        return nullptr;
    }
    // The window is shown only after WM_CREATE succeeded, so the window procedure has set up
    // before the first paint.
    if (style & WS_VISIBLE)
        widget->show();
    else if (!child)
        widget->hide();
    return handle;
}

// Gives an existing widget an HWND: a visible child with the given id, created without WM_CREATE.
// With a control, messages go to it; without one, only default handling applies.
HWND AdoptWidget(QWidget* widget, std::u16string className, HWND parent, int id, std::unique_ptr<Control> control)
{
    auto owned = std::make_unique<Window>();
    owned->className = std::move(className);
    owned->proc = control ? &ControlProc : &DefWindowProcW;
    owned->control = std::move(control);
    owned->created = true;
    owned->style = WS_CHILD | WS_VISIBLE;
    owned->parent = parent;
    owned->id = id;
    owned->widget = widget;
    Window& window = *owned;
    const HWND handle = Register(std::move(owned));
    InstallBridge(window, widget);
    return handle;
}

LRESULT SendCommand(Window& control, UINT code)
{
    // No parent, or a window still being created, means nothing is sent and 0 is returned.
    if (!control.parent || !control.created)
        return 0;
    return SendMessageW(control.parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(control.id), static_cast<WORD>(code)),
                        reinterpret_cast<LPARAM>(control.handle));
}

LRESULT SendNotify(Window& control, NMHDR& header)
{
    // The header is filled in even when nothing is sent, so the caller can read the sender back.
    header.hwndFrom = control.handle;
    header.idFrom = static_cast<UINT_PTR>(control.id);
    if (!control.parent || !control.created)
        return 0;
    return SendMessageW(control.parent, WM_NOTIFY, static_cast<WPARAM>(control.id), reinterpret_cast<LPARAM>(&header));
}

QString FromUtf16(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

std::u16string ToUtf16(const QString& text)
{
    // Copies the UTF-16 code units as they are, with no conversion.
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string ToUtf8(const QString& text) { return text.toStdString(); }

// RECT's right and bottom are exclusive: {10, 20, 30, 25} gives a 20×5 QRect at (10, 20).
QRect ToQRect(const RECT& rect) { return QRect(QPoint(rect.left, rect.top), QSize(rect.right - rect.left, rect.bottom - rect.top)); }

// The inverse of ToQRect; it uses width and height so right and bottom stay exclusive.
RECT ToRect(const QRect& rect) { return RECT{rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()}; }

// COLORREF has no alpha, so alpha is dropped in both directions.
QColor ToQColor(COLORREF colour) { return QColor(GetRValue(colour), GetGValue(colour), GetBValue(colour)); }

COLORREF ToColorRef(const QColor& colour)
{
    return RGB(static_cast<BYTE>(colour.red()), static_cast<BYTE>(colour.green()), static_cast<BYTE>(colour.blue()));
}

// A fixed font family, sized in pixels rather than points.
QFont DialogFont()
{
    QFont font(QStringLiteral("DejaVu Sans Condensed"));
    font.setPixelSize(11);
    font.setStyleHint(QFont::SansSerif);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

namespace {
// Virtual keys that have a Qt counterpart, used in both directions. Digits and letters are handled
// apart because their codes are equal in both systems.
const std::pair<UINT, int> kKeys[] = {
    {VK_CANCEL, Qt::Key_Cancel}, {VK_BACK, Qt::Key_Backspace}, {VK_TAB, Qt::Key_Tab},
    {VK_RETURN, Qt::Key_Return}, {VK_ESCAPE, Qt::Key_Escape}, {VK_SPACE, Qt::Key_Space},
    {VK_LEFT, Qt::Key_Left}, {VK_UP, Qt::Key_Up}, {VK_RIGHT, Qt::Key_Right}, {VK_DOWN, Qt::Key_Down},
    {VK_EXECUTE, Qt::Key_Execute}, {VK_DELETE, Qt::Key_Delete}, {VK_F2, Qt::Key_F2}, {VK_F4, Qt::Key_F4},
    {VK_F6, Qt::Key_F6}, {VK_SHIFT, Qt::Key_Shift}, {VK_CONTROL, Qt::Key_Control}, {VK_MENU, Qt::Key_Alt},
};
} // namespace

int QtKeyFromVirtualKey(UINT virtualKey)
{
    for (auto [vk, key] : kKeys) {
        if (vk == virtualKey)
            return key;
    }
    // Virtual-key codes for 0 to 9 and A to Z equal their ASCII values, as do Qt's key codes for
    // them, so these pass straight through: 'A' gives Qt::Key_A.
    if ((virtualKey >= '0' && virtualKey <= '9') || (virtualKey >= 'A' && virtualKey <= 'Z'))
        return static_cast<int>(virtualKey);
    return 0;
}

UINT VirtualKeyFromQtKey(int key)
{
    // Keypad Enter and Shift+Tab (Backtab) have no table entry, so they map to Return and Tab
    // here.
    if (key == Qt::Key_Enter)
        return VK_RETURN;
    if (key == Qt::Key_Backtab)
        return VK_TAB;
    for (auto [vk, qt] : kKeys) {
        if (qt == key)
            return vk;
    }
    if ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z))
        return static_cast<UINT>(key);
    return 0;
}

// Tears a window down in order: mark it, end any modal loop running for it, send WM_DESTROY,
// destroy children and owned windows, send WM_NCDESTROY, call the control's hook, unregister it,
// and delete its widget.
void DestroyRecursive(HWND handle)
{
    Window* window = Find(handle);
    if (!window || window->destroying)
        return;
    // Set first, so that a nested call for the same window, for example a handler calling
    // DestroyWindow, returns at once, and so that the bridge stops sending messages.
    window->destroying = true;
    if (window->endModal) {
        window->modalEnded = true;
        window->endModal();
    }
    CallWindowProcW(window->proc, handle, WM_DESTROY, 0, 0);
    // Children and owned windows go after their parent got WM_DESTROY.
    for (HWND other : AllWindows()) {
        // The list is a snapshot, so each handle is looked up again: earlier destructions may
        // already have removed it.
        Window* w = Find(other);
        if (w && (w->parent == handle || w->owner == handle))
            DestroyRecursive(other);
    }
    // Looked up again after running window procedures, in case the window is already gone.
    window = Find(handle);
    if (!window)
        return;
    CallWindowProcW(window->proc, handle, WM_NCDESTROY, 0, 0);
    window = Find(handle);
    if (!window)
        return;
    if (window->control)
        window->control->Destroying(*window);
    QPointer<QWidget> widget = window->widget;
    Unregister(handle);
    // The widget may already be deleted, and QPointer tells. It is detached from the bridge and
    // its handle is cleared before deleteLater, so events that arrive before deletion find no
    // window.
    if (widget) {
        widget->removeEventFilter(&TheBridge());
        widget->setProperty(kHandleProperty, QVariant());
        widget->hide();
        widget->deleteLater();
    }
}

} // namespace plat::ui::detail

using namespace plat::ui;
using namespace plat::ui::detail;

// Registers an application class. The name must be new, compared case-insensitively against the
// built-in classes and against classes registered earlier.
ATOM RegisterClassW(const WNDCLASSW* windowClass)
{
    EnsureApplication();
    if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (FindClass(windowClass->lpszClassName)) {
        ::SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    Tables& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    WindowClass c;
    c.name = windowClass->lpszClassName;
    c.proc = windowClass->lpfnWndProc;
    c.instance = windowClass->hInstance;
    state.classes.push_back(std::move(c));
    // The atom is 0xC000 plus the number of classes after this one is added: with five classes
    // before, it is 0xC006.
    return static_cast<ATOM>(0xC000 + state.classes.size());
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE)
{
    Tables& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    for (auto it = state.classes.begin(); it != state.classes.end(); ++it) {
        // Only application classes, those without a factory, can be removed.
        if (!it->factory && SameClassName(it->name, className)) {
            state.classes.erase(it);
            return TRUE;
        }
    }
    ::SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menuOrId, HINSTANCE instance, LPVOID)
{
    if (!className) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HWND result = nullptr;
    // The lambda writes result, which is returned after RunOnGuiThread comes back.
    RunOnGuiThread([&] {
        // CW_USEDEFAULT in x, or in width, sets that coordinate pair to 0.
        if (x == CW_USEDEFAULT)
            x = y = 0;
        if (width == CW_USEDEFAULT)
            width = height = 0;
        const QRect rect(x, y, width, height);
        const int id = (style & WS_CHILD) ? static_cast<int>(reinterpret_cast<uintptr_t>(menuOrId)) : 0;
        // A non-positive size passes a rectangle that is not valid, so CreateWindowObject leaves
        // the geometry alone. The geometry is then set afterwards with sizes clamped at 0: 10, 20,
        // -5, 30 becomes a 0×30 widget at (10, 20).
        result = CreateWindowObject(exStyle, className, windowName ? FromUtf16(windowName) : QString(), style,
                                    (width > 0 && height > 0) ? rect : QRect(x, y, 0, 0).normalized(), parent, id,
                                    instance);
        if (result && (width <= 0 || height <= 0)) {
            if (QWidget* w = WidgetOf(result))
                w->setGeometry(x, y, std::max(width, 0), std::max(height, 0));
        }
    });
    return result;
}

BOOL DestroyWindow(HWND window)
{
    if (!Find(window)) {
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The handle is checked before switching threads, and the whole tree is destroyed on the GUI
    // thread.
    RunOnGuiThread([&] { DestroyRecursive(window); });
    return TRUE;
}

BOOL IsWindow(HWND window) { return Find(window) != nullptr; }

LRESULT DefWindowProcW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    Window* window = Find(handle);
    if (!window)
        return 0;
    switch (message) {
    case WM_SETTEXT: {
        const QString text = lParam ? FromUtf16(reinterpret_cast<LPCWSTR>(lParam)) : QString();
        if (window->control)
            window->control->SetText(*window, text);
        else
            window->text = text;
        // Top-level windows also show their text as the window title.
        if (window->widget && window->widget->isWindow())
            window->widget->setWindowTitle(text);
        return TRUE;
    }
    case WM_GETTEXT: {
        const std::u16string text = ToUtf16(window->control ? window->control->Text(*window) : window->text);
        auto* buffer = reinterpret_cast<LPWSTR>(lParam);
        if (!buffer || wParam == 0)
            return 0;
        // wParam is the buffer size including the terminator: "Hello" with wParam 4 copies "Hel"
        // and returns 3.
        const size_t n = std::min<size_t>(text.size(), wParam - 1);
        text.copy(buffer, n);
        buffer[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        // The length is in UTF-16 code units, without a terminator.
        return (window->control ? window->control->Text(*window) : window->text).size();
    case WM_CLOSE:
        // The default close destroys the window, which the Bridge's handling of Close relies on.
        DestroyWindow(handle);
        return 0;
    case WM_SETFONT:
        // The font handle is only stored, for WM_GETFONT; the widget keeps its DialogFont.
        window->font = reinterpret_cast<HFONT>(wParam);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(window->font);
    case WM_SETICON: {
        // ICON_BIG uses slot 1 and any other value uses slot 0; the previous handle in that slot
        // is returned.
        const int which = wParam == ICON_BIG ? 1 : 0;
        HICON previous = window->icons[which];
        window->icons[which] = reinterpret_cast<HICON>(lParam);
        ApplyWindowIcon(*window);
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_CONTEXTMENU:
        // Unhandled context menus go up to the parent window.
        if (window->parent)
            return SendMessageW(window->parent, message, wParam, lParam);
        return 0;
    default:
        return 0;
    }
}

LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A null procedure gives 0, for example for a window whose GWLP_WNDPROC was set to null.
    return proc ? proc(window, message, wParam, lParam) : 0;
}

LONG_PTR GetWindowLongPtrW(HWND handle, int index)
{
    Window* window = Find(handle);
    if (!window) {
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (index) {
    case GWL_STYLE: return static_cast<LONG_PTR>(window->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(window->exStyle);
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(window->proc);
    case GWLP_USERDATA: return window->userData;
    case GWLP_ID: return window->id;
    case DWLP_MSGRESULT: return window->msgResult;
    // Unknown indexes read as 0 without setting an error.
    default: return 0;
    }
}

LONG_PTR SetWindowLongPtrW(HWND handle, int index, LONG_PTR value)
{
    Window* window = Find(handle);
    if (!window) {
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The old value is read through the getter. An unknown index returns 0 and changes nothing.
    LONG_PTR previous = GetWindowLongPtrW(handle, index);
    switch (index) {
    case GWL_STYLE: window->style = static_cast<DWORD>(value); break;
    case GWL_EXSTYLE: window->exStyle = static_cast<DWORD>(value); break;
    case GWLP_WNDPROC: window->proc = reinterpret_cast<WNDPROC>(value); break;
    case GWLP_USERDATA: window->userData = value; break;
    case GWLP_ID: window->id = static_cast<int>(value); break;
    case DWLP_MSGRESULT: window->msgResult = value; break;
    default: return 0;
    }
    return previous;
}

int GetClassNameW(HWND handle, LPWSTR buffer, int capacity)
{
    Window* window = Find(handle);
    if (!window || !buffer || capacity <= 0)
        return 0;
    // Truncates the same way as WM_GETTEXT. The class name keeps the spelling it was registered
    // with, not the caller's.
    const size_t n = std::min<size_t>(window->className.size(), static_cast<size_t>(capacity - 1));
    window->className.copy(buffer, n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

LRESULT SendMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    Window* window = Find(handle);
    if (!window) {
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LRESULT result = 0;
    // The window is looked up again on the GUI thread, since it may have gone while the call was
    // handed over; the result then stays 0.
    RunOnGuiThread([&] {
        if (Window* w = Find(handle))
            result = CallWindowProcW(w->proc, handle, message, wParam, lParam);
    });
    return result;
}

BOOL PostMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    Window* window = Find(handle);
    if (!window || !window->widget) {
        ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The Bridge delivers the event later through SendMessageW. If the window is destroyed first,
    // its widget loses the handle property and the bridge drops the event.
    QApplication::postEvent(window->widget.data(), new PostedMessage(message, wParam, lParam));
    NotePosted();
    return TRUE;
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND item = GetDlgItem(dialog, id);
    return item ? SendMessageW(item, message, wParam, lParam) : 0;
}

BOOL SetWindowTextW(HWND window, LPCWSTR text)
{
    if (!Find(window))
        return FALSE;
    // A null text is set as an empty string.
    SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u""));
    return TRUE;
}

BOOL SetWindowTextA(HWND window, LPCSTR text)
{
    // Takes UTF-8 and converts it to UTF-16 before the wide path.
    const std::u16string wide = ToUtf16(FromUtf8(text ? text : ""));
    return SetWindowTextW(window, wide.c_str());
}

int GetWindowTextW(HWND window, LPWSTR buffer, int capacity)
{
    if (!buffer || capacity <= 0)
        return 0;
    // The buffer is terminated first, so an unknown window leaves an empty string.
    buffer[0] = 0;
    return static_cast<int>(SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(capacity), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextA(HWND window, LPSTR buffer, int capacity)
{
    if (!buffer || capacity <= 0)
        return 0;
    // The wide text is read in full and converted to UTF-8; the count and the truncation are then
    // in UTF-8 bytes.
    const int length = GetWindowTextLengthW(window);
    std::u16string wide(static_cast<size_t>(length) + 1, u'\0');
    GetWindowTextW(window, wide.data(), length + 1);
    wide.resize(static_cast<size_t>(length));
    const std::string narrow = ToUtf8(FromUtf16(wide));
    const size_t n = std::min<size_t>(narrow.size(), static_cast<size_t>(capacity - 1));
    narrow.copy(buffer, n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

int GetWindowTextLengthW(HWND window) { return static_cast<int>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0)); }

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) { return SetWindowTextW(GetDlgItem(dialog, id), text); }

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) { return SetWindowTextA(GetDlgItem(dialog, id), text); }

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int capacity)
{
    return static_cast<UINT>(GetWindowTextW(GetDlgItem(dialog, id), buffer, capacity));
}

HWND GetDlgItem(HWND dialog, int id)
{
    if (!Find(dialog))
        return nullptr;
    // Returns the first live child with the id, in creation order; children being destroyed are
    // skipped.
    for (HWND handle : AllWindows()) {
        Window* w = Find(handle);
        if (w && w->parent == dialog && w->id == id && !w->destroying)
            return handle;
    }
    return nullptr;
}

int GetDlgCtrlID(HWND handle)
{
    Window* window = Find(handle);
    return window ? window->id : 0;
}

HWND GetParent(HWND handle)
{
    Window* window = Find(handle);
    if (!window)
        return nullptr;
    // Top-level windows report their owner.
    return window->parent ? window->parent : window->owner;
}

namespace {
std::vector<HWND> Children(HWND parent)
{
    // Lists the live children in creation order; a null parent lists the top-level windows.
    std::vector<HWND> children;
    for (HWND handle : AllWindows()) {
        Window* w = Find(handle);
        if (w && w->parent == parent && !w->destroying)
            children.push_back(handle);
    }
    return children;
}
} // namespace

HWND GetWindow(HWND handle, UINT relation)
{
    Window* window = Find(handle);
    if (!window)
        return nullptr;
    if (relation == GW_CHILD) {
        const auto children = Children(handle);
        // The first child in creation order.
        return children.empty() ? nullptr : children.front();
    }
    if (relation == GW_OWNER)
        return window->owner;
    // Siblings are the parent's live children in creation order, so GW_HWNDNEXT gives the next one
    // created. Other relations give null.
    const auto siblings = Children(window->parent);
    auto it = std::find(siblings.begin(), siblings.end(), handle);
    if (it == siblings.end())
        return nullptr;
    if (relation == GW_HWNDNEXT)
        return std::next(it) == siblings.end() ? nullptr : *std::next(it);
    if (relation == GW_HWNDPREV)
        return it == siblings.begin() ? nullptr : *std::prev(it);
    return nullptr;
}

BOOL IsChild(HWND parent, HWND handle)
{
    // Follows parents only, not owners, so an owned top-level window is never reported as a child.
    for (Window* w = Find(handle); w && w->parent; w = Find(w->parent)) {
        if (w->parent == parent)
            return TRUE;
    }
    return FALSE;
}

BOOL EnableWindow(HWND handle, BOOL enable)
{
    Window* window = Find(handle);
    if (!window)
        return FALSE;
    // Returns whether the window was disabled before the call.
    const bool wasDisabled = (window->style & WS_DISABLED) != 0;
    if (enable)
        window->style &= ~WS_DISABLED;
    else
        window->style |= WS_DISABLED;
    if (window->widget)
        window->widget->setEnabled(enable != FALSE);
    // WM_ENABLE is sent only on a real change, from disabled to enabled or from enabled to
    // disabled.
    if (wasDisabled == (enable != FALSE))
        SendMessageW(handle, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND handle)
{
    Window* window = Find(handle);
    return window && window->widget && window->widget->isEnabled() ? TRUE : FALSE;
}

BOOL ShowWindow(HWND handle, int command)
{
    Window* window = Find(handle);
    if (!window || !window->widget)
        return FALSE;
    // Returns the previous WS_VISIBLE state.
    const bool was = (window->style & WS_VISIBLE) != 0;
    if (command == SW_HIDE) {
        window->style &= ~WS_VISIBLE;
        window->widget->hide();
    } else {
        window->style |= WS_VISIBLE;
        window->widget->show();
        // Every show command except SW_SHOWNA also raises and activates a top-level window.
        if (window->widget->isWindow() && command != SW_SHOWNA) {
            window->widget->raise();
            window->widget->activateWindow();
        }
    }
    return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND handle)
{
    Window* window = Find(handle);
    return window && window->widget && window->widget->isVisible() ? TRUE : FALSE;
}

HWND SetFocus(HWND handle)
{
    HWND previous = GetFocus();
    Window* window = Find(handle);
    if (!window || !window->widget)
        return previous;
    QWidget* top = window->widget->window();
    // A visible top-level window that is not active is activated before focus is set inside it.
    if (top->isVisible() && QApplication::activeWindow() != top) {
        top->activateWindow();
        QApplication::setActiveWindow(top);
    }
    // A widget with a focus proxy passes the focus on to that proxy.
    QWidget* target = window->widget->focusProxy() ? window->widget->focusProxy() : window->widget.data();
    target->setFocus(Qt::OtherFocusReason);
    return previous;
}

HWND GetFocus()
{
    // The window that owns the focused widget; for a control's inner widget, that is the control.
    Window* window = OwningWindow(QApplication::focusWidget());
    return window ? window->handle : nullptr;
}

HWND GetActiveWindow()
{
    Window* window = OwningWindow(QApplication::activeWindow());
    return window ? window->handle : nullptr;
}

BOOL SetForegroundWindow(HWND handle) { return BringWindowToTop(handle); }

BOOL BringWindowToTop(HWND handle)
{
    QWidget* widget = WidgetOf(handle);
    if (!widget)
        return FALSE;
    widget->window()->raise();
    widget->window()->activateWindow();
    return TRUE;
}

BOOL SetWindowPos(HWND handle, HWND, int x, int y, int width, int height, UINT flags)
{
    Window* window = Find(handle);
    if (!window || !window->widget)
        return FALSE;
    QWidget* widget = window->widget.data();
    // The insert-after window is ignored, so this call never changes the stacking order.
    if (!(flags & SWP_NOMOVE))
        widget->move(x, y);
    if (!(flags & SWP_NOSIZE))
        widget->resize(std::max(width, 0), std::max(height, 0));
    // Showing through SWP_SHOWWINDOW does not activate the window.
    if (flags & SWP_SHOWWINDOW)
        ShowWindow(handle, SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW)
        ShowWindow(handle, SW_HIDE);
    if (!(flags & SWP_NOREDRAW))
        widget->update();
    return TRUE;
}

BOOL MoveWindow(HWND handle, int x, int y, int width, int height, BOOL repaint)
{
    return SetWindowPos(handle, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL GetClientRect(HWND handle, LPRECT rect)
{
    Window* window = Find(handle);
    if (!window || !window->widget || !rect)
        return FALSE;
    // The size comes from ClientArea, and the origin is always 0, 0.
    const QRect client = ClientArea(*window);
    *rect = RECT{0, 0, client.width(), client.height()};
    return TRUE;
}

BOOL GetWindowRect(HWND handle, LPRECT rect)
{
    Window* window = Find(handle);
    if (!window || !window->widget || !rect)
        return FALSE;
    QWidget* widget = window->widget.data();
    // A top-level window's position is that of its frame; a child's own origin is mapped to screen
    // coordinates.
    const QPoint topLeft = widget->isWindow() ? widget->pos() : widget->mapToGlobal(QPoint(0, 0));
    *rect = RECT{topLeft.x(), topLeft.y(), topLeft.x() + widget->width(), topLeft.y() + widget->height()};
    return TRUE;
}

BOOL ClientToScreen(HWND handle, LPPOINT point)
{
    QWidget* widget = WidgetOf(handle);
    if (!widget || !point)
        return FALSE;
    const QPoint p = widget->mapToGlobal(QPoint(point->x, point->y));
    *point = POINT{p.x(), p.y()};
    return TRUE;
}

BOOL ScreenToClient(HWND handle, LPPOINT point)
{
    QWidget* widget = WidgetOf(handle);
    if (!widget || !point)
        return FALSE;
    const QPoint p = widget->mapFromGlobal(QPoint(point->x, point->y));
    *point = POINT{p.x(), p.y()};
    return TRUE;
}

int MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count)
{
    // A null from or to means screen coordinates. Each point is mapped through the screen, and the
    // return value is always 0.
    for (UINT i = 0; i < count; ++i) {
        if (from)
            ClientToScreen(from, &points[i]);
        if (to)
            ScreenToClient(to, &points[i]);
    }
    return 0;
}

BOOL GetCursorPos(LPPOINT point)
{
    if (!point)
        return FALSE;
    EnsureApplication();
    const QPoint p = QCursor::pos();
    *point = POINT{p.x(), p.y()};
    return TRUE;
}

BOOL InvalidateRect(HWND handle, LPCRECT rect, BOOL)
{
    QWidget* widget = WidgetOf(handle);
    if (!widget)
        return FALSE;
    // Only schedules a repaint; the erase flag is ignored.
    if (rect)
        widget->update(ToQRect(*rect));
    else
        widget->update();
    return TRUE;
}

BOOL UpdateWindow(HWND handle)
{
    QWidget* widget = WidgetOf(handle);
    if (!widget)
        return FALSE;
    widget->repaint();
    return TRUE;
}

BOOL RedrawWindow(HWND handle, LPCRECT rect, void*, UINT flags)
{
    QWidget* widget = WidgetOf(handle);
    if (!widget)
        return FALSE;
    // RDW_UPDATENOW repaints the whole widget at once and ignores rect.
    if (flags & RDW_UPDATENOW)
        widget->repaint();
    else
        InvalidateRect(handle, rect, TRUE);
    return TRUE;
}

DWORD GetSysColor(int index)
{
    // Fixed colours; unknown indices give white.
    switch (index) {
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT: return RGB(0, 0, 0);
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    case COLOR_GRAYTEXT: return RGB(109, 109, 109);
    default: return RGB(255, 255, 255);
    }
}

int GetSystemMetrics(int index)
{
    // Fixed values; unknown metrics give 0.
    switch (index) {
    case SM_CXSCREEN: return 1920;
    case SM_CYSCREEN: return 1080;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return 17;
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    default: return 0;
    }
}

// Computes a*b/c in 64 bits and rounds halves away from zero. MulDiv(7, 3, 2) is (21 + 1) / 2 =
// 11, and MulDiv(-7, 3, 2) is (-21 - 1) / 2 = -11. Division by zero, or a result outside int,
// gives -1.
int MulDiv(int a, int b, int c)
{
    if (c == 0)
        return -1;
    const int64_t product = static_cast<int64_t>(a) * b;
    const int64_t half = (c > 0 ? c : -static_cast<int64_t>(c)) / 2;
    int64_t q = ((product < 0) != (c < 0)) ? (product - (product < 0 ? half : -half)) / c
                                           : (product + (product < 0 ? -half : half)) / c;
    if (q > INT32_MAX || q < INT32_MIN)
        return -1;
    return static_cast<int>(q);
}

SHORT GetKeyState(int virtualKey)
{
    EnsureApplication();
    // Only Control, Shift and Alt are known. Every other key reads as up, and the toggle bit is
    // never set.
    const Qt::KeyboardModifiers mods = QApplication::queryKeyboardModifiers();
    bool down = false;
    if (virtualKey == static_cast<int>(VK_CONTROL))
        down = mods & Qt::ControlModifier;
    else if (virtualKey == static_cast<int>(VK_SHIFT))
        down = mods & Qt::ShiftModifier;
    else if (virtualKey == static_cast<int>(VK_MENU))
        down = mods & Qt::AltModifier;
    return down ? static_cast<SHORT>(0x8000) : 0;
}

// The cursor handle is the id itself, so SetCursor can tell IDC_WAIT from the other cursors.
HCURSOR LoadCursorW(HINSTANCE, UINT_PTR id) { return reinterpret_cast<HCURSOR>(id); }

HCURSOR SetCursor(HCURSOR cursor)
{
    EnsureApplication();
    // The last cursor set, returned by the next call; it starts as the arrow.
    static HCURSOR current = reinterpret_cast<HCURSOR>(IDC_ARROW);
    HCURSOR previous = current;
    current = cursor;
    // Every override cursor is removed first. Only the wait cursor sets a new one, so any other
    // cursor shows the widgets' default.
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
    if (reinterpret_cast<UINT_PTR>(cursor) == IDC_WAIT)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    return previous;
}
