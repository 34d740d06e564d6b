// ATL/WTL-shaped window classes for the DTM's controls: CWindow, message
// maps with alternate maps and bHandled, CWindowImpl, CDialogImpl (child or
// modal dialogs from the module's templates), CContainedWindow for
// subclassed children, the WTL scrolling base CScrollImpl, and the HIMETRIC
// conversion of a control's extent.
//
//     BEGIN_MSG_MAP(CMyControl)
//         MESSAGE_HANDLER(WM_SIZE, OnSize)
//         COMMAND_HANDLER(1507, BN_CLICKED, OnClickStart)
//         NOTIFY_HANDLER(1509, NM_RCLICK, OnRClick)
//         CHAIN_MSG_MAP(CScrollImpl<CMyControl>)
//     ALT_MSG_MAP(999)
//         MESSAGE_RANGE_HANDLER(WM_MOUSEFIRST, WM_MOUSELAST, OnMouse)
//     END_MSG_MAP()
//
// A handler that sets bHandled to FALSE lets the next entry, the chained
// maps and finally the default procedure see the message.
#pragma once

#include "Platform/Ui/CommCtrl.h"
#include "Platform/Ui/Gdi.h"
#include "Platform/Ui/Resources.h"

#include <algorithm>

namespace plat::ui::atl {

// The module whose resources CDialogImpl templates come from.
void SetResourceInstance(HINSTANCE module);
// Returns the module last given to SetResourceInstance; CDialogImpl::Create and DoModal load their
// T::IDD templates from it, so it must be set before any dialog is made.
HINSTANCE GetResourceInstance();

// Binding of a window to the C++ object that handles it. `slot` 0 serves
// CWindowImpl and CDialogImpl, slot 1 CContainedWindow.
void BindObject(HWND window, int slot, void* object);
// Returns the object BindObject stored for this window and slot. Slot 0 is for
// CWindowImpl/CDialogImpl and slot 1 for CContainedWindow, so one window can be handled by both
// kinds at once.
void* BoundObject(HWND window, int slot);
// The object a window being created will be bound to (set just before the
// creation call, taken by the window's first message on this thread).
void SetCreatingObject(void* object);
// The Create methods below call this right after the creation call returns, so a pending object
// the window did not take is not left for the next window made on this thread.
void* TakeCreatingObject();

} // namespace plat::ui::atl

// Thin wrapper over a window handle: each method forwards m_hWnd to the Win32 call of the same
// name.
class CWindow {
public:
    // Holds the handle without owning it; destroying a CWindow leaves the window alive.
    CWindow(HWND window = nullptr) : m_hWnd(window) {}
    CWindow& operator=(HWND window)
    {
        m_hWnd = window;
        return *this;
    }
    // Lets a CWindow be passed wherever an HWND is expected, including to the Win32 calls below.
    operator HWND() const { return m_hWnd; }
    HWND m_hWnd;

    BOOL IsWindow() const { return ::IsWindow(m_hWnd); }
    // Clears m_hWnd whether or not the destroy succeeded, so the object never keeps a handle it
    // asked to destroy.
    BOOL DestroyWindow()
    {
        const BOOL done = ::DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
        return done;
    }
    HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    HWND GetParent() const { return ::GetParent(m_hWnd); }
    BOOL SetWindowText(LPCWSTR text) { return ::SetWindowTextW(m_hWnd, text); }
    int GetWindowText(LPWSTR buffer, int capacity) const { return ::GetWindowTextW(m_hWnd, buffer, capacity); }
    int GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }
    BOOL SetDlgItemText(int id, LPCWSTR text) { return ::SetDlgItemTextW(m_hWnd, id, text); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    HWND SetFocus() { return ::SetFocus(m_hWnd); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::PostMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL SetWindowPos(HWND after, int x, int y, int cx, int cy, UINT flags)
    {
        return ::SetWindowPos(m_hWnd, after, x, y, cx, cy, flags);
    }
    BOOL SetWindowPos(HWND after, LPCRECT rect, UINT flags)
    {
        // Turns the rectangle's right and bottom edges into a width and height. For example, {10,
        // 20, 110, 70} becomes x 10, y 20, cx 100, cy 50.
        return ::SetWindowPos(m_hWnd, after, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, flags);
    }
    BOOL MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE) { return ::MoveWindow(m_hWnd, x, y, cx, cy, repaint); }
    BOOL GetClientRect(LPRECT rect) const { return ::GetClientRect(m_hWnd, rect); }
    BOOL GetWindowRect(LPRECT rect) const { return ::GetWindowRect(m_hWnd, rect); }
    BOOL ClientToScreen(LPPOINT point) const { return ::ClientToScreen(m_hWnd, point); }
    BOOL ScreenToClient(LPPOINT point) const { return ::ScreenToClient(m_hWnd, point); }
    BOOL Invalidate(BOOL erase = TRUE) { return ::InvalidateRect(m_hWnd, nullptr, erase); }
    BOOL InvalidateRect(LPCRECT rect, BOOL erase = TRUE) { return ::InvalidateRect(m_hWnd, rect, erase); }
    BOOL UpdateWindow() { return ::UpdateWindow(m_hWnd); }
    HICON SetIcon(HICON icon, BOOL big = TRUE)
    {
        // WM_SETICON returns the icon previously set for that size, which is passed back to the
        // caller.
        return reinterpret_cast<HICON>(SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
    }
    DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_STYLE)); }
    DWORD GetExStyle() const { return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE)); }
    // Reads the extended style, clears the `remove` bits, adds the `add` bits and writes the
    // result back. The third argument is ignored and the result is always TRUE.
    BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT = 0)
    {
        ::SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE, static_cast<LONG_PTR>((GetExStyle() & ~remove) | add));
        return TRUE;
    }
    // WM_GETFONT gives null while the control draws with the system font.
    HFONT GetFont() const { return reinterpret_cast<HFONT>(SendMessage(WM_GETFONT)); }
    // Each DC taken here must be given back with ReleaseDC on the same object.
    HDC GetDC() { return ::GetDC(m_hWnd); }
    int ReleaseDC(HDC dc) { return ::ReleaseDC(m_hWnd, dc); }
    BOOL CheckDlgButton(int id, UINT check) { return ::CheckDlgButton(m_hWnd, id, check); }
    UINT IsDlgButtonChecked(int id) const { return ::IsDlgButtonChecked(m_hWnd, id); }
    HWND GetWindow(UINT relation) const { return ::GetWindow(m_hWnd, relation); }
    // Climbs GetParent until it returns null and returns the last window reached. A child of a
    // child of a top-level window returns that top-level window; a window with no parent returns
    // itself.
    HWND GetTopLevelParent() const
    {
        HWND top = m_hWnd;
        for (HWND up = ::GetParent(top); up; up = ::GetParent(top))
            top = up;
        return top;
    }
};

// Common interface for message maps, so CContainedWindow can send a child's messages into its
// owner's map through a plain pointer. dwMsgMapID selects map 0 or an ALT_MSG_MAP section.
class CMessageMap {
public:
    virtual ~CMessageMap() = default;
    virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                      DWORD dwMsgMapID) = 0;
};

// A window's or dialog's map: its class is a CMessageMap.
#define BEGIN_MSG_MAP(theClass) PB_MSG_MAP_FUNCTION(override)
// The map of a mix-in that is no CMessageMap itself (the scrolling base); the
// class that is one chains it.
#define BEGIN_MIXIN_MSG_MAP(theClass) PB_MSG_MAP_FUNCTION()
// Opens ProcessWindowMessage as a switch on dwMsgMapID, with the default map as case 0. bHandled
// is shared by every entry, and lResult carries the handler's result back to the window procedure.
// The casts to void keep maps that use only some parameters free of warnings.
#define PB_MSG_MAP_FUNCTION(specifier)                                                                            \
public:                                                                                                           \
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,               \
                              DWORD dwMsgMapID = 0) specifier                                                     \
    {                                                                                                             \
        BOOL bHandled = TRUE;                                                                                     \
        (void)hWnd;                                                                                               \
        (void)uMsg;                                                                                               \
        (void)wParam;                                                                                             \
        (void)lParam;                                                                                             \
        (void)lResult;                                                                                            \
        (void)bHandled;                                                                                           \
        switch (dwMsgMapID) {                                                                                     \
        case 0:
// Ends the previous map section with a break and starts the case for msgMapID. A message sent to
// an alternate map never reaches entries of map 0.
#define ALT_MSG_MAP(msgMapID)                                                                                     \
    break;                                                                                                        \
    case msgMapID:
// bHandled is reset to TRUE before each call, so FALSE from one handler does not carry over to the
// next. If the handler leaves it TRUE, the map returns TRUE at once; otherwise matching continues
// with the following entries.
#define MESSAGE_HANDLER(msg, func)                                                                                \
    if (uMsg == (msg)) {                                                                                          \
        bHandled = TRUE;                                                                                          \
        lResult = func(uMsg, wParam, lParam, bHandled);                                                           \
        if (bHandled)                                                                                             \
            return TRUE;                                                                                          \
    }
// Both bounds are inclusive; WM_MOUSEFIRST..WM_MOUSELAST catches every mouse message in that span.
#define MESSAGE_RANGE_HANDLER(msgFirst, msgLast, func)                                                            \
    if (uMsg >= (msgFirst) && uMsg <= (msgLast)) {                                                                \
        bHandled = TRUE;                                                                                          \
        lResult = func(uMsg, wParam, lParam, bHandled);                                                           \
        if (bHandled)                                                                                             \
            return TRUE;                                                                                          \
    }
// In WM_COMMAND, the low word of wParam is the control ID, the high word is the notification code,
// and lParam is the control's handle. The handler receives them in the order (code, id, control,
// bHandled).
#define COMMAND_HANDLER(id, code, func)                                                                           \
    if (uMsg == WM_COMMAND && (id) == LOWORD(static_cast<DWORD>(wParam)) &&                                      \
        (code) == HIWORD(static_cast<DWORD>(wParam))) {                                                           \
        bHandled = TRUE;                                                                                          \
        lResult = func(HIWORD(static_cast<DWORD>(wParam)), LOWORD(static_cast<DWORD>(wParam)),                    \
                       reinterpret_cast<HWND>(lParam), bHandled);                                                 \
        if (bHandled)                                                                                             \
            return TRUE;                                                                                          \
    }
// Matches the ID alone, so every notification code from that control, and a menu or accelerator
// command with that ID, goes to the handler.
#define COMMAND_ID_HANDLER(id, func)                                                                              \
    if (uMsg == WM_COMMAND && (id) == LOWORD(static_cast<DWORD>(wParam))) {                                      \
        bHandled = TRUE;                                                                                          \
        lResult = func(HIWORD(static_cast<DWORD>(wParam)), LOWORD(static_cast<DWORD>(wParam)),                    \
                       reinterpret_cast<HWND>(lParam), bHandled);                                                 \
        if (bHandled)                                                                                             \
            return TRUE;                                                                                          \
    }
// IDs are compared inclusively. A range of 1500..1509 takes command 1507 whatever its code.
#define COMMAND_RANGE_HANDLER(idFirst, idLast, func)                                                              \
    if (uMsg == WM_COMMAND && LOWORD(static_cast<DWORD>(wParam)) >= (idFirst) &&                                 \
        LOWORD(static_cast<DWORD>(wParam)) <= (idLast)) {                                                         \
        bHandled = TRUE;                                                                                          \
        lResult = func(HIWORD(static_cast<DWORD>(wParam)), LOWORD(static_cast<DWORD>(wParam)),                    \
                       reinterpret_cast<HWND>(lParam), bHandled);                                                 \
        if (bHandled)                                                                                             \
            return TRUE;                                                                                          \
    }
// The && chain checks WM_NOTIFY before it reads lParam as an NMHDR, so other messages never have
// their lParam treated as a pointer. wParam is passed as the sending control's ID.
#define NOTIFY_HANDLER(id, cd, func)                                                                              \
    if (uMsg == WM_NOTIFY && static_cast<UINT_PTR>(id) == reinterpret_cast<LPNMHDR>(lParam)->idFrom &&          \
        static_cast<UINT>(cd) == reinterpret_cast<LPNMHDR>(lParam)->code) {                                       \
        bHandled = TRUE;                                                                                          \
        lResult = func(static_cast<int>(wParam), reinterpret_cast<LPNMHDR>(lParam), bHandled);                    \
        if (bHandled)                                                                                             \
            return TRUE;                                                                                          \
    }
// Matches on the notification code only, from any control. An NM_RCLICK entry here fires for every
// child that sends one.
#define NOTIFY_CODE_HANDLER(cd, func)                                                                             \
    if (uMsg == WM_NOTIFY && static_cast<UINT>(cd) == reinterpret_cast<LPNMHDR>(lParam)->code) {                 \
        bHandled = TRUE;                                                                                          \
        lResult = func(static_cast<int>(wParam), reinterpret_cast<LPNMHDR>(lParam), bHandled);                    \
        if (bHandled)                                                                                             \
            return TRUE;                                                                                          \
    }
// Calls the chained class's map with no map ID, so its default of 0 applies even inside an
// ALT_MSG_MAP section. A TRUE result ends processing; otherwise the entries after the chain still
// run.
#define CHAIN_MSG_MAP(theChainClass)                                                                              \
    {                                                                                                             \
        if (theChainClass::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult))                             \
            return TRUE;                                                                                          \
    }
// Like CHAIN_MSG_MAP, but it selects the chained class's alternate map msgMapID.
#define CHAIN_MSG_MAP_ALT(theChainClass, msgMapID)                                                                \
    {                                                                                                             \
        if (theChainClass::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, msgMapID))                   \
            return TRUE;                                                                                          \
    }
// Closes the last section; IDs with no section fall to default. FALSE tells the caller that
// nothing handled the message, so it goes to the default procedure.
#define END_MSG_MAP()                                                                                             \
    break;                                                                                                        \
    default:                                                                                                      \
        break;                                                                                                    \
        }                                                                                                         \
        return FALSE;                                                                                             \
        }

// The window procedure side of CWindowImpl and CDialogImpl.
class CWindowImplRoot : public CWindow, public CMessageMap {
public:
    // Keyboard pre-translation of a hosted control (accelerators); TRUE when
    // the key was used. Installed for windows made by the classes below.
    virtual BOOL PreTranslateAccelerator(LPMSG message) { return FALSE; }

protected:
    // Overridable hook that takes the window's handle; the base version does nothing.
    virtual void OnFinalMessage(HWND) {}
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The procedure CWindowImpl registers for its window class.
    static LRESULT CALLBACK_WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // The dialog procedure that CDialogImpl passes to CreateDialogParamW and DialogBoxParamW.
    static INT_PTR CALLBACK_DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // Starts as DefWindowProcW.
    WNDPROC m_pfnSuperWindowProc = &DefWindowProcW;
    // Set by the CDialogImpl constructor, so shared code can tell a dialog object from a
    // CWindowImpl window.
    bool m_dialog = false;
    friend struct WindowImplAccess;
};

// A window of a class registered for T (name T::GetWndClassName(), or one
// made from the type).
template <class T, class TBase = CWindow>
class CWindowImpl : public CWindowImplRoot {
public:
    // The window is registered first, then this object is left pending as a CWindowImplRoot
    // pointer, the same type the shared procedure reads back. The ID travels in the HMENU
    // argument, as a child window's ID does in Win32. Returns null if creation fails.
    HWND Create(HWND parent, RECT rect, LPCWSTR name = nullptr, DWORD style = WS_CHILD | WS_VISIBLE, DWORD exStyle = 0,
                UINT id = 0)
    {
        RegisterOnce();
        plat::ui::atl::SetCreatingObject(static_cast<CWindowImplRoot*>(this));
        HWND window = CreateWindowExW(exStyle, T::GetWndClassName(), name, style, rect.left, rect.top,
                                      rect.right - rect.left, rect.bottom - rect.top, parent,
                                      reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr, nullptr);
        plat::ui::atl::TakeCreatingObject();
        return window;
    }
    // Default class name; a T that declares its own GetWndClassName hides this one, because Create
    // and RegisterOnce both ask T.
    static LPCWSTR GetWndClassName() { return u"ATL:Window"; }

private:
    // Runs on every Create. Only the first registration of a name takes effect; later calls fail
    // and leave the first class, and its procedure, in place.
    static void RegisterOnce()
    {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &CALLBACK_WindowProc;
        windowClass.lpszClassName = T::GetWndClassName();
        RegisterClassW(&windowClass);   // ERROR_CLASS_ALREADY_EXISTS after the first
    }
};

// A dialog from template T::IDD of the ATL resource module: modeless as a
// child (Create) or modal (DoModal).
template <class T, class TBase = CWindow>
class CDialogImpl : public CWindowImplRoot {
public:
    // Marks the object as a dialog before either Create or DoModal can run.
    CDialogImpl() { m_dialog = true; }
    // Creates a modeless dialog from T::IDD with parent as its owner; `init` reaches the dialog as
    // the lParam of WM_INITDIALOG. Returns null if the template cannot be loaded or the dialog
    // fails to be created.
    HWND Create(HWND parent, LPARAM init = 0)
    {
        plat::ui::atl::SetCreatingObject(static_cast<CWindowImplRoot*>(this));
        HWND window = CreateDialogParamW(plat::ui::atl::GetResourceInstance(), T::IDD, parent, &CALLBACK_DialogProc, init);
        plat::ui::atl::TakeCreatingObject();
        return window;
    }
    // Leaves this object pending and runs the modal loop inside DialogBoxParamW, which returns
    // only after EndDialog. The value given to EndDialog is what DoModal returns.
    INT_PTR DoModal(HWND parent = nullptr, LPARAM init = 0)
    {
        plat::ui::atl::SetCreatingObject(static_cast<CWindowImplRoot*>(this));
        return DialogBoxParamW(plat::ui::atl::GetResourceInstance(), T::IDD, parent, &CALLBACK_DialogProc, init);
    }
    // The `result` passed here becomes DoModal's return value.
    BOOL EndDialog(int result) { return ::EndDialog(m_hWnd, result); }
};

// A child window whose messages go first through an alternate map of its
// owner (SubclassWindow), then to the window's own procedure.
class CContainedWindow : public CWindow {
public:
    // Both arguments can also be set later, before SubclassWindow: object is the owner whose map
    // sees the child's messages, and msgMapID selects its alternate map.
    CContainedWindow(CMessageMap* object = nullptr, DWORD msgMapID = 0) : m_pObject(object), m_dwMsgMapID(msgMapID) {}
    ~CContainedWindow();
    // Not copyable; each object keeps its own subclass state in m_pfnSuperWindowProc.
    CContainedWindow(const CContainedWindow&) = delete;
    CContainedWindow& operator=(const CContainedWindow&) = delete;
    BOOL SubclassWindow(HWND window);
    HWND UnsubclassWindow();
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Takes effect from the next message; later messages go to that alternate map of m_pObject.
    void SwitchMessageMap(DWORD msgMapID) { m_dwMsgMapID = msgMapID; }

    CMessageMap* m_pObject;
    DWORD m_dwMsgMapID;
    // Null until SubclassWindow records the child's previous procedure.
    WNDPROC m_pfnSuperWindowProc = nullptr;

private:
    static LRESULT ContainedProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};

// ---- scrolling (WTL shape) ----
inline constexpr int SB_HORZ = 0;
inline constexpr int SB_VERT = 1;
inline constexpr UINT SB_LINEUP = 0;
inline constexpr UINT SB_LINEDOWN = 1;
inline constexpr UINT SB_PAGEUP = 2;
inline constexpr UINT SB_PAGEDOWN = 3;
inline constexpr UINT SB_THUMBPOSITION = 4;
inline constexpr UINT SB_THUMBTRACK = 5;
// Mask bits for SCROLLINFO::fMask; UpdateBars always sends SIF_ALL.
inline constexpr UINT SIF_RANGE = 0x1;
inline constexpr UINT SIF_PAGE = 0x2;
inline constexpr UINT SIF_POS = 0x4;
inline constexpr UINT SIF_ALL = 0x17;
inline constexpr UINT SW_SCROLLCHILDREN = 0x1;
// nMin..nMax is the range, nPage is the visible part, nPos is the current position, and nTrackPos
// is the position while dragging.
struct SCROLLINFO {
    UINT cbSize;
    UINT fMask;
    int nMin;
    int nMax;
    UINT nPage;
    int nPos;
    int nTrackPos;
};
// Scroll bars of a window: shown while the page is smaller than the range;
// the client area is the window less the bars shown. Moving a bar sends
// WM_HSCROLL / WM_VSCROLL with SB_THUMBPOSITION and the position.
int SetScrollInfo(HWND window, int bar, const SCROLLINFO* info, BOOL redraw);
// Reads back the settings of one bar of the window.
BOOL GetScrollInfo(HWND window, int bar, SCROLLINFO* info);
// Moves the window's children by (dx, dy) (SW_SCROLLCHILDREN) and redraws.
int ScrollWindowEx(HWND window, int dx, int dy, LPCRECT scroll, LPCRECT clip, void* region, LPRECT update, UINT flags);

// WTL's scroll state for T (a window class with m_hWnd): the scroll size
// and offset; scrolling moves the children. Chain its map in T's map.
template <class T>
class CScrollImpl {
public:
    // Clamps the requested offset, updates the bars, then moves the children by the old offset
    // minus the new one. Going from x 0 to x 50 gives dx -50: the children shift left by 50
    // pixels, bringing content further right into view.
    void SetScrollOffset(int x, int y, BOOL redraw = TRUE)
    {
        T* self = static_cast<T*>(this);
        const POINT old = m_ptOffset;
        // Each axis stays between 0 and the scroll size minus the client size. With a width of 500
        // and a client width of 200, a request of 400 becomes 300.
        m_ptOffset = POINT{Clamp(x, m_sizeAll.cx, ClientWidth()), Clamp(y, m_sizeAll.cy, ClientHeight())};
        UpdateBars(redraw);
        ScrollWindowEx(self->m_hWnd, old.x - m_ptOffset.x, old.y - m_ptOffset.y, nullptr, nullptr, nullptr, nullptr,
                       SW_SCROLLCHILDREN);
    }
    // The offset is in pixels of the scroll area, (0, 0) being its top-left corner.
    void GetScrollOffset(POINT& offset) const { offset = m_ptOffset; }
    void SetScrollSize(int cx, int cy, BOOL redraw = TRUE)
    {
        // Negative sizes become 0, which hides the bars.
        m_sizeAll = SIZE{std::max(cx, 0), std::max(cy, 0)};
        UpdateBars(redraw);
        // Re-clamps the current offset, since a smaller size can leave it beyond the new maximum;
        // the children move back by the difference.
        SetScrollOffset(m_ptOffset.x, m_ptOffset.y, redraw);
    }
    void GetScrollSize(SIZE& size) const { size = m_sizeAll; }

    // A mix-in map (no override): T's map must CHAIN_MSG_MAP it to get these messages.
    BEGIN_MIXIN_MSG_MAP(CScrollImpl)
        MESSAGE_HANDLER(WM_SIZE, OnScrollSize)
        MESSAGE_HANDLER(WM_HSCROLL, OnHScroll)
        MESSAGE_HANDLER(WM_VSCROLL, OnVScroll)
    END_MSG_MAP()

protected:
    // A new client size changes both the page and the largest offset, so the bars are reset and
    // the offset re-clamped before T's own WM_SIZE entry runs.
    LRESULT OnScrollSize(UINT, WPARAM, LPARAM, BOOL& handled)
    {
        UpdateBars(TRUE);
        SetScrollOffset(m_ptOffset.x, m_ptOffset.y, TRUE);
        handled = FALSE;   // the window's own WM_SIZE handling follows
        return 0;
    }
    // The new position may go outside the range; SetScrollOffset clamps it.
    LRESULT OnHScroll(UINT, WPARAM wParam, LPARAM, BOOL&)
    {
        SetScrollOffset(NewPosition(wParam, m_ptOffset.x, ClientWidth()), m_ptOffset.y);
        return 0;
    }
    LRESULT OnVScroll(UINT, WPARAM wParam, LPARAM, BOOL&)
    {
        SetScrollOffset(m_ptOffset.x, NewPosition(wParam, m_ptOffset.y, ClientHeight()));
        return 0;
    }

    // Current scroll position of the client area's origin; always within 0..(size minus client)
    // after SetScrollOffset.
    POINT m_ptOffset{0, 0};
    // Full scrollable size; neither dimension is ever negative.
    SIZE m_sizeAll{0, 0};

private:
    // Gives 0 when the whole size fits in the page, e.g. a size of 150 with a page of 200 clamps
    // every value to 0.
    static int Clamp(int value, int all, int page) { return std::max(0, std::min(value, std::max(all - page, 0))); }
    // The client rectangle starts at (0, 0), so its right edge is the width.
    int ClientWidth() const
    {
        RECT rect{};
        ::GetClientRect(static_cast<const T*>(this)->m_hWnd, &rect);
        return rect.right;
    }
    int ClientHeight() const
    {
        RECT rect{};
        ::GetClientRect(static_cast<const T*>(this)->m_hWnd, &rect);
        return rect.bottom;
    }
    // A line step is 10 pixels and a page step is one client width or height. For example,
    // SB_PAGEDOWN at 100 with a page of 200 gives 300, before clamping.
    static int NewPosition(WPARAM wParam, int now, int page)
    {
        switch (LOWORD(static_cast<DWORD>(wParam))) {
        case SB_LINEUP: return now - 10;
        case SB_LINEDOWN: return now + 10;
        case SB_PAGEUP: return now - page;
        case SB_PAGEDOWN: return now + page;
        case SB_THUMBPOSITION:
        // The position comes in the high word of wParam and is read as a signed 16-bit value; a
        // thumb at 120 gives 120.
        case SB_THUMBTRACK: return static_cast<SHORT>(HIWORD(static_cast<DWORD>(wParam)));
        default: return now;
        }
    }
    // Does nothing until the window exists, so SetScrollSize may be called before Create.
    void UpdateBars(BOOL redraw)
    {
        T* self = static_cast<T*>(this);
        if (!self->m_hWnd)
            return;
        // Twice: showing one bar can make the other one needed.
        for (int round = 0; round < 2; ++round) {
            // nMax is size minus 1, so the range 0..nMax spans exactly the size. A width of 500
            // with a client width of 200 gives nMax 499 and nPage 200, so the bar is shown.
            SCROLLINFO horizontal{sizeof(SCROLLINFO), SIF_ALL, 0, std::max<int>(m_sizeAll.cx - 1, 0),
                                  static_cast<UINT>(ClientWidth()), m_ptOffset.x, 0};
            SetScrollInfo(self->m_hWnd, SB_HORZ, &horizontal, redraw);
            SCROLLINFO vertical{sizeof(SCROLLINFO), SIF_ALL, 0, std::max<int>(m_sizeAll.cy - 1, 0),
                                static_cast<UINT>(ClientHeight()), m_ptOffset.y, 0};
            SetScrollInfo(self->m_hWnd, SB_VERT, &vertical, redraw);
        }
    }
};

// Pixels to HIMETRIC (0.01 mm) at the screen's fixed 96 pixels per inch,
// rounded as MulDiv does.
inline void AtlPixelToHiMetric(const SIZE* pixels, SIZE* himetric)
{
    // 2540 hundredths of a millimetre make one inch. At 96 pixels per inch, 96 pixels give 2540
    // and 100 pixels give 2645.83, which MulDiv rounds to 2646.
    himetric->cx = MulDiv(2540, pixels->cx, plat::ui::kScreenDpi);
    himetric->cy = MulDiv(2540, pixels->cy, plat::ui::kScreenDpi);
}
inline void AtlHiMetricToPixel(const SIZE* himetric, SIZE* pixels)
{
    // The reverse of AtlPixelToHiMetric: 2646 HIMETRIC gives 2646 × 96 / 2540 = 100.01, rounded to
    // 100 pixels, so a round trip returns the starting pixels.
    pixels->cx = MulDiv(himetric->cx, plat::ui::kScreenDpi, 2540);
    pixels->cy = MulDiv(himetric->cy, plat::ui::kScreenDpi, 2540);
}
