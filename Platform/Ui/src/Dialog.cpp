// Dialogs: windows from templates at fixed dialog units, modal loops, the
// default dialog procedure and the dialog keyboard, and the test hooks.
#include "Platform/Ui/src/Application.h"
#include "Platform/Ui/src/Controls.h"
#include "Platform/Ui/src/Hooks.h"

#include "Platform/Base/LastError.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QPalette>

#include <mutex>

namespace plat::ui::detail {
namespace {

// Guards the four hook slots below. Store and Load both take it, so a hook set from another thread
// is seen whole. Load hands back a copy, so the caller runs the hook without holding the lock.
std::mutex gHookLock;
MessageBoxHook gMessageBoxHook;
PopupHook gPopupHook;
SaveHook gSaveHook;
ModalHook gModalHook;

// Moves the new value into the slot under the lock. A hook left empty reads back as empty, and
// callers test it before calling.
template <class T>
void Store(T& slot, T value)
{
    std::lock_guard<std::mutex> hold(gHookLock);
    slot = std::move(value);
}

template <class T>
T Load(const T& slot)
{
    std::lock_guard<std::mutex> hold(gHookLock);
    return slot;
}

// The class name that RegisterDialogClass registers DialogSurface under; CreateDialogWindow
// creates every dialog window with it.
const char16_t* const kDialogClass = u"#32770";

// The dialog window's own widget: a plain surface in the dialog colour.
class DialogSurface : public Control {
public:
    // Auto-fill is what makes the palette's Window role paint, so the surface shows COLOR_BTNFACE
    // behind the child controls.
    QWidget* Create(Window&, QWidget* parent) override
    {
        auto* widget = new QWidget(parent);
        widget->setAutoFillBackground(true);
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, ToQColor(GetSysColor(COLOR_BTNFACE)));
        widget->setPalette(palette);
        return widget;
    }
};

// Dialog procedures made by CreateDialogParam: the DLGPROC first, then
// DefDlgProc.
LRESULT DialogProcBridge(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A nonzero answer from the DLGPROC means handled. For WM_INITDIALOG that answer itself is
    // returned, because InitDialog uses it to decide focus. For every other message the result
    // comes from msgResult. The window is looked up again because the DLGPROC may have destroyed
    // it, in which case the result is 0. A zero answer falls through to DefDlgProcW.
    Window* window = Find(handle);
    if (window && window->dialogProc) {
        const INT_PTR handled = window->dialogProc(handle, message, wParam, lParam);
        if (handled) {
            if (message == WM_INITDIALOG)
                return handled;
            window = Find(handle);
            return window ? window->msgResult : 0;
        }
    }
    return DefDlgProcW(handle, message, wParam, lParam);
}

// A handle with no Window is never a stop. Otherwise it needs WS_TABSTOP, a widget visible within
// its top-level window, and that widget enabled.
bool IsTabStop(HWND handle)
{
    Window* w = Find(handle);
    return w && (w->style & WS_TABSTOP) && w->widget && w->widget->isVisibleTo(w->widget->window()) &&
           w->widget->isEnabled();
}

// Direct children in GW_HWNDNEXT order, which the tab and group walks below treat as tab order.
std::vector<HWND> DialogChildren(HWND dialog)
{
    std::vector<HWND> children;
    for (HWND h = GetWindow(dialog, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT))
        children.push_back(h);
    return children;
}

// The direct child of `dialog` that holds `window` (a combo's edit, a label editor).
HWND ChildOf(HWND dialog, HWND window)
{
    // Climbs the parent chain until a window whose parent is `dialog`. The result is null when
    // `window` is null, is the dialog itself, or lies outside it.
    for (Window* w = Find(window); w; w = Find(w->parent)) {
        if (w->parent == dialog)
            return w->handle;
    }
    return nullptr;
}

// Horizontal values (x, width) go through ToPixelsX and vertical ones (y, height) through
// ToPixelsY, each converted on its own.
QRect PixelRect(int x, int y, int cx, int cy)
{
    return QRect(DialogUnits::ToPixelsX(x), DialogUnits::ToPixelsY(y), DialogUnits::ToPixelsX(cx),
                 DialogUnits::ToPixelsY(cy));
}

} // namespace

void SetMessageBoxHook(MessageBoxHook hook) { Store(gMessageBoxHook, std::move(hook)); }
MessageBoxHook GetMessageBoxHook() { return Load(gMessageBoxHook); }
void SetPopupHook(PopupHook hook) { Store(gPopupHook, std::move(hook)); }
PopupHook GetPopupHook() { return Load(gPopupHook); }
void SetSaveHook(SaveHook hook) { Store(gSaveHook, std::move(hook)); }
SaveHook GetSaveHook() { return Load(gSaveHook); }
void SetModalHook(ModalHook hook) { Store(gModalHook, std::move(hook)); }
ModalHook GetModalHook() { return Load(gModalHook); }

void RegisterDialogClass()
{
    RegisterBuiltInClass(kDialogClass, [] { return std::make_unique<DialogSurface>(); });
}

// The dialog is always created without WS_VISIBLE, so its children exist before it can show.
// `hidden` also drops the later show, letting callers send WM_INITDIALOG first. A proc passed in
// replaces DialogProcBridge.
HWND CreateDialogWindow(HINSTANCE module, const DialogTemplate& t, HWND parent, WNDPROC proc, DLGPROC dialogProc,
                        void* object, bool hidden)
{
    EnsureApplication();
    DWORD style = t.style;
    if (hidden)
        style &= ~WS_VISIBLE;
    const bool child = style & WS_CHILD;
    const QRect client(0, 0, DialogUnits::ToPixelsX(t.cx), DialogUnits::ToPixelsY(t.cy));
    const HWND dialog = CreateWindowObject(0, kDialogClass, FromUtf8(t.caption), style & ~WS_VISIBLE, client,
                                           parent, 0, module);
    if (!dialog)
        return nullptr;
    Window* window = Find(dialog);
    window->isDialog = true;
    window->dialogProc = dialogProc;
    window->object = object;
    window->proc = proc ? proc : &DialogProcBridge;
    // Only top-level dialogs without a sizing border are pinned to the template's client size;
    // child dialogs and resizable ones are left free.
    if (!child && !(style & WS_THICKFRAME))
        window->widget->setFixedSize(client.size());
    // Items are created in template order, and that order becomes the child order the tab and
    // group walks follow. An item that fails to be created is skipped and the rest still appear.
    for (const DialogItem& item : t.items) {
        QRect rect = PixelRect(item.x, item.y, item.cx, item.cy);
        // The class is resolved through FindClass, so the combo test sees the registered name
        // rather than the template's spelling.
        const bool combo = FindClass(item.className) && FindClass(item.className)->name == WC_COMBOBOXW;
        if (combo) {
            // The template's height includes the drop-down list.
            rect.setHeight(std::min(rect.height(), DialogUnits::ToPixelsY(13)));
        }
        const HWND control = CreateWindowObject(item.exStyle, item.className, FromUtf8(item.text), item.style, rect,
                                                dialog, item.id, module);
        if (!control)
            continue;
        // Combo boxes get CB_ADDSTRING and any other class LB_ADDSTRING. `wide` outlives the
        // synchronous send, so the pointer stays valid.
        for (const std::string& entry : item.listItems) {
            const std::u16string wide = ToUtf16(FromUtf8(entry));
            SendMessageW(control, combo ? CB_ADDSTRING : LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
        }
        // When several items are BS_DEFPUSHBUTTON, the last one in the template becomes the
        // default id.
        if (item.className == WC_BUTTONW && (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            window->defaultId = item.id;
    }
    if (style & WS_VISIBLE)
        ShowWindow(dialog, SW_SHOW);
    return dialog;
}

// WM_INITDIALOG's wParam is the first tab stop. A nonzero answer asks for default focus, which is
// given only if that control still exists afterwards.
void InitDialog(HWND dialog, LPARAM param)
{
    HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
    if (SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) && first && IsWindow(first))
        SetFocus(first);
}

// Returns -1 for an unknown window or a nested call on the same dialog. The owner is disabled only
// if it was enabled, and re-enabled only then. The modal hook may end or destroy the dialog before
// the loop starts, so modalEnded is checked and the window is looked up again after the hook and
// after the loop. At the end the dialog is only hidden; destroying it is left to the caller.
INT_PTR RunModalLoop(HWND dialog)
{
    Window* window = Find(dialog);
    if (!window || window->inModalLoop)
        return -1;
    const HWND owner = window->owner;
    const bool ownerEnabled = owner && IsWindowEnabled(owner);
    if (ownerEnabled)
        EnableWindow(owner, FALSE);
    window->inModalLoop = true;
    window->modalEnded = false;
    window->widget->setWindowModality(Qt::ApplicationModal);
    if (!window->widget->isVisible())
        ShowWindow(dialog, SW_SHOW);
    QApplication::setActiveWindow(window->widget->window());
    QEventLoop loop;
    // The lambda holds `loop` by reference and is cleared before `loop` goes out of scope.
    // EndDialog reaches the loop only through it.
    window->endModal = [&loop] { loop.quit(); };
    EnterModal(dialog);
    if (ModalHook hook = GetModalHook())
        hook(dialog);
    window = Find(dialog);
    if (window && !window->modalEnded)
        loop.exec(QEventLoop::AllEvents);
    LeaveModal(dialog);
    INT_PTR result = -1;
    window = Find(dialog);
    if (window) {
        window->endModal = nullptr;
        window->inModalLoop = false;
        result = window->modalResult;
        window->widget->hide();
    }
    if (ownerEnabled && IsWindow(owner)) {
        EnableWindow(owner, TRUE);
        if (Window* o = Find(owner); o && o->widget && o->widget->isVisible())
            QApplication::setActiveWindow(o->widget->window());
    }
    return result;
}

} // namespace plat::ui::detail

using namespace plat::ui;
using namespace plat::ui::detail;

// Fails with null and ERROR_RESOURCE_NAME_NOT_FOUND when the template is missing. The dialog is
// created hidden and initialised, and shown only if the template asks for WS_VISIBLE and the
// dialog survived WM_INITDIALOG.
HWND CreateDialogParamW(HINSTANCE module, UINT templateId, HWND parent, DLGPROC proc, LPARAM param)
{
    HWND dialog = nullptr;
    RunOnGuiThread([&] {
        const DialogTemplate* t = FindDialogTemplate(module, templateId);
        if (!t) {
            ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return;
        }
        dialog = CreateDialogWindow(module, *t, parent, nullptr, proc, nullptr, true);
        if (!dialog)
            return;
        InitDialog(dialog, param);
        if (IsWindow(dialog) && (t->style & WS_VISIBLE))
            ShowWindow(dialog, SW_SHOW);
    });
    return dialog;
}

// If EndDialog ran during WM_INITDIALOG, the loop is skipped and the stored modalResult is
// returned. The dialog is always destroyed before returning; -1 means no template or no window.
INT_PTR DialogBoxParamW(HINSTANCE module, UINT templateId, HWND parent, DLGPROC proc, LPARAM param)
{
    INT_PTR result = -1;
    RunOnGuiThread([&] {
        const DialogTemplate* t = FindDialogTemplate(module, templateId);
        if (!t) {
            ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return;
        }
        const HWND dialog = CreateDialogWindow(module, *t, parent, nullptr, proc, nullptr, true);
        if (!dialog)
            return;
        InitDialog(dialog, param);
        Window* window = Find(dialog);
        if (window && !window->modalEnded)
            result = RunModalLoop(dialog);
        else if (window)
            result = window->modalResult;
        DestroyWindow(dialog);
    });
    return result;
}

// The result is narrowed to int. A running modal loop is quit; a modeless dialog is only hidden,
// not destroyed. FALSE only for an unknown handle.
BOOL EndDialog(HWND dialog, INT_PTR result)
{
    Window* window = Find(dialog);
    if (!window)
        return FALSE;
    window->modalResult = static_cast<int>(result);
    window->modalEnded = true;
    if (window->endModal)
        window->endModal();
    else if (window->widget)
        window->widget->hide();
    return TRUE;
}

LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    Window* window = Find(dialog);
    if (!window)
        return 0;
    switch (message) {
    // The Cancel click is posted, not sent, so it runs after WM_CLOSE returns. It is skipped only
    // when an IDCANCEL control exists and is disabled. Returning 0 keeps DefWindowProc from
    // destroying the dialog.
    case WM_CLOSE: {
        HWND cancel = GetDlgItem(dialog, IDCANCEL);
        if (!cancel || IsWindowEnabled(cancel))
            PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
        return 0;
    }
    case DM_GETDEFID: return MAKELONG(static_cast<WORD>(window->defaultId), DC_HASDEFID);
    case DM_SETDEFID: {
        // The old default button loses its look, the new one gets it.
        if (HWND old = GetDlgItem(dialog, window->defaultId))
            if (auto* b = ControlOf<ButtonControl>(old); b && b->Type(*Find(old)) == BS_DEFPUSHBUTTON)
                SendMessageW(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
        // The new id is stored even when no control has it; GetDlgItem then finds nothing and no
        // button changes look.
        window->defaultId = static_cast<int>(wParam);
        if (HWND now = GetDlgItem(dialog, window->defaultId))
            if (auto* b = ControlOf<ButtonControl>(now); b && b->Type(*Find(now)) == BS_PUSHBUTTON)
                SendMessageW(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
        return TRUE;
    }
    // A nonzero LOWORD of lParam means wParam is the control itself. Otherwise wParam picks the
    // direction, nonzero being backwards. ChildOf makes focus inside a combo's edit count as the
    // combo.
    case WM_NEXTDLGCTL: {
        HWND target = nullptr;
        if (LOWORD(static_cast<DWORD>(lParam)))
            target = reinterpret_cast<HWND>(wParam);
        else
            target = GetNextDlgTabItem(dialog, ChildOf(dialog, GetFocus()), wParam != 0);
        if (target)
            SetFocus(target);
        return 0;
    }
    default:
        return DefWindowProcW(dialog, message, wParam, lParam);
    }
}

// With no match (null or foreign control), start is n-1, so the first step lands on index 0, which
// is the first child, or the last one when going backwards. Example: children A, B, C with
// `control` B going forward try C, then A, then B. The control itself is tried last, and null
// means nothing qualifies.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous)
{
    std::vector<HWND> children = DialogChildren(dialog);
    if (children.empty())
        return nullptr;
    if (previous)
        std::reverse(children.begin(), children.end());
    auto at = std::find(children.begin(), children.end(), control);
    const size_t n = children.size();
    const size_t start = at == children.end() ? n - 1 : static_cast<size_t>(at - children.begin());
    for (size_t step = 1; step <= n; ++step) {
        HWND candidate = children[(start + step) % n];
        if (IsTabStop(candidate))
            return candidate;
    }
    return nullptr;
}

// For children A(WS_GROUP), B, C, D(WS_GROUP), the group of C is A, B, C, so going forward from C
// gives A. Tab-stop style is not required here, only visible and enabled. The control itself is
// returned when nothing else qualifies.
HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous)
{
    Window* w = Find(control);
    if (!w || w->parent != dialog)
        return nullptr;
    // The group: from the last WS_GROUP item at or before the control up to
    // the next WS_GROUP item.
    const std::vector<HWND> children = DialogChildren(dialog);
    auto at = std::find(children.begin(), children.end(), control);
    auto first = at;
    while (first != children.begin() && !(Find(*first)->style & WS_GROUP))
        --first;
    auto last = std::next(at);
    while (last != children.end() && !(Find(*last)->style & WS_GROUP))
        ++last;
    std::vector<HWND> group(first, last);
    if (previous)
        std::reverse(group.begin(), group.end());
    auto self = std::find(group.begin(), group.end(), control);
    const size_t n = group.size();
    const size_t start = static_cast<size_t>(self - group.begin());
    for (size_t step = 1; step <= n; ++step) {
        HWND candidate = group[(start + step) % n];
        Window* c = Find(candidate);
        if (c->widget && c->widget->isVisibleTo(c->widget->window()) && c->widget->isEnabled())
            return candidate;
    }
    return control;
}

// Only WM_KEYDOWN is looked at. WM_GETDLGCODE from the focused window lets a control keep keys;
// DLGC_WANTALLKEYS keeps all of them. TRUE means the dialog consumed the key.
BOOL IsDialogMessageW(HWND dialog, LPMSG message)
{
    if (!message || message->message != WM_KEYDOWN || !Find(dialog))
        return FALSE;
    const HWND focus = GetFocus();
    const LRESULT code = focus ? SendMessageW(focus, WM_GETDLGCODE, message->wParam, reinterpret_cast<LPARAM>(message)) : 0;
    if (code & DLGC_WANTALLKEYS)
        return FALSE;
    const HWND focusChild = ChildOf(dialog, focus);
    switch (message->wParam) {
    case VK_TAB: {
        if (code & DLGC_WANTTAB)
            return FALSE;
        // GetKeyState is negative while Shift is down. The Tab is consumed even when no next item
        // exists.
        const bool back = GetKeyState(VK_SHIFT) < 0;
        if (HWND next = GetNextDlgTabItem(dialog, focusChild, back ? TRUE : FALSE))
            SetFocus(next);
        return TRUE;
    }
    case VK_ESCAPE: {
        HWND cancel = GetDlgItem(dialog, IDCANCEL);
        // Unlike WM_CLOSE, Escape sends the Cancel click synchronously, under the same
        // disabled-button rule.
        if (!cancel || IsWindowEnabled(cancel))
            SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
        return TRUE;
    }
    case VK_RETURN: {
        // A focused push button is pressed; else the default button.
        if (focus && (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) && IsWindowEnabled(focus)) {
            SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(focus)), BN_CLICKED),
                         reinterpret_cast<LPARAM>(focus));
            return TRUE;
        }
        // DM_GETDEFID goes through the dialog's proc, so a custom proc may answer; the low word is
        // the id. A disabled default button swallows Enter. With no such button, WM_COMMAND still
        // goes out with a null lParam.
        const int id = LOWORD(static_cast<DWORD>(SendMessageW(dialog, DM_GETDEFID, 0, 0)));
        HWND button = GetDlgItem(dialog, id);
        if (button && !IsWindowEnabled(button))
            return TRUE;
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(button));
        return TRUE;
    }
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN: {
        // Arrows move only among buttons in the focused control's group. An auto radio button
        // reached this way is clicked, so it becomes checked and sends BN_CLICKED as if chosen by
        // the user.
        if (!focusChild || !(code & DLGC_BUTTON))
            return FALSE;
        const bool back = message->wParam == VK_LEFT || message->wParam == VK_UP;
        HWND next = GetNextDlgGroupItem(dialog, focusChild, back ? TRUE : FALSE);
        if (next && next != focusChild) {
            SetFocus(next);
            if (auto* radio = ControlOf<ButtonControl>(next); radio && radio->Type(*Find(next)) == BS_AUTORADIOBUTTON)
                radio->UserClick(*Find(next));
        }
        return TRUE;
    }
    default:
        return FALSE;
    }
}

// FALSE only when the dialog has no control with that id.
BOOL CheckDlgButton(HWND dialog, int id, UINT check)
{
    HWND button = GetDlgItem(dialog, id);
    if (!button)
        return FALSE;
    SendMessageW(button, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id)
{
    HWND button = GetDlgItem(dialog, id);
    return button ? static_cast<UINT>(SendMessageW(button, BM_GETCHECK, 0, 0)) : 0;
}

// Each existing id from `first` to `last` is set, and missing ids are skipped. A `check` outside
// the range unchecks them all. Always TRUE.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check)
{
    for (int id = first; id <= last; ++id) {
        if (HWND button = GetDlgItem(dialog, id))
            SendMessageW(button, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    return TRUE;
}

// The dialog is only checked to exist. Conversion uses the fixed DialogUnits base, not the
// dialog's font, so every dialog maps alike.
BOOL MapDialogRect(HWND dialog, LPRECT rect)
{
    if (!Find(dialog) || !rect)
        return FALSE;
    rect->left = DialogUnits::ToPixelsX(rect->left);
    rect->right = DialogUnits::ToPixelsX(rect->right);
    rect->top = DialogUnits::ToPixelsY(rect->top);
    rect->bottom = DialogUnits::ToPixelsY(rect->bottom);
    return TRUE;
}

// kBaseX in the low word, kBaseY in the high word.
LONG GetDialogBaseUnits() { return MAKELONG(DialogUnits::kBaseX, DialogUnits::kBaseY); }
