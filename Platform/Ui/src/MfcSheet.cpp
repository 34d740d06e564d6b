// Property sheets and pages (see Afx.h): the sheet is a dialog of its own
// with the pages as child dialogs above a row of Back, Next, Finish and
// Cancel buttons; the page list may change while the sheet runs.
#include "Platform/Ui/Afx.h"

#include "Platform/Ui/src/Controls.h"
#include "Platform/Ui/src/Hooks.h"

#include <QFrame>

using namespace plat::ui;
using namespace plat::ui::detail;

namespace {
constexpr int kMargin = 7;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kGap = 6;
// With these values 12 + 23 + 7 = 42 pixels lie below the page area. DoModal adds this to the
// tallest page plus the top margin, so pages 300 pixels high give a sheet 7 + 300 + 42 = 349
// pixels tall.
constexpr int kBelowPages = 12 + kButtonHeight + kMargin;   // line, gap, buttons, margin

// Looks the page's template up in the current resource module by its template id. Layout skips a
// page whose template yields null, and ChangePage fails for it.
const DialogTemplate* PageTemplate(const CPropertyPage* page)
{
    return FindDialogTemplate(AfxGetResourceHandle(), page->m_nIDTemplate);
}
} // namespace

// ---- CPropertyPage ----
CPropertyPage::CPropertyPage(UINT templateId, UINT captionId) : CDialog(templateId), m_nIDCaption(captionId) {}

// Always returns TRUE. ChangePage sets m_bFirstSetActive when it creates the window, and
// InitDialog has already filled the controls by then. So only later activations push the members
// back into the controls.
BOOL CPropertyPage::OnSetActive()
{
    // The first activation of a run took the values in OnInitDialog.
    if (m_bFirstSetActive)
        m_bFirstSetActive = false;
    else
        UpdateData(FALSE);
    return TRUE;
}

// Saves the controls into the members. A FALSE result keeps the current page in ChangePage and
// blocks OnFinish.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }
// Default hooks: 0 from OnWizardNext or OnWizardBack moves to the neighbouring page, -1 stays, and
// any other value is taken as a template id by OnNext and OnBack. The finish and cancel queries
// allow by default.
LRESULT CPropertyPage::OnWizardNext() { return 0; }
LRESULT CPropertyPage::OnWizardBack() { return 0; }
BOOL CPropertyPage::OnWizardFinish() { return TRUE; }
BOOL CPropertyPage::OnQueryCancel() { return TRUE; }
void CPropertyPage::OnOK() {}
void CPropertyPage::OnCancel() {}

// ---- CPropertySheet ----
CPropertySheet::CPropertySheet(UINT captionId, CWnd* parent, UINT selectPage)
    : m_nStartPage(selectPage), parent_(parent), captionId_(captionId)
{
}

// A null caption is stored as an empty string.
CPropertySheet::CPropertySheet(const char* caption, CWnd* parent, UINT selectPage)
    : m_strCaption(caption ? caption : ""), m_nStartPage(selectPage), parent_(parent)
{
}

// Null pages are ignored. Adding a page twice lists it twice, and GetPageIndex then finds only the
// first. The page's window is not made here but on its first activation while the sheet runs.
void CPropertySheet::AddPage(CPropertyPage* page)
{
    if (!page)
        return;
    page->m_pSheet = this;
    pages_.push_back(page);
}

// Destroys the page's window but not its object. active_ keeps following the same page: with
// active_ 3, removing index 1 makes it 2. Removing the active page leaves active_ at -1, so no
// page is active until another is chosen.
void CPropertySheet::RemovePage(int index)
{
    if (index < 0 || index >= GetPageCount())
        return;
    CPropertyPage* page = pages_[static_cast<size_t>(index)];
    if (page->m_hWnd)
        page->DestroyWindow();
    pages_.erase(pages_.begin() + index);
    if (index < active_)
        --active_;
    else if (index == active_)
        active_ = -1;
}

// A page not in the list gives -1, which the range check ignores.
void CPropertySheet::RemovePage(CPropertyPage* page) { RemovePage(GetPageIndex(page)); }
int CPropertySheet::GetPageCount() const { return static_cast<int>(pages_.size()); }

CPropertyPage* CPropertySheet::GetPage(int index) const
{
    return index >= 0 && index < GetPageCount() ? pages_[static_cast<size_t>(index)] : nullptr;
}

int CPropertySheet::GetPageIndex(CPropertyPage* page) const
{
    auto it = std::find(pages_.begin(), pages_.end(), page);
    return it == pages_.end() ? -1 : static_cast<int>(it - pages_.begin());
}

// Outside a run this reports the stored start page, which GetActivePage turns into null if it lies
// past the last page.
int CPropertySheet::GetActiveIndex() const { return running_ ? active_ : static_cast<int>(m_nStartPage); }
CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(GetActiveIndex()); }

// Before the run this only records the start page. While running, choosing the current page
// succeeds without validation. Any other page needs the current one to pass OnKillActive.
BOOL CPropertySheet::SetActivePage(int index)
{
    if (index < 0 || index >= GetPageCount())
        return FALSE;
    if (!running_) {
        m_nStartPage = static_cast<UINT>(index);
        return TRUE;
    }
    if (index == active_)
        return TRUE;
    return ChangePage(index, true) ? TRUE : FALSE;
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }
void CPropertySheet::SetWizardMode() { wizard_ = true; }

void CPropertySheet::SetTitle(const char* title)
{
    m_strCaption = title ? title : "";
    if (m_hWnd)
        SetWindowText(title);
}

// Does nothing before the sheet window exists. Either finish flag swaps Next for Finish in the
// same spot, but only PSWIZB_FINISH enables it. For example, BACK | DISABLEDFINISH gives an
// enabled Back, a hidden Next and a shown but disabled Finish. The default button follows
// whichever of Next and Finish is shown.
void CPropertySheet::SetWizardButtons(DWORD flags)
{
    if (!m_hWnd)
        return;
    const bool finish = flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH);
    ::EnableWindow(::GetDlgItem(m_hWnd, ID_WIZBACK), (flags & PSWIZB_BACK) ? TRUE : FALSE);
    ::ShowWindow(::GetDlgItem(m_hWnd, ID_WIZNEXT), finish ? SW_HIDE : SW_SHOW);
    ::EnableWindow(::GetDlgItem(m_hWnd, ID_WIZNEXT), (flags & PSWIZB_NEXT) ? TRUE : FALSE);
    ::ShowWindow(::GetDlgItem(m_hWnd, ID_WIZFINISH), finish ? SW_SHOW : SW_HIDE);
    ::EnableWindow(::GetDlgItem(m_hWnd, ID_WIZFINISH), (flags & PSWIZB_FINISH) ? TRUE : FALSE);
    ::SendMessageW(m_hWnd, DM_SETDEFID, finish ? ID_WIZFINISH : ID_WIZNEXT, 0);
}

// With validate set, a refusing OnKillActive leaves everything as it was. Otherwise the current
// page is hidden, and the target's window is made if needed, positioned at the margin inside the
// sheet. The target is then activated, shown, and its first tab stop takes the focus.
bool CPropertySheet::ChangePage(int index, bool validate)
{
    CPropertyPage* current = GetPage(active_);
    if (validate && current && current->m_hWnd && !current->OnKillActive())
        return false;
    if (current && current->m_hWnd)
        current->ShowWindow(SW_HIDE);
    CPropertyPage* next = GetPage(index);
    if (!next)
        return false;
    active_ = index;
    if (!next->m_hWnd) {
        // The page's window is made on its first activation in this run.
        const DialogTemplate* t = PageTemplate(next);
        if (!t)
            return false;
        DialogTemplate child = *t;
        // Drops the top-level styles and adds WS_CHILD and DS_CONTROL, so the page template embeds
        // in the sheet as a child instead of opening as its own popup.
        child.style = (child.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME)) | WS_CHILD | DS_CONTROL;
        const HWND page = CreateDialogWindow(AfxGetResourceHandle(), child, m_hWnd, &AfxWndProc, nullptr, next, true);
        if (!page)
            return false;
        next->Attach(page);
        ::SetWindowPos(page, nullptr, kMargin, kMargin, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        next->m_bFirstSetActive = true;
        // InitDialog runs before OnSetActive below, which is why m_bFirstSetActive must already be
        // set.
        InitDialog(page, 0);
    }
    if (!next->m_hWnd)
        return false;
    next->OnSetActive();
    next->ShowWindow(SW_SHOW);
    if (HWND first = GetNextDlgTabItem(next->m_hWnd, nullptr, FALSE))
        ::SetFocus(first);
    return true;
}

// The page area is the largest template width and the largest template height, each taken
// separately and converted from dialog units to pixels, so every page fits.
void CPropertySheet::Layout()
{
    pageSize_ = SIZE{0, 0};
    for (CPropertyPage* page : pages_) {
        if (const DialogTemplate* t = PageTemplate(page)) {
            pageSize_.cx = std::max<LONG>(pageSize_.cx, DialogUnits::ToPixelsX(t->cx));
            pageSize_.cy = std::max<LONG>(pageSize_.cy, DialogUnits::ToPixelsY(t->cy));
        }
    }
}

// Returns -1 with no pages, when already running, or when the window cannot be made. The template
// asks for no size; the widget is fixed to the computed size instead. For example, 400 x 300 pixel
// pages give a 414 x 349 sheet.
INT_PTR CPropertySheet::DoModal()
{
    if (pages_.empty() || running_)
        return -1;
    Layout();
    if (captionId_ && m_strCaption.empty()) {
        // The caption string is loaded when the sheet first runs, once the
        // module's resources are set.
        CString caption;
        caption.LoadString(captionId_);
        m_strCaption = caption.Str();
    }
    const int width = pageSize_.cx + 2 * kMargin;
    const int height = pageSize_.cy + kMargin + kBelowPages;
    DialogTemplate sheet;
    sheet.caption = m_strCaption;
    sheet.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    sheet.cx = 0;
    sheet.cy = 0;
    const HWND window = CreateDialogWindow(AfxGetResourceHandle(), sheet, parent_ ? parent_->m_hWnd : nullptr,
                                           &AfxWndProc, nullptr, this, true);
    if (!window)
        return -1;
    Attach(window);
    Find(window)->widget->setFixedSize(width, height);
    auto* line = new QFrame(Find(window)->widget);
    line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    // A sunken separator 4 pixels below the page area, as wide as the pages.
    line->setGeometry(kMargin, pageSize_.cy + kMargin + 4, pageSize_.cx, 2);
    const int y = height - kMargin - kButtonHeight;
    struct Spec {
        int id;
        const char16_t* text;
        int x;
    };
    const int right = width - kMargin;
    // Buttons are right-aligned. Next and Finish share one spot, since SetWizardButtons shows only
    // one of them. Back touches Next, and kGap separates them from Cancel. With width 414, right
    // is 407, Cancel sits at 332, Next/Finish at 251 and Back at 176.
    const Spec buttons[] = {
        {ID_WIZBACK, u"< &Back", right - 3 * kButtonWidth - kGap},
        {ID_WIZNEXT, u"&Next >", right - 2 * kButtonWidth - kGap},
        {ID_WIZFINISH, u"Finish", right - 2 * kButtonWidth - kGap},
        {IDCANCEL, u"Cancel", right - kButtonWidth},
    };
    for (const Spec& b : buttons) {
        // Outside wizard mode only Cancel comes from the table, and OK takes the Next spot below.
        if (!wizard_ && (b.id == ID_WIZBACK || b.id == ID_WIZNEXT || b.id == ID_WIZFINISH))
            continue;
        CreateWindowExW(0, WC_BUTTONW, b.text, WS_CHILD | WS_VISIBLE | WS_TABSTOP, b.x, y, kButtonWidth, kButtonHeight,
                        window, reinterpret_cast<HMENU>(static_cast<uintptr_t>(b.id)), nullptr, nullptr);
    }
    if (!wizard_)
        CreateWindowExW(0, WC_BUTTONW, u"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP, right - 2 * kButtonWidth - kGap, y,
                        kButtonWidth, kButtonHeight, window, reinterpret_cast<HMENU>(static_cast<uintptr_t>(IDOK)), nullptr, nullptr);
    running_ = true;
    active_ = -1;
    SetWizardButtons(PSWIZB_NEXT);
    // The start page is clamped to the last page, so a start page of 5 with 3 pages opens page 2.
    // There is no page yet to validate. If the first page cannot be shown, the loop is skipped and
    // the result stays IDCANCEL.
    const int start = std::min<int>(static_cast<int>(m_nStartPage), GetPageCount() - 1);
    INT_PTR result = IDCANCEL;
    if (ChangePage(start, false))
        result = RunModalLoop(window);
    // The pages' windows end with the run; their objects keep their values.
    for (CPropertyPage* page : pages_) {
        if (page->m_hWnd)
            page->DestroyWindow();
    }
    running_ = false;
    // The last active page becomes the next run's start page, or 0 when none was active.
    m_nStartPage = static_cast<UINT>(std::max(active_, 0));
    if (IsWindow(window))
        ::DestroyWindow(window);
    // Detaches only if the sheet is still attached to the window made above.
    if (m_hWnd == window)
        Detach();
    return result;
}

// active_ is read again after OnWizardNext because the hook may change it. Stepping past the last
// page, or naming a template id no page has, does nothing.
void CPropertySheet::OnNext()
{
    CPropertyPage* page = GetPage(active_);
    if (!page)
        return;
    const LRESULT target = page->OnWizardNext();
    if (target == -1)
        return;
    // The page may have changed the page list and the active page.
    int index = active_ + 1;
    if (target != 0) {
        index = -1;
        for (int i = 0; i < GetPageCount(); ++i) {
            // There is no break, so when pages share a template id the last one wins.
            if (GetPage(i)->m_nIDTemplate == static_cast<UINT>(target))
                index = i;
        }
    }
    if (index >= 0 && index < GetPageCount())
        ChangePage(index, true);
}

// Same rules as OnNext, run backwards. On the first page, index -1 is ignored.
void CPropertySheet::OnBack()
{
    CPropertyPage* page = GetPage(active_);
    if (!page)
        return;
    const LRESULT target = page->OnWizardBack();
    if (target == -1)
        return;
    int index = active_ - 1;
    if (target != 0) {
        index = -1;
        for (int i = 0; i < GetPageCount(); ++i) {
            if (GetPage(i)->m_nIDTemplate == static_cast<UINT>(target))
                index = i;
        }
    }
    if (index >= 0)
        ChangePage(index, true);
}

// Reached by both Finish and OK. The page must pass OnKillActive and then OnWizardFinish; either
// refusing keeps the sheet open. Wizards end with ID_WIZFINISH and other sheets with IDOK.
void CPropertySheet::OnFinish()
{
    CPropertyPage* page = GetPage(active_);
    if (!page || !page->OnKillActive() || !page->OnWizardFinish())
        return;
    ::EndDialog(m_hWnd, wizard_ ? ID_WIZFINISH : IDOK);
}

// The active page may veto through OnQueryCancel. Only the active page gets OnCancel. With no
// active page the sheet ends at once with IDCANCEL.
void CPropertySheet::OnCancelButton()
{
    CPropertyPage* page = GetPage(active_);
    if (page && !page->OnQueryCancel())
        return;
    if (page)
        page->OnCancel();
    ::EndDialog(m_hWnd, IDCANCEL);
}

// Clicks only an existing, enabled and visible button, so pressing Next while Finish is shown
// returns FALSE. The click goes through WindowProc like a real one.
BOOL CPropertySheet::PressButton(int id)
{
    HWND button = ::GetDlgItem(m_hWnd, id);
    if (!button || !::IsWindowEnabled(button) || !::IsWindowVisible(button))
        return FALSE;
    SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(button));
    return TRUE;
}

// Button clicks go to the handlers, and OK and Finish share OnFinish. WM_KICKIDLE is passed to the
// active page's window and then consumed. Everything else goes to the default dialog procedure.
LRESULT CPropertySheet::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COMMAND && HIWORD(static_cast<DWORD>(wParam)) == BN_CLICKED) {
        switch (LOWORD(static_cast<DWORD>(wParam))) {
        case ID_WIZNEXT: OnNext(); return 0;
        case ID_WIZBACK: OnBack(); return 0;
        case ID_WIZFINISH:
        case IDOK: OnFinish(); return 0;
        case IDCANCEL: OnCancelButton(); return 0;
        default: break;
        }
    }
    if (message == WM_KICKIDLE) {
        if (CPropertyPage* page = GetPage(active_))
            if (page->m_hWnd)
                page->SendMessage(WM_KICKIDLE, wParam, lParam);
        return 0;
    }
    return DefDlgProcW(m_hWnd, message, wParam, lParam);
}
