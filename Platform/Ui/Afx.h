// MFC-shaped classes for the applet's windows: CString (ANSI, UTF-8 inside),
// the application object, windows with message maps, dialogs from the
// module's templates, the controls, DDX/DDV, idle updates (CCmdUI), property
// sheets in wizard mode, GDI wrappers and message boxes. Window code written
// for MFC ports to these almost line by line; see README.md for an example.
//
// Message maps take member pointers: ON_BN_CLICKED(1002, &CMyDlg::OnAdd).
#pragma once

#include "Platform/Ui/CommCtrl.h"
#include "Platform/Ui/Gdi.h"
#include "Platform/Ui/Resources.h"

#include <cstdarg>
#include <string>
#include <type_traits>
#include <vector>

// ---- CString: narrow text, UTF-8 ----
class CString {
public:
    CString() = default;
    CString(const char* text) : text_(text ? text : "") {}
    CString(const std::string& text) : text_(text) {}
    CString(char c, int count = 1) : text_(static_cast<size_t>(std::max(count, 0)), c) {}

    operator const char*() const { return text_.c_str(); }
    const char* GetString() const { return text_.c_str(); }
    const std::string& Str() const { return text_; }
    int GetLength() const { return static_cast<int>(text_.size()); }
    bool IsEmpty() const { return text_.empty(); }
    void Empty() { text_.clear(); }
    char GetAt(int i) const { return text_[static_cast<size_t>(i)]; }
    char operator[](int i) const { return GetAt(i); }

    CString& operator=(const char* text) { text_ = text ? text : ""; return *this; }
    CString& operator+=(const CString& other) { text_ += other.text_; return *this; }
    CString& operator+=(const char* other) { text_ += other ? other : ""; return *this; }
    CString& operator+=(char c) { text_ += c; return *this; }
    friend CString operator+(const CString& a, const CString& b) { return CString(a.text_ + b.text_); }
    friend CString operator+(const CString& a, const char* b) { return CString(a.text_ + (b ? b : "")); }
    friend CString operator+(const char* a, const CString& b) { return CString(std::string(a ? a : "") + b.text_); }
    friend bool operator==(const CString& a, const CString& b) { return a.text_ == b.text_; }
    friend bool operator==(const CString& a, const char* b) { return a.text_ == (b ? b : ""); }
    friend bool operator!=(const CString& a, const CString& b) { return a.text_ != b.text_; }
    friend bool operator<(const CString& a, const CString& b) { return a.text_ < b.text_; }

    int Compare(const char* other) const { return text_.compare(other ? other : ""); }
    // Case-insensitive for ASCII letters, as the system's code page compare.
    int CompareNoCase(const char* other) const;
    int Find(char c, int start = 0) const;
    int Find(const char* sub, int start = 0) const;
    CString Left(int count) const;
    CString Mid(int first, int count = -1) const;
    CString Right(int count) const;
    CString& Trim();
    CString& TrimLeft();
    CString& TrimRight();
    void MakeUpper();
    void MakeLower();
    int Replace(const char* from, const char* to);
    // Loads string `id` from the resource module (AfxGetResourceHandle).
    BOOL LoadString(UINT id);
    // printf-style through the platform's type-safe formatter.
    template <class... A>
    void Format(const char* format, const A&... args);
    // "%1" and "%2" replaced by the arguments (AfxFormatString2).
    void FormatMessage(const char* format, const char* first, const char* second = nullptr);

    char* GetBuffer(int minLength);
    void ReleaseBuffer(int length = -1);

private:
    std::string text_;
};

#include "Platform/Base/Format.h"

template <class... A>
void CString::Format(const char* format, const A&... args)
{
    text_ = plat::Format(format, args...).text;
}

// ---- GDI wrappers ----
class CGdiObject {
public:
    CGdiObject() = default;
    virtual ~CGdiObject();
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;
    HGDIOBJ m_hObject = nullptr;
    operator HGDIOBJ() const { return m_hObject; }
    HGDIOBJ GetSafeHandle() const { return m_hObject; }   // the object must exist (MFC also answers for null)
    BOOL Attach(HGDIOBJ object);
    HGDIOBJ Detach();
    BOOL DeleteObject();
};

class CBitmap : public CGdiObject {
public:
    operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }
    BOOL LoadBitmap(UINT id);
    BOOL CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
    BOOL CreateCompatibleBitmap(class CDC* dc, int width, int height);
    int GetBitmap(BITMAP* info) const;
    static CBitmap* FromHandle(HBITMAP bitmap);
};

class CDC {
public:
    CDC() = default;
    virtual ~CDC();
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;
    HDC m_hDC = nullptr;
    operator HDC() const { return m_hDC; }
    HDC GetSafeHdc() const { return m_hDC; }   // the object must exist (MFC also answers for null)
    static CDC* FromHandle(HDC dc);
    BOOL Attach(HDC dc);
    HDC Detach();
    BOOL CreateCompatibleDC(CDC* dc);
    BOOL DeleteDC();
    CBitmap* SelectObject(CBitmap* bitmap);
    HGDIOBJ SelectObject(HGDIOBJ object);
    COLORREF SetBkColor(COLORREF colour);
    COLORREF SetTextColor(COLORREF colour);
    COLORREF GetPixel(int x, int y) const;
    BOOL BitBlt(int x, int y, int width, int height, CDC* source, int sourceX, int sourceY, DWORD rop);
    int GetDeviceCaps(int index) const;
};

class CImageList {
public:
    CImageList() = default;
    ~CImageList();
    CImageList(const CImageList&) = delete;
    CImageList& operator=(const CImageList&) = delete;
    HIMAGELIST m_hImageList = nullptr;
    operator HIMAGELIST() const { return m_hImageList; }
    BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
    // A strip of images, pixels of `mask` transparent.
    int Add(CBitmap* bitmap, COLORREF mask);
    COLORREF SetBkColor(COLORREF colour);
    int GetImageCount() const;
    BOOL DeleteImageList();
};

struct CRect : RECT {
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(LONG l, LONG t, LONG r, LONG b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};
struct CPoint : POINT {
    CPoint() : POINT{0, 0} {}
    CPoint(LONG x, LONG y) : POINT{x, y} {}
};
struct CSize : SIZE {
    CSize() : SIZE{0, 0} {}
    CSize(LONG x, LONG y) : SIZE{x, y} {}
};

// ---- command targets, message maps ----
class CWnd;
class CCmdUI;
class CDataExchange;

namespace afx {
// A message-map entry: message, notification code, id range and the thunk
// that calls the member. `updateUi` marks ON_UPDATE_COMMAND_UI entries.
struct MapEntry {
    UINT message;
    UINT code;
    UINT firstId;
    UINT lastId;
    bool updateUi;
    bool (*call)(CWnd* self, WPARAM wParam, LPARAM lParam, LRESULT* result, CCmdUI* ui);
};
struct MessageMap {
    const MessageMap* (*base)();
    const MapEntry* entries;
};

template <class M>
struct MemberClass;
template <class C, class R, class... A>
struct MemberClass<R (C::*)(A...)> {
    using Type = C;
};

template <auto F>
bool Command(CWnd* self, WPARAM, LPARAM, LRESULT*, CCmdUI*)
{
    (static_cast<typename MemberClass<decltype(F)>::Type*>(self)->*F)();
    return true;
}
template <auto F>
bool Notify(CWnd* self, WPARAM, LPARAM lParam, LRESULT* result, CCmdUI*)
{
    (static_cast<typename MemberClass<decltype(F)>::Type*>(self)->*F)(reinterpret_cast<NMHDR*>(lParam), result);
    return true;
}
template <auto F>
bool Message(CWnd* self, WPARAM wParam, LPARAM lParam, LRESULT* result, CCmdUI*)
{
    *result = (static_cast<typename MemberClass<decltype(F)>::Type*>(self)->*F)(wParam, lParam);
    return true;
}
template <auto F>
bool UpdateUi(CWnd* self, WPARAM, LPARAM, LRESULT*, CCmdUI* ui)
{
    (static_cast<typename MemberClass<decltype(F)>::Type*>(self)->*F)(ui);
    return true;
}
} // namespace afx

#define DECLARE_MESSAGE_MAP()                                                                                     \
protected:                                                                                                        \
    static const ::afx::MessageMap* GetThisMessageMap();                                                          \
    const ::afx::MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                                    \
    const ::afx::MessageMap* theClass::GetMessageMap() const { return GetThisMessageMap(); }                     \
    const ::afx::MessageMap* theClass::GetThisMessageMap()                                                        \
    {                                                                                                             \
        using ThisClass = theClass;                                                                               \
        using TheBaseClass = baseClass;                                                                           \
        static_assert(std::is_base_of_v<TheBaseClass, ThisClass>, "a message map chains to its class's base");    \
        static const ::afx::MapEntry entries[] = {
#define END_MESSAGE_MAP()                                                                                         \
    {0, 0, 0, 0, false, nullptr}                                                                                  \
    }                                                                                                             \
    ;                                                                                                             \
    static const ::afx::MessageMap map = {&TheBaseClass::GetThisMessageMap, entries};                             \
    return &map;                                                                                                  \
    }

#define ON_COMMAND(id, fn) {WM_COMMAND, 0, static_cast<UINT>(id), static_cast<UINT>(id), false, &::afx::Command<fn>},
#define ON_CONTROL(code, id, fn) {WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id), false, &::afx::Command<fn>},
#define ON_BN_CLICKED(id, fn) ON_CONTROL(BN_CLICKED, id, fn)
#define ON_EN_CHANGE(id, fn) ON_CONTROL(EN_CHANGE, id, fn)
#define ON_CBN_SELCHANGE(id, fn) ON_CONTROL(CBN_SELCHANGE, id, fn)
#define ON_NOTIFY(code, id, fn) {WM_NOTIFY, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id), false, &::afx::Notify<fn>},
#define ON_MESSAGE(message, fn) {static_cast<UINT>(message), 0, 0, 0, false, &::afx::Message<fn>},
#define ON_UPDATE_COMMAND_UI(id, fn) {WM_COMMAND, 0, static_cast<UINT>(id), static_cast<UINT>(id), true, &::afx::UpdateUi<fn>},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, 0, false, &::afx::Command<&ThisClass::OnDestroy>},

class CObject {
public:
    virtual ~CObject() = default;
};

class CCmdTarget : public CObject {
protected:
    static const afx::MessageMap* GetThisMessageMap();
    virtual const afx::MessageMap* GetMessageMap() const;
};

// Idle update of one control (ON_UPDATE_COMMAND_UI handlers).
class CCmdUI {
public:
    UINT m_nID = 0;
    CWnd* m_pOther = nullptr;
    BOOL m_bEnableChanged = FALSE;
    virtual ~CCmdUI() = default;
    virtual void Enable(BOOL on = TRUE);
    virtual void SetCheck(int check = 1);
    virtual void SetText(const char* text);
};

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    operator HWND() const { return m_hWnd; }
    HWND GetSafeHwnd() const { return m_hWnd; }   // the object must exist (MFC also answers for null)

    // The C++ object of a window: the permanent one (a window this code
    // created or subclassed) or a temporary wrapper that lives as long as
    // the window does.
    static CWnd* FromHandle(HWND window);
    static CWnd* FromHandlePermanent(HWND window);
    BOOL Attach(HWND window);
    HWND Detach();
    // Routes the window's messages through this object's message map.
    BOOL SubclassWindow(HWND window);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND UnsubclassWindow();

    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    CWnd* GetParent() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    CWnd* SetFocus();
    static CWnd* GetFocus();
    void SetWindowText(const char* text);
    void GetWindowText(CString& text) const;
    int GetWindowTextLength() const;
    void SetDlgItemText(int id, const char* text);
    int GetDlgItemText(int id, CString& text) const;
    BOOL SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags);
    void MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE);
    void GetClientRect(LPRECT rect) const;
    void GetWindowRect(LPRECT rect) const;
    void ClientToScreen(LPPOINT point) const;
    void ScreenToClient(LPPOINT point) const;
    void ScreenToClient(LPRECT rect) const;
    void Invalidate(BOOL erase = TRUE);
    void UpdateWindow();
    BOOL RedrawWindow(LPCRECT rect = nullptr, void* region = nullptr, UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
    HICON SetIcon(HICON icon, BOOL big);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    int MessageBox(const char* text, const char* caption = nullptr, UINT type = MB_OK);
    BOOL DestroyWindow();
    DWORD GetStyle() const;

    // DDX: FALSE when a check failed (the message was shown, the focus is on
    // the control, nothing further was taken).
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    // Runs every ON_UPDATE_COMMAND_UI handler of `target` for this window's
    // push buttons; with `disableIfNoHandler`, buttons without any handler
    // are disabled.
    void UpdateDialogControls(CCmdTarget* target, BOOL disableIfNoHandler);

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL PreTranslateMessage(MSG* message);
    // Owner-drawn items and other reflected notifications reach the child.
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

protected:
    virtual void DoDataExchange(CDataExchange* exchange);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual void PostNcDestroy() {}
    void OnDestroy() {}
    static const afx::MessageMap* GetThisMessageMap();
    const afx::MessageMap* GetMessageMap() const override;

    WNDPROC m_pfnSuper = nullptr;
    friend LRESULT AfxWndProc(HWND, UINT, WPARAM, LPARAM);
    friend class CDataExchange;
};

// The procedure of every window owned by a CWnd.
LRESULT AfxWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---- the application ----
class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(const char* appName = nullptr);
    ~CWinApp() override;
    virtual BOOL InitInstance();
    virtual int ExitInstance();
    const char* m_pszAppName = nullptr;
    HINSTANCE m_hInstance = nullptr;
};
CWinApp* AfxGetApp();
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE module);
HINSTANCE AfxGetInstanceHandle();
// A message box with a text or a string of the resource module; the owner
// is the active window. Answered like MessageBox (hooks, worker threads).
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(UINT stringId, UINT type = MB_OK, UINT helpId = UINT(-1));

// ---- dialogs ----
class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId = 0, CWnd* parent = nullptr);
    // Creates the dialog from its template, runs it modally, destroys it.
    virtual INT_PTR DoModal();
    BOOL Create(UINT templateId, CWnd* parent = nullptr);
    void EndDialog(int result);
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    UINT m_nIDTemplate = 0;

protected:
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    LRESULT OnKickIdle(WPARAM, LPARAM);
    CWnd* m_pParentWnd = nullptr;
    DECLARE_MESSAGE_MAP()
};

// ---- controls ----
class CButton : public CWnd {
public:
    int GetCheck() const;
    void SetCheck(int check);
    HICON SetIcon(HICON icon);
    UINT GetButtonStyle() const;
    void SetButtonStyle(UINT style, BOOL redraw = TRUE);
    // Owner-drawn buttons draw here (WM_DRAWITEM reflected from the parent).
    virtual void DrawItem(LPDRAWITEMSTRUCT item) {}
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

class CEdit : public CWnd {
public:
    void LimitText(int limit = 0);
    void SetSel(int start, int end, BOOL noScroll = FALSE);
    BOOL SetReadOnly(BOOL readOnly = TRUE);
};

class CStatic : public CWnd {
public:
    HICON SetIcon(HICON icon);
};

class CComboBox : public CWnd {
public:
    int AddString(const char* text);
    int InsertString(int index, const char* text);
    int DeleteString(int index);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    void GetLBText(int index, CString& text) const;
    int SetItemData(int index, DWORD_PTR data);
    DWORD_PTR GetItemData(int index) const;
    int FindStringExact(int start, const char* text) const;
    int SelectString(int start, const char* text);
};

class CProgressCtrl : public CWnd {
public:
    void SetRange32(int lower, int upper);
    int SetPos(int position);
    int GetPos() const;
};

class CTreeCtrl : public CWnd {
public:
    HTREEITEM InsertItem(const char* text, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST);
    BOOL DeleteItem(HTREEITEM item);
    BOOL DeleteAllItems();
    BOOL SetItemText(HTREEITEM item, const char* text);
    CString GetItemText(HTREEITEM item) const;
    BOOL SetItemData(HTREEITEM item, DWORD_PTR data);
    DWORD_PTR GetItemData(HTREEITEM item) const;
    BOOL SetItemState(HTREEITEM item, UINT state, UINT mask);
    UINT GetItemState(HTREEITEM item, UINT mask) const;
    BOOL Expand(HTREEITEM item, UINT code);
    HTREEITEM GetRootItem() const;
    HTREEITEM GetParentItem(HTREEITEM item) const;
    HTREEITEM GetChildItem(HTREEITEM item) const;
    HTREEITEM GetNextSiblingItem(HTREEITEM item) const;
    HTREEITEM GetPrevSiblingItem(HTREEITEM item) const;
    HTREEITEM GetFirstVisibleItem() const;
    HTREEITEM GetNextVisibleItem(HTREEITEM item) const;
    HTREEITEM GetSelectedItem() const;
    BOOL SelectItem(HTREEITEM item);
    BOOL ItemHasChildren(HTREEITEM item) const;
    UINT GetCount() const;
    CImageList* SetImageList(CImageList* list, int kind);
    // Starts label editing (TVN_BEGINLABELEDIT may refuse); the editor.
    CEdit* EditLabel(HTREEITEM item);
    // The editor while a label is edited, else null.
    CEdit* GetEditControl() const;
    BOOL EnsureVisible(HTREEITEM item);
};

class CListCtrl : public CWnd {
public:
    int InsertColumn(int column, const char* heading, int format = LVCFMT_LEFT, int width = -1, int subItem = -1);
    BOOL SetColumnWidth(int column, int width);
    int GetColumnWidth(int column) const;
    int InsertItem(int index, const char* text);
    BOOL SetItemText(int item, int subItem, const char* text);
    CString GetItemText(int item, int subItem) const;
    BOOL DeleteItem(int item);
    BOOL DeleteAllItems();
    int GetItemCount() const;
    BOOL SetItemData(int item, DWORD_PTR data);
    DWORD_PTR GetItemData(int item) const;
    BOOL SetItemState(int item, UINT state, UINT mask);
    UINT GetItemState(int item, UINT mask) const;
    int GetNextItem(int item, int flags) const;
    DWORD SetExtendedStyle(DWORD style);
};

// ---- DDX / DDV ----
class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
    HWND m_idLastControl = nullptr;
    BOOL m_bEditLastControl = FALSE;
    HWND PrepareCtrl(int id);
    HWND PrepareEditCtrl(int id);
    // Ends the exchange: UpdateData returns FALSE with the focus on the last
    // prepared control.
    [[noreturn]] void Fail();
};

void DDX_Control(CDataExchange* dx, int id, CWnd& control);
void DDX_Text(CDataExchange* dx, int id, CString& value);
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, UINT& value);
// Windows' DWORD is 32-bit here, the same type as UINT.
void DDX_Check(CDataExchange* dx, int id, int& value);
// The index of the checked radio button of the group that starts at `id`,
// counted in tab order (template order), -1 when none is checked.
void DDX_Radio(CDataExchange* dx, int id, int& index);
void DDX_CBString(CDataExchange* dx, int id, CString& value);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);
void DDV_MaxChars(CDataExchange* dx, const CString& value, int count);
void DDV_MinMaxInt(CDataExchange* dx, int value, int minimum, int maximum);
void DDV_MinMaxUInt(CDataExchange* dx, UINT value, UINT minimum, UINT maximum);
inline void DDV_MinMaxDWord(CDataExchange* dx, DWORD value, DWORD minimum, DWORD maximum)
{
    DDV_MinMaxUInt(dx, value, minimum, maximum);
}

// ---- property sheets ----
inline constexpr DWORD PSWIZB_BACK = 0x1;
inline constexpr DWORD PSWIZB_NEXT = 0x2;
inline constexpr DWORD PSWIZB_FINISH = 0x4;
inline constexpr DWORD PSWIZB_DISABLEDFINISH = 0x8;
inline constexpr int ID_WIZBACK = 0x3023;
inline constexpr int ID_WIZNEXT = 0x3024;
inline constexpr int ID_WIZFINISH = 0x3025;

class CPropertySheet;

// A page: a child dialog of the sheet. Its window exists only while a run
// of the sheet has shown it (OnInitDialog runs once per run); the object and
// its members live on between runs.
class CPropertyPage : public CDialog {
public:
    explicit CPropertyPage(UINT templateId, UINT captionId = 0);
    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    // 0: on to the next (previous) page; -1: stay; else the template id of
    // the page to go to.
    virtual LRESULT OnWizardNext();
    virtual LRESULT OnWizardBack();
    // FALSE keeps the wizard on the page.
    virtual BOOL OnWizardFinish();
    virtual BOOL OnQueryCancel();
    void OnOK() override;
    void OnCancel() override;
    CPropertySheet* GetSheet() const { return m_pSheet; }

protected:
    CPropertySheet* m_pSheet = nullptr;
    UINT m_nIDCaption = 0;
    bool m_bFirstSetActive = true;
    friend class CPropertySheet;
};

// A property sheet; in wizard mode with Back, Next, Finish and Cancel. The
// page list may change while it runs (also from a page's OnWizardNext).
class CPropertySheet : public CWnd {
public:
    explicit CPropertySheet(UINT captionId = 0, CWnd* parent = nullptr, UINT selectPage = 0);
    explicit CPropertySheet(const char* caption, CWnd* parent = nullptr, UINT selectPage = 0);
    void AddPage(CPropertyPage* page);
    void RemovePage(int index);
    void RemovePage(CPropertyPage* page);
    int GetPageCount() const;
    CPropertyPage* GetPage(int index) const;
    int GetPageIndex(CPropertyPage* page) const;
    int GetActiveIndex() const;
    CPropertyPage* GetActivePage() const;
    BOOL SetActivePage(int index);
    BOOL SetActivePage(CPropertyPage* page);
    void SetWizardMode();
    void SetWizardButtons(DWORD flags);
    void SetTitle(const char* title);
    // ID_WIZFINISH (wizard) or IDOK, or IDCANCEL. A run starts at the page
    // SetActivePage chose before it, else at the page the last run ended on.
    virtual INT_PTR DoModal();
    // Presses Back, Next, Finish or Cancel as the user would.
    BOOL PressButton(int id);
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    std::string m_strCaption;
    UINT m_nStartPage = 0;

private:
    bool ChangePage(int index, bool validate);
    void Layout();
    void OnNext();
    void OnBack();
    void OnFinish();
    void OnCancelButton();

    std::vector<CPropertyPage*> pages_;
    int active_ = -1;
    bool wizard_ = false;
    bool running_ = false;
    CWnd* parent_ = nullptr;
    SIZE pageSize_{};
    UINT captionId_ = 0;
};

// ---- cursors ----
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
    void Restore();

private:
    HCURSOR previous_;
};
