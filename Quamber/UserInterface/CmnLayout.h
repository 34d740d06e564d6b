// The layout engine of the DTM's controls and dialogs: a small tree of
// counted nodes built once per window, measured once when the dialog's
// items exist and placed into the window's layout rectangle on every
// resize. Leaves stand for dialog items found by id; grids place rows and
// columns of cells; groups put a border (a group box) and margins around
// one child. Positions are pixels in the dialog's client coordinates.
#pragma once

#include "Platform/Ui/WinUser.h"
#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmObject.h"

class CcmnLayoutNode : public CCmObject {
public:
    virtual void Measure() = 0;
    // Moves and invalidates the node's own window, when it has one.
    virtual void SetRect(LONG left, LONG top, LONG right, LONG bottom);
    // Places the node's children into the rectangle.
    virtual void Arrange(LONG left, LONG top, LONG right, LONG bottom);
    virtual HWND GetWindow();

    // SetRect, then Arrange, with the same rectangle.
    void Place(LONG left, LONG top, LONG right, LONG bottom);

    LONG m_width = 0;
    LONG m_height = 0;
};

// A dialog item; measures as its window rectangle (0 x 0 when missing).
class CcmnLayoutControl : public CcmnLayoutNode {
public:
    CcmnLayoutControl(HWND dialog, LONG controlId) : m_dialog(dialog), m_controlId(controlId) {}
    void Measure() override;
    HWND GetWindow() override;

protected:
    HWND m_dialog;
    LONG m_controlId;
};

class CcmnLayoutLabel : public CcmnLayoutControl {
public:
    using CcmnLayoutControl::CcmnLayoutControl;
};

// Edits are hidden while they move and shown afterwards, so an edit's
// border is never left drawn at its old place.
class CcmnLayoutEdit : public CcmnLayoutControl {
public:
    using CcmnLayoutControl::CcmnLayoutControl;
    void SetRect(LONG left, LONG top, LONG right, LONG bottom) override;
};

class CcmnLayoutButton : public CcmnLayoutControl {
public:
    using CcmnLayoutControl::CcmnLayoutControl;
    void SetRect(LONG left, LONG top, LONG right, LONG bottom) override;
};

// A group box (or just margins) around one child.
class CcmnLayoutGroup : public CcmnLayoutNode {
public:
    CcmnLayoutGroup() = default;
    CcmnLayoutGroup(HWND dialog, LONG boxId) : m_dialog(dialog), m_boxId(boxId) {}

    void SetChild(CcmnLayoutNode* child) { m_child = child; }
    void SetMargins(LONG left, LONG right, LONG top, LONG bottom);

    void Measure() override;
    void Arrange(LONG left, LONG top, LONG right, LONG bottom) override;
    HWND GetWindow() override;

    LONG m_borderLeft = 0;
    LONG m_borderRight = 0;
    LONG m_borderTop = 0;
    LONG m_borderBottom = 0;
    LONG m_marginLeft = 0;
    LONG m_marginRight = 0;
    LONG m_marginTop = 0;
    LONG m_marginBottom = 0;

private:
    // The height of "X" in the box's font; 0 when it cannot be measured.
    LONG MeasureCaptionHeight(HWND box) const;

    HWND m_dialog = nullptr;
    LONG m_boxId = 0;
    CCmRef<CcmnLayoutNode> m_child;
};

class CcmnLayoutGrid : public CcmnLayoutNode {
public:
    enum : ULONG { AlignFill = 0, AlignLeft = 1, AlignRight = 2, AlignCenter = 3 };
    enum : ULONG { AlignTop = 1, AlignBottom = 2 };

    struct TGridItem {
        CCmRef<CcmnLayoutNode> node;
        ULONG horizontalAlignment = 0;
        ULONG verticalAlignment = 0;
        LONG minimumWidth = 0;
        LONG minimumHeight = 0;
    };
    // A column or a row.
    struct TLineInfo {
        BYTE fixed = 1;
        LONG naturalSize = 0;
        LONG minimumSize = 0;
        LONG position = 0;
        LONG size = 0;
    };
    using TColumnInfo = TLineInfo;
    using TRowInfo = TLineInfo;

    CcmnLayoutGrid(ULONG columns, ULONG rows, LONG columnSpacing, LONG rowSpacing);

    // Out-of-range indices throw CM_E_INDEX_OUT_OF_RANGE.
    void SetItem(ULONG column, ULONG row, CcmnLayoutNode* node, ULONG horizontalAlignment, ULONG verticalAlignment,
                 LONG minimumWidth, LONG minimumHeight);
    void SetColumnFlag(ULONG column, bool fixed);
    void SetRowFlag(ULONG row, bool fixed);

    void Measure() override;
    void Arrange(LONG left, LONG top, LONG right, LONG bottom) override;

    const TColumnInfo& GetColumnInfo(ULONG column) const { return m_columnInfos.GetAt(static_cast<LONG>(column)); }
    const TRowInfo& GetRowInfo(ULONG row) const { return m_rowInfos.GetAt(static_cast<LONG>(row)); }

private:
    const TGridItem& ItemAt(ULONG column, ULONG row) const
    {
        return m_items.GetAt(static_cast<LONG>(row * m_columns + column));
    }
    // Natural and minimum size of each line; returns the sum with spacing.
    LONG MeasureLines(CCmArray<TLineInfo>& lines, ULONG count, LONG spacing, bool columns);
    static void ArrangeLines(CCmArray<TLineInfo>& lines, LONG spacing, LONG start, LONG end);
    static void AlignInLine(ULONG alignment, const TLineInfo& line, LONG nodeSize, LONG& from, LONG& to);

    ULONG m_columns;
    ULONG m_rows;
    CCmArray<TGridItem> m_items;
    CCmArray<TColumnInfo> m_columnInfos;
    CCmArray<TRowInfo> m_rowInfos;
    LONG m_columnSpacing;
    LONG m_rowSpacing;
};

// A row of a label and an edit field in a cell of `grid`: a 2 x 1 grid with
// a fixed label column and a stretching edit column, both on `dialog`.
// No grid: E_POINTER thrown.
void CmnAddLabelledEdit(HWND dialog, CcmnLayoutGrid* grid, ULONG column, ULONG row, LONG labelId, LONG editId);
