// The MFC-shaped classes over the layer's windows (see Afx.h).
#include "Platform/Ui/Afx.h"

#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/src/Application.h"
#include "Platform/Ui/src/Controls.h"
#include "Platform/Ui/src/GdiObjects.h"
#include "Platform/Ui/src/Hooks.h"

#include <QApplication>
#include <QFrame>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

using namespace plat::ui;
using namespace plat::ui::detail;

namespace {

// Thrown only by CDataExchange::Fail and caught only in CWnd::UpdateData, which turns it into a
// FALSE return.
struct UserException {};

// Maps each window to the CWnd attached to it by Attach or SubclassWindow. Detach and ~CWnd remove
// entries. The map is allocated and never freed, so lookups made while statics are being destroyed
// still find a map.
std::map<HWND, CWnd*>& Permanent()
{
    static auto* map = new std::map<HWND, CWnd*>;
    return *map;
}

// Wrappers of windows no CWnd owns; they go with the window.
std::map<HWND, std::unique_ptr<CWnd>>& Temporary()
{
    // Entries for destroyed windows are only removed by the sweep in FromHandle, not when the
    // window dies.
    static auto* map = new std::map<HWND, std::unique_ptr<CWnd>>;
    return *map;
}

// Set by the CWinApp constructor. The destructor clears it only if it still points at that object.
// It supplies the default message box caption.
CWinApp* gApp = nullptr;
// The module that strings, bitmaps and dialog templates are looked up in. It is null until
// AfxSetResourceHandle is called, and AfxGetInstanceHandle returns the same value.
HINSTANCE gResources = nullptr;

std::string Narrow(const std::u16string& wide) { return ToUtf8(FromUtf16(wide)); }
std::u16string Wide(const char* narrow) { return ToUtf16(FromUtf8(narrow ? narrow : "")); }

// Asks for the length first and allocates one more unit for the terminator that GetWindowTextW
// writes, then trims back. The CString holds the text as UTF-8.
CString WindowText(HWND window)
{
    const int length = GetWindowTextLengthW(window);
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return CString(Narrow(text));
}

// Walks the class's map, then each base map. A table ends at the first entry with a null call.
// WM_COMMAND and WM_NOTIFY entries must match both the notify code and an id inside [firstId,
// lastId]. For any other message the first entry with that message wins. updateUi keeps update
// handlers and command handlers apart.
const afx::MapEntry* FindEntry(const afx::MessageMap* map, UINT message, UINT code, UINT id, bool updateUi)
{
    for (; map; map = map->base ? map->base() : nullptr) {
        for (const afx::MapEntry* e = map->entries; e && e->call; ++e) {
            if (e->message != message || e->updateUi != updateUi)
                continue;
            if (message == WM_COMMAND || message == WM_NOTIFY) {
                if (e->code == code && id >= e->firstId && id <= e->lastId)
                    return e;
            } else {
                return e;
            }
        }
        if (!map->base)
            break;
    }
    return nullptr;
}

void ShowFailure(const std::string& text) { AfxMessageBox(text.c_str(), MB_ICONEXCLAMATION); }

// Every %1 is replaced first, then every %2. The search resumes after the inserted text, so a
// replacement that contains its own mark is not expanded again. Example: "between %1 and %2" with
// "1" and "10" gives "between 1 and 10".
std::string Replace12(std::string text, const std::string& first, const std::string& second)
{
    auto put = [&](const char* mark, const std::string& with) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
            text.replace(at, 2, with);
    };
    put("%1", first);
    put("%2", second);
    return text;
}

// Reads a whole decimal number as MFC does: blanks around it, a sign only for
// signed values, no overflow.
bool ParseNumber(const std::string& text, bool isSigned, int64_t& value)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        // A plus sign is accepted for both kinds; a minus sign only for signed values.
        if (text[i] == '-' && !isSigned)
            return false;
        negative = text[i] == '-';
        ++i;
    }
    const size_t digits = i;
    int64_t v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        v = v * 10 + (text[i] - '0');
        // Checking at each digit against the 32-bit unsigned maximum keeps the 64-bit accumulator
        // from ever overflowing. "4294967296" fails on its last digit.
        if (v > 0xFFFFFFFFLL)
            return false;
        ++i;
    }
    // No digits at all, as in "" or " + ", is a failure.
    if (i == digits)
        return false;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    // Anything after the trailing blanks fails, so "12a" is rejected.
    if (i != text.size())
        return false;
    v = negative ? -v : v;
    // "-2147483648" passes because the magnitude is checked before negation, while signed
    // "2147483648" fails. value is written only on success.
    if (isSigned ? (v < INT32_MIN || v > INT32_MAX) : (v > 0xFFFFFFFFLL))
        return false;
    value = v;
    return true;
}

} // namespace

// ---- CString ----
int CString::CompareNoCase(const char* other) const
{
    const std::string b = other ? other : "";
    const size_t n = std::min(text_.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int x = std::tolower(static_cast<unsigned char>(text_[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return text_.size() == b.size() ? 0 : (text_.size() < b.size() ? -1 : 1);
}

int CString::Find(char c, int start) const
{
    // A negative start counts as 0, and a start past the end gives -1.
    const size_t at = text_.find(c, static_cast<size_t>(std::max(start, 0)));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(const char* sub, int start) const
{
    // A null substring counts as empty, which is found at start whenever start is within the text.
    const size_t at = text_.find(sub ? sub : "", static_cast<size_t>(std::max(start, 0)));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString CString::Left(int count) const { return CString(text_.substr(0, static_cast<size_t>(std::clamp(count, 0, GetLength())))); }

CString CString::Mid(int first, int count) const
{
    // first is clamped to the text. A negative count means "to the end", and a count running past
    // the end is cut short by substr.
    first = std::clamp(first, 0, GetLength());
    if (count < 0)
        return CString(text_.substr(static_cast<size_t>(first)));
    return CString(text_.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

CString CString::Right(int count) const
{
    // Clamping keeps text_.size() - count from wrapping below zero.
    count = std::clamp(count, 0, GetLength());
    return CString(text_.substr(text_.size() - static_cast<size_t>(count)));
}

CString& CString::TrimLeft()
{
    size_t i = 0;
    while (i < text_.size() && std::isspace(static_cast<unsigned char>(text_[i])))
        ++i;
    text_.erase(0, i);
    return *this;
}

CString& CString::TrimRight()
{
    while (!text_.empty() && std::isspace(static_cast<unsigned char>(text_.back())))
        text_.pop_back();
    return *this;
}

CString& CString::Trim() { return TrimRight().TrimLeft(); }

void CString::MakeUpper()
{
    for (char& c : text_)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void CString::MakeLower()
{
    for (char& c : text_)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// An empty or null from string replaces nothing and returns 0. The search resumes after the
// inserted text, so replacing "a" with "aa" ends. Example: "aXa" with "a" → "b" returns 2.
int CString::Replace(const char* from, const char* to)
{
    const std::string a = from ? from : "", b = to ? to : "";
    if (a.empty())
        return 0;
    int count = 0;
    for (size_t at = text_.find(a); at != std::string::npos; at = text_.find(a, at + b.size())) {
        text_.replace(at, a.size(), b);
        ++count;
    }
    return count;
}

// When the id is not found in the resource module, the text is left unchanged and FALSE is
// returned.
BOOL CString::LoadString(UINT id)
{
    const std::string* text = FindString(AfxGetResourceHandle(), id);
    if (!text)
        return FALSE;
    text_ = *text;
    return TRUE;
}

void CString::FormatMessage(const char* format, const char* first, const char* second)
{
    text_ = Replace12(format ? format : "", first ? first : "", second ? second : "");
}

// Grows the text with NUL bytes but never shrinks it. The pointer is valid only until the string
// is next changed.
char* CString::GetBuffer(int minLength)
{
    if (static_cast<int>(text_.size()) < minLength)
        text_.resize(static_cast<size_t>(minLength));
    return text_.data();
}

// A negative length keeps everything up to the first NUL. After GetBuffer(10) and writing "hi\0",
// ReleaseBuffer() leaves "hi".
void CString::ReleaseBuffer(int length)
{
    if (length < 0)
        length = static_cast<int>(std::strlen(text_.c_str()));
    text_.resize(static_cast<size_t>(length));
}

// ---- GDI wrappers ----
CGdiObject::~CGdiObject() { DeleteObject(); }

// The held handle is replaced without deleting the old one, so callers must DeleteObject or Detach
// first. A null handle is refused and the old one is kept.
BOOL CGdiObject::Attach(HGDIOBJ object)
{
    if (!object)
        return FALSE;
    m_hObject = object;
    return TRUE;
}

// Hands the handle back to the caller, so neither the destructor nor DeleteObject will delete it.
HGDIOBJ CGdiObject::Detach() { return std::exchange(m_hObject, nullptr); }

BOOL CGdiObject::DeleteObject()
{
    if (!m_hObject)
        return FALSE;
    const BOOL done = ::DeleteObject(m_hObject);
    m_hObject = nullptr;
    return done;
}

BOOL CBitmap::LoadBitmap(UINT id) { return Attach(LoadBitmapW(AfxGetResourceHandle(), id)); }

BOOL CBitmap::CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits)
{
    return Attach(::CreateBitmap(width, height, planes, bitsPerPixel, bits));
}

BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height)
{
    return Attach(::CreateCompatibleBitmap(dc ? dc->m_hDC : nullptr, width, height));
}

int CBitmap::GetBitmap(BITMAP* info) const { return GetObjectW(m_hObject, sizeof(BITMAP), info); }

// Keeps one wrapper per bitmap handle for the rest of the program. The map is never freed, so
// these wrappers never run the destructor that would delete the bitmap.
CBitmap* CBitmap::FromHandle(HBITMAP bitmap)
{
    static auto* wrappers = new std::map<HBITMAP, std::unique_ptr<CBitmap>>;
    if (!bitmap)
        return nullptr;
    auto& wrapper = (*wrappers)[bitmap];
    if (!wrapper) {
        wrapper = std::make_unique<CBitmap>();
        wrapper->m_hObject = bitmap;
    }
    return wrapper.get();
}

CDC::~CDC()
{
    // The DC is deleted only if IsLiveGdiObject still reports it, so a DC already deleted through
    // another path is not deleted again.
    if (m_hDC && IsLiveGdiObject(m_hDC))
        ::DeleteDC(m_hDC);
}

CDC* CDC::FromHandle(HDC dc)
{
    static auto* wrappers = new std::map<HDC, std::unique_ptr<CDC>>;
    if (!dc)
        return nullptr;
    auto& wrapper = (*wrappers)[dc];
    if (!wrapper)
        wrapper = std::make_unique<CDC>();
    // Unlike bitmaps, the handle is set again on each call, because Detach or DeleteDC on a cached
    // wrapper clears it.
    wrapper->m_hDC = dc;
    return wrapper.get();
}

BOOL CDC::Attach(HDC dc)
{
    // The old handle is overwritten without being deleted. The return value only says whether the
    // new one is non-null.
    m_hDC = dc;
    return dc != nullptr;
}

HDC CDC::Detach() { return std::exchange(m_hDC, nullptr); }

BOOL CDC::CreateCompatibleDC(CDC* dc) { return Attach(::CreateCompatibleDC(dc ? dc->m_hDC : nullptr)); }

BOOL CDC::DeleteDC()
{
    if (!m_hDC)
        return FALSE;
    const BOOL done = ::DeleteDC(m_hDC);
    m_hDC = nullptr;
    return done;
}

CBitmap* CDC::SelectObject(CBitmap* bitmap)
{
    HGDIOBJ previous = ::SelectObject(m_hDC, bitmap ? bitmap->m_hObject : nullptr);
    // Whatever was selected before is handed back through CBitmap::FromHandle, so the result is a
    // cached wrapper and the caller must not delete it.
    return previous ? CBitmap::FromHandle(static_cast<HBITMAP>(previous)) : nullptr;
}

HGDIOBJ CDC::SelectObject(HGDIOBJ object) { return ::SelectObject(m_hDC, object); }

COLORREF CDC::SetBkColor(COLORREF colour) { return ::SetBkColor(m_hDC, colour); }

COLORREF CDC::SetTextColor(COLORREF colour) { return ::SetTextColor(m_hDC, colour); }

COLORREF CDC::GetPixel(int x, int y) const { return ::GetPixel(m_hDC, x, y); }

BOOL CDC::BitBlt(int x, int y, int width, int height, CDC* source, int sourceX, int sourceY, DWORD rop)
{
    return ::BitBlt(m_hDC, x, y, width, height, source ? source->m_hDC : nullptr, sourceX, sourceY, rop);
}

int CDC::GetDeviceCaps(int index) const { return ::GetDeviceCaps(m_hDC, index); }

CImageList::~CImageList() { DeleteImageList(); }

BOOL CImageList::Create(int cx, int cy, UINT flags, int initial, int grow)
{
    // Any list already held is destroyed first, so calling Create twice does not leak the first
    // list.
    DeleteImageList();
    m_hImageList = ImageList_Create(cx, cy, flags, initial, grow);
    return m_hImageList != nullptr;
}

int CImageList::Add(CBitmap* bitmap, COLORREF mask)
{
    // A null bitmap gives -1 without touching the list.
    return bitmap ? ImageList_AddMasked(m_hImageList, static_cast<HBITMAP>(bitmap->m_hObject), mask) : -1;
}

COLORREF CImageList::SetBkColor(COLORREF colour) { return ImageList_SetBkColor(m_hImageList, colour); }

int CImageList::GetImageCount() const { return ImageList_GetImageCount(m_hImageList); }

BOOL CImageList::DeleteImageList()
{
    if (!m_hImageList)
        return FALSE;
    ImageList_Destroy(m_hImageList);
    m_hImageList = nullptr;
    return TRUE;
}

// ---- command targets ----
const afx::MessageMap* CCmdTarget::GetThisMessageMap()
{
    // An empty table: only the terminator, whose null call ends the scan. With no base map, it
    // ends every chain.
    static const afx::MapEntry entries[] = {{0, 0, 0, 0, false, nullptr}};
    static const afx::MessageMap map = {nullptr, entries};
    return &map;
}

const afx::MessageMap* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

void CCmdUI::Enable(BOOL on)
{
    if (m_pOther)
        m_pOther->EnableWindow(on);
    // The flag is set even when no window is wrapped, so callers can tell the handler answered.
    m_bEnableChanged = TRUE;
}

void CCmdUI::SetCheck(int check)
{
    if (m_pOther)
        m_pOther->SendMessage(BM_SETCHECK, static_cast<WPARAM>(check));
}

void CCmdUI::SetText(const char* text)
{
    if (m_pOther)
        m_pOther->SetWindowText(text);
}

// ---- CWnd ----
CWnd::~CWnd()
{
    // Only the object recorded as the window's permanent owner acts. A subclassed window gets its
    // old procedure back and survives. A window owned outright is destroyed.
    if (m_hWnd && IsWindow(m_hWnd)) {
        if (Permanent().count(m_hWnd) && Permanent()[m_hWnd] == this) {
            if (m_pfnSuper)
                UnsubclassWindow();
            else
                ::DestroyWindow(m_hWnd);
        }
    }
    if (m_hWnd)
        Permanent().erase(m_hWnd);
}

const afx::MessageMap* CWnd::GetThisMessageMap()
{
    static const afx::MapEntry entries[] = {{0, 0, 0, 0, false, nullptr}};
    // Chains to the CCmdTarget table, so a derived map whose base is CWnd stops there.
    static const afx::MessageMap map = {&CCmdTarget::GetThisMessageMap, entries};
    return &map;
}

const afx::MessageMap* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

CWnd* CWnd::FromHandlePermanent(HWND window)
{
    // Has no liveness check; it returns whatever Attach recorded.
    auto it = Permanent().find(window);
    return it == Permanent().end() ? nullptr : it->second;
}

CWnd* CWnd::FromHandle(HWND window)
{
    if (!window || !IsWindow(window))
        return nullptr;
    // A permanent object always wins. Otherwise a plain CWnd wrapper is used, so a dynamic_cast to
    // a derived class on the result fails for these.
    if (CWnd* permanent = FromHandlePermanent(window))
        return permanent;
    // Wrappers of windows that are gone are dropped here.
    for (auto it = Temporary().begin(); it != Temporary().end();)
        it = IsWindow(it->first) ? std::next(it) : Temporary().erase(it);
    auto& wrapper = Temporary()[window];
    if (!wrapper) {
        wrapper = std::make_unique<CWnd>();
        wrapper->m_hWnd = window;
    }
    return wrapper.get();
}

BOOL CWnd::Attach(HWND window)
{
    if (!window)
        return FALSE;
    m_hWnd = window;
    // A second Attach of the same handle by another object takes the entry over.
    Permanent()[window] = this;
    return TRUE;
}

HWND CWnd::Detach()
{
    HWND window = std::exchange(m_hWnd, nullptr);
    if (window)
        Permanent().erase(window);
    return window;
}

BOOL CWnd::SubclassWindow(HWND window)
{
    if (!Attach(window))
        return FALSE;
    // m_pfnSuper keeps the old procedure for DefWindowProc and UnsubclassWindow. If the window
    // already ran AfxWndProc, the old value is dropped so DefWindowProc does not call AfxWndProc
    // again and loop.
    m_pfnSuper = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
    if (m_pfnSuper == &AfxWndProc)
        m_pfnSuper = nullptr;
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent)
{
    // FALSE when there is no parent or the parent has no child with that id.
    HWND item = parent ? ::GetDlgItem(parent->m_hWnd, static_cast<int>(id)) : nullptr;
    return item ? SubclassWindow(item) : FALSE;
}

HWND CWnd::UnsubclassWindow()
{
    // The old procedure is restored only while the window is alive. Either way the object lets go
    // of the handle.
    if (m_pfnSuper && IsWindow(m_hWnd))
        SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_pfnSuper = nullptr;
    return Detach();
}

// Returns a temporary wrapper when the child has no permanent object, and null when there is no
// such child.
CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }
BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
BOOL CWnd::ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
CWnd* CWnd::GetFocus() { return FromHandle(::GetFocus()); }
void CWnd::SetWindowText(const char* text) { SetWindowTextA(m_hWnd, text); }
void CWnd::GetWindowText(CString& text) const { text = WindowText(m_hWnd); }
// The length is in bytes of the UTF-8 text, not UTF-16 units, so "é" counts 2.
int CWnd::GetWindowTextLength() const { return WindowText(m_hWnd).GetLength(); }
void CWnd::SetDlgItemText(int id, const char* text) { SetDlgItemTextA(m_hWnd, id, text); }

// Returns the UTF-8 byte length, like GetWindowTextLength.
int CWnd::GetDlgItemText(int id, CString& text) const
{
    text = WindowText(::GetDlgItem(m_hWnd, id));
    return text.GetLength();
}

BOOL CWnd::SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags)
{
    return ::SetWindowPos(m_hWnd, after ? after->m_hWnd : nullptr, x, y, cx, cy, flags);
}

void CWnd::MoveWindow(int x, int y, int cx, int cy, BOOL repaint) { ::MoveWindow(m_hWnd, x, y, cx, cy, repaint); }
void CWnd::GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
void CWnd::GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }
void CWnd::ClientToScreen(LPPOINT point) const { ::ClientToScreen(m_hWnd, point); }
void CWnd::ScreenToClient(LPPOINT point) const { ::ScreenToClient(m_hWnd, point); }

void CWnd::ScreenToClient(LPRECT rect) const
{
    // Both corners are converted, so the rectangle keeps its size.
    POINT a{rect->left, rect->top}, b{rect->right, rect->bottom};
    ::ScreenToClient(m_hWnd, &a);
    ::ScreenToClient(m_hWnd, &b);
    *rect = RECT{a.x, a.y, b.x, b.y};
}

void CWnd::Invalidate(BOOL erase) { ::InvalidateRect(m_hWnd, nullptr, erase); }
void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }
BOOL CWnd::RedrawWindow(LPCRECT rect, void* region, UINT flags) { return ::RedrawWindow(m_hWnd, rect, region, flags); }

HICON CWnd::SetIcon(HICON icon, BOOL big)
{
    return reinterpret_cast<HICON>(::SendMessageW(m_hWnd, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) { return ::SendMessageW(m_hWnd, message, wParam, lParam); }
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) { return ::PostMessageW(m_hWnd, message, wParam, lParam); }

int CWnd::MessageBox(const char* text, const char* caption, UINT type)
{
    // With no caption the application name is used, or an empty caption when there is no
    // application object or name.
    return MessageBoxA(m_hWnd, text, caption ? caption : (gApp && gApp->m_pszAppName ? gApp->m_pszAppName : ""), type);
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }
DWORD CWnd::GetStyle() const { return static_cast<DWORD>(GetWindowLongPtrW(m_hWnd, GWL_STYLE)); }

void CWnd::DoDataExchange(CDataExchange*) {}

// TRUE copies controls into members and validates; FALSE copies members into controls. A
// validation failure throws from Fail and gives FALSE. Members exchanged before the failing one
// keep their new values. Other exceptions pass through.
BOOL CWnd::UpdateData(BOOL saveAndValidate)
{
    CDataExchange exchange(this, saveAndValidate);
    try {
        DoDataExchange(&exchange);
        return TRUE;
    } catch (const UserException&) {
        return FALSE;
    }
}

// Visits direct children that are push buttons with a non-zero id. A matching update-UI entry
// receives a CCmdUI. Otherwise, if asked, a button with no BN_CLICKED handler is disabled. A
// target that is not a CWnd has no map, so no handler is found.
void CWnd::UpdateDialogControls(CCmdTarget* target, BOOL disableIfNoHandler)
{
    auto* owner = dynamic_cast<CWnd*>(target);
    const afx::MessageMap* map = owner ? owner->GetMessageMap() : nullptr;
    for (HWND child = ::GetWindow(m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        const UINT id = static_cast<UINT>(::GetDlgCtrlID(child));
        auto* button = ControlOf<ButtonControl>(child);
        if (!button || id == 0)
            continue;
        // Assumes every child with a button control also has a Window record.
        const DWORD type = button->Type(*Find(child));
        if (type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON)
            continue;
        CCmdUI ui;
        ui.m_nID = id;
        ui.m_pOther = FromHandle(child);
        if (const afx::MapEntry* entry = FindEntry(map, WM_COMMAND, 0, id, true)) {
            entry->call(owner, 0, 0, nullptr, &ui);
        } else if (disableIfNoHandler && !FindEntry(map, WM_COMMAND, BN_CLICKED, id, false)) {
            ui.Enable(FALSE);
        }
    }
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) { return FALSE; }

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A subclassed window falls back to its own old procedure instead of the default one.
    if (m_pfnSuper)
        return CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const afx::MessageMap* map = GetMessageMap();
    if (message == WM_COMMAND) {
        // Notifications go to the control's own object first (reflection).
        if (CWnd* child = FromHandlePermanent(reinterpret_cast<HWND>(lParam)); child && child != this)
            if (child->OnChildNotify(message, wParam, lParam, result))
                return TRUE;
        // The high word is the notify code and the low word the id. A click on control 1001 needs
        // an entry with code BN_CLICKED whose range holds 1001. The handler's return value says
        // whether the message was handled.
        if (const afx::MapEntry* e = FindEntry(map, WM_COMMAND, HIWORD(static_cast<DWORD>(wParam)), LOWORD(static_cast<DWORD>(wParam)), false))
            return e->call(this, wParam, lParam, result, nullptr);
        return FALSE;
    }
    if (message == WM_NOTIFY) {
        auto* header = reinterpret_cast<NMHDR*>(lParam);
        if (!header)
            return FALSE;
        // A null header is treated as not handled.
        if (const afx::MapEntry* e = FindEntry(map, WM_NOTIFY, header->code, static_cast<UINT>(header->idFrom), false))
            return e->call(this, wParam, lParam, result, nullptr);
        return FALSE;
    }
    // Owner-draw requests go only to the item's permanent object, such as a CButton with DrawItem,
    // never to this window's map.
    if (message == WM_DRAWITEM) {
        auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        if (CWnd* child = item ? FromHandlePermanent(item->hwndItem) : nullptr)
            return child->OnChildNotify(message, wParam, lParam, result);
        return FALSE;
    }
    // Every other message matches on the message alone; the first entry in the chain wins.
    if (const afx::MapEntry* e = FindEntry(map, message, 0, 0, false))
        return e->call(this, wParam, lParam, result, nullptr);
    return FALSE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    // When no handler claims the message, DefWindowProc runs and its result is returned.
    if (!OnWndMsg(message, wParam, lParam, &result))
        result = DefWindowProc(message, wParam, lParam);
    return result;
}

LRESULT AfxWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A window with no permanent object only gets DefWindowProcW, not any procedure it had before.
    CWnd* wnd = CWnd::FromHandlePermanent(window);
    if (!wnd)
        return DefWindowProcW(window, message, wParam, lParam);
    const LRESULT result = wnd->WindowProc(message, wParam, lParam);
    // After the last message, the object is detached only if it is still the recorded owner, since
    // a handler may have detached or replaced it. PostNcDestroy comes last because it may delete
    // the object.
    if (message == WM_NCDESTROY && CWnd::FromHandlePermanent(window) == wnd) {
        wnd->m_pfnSuper = nullptr;
        wnd->Detach();
        wnd->PostNcDestroy();
    }
    return result;
}

// ---- application ----
CWinApp::CWinApp(const char* appName) : m_pszAppName(appName) { gApp = this; }

CWinApp::~CWinApp()
{
    if (gApp == this)
        gApp = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }
int CWinApp::ExitInstance() { return 0; }
CWinApp* AfxGetApp() { return gApp; }
HINSTANCE AfxGetResourceHandle() { return gResources; }
void AfxSetResourceHandle(HINSTANCE module) { gResources = module; }
HINSTANCE AfxGetInstanceHandle() { return gResources; }

int AfxMessageBox(const char* text, UINT type, UINT)
{
    HWND owner = nullptr;
    // On the GUI thread the owner is the top of the modal stack, or the active window when no
    // modal window is open. Calls from other threads get no owner.
    if (IsGuiThread()) {
        const auto modal = ModalStack();
        owner = modal.empty() ? GetActiveWindow() : modal.back();
    }
    return MessageBoxA(owner, text, gApp && gApp->m_pszAppName ? gApp->m_pszAppName : "", type);
}

int AfxMessageBox(UINT stringId, UINT type, UINT)
{
    CString text;
    // An unknown id leaves the text empty, so an empty box is shown.
    text.LoadString(stringId);
    return AfxMessageBox(text, type, 0);
}

// ---- CDialog ----
BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
    ON_MESSAGE(WM_KICKIDLE, &CDialog::OnKickIdle)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

INT_PTR CDialog::DoModal()
{
    // -1 when the template is missing or the window cannot be created.
    const DialogTemplate* t = FindDialogTemplate(AfxGetResourceHandle(), m_nIDTemplate);
    if (!t)
        return -1;
    const HWND dialog = CreateDialogWindow(AfxGetResourceHandle(), *t, m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr,
                                           &AfxWndProc, nullptr, this, true);
    if (!dialog)
        return -1;
    Attach(dialog);
    InitDialog(dialog, 0);
    INT_PTR result = -1;
    if (Window* w = Find(dialog))
        result = w->modalEnded ? w->modalResult : RunModalLoop(dialog);
    // The window is destroyed if it is still alive. The object is detached only if it still holds
    // this handle, since the last message may already have detached it.
    if (IsWindow(dialog))
        ::DestroyWindow(dialog);
    if (m_hWnd == dialog)
        Detach();
    return result;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent)
{
    // The template id is stored even when the lookup fails.
    m_nIDTemplate = templateId;
    const DialogTemplate* t = FindDialogTemplate(AfxGetResourceHandle(), templateId);
    if (!t)
        return FALSE;
    const HWND dialog = CreateDialogWindow(AfxGetResourceHandle(), *t, parent ? parent->m_hWnd : nullptr, &AfxWndProc,
                                           nullptr, this, true);
    if (!dialog)
        return FALSE;
    Attach(dialog);
    InitDialog(dialog, 0);
    // The dialog stays attached and open. It is shown here only when the template has WS_VISIBLE.
    if (IsWindow(dialog) && (t->style & WS_VISIBLE))
        ::ShowWindow(dialog, SW_SHOW);
    return TRUE;
}

void CDialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

BOOL CDialog::OnInitDialog()
{
    // Pushes member values into the controls. Returning TRUE is passed back as the WM_INITDIALOG
    // result.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // On a validation failure the dialog stays open with focus on the failing control.
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

LRESULT CDialog::OnKickIdle(WPARAM, LPARAM)
{
    // Refreshes buttons through their update handlers, without disabling buttons that have no
    // handler.
    UpdateDialogControls(this, FALSE);
    return 0;
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (m_pfnSuper)
        return CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    // Non-subclassed dialogs use default dialog handling rather than DefWindowProcW.
    return DefDlgProcW(m_hWnd, message, wParam, lParam);
}

BOOL CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    // WM_INITDIALOG is handled here before the map is searched.
    if (message == WM_INITDIALOG) {
        *result = OnInitDialog();
        return TRUE;
    }
    return CWnd::OnWndMsg(message, wParam, lParam, result);
}

// ---- controls ----
int CButton::GetCheck() const { return static_cast<int>(::SendMessageW(m_hWnd, BM_GETCHECK, 0, 0)); }
void CButton::SetCheck(int check) { ::SendMessageW(m_hWnd, BM_SETCHECK, static_cast<WPARAM>(check), 0); }

HICON CButton::SetIcon(HICON icon)
{
    return reinterpret_cast<HICON>(::SendMessageW(m_hWnd, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon)));
}

// Only the low byte of the window style holds the button type.
UINT CButton::GetButtonStyle() const { return GetStyle() & 0xFF; }
void CButton::SetButtonStyle(UINT style, BOOL redraw) { ::SendMessageW(m_hWnd, BM_SETSTYLE, style, redraw); }

BOOL CButton::OnChildNotify(UINT message, WPARAM, LPARAM lParam, LRESULT* result)
{
    // Only owner-draw requests are handled. DrawItem paints, and TRUE is stored as the result.
    if (message != WM_DRAWITEM)
        return FALSE;
    DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
    if (result)
        *result = TRUE;
    return TRUE;
}

void CEdit::LimitText(int limit) { ::SendMessageW(m_hWnd, EM_LIMITTEXT, static_cast<WPARAM>(limit), 0); }
// The third argument is ignored.
void CEdit::SetSel(int start, int end, BOOL) { ::SendMessageW(m_hWnd, EM_SETSEL, static_cast<WPARAM>(start), end); }
BOOL CEdit::SetReadOnly(BOOL readOnly) { return static_cast<BOOL>(::SendMessageW(m_hWnd, EM_SETREADONLY, readOnly, 0)); }

HICON CStatic::SetIcon(HICON icon)
{
    return reinterpret_cast<HICON>(::SendMessageW(m_hWnd, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0));
}

int CComboBox::AddString(const char* text)
{
    // The converted string lives until the call returns, so the pointer sent with the message
    // stays valid.
    const std::u16string wide = Wide(text);
    return static_cast<int>(::SendMessageW(m_hWnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str())));
}

int CComboBox::InsertString(int index, const char* text)
{
    const std::u16string wide = Wide(text);
    return static_cast<int>(::SendMessageW(m_hWnd, CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(wide.c_str())));
}

int CComboBox::DeleteString(int index) { return static_cast<int>(::SendMessageW(m_hWnd, CB_DELETESTRING, static_cast<WPARAM>(index), 0)); }
void CComboBox::ResetContent() { ::SendMessageW(m_hWnd, CB_RESETCONTENT, 0, 0); }
int CComboBox::GetCount() const { return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCOUNT, 0, 0)); }
int CComboBox::GetCurSel() const { return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCURSEL, 0, 0)); }
int CComboBox::SetCurSel(int index) { return static_cast<int>(::SendMessageW(m_hWnd, CB_SETCURSEL, static_cast<WPARAM>(index), 0)); }

void CComboBox::GetLBText(int index, CString& text) const
{
    const LRESULT length = ::SendMessageW(m_hWnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    // A negative length, as for a bad index, empties the text instead of reading.
    if (length < 0) {
        text.Empty();
        return;
    }
    std::u16string wide(static_cast<size_t>(length) + 1, u'\0');
    ::SendMessageW(m_hWnd, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(wide.data()));
    wide.resize(static_cast<size_t>(length));
    text = CString(Narrow(wide));
}

int CComboBox::SetItemData(int index, DWORD_PTR data)
{
    return static_cast<int>(::SendMessageW(m_hWnd, CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
}

DWORD_PTR CComboBox::GetItemData(int index) const
{
    return static_cast<DWORD_PTR>(::SendMessageW(m_hWnd, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
}

int CComboBox::FindStringExact(int start, const char* text) const
{
    const std::u16string wide = Wide(text);
    return static_cast<int>(::SendMessageW(m_hWnd, CB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(wide.c_str())));
}

int CComboBox::SelectString(int start, const char* text)
{
    const std::u16string wide = Wide(text);
    return static_cast<int>(::SendMessageW(m_hWnd, CB_SELECTSTRING, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(wide.c_str())));
}

void CProgressCtrl::SetRange32(int lower, int upper) { ::SendMessageW(m_hWnd, PBM_SETRANGE32, static_cast<WPARAM>(lower), upper); }
int CProgressCtrl::SetPos(int position) { return static_cast<int>(::SendMessageW(m_hWnd, PBM_SETPOS, static_cast<WPARAM>(position), 0)); }
int CProgressCtrl::GetPos() const { return static_cast<int>(::SendMessageW(m_hWnd, PBM_GETPOS, 0, 0)); }

namespace {
// Null when the window is not a tree control. Every CTreeCtrl method checks this and then returns
// FALSE, null or 0.
TreeControl* TreeOf(HWND window) { return ControlOf<TreeControl>(window); }

// A wrapper of class T for a window no C++ object of that class owns; it
// lives as long as the window.
template <class T>
T* WrapperAs(HWND window)
{
    if (!window || !IsWindow(window))
        return nullptr;
    // A permanent object of class T is returned. A permanent object of another class falls through
    // to a separate wrapper.
    if (auto* permanent = dynamic_cast<T*>(CWnd::FromHandlePermanent(window)))
        return permanent;
    // Each T has its own map, swept of dead windows on every call.
    static auto* wrappers = new std::map<HWND, std::unique_ptr<T>>;
    for (auto it = wrappers->begin(); it != wrappers->end();)
        it = IsWindow(it->first) ? std::next(it) : wrappers->erase(it);
    auto& wrapper = (*wrappers)[window];
    if (!wrapper) {
        wrapper = std::make_unique<T>();
        wrapper->m_hWnd = window;
    }
    return wrapper.get();
}
ListViewControl* ListOf(HWND window) { return ControlOf<ListViewControl>(window); }
} // namespace

HTREEITEM CTreeCtrl::InsertItem(const char* text, HTREEITEM parent, HTREEITEM after)
{
    TreeControl* tree = TreeOf(m_hWnd);
    return tree ? tree->InsertItem(FromUtf8(text ? text : ""), parent, after, 0) : nullptr;
}

// A null item is refused.
BOOL CTreeCtrl::DeleteItem(HTREEITEM item) { return TreeOf(m_hWnd) && item && TreeOf(m_hWnd)->DeleteItem(item); }
// Passing TVI_ROOT to DeleteItem removes every item.
BOOL CTreeCtrl::DeleteAllItems() { return TreeOf(m_hWnd) && TreeOf(m_hWnd)->DeleteItem(TVI_ROOT); }
BOOL CTreeCtrl::SetItemText(HTREEITEM item, const char* text) { return TreeOf(m_hWnd) && TreeOf(m_hWnd)->SetItemText(item, FromUtf8(text ? text : "")); }
CString CTreeCtrl::GetItemText(HTREEITEM item) const { return TreeOf(m_hWnd) ? CString(ToUtf8(TreeOf(m_hWnd)->ItemText(item))) : CString(); }
BOOL CTreeCtrl::SetItemData(HTREEITEM item, DWORD_PTR data) { return TreeOf(m_hWnd) && TreeOf(m_hWnd)->SetItemData(item, static_cast<LPARAM>(data)); }
DWORD_PTR CTreeCtrl::GetItemData(HTREEITEM item) const { return TreeOf(m_hWnd) ? static_cast<DWORD_PTR>(TreeOf(m_hWnd)->ItemData(item)) : 0; }
BOOL CTreeCtrl::SetItemState(HTREEITEM item, UINT state, UINT mask) { return TreeOf(m_hWnd) && TreeOf(m_hWnd)->SetItemState(item, state, mask); }
UINT CTreeCtrl::GetItemState(HTREEITEM item, UINT mask) const { return TreeOf(m_hWnd) ? TreeOf(m_hWnd)->ItemState(item, mask) : 0; }
BOOL CTreeCtrl::Expand(HTREEITEM item, UINT code) { return TreeOf(m_hWnd) && TreeOf(m_hWnd)->Expand(item, code); }
HTREEITEM CTreeCtrl::GetRootItem() const { return TreeOf(m_hWnd) ? TreeOf(m_hWnd)->Next(nullptr, TVGN_ROOT) : nullptr; }
HTREEITEM CTreeCtrl::GetParentItem(HTREEITEM item) const { return TreeOf(m_hWnd) ? TreeOf(m_hWnd)->Next(item, TVGN_PARENT) : nullptr; }
HTREEITEM CTreeCtrl::GetChildItem(HTREEITEM item) const { return TreeOf(m_hWnd) ? TreeOf(m_hWnd)->Next(item, TVGN_CHILD) : nullptr; }
HTREEITEM CTreeCtrl::GetNextSiblingItem(HTREEITEM item) const { return TreeOf(m_hWnd) ? TreeOf(m_hWnd)->Next(item, TVGN_NEXT) : nullptr; }
HTREEITEM CTreeCtrl::GetPrevSiblingItem(HTREEITEM item) const { return TreeOf(m_hWnd) ? TreeOf(m_hWnd)->Next(item, TVGN_PREVIOUS) : nullptr; }
HTREEITEM CTreeCtrl::GetFirstVisibleItem() const { return TreeOf(m_hWnd) ? TreeOf(m_hWnd)->Next(nullptr, TVGN_FIRSTVISIBLE) : nullptr; }
HTREEITEM CTreeCtrl::GetNextVisibleItem(HTREEITEM item) const { return TreeOf(m_hWnd) ? TreeOf(m_hWnd)->Next(item, TVGN_NEXTVISIBLE) : nullptr; }
HTREEITEM CTreeCtrl::GetSelectedItem() const { return TreeOf(m_hWnd) ? TreeOf(m_hWnd)->Next(nullptr, TVGN_CARET) : nullptr; }
BOOL CTreeCtrl::SelectItem(HTREEITEM item) { return TreeOf(m_hWnd) && TreeOf(m_hWnd)->Select(item, TVC_UNKNOWN); }
// Decided by whether a first child exists.
BOOL CTreeCtrl::ItemHasChildren(HTREEITEM item) const { return GetChildItem(item) != nullptr; }
UINT CTreeCtrl::GetCount() const { return TreeOf(m_hWnd) ? static_cast<UINT>(TreeOf(m_hWnd)->Count()) : 0; }
BOOL CTreeCtrl::EnsureVisible(HTREEITEM item) { return TreeOf(m_hWnd) && TreeOf(m_hWnd)->Item(item); }

CImageList* CTreeCtrl::SetImageList(CImageList* list, int kind)
{
    // Only the state image list is passed on. The result is always null, whatever list was set
    // before.
    if (TreeControl* tree = TreeOf(m_hWnd); tree && kind == TVSIL_STATE)
        tree->SetStateImages(list ? list->m_hImageList : nullptr);
    return nullptr;
}

CEdit* CTreeCtrl::EditLabel(HTREEITEM item)
{
    TreeControl* tree = TreeOf(m_hWnd);
    HWND editor = tree ? tree->EditLabel(item) : nullptr;
    // Null when there is no tree or no editor.
    return WrapperAs<CEdit>(editor);
}

CEdit* CTreeCtrl::GetEditControl() const
{
    TreeControl* tree = TreeOf(m_hWnd);
    return tree ? WrapperAs<CEdit>(tree->Editor()) : nullptr;
}

int CListCtrl::InsertColumn(int column, const char* heading, int format, int width, int)
{
    ListViewControl* list = ListOf(m_hWnd);
    // A negative width becomes 50 and the last argument is ignored. -1 when the window is not a
    // list view.
    return list ? list->InsertColumn(column, FromUtf8(heading ? heading : ""), width < 0 ? 50 : width, format) : -1;
}

BOOL CListCtrl::SetColumnWidth(int column, int width) { return ListOf(m_hWnd) && ListOf(m_hWnd)->SetColumnWidth(column, width); }
int CListCtrl::GetColumnWidth(int column) const { return ListOf(m_hWnd) ? ListOf(m_hWnd)->ColumnWidth(column) : 0; }
int CListCtrl::InsertItem(int index, const char* text) { return ListOf(m_hWnd) ? ListOf(m_hWnd)->InsertItem(index, FromUtf8(text ? text : ""), 0) : -1; }
BOOL CListCtrl::SetItemText(int item, int subItem, const char* text) { return ListOf(m_hWnd) && ListOf(m_hWnd)->SetItemText(item, subItem, FromUtf8(text ? text : "")); }
CString CListCtrl::GetItemText(int item, int subItem) const { return ListOf(m_hWnd) ? CString(ToUtf8(ListOf(m_hWnd)->ItemText(item, subItem))) : CString(); }
BOOL CListCtrl::DeleteItem(int item) { return ListOf(m_hWnd) && ListOf(m_hWnd)->DeleteItem(item); }

BOOL CListCtrl::DeleteAllItems()
{
    if (!ListOf(m_hWnd))
        return FALSE;
    ListOf(m_hWnd)->DeleteAllItems();
    return TRUE;
}

int CListCtrl::GetItemCount() const { return ListOf(m_hWnd) ? ListOf(m_hWnd)->Count() : 0; }
BOOL CListCtrl::SetItemData(int item, DWORD_PTR data) { return ListOf(m_hWnd) && ListOf(m_hWnd)->SetItemData(item, static_cast<LPARAM>(data)); }
DWORD_PTR CListCtrl::GetItemData(int item) const { return ListOf(m_hWnd) ? static_cast<DWORD_PTR>(ListOf(m_hWnd)->ItemData(item)) : 0; }
BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) { return ListOf(m_hWnd) && ListOf(m_hWnd)->SetItemState(item, state, mask); }
UINT CListCtrl::GetItemState(int item, UINT mask) const { return ListOf(m_hWnd) ? ListOf(m_hWnd)->ItemState(item, mask) : 0; }
int CListCtrl::GetNextItem(int item, int flags) const { return ListOf(m_hWnd) ? ListOf(m_hWnd)->NextItem(item, static_cast<UINT>(flags)) : -1; }
// The style goes in lParam with a zero mask in wParam.
DWORD CListCtrl::SetExtendedStyle(DWORD style) { return static_cast<DWORD>(::SendMessageW(m_hWnd, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, style)); }

// ---- DDX / DDV ----
HWND CDataExchange::PrepareCtrl(int id)
{
    // The control is remembered for Fail, and the edit flag is reset so only edits get their text
    // selected.
    HWND control = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
    m_idLastControl = control;
    m_bEditLastControl = FALSE;
    return control;
}

HWND CDataExchange::PrepareEditCtrl(int id)
{
    HWND control = PrepareCtrl(id);
    m_bEditLastControl = TRUE;
    return control;
}

void CDataExchange::Fail()
{
    // Focus goes to the last prepared control, and its text is selected if it is an edit. The
    // throw means Fail never returns.
    if (m_idLastControl && IsWindow(m_idLastControl)) {
        ::SetFocus(m_idLastControl);
        if (m_bEditLastControl)
            ::SendMessageW(m_idLastControl, EM_SETSEL, 0, -1);
    }
    throw UserException{};
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control)
{
    // A control that already has a handle is left alone, so repeated UpdateData calls do not
    // subclass it again. A missing item is ignored.
    if (control.m_hWnd)
        return;
    HWND item = dx->PrepareCtrl(id);
    if (item)
        control.SubclassWindow(item);
}

void DDX_Text(CDataExchange* dx, int id, CString& value)
{
    HWND control = dx->PrepareEditCtrl(id);
    if (dx->m_bSaveAndValidate)
        value = WindowText(control);
    else
        SetWindowTextA(control, value);
}

namespace {
void ExchangeNumber(CDataExchange* dx, int id, int64_t& value, bool isSigned)
{
    HWND control = dx->PrepareEditCtrl(id);
    if (dx->m_bSaveAndValidate) {
        int64_t parsed = 0;
        // On failure Fail throws, so value is left unchanged.
        if (!ParseNumber(WindowText(control).Str(), isSigned, parsed)) {
            ShowFailure(isSigned ? "Please enter an integer." : "Please enter a positive integer.");
            dx->Fail();
        }
        value = parsed;
    } else {
        SetWindowTextA(control, std::to_string(value).c_str());
    }
}
} // namespace

void DDX_Text(CDataExchange* dx, int id, int& value)
{
    int64_t v = value;
    ExchangeNumber(dx, id, v, true);
    // ParseNumber limits signed input to the int range, so this narrowing keeps the value.
    value = static_cast<int>(v);
}

void DDX_Text(CDataExchange* dx, int id, UINT& value)
{
    // Widening first lets to_string print large values unsigned, so 4000000000 appears as typed.
    int64_t v = value;
    ExchangeNumber(dx, id, v, false);
    value = static_cast<UINT>(v);
}

void DDX_Check(CDataExchange* dx, int id, int& value)
{
    HWND control = dx->PrepareCtrl(id);
    if (dx->m_bSaveAndValidate)
        value = static_cast<int>(::SendMessageW(control, BM_GETCHECK, 0, 0));
    else
        ::SendMessageW(control, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

void DDX_Radio(CDataExchange* dx, int id, int& index)
{
    // Without the first control, index is left as it was.
    HWND first = dx->PrepareCtrl(id);
    if (!first)
        return;
    const std::vector<HWND> group = RadioGroup(first);
    // When saving, -1 means nothing is checked; if several are checked, the last one wins. When
    // loading, an index outside the group unchecks all of them.
    if (dx->m_bSaveAndValidate)
        index = -1;
    for (size_t i = 0; i < group.size(); ++i) {
        if (dx->m_bSaveAndValidate) {
            if (::SendMessageW(group[i], BM_GETCHECK, 0, 0) == BST_CHECKED)
                index = static_cast<int>(i);
        } else {
            ::SendMessageW(group[i], BM_SETCHECK, static_cast<int>(i) == index ? BST_CHECKED : BST_UNCHECKED, 0);
        }
    }
}

void DDX_CBString(CDataExchange* dx, int id, CString& value)
{
    HWND control = dx->PrepareCtrl(id);
    if (dx->m_bSaveAndValidate) {
        value = WindowText(control);
        return;
    }
    const std::u16string wide = Wide(value);
    // When no item can be selected, the text is put straight into the edit field instead.
    if (::SendMessageW(control, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(wide.c_str())) == CB_ERR)
        SetWindowTextW(control, wide.c_str());
}

void DDX_CBIndex(CDataExchange* dx, int id, int& index)
{
    HWND control = dx->PrepareCtrl(id);
    if (dx->m_bSaveAndValidate)
        index = static_cast<int>(::SendMessageW(control, CB_GETCURSEL, 0, 0));
    else
        ::SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void DDV_MaxChars(CDataExchange* dx, const CString& value, int count)
{
    // Relies on the preceding DDX call for m_idLastControl. The length is counted in UTF-8 bytes.
    // Saving fails on text that is too long; loading sets that limit on the control.
    if (dx->m_bSaveAndValidate && value.GetLength() > count) {
        ShowFailure(Replace12("Please enter no more than %1 characters.", std::to_string(count), ""));
        dx->Fail();
    } else if (!dx->m_bSaveAndValidate && dx->m_idLastControl) {
        ::SendMessageW(dx->m_idLastControl, EM_LIMITTEXT, static_cast<WPARAM>(count), 0);
    }
}

void DDV_MinMaxInt(CDataExchange* dx, int value, int minimum, int maximum)
{
    // The bounds are inclusive. With 1 and 10, the value 0 shows "Please enter an integer between
    // 1 and 10." and fails.
    if (dx->m_bSaveAndValidate && (value < minimum || value > maximum)) {
        ShowFailure(Replace12("Please enter an integer between %1 and %2.", std::to_string(minimum), std::to_string(maximum)));
        dx->Fail();
    }
}

void DDV_MinMaxUInt(CDataExchange* dx, UINT value, UINT minimum, UINT maximum)
{
    // Compared as unsigned, so the bounds and the value cannot be negative.
    if (dx->m_bSaveAndValidate && (value < minimum || value > maximum)) {
        ShowFailure(Replace12("Please enter an integer between %1 and %2.", std::to_string(minimum), std::to_string(maximum)));
        dx->Fail();
    }
}

// ---- cursors ----
CWaitCursor::CWaitCursor() : previous_(::SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}
// Puts back the cursor that was current when this object was built.
CWaitCursor::~CWaitCursor() { ::SetCursor(previous_); }
// Shows the wait cursor again, for example after a message box changed the cursor.
void CWaitCursor::Restore() { ::SetCursor(LoadCursorW(nullptr, IDC_WAIT)); }
