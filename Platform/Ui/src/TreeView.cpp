// The tree view over QTreeWidget, with Win32's item handles, state images,
// notifications and label editing.
#include "Platform/Ui/src/Controls.h"

#include "Platform/Ui/src/GdiObjects.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPixmap>

namespace plat::ui::detail {
namespace {

// Data kept in each Qt item under its own role: the Win32 handle, the caller's lParam, and the
// stored state bits.
constexpr int kHandleRole = Qt::UserRole + 1;
constexpr int kDataRole = Qt::UserRole + 2;
constexpr int kStateRole = Qt::UserRole + 3;   // TVIS_BOLD and the state image mask
// The longest label the edit box accepts, in characters.
constexpr int kLabelTextLimit = 260;

// Keys and mouse of the tree: TVN_KEYDOWN for every key, NM_DBLCLK.
class TreeEvents : public QObject {
public:
    // Filters the tree's key presses. Returning false lets the tree still handle the key, and keys
    // with no virtual-key mapping send nothing.
    explicit TreeEvents(HWND tree) : tree_(tree) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        Window* window = Find(tree_);
        if (!window)
            return false;
        NMTVKEYDOWN key{};
        key.hdr.code = TVN_KEYDOWN;
        key.wVKey = static_cast<WORD>(VirtualKeyFromQtKey(static_cast<QKeyEvent*>(event)->key()));
        if (key.wVKey != 0)
            SendNotify(*window, key.hdr);
        return false;
    }

private:
    HWND tree_;
};

// Ends a label edit on focus loss (commit) and Escape (cancel); Enter commits.
class EditorEvents : public QObject {
public:
    explicit EditorEvents(HWND tree) : tree_(tree) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        auto* tree = ControlOf<TreeControl>(tree_);
        if (!tree)
            return false;
        // Losing focus commits the edit, so clicking elsewhere keeps the typed label.
        if (event->type() == QEvent::FocusOut) {
            tree->EndEdit(false);
            return false;
        }
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // Enter and Escape are consumed, so the tree and the dialog do not act on them as
            // well.
            if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) {
                tree->EndEdit(key == Qt::Key_Escape);
                return true;
            }
        }
        return false;
    }

private:
    HWND tree_;
};

} // namespace

QWidget* TreeControl::Create(Window& window, QWidget* parent)
{
    window_ = &window;
    tree_ = new QTreeWidget(parent);
    tree_->setColumnCount(1);
    // One column with no header; each item keeps all its data in column 0.
    tree_->header()->hide();
    // Labels are never cut short: the one column is as wide as the widest
    // shown item, and a horizontal scroll bar appears when that is wider
    // than the control, unless TVS_NOHSCROLL says otherwise.
    tree_->setTextElideMode(Qt::ElideNone);
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tree_->setHorizontalScrollBarPolicy((window.style & TVS_NOHSCROLL) ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    // Labels are edited only through EditLabel, never through Qt's own edit triggers.
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setRootIsDecorated(window.style & TVS_LINESATROOT);
    tree_->setIndentation(19);
    tree_->setIconSize(QSize(16, 16));
    tree_->setUniformRowHeights(true);
    tree_->setMouseTracking(window.style & TVS_TRACKSELECT);
    tree_->setDragEnabled(false);
    const HWND handle = window.handle;
    auto* keys = new TreeEvents(handle);
    keys->setParent(tree_);
    tree_->installEventFilter(keys);
    // A change of Qt's current item becomes TVN_SELCHANGED with TVC_BYMOUSE. The control is found
    // again by handle, and SelectionChangedByUser mutes changes made by the code itself through
    // suppress_.
    QObject::connect(tree_, &QTreeWidget::currentItemChanged, tree_,
                     [handle](QTreeWidgetItem* now, QTreeWidgetItem* before) {
                         if (auto* tree = ControlOf<TreeControl>(handle))
                             tree->SelectionChangedByUser(now, before, TVC_BYMOUSE);
                     });
    // A double-click sends NM_DBLCLK with an otherwise empty header; SendNotify fills in the
    // sender and the id.
    QObject::connect(tree_, &QTreeWidget::itemDoubleClicked, tree_, [handle] {
        if (Window* w = Find(handle)) {
            NMHDR header{};
            header.code = NM_DBLCLK;
            SendNotify(*w, header);
        }
    });
    return tree_;
}

void TreeControl::Destroying(Window&)
{
    // An open edit is cancelled first, so its editor window goes before the tree does.
    if (editor_)
        EndEdit(true);
    // Raised and never lowered, so a selection change that Qt reports while the widget is torn
    // down is not sent to the parent.
    ++suppress_;
    items_.clear();
}

QTreeWidgetItem* TreeControl::Item(HTREEITEM item) const
{
    auto it = items_.find(item);
    return it == items_.end() ? nullptr : it->second;
}

HTREEITEM TreeControl::HandleOf(const QTreeWidgetItem* item) const
{
    // A null item gives null; otherwise the handle is the value that InsertItem stored.
    return item ? reinterpret_cast<HTREEITEM>(static_cast<uintptr_t>(item->data(0, kHandleRole).toULongLong())) : nullptr;
}

HTREEITEM TreeControl::InsertItem(const QString& text, HTREEITEM parent, HTREEITEM after, LPARAM data)
{
    // Both null and TVI_ROOT mean top level. An unknown parent handle fails with null before
    // anything is created.
    QTreeWidgetItem* parentItem = (parent == nullptr || parent == TVI_ROOT) ? nullptr : Item(parent);
    if (parent && parent != TVI_ROOT && !parentItem)
        return nullptr;
    auto* item = new QTreeWidgetItem;
    item->setText(0, text);
    // Handles come from a counter that this method advances by 4 for each item; their first value
    // depends on next_'s starting value.
    const HTREEITEM handle = reinterpret_cast<HTREEITEM>(next_);
    next_ += 4;
    item->setData(0, kHandleRole, static_cast<qulonglong>(reinterpret_cast<uintptr_t>(handle)));
    item->setData(0, kDataRole, static_cast<qlonglong>(data));
    item->setData(0, kStateRole, 0u);
    // Muted, so a current-item change caused by the insertion is not reported.
    ++suppress_;
    const int count = parentItem ? parentItem->childCount() : tree_->topLevelItemCount();
    // The item goes at the end by default and for TVI_LAST, and at 0 for TVI_FIRST. A known
    // sibling under the same parent puts it after that sibling: after B in A, B, C gives index 2.
    // A sibling that is unknown or under another parent falls back to the end.
    int index = count;
    if (after == TVI_FIRST) {
        index = 0;
    } else if (after && after != TVI_LAST) {
        if (QTreeWidgetItem* sibling = Item(after); sibling && sibling->parent() == parentItem)
            index = (parentItem ? parentItem->indexOfChild(sibling) : tree_->indexOfTopLevelItem(sibling)) + 1;
    }
    if (parentItem)
        parentItem->insertChild(index, item);
    else
        tree_->insertTopLevelItem(index, item);
    --suppress_;
    // The handle map is filled only after the insert, and Item finds the new item only through
    // this map.
    items_[handle] = item;
    return handle;
}

// Erases the handles of an item and of its whole subtree, so no map entry is left pointing at a
// deleted item.
void TreeControl::Forget(QTreeWidgetItem* item)
{
    for (int i = 0; i < item->childCount(); ++i)
        Forget(item->child(i));
    items_.erase(HandleOf(item));
}

bool TreeControl::DeleteItem(HTREEITEM handle)
{
    if (editor_)
        EndEdit(true);
    QTreeWidgetItem* before = tree_->currentItem();
    std::vector<QTreeWidgetItem*> doomed;
    // TVI_ROOT or null empties the tree. The top-level items are collected first, because each
    // deletion would shift the indices.
    if (handle == TVI_ROOT || handle == nullptr) {
        for (int i = 0; i < tree_->topLevelItemCount(); ++i)
            doomed.push_back(tree_->topLevelItem(i));
    } else if (QTreeWidgetItem* item = Item(handle)) {
        doomed.push_back(item);
    } else {
        return false;
    }
    const HTREEITEM selectedBefore = HandleOf(before);
    ++suppress_;
    for (QTreeWidgetItem* item : doomed) {
        Forget(item);
        // Deleting a Qt item deletes its children too; Forget dropped their handles just before.
        delete item;
    }
    --suppress_;
    QTreeWidgetItem* now = tree_->currentItem();
    // The check is made by handle, not by pointer, because the old item may already be freed.
    if (selectedBefore && !Item(selectedBefore)) {
        // The selected item went: Win32 reports the selection that follows.
        if (now)
            now->setSelected(true);
        // itemOld stays empty because the old item is gone, and the action is TVC_UNKNOWN.
        SelectionChangedByUser(now, nullptr, TVC_UNKNOWN);
    }
    return true;
}

void TreeControl::FillItem(TVITEMA& item, HTREEITEM handle) const
{
    // Zeroed first, so a null or unknown handle yields an empty record. A known handle gets the
    // handle, the lParam and every state bit.
    item = TVITEMA{};
    QTreeWidgetItem* q = Item(handle);
    if (!q)
        return;
    item.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
    item.hItem = handle;
    item.lParam = static_cast<LPARAM>(q->data(0, kDataRole).toLongLong());
    item.state = ItemState(handle, 0xFFFFFFFF);
    item.stateMask = 0xFFFFFFFF;
}

void TreeControl::SelectionChangedByUser(QTreeWidgetItem* now, QTreeWidgetItem* before, UINT action)
{
    // Nothing is sent while suppress_ is above zero, or before Create has set the window.
    if (suppress_ || !window_)
        return;
    NMTREEVIEWA info{};
    info.hdr.code = TVN_SELCHANGED;
    info.action = action;
    FillItem(info.itemOld, HandleOf(before));
    FillItem(info.itemNew, HandleOf(now));
    SendNotify(*window_, info.hdr);
}

HTREEITEM TreeControl::Next(HTREEITEM handle, UINT relation) const
{
    QTreeWidgetItem* item = Item(handle);
    switch (relation) {
    // Root, caret and first-visible do not depend on the given handle, which may be null for them.
    case TVGN_ROOT: return HandleOf(tree_->topLevelItem(0));
    case TVGN_CARET: return HandleOf(tree_->currentItem());
    case TVGN_FIRSTVISIBLE: {
        // The item at the top-left corner of the viewport, or the first top-level item when the
        // view shows none.
        QTreeWidgetItem* top = tree_->itemAt(QPoint(1, 1));
        return HandleOf(top ? top : tree_->topLevelItem(0));
    }
    default: break;
    }
    if (!item)
        return nullptr;
    switch (relation) {
    case TVGN_NEXT: {
        QTreeWidgetItem* parent = item->parent();
        const int index = parent ? parent->indexOfChild(item) : tree_->indexOfTopLevelItem(item);
        // Past the last sibling, Qt gives a null child, and so a null handle.
        return HandleOf(parent ? parent->child(index + 1) : tree_->topLevelItem(index + 1));
    }
    case TVGN_PREVIOUS: {
        QTreeWidgetItem* parent = item->parent();
        const int index = parent ? parent->indexOfChild(item) : tree_->indexOfTopLevelItem(item);
        return index <= 0 ? nullptr : HandleOf(parent ? parent->child(index - 1) : tree_->topLevelItem(index - 1));
    }
    case TVGN_PARENT: return HandleOf(item->parent());
    case TVGN_CHILD: return HandleOf(item->child(0));
    // The next item in display order; children of collapsed items are skipped.
    case TVGN_NEXTVISIBLE: return HandleOf(tree_->itemBelow(item));
    default: return nullptr;
    }
}

bool TreeControl::Select(HTREEITEM handle, UINT action)
{
    // A pending edit is committed before the selection moves.
    if (editor_)
        EndEdit(false);
    QTreeWidgetItem* item = Item(handle);
    if (handle && !item)
        return false;
    QTreeWidgetItem* before = tree_->currentItem();
    // Selecting the item that is already current sends nothing; this includes null when nothing is
    // current.
    if (item == before) {
        if (item)
            item->setSelected(true);
        return true;
    }
    ++suppress_;
    if (item) {
        // Ancestors are expanded so the item can be shown and scrolled to. All of this runs muted,
        // and one TVN_SELCHANGED with the caller's action follows afterwards.
        for (QTreeWidgetItem* parent = item->parent(); parent; parent = parent->parent())
            parent->setExpanded(true);
        tree_->setCurrentItem(item);
        item->setSelected(true);
        tree_->scrollToItem(item);
    } else {
        tree_->setCurrentItem(nullptr);
        tree_->clearSelection();
    }
    --suppress_;
    SelectionChangedByUser(item, before, action);
    return true;
}

bool TreeControl::Expand(HTREEITEM handle, UINT code)
{
    QTreeWidgetItem* item = Item(handle);
    // An item without children has nothing to expand (Win32 refuses too).
    if (!item || item->childCount() == 0)
        return false;
    // TVE_EXPAND opens, TVE_TOGGLE flips, and any other code, such as TVE_COLLAPSE, closes.
    const bool open = code == TVE_EXPAND || (code == TVE_TOGGLE && !item->isExpanded());
    item->setExpanded(open);
    return true;
}

void TreeControl::ApplyStateImage(QTreeWidgetItem* item) const
{
    const UINT state = item->data(0, kStateRole).toUInt();
    // The state image index lives in bits 12 to 15, so state 0x2000 gives image 2.
    const int image = static_cast<int>((state & TVIS_STATEIMAGEMASK) >> 12);
    if (!stateImages_ || image == 0) {
        // As on Windows, an item without a state image gives its text that room.
        item->setIcon(0, QIcon());
    } else if (image >= ImageList_GetImageCount(stateImages_)) {
        // An index past the list draws nothing in the state image's room.
        QPixmap blank(16, 16);
        blank.fill(Qt::transparent);
        item->setIcon(0, QIcon(blank));
    } else {
        item->setIcon(0, QIcon(QPixmap::fromImage(ImageListImage(stateImages_, image))));
    }
    // Bold follows TVIS_BOLD. The font is set on every call, so clearing the bit undoes the bold.
    QFont font = tree_->font();
    font.setBold(state & TVIS_BOLD);
    item->setFont(0, font);
}

bool TreeControl::SetItemState(HTREEITEM handle, UINT state, UINT mask)
{
    QTreeWidgetItem* item = Item(handle);
    if (!item)
        return false;
    // Expanded and selected are not stored. They are applied to the view, and ItemState reads them
    // back from it.
    if (mask & TVIS_EXPANDED)
        Expand(handle, (state & TVIS_EXPANDED) ? TVE_EXPAND : TVE_COLLAPSE);
    if (mask & TVIS_SELECTED)
        Select((state & TVIS_SELECTED) ? handle : nullptr, TVC_UNKNOWN);
    // Only bold and the state image are stored. For example, mask TVIS_BOLD with state 0 clears
    // bold and keeps the state image.
    const UINT kept = mask & (TVIS_BOLD | TVIS_STATEIMAGEMASK);
    const UINT old = item->data(0, kStateRole).toUInt();
    item->setData(0, kStateRole, (old & ~kept) | (state & kept));
    ApplyStateImage(item);
    return true;
}

UINT TreeControl::ItemState(HTREEITEM handle, UINT mask) const
{
    QTreeWidgetItem* item = Item(handle);
    if (!item)
        return 0;
    UINT state = item->data(0, kStateRole).toUInt();
    // Expanded is reported only for items with children, which matches Expand refusing childless
    // items.
    if (item->isExpanded() && item->childCount() > 0)
        state |= TVIS_EXPANDED;
    // The current item counts as selected even when Qt has no selection on it.
    if (item->isSelected() || item == tree_->currentItem())
        state |= TVIS_SELECTED;
    return state & mask;
}

bool TreeControl::SetItemText(HTREEITEM handle, const QString& text)
{
    QTreeWidgetItem* item = Item(handle);
    if (!item)
        return false;
    item->setText(0, text);
    return true;
}

QString TreeControl::ItemText(HTREEITEM handle) const
{
    QTreeWidgetItem* item = Item(handle);
    return item ? item->text(0) : QString();
}

bool TreeControl::SetItemData(HTREEITEM handle, LPARAM data)
{
    QTreeWidgetItem* item = Item(handle);
    if (!item)
        return false;
    item->setData(0, kDataRole, static_cast<qlonglong>(data));
    return true;
}

LPARAM TreeControl::ItemData(HTREEITEM handle) const
{
    QTreeWidgetItem* item = Item(handle);
    return item ? static_cast<LPARAM>(item->data(0, kDataRole).toLongLong()) : 0;
}

HIMAGELIST TreeControl::SetStateImages(HIMAGELIST list)
{
    HIMAGELIST previous = stateImages_;
    stateImages_ = list;
    // Every item is updated for the new list; a null list clears every icon.
    for (auto& [handle, item] : items_)
        ApplyStateImage(item);
    return previous;
}

HWND TreeControl::EditLabel(HTREEITEM handle)
{
    // An edit that is still running is committed before a new one starts.
    if (editor_)
        EndEdit(false);
    QTreeWidgetItem* item = Item(handle);
    if (!item || !window_)
        return nullptr;
    Select(handle, TVC_UNKNOWN);
    // The editor exists before TVN_BEGINLABELEDIT, so the owner may limit it.
    tree_->scrollToItem(item);
    auto* edit = new QLineEdit(tree_->viewport());
    edit->setMaxLength(kLabelTextLimit);
    edit->setText(item->text(0));
    const QRect rect = tree_->visualItemRect(item);
    // The editor starts past the item's icon when there is one, and it is at least 120 pixels
    // wide.
    const int left = rect.left() + (item->icon(0).isNull() ? 0 : 20);
    edit->setGeometry(left, rect.top(), std::max(rect.width() - (left - rect.left()), 120), rect.height() + 2);
    edit->selectAll();
    editing_ = handle;
    // The editor gets its own HWND, a child of the tree with id 1, so it can be reached by handle
    // while it is open.
    editor_ = AdoptWidget(edit, WC_EDITW, window_->handle, 1,
                          std::make_unique<WrappedEditControl>(edit, DLGC_WANTALLKEYS));
    // The owner receives a copy of the label, with the buffer sized to the text plus its
    // terminator.
    std::string text = ItemText(handle).toStdString();
    NMTVDISPINFOA begin{};
    begin.hdr.code = TVN_BEGINLABELEDIT;
    FillItem(begin.item, handle);
    begin.item.mask |= TVIF_TEXT;
    begin.item.pszText = text.data();
    begin.item.cchTextMax = static_cast<int>(text.size() + 1);
    if (SendNotify(*window_, begin.hdr)) {
        // Refused: the editor goes without an end notification.
        const HWND refused = std::exchange(editor_, nullptr);
        editing_ = nullptr;
        DestroyWindow(refused);
        return nullptr;
    }
    // The owner may have ended the edit during the notification, and then there is nothing left to
    // show.
    if (!editor_)
        return nullptr;
    edit->show();
    auto* events = new EditorEvents(window_->handle);
    events->setParent(edit);
    edit->installEventFilter(events);
    edit->setFocus(Qt::OtherFocusReason);
    return editor_;
}

void TreeControl::EndEdit(bool cancel)
{
    // ending_ blocks re-entry. Destroying the editor and moving the focus raise a FocusOut, which
    // would otherwise call EndEdit again.
    if (!editor_ || ending_ || !window_)
        return;
    ending_ = true;
    const HWND editor = editor_;
    const HTREEITEM handle = editing_;
    Window* editWindow = Find(editor);
    QLineEdit* edit = editWindow ? qobject_cast<QLineEdit*>(editWindow->widget.data()) : nullptr;
    // The text is read before the editor is destroyed.
    std::string text = edit ? edit->text().toStdString() : std::string();
    NMTVDISPINFOA end{};
    end.hdr.code = TVN_ENDLABELEDIT;
    FillItem(end.item, handle);
    end.item.mask |= TVIF_TEXT;
    // A cancelled edit is reported with a null pszText, as Win32 does.
    end.item.pszText = cancel ? nullptr : text.data();
    end.item.cchTextMax = static_cast<int>(text.size() + 1);
    // The editor is gone before the owner hears of the end, as on Windows.
    editor_ = nullptr;
    editing_ = nullptr;
    DestroyWindow(editor);
    if (tree_->isVisible())
        tree_->setFocus(Qt::OtherFocusReason);
    // The label changes only when the owner returns nonzero, the edit was not cancelled, and the
    // item still exists.
    if (SendNotify(*window_, end.hdr) && !cancel && Item(handle))
        SetItemText(handle, QString::fromStdString(text));
    ending_ = false;
}

} // namespace plat::ui::detail
