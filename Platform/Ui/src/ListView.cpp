// The list view in report mode over QTreeWidget: columns, rows with item
// data, selected and focused states with LVN_ITEMCHANGED, hit tests, right
// clicks and the start of drags.
#include "Platform/Ui/src/Controls.h"

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>

namespace plat::ui::detail {
namespace {

// Each row's item data is kept on column 0 under this role as a qlonglong, so ItemData and
// SetItemData read and write the same slot.
constexpr int kDataRole = Qt::UserRole + 1;

// Right clicks, drag starts and double clicks on the rows.
class RowEvents : public QObject {
public:
    // Holds the window handle, not the control, and each event looks the control up again through
    // ControlOf; once the control is gone, events pass through untouched.
    explicit RowEvents(HWND list) : list_(list) {}
    // Installed on the viewport, so event positions are viewport coordinates; they are mapped into
    // the tree widget's coordinates before any notification is sent. Returning true consumes the
    // event.
    bool eventFilter(QObject*, QEvent* event) override
    {
        auto* control = ControlOf<ListViewControl>(list_);
        if (!control)
            return false;
        QTreeWidget* view = control->View();
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Every press records where it began and on which row; a row of -1 means empty space.
            // Later moves use the point to detect a drag, and the release uses the row for the
            // right-click notice.
            pressAt_ = mouse->position().toPoint();
            pressRow_ = view->indexOfTopLevelItem(view->itemAt(pressAt_));
            dragging_ = false;
            // A right press selects and focuses the row under it as a plain click would, then is
            // swallowed so the widget does not change the selection itself. A right press on empty
            // space selects nothing.
            if (mouse->button() == Qt::RightButton) {
                if (pressRow_ >= 0)
                    control->UserClick(pressRow_);
                return true;
            }
            return false;
        }
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // A right release that ended a drag sends no NM_RCLICK. Otherwise NM_RCLICK is sent
            // even when the press was off every row, with row -1.
            if (mouse->button() == Qt::RightButton && !dragging_) {
                control->UserRightClick(pressRow_, view->viewport()->mapTo(view, mouse->position().toPoint()));
                return true;
            }
            return false;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const bool left = mouse->buttons() & Qt::LeftButton;
            const bool right = mouse->buttons() & Qt::RightButton;
            // A drag starts once the pointer has moved the platform drag distance, in Manhattan
            // length, from the press, with either button held, and only if the press was on a row.
            // Example: press at (10,10), move to (13,12): the distance is 5, so with a start
            // distance of 10 nothing happens yet.
            if ((left || right) && !dragging_ && pressRow_ >= 0 &&
                (mouse->position().toPoint() - pressAt_).manhattanLength() >= QApplication::startDragDistance()) {
                dragging_ = true;
                // It counts as a right drag only when the right button is held alone. The point
                // reported is the press point, not the current one.
                control->UserBeginDrag(pressRow_, right && !left, view->viewport()->mapTo(view, pressAt_));
                return true;
            }
            // While dragging, later moves are consumed so the widget does not extend a selection
            // under the pointer.
            return dragging_;
        }
        default:
            return false;
        }
    }

private:
    HWND list_;
    QPoint pressAt_;
    int pressRow_ = -1;
    bool dragging_ = false;
};

} // namespace

// Builds a flat, non-editable, one-level tree that behaves like a report list. Selection mode
// follows LVS_SINGLESEL, and header clicks are allowed unless LVS_NOSORTHEADER is set.
QWidget* ListViewControl::Create(Window& window, QWidget* parent)
{
    window_ = &window;
    view_ = new QTreeWidget(parent);
    view_->setRootIsDecorated(false);
    view_->setUniformRowHeights(true);
    view_->setItemsExpandable(false);
    view_->setAllColumnsShowFocus(true);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSelectionMode((window.style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection
                                                            : QAbstractItemView::ExtendedSelection);
    // The widget starts with one unnamed column, so rows have a place for text before InsertColumn
    // runs.
    view_->setColumnCount(1);
    view_->setHeaderLabels({QString()});
    view_->header()->setStretchLastSection(false);
    view_->header()->setSectionsClickable(!(window.style & LVS_NOSORTHEADER));
    view_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Lets a section shrink to zero, which SetColumnWidth relies on when it clamps widths to 0.
    view_->header()->setMinimumSectionSize(0);
    // Columns wider than the control together scroll sideways.
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    const HWND handle = window.handle;
    auto* rows = new RowEvents(handle);
    // Parented to the view, so the filter is deleted with it.
    rows->setParent(view_);
    view_->viewport()->installEventFilter(rows);
    // Selection changes made by the user become LVN_ITEMCHANGED by diffing against the cached
    // states_. The methods below raise suppress_ to skip this path and report on their own, so
    // each change is reported once. The lambda captures the handle and looks the control up on
    // each call.
    QObject::connect(view_, &QTreeWidget::itemSelectionChanged, view_, [handle] {
        if (auto* list = ControlOf<ListViewControl>(handle); list && !list->suppress_) {
            const std::vector<UINT> before = list->states_;
            list->states_ = list->States();
            list->NotifyChanges(before);
        }
    });
    // Moving the focus alone changes LVIS_FOCUSED, so it needs the same diff as a selection
    // change.
    QObject::connect(view_, &QTreeWidget::currentItemChanged, view_, [handle] {
        if (auto* list = ControlOf<ListViewControl>(handle); list && !list->suppress_) {
            const std::vector<UINT> before = list->states_;
            list->states_ = list->States();
            list->NotifyChanges(before);
        }
    });
    QObject::connect(view_, &QTreeWidget::itemDoubleClicked, view_, [handle] {
        if (Window* w = Find(handle)) {
            // The record carries only the code; its other fields, including iItem, stay zero.
            NMITEMACTIVATE info{};
            info.hdr.code = NM_DBLCLK;
            SendNotify(*w, info.hdr);
        }
    });
    return view_;
}

// Rebuilds one state word per row from the widget: LVIS_SELECTED for selected rows and
// LVIS_FOCUSED for the current row. No other bit is ever set, so states_ holds only these two.
std::vector<UINT> ListViewControl::States() const
{
    std::vector<UINT> states(static_cast<size_t>(view_->topLevelItemCount()), 0);
    for (int i = 0; i < view_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = view_->topLevelItem(i);
        states[static_cast<size_t>(i)] = (item->isSelected() ? LVIS_SELECTED : 0) | (item == view_->currentItem() ? LVIS_FOCUSED : 0);
    }
    return states;
}

// Compares states_ with the earlier snapshot row by row and sends one LVN_ITEMCHANGED for each row
// that changed. A row missing from the snapshot counts as having had state 0.
void ListViewControl::NotifyChanges(const std::vector<UINT>& before)
{
    // Rows that lose a state are reported before rows that gain one, so a
    // new selection follows the end of the old one, as on Windows.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < states_.size(); ++i) {
        const UINT old = i < before.size() ? before[i] : 0;
        const bool loses = (old & ~states_[i]) != 0;
        // Pass 0 sends rows that dropped at least one bit, and pass 1 sends the remaining changed
        // rows. Example: moving from row 2 to row 0 sends row 2 going from selected|focused to 0,
        // then row 0 going from 0 to selected|focused.
        if (old == states_[i] || loses != (pass == 0))
            continue;
        NMLISTVIEW info{};
        info.hdr.code = LVN_ITEMCHANGED;
        info.iItem = static_cast<int>(i);
        info.uChanged = LVIF_STATE;
        info.uOldState = old;
        info.uNewState = states_[i];
        // Carries the row's item data, so the receiver need not ask for it.
        info.lParam = ItemData(static_cast<int>(i));
        SendNotify(*window_, info.hdr);
    }
}

// Qt cannot insert a header section, so labels and widths are read out, the new column is spliced
// in at the clamped index, and both are written back. A negative index inserts first and one past
// the end appends. Example: A(100), B(80) with X of width 60 inserted at 1 gives A(100), X(60),
// B(80).
int ListViewControl::InsertColumn(int index, const QString& text, int width, int format)
{
    const int count = ColumnCount();
    const int at = std::clamp(index, 0, count);
    QStringList labels;
    for (int i = 0; i < count; ++i)
        labels << ColumnText(i);
    std::vector<int> widths;
    for (int i = 0; i < count; ++i)
        widths.push_back(ColumnWidth(i));
    labels.insert(at, text);
    widths.insert(widths.begin() + at, width);
    columns_ = count + 1;
    view_->setColumnCount(columns_);
    view_->setHeaderLabels(labels);
    for (int i = 0; i <= count; ++i)
        view_->header()->resizeSection(i, widths[static_cast<size_t>(i)]);
    // Only the header label takes the alignment; LVCFMT_LEFT and any unknown value align left.
    const Qt::Alignment align = format == LVCFMT_RIGHT ? Qt::AlignRight : format == LVCFMT_CENTER ? Qt::AlignHCenter : Qt::AlignLeft;
    view_->headerItem()->setTextAlignment(at, align | Qt::AlignVCenter);
    return at;
}

bool ListViewControl::SetColumnText(int index, const QString& text)
{
    if (index < 0 || index >= ColumnCount())
        return false;
    view_->headerItem()->setText(index, text);
    return true;
}

// LVSCW_AUTOSIZE measures this column's text in every row with the view font, adds 12 pixels and
// keeps the widest. LVSCW_AUTOSIZE_USEHEADER also counts the header text. Example: widest cell 88,
// header 40 gives 100.
bool ListViewControl::SetColumnWidth(int index, int width)
{
    if (index < 0 || index >= ColumnCount())
        return false;
    if (width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER) {
        const QFontMetrics metrics(view_->font());
        constexpr int kPadding = 12;
        int wanted = 0;
        for (int row = 0; row < Count(); ++row)
            wanted = std::max(wanted, metrics.horizontalAdvance(ItemText(row, index)) + kPadding);
        if (width == LVSCW_AUTOSIZE_USEHEADER) {
            wanted = std::max(wanted, metrics.horizontalAdvance(ColumnText(index)) + kPadding);
            // The last column fills what the others leave of the client width.
            if (index == ColumnCount() - 1) {
                int others = 0;
                for (int i = 0; i < index; ++i)
                    others += ColumnWidth(i);
                wanted = std::max(wanted, view_->viewport()->width() - others);
            }
        }
        width = wanted;
    }
    // Negative widths other than the two autosize values become 0.
    view_->header()->resizeSection(index, std::max(width, 0));
    return true;
}

int ListViewControl::ColumnWidth(int index) const
{
    // An index out of range reads as width 0.
    return index >= 0 && index < ColumnCount() ? view_->header()->sectionSize(index) : 0;
}

int ListViewControl::ColumnCount() const { return columns_; }

QString ListViewControl::ColumnText(int index) const { return view_->headerItem()->text(index); }

int ListViewControl::InsertItem(int index, const QString& text, LPARAM data)
{
    // A negative or past-the-end index appends.
    const int at = index < 0 || index > Count() ? Count() : index;
    auto* item = new QTreeWidgetItem;
    item->setText(0, text);
    item->setData(0, kDataRole, static_cast<qlonglong>(data));
    // The signal diff is muted, and states_ gets a zero entry at the same place, so the cache
    // stays aligned with the rows. No LVN_ITEMCHANGED is sent for the shifted rows.
    ++suppress_;
    view_->insertTopLevelItem(at, item);
    --suppress_;
    states_.insert(states_.begin() + at, 0);
    return at;
}

bool ListViewControl::SetItemText(int row, int column, const QString& text)
{
    QTreeWidgetItem* item = view_->topLevelItem(row);
    // Column 0 is always accepted, even before any column was inserted, matching the one column
    // the widget starts with.
    if (!item || column < 0 || column >= std::max(ColumnCount(), 1))
        return false;
    item->setText(column, text);
    return true;
}

QString ListViewControl::ItemText(int row, int column) const
{
    QTreeWidgetItem* item = view_->topLevelItem(row);
    return item ? item->text(column) : QString();
}

bool ListViewControl::DeleteItem(int row)
{
    QTreeWidgetItem* item = view_->topLevelItem(row);
    if (!item)
        return false;
    // The widget deletes the item without a diff; the matching states_ entry is then erased, so
    // later rows keep their cached states under their new indices.
    ++suppress_;
    delete item;
    --suppress_;
    states_.erase(states_.begin() + row);
    return true;
}

void ListViewControl::DeleteAllItems()
{
    ++suppress_;
    // Clears rows and cache together without any notification.
    view_->clear();
    --suppress_;
    states_.clear();
}

int ListViewControl::Count() const { return view_->topLevelItemCount(); }

LPARAM ListViewControl::ItemData(int row) const
{
    QTreeWidgetItem* item = view_->topLevelItem(row);
    // Rows out of range read as data 0.
    return item ? static_cast<LPARAM>(item->data(0, kDataRole).toLongLong()) : 0;
}

bool ListViewControl::SetItemData(int row, LPARAM data)
{
    QTreeWidgetItem* item = view_->topLevelItem(row);
    if (!item)
        return false;
    item->setData(0, kDataRole, static_cast<qlonglong>(data));
    return true;
}

UINT ListViewControl::ItemState(int row, UINT mask) const
{
    // Reads the cache, not the widget. Rows out of range give 0.
    return row >= 0 && row < static_cast<int>(states_.size()) ? states_[static_cast<size_t>(row)] & mask : 0;
}

bool ListViewControl::SetItemState(int row, UINT state, UINT mask)
{
    // A negative row applies the state to every row, and a row past the end fails. On an empty
    // list, row -1 changes nothing and still returns TRUE.
    if (row >= Count())
        return false;
    // The snapshot is taken before any change, and the widget signals are muted, so the whole
    // batch is reported by one NotifyChanges in lose-then-gain order.
    const std::vector<UINT> before = states_;
    ++suppress_;
    const int first = row < 0 ? 0 : row;
    const int last = row < 0 ? Count() - 1 : row;
    for (int r = first; r <= last; ++r) {
        QTreeWidgetItem* item = view_->topLevelItem(r);
        if (mask & LVIS_SELECTED) {
            // In single-selection mode the old selection is cleared first. With row -1 this runs
            // for each row, so only the last row stays selected.
            if ((state & LVIS_SELECTED) && view_->selectionMode() == QAbstractItemView::SingleSelection)
                view_->clearSelection();
            item->setSelected(state & LVIS_SELECTED);
        }
        if (mask & LVIS_FOCUSED) {
            if (state & LVIS_FOCUSED) {
                // NoUpdate moves only the focus; the selected flag read before the move is written
                // back so focusing never changes selection.
                const bool selected = item->isSelected();
                view_->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
                item->setSelected(selected);
            } else if (view_->currentItem() == item) {
                view_->setCurrentItem(nullptr, 0, QItemSelectionModel::NoUpdate);
            }
        }
    }
    --suppress_;
    states_ = States();
    NotifyChanges(before);
    return true;
}

// Searches downward from the row after start, so start -1 begins at row 0. When both LVNI_SELECTED
// and LVNI_FOCUSED are given, a row must have both states. No other flag is read. Returns -1 when
// no row matches.
int ListViewControl::NextItem(int start, UINT flags) const
{
    for (int row = start + 1; row < Count(); ++row) {
        const UINT state = states_[static_cast<size_t>(row)];
        if ((flags & LVNI_SELECTED) && !(state & LVIS_SELECTED))
            continue;
        if ((flags & LVNI_FOCUSED) && !(state & LVIS_FOCUSED))
            continue;
        return row;
    }
    return -1;
}

int ListViewControl::HitTest(POINT client) const
{
    // The point is in tree widget coordinates, so it is mapped into the viewport, the reverse of
    // the mapping RowEvents applies to the points it reports.
    const QPoint inViewport = view_->viewport()->mapFrom(view_, QPoint(client.x, client.y));
    QTreeWidgetItem* item = view_->itemAt(inViewport);
    return item ? view_->indexOfTopLevelItem(item) : -1;
}

// Acts as a plain left click: the selection becomes just this row, which also takes focus, and the
// changes are reported in one batch.
void ListViewControl::UserClick(int row)
{
    QTreeWidgetItem* item = view_->topLevelItem(row);
    if (!item)
        return;
    const std::vector<UINT> before = states_;
    ++suppress_;
    view_->clearSelection();
    view_->setCurrentItem(item);
    item->setSelected(true);
    --suppress_;
    states_ = States();
    NotifyChanges(before);
}

void ListViewControl::UserRightClick(int row, QPoint client)
{
    NMITEMACTIVATE info{};
    info.hdr.code = NM_RCLICK;
    info.iItem = row;
    info.ptAction = POINT{client.x(), client.y()};
    // A right click off every row has row -1 and lParam 0.
    info.lParam = row >= 0 ? ItemData(row) : 0;
    SendNotify(*window_, info.hdr);
}

void ListViewControl::UserBeginDrag(int row, bool right, QPoint client)
{
    NMLISTVIEW info{};
    info.hdr.code = right ? LVN_BEGINRDRAG : LVN_BEGINDRAG;
    info.iItem = row;
    // The point is where the press happened, in tree widget coordinates.
    info.ptAction = POINT{client.x(), client.y()};
    info.lParam = ItemData(row);
    SendNotify(*window_, info.hdr);
}

// Returning true means the message was handled and result holds the reply; false leaves the
// message to other handling. wParam is read as a signed index, so (WPARAM)-1 becomes -1.
bool ListViewControl::Handle(Window&, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    const int index = static_cast<int>(static_cast<intptr_t>(wParam));
    switch (message) {
    case LVM_GETITEMCOUNT: result = Count(); return true;
    case LVM_DELETEITEM: result = DeleteItem(index); return true;
    case LVM_DELETEALLITEMS: DeleteAllItems(); result = TRUE; return true;
    case LVM_GETNEXTITEM: result = NextItem(index, static_cast<UINT>(lParam)); return true;
    case LVM_HITTEST: {
        auto* info = reinterpret_cast<LVHITTESTINFO*>(lParam);
        if (!info) {
            result = -1;
            return true;
        }
        info->iItem = HitTest(info->pt);
        info->iSubItem = 0;
        // Every hit on a row reports LVHT_ONITEMLABEL and sub-item 0, whatever the column.
        info->flags = info->iItem >= 0 ? LVHT_ONITEMLABEL : LVHT_NOWHERE;
        result = info->iItem;
        return true;
    }
    case LVM_ENSUREVISIBLE:
        if (QTreeWidgetItem* item = view_->topLevelItem(index))
            view_->scrollToItem(item);
        result = TRUE;
        return true;
    case LVM_GETCOLUMNWIDTH: result = ColumnWidth(index); return true;
    // The low word of lParam is taken as signed, so negative autosize values survive: 0xFFFF gives
    // -1.
    case LVM_SETCOLUMNWIDTH: result = SetColumnWidth(index, static_cast<int>(static_cast<SHORT>(LOWORD(static_cast<DWORD>(lParam))))); return true;
    case LVM_SETITEMSTATE: {
        auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        result = item ? SetItemState(index, item->state, item->stateMask) : FALSE;
        return true;
    }
    case LVM_GETITEMSTATE: result = ItemState(index, static_cast<UINT>(lParam)); return true;
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
        result = extendedStyle_;
        // A zero mask means all bits. The old style is returned. Example: style 0x21, mask 0x01,
        // lParam 0 gives 0x20.
        const DWORD mask = wParam ? static_cast<DWORD>(wParam) : 0xFFFFFFFFu;
        extendedStyle_ = (extendedStyle_ & ~mask) | (static_cast<DWORD>(lParam) & mask);
        return true;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE: result = extendedStyle_; return true;
    case LVM_INSERTITEMW: {
        auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        if (!item) {
            result = -1;
            return true;
        }
        // LPSTR_TEXTCALLBACKW is treated as no text; no callback text is requested.
        const QString text = (item->mask & LVIF_TEXT) && item->pszText && item->pszText != LPSTR_TEXTCALLBACKW
                                 ? FromUtf16(item->pszText) : QString();
        result = InsertItem(item->iItem, text, (item->mask & LVIF_PARAM) ? item->lParam : 0);
        // State is applied after insertion so the new row's change is reported through
        // SetItemState.
        if (item->mask & LVIF_STATE)
            SetItemState(static_cast<int>(result), item->state, item->stateMask);
        return true;
    }
    case LVM_SETITEMW: {
        auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        if (!item || item->iItem < 0 || item->iItem >= Count()) {
            result = FALSE;
            return true;
        }
        if (item->mask & LVIF_TEXT)
            SetItemText(item->iItem, item->iSubItem, item->pszText ? FromUtf16(item->pszText) : QString());
        if (item->mask & LVIF_PARAM)
            SetItemData(item->iItem, item->lParam);
        if (item->mask & LVIF_STATE)
            SetItemState(item->iItem, item->state, item->stateMask);
        result = TRUE;
        return true;
    }
    case LVM_GETITEMW: {
        auto* item = reinterpret_cast<LVITEMW*>(lParam);
        if (!item || item->iItem < 0 || item->iItem >= Count()) {
            result = FALSE;
            return true;
        }
        if (item->mask & LVIF_PARAM)
            item->lParam = ItemData(item->iItem);
        if (item->mask & LVIF_STATE)
            item->state = ItemState(item->iItem, item->stateMask);
        // Text is cut to cchTextMax-1 characters and always terminated. Example: "report" with
        // cchTextMax 4 gives "rep".
        if ((item->mask & LVIF_TEXT) && item->pszText && item->cchTextMax > 0) {
            const std::u16string text = ToUtf16(ItemText(item->iItem, item->iSubItem));
            const size_t n = std::min<size_t>(text.size(), static_cast<size_t>(item->cchTextMax - 1));
            text.copy(item->pszText, n);
            item->pszText[n] = 0;
        }
        result = TRUE;
        return true;
    }
    case LVM_SETITEMTEXTW: {
        auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        result = item ? SetItemText(index, item->iSubItem, item->pszText ? FromUtf16(item->pszText) : QString()) : FALSE;
        return true;
    }
    case LVM_GETITEMTEXTW: {
        auto* item = reinterpret_cast<LVITEMW*>(lParam);
        if (!item || !item->pszText || item->cchTextMax <= 0) {
            result = 0;
            return true;
        }
        const std::u16string text = ToUtf16(ItemText(index, item->iSubItem));
        // Same truncation as LVM_GETITEMW; the result is the number of characters copied, without
        // the terminator.
        const size_t n = std::min<size_t>(text.size(), static_cast<size_t>(item->cchTextMax - 1));
        text.copy(item->pszText, n);
        item->pszText[n] = 0;
        result = static_cast<LRESULT>(n);
        return true;
    }
    case LVM_INSERTCOLUMNW: {
        auto* column = reinterpret_cast<const LVCOLUMNW*>(lParam);
        if (!column) {
            result = -1;
            return true;
        }
        // Without LVCF_WIDTH the column is 50 pixels wide; without LVCF_FMT it aligns left.
        result = InsertColumn(index, (column->mask & LVCF_TEXT) && column->pszText ? FromUtf16(column->pszText) : QString(),
                              (column->mask & LVCF_WIDTH) ? column->cx : 50, (column->mask & LVCF_FMT) ? column->fmt : 0);
        return true;
    }
    case LVM_SETCOLUMNW: {
        auto* column = reinterpret_cast<const LVCOLUMNW*>(lParam);
        if (!column || index < 0 || index >= ColumnCount()) {
            result = FALSE;
            return true;
        }
        if ((column->mask & LVCF_TEXT) && column->pszText)
            SetColumnText(index, FromUtf16(column->pszText));
        if (column->mask & LVCF_WIDTH)
            SetColumnWidth(index, column->cx);
        result = TRUE;
        return true;
    }
    default: return false;
    }
}

} // namespace plat::ui::detail
