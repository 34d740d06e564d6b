// The standard controls: buttons (push, default, check, radio, group box,
// owner-drawn, icon), statics, edits, combo boxes, list boxes and progress
// bars, and the registration of every built-in class.
#include "Platform/Ui/src/Controls.h"

#include "Platform/Ui/src/Application.h"
#include "Platform/Ui/src/GdiObjects.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QRegularExpressionValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

namespace plat::ui::detail {
namespace {

// An owner-drawn button: the parent draws it through WM_DRAWITEM into a
// context over the button's picture.
class OwnerDrawn : public QAbstractButton {
public:
    OwnerDrawn(HWND handle, QWidget* parent) : QAbstractButton(parent), handle_(handle) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        // The picture starts as a plain button-face fill, so when the window is gone or has no
        // parent, that fill alone is painted.
        QImage picture(size(), QImage::Format_RGB32);
        picture.fill(ToQColor(GetSysColor(COLOR_BTNFACE)));
        // Only the handle is kept, so each paint looks the Window up again through Find rather
        // than holding a pointer to it.
        Window* window = Find(handle_);
        if (window && window->parent) {
            HDC dc = CreateImageDC(picture);
            DRAWITEMSTRUCT item{};
            item.CtlType = ODT_BUTTON;
            item.CtlID = static_cast<UINT>(window->id);
            item.itemAction = ODA_DRAWENTIRE;
            // The state bits combine, e.g. a pressed, focused, enabled button sends ODS_SELECTED |
            // ODS_FOCUS.
            item.itemState = (isDown() ? ODS_SELECTED : 0) | (isEnabled() ? 0 : ODS_DISABLED) | (hasFocus() ? ODS_FOCUS : 0);
            item.hwndItem = handle_;
            item.hDC = dc;
            item.rcItem = RECT{0, 0, width(), height()};
            // SendMessageW returns only after the parent has drawn, so the DC holds the finished
            // drawing when it is read back below.
            SendMessageW(window->parent, WM_DRAWITEM, static_cast<WPARAM>(window->id), reinterpret_cast<LPARAM>(&item));
            // The drawing must be read back before DeleteImageDC releases the context.
            picture = ImageOfDC(dc);
            DeleteImageDC(dc);
        }
        QPainter painter(this);
        painter.drawImage(0, 0, picture);
    }

private:
    HWND handle_;
};

} // namespace

// Strips mnemonic ampersands: a '&' followed by any character is dropped and that character kept,
// so "&&" gives one '&', and a trailing lone '&' is dropped. For example, "&Save && Exit&" gives
// "Save & Exit".
QString ShownText(const QString& text)
{
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) {
            ++i;
            shown += text[i];
        } else if (text[i] != u'&') {
            shown += text[i];
        }
    }
    return shown;
}

namespace {

class StaticControl : public Control {
public:
    QWidget* Create(Window& window, QWidget* parent) override
    {
        label_ = new QLabel(parent);
        // The low five bits hold one static type, compared by equality rather than as flags; an
        // etched line gets a sunken horizontal frame and keeps Qt's default alignment.
        const DWORD kind = window.style & 0x1F;
        if (kind == SS_CENTER)
            label_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        else if (kind == SS_RIGHT)
            label_->setAlignment(Qt::AlignRight | Qt::AlignTop);
        else if (kind == SS_ETCHEDHORZ)
            label_->setFrameStyle(QFrame::HLine | QFrame::Sunken);
        else
            label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // Applied after the type, so SS_SUNKEN replaces the line frame of an etched static.
        if (window.style & SS_SUNKEN)
            label_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        // Text statics wrap; icon and bitmap statics do not, so a picture is not laid out as
        // wrapped text.
        label_->setWordWrap(kind != SS_ICON && kind != SS_BITMAP);
        return label_;
    }
    bool Handle(Window& window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override
    {
        // STM_SETICON carries the image in wParam, while STM_SETIMAGE carries the image kind in
        // wParam and the image in lParam; other image kinds return false.
        if (message == STM_SETICON || (message == STM_SETIMAGE && (wParam == IMAGE_ICON || wParam == IMAGE_BITMAP))) {
            const void* image = message == STM_SETICON ? reinterpret_cast<void*>(wParam) : reinterpret_cast<void*>(lParam);
            // The reply is the image held before this call, read before image_ is replaced.
            result = reinterpret_cast<LRESULT>(image_);
            image_ = const_cast<void*>(image);
            // The pointer is stored even when it is not a live GDI object, but only a live one is
            // drawn; any other value clears the label. While image_ is non-null, SetText only
            // records the text.
            if (image && IsLiveGdiObject(image)) {
                auto* gdi = static_cast<const GdiObject*>(image);
                // The QImage is taken from the icon or the bitmap according to the object's kind.
                const QImage picture = gdi->kind == GdiKind::Icon ? static_cast<const HICON__*>(gdi)->image
                                                                  : static_cast<const HBITMAP__*>(gdi)->image;
                label_->setPixmap(QPixmap::fromImage(picture));
            } else {
                label_->clear();
            }
            return true;
        }
        return false;
    }
    // Returns the stored text with its ampersands, not what the label shows.
    QString Text(const Window& window) const override { return window.text; }
    void SetText(Window& window, const QString& text) override
    {
        // The text is always kept in the Window, so Text returns it even while a picture is shown.
        window.text = text;
        if (!image_)
            label_->setText(ShownText(text));
    }

private:
    QLabel* label_ = nullptr;
    void* image_ = nullptr;
};

// Create builds exactly one of line_ or multi_, chosen by ES_MULTILINE, and every other method
// branches on which one exists. Create must therefore run before Text, which reads multi_ whenever
// line_ is null.
class EditControl : public Control {
public:
    QWidget* Create(Window& window, QWidget* parent) override
    {
        const HWND handle = window.handle;
        if (window.style & ES_MULTILINE) {
            multi_ = new QPlainTextEdit(parent);
            multi_->setReadOnly(window.style & ES_READONLY);
            // Tab moves the focus instead of inserting a tab character, as dialog navigation
            // expects.
            multi_->setTabChangesFocus(true);
            // The lambda captures the handle and looks the Window up on each change, so nothing is
            // sent once the window is gone. Qt emits textChanged for programmatic changes as well
            // as typing.
            QObject::connect(multi_, &QPlainTextEdit::textChanged, multi_, [handle] {
                if (Window* w = Find(handle))
                    SendCommand(*w, EN_CHANGE);
            });
            return multi_;
        }
        line_ = new QLineEdit(parent);
        line_->setReadOnly(window.style & ES_READONLY);
        // 32767 is the default limit; EM_LIMITTEXT with 0 restores it, and multiline edits always
        // report it.
        line_->setMaxLength(32767);
        if (window.style & ES_PASSWORD)
            line_->setEchoMode(QLineEdit::Password);
        if (window.style & ES_NUMBER)
            line_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), line_));
        // With WS_EX_CLIENTEDGE or WS_BORDER, Qt's default frame stays; without either, only a
        // read-only edit is framed.
        if (!(window.exStyle & WS_EX_CLIENTEDGE) && !(window.style & WS_BORDER))
            line_->setFrame(window.style & ES_READONLY ? true : false);
        QObject::connect(line_, &QLineEdit::textChanged, line_, [handle] {
            if (Window* w = Find(handle))
                SendCommand(*w, EN_CHANGE);
        });
        return line_;
    }
    bool Handle(Window& window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override
    {
        switch (message) {
        case EM_LIMITTEXT:
            if (line_)
                line_->setMaxLength(wParam == 0 ? 32767 : static_cast<int>(std::min<WPARAM>(wParam, 32767)));
            return true;
        case EM_GETLIMITTEXT:
            result = line_ ? line_->maxLength() : 32767;
            return true;
        case EM_SETREADONLY:
            if (line_)
                line_->setReadOnly(wParam != 0);
            if (multi_)
                multi_->setReadOnly(wParam != 0);
            // The style bit is kept in step, so later reads of the window style see the read-only
            // state.
            window.style = wParam ? (window.style | ES_READONLY) : (window.style & ~ES_READONLY);
            result = TRUE;
            return true;
        case EM_SETSEL:
            if (line_) {
                const int length = static_cast<int>(line_->text().size());
                // wParam goes through intptr_t so that -1 stays negative and selects the deselect
                // branch.
                int from = static_cast<int>(static_cast<intptr_t>(wParam));
                int to = static_cast<int>(lParam);
                if (from < 0) {
                    line_->deselect();
                } else {
                    // An end below zero or past the text means "to the end". For "hello", wParam 1
                    // and lParam -1 give setSelection(1, 4), which selects "ello"; a start past
                    // the end is clamped to the length.
                    if (to < 0 || to > length)
                        to = length;
                    line_->setSelection(std::min(from, length), to - std::min(from, length));
                }
            }
            return true;
        case WM_GETDLGCODE:
            // Only arrow keys are claimed, so the dialog keeps Tab and Enter.
            result = DLGC_WANTARROWS;
            return true;
        case EM_GETSEL:
            if (line_) {
                // Start is the selection start, or the caret when nothing is selected, and end
                // adds the selected length. With "ello" selected in "hello", the reply is
                // MAKELONG(1, 5). A multiline edit leaves result as it was.
                const int start = line_->hasSelectedText() ? line_->selectionStart() : line_->cursorPosition();
                const int end = start + static_cast<int>(line_->selectedText().size());
                result = MAKELONG(static_cast<WORD>(start), static_cast<WORD>(end));
            }
            return true;
        default:
            return false;
        }
    }
    QString Text(const Window&) const override { return line_ ? line_->text() : multi_->toPlainText(); }
    void SetText(Window&, const QString& text) override
    {
        if (line_) {
            // Equal text is re-emitted by hand, so the EN_CHANGE handler runs whether or not the
            // text differs.
            if (line_->text() == text)
                emit line_->textChanged(text);   // Win32 sends EN_CHANGE for every WM_SETTEXT
            else
                line_->setText(text);
        } else {
            QString plain = text;
            // Only CRLF pairs become '\n'; Text later returns '\n' breaks, so a round trip does
            // not restore "\r\n".
            plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            multi_->setPlainText(plain);
        }
    }

private:
    QLineEdit* line_ = nullptr;
    QPlainTextEdit* multi_ = nullptr;
};

class ListBoxControl : public Control {
public:
    QWidget* Create(Window& window, QWidget* parent) override
    {
        list_ = new QListWidget(parent);
        // Sorting is left to Qt whenever LBS_SORT is set.
        list_->setSortingEnabled(window.style & LBS_SORT);
        const HWND handle = window.handle;
        // Only a user click notifies, and only with LBS_NOTIFY; LB_SETCURSEL sends nothing.
        QObject::connect(list_, &QListWidget::itemClicked, list_, [handle] {
            if (Window* w = Find(handle); w && (w->style & LBS_NOTIFY))
                SendCommand(*w, LBN_SELCHANGE);
        });
        return list_;
    }
    bool Handle(Window&, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override
    {
        switch (message) {
        case LB_ADDSTRING:
            list_->addItem(FromUtf16(reinterpret_cast<LPCWSTR>(lParam)));
            // The reply is the last row's index, count − 1.
            result = list_->count() - 1;
            return true;
        case LB_RESETCONTENT: list_->clear(); return true;
        case LB_SETCURSEL:
            // -1 survives the intptr_t cast; the reply reads back the row Qt holds rather than
            // echoing wParam.
            list_->setCurrentRow(static_cast<int>(static_cast<intptr_t>(wParam)));
            result = list_->currentRow();
            return true;
        case LB_GETCURSEL: result = list_->currentRow(); return true;
        case LB_GETCOUNT: result = list_->count(); return true;
        case LB_GETTEXTLEN:
        // Both messages reply with the length in UTF-16 units, or LB_ERR for a bad row. LB_GETTEXT
        // also copies into the caller's buffer with a terminating zero, so the buffer needs length
        // + 1 units; a null lParam only gets the length.
        case LB_GETTEXT: {
            QListWidgetItem* item = list_->item(static_cast<int>(wParam));
            if (!item) {
                result = LB_ERR;
                return true;
            }
            const std::u16string text = ToUtf16(item->text());
            if (message == LB_GETTEXT && lParam) {
                text.copy(reinterpret_cast<LPWSTR>(lParam), text.size());
                reinterpret_cast<LPWSTR>(lParam)[text.size()] = 0;
            }
            result = static_cast<LRESULT>(text.size());
            return true;
        }
        default: return false;
        }
    }

private:
    QListWidget* list_ = nullptr;
};

class ProgressControl : public Control {
public:
    QWidget* Create(Window&, QWidget* parent) override
    {
        bar_ = new QProgressBar(parent);
        // The bar starts at 0 within 0..100 and shows no percentage text.
        bar_->setTextVisible(false);
        bar_->setRange(0, 100);
        bar_->setValue(0);
        return bar_;
    }
    bool Handle(Window&, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override
    {
        switch (message) {
        case PBM_SETRANGE32:
            // The reply packs the old range, minimum in the low word and maximum in the high word,
            // so an old 0..100 gives MAKELONG(0, 100); values past 65535 are cut to 16 bits.
            result = MAKELONG(static_cast<WORD>(bar_->minimum()), static_cast<WORD>(bar_->maximum()));
            bar_->setRange(static_cast<int>(static_cast<intptr_t>(wParam)), static_cast<int>(lParam));
            return true;
        case PBM_SETPOS:
            result = bar_->value();
            // The reply is the old position; the new one is clamped into the range, e.g. 150 in
            // 0..100 becomes 100.
            bar_->setValue(std::clamp(static_cast<int>(static_cast<intptr_t>(wParam)), bar_->minimum(), bar_->maximum()));
            return true;
        case PBM_GETPOS: result = bar_->value(); return true;
        case PBM_GETRANGE:
            // A non-null PBRANGE is filled; the reply is the minimum when wParam is non-zero and
            // the maximum when it is zero.
            if (auto* range = reinterpret_cast<PBRANGE*>(lParam))
                *range = PBRANGE{bar_->minimum(), bar_->maximum()};
            result = wParam ? bar_->minimum() : bar_->maximum();
            return true;
        default: return false;
        }
    }

private:
    QProgressBar* bar_ = nullptr;
};

} // namespace

// ---- buttons ----
QWidget* ButtonControl::Create(Window& window, QWidget* parent)
{
    const HWND handle = window.handle;
    const DWORD type = Type(window);
    // Every click goes through UserClick, found again by handle at click time, so auto check state
    // and BN_CLICKED follow the layer's rules.
    auto clicked = [handle] {
        if (auto* button = ControlOf<ButtonControl>(handle))
            button->UserClick(*Find(handle));
    };
    if (type == BS_OWNERDRAW) {
        auto* drawn = new OwnerDrawn(handle, parent);
        QObject::connect(drawn, &QAbstractButton::clicked, drawn, clicked);
        widget_ = drawn;
    } else if (type == BS_GROUPBOX) {
        // A group box gets no click handler and, below, no focus.
        widget_ = new QGroupBox(parent);
    } else if (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX || type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {
        QAbstractButton* button = type == BS_AUTOCHECKBOX || type == BS_CHECKBOX
                                      ? static_cast<QAbstractButton*>(new QCheckBox(parent))
                                      : static_cast<QAbstractButton*>(new QRadioButton(parent));
        // Qt makes radio buttons under one parent exclusive by default; turning that off leaves
        // grouping to RadioGroup.
        button->setAutoExclusive(false);
        // The layer keeps the check state; Qt's own toggling is undone so
        // that groups follow Win32's rules.
        button->setCheckable(true);
        QObject::connect(button, &QAbstractButton::clicked, button, [handle, button] {
            if (auto* control = ControlOf<ButtonControl>(handle)) {
                // Qt's toggle is undone first, so UserClick starts from the layer's state. For a
                // plain BS_CHECKBOX that is unchecked, the box returns to unchecked and only
                // BN_CLICKED is sent.
                button->setChecked(control->IsChecked());
                control->UserClick(*Find(handle));
            }
        });
        widget_ = button;
    } else {
        auto* push = new QPushButton(parent);
        // Without this, Qt would make whichever push button has focus the default; only
        // BS_DEFPUSHBUTTON is marked.
        push->setAutoDefault(false);
        push->setDefault(type == BS_DEFPUSHBUTTON);
        push->setFlat(window.style & BS_FLAT);
        QObject::connect(push, &QAbstractButton::clicked, push, clicked);
        widget_ = push;
    }
    // Group boxes take no focus; all other buttons take it by Tab and by click.
    widget_->setFocusPolicy(type == BS_GROUPBOX ? Qt::NoFocus : Qt::StrongFocus);
    return widget_;
}

bool ButtonControl::IsChecked() const { return checked_; }

void ButtonControl::SetChecked(bool checked)
{
    checked_ = checked;
    // The state is always stored; it is mirrored only to checkable widgets, so push and
    // owner-drawn buttons keep it in the layer alone.
    if (auto* button = qobject_cast<QAbstractButton*>(widget_); button && button->isCheckable())
        button->setChecked(checked);
}

void ButtonControl::UserClick(Window& window)
{
    const HWND handle = window.handle;
    const DWORD type = Type(window);
    // An auto check box toggles; an auto radio unchecks the others in its group and then checks
    // itself; other types keep their state.
    if (type == BS_AUTOCHECKBOX) {
        SetChecked(!checked_);
    } else if (type == BS_AUTORADIOBUTTON) {
        for (HWND other : RadioGroup(handle)) {
            if (auto* b = ControlOf<ButtonControl>(other); b && other != handle)
                b->SetChecked(false);
        }
        SetChecked(true);
    }
    // BN_CLICKED is sent after the state change, so a handler reading BM_GETCHECK sees the new
    // value.
    if (Window* w = Find(handle))
        SendCommand(*w, BN_CLICKED);
}

bool ButtonControl::Handle(Window& window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    switch (message) {
    case BM_GETCHECK: result = checked_ ? BST_CHECKED : BST_UNCHECKED; return true;
    // Any value other than BST_CHECKED, BST_INDETERMINATE included, unchecks.
    case BM_SETCHECK: SetChecked(wParam == BST_CHECKED); return true;
    case BM_CLICK:
        // BM_CLICK takes the same path as a mouse click, but only on an enabled, visible button.
        if (widget_->isEnabled() && widget_->isVisible())
            UserClick(window);
        return true;
    case BM_SETSTYLE: {
        // Only the type bits are replaced; the widget built by Create stays, and only a push
        // button's default marking follows.
        const DWORD type = static_cast<DWORD>(wParam) & BS_TYPEMASK;
        window.style = (window.style & ~BS_TYPEMASK) | type;
        if (auto* push = qobject_cast<QPushButton*>(widget_))
            push->setDefault(type == BS_DEFPUSHBUTTON);
        return true;
    }
    case BM_SETIMAGE:
        if (wParam == IMAGE_ICON) {
            result = reinterpret_cast<LRESULT>(icon_);
            // The reply is the previous icon. The new handle is stored even if not live, and only
            // a live icon is shown, at its own image size.
            icon_ = reinterpret_cast<HICON>(lParam);
            if (auto* button = qobject_cast<QAbstractButton*>(widget_)) {
                if (icon_ && IsLiveGdiObject(icon_)) {
                    button->setIcon(QIcon(QPixmap::fromImage(icon_->image)));
                    button->setIconSize(icon_->image.size());
                } else {
                    button->setIcon(QIcon());
                }
            }
            return true;
        }
        return false;
    case BM_GETIMAGE: result = reinterpret_cast<LRESULT>(icon_); return true;
    case WM_GETDLGCODE: {
        const DWORD type = Type(window);
        // A default push button answers DLGC_DEFPUSHBUTTON, a plain push button
        // DLGC_UNDEFPUSHBUTTON, and all others DLGC_BUTTON alone.
        result = DLGC_BUTTON | (type == BS_DEFPUSHBUTTON ? DLGC_DEFPUSHBUTTON : type == BS_PUSHBUTTON ? DLGC_UNDEFPUSHBUTTON : 0);
        return true;
    }
    default: return false;
    }
}

QString ButtonControl::Text(const Window& window) const { return window.text; }

void ButtonControl::SetText(Window& window, const QString& text)
{
    window.text = text;
    // Group box titles get ampersands stripped; other buttons get the raw text, which Qt reads as
    // a mnemonic itself.
    if (auto* box = qobject_cast<QGroupBox*>(widget_))
        box->setTitle(ShownText(text));
    else if (auto* button = qobject_cast<QAbstractButton*>(widget_))
        button->setText(text);
}

std::vector<HWND> RadioGroup(HWND button)
{
    // Returns no handles if the button has no window, no parent, or is not among the parent's
    // children.
    Window* window = Find(button);
    std::vector<HWND> group;
    if (!window || !window->parent)
        return group;
    // Siblings in tab order; the group starts at the last WS_GROUP item at
    // or before the button and runs to the next WS_GROUP item.
    std::vector<HWND> siblings;
    for (HWND h = GetWindow(window->parent, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT))
        siblings.push_back(h);
    auto at = std::find(siblings.begin(), siblings.end(), button);
    if (at == siblings.end())
        return group;
    auto start = at;
    // The walk checks the button itself first, so a button with WS_GROUP starts its own group;
    // without any WS_GROUP it stops at the first sibling.
    while (start != siblings.begin() && !(Find(*start)->style & WS_GROUP))
        --start;
    // With siblings A (WS_GROUP), B, C and D (WS_GROUP), a call for C starts at A and stops before
    // D, returning the radio buttons among A, B and C, C included.
    for (auto it = start; it != siblings.end(); ++it) {
        Window* w = Find(*it);
        if (it != start && (w->style & WS_GROUP))
            break;
        const DWORD type = w->style & BS_TYPEMASK;
        if (dynamic_cast<ButtonControl*>(w->control.get()) && (type == BS_AUTORADIOBUTTON || type == BS_RADIOBUTTON))
            group.push_back(*it);
    }
    return group;
}

// ---- combo boxes ----
QWidget* ComboControl::Create(Window& window, QWidget* parent)
{
    box_ = new QComboBox(parent);
    // The low two bits select simple, drop-down or drop-down list; the drop-down list is the only
    // non-editable kind.
    const DWORD kind = window.style & 0x3;
    const HWND handle = window.handle;
    box_->setEditable(kind == CBS_DROPDOWN || kind == CBS_SIMPLE);
    // NoInsert keeps Enter in the edit part from adding an item.
    box_->setInsertPolicy(QComboBox::NoInsert);
    box_->setMaxVisibleItems(12);
    // Qt emits activated only for a user choice, so programmatic selection changes send no
    // CBN_SELCHANGE.
    QObject::connect(box_, qOverload<int>(&QComboBox::activated), box_, [handle](int) {
        if (Window* w = Find(handle))
            SendCommand(*w, CBN_SELCHANGE);
    });
    if (box_->lineEdit()) {
        // Qt picks the item whose text the edit part holds when the edit
        // loses the focus and reports it as chosen; Windows does neither.
        QObject::disconnect(box_->lineEdit(), &QLineEdit::editingFinished, box_, nullptr);
        // textEdited fires only on typing, not on setEditText, so the layer's own text changes
        // send no CBN_EDITCHANGE.
        QObject::connect(box_->lineEdit(), &QLineEdit::textEdited, box_, [handle] {
            if (Window* w = Find(handle))
                SendCommand(*w, CBN_EDITCHANGE);
        });
        // The edit part is a window of its own (id 1001 as on Windows).
        edit_ = AdoptWidget(box_->lineEdit(), WC_EDITW, handle, 1001,
                            std::make_unique<WrappedEditControl>(box_->lineEdit(), 0));
    }
    return box_;
}

int ComboControl::AddString(const Window& window, const QString& text)
{
    int index = box_->count();
    // With CBS_SORT the new item goes before the first item that compares greater, ignoring case,
    // so equal texts follow existing ones. With "apple" and "Cherry", "banana" gets index 1.
    if (window.style & CBS_SORT) {
        index = 0;
        while (index < box_->count() && QString::compare(box_->itemText(index), text, Qt::CaseInsensitive) <= 0)
            ++index;
    }
    // The edit text and selection are saved first, because inserting can replace them; the edit
    // text is restored after.
    const QString editText = box_->isEditable() ? box_->currentText() : QString();
    const int current = box_->currentIndex();
    box_->insertItem(index, text);
    // Adding keeps the selection as Win32 does: none stays none.
    if (current < 0)
        box_->setCurrentIndex(-1);
    if (box_->isEditable())
        box_->setEditText(editText);
    return index;
}

void ComboControl::UserChoose(Window& window, int index)
{
    // Sets the selection and sends CBN_SELCHANGE as a user choice would; CB_SETCURSEL sends
    // nothing.
    box_->setCurrentIndex(index);
    SendCommand(window, CBN_SELCHANGE);
}

void ComboControl::UserType(Window& window, const QString& text)
{
    if (box_->lineEdit()) {
        // setText does not emit textEdited, so CBN_EDITCHANGE is sent here directly; a
        // non-editable box ignores the call.
        box_->lineEdit()->setText(text);
        SendCommand(window, CBN_EDITCHANGE);
    }
}

bool ComboControl::Handle(Window& window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    // wParam goes through intptr_t so that -1 stays negative for the range checks below.
    const int index = static_cast<int>(static_cast<intptr_t>(wParam));
    switch (message) {
    case CB_ADDSTRING:
        // A null string pointer adds an empty item.
        result = AddString(window, lParam ? FromUtf16(reinterpret_cast<LPCWSTR>(lParam)) : QString());
        return true;
    case CB_INSERTSTRING: {
        // Unlike CB_ADDSTRING this ignores CBS_SORT; -1 or an index past the end appends.
        const int at = index < 0 || index > box_->count() ? box_->count() : index;
        const int current = box_->currentIndex();
        box_->insertItem(at, FromUtf16(reinterpret_cast<LPCWSTR>(lParam)));
        if (current < 0)
            box_->setCurrentIndex(-1);
        result = at;
        return true;
    }
    case CB_DELETESTRING:
        if (index < 0 || index >= box_->count()) {
            result = CB_ERR;
            return true;
        }
        box_->removeItem(index);
        // The reply is the number of items left.
        result = box_->count();
        return true;
    case CB_RESETCONTENT: {
        // Signals are blocked so no connected handler runs for the index changes that clearing
        // causes.
        const QSignalBlocker block(box_);
        box_->clear();
        if (box_->isEditable())
            box_->setEditText(QString());
        return true;
    }
    case CB_GETCOUNT: result = box_->count(); return true;
    case CB_GETCURSEL: result = box_->currentIndex(); return true;
    case CB_SETCURSEL:
        // A -1 or out-of-range index clears the selection and the edit text and replies CB_ERR,
        // even for a deliberate -1.
        if (index < 0 || index >= box_->count()) {
            box_->setCurrentIndex(-1);
            if (box_->isEditable())
                box_->setEditText(QString());
            result = CB_ERR;
        } else {
            box_->setCurrentIndex(index);
            result = index;
        }
        return true;
    case CB_GETLBTEXTLEN:
    case CB_GETLBTEXT: {
        // Same reply and buffer rules as LB_GETTEXTLEN and LB_GETTEXT: the length in UTF-16 units,
        // and the caller's buffer needs length + 1 units.
        if (index < 0 || index >= box_->count()) {
            result = CB_ERR;
            return true;
        }
        const std::u16string text = ToUtf16(box_->itemText(index));
        if (message == CB_GETLBTEXT && lParam) {
            text.copy(reinterpret_cast<LPWSTR>(lParam), text.size());
            reinterpret_cast<LPWSTR>(lParam)[text.size()] = 0;
        }
        result = static_cast<LRESULT>(text.size());
        return true;
    }
    case CB_SETITEMDATA:
        if (index < 0 || index >= box_->count()) {
            result = CB_ERR;
            return true;
        }
        // The value is kept as a qlonglong in Qt's item data; an item never given data reads back
        // as 0.
        box_->setItemData(index, QVariant::fromValue<qlonglong>(lParam));
        result = 0;
        return true;
    case CB_GETITEMDATA:
        result = index < 0 || index >= box_->count() ? CB_ERR : static_cast<LRESULT>(box_->itemData(index).toLongLong());
        return true;
    case CB_FINDSTRINGEXACT:
    case CB_SELECTSTRING: {
        const QString text = FromUtf16(reinterpret_cast<LPCWSTR>(lParam));
        int found = -1;
        // The search starts after index wParam, at 0 for -1, and does not wrap. With "Red",
        // "Green" and "Reed", CB_SELECTSTRING for "re" from 0 checks "Green" and then picks "Reed"
        // at 2. No match replies -1.
        for (int i = std::max(index + 1, 0); i < box_->count() && found < 0; ++i) {
            const bool match = message == CB_FINDSTRINGEXACT
                                   ? QString::compare(box_->itemText(i), text, Qt::CaseInsensitive) == 0
                                   : box_->itemText(i).startsWith(text, Qt::CaseInsensitive);
            if (match)
                found = i;
        }
        // Only CB_SELECTSTRING changes the selection, and only on a match.
        if (message == CB_SELECTSTRING && found >= 0)
            box_->setCurrentIndex(found);
        result = found;
        return true;
    }
    case CB_LIMITTEXT:
        if (box_->lineEdit())
            box_->lineEdit()->setMaxLength(wParam == 0 ? 32767 : static_cast<int>(wParam));
        result = TRUE;
        return true;
    default: return false;
    }
}

// An editable box returns its edit text; a list box returns the selected item's text or an empty
// string.
QString ComboControl::Text(const Window&) const { return box_->currentText(); }

void ComboControl::SetText(Window&, const QString& text)
{
    if (box_->isEditable()) {
        box_->setEditText(text);
    } else {
        // MatchFixedString compares the whole text, ignoring case; no match leaves the selection
        // as it was.
        const int index = box_->findText(text, Qt::MatchFixedString);
        if (index >= 0)
            box_->setCurrentIndex(index);
    }
}

bool WrappedEditControl::Handle(Window&, UINT message, WPARAM wParam, LPARAM, LRESULT& result)
{
    switch (message) {
    case EM_LIMITTEXT:
        // Clamped like EditControl's limit; the dialog code comes from the constructor, which is 0
        // for a combo's edit part.
        edit_->setMaxLength(wParam == 0 ? 32767 : static_cast<int>(std::min<WPARAM>(wParam, 32767)));
        return true;
    case EM_GETLIMITTEXT: result = edit_->maxLength(); return true;
    case WM_GETDLGCODE: result = dialogCode_; return true;
    default: return false;
    }
}

QString WrappedEditControl::Text(const Window&) const { return edit_->text(); }

void WrappedEditControl::SetText(Window&, const QString& text) { edit_->setText(text); }

// Maps each class name to a factory, so every window gets a control object of its own; browser and
// dialog classes register separately.
void RegisterControlClasses()
{
    RegisterBuiltInClass(WC_BUTTONW, [] { return std::make_unique<ButtonControl>(); });
    RegisterBuiltInClass(WC_STATICW, [] { return std::make_unique<StaticControl>(); });
    RegisterBuiltInClass(WC_EDITW, [] { return std::make_unique<EditControl>(); });
    RegisterBuiltInClass(WC_COMBOBOXW, [] { return std::make_unique<ComboControl>(); });
    RegisterBuiltInClass(WC_LISTBOXW, [] { return std::make_unique<ListBoxControl>(); });
    RegisterBuiltInClass(PROGRESS_CLASSW, [] { return std::make_unique<ProgressControl>(); });
    RegisterBuiltInClass(WC_TREEVIEWW, [] { return std::make_unique<TreeControl>(); });
    RegisterBuiltInClass(WC_LISTVIEWW, [] { return std::make_unique<ListViewControl>(); });
    RegisterBuiltInClass(TOOLTIPS_CLASSW, [] { return std::make_unique<ToolTipControl>(); });
    RegisterBrowserClass();
    RegisterDialogClass();
}

} // namespace plat::ui::detail
