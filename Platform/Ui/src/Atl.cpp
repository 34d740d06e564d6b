// The procedures behind the ATL-shaped classes, object binding, scroll bars
// and child scrolling (see Atl.h).
#include "Platform/Ui/Atl.h"

#include "Platform/Ui/src/Window.h"

#include <QAbstractScrollArea>
#include <QScrollBar>

#include <map>
#include <mutex>

namespace plat::ui::atl {
namespace {

// Guards gResources and gBound, which any thread may reach; tCreating is per thread and needs no
// lock.
std::mutex gLock;
HINSTANCE gResources = nullptr;
// Objects bound to windows, keyed by window and slot. Slot 0 holds the CWindowImplRoot behind a
// window's procedure and slot 1 a CContainedWindow that subclassed it, so one window can carry
// both at once.
std::map<std::pair<HWND, int>, void*> gBound;
// The object whose window this thread is creating. WindowImplAccess::Object takes it on the first
// message that finds no object bound to its window.
thread_local void* tCreating = nullptr;

} // namespace

void SetResourceInstance(HINSTANCE module)
{
    std::lock_guard<std::mutex> hold(gLock);
    gResources = module;
}

HINSTANCE GetResourceInstance()
{
    std::lock_guard<std::mutex> hold(gLock);
    return gResources;
}

// A null object removes the pair. Binding again for the same window and slot replaces the earlier
// object.
void BindObject(HWND window, int slot, void* object)
{
    std::lock_guard<std::mutex> hold(gLock);
    if (object)
        gBound[{window, slot}] = object;
    else
        gBound.erase({window, slot});
}

// Null when nothing is bound for the pair.
void* BoundObject(HWND window, int slot)
{
    std::lock_guard<std::mutex> hold(gLock);
    auto it = gBound.find({window, slot});
    return it == gBound.end() ? nullptr : it->second;
}

void SetCreatingObject(void* object) { tCreating = object; }

// Clears the slot while reading it, so only one window can claim the object. A later window
// created on this thread finds null unless SetCreatingObject is called again.
void* TakeCreatingObject() { return std::exchange(tCreating, nullptr); }

} // namespace plat::ui::atl

using namespace plat::ui;
using namespace plat::ui::detail;

struct WindowImplAccess {
    // The object of a window: bound already, or the one being created.
    static CWindowImplRoot* Object(HWND window)
    {
        // A bound object wins, so the creating object is only taken by a window that has none yet.
        // With neither, the procedures fall back to the defaults.
        if (auto* bound = static_cast<CWindowImplRoot*>(atl::BoundObject(window, 0)))
            return bound;
        auto* creating = static_cast<CWindowImplRoot*>(atl::TakeCreatingObject());
        if (!creating)
            return nullptr;
        // Set before binding and before ProcessWindowMessage runs, so the object's m_hWnd is valid
        // from the very first message it handles.
        creating->m_hWnd = window;
        atl::BindObject(window, 0, creating);
        if (Window* w = Find(window))
            w->preTranslate = [creating](MSG& message) { return creating->PreTranslateAccelerator(&message) != FALSE; };
        return creating;
    }
    static void Unbind(CWindowImplRoot* object, HWND window)
    {
        // Unbinds before OnFinalMessage, so by the time it runs the window no longer leads to the
        // object through gBound or m_hWnd.
        atl::BindObject(window, 0, nullptr);
        object->m_hWnd = nullptr;
        object->OnFinalMessage(window);
    }
};

LRESULT CWindowImplRoot::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (m_dialog)
        return 0;   // the dialog procedure answers FALSE: DefDlgProc follows
    return CallWindowProcW(m_pfnSuperWindowProc, m_hWnd, message, wParam, lParam);
}

// Window procedure for CWindowImplRoot windows. Until an object is found, messages go to
// DefWindowProcW. Otherwise the message map answers first, and DefWindowProc runs only for
// messages it leaves unhandled.
LRESULT CWindowImplRoot::CALLBACK_WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWindowImplRoot* object = WindowImplAccess::Object(window);
    if (!object)
        return DefWindowProcW(window, message, wParam, lParam);
    LRESULT result = 0;
    if (!object->ProcessWindowMessage(window, message, wParam, lParam, result, 0))
        result = object->DefWindowProc(message, wParam, lParam);
    // Unbound only after the message has been handled, so the object still answers WM_NCDESTROY
    // itself before it is let go.
    if (message == WM_NCDESTROY)
        WindowImplAccess::Unbind(object, window);
    return result;
}

// Dialog procedures answer FALSE for unhandled messages so the dialog manager applies its default.
// A handled message's result goes into DWLP_MSGRESULT and the procedure returns TRUE.
INT_PTR CWindowImplRoot::CALLBACK_DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWindowImplRoot* object = WindowImplAccess::Object(window);
    if (!object)
        return FALSE;
    LRESULT result = 0;
    const BOOL handled = object->ProcessWindowMessage(window, message, wParam, lParam, result, 0);
    // The map's result for WM_NCDESTROY is dropped. FALSE is returned once the object is unbound.
    if (message == WM_NCDESTROY) {
        WindowImplAccess::Unbind(object, window);
        return FALSE;
    }
    if (!handled)
        return FALSE;
    // WM_INITDIALOG returns its result directly (whether the default focus is set), not through
    // DWLP_MSGRESULT.
    if (message == WM_INITDIALOG)
        return result;
    SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
    return TRUE;
}

CContainedWindow::~CContainedWindow()
{
    // Restores the earlier procedure while the window still exists, so later messages no longer
    // reach this object.
    if (m_pfnSuperWindowProc && ::IsWindow(m_hWnd))
        UnsubclassWindow();
}

BOOL CContainedWindow::SubclassWindow(HWND window)
{
    // Fails on a dead window or when this object already subclasses one: each object subclasses at
    // most one window at a time.
    if (!::IsWindow(window) || m_pfnSuperWindowProc)
        return FALSE;
    m_hWnd = window;
    // Bound before the procedure is swapped, so ContainedProc finds this object from the first
    // message it receives.
    atl::BindObject(window, 1, this);
    // SetWindowLongPtrW returns the previous procedure. It is kept to receive the messages the map
    // does not handle.
    m_pfnSuperWindowProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ContainedProc)));
    return TRUE;
}

HWND CContainedWindow::UnsubclassWindow()
{
    HWND window = m_hWnd;
    // A window that is already gone has no procedure to restore, but the binding and pointers are
    // still cleared.
    if (m_pfnSuperWindowProc && ::IsWindow(window))
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuperWindowProc));
    atl::BindObject(window, 1, nullptr);
    m_pfnSuperWindowProc = nullptr;
    m_hWnd = nullptr;
    return window;
}

LRESULT CContainedWindow::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Answers 0 while nothing is subclassed.
    return m_pfnSuperWindowProc ? CallWindowProcW(m_pfnSuperWindowProc, m_hWnd, message, wParam, lParam) : 0;
}

// m_pObject's map, at the section m_dwMsgMapID, answers first. A handled message returns at once;
// any other goes to the earlier procedure.
LRESULT CContainedWindow::ContainedProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = static_cast<CContainedWindow*>(atl::BoundObject(window, 1));
    if (!self)
        return DefWindowProcW(window, message, wParam, lParam);
    LRESULT result = 0;
    if (self->m_pObject && self->m_pObject->ProcessWindowMessage(window, message, wParam, lParam, result, self->m_dwMsgMapID))
        return result;
    result = self->DefWindowProc(message, wParam, lParam);
    // After the earlier procedure has seen WM_NCDESTROY, the window is gone. Clearing the pointers
    // keeps the destructor from unsubclassing it.
    if (message == WM_NCDESTROY) {
        atl::BindObject(window, 1, nullptr);
        self->m_pfnSuperWindowProc = nullptr;
        self->m_hWnd = nullptr;
    }
    return result;
}

// ---- scroll bars ----
namespace plat::ui::detail {

// The client rectangle at 0,0. A window without a widget gives an empty QRect.
QRect ClientArea(const Window& window)
{
    if (!window.widget)
        return QRect();
    if (auto* area = qobject_cast<QAbstractScrollArea*>(window.widget.data())) {
        // A control that scrolls (list and tree views, multi-line edits):
        // inside its border and without its scroll bars, as on Windows; a
        // list view's header lies inside.
        QSize size = area->contentsRect().size();
        if (area->verticalScrollBar()->isVisible())
            size.rwidth() -= area->verticalScrollBar()->width();
        if (area->horizontalScrollBar()->isVisible())
            size.rheight() -= area->horizontalScrollBar()->height();
        // Clamped at zero: a 10-pixel-wide area beside a 17-pixel bar gives width 0, not -7.
        return QRect(QPoint(0, 0), size.expandedTo(QSize(0, 0)));
    }
    // Other widgets use the bars SetScrollInfo makes, kept in window.scrollBars.
    QSize size = window.widget->size();
    if (window.scrollBars[SB_VERT] && window.scrollBars[SB_VERT]->isVisible())
        size.rwidth() -= window.scrollBars[SB_VERT]->width();
    if (window.scrollBars[SB_HORZ] && window.scrollBars[SB_HORZ]->isVisible())
        size.rheight() -= window.scrollBars[SB_HORZ]->height();
    return QRect(QPoint(0, 0), size.expandedTo(QSize(0, 0)));
}

namespace {
// Lays the bars, 17 pixels thick, along the right and bottom edges. When both show, each stops 17
// short of the corner. For a 200x100 widget the vertical bar is (183,0,17,83) and the horizontal
// one (0,83,183,17).
void PlaceBars(Window& window)
{
    constexpr int kBar = 17;
    QWidget* widget = window.widget.data();
    // isHidden, not isVisible, so the layout follows what SetScrollInfo asked for even while the
    // widget itself is not on screen.
    const bool vertical = window.scrollBars[SB_VERT] && !window.scrollBars[SB_VERT]->isHidden();
    const bool horizontal = window.scrollBars[SB_HORZ] && !window.scrollBars[SB_HORZ]->isHidden();
    if (vertical) {
        window.scrollBars[SB_VERT]->setGeometry(widget->width() - kBar, 0, kBar, widget->height() - (horizontal ? kBar : 0));
        // Raised so the bar stays above the window's child widgets.
        window.scrollBars[SB_VERT]->raise();
    }
    if (horizontal) {
        window.scrollBars[SB_HORZ]->setGeometry(0, widget->height() - kBar, widget->width() - (vertical ? kBar : 0), kBar);
        window.scrollBars[SB_HORZ]->raise();
    }
}
} // namespace

} // namespace plat::ui::detail

int SetScrollInfo(HWND handle, int bar, const SCROLLINFO* info, BOOL)
{
    Window* window = Find(handle);
    // Returns 0 for an unknown window, a null info, or a bar other than SB_HORZ and SB_VERT.
    if (!window || !window->widget || !info || (bar != SB_HORZ && bar != SB_VERT))
        return 0;
    QPointer<QScrollBar>& scroll = window->scrollBars[bar];
    if (!scroll) {
        scroll = new QScrollBar(bar == SB_HORZ ? Qt::Horizontal : Qt::Vertical, window->widget);
        scroll->hide();
        const UINT message = bar == SB_HORZ ? WM_HSCROLL : WM_VSCROLL;
        // Thumb moves become WM_HSCROLL or WM_VSCROLL with SB_THUMBPOSITION and the position cut
        // to 16 bits. The window is looked up by handle each time, so a destroyed window gets
        // nothing.
        QObject::connect(scroll.data(), &QScrollBar::valueChanged, scroll.data(), [handle, message](int value) {
            if (Window* w = Find(handle); w && !w->settingScroll)
                SendMessageW(handle, message, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(value)), 0);
        });
    }
    // Holds back those notifications while values are set here, so a window is not told of its own
    // SetScrollInfo.
    window->settingScroll = true;
    const int page = static_cast<int>(info->nPage);
    // The range is set again when only the page changes, because Qt's maximum depends on the page.
    if (info->fMask & SIF_RANGE || info->fMask & SIF_PAGE)
        scroll->setRange(info->nMin, std::max(info->nMin, info->nMax - page + 1));
    // A zero page still gives a step of 1.
    if (info->fMask & SIF_PAGE)
        scroll->setPageStep(std::max(page, 1));
    if (info->fMask & SIF_POS)
        scroll->setValue(info->nPos);
    // Shown only when the range holds more positions than a page: 0..99 with page 100 hides the
    // bar, while page 99 shows it.
    const bool needed = info->nMax - info->nMin + 1 > page;
    const bool was = !scroll->isHidden();
    scroll->setVisible(needed);
    window->settingScroll = false;
    PlaceBars(*window);
    // A bar that appears or disappears changes the client area, so the window gets WM_SIZE with
    // the new client size.
    if (was != needed)
        SendMessageW(handle, WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<WORD>(ClientArea(*window).width()),
                                                               static_cast<WORD>(ClientArea(*window).height())));
    // The position after Qt has clamped it to the range.
    return scroll->value();
}

// Undoes SetScrollInfo's mapping: a Qt range of 0..90 with step 10 reads back as nMax 99. Every
// field is filled whatever fMask asks for. FALSE for a bar that was never set.
BOOL GetScrollInfo(HWND handle, int bar, SCROLLINFO* info)
{
    Window* window = Find(handle);
    if (!window || !info || (bar != SB_HORZ && bar != SB_VERT) || !window->scrollBars[bar])
        return FALSE;
    QScrollBar* scroll = window->scrollBars[bar];
    info->nMin = scroll->minimum();
    info->nPage = static_cast<UINT>(scroll->pageStep());
    info->nMax = scroll->maximum() + scroll->pageStep() - 1;
    info->nPos = info->nTrackPos = scroll->value();
    return TRUE;
}

// Moves no pixels of its own: the whole widget is repainted. With SW_SCROLLCHILDREN and a nonzero
// offset, each child widget is also shifted by dx, dy.
int ScrollWindowEx(HWND handle, int dx, int dy, LPCRECT, LPCRECT, void*, LPRECT, UINT flags)
{
    Window* window = Find(handle);
    if (!window || !window->widget)
        return 0;
    if ((flags & SW_SCROLLCHILDREN) && (dx || dy)) {
        // Walks the direct children through the GW_CHILD and GW_HWNDNEXT chain.
        for (HWND child = GetWindow(handle, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            if (Window* c = Find(child); c && c->widget)
                c->widget->move(c->widget->pos() + QPoint(dx, dy));
        }
    }
    window->widget->update();
    return 1;
}
