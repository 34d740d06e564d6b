// Test driver of the user-interface layer (see UiDriver.h).
#include "Platform/Ui/testing/UiDriver.h"

#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/src/Application.h"
#include "Platform/Ui/src/Controls.h"
#include "Platform/Ui/src/Hooks.h"
#include "Platform/Ui/src/PageButtons.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace plat::ui::testing {

using namespace plat::ui::detail;

// The last argument 0 keeps any platform already set in the environment, so one can still be
// chosen from outside.
void UseOffscreenPlatform() { setenv("QT_QPA_PLATFORM", "offscreen", 0); }

// ---- message boxes ----
struct MessageBoxAnswers::State {
    // Guards answers, next, calls and onShow, since the hook and the test's calls may run on
    // different threads (see fromOtherThread).
    mutable std::mutex lock;
    std::vector<int> answers;
    // Index into answers of the next scripted answer; it advances once per box shown.
    size_t next = 0;
    std::vector<MessageBoxCall> calls;
    std::function<void(HWND, const MessageBoxCall&)> onShow;
};

MessageBoxAnswers::MessageBoxAnswers(std::vector<int> answers) : state_(std::make_shared<State>())
{
    state_->answers = std::move(answers);
    // The hook holds only a weak pointer, so a box shown after the object is gone finds no state
    // and gets the default answer.
    std::weak_ptr<State> weak = state_;
    SetMessageBoxHook([weak](HWND box, const MessageBoxInfo& info) {
        auto state = weak.lock();
        MessageBoxCall call;
        call.owner = info.owner;
        call.text = ToUtf8(FromUtf16(info.text));
        call.caption = ToUtf8(FromUtf16(info.caption));
        call.type = info.type;
        call.fromOtherThread = info.fromOtherThread;
        const UINT kind = info.type & MB_TYPEMASK;
        // Default once the scripted answers run out: IDYES for yes/no and yes/no/cancel boxes,
        // IDOK for every other kind.
        int answer = kind == MB_YESNO || kind == MB_YESNOCANCEL ? IDYES : IDOK;
        std::function<void(HWND, const MessageBoxCall&)> onShow;
        if (state) {
            std::lock_guard<std::mutex> hold(state->lock);
            state->calls.push_back(call);
            if (state->next < state->answers.size())
                answer = state->answers[state->next++];
            // onShow is copied under the lock and called after it is released, so the callback may
            // call Calls or OnShow without locking the non-recursive mutex twice.
            onShow = state->onShow;
        }
        if (onShow)
            onShow(box, call);
        return answer;
    });
}

// Removing the hook on destruction stops later boxes from reaching this object.
MessageBoxAnswers::~MessageBoxAnswers() { SetMessageBoxHook(nullptr); }

void MessageBoxAnswers::OnShow(std::function<void(HWND, const MessageBoxCall&)> step)
{
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->onShow = std::move(step);
}

std::vector<MessageBoxCall> MessageBoxAnswers::Calls() const
{
    std::lock_guard<std::mutex> hold(state_->lock);
    // Returns a copy, so the caller reads it without holding the lock.
    return state_->calls;
}

// ---- menus ----
struct DragScript::State {
    mutable std::mutex lock;
    std::deque<DragStep> steps;
};

DragScript::DragScript(std::vector<DragStep> steps) : state_(std::make_shared<State>())
{
    // The first steps are queued before the hook is installed, so the first poll already finds
    // them.
    Then(std::move(steps));
    std::weak_ptr<State> weak = state_;
    // Each poll takes one step off the front of the queue; an empty queue or a destroyed script
    // yields nullopt.
    SetDragHook([weak]() -> std::optional<DragState> {
        auto state = weak.lock();
        if (!state)
            return std::nullopt;
        DragStep step;
        {
            std::lock_guard guard(state->lock);
            if (state->steps.empty())
                return std::nullopt;
            step = state->steps.front();
            state->steps.pop_front();
        }
        DragState look;
        look.window = step.window;
        look.screen = step.at;
        // Steps are given in the window's client coordinates; the hook reports screen coordinates.
        ClientToScreen(step.window, &look.screen);
        look.keyState = step.keyState;
        look.escape = step.escape;
        return look;
    });
}

DragScript::~DragScript() { SetDragHook(nullptr); }

void DragScript::Then(std::vector<DragStep> steps)
{
    std::lock_guard guard(state_->lock);
    // Appends behind the steps still left, so a test can queue more while a drag runs.
    state_->steps.insert(state_->steps.end(), steps.begin(), steps.end());
}

size_t DragScript::StepsLeft() const
{
    std::lock_guard guard(state_->lock);
    return state_->steps.size();
}

struct MenuAnswers::State {
    mutable std::mutex lock;
    std::function<UINT(const MenuChoice&)> choose;
    std::vector<MenuChoice> calls;
};

MenuAnswers::MenuAnswers(std::function<UINT(const MenuChoice&)> choose) : state_(std::make_shared<State>())
{
    state_->choose = std::move(choose);
    std::weak_ptr<State> weak = state_;
    SetPopupHook([weak](const PopupInfo& info) -> UINT {
        auto state = weak.lock();
        if (!state)
            return 0;
        MenuChoice choice;
        for (const auto& text : info.texts)
            choice.texts.push_back(ToUtf8(FromUtf16(text)));
        choice.ids = info.ids;
        choice.grayed = info.grayed;
        choice.at = info.at;
        {
            std::lock_guard<std::mutex> hold(state->lock);
            state->calls.push_back(choice);
        }
        return state->choose(choice);
    });
}

MenuAnswers::~MenuAnswers() { SetPopupHook(nullptr); }

std::vector<MenuChoice> MenuAnswers::Calls() const
{
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->calls;
}

// ---- save dialog ----
struct SaveDialogAnswers::State {
    mutable std::mutex lock;
    std::function<std::optional<std::u16string>(const SaveDialogCall&)> choose;
    std::vector<SaveDialogCall> calls;
};

SaveDialogAnswers::SaveDialogAnswers(std::function<std::optional<std::u16string>(const SaveDialogCall&)> choose)
    : state_(std::make_shared<State>())
{
    state_->choose = std::move(choose);
    std::weak_ptr<State> weak = state_;
    SetSaveHook([weak](const SaveInfo& info) -> std::optional<std::u16string> {
        auto state = weak.lock();
        if (!state)
            return std::nullopt;
        SaveDialogCall call{info.title, info.initialDirectory, info.filter, info.defaultExtension, info.flags};
        {
            std::lock_guard<std::mutex> hold(state->lock);
            state->calls.push_back(call);
        }
        return state->choose(call);
    });
}

SaveDialogAnswers::~SaveDialogAnswers() { SetSaveHook(nullptr); }

std::vector<SaveDialogCall> SaveDialogAnswers::Calls() const
{
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->calls;
}

// ---- modal scripts ----
struct ModalScript::State {
    // Steps are used in order, one per modal loop the hook reports; a loop that arrives after they
    // are used up gets neither a step nor a timeout guard.
    std::vector<std::function<void(HWND)>> steps;
    size_t next = 0;
    // Milliseconds after a loop starts before the guard ends it; 5000 unless the constructor
    // passes another.
    int timeoutMs = 5000;
    bool timedOut = false;
};

ModalScript::ModalScript(int timeoutMs) : state_(std::make_shared<State>())
{
    state_->timeoutMs = timeoutMs;
    std::weak_ptr<State> weak = state_;
    SetModalHook([weak](HWND modal) {
        auto state = weak.lock();
        if (!state || state->next >= state->steps.size())
            return;
        auto step = state->steps[state->next++];
        // The step runs inside the loop once it has started; the guard ends
        // the loop if the step leaves it open.
        QTimer::singleShot(0, qApp, [step, modal] {
            // The dialog may already be destroyed when the timer fires; then the step is not run.
            if (IsWindow(modal))
                step(modal);
        });
        const int timeout = state->timeoutMs;
        // The guard captures the weak pointer, not the state, so a script destroyed before the
        // timeout still has its loop ended, just without recording it.
        QTimer::singleShot(timeout, qApp, [weak, modal] {
            Window* window = Find(modal);
            // Only a loop still running is ended, with IDABORT, and timedOut records that the
            // guard had to act.
            if (window && window->inModalLoop && !window->modalEnded) {
                if (auto s = weak.lock())
                    s->timedOut = true;
                EndDialog(modal, IDABORT);
            }
        });
    });
}

ModalScript::~ModalScript() { SetModalHook(nullptr); }

ModalScript& ModalScript::Then(std::function<void(HWND)> step)
{
    state_->steps.push_back(std::move(step));
    return *this;
}

// Steps queued but not yet handed to a modal loop.
int ModalScript::StepsLeft() const { return static_cast<int>(state_->steps.size() - state_->next); }

bool ModalScript::TimedOut() const { return state_->timedOut; }

// ---- controls ----
bool Click(HWND control)
{
    Window* window = Find(control);
    // A disabled control, or one hidden within its top-level window, is not clicked.
    if (!window || !window->widget || !window->widget->isEnabled() || !window->widget->isVisibleTo(window->widget->window()))
        return false;
    // Only controls whose behaviour is a ButtonControl accept a click; anything else returns
    // false.
    auto* button = dynamic_cast<ButtonControl*>(window->control.get());
    if (!button)
        return false;
    button->UserClick(*window);
    return true;
}

// Looks up the dialog item by its control ID and clicks it.
bool Click(HWND dialog, int id) { return Click(GetDlgItem(dialog, id)); }

bool Type(HWND control, const std::string& utf8)
{
    Window* window = Find(control);
    if (!window || !window->widget || !window->widget->isEnabled())
        return false;
    // A combo box takes typed text through its own user-typing path; any other control gets its
    // text set with SetWindowTextW.
    if (auto* combo = dynamic_cast<ComboControl*>(window->control.get())) {
        combo->UserType(*window, FromUtf8(utf8));
        return true;
    }
    const std::u16string wide = ToUtf16(FromUtf8(utf8));
    // The UTF-8 input is converted to UTF-16 for the wide call, and the result is whether that
    // call succeeded.
    return SetWindowTextW(control, wide.c_str()) != FALSE;
}

bool Type(HWND dialog, int id, const std::string& utf8) { return Type(GetDlgItem(dialog, id), utf8); }

bool ChooseComboItem(HWND dialog, int id, int index)
{
    HWND control = GetDlgItem(dialog, id);
    Window* window = Find(control);
    auto* combo = window ? dynamic_cast<ComboControl*>(window->control.get()) : nullptr;
    // Fails for a missing item, a control that is not a combo box, or a disabled one.
    if (!combo || !window->widget->isEnabled())
        return false;
    combo->UserChoose(*window, index);
    return true;
}

void PressKey(HWND window, UINT virtualKey, bool control, bool shift)
{
    // A null window means the window with the focus; when that has no window object, Qt's own
    // focus widget is used.
    Window* target = Find(window ? window : GetFocus());
    QWidget* widget = target ? target->widget.data() : QApplication::focusWidget();
    if (!widget)
        return;
    // A widget with a focus proxy takes its keys there, so the events go to the proxy.
    if (widget->focusProxy())
        widget = widget->focusProxy();
    Qt::KeyboardModifiers mods = Qt::NoModifier;
    if (control)
        mods |= Qt::ControlModifier;
    if (shift)
        mods |= Qt::ShiftModifier;
    int key = QtKeyFromVirtualKey(virtualKey);
    // Qt reports Shift+Tab as Key_Backtab, so the key code is changed to match what a real
    // Shift+Tab would deliver.
    if (key == Qt::Key_Tab && shift)
        key = Qt::Key_Backtab;
    // Press and release are sent synchronously, in that order, so both are handled before PressKey
    // returns.
    QKeyEvent press(QEvent::KeyPress, key, mods);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods);
    QApplication::sendEvent(widget, &release);
}

void Focus(HWND window) { SetFocus(window); }

std::string WindowTextOf(HWND window)
{
    Window* w = Find(window);
    if (!w)
        return std::string();
    // Controls give their text through their Control; other windows give their stored text.
    return ToUtf8(w->control ? w->control->Text(*w) : w->text);
}

// ---- trees and lists ----
namespace {
TreeItemInfo ReadItem(TreeControl& tree, HTREEITEM item)
{
    TreeItemInfo info;
    QTreeWidgetItem* q = tree.Item(item);
    info.text = ToUtf8(q->text(0));
    // The all-ones mask asks for every state bit in one call.
    const UINT state = tree.ItemState(item, 0xFFFFFFFF);
    info.bold = state & TVIS_BOLD;
    info.expanded = state & TVIS_EXPANDED;
    info.selected = q->isSelected();
    // The state image index sits in bits 12 to 15: a state of 0x2000 gives image 2.
    info.stateImage = static_cast<int>((state & TVIS_STATEIMAGEMASK) >> 12);
    info.data = tree.ItemData(item);
    // Recurses through the children, so the result mirrors the whole subtree whether expanded or
    // not.
    for (HTREEITEM child = tree.Next(item, TVGN_CHILD); child; child = tree.Next(child, TVGN_NEXT))
        info.children.push_back(ReadItem(tree, child));
    return info;
}
} // namespace

std::vector<TreeItemInfo> ReadTree(HWND handle)
{
    std::vector<TreeItemInfo> items;
    auto* tree = ControlOf<TreeControl>(handle);
    if (!tree)
        return items;
    // Root items come from TVGN_ROOT, then their siblings through TVGN_NEXT.
    for (HTREEITEM item = tree->Next(nullptr, TVGN_ROOT); item; item = tree->Next(item, TVGN_NEXT))
        items.push_back(ReadItem(*tree, item));
    return items;
}

bool ClickTreeItem(HWND handle, HTREEITEM item)
{
    auto* tree = ControlOf<TreeControl>(handle);
    return tree && tree->Select(item, TVC_BYMOUSE);
}

bool DoubleClickTreeItem(HWND handle, HTREEITEM item)
{
    auto* tree = ControlOf<TreeControl>(handle);
    if (!tree || !tree->Select(item, TVC_BYMOUSE))
        return false;
    NMHDR header{};
    header.code = NM_DBLCLK;
    SendNotify(*tree->Owner(), header);
    return true;
}

HWND TreeLabelEditor(HWND handle)
{
    auto* tree = ControlOf<TreeControl>(handle);
    return tree ? tree->Editor() : nullptr;
}

std::vector<std::vector<std::string>> ReadListRows(HWND handle)
{
    std::vector<std::vector<std::string>> rows;
    auto* list = ControlOf<ListViewControl>(handle);
    if (!list)
        return rows;
    // At least one column is read, so a list without columns still yields each row's item text.
    const int columns = std::max(list->ColumnCount(), 1);
    for (int row = 0; row < list->Count(); ++row) {
        std::vector<std::string> cells;
        for (int column = 0; column < columns; ++column)
            cells.push_back(ToUtf8(list->ItemText(row, column)));
        rows.push_back(cells);
    }
    return rows;
}

std::vector<std::string> ReadListColumns(HWND handle)
{
    std::vector<std::string> columns;
    if (auto* list = ControlOf<ListViewControl>(handle)) {
        for (int i = 0; i < list->ColumnCount(); ++i)
            columns.push_back(ToUtf8(list->ColumnText(i)));
    }
    return columns;
}

int ListColumnWidth(HWND handle, int column)
{
    auto* list = ControlOf<ListViewControl>(handle);
    // 0 when the handle is not a list view.
    return list ? list->ColumnWidth(column) : 0;
}

namespace {
// Both tree views and list views are drawn on a QTreeWidget; any other handle gives null.
QTreeWidget* ItemView(HWND handle)
{
    if (auto* tree = ControlOf<TreeControl>(handle))
        return tree->View();
    if (auto* list = ControlOf<ListViewControl>(handle))
        return list->View();
    return nullptr;
}

// Column widths, scroll ranges and scroll bar visibility each follow a
// change one round of the event loop later.
void SettleLayout()
{
    // Four rounds give changes that each land one round after another room to settle in turn.
    for (int round = 0; round < 4; ++round) {
        QApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}
} // namespace

bool HorizontalScrollBarShown(HWND handle)
{
    QTreeWidget* view = ItemView(handle);
    if (!view)
        return false;
    SettleLayout();
    return view->horizontalScrollBar()->isVisible();
}

namespace {
// The texts of a tree view (its shown items) or a list view (every cell)
// whose cell `shownInFull` refuses, given the room the view gives the cell
// (in viewport coordinates, where it is scrolled to now) and the width the
// cell asks for. UTF-8.
std::vector<std::string> TextsWhere(HWND handle, const std::function<bool(const QRect&, int)>& shownInFull)
{
    std::vector<std::string> texts;
    QTreeWidget* view = ItemView(handle);
    if (!view)
        return texts;
    SettleLayout();
    // A tree view is read in its first column only, walking the items shown through itemBelow; a
    // list view walks its top-level rows in index order across every column.
    const bool tree = ControlOf<TreeControl>(handle) != nullptr;
    const int columns = tree ? 1 : view->columnCount();
    const auto* base = static_cast<const QAbstractItemView*>(view);
    for (QTreeWidgetItem* item = view->topLevelItem(0); item;
         item = tree ? view->itemBelow(item) : view->topLevelItem(view->indexOfTopLevelItem(item) + 1)) {
        for (int column = 0; column < columns; ++column) {
            const QModelIndex index = view->indexFromItem(item, column);
            // visualRect is the room in viewport coordinates; sizeHintForIndex gives the width the
            // cell asks for.
            if (!shownInFull(view->visualRect(index), base->sizeHintForIndex(index).width()))
                texts.push_back(item->text(column).toStdString());
        }
    }
    return texts;
}

// A text as a control draws it: a single & marks the mnemonic, && is an &.
QString DrawnText(const QString& text)
{
    QString drawn;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // An & takes the next character as is: "&Save" gives "Save", "A && B" gives "A & B"; a
        // trailing & stays.
        if (text[i] == u'&' && i + 1 < text.size())
            ++i;
        drawn += text[i];
    }
    return drawn;
}

// The text of a control other than a view, as drawn, when it runs past the
// room the control's style gives it (a combo box: the first item that does).
std::optional<QString> TextCutShort(QWidget* widget)
{
    const QFontMetrics metrics = widget->fontMetrics();
    QStyle* style = widget->style();
    const auto cutWhen = [](bool cut, const QString& text) {
        return cut ? std::optional<QString>(text) : std::nullopt;
    };
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        const QString text = DrawnText(label->text());
        const QRect room = label->contentsRect();
        // Labels are measured with their alignment and, when set, word wrap, so a wrapped label
        // counts as cut only when it needs more height or a word is wider than the room.
        const int flags = static_cast<int>(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
        const QRect needed = metrics.boundingRect(room, flags, text);
        return cutWhen(needed.width() > room.width() || needed.height() > room.height(), text);
    }
    if (auto* box = qobject_cast<QGroupBox*>(widget)) {
        QStyleOptionGroupBox option;
        option.initFrom(box);
        option.text = box->title();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect title = style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
        // The title counts as cut when the style puts it partly outside the box.
        return cutWhen(!box->rect().contains(title), DrawnText(box->title()));
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        const QStyle::SubElement contents = qobject_cast<QRadioButton*>(button) ? QStyle::SE_RadioButtonContents
                                            : qobject_cast<QCheckBox*>(button)  ? QStyle::SE_CheckBoxContents
                                                                                : QStyle::SE_PushButtonContents;
        const QString text = DrawnText(button->text());
        const QRect room = style->subElementRect(contents, &option, button);
        // Buttons are measured on one line against the style's contents rect for their kind.
        return cutWhen(metrics.horizontalAdvance(text) > room.width(), text);
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        // Every item, as the box shows it once chosen.
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = combo->isEditable();
        const QRect room = style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        // Returns the first item wider than the edit field.
        for (int i = 0; i < combo->count(); ++i)
            if (metrics.horizontalAdvance(combo->itemText(i)) > room.width())
                return combo->itemText(i);
        return std::nullopt;
    }
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        if (qobject_cast<QComboBox*>(edit->parentWidget()))
            return std::nullopt;   // the combo box's own part, checked with the box
        QStyleOptionFrame option;
        option.initFrom(edit);
        const QMargins margins = edit->textMargins();
        // The line edit keeps 2 pixels free on either side of its text.
        const int room = style->subElementRect(QStyle::SE_LineEditContents, &option, edit).width() - margins.left() -
                         margins.right() - 2 * 2;
        // A contents rect 100 pixels wide with no text margins leaves 96; displayText is measured,
        // so modes that hide the text are judged by what is drawn.
        return cutWhen(metrics.horizontalAdvance(edit->displayText()) > room, edit->displayText());
    }
    return std::nullopt;
}
} // namespace

std::vector<std::string> TextsNotShownInFull(HWND handle)
{
    // A cell fits when the room it has is at least as wide as it asks.
    const auto fits = [](const QRect& room, int wanted) { return room.width() >= wanted; };
    // A tree or list view is checked cell by cell; any other window has each visible descendant
    // widget checked instead.
    if (ItemView(handle))
        return TextsWhere(handle, fits);
    std::vector<std::string> cut;
    Window* window = Find(handle);
    if (!window || !window->widget)
        return cut;
    SettleLayout();
    QWidget* top = window->widget.data();
    for (QWidget* widget : top->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(top))
            continue;
        // A descendant that is itself a tree or list view is checked by its cells rather than as a
        // widget.
        if (Window* control = FindByWidget(widget); control && ItemView(control->handle)) {
            for (std::string& text : TextsWhere(control->handle, fits))
                cut.push_back(std::move(text));
        } else if (std::optional<QString> text = TextCutShort(widget)) {
            cut.push_back(ToUtf8(*text));
        }
    }
    return cut;
}

std::vector<std::string> TextsPastVisibleWidth(HWND handle)
{
    QTreeWidget* view = ItemView(handle);
    return TextsWhere(handle, [view](const QRect& room, int wanted) {
        // A cell passes when it starts at or right of the viewport's left edge and the part it
        // needs ends inside the viewport: a cell at 150 wanting 60 in a 200-wide viewport ends at
        // 210 and is reported. With a null view, TextsWhere returns before calling this.
        return room.left() >= 0 && room.left() + std::min(room.width(), wanted) <= view->viewport()->width();
    });
}

bool ClickListRow(HWND handle, int row)
{
    auto* list = ControlOf<ListViewControl>(handle);
    // Rows outside 0 to Count - 1 fail without effect.
    if (!list || row < 0 || row >= list->Count())
        return false;
    list->UserClick(row);
    return true;
}

bool RightClickListRow(HWND handle, int row)
{
    auto* list = ControlOf<ListViewControl>(handle);
    if (!list)
        return false;
    // The point used when the row has no item, such as row -1.
    QPoint at(4, 4);
    // The row's centre, mapped from viewport into view coordinates.
    if (QTreeWidgetItem* item = list->View()->topLevelItem(row))
        at = list->View()->viewport()->mapTo(list->View(), list->View()->visualItemRect(item).center());
    // A non-negative row is clicked first; a negative row gets only the right click.
    if (row >= 0)
        list->UserClick(row);
    list->UserRightClick(row, at);
    return true;
}

bool BeginListDrag(HWND handle, int row, bool rightButton)
{
    auto* list = ControlOf<ListViewControl>(handle);
    if (!list || row < 0 || row >= list->Count())
        return false;
    QTreeWidgetItem* item = list->View()->topLevelItem(row);
    // The drag starts from the centre of the row's rect, in view coordinates.
    const QPoint at = list->View()->viewport()->mapTo(list->View(), list->View()->visualItemRect(item).center());
    list->UserBeginDrag(row, rightButton, at);
    return true;
}

std::optional<std::u16string> ToolTipText(HWND tool)
{
    // Asks every tooltip control in turn; the first one with text for the tool decides.
    for (HWND handle : AllWindows()) {
        if (auto* tip = ControlOf<ToolTipControl>(handle)) {
            if (std::optional<QString> text = tip->TextFor(tool))
                return ToUtf16(*text);
        }
    }
    return std::nullopt;
}

// ---- the light browser ----
namespace {
std::vector<QPushButton*> PageButtonWidgets(HWND browserHost)
{
    Window* host = Find(browserHost);
    std::vector<QPushButton*> buttons;
    if (!host || !host->widget)
        return buttons;
    SettleLayout();
    for (QPushButton* button : host->widget->findChildren<QPushButton*>()) {
        // Page buttons are found by having the element property set, at any depth below the host
        // widget.
        if (button->property(kPageButtonElementProperty).isValid())
            buttons.push_back(button);
    }
    // Page order: top to bottom, then left to right.
    std::stable_sort(buttons.begin(), buttons.end(), [](QPushButton* a, QPushButton* b) {
        return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
    });
    return buttons;
}
} // namespace

std::vector<PageButton> PageButtonsOf(HWND browserHost)
{
    std::vector<PageButton> found;
    Window* host = Find(browserHost);
    // PageButtonWidgets returns nothing for a missing host, so host is valid whenever this loop
    // body runs.
    for (QPushButton* button : PageButtonWidgets(browserHost)) {
        // Rect and visibility are given relative to the host widget.
        const QRect rect(button->mapTo(host->widget.data(), QPoint(0, 0)), button->size());
        found.push_back({ToUtf16(button->property(kPageButtonElementProperty).toString()), ToUtf16(button->text()),
                         ToRect(rect), button->isVisibleTo(host->widget.data())});
    }
    return found;
}

bool ClickPageButton(HWND browserHost, std::u16string_view elementId)
{
    for (QPushButton* button : PageButtonWidgets(browserHost)) {
        // Only a visible, enabled button with the matching element ID is clicked, the first such
        // in page order.
        if (ToUtf16(button->property(kPageButtonElementProperty).toString()) == elementId &&
            button->isVisible() && button->isEnabled()) {
            button->click();
            return true;
        }
    }
    return false;
}

// ---- pictures ----
namespace {
QImage Grab(HWND handle)
{
    Window* window = Find(handle);
    if (!window || !window->widget)
        return QImage();
    QWidget* widget = window->widget.data();
    // Polishing and settling first make the picture use the final style and layout.
    widget->ensurePolished();
    SettleLayout();
    return widget->grab().toImage();
}
} // namespace

bool GrabWindowPng(HWND window, const std::filesystem::path& file)
{
    const QImage image = Grab(window);
    if (image.isNull())
        return false;
    std::error_code ignored;
    // A failure to create the directory is ignored here; it still shows as a failed save.
    std::filesystem::create_directories(file.parent_path(), ignored);
    return image.save(QString::fromStdString(file.string()), "PNG");
}

COLORREF WindowPixel(HWND window, int x, int y)
{
    const QImage image = Grab(window);
    // Coordinates outside the picture, or no picture at all, give CLR_NONE.
    return image.valid(x, y) ? ToColorRef(QColor(image.pixel(x, y))) : CLR_NONE;
}

std::filesystem::path ScreenshotDirectory()
{
#ifdef PB_SCREENSHOT_DIR
    return PB_SCREENSHOT_DIR;
#else
    // Used when the build defines no PB_SCREENSHOT_DIR.
    return std::filesystem::temp_directory_path() / "ui-screenshots";
#endif
}

bool ModalEnded(HWND dialog)
{
    const Window* window = Find(dialog);
    // A window that no longer exists counts as ended.
    return !window || window->modalEnded;
}

void UiTest::SetUp()
{
    // The platform variable is set before EnsureApplication runs, since Qt reads it when the
    // application object is created.
    UseOffscreenPlatform();
    SystemRootTest::SetUp();
    EnsureApplication();
}

void UiTest::TearDown()
{
    std::vector<HWND> left;
    for (HWND handle : AllWindows()) {
        Window* window = Find(handle);
        // Top-level windows with no owner, tooltips aside, are what a test left open; they are
        // destroyed first so their children and owned windows go with them.
        if (window && !window->parent && !window->owner && window->className != TOOLTIPS_CLASSW)
            left.push_back(handle);
    }
    for (HWND handle : left)
        DestroyWindow(handle);
    // Whatever remains, tooltips included, is destroyed next.
    for (HWND handle : AllWindows())
        DestroyWindow(handle);
    QApplication::processEvents();
    // Deferred deletes are flushed so the widgets are gone before the next test starts.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Hooks are cleared even when a hook object outlived the test.
    SetMessageBoxHook(nullptr);
    SetModalHook(nullptr);
    SetPopupHook(nullptr);
    SetSaveHook(nullptr);
    // The check runs after the cleanup, so a failing test still leaves nothing open for the next
    // one.
    EXPECT_TRUE(left.empty()) << left.size() << " top-level window(s) left open";
    SystemRootTest::TearDown();
}

} // namespace plat::ui::testing
