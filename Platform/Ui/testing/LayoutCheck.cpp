// LayoutFaults (see UiDriver.h): what a person would see cut off, covered
// or crossing a frame in a window, measured with the style and fonts the
// window is drawn with.
#include "Platform/Ui/testing/UiDriver.h"

#include "Platform/Ui/src/Controls.h"
#include "Platform/Ui/src/PageButtons.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QTreeWidget>

namespace plat::ui::testing {

using namespace plat::ui::detail;

namespace {

// One direct child window of the window checked.
struct Item {
    // Null for a page button, which has no window of its own; Name then calls it "page button".
    HWND handle = nullptr;
    QWidget* widget = nullptr;
    // The widget's origin mapped onto the checked surface, with the widget's own size.
    QRect rect;   // in the checked window's client coordinates
    // Set from the widget's type; it decides whether an overlap is judged as crossing a frame or
    // as two items covering each other.
    bool groupBox = false;
};

// Builds the label used in fault texts: "item" plus the control ID, or "page button" when there is
// no handle, then any label, button or group box text in quotes, e.g. item 1001 "OK".
std::string Name(const Item& item)
{
    std::string text;
    if (auto* label = qobject_cast<QLabel*>(item.widget))
        text = label->text().toStdString();
    else if (auto* button = qobject_cast<QAbstractButton*>(item.widget))
        text = button->text().toStdString();
    else if (auto* box = qobject_cast<QGroupBox*>(item.widget))
        text = box->title().toStdString();
    const std::string kind = item.handle ? "item " + std::to_string(GetDlgCtrlID(item.handle)) : "page button";
    return kind + (text.empty() ? "" : " \"" + text + "\"");
}

std::string Describe(const QRect& r)
{
    // Formats left, top, width and height: an 80 by 24 rect at 10, 20 gives "(10, 20, 80 x 24)".
    return "(" + std::to_string(r.left()) + ", " + std::to_string(r.top()) + ", " + std::to_string(r.width()) +
           " x " + std::to_string(r.height()) + ")";
}

// An empty static text shows nothing, so nothing it lies under is hidden.
bool ShowsNothing(const Item& item)
{
    auto* label = qobject_cast<QLabel*>(item.widget);
    // A label with a picture counts as showing something even without text.
    return label && label->text().isEmpty() && label->pixmap().isNull();
}

std::vector<Item> VisibleItems(HWND window, QWidget* surface)
{
    std::vector<Item> items;
    // Walks only the direct children, in GW_HWNDNEXT order, so deeper windows are judged only
    // through their parent's rect.
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        Window* w = Find(child);
        // Handles with no window object or widget, and widgets hidden relative to the surface, are
        // left out of every check.
        if (!w || !w->widget || !w->widget->isVisibleTo(surface))
            continue;
        // mapTo puts rects of widgets under different parents into one coordinate space, so they
        // can be compared.
        Item item{child, w->widget.data(), QRect(w->widget->mapTo(surface, QPoint(0, 0)), w->widget->size()),
                  qobject_cast<QGroupBox*>(w->widget.data()) != nullptr};
        items.push_back(item);
    }
    return items;
}

// The inside of a group box's frame and its caption, in the box's coordinates.
struct GroupArea {
    QRect inside;
    QRect caption;
};

GroupArea AreaOf(QGroupBox* box)
{
    // Fills the option as the group box itself would for painting, so the style returns the frame
    // and caption rects it draws with.
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.textAlignment = box->alignment();
    option.lineWidth = 1;
    option.midLineWidth = 0;
    // The label sub-control is asked for only when there is a title.
    option.subControls = QStyle::SC_GroupBoxFrame | (box->title().isEmpty() ? QStyle::SC_None : QStyle::SC_GroupBoxLabel);
    option.features = box->isFlat() ? QStyleOptionFrame::Flat : QStyleOptionFrame::None;
    QStyle* style = box->style();
    const QRect frame = style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, box);
    const QRect caption = box->title().isEmpty()
                              ? QRect()
                              : style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    // Shrinks the frame by its 1-pixel line on each side: a frame of (0, 0, 100 x 60) gives an
    // inside of (1, 1, 98 x 58).
    QRect inside = frame.adjusted(1, 1, -1, -1);
    // When the caption reaches into that area, the inside starts just below it: a caption bottom
    // of 12 moves the inside's top to 13.
    if (!caption.isEmpty() && caption.bottom() >= inside.top())
        inside.setTop(caption.bottom() + 1);
    return {inside, caption};
}

// The room a text has against what it needs, for the widgets that show one.
void CheckText(const Item& item, std::vector<std::string>& faults)
{
    QWidget* widget = item.widget;
    QStyle* style = widget->style();
    const QFontMetrics metrics(widget->font());
    // Reports a text whose single-line width or line height exceeds the room; an empty text never
    // gives a fault.
    auto cut = [&](const QString& text, const QRect& room) {
        const QSize needed(metrics.horizontalAdvance(text), metrics.height());
        if (!text.isEmpty() && (needed.width() > room.width() || needed.height() > room.height()))
            faults.push_back(Name(item) + " cannot show \"" + text.toStdString() + "\" in full (needs " +
                             std::to_string(needed.width()) + " x " + std::to_string(needed.height()) +
                             ", has " + std::to_string(room.width()) + " x " + std::to_string(room.height()) + ")");
    };
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        const QRect room = label->contentsRect();
        const QString text = label->text();
        // Wrapped text is measured inside the label's own rect with its alignment, so it may need
        // more height rather than more width.
        if (label->wordWrap() && !text.isEmpty()) {
            const QRect needed = metrics.boundingRect(room, Qt::TextWordWrap | label->alignment(), text);
            if (needed.width() > room.width() || needed.height() > room.height())
                faults.push_back(Name(item) + " cannot show its text in full (needs " +
                                 std::to_string(needed.width()) + " x " + std::to_string(needed.height()) +
                                 ", has " + std::to_string(room.width()) + " x " + std::to_string(room.height()) +
                                 ")");
        } else {
            cut(text, room);
        }
    } else if (auto* push = qobject_cast<QPushButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(push);
        option.text = push->text();
        // The room is the style's contents rect of the button, not the whole widget.
        cut(ShownText(push->text()), style->subElementRect(QStyle::SE_PushButtonContents, &option, push));
    } else if (qobject_cast<QCheckBox*>(widget) || qobject_cast<QRadioButton*>(widget)) {
        auto* button = static_cast<QAbstractButton*>(widget);
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const bool check = qobject_cast<QCheckBox*>(widget) != nullptr;
        cut(ShownText(button->text()),
            style->subElementRect(check ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents, &option,
                                  button));
    } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
        const QRect caption = AreaOf(box).caption;
        // A caption the style places partly outside the box's own rect is reported.
        if (!caption.isEmpty() && !box->rect().contains(caption))
            faults.push_back(Name(item) + " cannot show its caption in full");
    } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = combo->isEditable();
        const QRect field = style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        // A drop-down list shows any of its items in the field; an edit field scrolls.
        if (combo->isEditable()) {
            cut(combo->currentText(), field);
        } else {
            // A drop-down list must fit every item, since any of them can become the one shown.
            for (int i = 0; i < combo->count(); ++i)
                cut(combo->itemText(i), field);
        }
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        // The frame width follows the style's default only when the edit has a frame.
        option.lineWidth = edit->hasFrame() ? style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
        // Only normal echo mode has its text measured; other echo modes pass an empty text and so
        // never give a fault. The contents rect is narrowed by 2 pixels on each side.
        cut(edit->echoMode() == QLineEdit::Normal ? edit->text() : QString(),
            style->subElementRect(QStyle::SE_LineEditContents, &option, edit).adjusted(2, 0, -2, 0));
    }
}

// Columns of a list or tree view: headers and cells shown in full, no
// horizontal scroll bar.
void CheckView(const Item& item, std::vector<std::string>& faults)
{
    // Only items whose widget is a QTreeWidget are checked here; others return at once.
    auto* view = qobject_cast<QTreeWidget*>(item.widget);
    if (!view)
        return;
    if (HorizontalScrollBarShown(item.handle))
        faults.push_back(Name(item) + " needs a horizontal scroll bar");
    for (const std::string& text : TextsNotShownInFull(item.handle))
        faults.push_back(Name(item) + " cuts the cell \"" + text + "\"");
    QHeaderView* header = view->header();
    // With the header hidden there are no section captions left to check.
    if (view->isHeaderHidden())
        return;
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    const QFontMetrics metrics(header->font());
    for (int section = 0; section < header->count(); ++section) {
        if (header->isSectionHidden(section))
            continue;
        const QString text = view->headerItem()->text(section);
        // A section needs its caption width plus the style's header margin on both sides.
        const int needed = metrics.horizontalAdvance(text) + 2 * margin;
        // The shown width is the part of the section inside the viewport: a section at 150 of size
        // 100 in a 200-wide viewport shows 200 - 150 = 50.
        const int shown = std::min(header->sectionViewportPosition(section) + header->sectionSize(section),
                                   header->viewport()->width()) -
                          std::max(header->sectionViewportPosition(section), 0);
        if (!text.isEmpty() && shown < needed)
            faults.push_back(Name(item) + " cuts the column header \"" + text.toStdString() + "\" (needs " +
                             std::to_string(needed) + ", has " + std::to_string(shown) + ")");
    }
}

} // namespace

std::vector<std::string> LayoutFaults(HWND window)
{
    std::vector<std::string> faults;
    Window* w = Find(window);
    if (!w || !w->widget)
        return {"no window"};
    QWidget* surface = w->widget.data();
    // Posted events and one processed round let pending layout and resize work land before any
    // size is read.
    QApplication::sendPostedEvents();
    QApplication::processEvents();
    // The surface's whole rect serves as the area every item must stay inside.
    const QRect client = surface->rect();
    const std::vector<Item> items = VisibleItems(window, surface);
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        if (!client.contains(item.rect))
            faults.push_back(Name(item) + " " + Describe(item.rect) + " reaches outside the window " +
                             Describe(client));
        CheckText(item, faults);
        CheckView(item, faults);
        // Page buttons sit inside a child window rather than being windows; their texts are
        // checked with a null handle and an empty rect.
        for (QPushButton* button : item.widget->findChildren<QPushButton*>()) {
            if (button->property(kPageButtonElementProperty).isValid() && button->isVisibleTo(surface))
                CheckText(Item{nullptr, button, QRect(), false}, faults);
        }
        for (size_t j = 0; j < items.size(); ++j) {
            const Item& other = items[j];
            // Pairs that do not meet, or where either side is an empty label without a picture,
            // are skipped.
            if (i == j || !item.rect.intersects(other.rect) || ShowsNothing(item) || ShowsNothing(other))
                continue;
            // A plain item touching a group box must lie wholly inside the box's inside area,
            // moved into surface coordinates; a group box against a plain item matches no branch,
            // because the same pair is judged here with the roles swapped.
            if (other.groupBox && !item.groupBox) {
                const GroupArea area = AreaOf(static_cast<QGroupBox*>(other.widget));
                const QRect inside = area.inside.translated(other.rect.topLeft());
                if (!inside.contains(item.rect))
                    faults.push_back(Name(item) + " " + Describe(item.rect) + " crosses the frame of " +
                                     Name(other) + " (inside " + Describe(inside) + ")");
            } else if (!other.groupBox && !item.groupBox && i < j) {
                faults.push_back(Name(item) + " " + Describe(item.rect) + " overlaps " + Name(other) + " " +
                                 Describe(other.rect));
            } else if (other.groupBox && item.groupBox && i < j) {
                faults.push_back(Name(item) + " overlaps " + Name(other));
            }
        }
    }
    return faults;
}

} // namespace plat::ui::testing
