// Transparent pictures and picture buttons, pixel by pixel.
#include "ControlPanel/TransBmp.h"

#include "Platform/Ui/testing/UiDriver.h"

#include <gtest/gtest.h>

namespace {

using plat::ui::testing::UiTest;

// kTarget fills the destination, so any pixel the picture leaves transparent shows up as kTarget.
constexpr COLORREF kBlue = RGB(0, 0, 255);
constexpr COLORREF kGreen = RGB(0, 160, 0);
constexpr COLORREF kTarget = RGB(10, 20, 30);

// A 3 x 3 picture: background red at (0, 0), red again in the middle.
HBITMAP MakePicture()
{
    // The 32-bit values are 0x00RRGGBB, stored row by row: r b b / g r b / g g r. Red lies on the
    // diagonal, and (0, 0) supplies the colour that is treated as background.
    const uint32_t r = 0xFF0000, b = 0x0000FF, g = 0x00A000;
    const uint32_t pixels[] = {r, b, b, g, r, b, g, g, r};
    return CreateBitmap(3, 3, 1, 32, pixels);
}

class TransBmpTest : public UiTest {};

TEST_F(TransBmpTest, BackgroundPixelsShowTheTargetAndOthersThePicture)
{
    CDC target;
    target.CreateCompatibleDC(nullptr);
    CBitmap surface;
    // The destination is 6 x 5 so the picture, drawn at (2, 1), has a border of untouched target
    // pixels on every side.
    surface.CreateBitmap(6, 5, 1, 32, nullptr);
    CBitmap* old = target.SelectObject(&surface);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            SetPixel(target, x, y, kTarget);

    CTransBmp picture;
    picture.Attach(MakePicture());
    EXPECT_EQ(picture.GetWidth(), 3);
    EXPECT_EQ(picture.GetHeight(), 3);
    // The picture covers x 2 to 4 and y 1 to 3.
    picture.Draw(&target, 2, 1);

    // This mirrors the pixel table: each red diagonal pixel becomes kTarget, and every other pixel
    // keeps its picture colour.
    const COLORREF expected[3][3] = {{kTarget, kBlue, kBlue}, {kGreen, kTarget, kBlue}, {kGreen, kGreen, kTarget}};
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 6; ++x) {
            // Pixels outside the drawn rectangle must still hold kTarget, which shows that Draw
            // writes nothing beyond the picture's size.
            const bool inside = x >= 2 && x < 5 && y >= 1 && y < 4;
            const COLORREF want = inside ? expected[y - 1][x - 2] : kTarget;
            EXPECT_EQ(target.GetPixel(x, y), want) << "pixel " << x << "," << y;
        }
    }
    // Selects the old bitmap back before the surface is destroyed at the end of the scope.
    target.SelectObject(old);
}

TEST_F(TransBmpTest, MaskIsOneExactlyWhereThePictureHasTheBackgroundColour)
{
    CTransBmp picture;
    picture.Attach(MakePicture());
    CDC screen;
    screen.CreateCompatibleDC(nullptr);
    // Drawing makes the mask; drawing onto white and onto black shows it.
    for (COLORREF ground : {RGB(255, 255, 255), RGB(0, 0, 0)}) {
        CBitmap surface;
        surface.CreateBitmap(3, 3, 1, 32, nullptr);
        CBitmap* old = screen.SelectObject(&surface);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                SetPixel(screen, x, y, ground);
        picture.Draw(&screen, 0, 0);
        // (0, 0) and (1, 1) are the red pixels, so both must show the ground; (2, 0) is blue, so
        // it must show the picture.
        EXPECT_EQ(screen.GetPixel(0, 0), ground);
        EXPECT_EQ(screen.GetPixel(1, 1), ground);
        EXPECT_EQ(screen.GetPixel(2, 0), kBlue);
        screen.SelectObject(old);
    }
}

// A page-like dialog with two picture buttons.
HINSTANCE PicturesModule()
{
    using namespace plat::ui;
    // Builds an in-memory resource module: dialog 105 holds owner-drawn buttons 1039 and 1040, 20
    // x 20 dialog units each, plus a label. Bitmap 196 is a 48 x 40 pixel placeholder.
    ResourceTable table;
    DialogTemplate page;
    page.id = 105;
    page.caption = "Select Node Name";
    page.style = WS_POPUP | WS_CAPTION;
    page.cx = 200;
    page.cy = 90;
    page.items = {OwnerDrawButton(1039, 7, 7, 20, 20), OwnerDrawButton(1040, 100, 7, 20, 20),
                  LText("Node name:", IDC_STATIC, 7, 70, 60, 8)};
    table.dialogs.push_back(page);
    table.bitmaps.push_back({196, MakePlaceholderPicture(48, 40, RGB(0, 128, 128), RGB(40, 40, 160), 3)});
    // The returned handle serves as the resource handle, so CDialog(105) and LoadBitmap(196) are
    // looked up in this table.
    return RegisterResourceModule(u"pictures-test.cpl", table);
}

// Records, while the dialog starts, what LoadBitmap returned and where the button stood before
// resizing, so the test can check these after DoModal returns.
class PictureDialog : public CDialog {
public:
    PictureDialog() : CDialog(105) {}
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        picture.SubclassDlgItem(1039, this);
        loaded = picture.LoadBitmap(196);
        RECT before{};
        picture.GetWindowRect(&before);
        ScreenToClient(&before);
        // The position is taken before SizeToContent, so the script can prove that resizing kept
        // the top-left corner in place.
        positionBefore = POINT{before.left, before.top};
        picture.SizeToContent();
        missing.SubclassDlgItem(1040, this);
        // Bitmap 999 is not in the table, so this load fails.
        missingLoaded = missing.LoadBitmap(999);
        return TRUE;
    }
    CTransBitmapButton picture;
    CTransBitmapButton missing;
    BOOL loaded = FALSE;
    // Starts as TRUE, so a FALSE afterwards proves the failed load really ran.
    BOOL missingLoaded = TRUE;
    POINT positionBefore{};
};

TEST_F(TransBmpTest, PictureButtonKeepsItsPlaceShowsThroughAndAMissingPictureDrawsNothing)
{
    // Must come before the dialog is created; otherwise template 105 and bitmap 196 would be
    // looked up in the test executable.
    AfxSetResourceHandle(PicturesModule());
    PictureDialog dialog;
    plat::ui::testing::ModalScript script;
    // Runs while the modal loop is live. It checks that the button was resized to the bitmap's 48
    // x 40 pixels at its old corner, and that its background pixel lets the dialog face show
    // through.
    script.Then([&](HWND modal) {
        HWND button = GetDlgItem(modal, 1039);
        RECT rect{};
        GetWindowRect(button, &rect);
        POINT topLeft{rect.left, rect.top};
        ScreenToClient(modal, &topLeft);
        EXPECT_EQ(topLeft.x, dialog.positionBefore.x);
        EXPECT_EQ(topLeft.y, dialog.positionBefore.y);
        EXPECT_EQ(rect.right - rect.left, 48);
        EXPECT_EQ(rect.bottom - rect.top, 40);
        const COLORREF face = GetSysColor(COLOR_BTNFACE);
        EXPECT_EQ(plat::ui::testing::WindowPixel(button, 0, 0), face);   // background shows the dialog
        EXPECT_EQ(plat::ui::testing::WindowPixel(button, 5, 5), RGB(40, 40, 160));   // the panel's frame
        HWND empty = GetDlgItem(modal, 1040);
        // The button whose bitmap failed to load paints nothing, so its corners and middle all
        // show the dialog face.
        for (POINT p : {POINT{0, 0}, POINT{10, 10}, POINT{19, 19}})
            EXPECT_EQ(plat::ui::testing::WindowPixel(empty, p.x, p.y), face);
        EXPECT_TRUE(plat::ui::testing::GrabWindowPng(modal, plat::ui::testing::ScreenshotDirectory() / "picture-buttons.png"));
        // Closes the dialog with IDOK, which DoModal must return below.
        EndDialog(modal, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_TRUE(dialog.loaded);
    EXPECT_FALSE(dialog.missingLoaded);
    // A timed-out script would mean the checks inside it never ran.
    EXPECT_FALSE(script.TimedOut());
}

} // namespace
