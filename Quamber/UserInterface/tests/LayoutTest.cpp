// The layout engine on nodes of given natural sizes (grid arithmetic) and on
// a real dialog (group box borders, edits, labelled edits).
#include "Quamber/UserInterface/CmnLayout.h"

#include "Platform/Testing/TestNames.h"
#include "Platform/Ui/Atl.h"
#include "Platform/Ui/Gdi.h"
#include "Platform/Ui/testing/UiDriver.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

// A leaf of a given natural size that records where it was placed.
class FixedNode : public CcmnLayoutNode {
public:
    // Measure reports the natural size as the measured size and counts its calls; SetRect only
    // records the rectangle, and m_placed starts at -1 so a node the layout never placed shows up.
    FixedNode(LONG width, LONG height) : m_naturalWidth(width), m_naturalHeight(height) {}
    void Measure() override
    {
        m_width = m_naturalWidth;
        m_height = m_naturalHeight;
        ++m_measured;
    }
    void SetRect(LONG left, LONG top, LONG right, LONG bottom) override { m_placed = RECT{left, top, right, bottom}; }
    LONG m_naturalWidth;
    LONG m_naturalHeight;
    RECT m_placed{-1, -1, -1, -1};
    int m_measured = 0;
};

// One grid column: its node's natural width, the flag given to SetColumnFlag (true for the columns
// the case names call fixed) and the minimum given to SetItem.
struct Column {
    LONG natural;
    bool fixed;
    LONG minimum;
};

struct ColumnCase {
    const char* name;
    std::vector<Column> columns;
    LONG spacing;
    LONG width;
    std::vector<std::pair<LONG, LONG>> expected;   // position, size per column
};
void PrintTo(const ColumnCase& c, std::ostream* os) { *os << c.name; }

class GridColumns : public ::testing::TestWithParam<ColumnCase> {};

// A grid of one row; every node fills its cell, so each node's placed left and right must match
// its column's position and position plus size.
TEST_P(GridColumns, ShareTheWidth)
{
    const ColumnCase& c = GetParam();
    CCmRef<CcmnLayoutGrid> grid = new CcmnLayoutGrid(static_cast<ULONG>(c.columns.size()), 1, c.spacing, 0);
    std::vector<CCmRef<FixedNode>> nodes;
    for (ULONG i = 0; i < c.columns.size(); ++i) {
        nodes.push_back(new FixedNode(c.columns[i].natural, 10));
        grid->SetItem(i, 0, nodes.back(), CcmnLayoutGrid::AlignFill, CcmnLayoutGrid::AlignFill, c.columns[i].minimum, 0);
        grid->SetColumnFlag(i, c.columns[i].fixed);
    }
    grid->Measure();
    grid->Place(0, 0, c.width, 10);
    for (ULONG i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(grid->GetColumnInfo(i).position, c.expected[i].first) << "column " << i;
        EXPECT_EQ(grid->GetColumnInfo(i).size, c.expected[i].second) << "column " << i;
        EXPECT_EQ(nodes[i]->m_placed.left, c.expected[i].first) << "column " << i;
        EXPECT_EQ(nodes[i]->m_placed.right, c.expected[i].first + c.expected[i].second) << "column " << i;
    }
}

// FixedAndStretchingIn300: the fixed column keeps 60, the spacing takes 5, the other column gets
// 300 - 65 = 235 at 65. TwoStretchingShareOneToThree: naturals 50 and 150 split 400 as 100 and
// 300. StretchTruncates: naturals 1 and 2 split 10 as 10·1/3 = 3 and 10·2/3 = 6, the leftover
// pixel unused. FixedColumnRaisedToItsMinimum: 20 is raised to 30, and 100 - 30 - 2 = 68 remains
// at 32.
INSTANTIATE_TEST_SUITE_P(
    Cases, GridColumns,
    ::testing::Values(
        ColumnCase{"FixedAndStretchingIn300", {{60, true, 0}, {100, false, 0}}, 5, 300, {{0, 60}, {65, 235}}},
        ColumnCase{"FixedCutToNarrowWidth", {{60, true, 0}, {100, false, 0}}, 5, 50, {{0, 50}, {55, 0}}},
        ColumnCase{"TwoStretchingShareOneToThree", {{50, false, 0}, {150, false, 0}}, 0, 400, {{0, 100}, {100, 300}}},
        ColumnCase{"StretchingWithNoNaturalSizeGetsNothing", {{40, true, 0}, {0, false, 0}}, 0, 100, {{0, 40}, {40, 0}}},
        ColumnCase{"StretchingWithNoNaturalSizeGetsItsMinimum", {{40, true, 0}, {0, false, 7}}, 0, 100,
                   {{0, 40}, {40, 7}}},
        ColumnCase{"FixedColumnRaisedToItsMinimum", {{20, true, 30}, {10, false, 0}}, 2, 100, {{0, 30}, {32, 68}}},
        ColumnCase{"StretchTruncates", {{1, false, 0}, {2, false, 0}}, 0, 10, {{0, 3}, {3, 6}}}),
    plat::testing::CaseName());

// Alignment values as SetItem takes them, with the node's expected rectangle.
struct AlignCase {
    const char* name;
    ULONG horizontal;
    ULONG vertical;
    RECT expected;
};
void PrintTo(const AlignCase& c, std::ostream* os) { *os << c.name; }

class GridAlignment : public ::testing::TestWithParam<AlignCase> {};

// One cell 100 x 20 at (10, 5); the node is 30 x 13.
TEST_P(GridAlignment, PlacesTheNodeInItsCell)
{
    const AlignCase& c = GetParam();
    CCmRef<CcmnLayoutGrid> grid = new CcmnLayoutGrid(1, 1, 0, 0);
    CCmRef<FixedNode> node = new FixedNode(30, 13);
    grid->SetItem(0, 0, node, c.horizontal, c.vertical, 0, 0);
    grid->SetColumnFlag(0, false);
    grid->SetRowFlag(0, false);
    grid->Measure();
    grid->Place(10, 5, 110, 25);
    EXPECT_EQ(node->m_placed.left, c.expected.left);
    EXPECT_EQ(node->m_placed.top, c.expected.top);
    EXPECT_EQ(node->m_placed.right, c.expected.right);
    EXPECT_EQ(node->m_placed.bottom, c.expected.bottom);
}

// LeftTop keeps the 30 x 13 node at the cell's corner (10, 5). RightBottom puts it against (110,
// 25). The centred case puts it at left 10 + (100 - 30) / 2 = 45 and top 5 + 3 = 8, giving bottom
// 8 + 13 = 21.
INSTANTIATE_TEST_SUITE_P(Cases, GridAlignment,
                         ::testing::Values(AlignCase{"Fill", 0, 0, {10, 5, 110, 25}},
                                           AlignCase{"LeftTop", 1, 1, {10, 5, 40, 18}},
                                           AlignCase{"RightBottom", 2, 2, {80, 12, 110, 25}},
                                           AlignCase{"CentredLabelThreeBelowTheRowTop", 3, 3, {45, 8, 75, 21}}),
                         plat::testing::CaseName());

// Column widths are the widest items, 15 and 20, plus spacing 4, giving 39; row heights are 8 and
// 6 plus spacing 3, giving 17. The minimum of 50 is kept in the column info but not added to the
// measured width.
TEST(Grid, MeasuresNaturalSizesWithSpacingButNotMinimums)
{
    CCmRef<CcmnLayoutGrid> grid = new CcmnLayoutGrid(2, 2, 4, 3);
    grid->SetItem(0, 0, new FixedNode(10, 5), 0, 0, 50, 50);
    grid->SetItem(1, 0, new FixedNode(20, 8), 0, 0, 0, 0);
    grid->SetItem(0, 1, new FixedNode(15, 6), 0, 0, 0, 0);
    grid->Measure();
    EXPECT_EQ(grid->m_width, 15 + 4 + 20);
    EXPECT_EQ(grid->m_height, 8 + 3 + 6);
    EXPECT_EQ(grid->GetColumnInfo(0).minimumSize, 50);
}

// Each call addresses column 2 or row 1 of a 2 x 1 grid and must throw CCmException with
// CM_E_INDEX_OUT_OF_RANGE; a call that returns is reported.
TEST(Grid, RefusesIndicesBeyondItsCells)
{
    CCmRef<CcmnLayoutGrid> grid = new CcmnLayoutGrid(2, 1, 0, 0);
    CCmRef<FixedNode> node = new FixedNode(1, 1);
    for (auto call : std::vector<std::function<void()>>{[&] { grid->SetItem(2, 0, node, 0, 0, 0, 0); },
                                                        [&] { grid->SetItem(0, 1, node, 0, 0, 0, 0); },
                                                        [&] { grid->SetColumnFlag(2, true); },
                                                        [&] { grid->SetRowFlag(1, true); }}) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const CCmException& e) {
            EXPECT_EQ(e.GetCode(), CM_E_INDEX_OUT_OF_RANGE);
        }
    }
}

// From width 40 + 3 + 4 = 47 and height 20 + 5 + 6 = 31, the margins are left 3, right 4, top 5,
// bottom 6. Placed in 10..100 the child gets 13..96 and 15..94. In a width of 2, narrower than the
// 7 of horizontal margins, the child collapses to zero width at the left edge.
TEST(Group, MarginsAroundTheChildAndCollapseWhenTooNarrow)
{
    CCmRef<CcmnLayoutGroup> group = new CcmnLayoutGroup();
    CCmRef<FixedNode> child = new FixedNode(40, 20);
    group->SetChild(child);
    group->SetMargins(3, 4, 5, 6);
    group->Measure();
    EXPECT_EQ(group->m_width, 47);
    EXPECT_EQ(group->m_height, 31);
    group->Place(10, 10, 100, 100);
    EXPECT_EQ(child->m_placed.left, 13);
    EXPECT_EQ(child->m_placed.right, 96);
    EXPECT_EQ(child->m_placed.top, 15);
    EXPECT_EQ(child->m_placed.bottom, 94);
    group->Place(10, 10, 12, 100);
    EXPECT_EQ(child->m_placed.left, 10);
    EXPECT_EQ(child->m_placed.right, 10);
}

// ---- on a dialog ----

constexpr int kDialogId = 9300;
constexpr int kBoxId = 1001;
constexpr int kLabelId = 1002;
constexpr int kEditId = 1003;

// Only hosts the registered dialog template; it handles no messages.
class LayoutDialog : public CDialogImpl<LayoutDialog> {
public:
    enum { IDD = kDialogId };
    BEGIN_MSG_MAP(LayoutDialog)
    END_MSG_MAP()
};

class LayoutOnDialog : public plat::ui::testing::UiTest {
protected:
    // Registers a resource module holding a 200 x 100 child dialog with a group box, a label and
    // an edit (in dialog units), then creates the dialog inside a popup host window.
    void SetUp() override
    {
        UiTest::SetUp();
        plat::ui::ResourceTable table;
        plat::ui::DialogTemplate t;
        t.id = kDialogId;
        t.style = WS_CHILD | WS_VISIBLE;
        t.cx = 200;
        t.cy = 100;
        t.items = {plat::ui::GroupBox("Station", kBoxId, 5, 5, 190, 60),
                   plat::ui::LText("&Address:", kLabelId, 10, 20, 40, 8),
                   plat::ui::EditText(kEditId, 60, 18, 50, 12)};
        table.dialogs.push_back(t);
        plat::ui::atl::SetResourceInstance(plat::ui::RegisterResourceModule(u"layouttest.dll", table));
        m_host = CreateWindowExW(0, u"Static", u"", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr, nullptr,
                                 nullptr);
        m_dialog.Create(m_host);
        ASSERT_TRUE(m_dialog.IsWindow());
    }
    void TearDown() override
    {
        // The dialog is destroyed before the host it is a child of.
        m_dialog.DestroyWindow();
        DestroyWindow(m_host);
        UiTest::TearDown();
    }
    // The item's screen rectangle mapped into the dialog's client coordinates, the frame the
    // layout places items in.
    RECT ItemRect(int id)
    {
        RECT rect{};
        HWND item = m_dialog.GetDlgItem(id);
        GetWindowRect(item, &rect);
        MapWindowPoints(nullptr, m_dialog, reinterpret_cast<LPPOINT>(&rect), 2);
        return rect;
    }
    HWND m_host = nullptr;
    LayoutDialog m_dialog;
};

// Measures "X" in the font the box itself uses, restoring the previous font before releasing the
// DC; the group's top border must equal that height, while the left and bottom borders are 2.
TEST_F(LayoutOnDialog, GroupTopBorderIsTheHeightOfXInTheBoxFont)
{
    HWND box = m_dialog.GetDlgItem(kBoxId);
    HDC dc = GetDC(box);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(box, WM_GETFONT, 0, 0)));
    SIZE x{};
    GetTextExtentPoint32W(dc, u"X", 1, &x);
    SelectObject(dc, old);
    ReleaseDC(box, dc);
    ASSERT_GT(x.cy, 2);

    CCmRef<CcmnLayoutGroup> group = new CcmnLayoutGroup(m_dialog, kBoxId);
    group->Measure();
    EXPECT_EQ(group->m_borderTop, x.cy);
    EXPECT_EQ(group->m_borderLeft, 2);
    EXPECT_EQ(group->m_borderBottom, 2);
}

// An id with no control behind it: the group measures no border and no width, and nothing throws.
TEST_F(LayoutOnDialog, GroupWhoseBoxIsMissingKeepsNoBorder)
{
    CCmRef<CcmnLayoutGroup> group = new CcmnLayoutGroup(m_dialog, 4711);
    group->Measure();
    EXPECT_EQ(group->m_borderTop, 0);
    EXPECT_EQ(group->m_width, 0);
}

// A label whose control is missing measures 0 x 0, and placing it moves nothing and throws
// nothing.
TEST_F(LayoutOnDialog, MissingItemMeasuresZeroAndIsNotMoved)
{
    CCmRef<CcmnLayoutLabel> label = new CcmnLayoutLabel(m_dialog, 4711);
    label->Measure();
    EXPECT_EQ(label->m_width, 0);
    EXPECT_EQ(label->m_height, 0);
    label->Place(0, 0, 10, 10);   // nothing to move, nothing thrown
}

// The label keeps its measured width at the cell's left; the edit starts 5 pixels after it and
// stretches to the cell's right edge at 310, and it is still visible after the move.
TEST_F(LayoutOnDialog, LabelledEditStretchesTheEditAndKeepsItShown)
{
    CCmRef<CcmnLayoutGrid> grid = new CcmnLayoutGrid(1, 1, 0, 0);
    grid->SetColumnFlag(0, false);
    CmnAddLabelledEdit(m_dialog, grid, 0, 0, kLabelId, kEditId);
    grid->Measure();
    const RECT label = ItemRect(kLabelId);
    const LONG labelWidth = label.right - label.left;
    grid->Place(10, 10, 310, 40);
    const RECT placedLabel = ItemRect(kLabelId);
    const RECT edit = ItemRect(kEditId);
    EXPECT_EQ(placedLabel.left, 10);
    EXPECT_EQ(placedLabel.right - placedLabel.left, labelWidth);
    EXPECT_EQ(edit.left, 10 + labelWidth + 5);
    EXPECT_EQ(edit.right, 310);
    EXPECT_TRUE(IsWindowVisible(m_dialog.GetDlgItem(kEditId)));
}

// A null grid is refused with E_POINTER before the dialog is touched.
TEST(LabelledEdit, WithoutAGridThrows)
{
    try {
        CmnAddLabelledEdit(nullptr, nullptr, 0, 0, 1, 2);
        ADD_FAILURE() << "no exception";
    } catch (const CCmException& e) {
        EXPECT_EQ(e.GetCode(), E_POINTER);
    }
}

} // namespace
