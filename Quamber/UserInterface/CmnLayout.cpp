/*
 * Lays out dialog items as a tree of nodes: Measure runs bottom-up and stores each node's natural
 * width and height, then Place sets a node's own window rectangle and Arrange places its children
 * inside it. Groups put margins and a box border around one child. Grids keep cells in row-major
 * order and split the space per column and per row: fixed lines take their natural or minimum
 * size, and the others share what remains in proportion to their natural sizes. Measure must run
 * before Place, since arranging reads the sizes it stored.
 */
#include "Quamber/UserInterface/CmnLayout.h"

#include "Platform/Ui/Gdi.h"

#include <algorithm>

namespace {

constexpr UINT kMoveFlags = SWP_NOACTIVATE | SWP_NOZORDER;

void MoveAndInvalidate(HWND window, LONG left, LONG top, LONG right, LONG bottom)
{
    // SetWindowPos takes width and height, so the edges are converted; the invalidate forces a
    // repaint at the new place.
    SetWindowPos(window, nullptr, left, top, right - left, bottom - top, kMoveFlags);
    InvalidateRect(window, nullptr, TRUE);
}

} // namespace

// ---- node ----

void CcmnLayoutNode::SetRect(LONG left, LONG top, LONG right, LONG bottom)
{
    if (HWND window = GetWindow())
        MoveAndInvalidate(window, left, top, right, bottom);
}

// Defaults for nodes without children and without a window.
void CcmnLayoutNode::Arrange(LONG, LONG, LONG, LONG) {}

HWND CcmnLayoutNode::GetWindow() { return nullptr; }

void CcmnLayoutNode::Place(LONG left, LONG top, LONG right, LONG bottom)
{
    // The node's own window is moved before its children are placed.
    SetRect(left, top, right, bottom);
    Arrange(left, top, right, bottom);
}

// ---- dialog items ----

HWND CcmnLayoutControl::GetWindow() { return GetDlgItem(m_dialog, m_controlId); }

void CcmnLayoutControl::Measure()
{
    // Zeroed first so a missing item or a failed GetWindowRect measures as 0 by 0.
    m_width = 0;
    m_height = 0;
    RECT rect{};
    HWND window = GetWindow();
    if (!window || !GetWindowRect(window, &rect))
        return;
    m_width = rect.right - rect.left;
    m_height = rect.bottom - rect.top;
}

void CcmnLayoutEdit::SetRect(LONG left, LONG top, LONG right, LONG bottom)
{
    HWND window = GetWindow();
    if (!window)
        return;
    // The edit is hidden while it moves and shown again afterwards.
    ShowWindow(window, SW_HIDE);
    MoveAndInvalidate(window, left, top, right, bottom);
    ShowWindow(window, SW_SHOW);
}

void CcmnLayoutButton::SetRect(LONG left, LONG top, LONG right, LONG bottom)
{
    HWND window = GetWindow();
    if (!window)
        return;
    MoveAndInvalidate(window, left, top, right, bottom);
    InvalidateRect(window, nullptr, TRUE);
}

// ---- group ----

void CcmnLayoutGroup::SetMargins(LONG left, LONG right, LONG top, LONG bottom)
{
    m_marginLeft = left;
    m_marginRight = right;
    m_marginTop = top;
    m_marginBottom = bottom;
}

HWND CcmnLayoutGroup::GetWindow() { return m_dialog ? GetDlgItem(m_dialog, m_boxId) : nullptr; }

// Caption height is the height of "X" in the box's font; 0 when no DC is available or the
// measurement fails. The previous font is selected back before the DC is released.
LONG CcmnLayoutGroup::MeasureCaptionHeight(HWND box) const
{
    HDC dc = GetDC(box);
    if (!dc)
        return 0;
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(box, WM_GETFONT, 0, 0)));
    SIZE extent{};
    const BOOL measured = GetTextExtentPoint32W(dc, u"X", 1, &extent);
    if (previous)
        SelectObject(dc, previous);
    ReleaseDC(box, dc);
    return measured ? extent.cy : 0;
}

void CcmnLayoutGroup::Measure()
{
    if (m_boxId != 0) {
        if (HWND box = GetWindow()) {
            // Borders are set only when a box id and its window exist; otherwise the border fields
            // keep their earlier values.
            m_borderLeft = m_borderRight = m_borderBottom = 2;
            m_borderTop = std::max<LONG>(2, MeasureCaptionHeight(box));
        }
    }
    // Example: margins 4+4, borders 2+2 and a 100-wide child give a width of 112.
    m_width = m_marginLeft + m_marginRight + m_borderLeft + m_borderRight;
    m_height = m_marginTop + m_marginBottom + m_borderTop + m_borderBottom;
    if (m_child) {
        m_child->Measure();
        m_width += m_child->m_width;
        m_height += m_child->m_height;
    }
}

void CcmnLayoutGroup::Arrange(LONG left, LONG top, LONG right, LONG bottom)
{
    // An inner rectangle that does not fit collapses at the outer edge.
    auto inner = [](LONG start, LONG end, LONG before, LONG after, LONG& from, LONG& to) {
        from = start + before;
        to = std::max(end - after, from);
        if (from >= end)
            from = to = start;
    };
    LONG innerLeft = 0, innerRight = 0, innerTop = 0, innerBottom = 0;
    inner(left, right, m_marginLeft + m_borderLeft, m_marginRight + m_borderRight, innerLeft, innerRight);
    inner(top, bottom, m_marginTop + m_borderTop, m_marginBottom + m_borderBottom, innerTop, innerBottom);
    if (m_child)
        m_child->Place(innerLeft, innerTop, innerRight, innerBottom);
}

// ---- grid ----

CcmnLayoutGrid::CcmnLayoutGrid(ULONG columns, ULONG rows, LONG columnSpacing, LONG rowSpacing)
    : m_columns(columns), m_rows(rows), m_columnSpacing(columnSpacing), m_rowSpacing(rowSpacing)
{
    // One cell per column and row, stored row by row.
    m_items.SetSize(columns * rows);
    m_columnInfos.SetSize(columns);
    m_rowInfos.SetSize(rows);
}

void CcmnLayoutGrid::SetItem(ULONG column, ULONG row, CcmnLayoutNode* node, ULONG horizontalAlignment,
                             ULONG verticalAlignment, LONG minimumWidth, LONG minimumHeight)
{
    if (column >= m_columns || row >= m_rows)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    // Row-major index: with 3 columns, column 1 of row 2 is cell 7.
    TGridItem& item = m_items.ElementAt(static_cast<LONG>(row * m_columns + column));
    item.node = node;
    item.horizontalAlignment = horizontalAlignment;
    item.verticalAlignment = verticalAlignment;
    item.minimumWidth = minimumWidth;
    item.minimumHeight = minimumHeight;
}

void CcmnLayoutGrid::SetColumnFlag(ULONG column, bool fixed)
{
    if (column >= m_columns)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    m_columnInfos.ElementAt(static_cast<LONG>(column)).fixed = fixed ? 1 : 0;
}

void CcmnLayoutGrid::SetRowFlag(ULONG row, bool fixed)
{
    if (row >= m_rows)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    m_rowInfos.ElementAt(static_cast<LONG>(row)).fixed = fixed ? 1 : 0;
}

// For each line, the natural size is the largest node extent in it and the minimum the largest
// cell minimum; the total adds spacing between lines. Example: natural widths 40, 60, 30 with
// spacing 5 total 140.
LONG CcmnLayoutGrid::MeasureLines(CCmArray<TLineInfo>& lines, ULONG count, LONG spacing, bool columns)
{
    LONG total = 0;
    for (ULONG line = 0; line < count; ++line) {
        TLineInfo& info = lines.ElementAt(static_cast<LONG>(line));
        info.naturalSize = 0;
        info.minimumSize = 0;
        const ULONG cells = columns ? m_rows : m_columns;
        for (ULONG cell = 0; cell < cells; ++cell) {
            const TGridItem& item = columns ? ItemAt(line, cell) : ItemAt(cell, line);
            if (item.node)
                info.naturalSize = std::max(info.naturalSize, columns ? item.node->m_width : item.node->m_height);
            info.minimumSize = std::max(info.minimumSize, columns ? item.minimumWidth : item.minimumHeight);
        }
        total += info.naturalSize + (line > 0 ? spacing : 0);
    }
    return total;
}

void CcmnLayoutGrid::Measure()
{
    for (ULONG i = 0; i < m_items.GetCount(); ++i)
        if (const CCmRef<CcmnLayoutNode>& node = m_items.GetAt(static_cast<LONG>(i)).node)
            node->Measure();
    // Children are measured first because the lines read their sizes.
    m_width = MeasureLines(m_columnInfos, m_columns, m_columnSpacing, true);
    m_height = MeasureLines(m_rowInfos, m_rows, m_rowSpacing, false);
}

void CcmnLayoutGrid::ArrangeLines(CCmArray<TLineInfo>& lines, LONG spacing, LONG start, LONG end)
{
    const ULONG count = lines.GetCount();
    LONG freeSpace = end - start;
    LONG stretchTotal = 0;
    for (ULONG i = 0; i < count; ++i) {
        const TLineInfo& info = lines.GetAt(static_cast<LONG>(i));
        if (i > 0)
            freeSpace -= spacing;
        if (info.fixed)
            freeSpace -= std::max(info.naturalSize, info.minimumSize);
        else
            stretchTotal += info.naturalSize;
    }
    LONG position = start;
    LONG remaining = end - start;
    for (ULONG i = 0; i < count; ++i) {
        TLineInfo& info = lines.ElementAt(static_cast<LONG>(i));
        if (i > 0) {
            position += spacing;
            remaining = std::max<LONG>(remaining - spacing, 0);
        }
        LONG size = info.naturalSize;
        // The 64-bit product keeps natural size times free space from overflowing before the
        // division.
        if (!info.fixed)
            size = stretchTotal != 0
                       ? static_cast<LONG>(int64_t(info.naturalSize) * freeSpace / stretchTotal)
                       : 0;
        // Raised to the minimum, then clipped to what is left, so lines never pass the end and
        // late lines may get size 0.
        if (size <= info.minimumSize)
            size = info.minimumSize;
        size = std::min(size, remaining);
        info.position = position;
        info.size = size;
        position += size;
        remaining = std::max<LONG>(remaining - size, 0);
    }
}

// Alignment 1 puts the node at the line's start, 2 at its end, 3 centred; any other value fills
// the line. Example: line at 10 of size 50, node 20, value 3 gives 25..45.
void CcmnLayoutGrid::AlignInLine(ULONG alignment, const TLineInfo& line, LONG nodeSize, LONG& from, LONG& to)
{
    switch (alignment) {
    case 1: from = line.position; break;
    case 2: from = line.position + line.size - nodeSize; break;
    case 3: from = line.position + (line.size - nodeSize) / 2; break;
    default:
        from = line.position;
        to = line.position + line.size;
        return;
    }
    to = from + nodeSize;
}

void CcmnLayoutGrid::Arrange(LONG left, LONG top, LONG right, LONG bottom)
{
    // Column and row positions are computed once, before any cell is placed.
    ArrangeLines(m_columnInfos, m_columnSpacing, left, right);
    ArrangeLines(m_rowInfos, m_rowSpacing, top, bottom);
    for (ULONG column = 0; column < m_columns; ++column) {
        for (ULONG row = 0; row < m_rows; ++row) {
            const TGridItem& item = ItemAt(column, row);
            if (!item.node)
                continue;
            LONG cellLeft = 0, cellRight = 0, cellTop = 0, cellBottom = 0;
            AlignInLine(item.horizontalAlignment, GetColumnInfo(column), item.node->m_width, cellLeft, cellRight);
            AlignInLine(item.verticalAlignment, GetRowInfo(row), item.node->m_height, cellTop, cellBottom);
            item.node->Place(cellLeft, cellTop, cellRight, cellBottom);
        }
    }
}

void CmnAddLabelledEdit(HWND dialog, CcmnLayoutGrid* grid, ULONG column, ULONG row, LONG labelId, LONG editId)
{
    if (!grid)
        throw CCmCodeException(E_POINTER);
    // A one-row, two-column grid with 5 pixels between the columns: the label column keeps its
    // size and the edit column takes the rest.
    CCmRef<CcmnLayoutGrid> pair = new CcmnLayoutGrid(2, 1, 5, 0);
    pair->SetColumnFlag(0, true);
    pair->SetColumnFlag(1, false);
    pair->SetRowFlag(0, false);
    grid->SetItem(column, row, pair, CcmnLayoutGrid::AlignFill, CcmnLayoutGrid::AlignFill, 0, 0);
    pair->SetItem(0, 0, new CcmnLayoutLabel(dialog, labelId), CcmnLayoutGrid::AlignFill, CcmnLayoutGrid::AlignCenter,
                  0, 0);
    pair->SetItem(1, 0, new CcmnLayoutEdit(dialog, editId), CcmnLayoutGrid::AlignFill, CcmnLayoutGrid::AlignCenter,
                  0, 0);
}
