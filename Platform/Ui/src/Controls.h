// Inside the layer: the control classes whose C++ interface the MFC
// wrappers and the test driver use directly (tree and list views, buttons,
// combo boxes), beside their messages.
#pragma once

#include "Platform/Ui/src/Window.h"

#include <QTreeWidget>

#include <map>
#include <optional>
#include <vector>

class QLineEdit;
class QComboBox;

namespace plat::ui::detail {

class ButtonControl : public Control {
public:
    QWidget* Create(Window& window, QWidget* parent) override;
    bool Handle(Window& window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    QString Text(const Window& window) const override;
    void SetText(Window& window, const QString& text) override;
    // A user's click (mouse or BM_CLICK): checks auto buttons, then BN_CLICKED.
    void UserClick(Window& window);
    bool IsChecked() const;
    void SetChecked(bool checked);
    DWORD Type(const Window& window) const { return window.style & BS_TYPEMASK; }

private:
    QWidget* widget_ = nullptr;
    HICON icon_ = nullptr;
    bool checked_ = false;
};

class ComboControl : public Control {
public:
    QWidget* Create(Window& window, QWidget* parent) override;
    bool Handle(Window& window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    QString Text(const Window& window) const override;
    void SetText(Window& window, const QString& text) override;
    int AddString(const Window& window, const QString& text);
    // A user's choice of an item: CBN_SELCHANGE follows.
    void UserChoose(Window& window, int index);
    // A user's typing in the edit part: CBN_EDITCHANGE follows.
    void UserType(Window& window, const QString& text);
    HWND EditHandle() const { return edit_; }

private:
    QComboBox* box_ = nullptr;
    HWND edit_ = nullptr;
};

// The tree view: items by stable handle, state images, bold items, label
// editing with Win32's rules (begin may be refused, focus loss commits,
// Escape cancels).
class TreeControl : public Control {
public:
    QWidget* Create(Window& window, QWidget* parent) override;
    void Destroying(Window& window) override;
    QTreeWidget* View() const { return tree_; }

    HTREEITEM InsertItem(const QString& text, HTREEITEM parent, HTREEITEM after, LPARAM data);
    bool DeleteItem(HTREEITEM item);
    QTreeWidgetItem* Item(HTREEITEM item) const;
    HTREEITEM HandleOf(const QTreeWidgetItem* item) const;
    HTREEITEM Next(HTREEITEM item, UINT relation) const;
    bool Select(HTREEITEM item, UINT action);
    bool Expand(HTREEITEM item, UINT code);
    bool SetItemState(HTREEITEM item, UINT state, UINT mask);
    UINT ItemState(HTREEITEM item, UINT mask) const;
    bool SetItemText(HTREEITEM item, const QString& text);
    QString ItemText(HTREEITEM item) const;
    bool SetItemData(HTREEITEM item, LPARAM data);
    LPARAM ItemData(HTREEITEM item) const;
    int Count() const { return static_cast<int>(items_.size()); }
    HIMAGELIST SetStateImages(HIMAGELIST list);

    // Label editing.
    HWND EditLabel(HTREEITEM item);
    HWND Editor() const { return editor_; }
    void EndEdit(bool cancel);

    // Sends TVN_SELCHANGED for a selection the user made.
    void SelectionChangedByUser(QTreeWidgetItem* now, QTreeWidgetItem* before, UINT action);
    Window* Owner() const { return window_; }

private:
    void FillItem(struct TVITEMA& item, HTREEITEM handle) const;
    void ApplyStateImage(QTreeWidgetItem* item) const;
    void Forget(QTreeWidgetItem* item);

    Window* window_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    std::map<HTREEITEM, QTreeWidgetItem*> items_;
    uintptr_t next_ = 0x100;
    HIMAGELIST stateImages_ = nullptr;
    int suppress_ = 0;
    HWND editor_ = nullptr;
    HTREEITEM editing_ = nullptr;
    bool ending_ = false;
};

// The list view in report mode: rows with texts per column, item data and
// the selected and focused states, LVN_ITEMCHANGED for every state change.
class ListViewControl : public Control {
public:
    QWidget* Create(Window& window, QWidget* parent) override;
    bool Handle(Window& window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

    int InsertColumn(int index, const QString& text, int width, int format);
    bool SetColumnText(int index, const QString& text);
    bool SetColumnWidth(int index, int width);
    int ColumnWidth(int index) const;
    int ColumnCount() const;
    QString ColumnText(int index) const;
    int InsertItem(int index, const QString& text, LPARAM data);
    bool SetItemText(int row, int column, const QString& text);
    QString ItemText(int row, int column) const;
    bool DeleteItem(int row);
    void DeleteAllItems();
    int Count() const;
    LPARAM ItemData(int row) const;
    bool SetItemData(int row, LPARAM data);
    UINT ItemState(int row, UINT mask) const;
    // row -1: every row.
    bool SetItemState(int row, UINT state, UINT mask);
    int NextItem(int start, UINT flags) const;
    int HitTest(POINT client) const;

    // User actions (mouse, or a test's driver).
    void UserClick(int row);
    void UserRightClick(int row, QPoint client);
    void UserBeginDrag(int row, bool right, QPoint client);
    QTreeWidget* View() const { return view_; }

private:
    void ApplyStates();
    void NotifyChanges(const std::vector<UINT>& before);
    std::vector<UINT> States() const;

    Window* window_ = nullptr;
    QTreeWidget* view_ = nullptr;
    std::vector<UINT> states_;
    int suppress_ = 0;
    DWORD extendedStyle_ = 0;
    int columns_ = 0;
};

class ToolTipControl : public Control {
public:
    QWidget* Create(Window& window, QWidget* parent) override;
    bool Handle(Window& window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void Destroying(Window& window) override;
    // The text for a tool window (through TTN_GETDISPINFOW for callback
    // tools); nullopt when the window is no tool of this tooltip.
    std::optional<QString> TextFor(HWND tool);

private:
    struct Tool {
        HWND owner = nullptr;
        HWND window = nullptr;
        UINT flags = 0;
        QString text;
        bool callback = false;
    };
    Window* window_ = nullptr;
    std::vector<Tool> tools_;
    bool active_ = true;
};

// An edit made by another control (a combo box's edit part, a tree's label
// editor), wrapped as an Edit window.
class WrappedEditControl : public Control {
public:
    WrappedEditControl(QLineEdit* edit, LRESULT dialogCode) : edit_(edit), dialogCode_(dialogCode) {}
    QWidget* Create(Window&, QWidget*) override { return nullptr; }
    bool Handle(Window& window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    QString Text(const Window& window) const override;
    void SetText(Window& window, const QString& text) override;

private:
    QLineEdit* edit_;
    LRESULT dialogCode_;
};

// Typed look-ups: the control of a window when it is of that class.
template <class T>
T* ControlOf(HWND handle)
{
    Window* window = Find(handle);
    return window ? dynamic_cast<T*>(window->control.get()) : nullptr;
}

// A static's or group box's text as shown: Win32 shows "&x" as an underlined
// x and "&&" as "&"; these have no mnemonic here, so the marks go.
QString ShownText(const QString& text);

// Radio buttons of the group `button` belongs to, in tab order.
std::vector<HWND> RadioGroup(HWND button);

} // namespace plat::ui::detail
