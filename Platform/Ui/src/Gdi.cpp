// GDI over images: contexts, bitmaps, BitBlt with GDI's raster operations
// and colour conversions, fonts, brushes, icons and image lists.
#include "Platform/Ui/src/GdiObjects.h"

#include "Platform/Ui/src/Application.h"
#include "Platform/Ui/src/Window.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>

#include <mutex>
#include <set>

namespace plat::ui::detail {
namespace {

// Guards the set of live GDI objects; every lookup, insert and erase of that set takes this lock
// first.
std::mutex gLock;
// The set is allocated on first use and never deleted, so it is not destroyed along with the other
// statics and lookups made while the program exits still reach a valid set.
std::set<const void*>& Live()
{
    static auto* live = new std::set<const void*>;
    return *live;
}

// Registers the object's address so IsLiveGdiObject accepts it as a handle, and returns the same
// pointer so allocation and tracking fit in one expression.
template <class T>
T* Track(T* object)
{
    std::lock_guard<std::mutex> hold(gLock);
    Live().insert(object);
    return object;
}

// Called before each delete, so a freed address that the allocator later reuses is not taken for a
// live handle.
void Untrack(const void* object)
{
    std::lock_guard<std::mutex> hold(gLock);
    Live().erase(object);
}

// Opaque white and black in QRgb's 0xAARRGGBB layout; monochrome bitmaps hold only these two
// values.
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kBlack = 0xFF000000;

// Moves COLORREF's red, green and blue bytes into an opaque QRgb and drops COLORREF's top byte,
// e.g. RGB(255, 0, 0), stored as 0x000000FF, becomes 0xFFFF0000.
QRgb ToRgb(COLORREF c) { return qRgb(GetRValue(c), GetGValue(c), GetBValue(c)); }

// The reverse of ToRgb; alpha is dropped, so 0x00FF0000 and 0xFFFF0000 both give RGB(255, 0, 0).
COLORREF FromRgb(QRgb c) { return RGB(static_cast<BYTE>(qRed(c)), static_cast<BYTE>(qGreen(c)), static_cast<BYTE>(qBlue(c))); }

// Sizes below 1 are raised to 1, so a zero or negative request gives a 1 x 1 bitmap. Storage is
// RGB32 even for monochrome bitmaps; the mono flag only steers the colour conversions in SetPixel
// and BitBlt. New bitmaps start black.
HBITMAP NewBitmap(int width, int height, bool mono)
{
    auto* bitmap = new HBITMAP__;
    bitmap->image = QImage(std::max(width, 1), std::max(height, 1), QImage::Format_RGB32);
    bitmap->image.fill(kBlack);
    bitmap->mono = mono;
    return Track(bitmap);
}

// Applies one of the four supported raster operations to the 24 colour bits and forces alpha
// opaque; any other code keeps the destination. Example for SRCINVERT: d = 0xFFFFFFFF and s =
// 0xFF00FF00 give 0xFFFF00FF.
QRgb Raster(DWORD rop, QRgb d, QRgb s)
{
    switch (rop) {
    case SRCCOPY: return s;
    case SRCINVERT: return 0xFF000000 | ((d ^ s) & 0xFFFFFF);
    case SRCAND: return 0xFF000000 | (d & s & 0xFFFFFF);
    case SRCPAINT: return 0xFF000000 | ((d | s) & 0xFFFFFF);
    default: return d;
    }
}

} // namespace

// Every entry point checks its handles here before using them. The null pointer is never inserted,
// so null is always reported as not live.
bool IsLiveGdiObject(const void* object)
{
    std::lock_guard<std::mutex> hold(gLock);
    return Live().count(object) != 0;
}

// Gives a memory context whose selected bitmap holds an RGB32 copy of the image; the context's 1 x
// 1 starting bitmap stays owned by the context. Pair it with DeleteImageDC.
HDC CreateImageDC(const QImage& image)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = NewBitmap(image.width(), image.height(), false);
    bitmap->image = image.convertToFormat(QImage::Format_RGB32);
    SelectObject(dc, bitmap);
    return dc;
}

QImage ImageOfDC(HDC dc) { return dc && dc->selected ? dc->selected->image : QImage(); }

// DeleteDC runs first because it clears the bitmap's selectedInto; DeleteObject refuses a bitmap
// that is still selected, so the other order would leave the bitmap alive. If the selected bitmap
// is the context's initial one, DeleteDC frees it and the later DeleteObject just returns FALSE.
void DeleteImageDC(HDC dc)
{
    if (!dc)
        return;
    HBITMAP bitmap = dc->selected;
    DeleteDC(dc);
    DeleteObject(bitmap);
}

// Copies the picture pixel by pixel into a colour bitmap; a picture with no pixels still yields a
// 1 x 1 black bitmap because of NewBitmap's minimum size.
HBITMAP BitmapFromPicture(const Picture& picture)
{
    HBITMAP bitmap = NewBitmap(picture.width, picture.height, false);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x)
            bitmap->image.setPixel(x, y, ToRgb(picture.At(x, y)));
    }
    return bitmap;
}

// Unlike NewBitmap there is no minimum size here, so an empty picture gives an icon with a null
// image.
HICON IconFromPicture(const Picture& picture)
{
    auto* icon = new HICON__;
    icon->image = QImage(picture.width, picture.height, QImage::Format_ARGB32);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const COLORREF c = picture.At(x, y);
            // An icon picture marks transparent pixels with a top byte of 0xFF.
            icon->image.setPixel(x, y, (c >> 24) == 0xFF ? qRgba(0, 0, 0, 0) : ToRgb(c));
        }
    }
    return Track(icon);
}

// An out-of-range index or null list gives a null image. With CLR_NONE the stored image keeps its
// alpha. Otherwise it is painted over a background fill, so masked pixels take the background
// colour and the result is opaque.
QImage ImageListImage(HIMAGELIST list, int index)
{
    if (!list || index < 0 || index >= static_cast<int>(list->images.size()))
        return QImage();
    QImage image = list->images[static_cast<size_t>(index)];
    if (list->background == CLR_NONE)
        return image;
    QImage flat(image.size(), QImage::Format_ARGB32);
    flat.fill(ToRgb(list->background));
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    return flat;
}

// Uses icons[1] when set and falls back to icons[0]; an icon that has already been deleted is
// skipped, so the window keeps its current icon.
void ApplyWindowIcon(Window& window)
{
    if (!window.widget)
        return;
    HICON icon = window.icons[1] ? window.icons[1] : window.icons[0];
    if (icon && IsLiveGdiObject(icon))
        window.widget->setWindowIcon(QIcon(QPixmap::fromImage(icon->image)));
}

} // namespace plat::ui::detail

using namespace plat::ui;
using namespace plat::ui::detail;

// The argument is ignored. Each memory context starts with its own 1 x 1 monochrome bitmap, so a
// bitmap made compatible with a fresh context is monochrome too.
HDC CreateCompatibleDC(HDC)
{
    auto* dc = new HDC__;
    dc->initial = NewBitmap(1, 1, true);
    dc->selected = dc->initial;
    dc->initial->selectedInto = dc;
    return Track(dc);
}

// Unselects the current bitmap so the caller can delete it, and frees only the initial bitmap;
// other bitmaps and the selected font stay alive and remain the caller's to delete.
BOOL DeleteDC(HDC dc)
{
    if (!IsLiveGdiObject(dc))
        return FALSE;
    if (dc->selected)
        dc->selected->selectedInto = nullptr;
    Untrack(dc);
    if (dc->initial) {
        Untrack(dc->initial);
        delete dc->initial;
    }
    delete dc;
    return TRUE;
}

// The result is monochrome only when the context's selected bitmap is monochrome and the context
// is not a window context; a null or dead context gives colour. Example: straight after
// CreateCompatibleDC the 1 x 1 mono bitmap is selected, so the new bitmap is mono.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height)
{
    const bool mono = dc && IsLiveGdiObject(dc) && dc->selected && dc->selected->mono && !dc->window;
    return NewBitmap(width, height, mono);
}

// Accepts one plane at 1, 24 or 32 bits per pixel and returns null for anything else. One-bit data
// is unpacked to black and white; other depths are read as one 32-bit word per pixel.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits)
{
    if (planes != 1 || width <= 0 || height <= 0 || (bitsPerPixel != 1 && bitsPerPixel != 24 && bitsPerPixel != 32))
        return nullptr;
    HBITMAP bitmap = NewBitmap(width, height, bitsPerPixel == 1);
    if (bits && bitsPerPixel == 1) {
        // Rows of bits, most significant bit first, each row padded to 16 bits.
        const auto* bytes = static_cast<const uint8_t*>(bits);
        // Example: a width of 20 gives ((20 + 15) / 16) * 2 = 4 bytes per row.
        const int stride = ((width + 15) / 16) * 2;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Example: x = 9 reads byte 1 of the row, shifted right by 7 - 1 = 6, so its
                // second-highest bit.
                const bool set = (bytes[y * stride + x / 8] >> (7 - x % 8)) & 1;
                bitmap->image.setPixel(x, y, set ? kWhite : kBlack);
            }
        }
    } else if (bits) {
        // Each word is ORed with 0xFF000000, so the caller's top byte never makes a pixel
        // transparent.
        const auto* pixels = static_cast<const uint32_t*>(bits);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                bitmap->image.setPixel(x, y, 0xFF000000 | pixels[y * width + x]);
        }
    }
    return bitmap;
}

// Selects bitmaps and fonts and returns the previous one; any other kind, or a dead handle,
// selects nothing and returns null.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object)
{
    if (!IsLiveGdiObject(dc) || !IsLiveGdiObject(object))
        return nullptr;
    auto* gdi = static_cast<GdiObject*>(object);
    if (gdi->kind == GdiKind::Bitmap) {
        auto* bitmap = static_cast<HBITMAP>(gdi);
        // A bitmap can be in only one context at a time. Reselecting it into the same context is
        // allowed: previous is then the same bitmap, which is unmarked and marked again.
        if (bitmap->selectedInto && bitmap->selectedInto != dc)
            return nullptr;
        HBITMAP previous = dc->selected;
        if (previous)
            previous->selectedInto = nullptr;
        dc->selected = bitmap;
        bitmap->selectedInto = dc;
        return previous;
    }
    if (gdi->kind == GdiKind::Font) {
        HFONT previous = dc->font;
        dc->font = static_cast<HFONT>(gdi);
        return previous;
    }
    return nullptr;
}

// Refuses bitmaps that are still selected. Stock brushes report success but stay alive because
// GetSysColorBrush keeps handing them out. Deletion goes through GdiObject's virtual destructor.
BOOL DeleteObject(HGDIOBJ object)
{
    if (!IsLiveGdiObject(object))
        return FALSE;
    auto* gdi = static_cast<GdiObject*>(object);
    if (gdi->kind == GdiKind::Bitmap && static_cast<HBITMAP>(gdi)->selectedInto)
        return FALSE;   // still selected into a context
    if (gdi->kind == GdiKind::Brush && static_cast<HBRUSH>(gdi)->stock)
        return TRUE;
    Untrack(object);
    delete gdi;
    return TRUE;
}

// Answers only for bitmaps. A null buffer asks for the size needed. The depth and row width
// reported follow the mono flag, not the RGB32 storage: a width of 20 gives 4 bytes per row when
// mono and 80 otherwise.
int GetObjectW(HGDIOBJ object, int size, LPVOID buffer)
{
    if (!IsLiveGdiObject(object) || static_cast<GdiObject*>(object)->kind != GdiKind::Bitmap)
        return 0;
    if (!buffer)
        return sizeof(BITMAP);
    if (size < static_cast<int>(sizeof(BITMAP)))
        return 0;
    auto* bitmap = static_cast<HBITMAP>(static_cast<GdiObject*>(object));
    BITMAP info{};
    info.bmWidth = bitmap->image.width();
    info.bmHeight = bitmap->image.height();
    info.bmPlanes = 1;
    info.bmBitsPixel = bitmap->mono ? 1 : 32;
    info.bmWidthBytes = bitmap->mono ? ((info.bmWidth + 15) / 16) * 2 : info.bmWidth * 4;
    *static_cast<BITMAP*>(buffer) = info;
    return sizeof(BITMAP);
}

COLORREF SetBkColor(HDC dc, COLORREF colour)
{
    if (!IsLiveGdiObject(dc))
        return CLR_INVALID;
    // Swapping leaves the old colour in the parameter, which is returned as GDI returns the
    // previous colour.
    std::swap(dc->background, colour);
    return colour;
}

COLORREF GetBkColor(HDC dc) { return IsLiveGdiObject(dc) ? dc->background : CLR_INVALID; }

COLORREF SetTextColor(HDC dc, COLORREF colour)
{
    if (!IsLiveGdiObject(dc))
        return CLR_INVALID;
    std::swap(dc->text, colour);
    return colour;
}

COLORREF GetTextColor(HDC dc) { return IsLiveGdiObject(dc) ? dc->text : CLR_INVALID; }

// Reads from the selected bitmap; a coordinate outside it, or a dead context, gives CLR_INVALID.
COLORREF GetPixel(HDC dc, int x, int y)
{
    if (!IsLiveGdiObject(dc) || !dc->selected || !dc->selected->image.valid(x, y))
        return CLR_INVALID;
    return FromRgb(dc->selected->image.pixel(x, y));
}

// On a monochrome bitmap only pure white stays white and every other colour becomes black; the
// colour actually stored is returned, so RGB(254, 255, 255) yields 0.
COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour)
{
    if (!IsLiveGdiObject(dc) || !dc->selected || !dc->selected->image.valid(x, y))
        return CLR_INVALID;
    QRgb value = ToRgb(colour);
    if (dc->selected->mono)
        value = (value & 0xFFFFFF) == 0xFFFFFF ? kWhite : kBlack;
    dc->selected->image.setPixel(x, y, value);
    return FromRgb(value);
}

// Only the four raster operations in Raster are accepted; any other returns FALSE without drawing.
// Each pixel outside either bitmap is skipped on its own, so a rectangle that partly overhangs is
// clipped rather than rejected.
BOOL BitBlt(HDC destination, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop)
{
    if (!IsLiveGdiObject(destination) || !IsLiveGdiObject(source) || !destination->selected || !source->selected)
        return FALSE;
    if (rop != SRCCOPY && rop != SRCINVERT && rop != SRCAND && rop != SRCPAINT)
        return FALSE;
    HBITMAP to = destination->selected;
    HBITMAP from = source->selected;
    const QRgb sourceBackground = ToRgb(source->background);
    // Colour to mono: a source pixel equal to the source context's background colour becomes white
    // and every other pixel black. Mono to colour: white becomes the destination's background
    // colour and black its text colour.
    const QRgb monoOne = ToRgb(destination->background);
    const QRgb monoZero = ToRgb(destination->text);
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
            if (!to->image.valid(x + i, y + j) || !from->image.valid(sourceX + i, sourceY + j))
                continue;
            // Alpha is forced to 0xFF so the comparisons below match the opaque values that ToRgb
            // produces.
            QRgb s = from->image.pixel(sourceX + i, sourceY + j) | 0xFF000000;
            if (to->mono && !from->mono)
                s = s == sourceBackground ? kWhite : kBlack;
            else if (!to->mono && from->mono)
                s = (s & 0xFFFFFF) == 0xFFFFFF ? monoOne : monoZero;
            const QRgb d = to->image.pixel(x + i, y + j) | 0xFF000000;
            to->image.setPixel(x + i, y + j, Raster(rop, d, s));
        }
    }
    return TRUE;
}

// A brush holds only its colour, which FillRect paints with.
HBRUSH CreateSolidBrush(COLORREF colour)
{
    auto* brush = new HBRUSH__;
    brush->colour = colour;
    return Track(brush);
}

// Keeps one brush per index, created on first request and marked stock so DeleteObject leaves it
// in place; the cache has its own lock and is never freed.
HBRUSH GetSysColorBrush(int index)
{
    static std::mutex lock;
    static std::map<int, HBRUSH> brushes;
    std::lock_guard<std::mutex> hold(lock);
    HBRUSH& brush = brushes[index];
    if (!brush) {
        brush = CreateSolidBrush(GetSysColor(index));
        brush->stock = true;
    }
    return brush;
}

BOOL FillRect(HDC dc, LPCRECT rect, HBRUSH brush)
{
    if (!IsLiveGdiObject(dc) || !dc->selected || !rect || !IsLiveGdiObject(brush))
        return FALSE;
    QPainter painter(&dc->selected->image);
    painter.fillRect(ToQRect(*rect), ToQColor(brush->colour));
    return TRUE;
}

// A width or height of zero or less falls back to the icon's own size; otherwise the icon is
// scaled into the given box and alpha-blended over the bitmap. The flags and brush are ignored.
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT, HBRUSH, UINT)
{
    if (!IsLiveGdiObject(dc) || !dc->selected || !IsLiveGdiObject(icon))
        return FALSE;
    QPainter painter(&dc->selected->image);
    const QSize size(width > 0 ? width : icon->image.width(), height > 0 ? height : icon->image.height());
    painter.drawImage(QRect(QPoint(x, y), size), icon->image);
    return TRUE;
}

// The context draws on a snapshot of the widget, so drawing into it does not reach the window.
// Setting window marks it as a window context, which never counts as monochrome.
HDC GetDC(HWND window)
{
    Window* w = Find(window);
    if (!w || !w->widget)
        return nullptr;
    HDC dc = CreateImageDC(w->widget->grab().toImage());
    dc->window = window;
    return dc;
}

// Frees the context together with its snapshot bitmap; the window argument is not used.
int ReleaseDC(HWND, HDC dc)
{
    if (!IsLiveGdiObject(dc))
        return 0;
    DeleteImageDC(dc);
    return 1;
}

// Starts from the dialog font and uses only height, weight, italic and underline; the face name
// and the other parameters are ignored. The height's sign is dropped, so -12 and 12 both give 12
// pixels, and 0 keeps the dialog font's size. Weights below FW_BOLD are normal.
HFONT CreateFontW(int height, int, int, int, int weight, DWORD italic, DWORD underline, DWORD, DWORD, DWORD,
                  DWORD, DWORD, DWORD, LPCWSTR)
{
    EnsureApplication();
    auto* font = new HFONT__;
    font->font = DialogFont();
    if (height != 0)
        font->font.setPixelSize(std::abs(height));
    font->font.setWeight(weight >= FW_BOLD ? QFont::Bold : QFont::Normal);
    font->font.setItalic(italic != 0);
    font->font.setUnderline(underline != 0);
    return Track(font);
}

// Measures with the selected font when it is still live, otherwise with the dialog font. A length
// of zero or less measures an empty string: width 0, but the height is still the font's line
// height.
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int length, LPSIZE size)
{
    if (!IsLiveGdiObject(dc) || !size || (length > 0 && !text))
        return FALSE;
    EnsureApplication();
    const QFont font = dc->font && IsLiveGdiObject(dc->font) ? dc->font->font : DialogFont();
    const QFontMetrics metrics(font);
    const QString s = length > 0 ? QString::fromUtf16(text, length) : QString();
    *size = SIZE{metrics.horizontalAdvance(s), metrics.height()};
    return TRUE;
}

// BITSPIXEL follows the same monochrome rule as CreateCompatibleBitmap; indexes not listed give 0.
int GetDeviceCaps(HDC dc, int index)
{
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return kScreenDpi;
    case BITSPIXEL: return dc && IsLiveGdiObject(dc) && dc->selected && dc->selected->mono && !dc->window ? 1 : 32;
    case PLANES: return 1;
    default: return 0;
    }
}

// ---- image lists ----
HIMAGELIST ImageList_Create(int cx, int cy, UINT, int, int)
{
    // The flags and growth counts are ignored. Images are stored as separate ARGB32 frames of cx
    // by cy.
    if (cx <= 0 || cy <= 0)
        return nullptr;
    auto* list = new HIMAGELIST__;
    list->cx = cx;
    list->cy = cy;
    return Track(list);
}

BOOL ImageList_Destroy(HIMAGELIST list)
{
    if (!IsLiveGdiObject(list))
        return FALSE;
    Untrack(list);
    delete list;
    return TRUE;
}

// Cuts the strip left to right into whole cx-wide frames and drops any narrower remainder: a
// 40-pixel strip with cx 16 gives 2 images and loses 8 columns. Pixels equal to the mask colour,
// and rows below the strip's height, become transparent. Returns the index of the first new image;
// if none fits, this is the current count and nothing is added.
int ImageList_AddMasked(HIMAGELIST list, HBITMAP strip, COLORREF mask)
{
    if (!IsLiveGdiObject(list) || !IsLiveGdiObject(strip))
        return -1;
    const int first = static_cast<int>(list->images.size());
    const QRgb maskRgb = ToRgb(mask);
    for (int left = 0; left + list->cx <= strip->image.width(); left += list->cx) {
        QImage image(list->cx, list->cy, QImage::Format_ARGB32);
        for (int y = 0; y < list->cy; ++y) {
            for (int x = 0; x < list->cx; ++x) {
                const QRgb p = strip->image.valid(left + x, y) ? (strip->image.pixel(left + x, y) | 0xFF000000) : maskRgb;
                image.setPixel(x, y, p == maskRgb ? qRgba(0, 0, 0, 0) : p);
            }
        }
        list->images.push_back(image);
    }
    return first;
}

int ImageList_GetImageCount(HIMAGELIST list) { return IsLiveGdiObject(list) ? static_cast<int>(list->images.size()) : 0; }

// Returns the previous background colour, or CLR_NONE for a dead list.
COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF colour)
{
    if (!IsLiveGdiObject(list))
        return CLR_NONE;
    std::swap(list->background, colour);
    return colour;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy)
{
    if (!IsLiveGdiObject(list) || !cx || !cy)
        return FALSE;
    *cx = list->cx;
    *cy = list->cy;
    return TRUE;
}

// Reads the composited image, so with a background colour set a masked pixel returns that colour;
// it returns CLR_NONE only where the result is transparent.
COLORREF ImageList_GetPixel(HIMAGELIST list, int image, int x, int y)
{
    if (!IsLiveGdiObject(list))
        return CLR_NONE;
    const QImage picture = ImageListImage(list, image);
    if (!picture.valid(x, y))
        return CLR_NONE;
    const QRgb p = picture.pixel(x, y);
    return qAlpha(p) == 0 ? CLR_NONE : FromRgb(p);
}
