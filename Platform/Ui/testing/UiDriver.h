// Test support of the user-interface layer: drive controls by id as a user
// would, answer message boxes, menus and save dialogs, script modal loops
// with a time-out guard, read trees and lists, and grab windows to PNG.
// Tests run on Qt's offscreen platform (UseOffscreenPlatform, called by
// UiTest before anything else touches the layer).
#pragma once

#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Ui/CommCtrl.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat::ui::testing {

// Sets QT_QPA_PLATFORM=offscreen unless the variable is set already.
void UseOffscreenPlatform();

// ---- answering blocking calls ----
struct MessageBoxCall {
    HWND owner = nullptr;
    std::string text;      // UTF-8
    std::string caption;
    UINT type = 0;
    bool fromOtherThread = false;   // raised by a thread other than the GUI thread
};
// While alive, answers every message box (on the GUI thread, with the box on
// screen, so a step may grab it) and records each call. Thread-safe. Without
// answers left it answers the box's first button (IDOK or IDYES).
class MessageBoxAnswers {
public:
    explicit MessageBoxAnswers(std::vector<int> answers = {});
    ~MessageBoxAnswers();
    MessageBoxAnswers(const MessageBoxAnswers&) = delete;
    MessageBoxAnswers& operator=(const MessageBoxAnswers&) = delete;
    // Runs on each box before it is answered (the box is shown).
    void OnShow(std::function<void(HWND box, const MessageBoxCall&)> step);
    std::vector<MessageBoxCall> Calls() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct MenuChoice {
    std::vector<std::string> texts;     // items of the popup, "" for separators
    std::vector<UINT> ids;
    std::vector<bool> grayed;
    POINT at{};                         // screen point asked for
};
// While alive, answers TrackPopupMenu: `choose` gets the popup's items and
// returns the command to pick (0 = dismissed).
class MenuAnswers {
public:
    explicit MenuAnswers(std::function<UINT(const MenuChoice&)> choose);
    ~MenuAnswers();
    MenuAnswers(const MenuAnswers&) = delete;
    MenuAnswers& operator=(const MenuAnswers&) = delete;
    std::vector<MenuChoice> Calls() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct SaveDialogCall {
    std::u16string title;
    std::u16string initialDirectory;
    std::vector<std::u16string> filter;   // description, pattern, description, ...
    std::u16string defaultExtension;
    DWORD flags = 0;
};
// While alive, answers GetSaveFileName with the path `choose` returns
// (nullopt = cancelled).
class SaveDialogAnswers {
public:
    explicit SaveDialogAnswers(std::function<std::optional<std::u16string>(const SaveDialogCall&)> choose);
    ~SaveDialogAnswers();
    SaveDialogAnswers(const SaveDialogAnswers&) = delete;
    SaveDialogAnswers& operator=(const SaveDialogAnswers&) = delete;
    std::vector<SaveDialogCall> Calls() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// While alive, plays the pointer and keys of drag loops (DoDragDrop): each
// step is one look the loop takes, the pointer over `window` at `at` (its
// client coordinates) with MK_* `keyState`, or Escape. A loop that runs out
// of steps ends as Escape would end it.
struct DragStep {
    HWND window = nullptr;
    POINT at{};
    DWORD keyState = 0;
    bool escape = false;
};
class DragScript {
public:
    explicit DragScript(std::vector<DragStep> steps);
    ~DragScript();
    DragScript(const DragScript&) = delete;
    DragScript& operator=(const DragScript&) = delete;
    // Adds steps (for a drag started from inside another drag's step).
    void Then(std::vector<DragStep> steps);
    size_t StepsLeft() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Steps run inside modal loops: the first step runs in the next modal loop
// that starts (a dialog's DoModal, a property sheet, a message box without
// MessageBoxAnswers), once the window is shown, with its handle; a step that
// opens a nested modal loop lets the next step run inside that one. A loop
// still open `timeoutMs` after its step ran is ended (IDABORT) and the
// script reports it, so a test fails instead of hanging.
class ModalScript {
public:
    explicit ModalScript(int timeoutMs = 5000);
    ~ModalScript();
    ModalScript(const ModalScript&) = delete;
    ModalScript& operator=(const ModalScript&) = delete;
    ModalScript& Then(std::function<void(HWND modal)> step);
    int StepsLeft() const;
    // True when a loop had to be ended by the guard.
    bool TimedOut() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// ---- driving controls as a user ----
// A click: a push button sends BN_CLICKED, a check box toggles and a radio
// button checks itself (unchecking its group) before BN_CLICKED. Disabled or
// hidden controls ignore it, as they ignore a mouse. False when not clicked.
bool Click(HWND dialog, int id);
bool Click(HWND control);
// Typing into an edit (or a combo box's edit part): replaces the text and
// sends what typing sends (EN_CHANGE, CBN_EDITCHANGE).
bool Type(HWND dialog, int id, const std::string& utf8);
bool Type(HWND control, const std::string& utf8);
// Choosing a combo box item as a user: CBN_SELCHANGE follows.
bool ChooseComboItem(HWND dialog, int id, int index);
// A key pressed on the focused window (or on `window`), through Qt's key
// events, so dialog navigation, accelerators and controls see it.
void PressKey(HWND window, UINT virtualKey, bool control = false, bool shift = false);
// A window's text, UTF-8.
std::string WindowTextOf(HWND window);
// Gives `window` the keyboard focus as a click would.
void Focus(HWND window);
// Whether a modal dialog has been ended (EndDialog), or is gone; its loop
// returns once the running step does.
bool ModalEnded(HWND dialog);

// ---- tree and list views ----
struct TreeItemInfo {
    std::string text;
    bool bold = false;
    bool expanded = false;
    bool selected = false;
    int stateImage = 0;
    LPARAM data = 0;
    std::vector<TreeItemInfo> children;
};
std::vector<TreeItemInfo> ReadTree(HWND tree);
// Selects an item as a user (TVN_SELCHANGED with TVC_BYMOUSE).
bool ClickTreeItem(HWND tree, HTREEITEM item);
bool DoubleClickTreeItem(HWND tree, HTREEITEM item);
// The label editor while a label is edited, else null.
HWND TreeLabelEditor(HWND tree);

std::vector<std::vector<std::string>> ReadListRows(HWND list);
std::vector<std::string> ReadListColumns(HWND list);
int ListColumnWidth(HWND list, int column);
// Whether a tree or list view shows its horizontal scroll bar, once the
// layout work the event loop has pending is done.
bool HorizontalScrollBarShown(HWND view);
// The texts a window does not show in full, UTF-8: a tree view's shown items
// and a list view's cells that are elided or cut off by the column's edge;
// for any other window, those of its views and the texts of its other
// controls (static texts, buttons, check and radio boxes, group box titles,
// edits, every item of a combo box) that run past the room their control's
// style gives them.
std::vector<std::string> TextsNotShownInFull(HWND window);
// The texts of a tree or list view that a person sees only in part where the
// view is scrolled to now: they run past its visible width (a horizontal
// scroll bar may reach the rest). UTF-8.
std::vector<std::string> TextsPastVisibleWidth(HWND view);

// What a person would not see in full in a window laid out as it stands:
// each direct child window that reaches outside the window's client area,
// crosses a group box's frame or caption, or overlaps another item; a
// label, button (a page's push buttons too), check box, group box caption,
// combo box or single-line edit too small for its text; a list or tree view
// that cuts a cell or a column header or needs a horizontal scroll bar. One line per fault, the
// item named by its id and text (UTF-8); empty when everything fits.
std::vector<std::string> LayoutFaults(HWND window);

// User actions on a list view row: click selects it, right click sends
// NM_RCLICK, a drag start sends LVN_BEGINDRAG (right: LVN_BEGINRDRAG).
bool ClickListRow(HWND list, int row);
bool RightClickListRow(HWND list, int row);
bool BeginListDrag(HWND list, int row, bool rightButton);

// The text a tooltip window shows for `tool` (asked through
// TTN_GETDISPINFOW as a hover would); nullopt when no tooltip knows it.
std::optional<std::u16string> ToolTipText(HWND tool);

// ---- the light browser ----
// A push button a page shows for one of its button elements.
struct PageButton {
    std::u16string elementId;
    std::u16string text;
    RECT rect{};   // in the browser host's client coordinates
    bool shown = false;
};
// The push buttons of the page in a browser host, in page order.
std::vector<PageButton> PageButtonsOf(HWND browserHost);
// Clicks the push button shown for the element, as a user does; false when
// the page shows none for it.
bool ClickPageButton(HWND browserHost, std::u16string_view elementId);

// ---- pictures ----
// The window as it looks now (with its children). Empty on failure.
bool GrabWindowPng(HWND window, const std::filesystem::path& file);
// The colour of one pixel of the window as it looks now.
COLORREF WindowPixel(HWND window, int x, int y);
// Where tests write the PNGs for review: <build dir>/ui-screenshots.
std::filesystem::path ScreenshotDirectory();

// Fixture: offscreen platform, a fresh system root, and no window left
// behind (windows still open at the end are destroyed and fail the test).
class UiTest : public plat::testing::SystemRootTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace plat::ui::testing
