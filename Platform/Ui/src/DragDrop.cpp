// OLE drag and drop between the layer's windows: drop targets by window,
// and the drag loop that follows the pointer (a person's mouse, or a test's
// DragScript through the drag hook).
#include "Platform/Ui/Ole.h"

#include "Platform/Base/LastError.h"
#include "Platform/Ui/src/Application.h"
#include "Platform/Ui/src/Hooks.h"
#include "Platform/Ui/src/Window.h"
#include "Platform/Win32/Clipboard.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QPointer>

#include <map>
#include <memory>
#include <optional>
#include <mutex>

namespace plat::ui::detail {
namespace {

// Guards gDragHook, which may be set from a thread other than the GUI thread; GetDragHook returns
// a copy.
std::mutex gDragHookLock;
DragHook gDragHook;

// Drop targets by window, each held with a reference. Used on the GUI
// thread only.
std::map<HWND, IDropTarget*>& Targets()
{
    static std::map<HWND, IDropTarget*> targets;
    return targets;
}

// Lets go of the targets of windows that are gone.
void ForgetDestroyedWindows()
{
    // A window destroyed without RevokeDragDrop leaves its entry behind. This drops such entries
    // and releases their references. It runs before each registration and on every step of the
    // drag loop.
    auto& targets = Targets();
    for (auto it = targets.begin(); it != targets.end();) {
        if (Find(it->first)) {
            ++it;
            continue;
        }
        it->second->Release();
        it = targets.erase(it);
    }
}

// The window under the pointer with a drop target: the window or its
// nearest ancestor that has one.
HWND TargetWindowOf(HWND window)
{
    // Walks up through GetParent. A null window gives null.
    for (HWND w = window; w; w = GetParent(w))
        if (Targets().count(w))
            return w;
    return nullptr;
}

// Escape presses seen while a person drags.
class EscapeWatch : public QObject {
public:
    bool pressed = false;

protected:
    // Escape is swallowed so the focused widget never sees it. The flag stays set for the rest of
    // the drag.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            pressed = true;
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Builds MK_ flags from Qt's live button and modifier state. Alt has no flag here.
DWORD KeyStateNow()
{
    DWORD keys = 0;
    const Qt::MouseButtons buttons = QGuiApplication::mouseButtons();
    if (buttons & Qt::LeftButton)
        keys |= MK_LBUTTON;
    if (buttons & Qt::RightButton)
        keys |= MK_RBUTTON;
    if (buttons & Qt::MiddleButton)
        keys |= MK_MBUTTON;
    const Qt::KeyboardModifiers modifiers = QGuiApplication::queryKeyboardModifiers();
    if (modifiers & Qt::ShiftModifier)
        keys |= MK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        keys |= MK_CONTROL;
    return keys;
}

// A person's pointer: waits for the next change of position, buttons or
// keys while the event loop runs.
class PersonPointer {
public:
    // The filter sits on the whole application only while this pointer lives; the destructor
    // removes it.
    PersonPointer() { qApp->installEventFilter(&escape_); }
    ~PersonPointer() { qApp->removeEventFilter(&escape_); }
    // Polls every 20 ms while serving events, and returns only when position, keys or window
    // change. The first call always returns. Once Escape has been pressed, every call returns at
    // once.
    DragState Next()
    {
        for (;;) {
            detail::ServeEventsOrSleep(20);
            DragState state;
            const QPoint position = QCursor::pos();
            state.screen = POINT{position.x(), position.y()};
            state.keyState = KeyStateNow();
            state.escape = escape_.pressed;
            const QWidget* widget = QApplication::widgetAt(position);
            const Window* window = widget ? OwningWindow(widget) : nullptr;
            state.window = window ? window->handle : nullptr;
            if (first_ || state.escape || state.keyState != last_.keyState || state.window != last_.window ||
                state.screen.x != last_.screen.x || state.screen.y != last_.screen.y) {
                first_ = false;
                last_ = state;
                return state;
            }
        }
    }

private:
    EscapeWatch escape_;
    DragState last_;
    bool first_ = true;
};

} // namespace

void SetDragHook(DragHook hook)
{
    std::lock_guard guard(gDragHookLock);
    gDragHook = std::move(hook);
}

DragHook GetDragHook()
{
    std::lock_guard guard(gDragHookLock);
    return gDragHook;
}

} // namespace plat::ui::detail

using namespace plat::ui::detail;

// The target gets one AddRef and keeps it until RevokeDragDrop or until its window is found
// destroyed. Stale entries are dropped before the duplicate check.
HRESULT RegisterDragDrop(HWND window, IDropTarget* target)
{
    if (!target)
        return E_INVALIDARG;
    if (!Find(window))
        return DRAGDROP_E_INVALIDHWND;
    ForgetDestroyedWindows();
    auto& targets = Targets();
    if (targets.count(window))
        return DRAGDROP_E_ALREADYREGISTERED;
    target->AddRef();
    targets[window] = target;
    return S_OK;
}

// The entry is erased before Release, so the map never holds a released pointer. The window need
// not still exist.
HRESULT RevokeDragDrop(HWND window)
{
    auto& targets = Targets();
    auto it = targets.find(window);
    if (it == targets.end())
        return DRAGDROP_E_NOTREGISTERED;
    IDropTarget* target = it->second;
    targets.erase(it);
    target->Release();
    return S_OK;
}

namespace {

// The target the pointer is over, held for the loop.
struct CurrentTarget {
    HWND window = nullptr;
    IDropTarget* target = nullptr;

    void Set(HWND newWindow)
    {
        Clear();
        window = newWindow;
        if (window) {
            // `at` requires the window to be in Targets; TargetWindowOf only returns windows found
            // there.
            target = Targets().at(window);
            target->AddRef();
        }
    }
    void Clear()
    {
        if (target)
            target->Release();
        target = nullptr;
        window = nullptr;
    }
    ~CurrentTarget() { Clear(); }
};

} // namespace

// Each step reads one pointer state from the hook or from the person's pointer. QueryContinueDrag
// decides between cancel, drop and continue; cancel sends DragLeave to the current target. *effect
// stays DROPEFFECT_NONE unless a target accepts a drop.
HRESULT DoDragDrop(IDataObject* data, IDropSource* source, DWORD allowedEffects, DWORD* effect)
{
    if (!data || !source || !effect)
        return E_INVALIDARG;
    *effect = DROPEFFECT_NONE;
    const DragHook hook = GetDragHook();
    std::unique_ptr<PersonPointer> person;
    if (!hook)
        person = std::make_unique<PersonPointer>();
    CurrentTarget current;
    DWORD lastEffect = DROPEFFECT_NONE;
    for (;;) {
        const std::optional<DragState> state = hook ? hook() : std::optional<DragState>(person->Next());
        // A hook returning nullopt counts as Escape with no keys, at point (0,0).
        const BOOL escape = !state || state->escape;
        const DWORD keys = state ? state->keyState : 0;
        const POINTL point{state ? state->screen.x : 0, state ? state->screen.y : 0};
        const HRESULT hr = source->QueryContinueDrag(escape, keys);
        if (FAILED(hr) || hr == DRAGDROP_S_CANCEL) {
            if (current.target)
                current.target->DragLeave();
            return FAILED(hr) ? hr : DRAGDROP_S_CANCEL;
        }
        ForgetDestroyedWindows();
        // A target whose window vanished is let go without DragLeave.
        if (current.window && !Targets().count(current.window))
            current.Clear();
        if (hr == DRAGDROP_S_DROP) {
            if (!current.target)
                return DRAGDROP_S_DROP;
            // When the last DragEnter or DragOver offered nothing, the target gets DragLeave
            // instead of Drop.
            if (lastEffect == DROPEFFECT_NONE) {
                current.target->DragLeave();
                return DRAGDROP_S_DROP;
            }
            // The target starts from the full allowed set and its choice is masked by it. With
            // COPY|MOVE allowed and a target answering COPY|LINK, *effect is COPY.
            DWORD dropEffect = allowedEffects;
            current.target->Drop(data, keys, point, &dropEffect);
            *effect = dropEffect & allowedEffects;
            return DRAGDROP_S_DROP;
        }
        const HWND under = TargetWindowOf(state->window);
        // `offered` is reset to the full allowed set on every step before the target narrows it.
        DWORD offered = allowedEffects;
        if (under != current.window) {
            if (current.target)
                current.target->DragLeave();
            current.Set(under);
            if (current.target)
                current.target->DragEnter(data, keys, point, &offered);
        } else if (current.target) {
            current.target->DragOver(keys, point, &offered);
        }
        // Kept for the drop decision on a later step; with no target under the pointer it is NONE.
        lastEffect = current.target ? offered & allowedEffects : DROPEFFECT_NONE;
        source->GiveFeedback(lastEffect);
    }
}

// pUnkForRelease, when set, owns the data. Otherwise only an HGLOBAL is freed, and other kinds
// just have their fields reset. The reset makes a second call do nothing.
void ReleaseStgMedium(STGMEDIUM* medium)
{
    if (!medium)
        return;
    if (medium->pUnkForRelease)
        medium->pUnkForRelease->Release();
    else if (medium->tymed == TYMED_HGLOBAL && medium->hGlobal)
        GlobalFree(medium->hGlobal);
    medium->tymed = TYMED_NULL;
    medium->hGlobal = nullptr;
    medium->pUnkForRelease = nullptr;
}

namespace plat::ui {

// Formats with no registered name give an empty string. The name, read into 256 characters at
// most, is lowercased: a format named MyFormat gives application/x-clipformat-myformat.
std::string ClipboardFormatMimeType(UINT format)
{
    char16_t name[256] = {};
    const int length = GetClipboardFormatNameW(format, name, 256);
    if (length <= 0)
        return {};
    return "application/x-clipformat-" + detail::ToUtf8(detail::FromUtf16(std::u16string_view(name, length)).toLower());
}

} // namespace plat::ui
