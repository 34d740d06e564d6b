// Inside the layer: the objects behind the GDI handles, and device contexts
// over images for owner drawing and window pictures.
#pragma once

#include "Platform/Ui/CommCtrl.h"
#include "Platform/Ui/Gdi.h"
#include "Platform/Ui/Resources.h"

#include <QFont>
#include <QImage>

#include <vector>

namespace plat::ui::detail {
enum class GdiKind { Bitmap, Font, Brush, Icon };
struct GdiObject {
    explicit GdiObject(GdiKind k) : kind(k) {}
    virtual ~GdiObject() = default;
    GdiKind kind;
};
} // namespace plat::ui::detail

// Colour bitmaps are RGB32 images; monochrome ones hold only black and white.
struct HBITMAP__ : plat::ui::detail::GdiObject {
    HBITMAP__() : GdiObject(plat::ui::detail::GdiKind::Bitmap) {}
    QImage image;
    bool mono = false;
    HDC selectedInto = nullptr;
};
struct HFONT__ : plat::ui::detail::GdiObject {
    HFONT__() : GdiObject(plat::ui::detail::GdiKind::Font) {}
    QFont font;
};
struct HBRUSH__ : plat::ui::detail::GdiObject {
    HBRUSH__() : GdiObject(plat::ui::detail::GdiKind::Brush) {}
    COLORREF colour = 0;
    bool stock = false;
};
// Icons keep transparency in the image's alpha channel.
struct HICON__ : plat::ui::detail::GdiObject {
    HICON__() : GdiObject(plat::ui::detail::GdiKind::Icon) {}
    QImage image;
};
struct HDC__ {
    HBITMAP selected = nullptr;
    HBITMAP initial = nullptr;    // the 1 x 1 bitmap a memory context starts with
    HFONT font = nullptr;
    COLORREF background = RGB(255, 255, 255);
    COLORREF text = RGB(0, 0, 0);
    HWND window = nullptr;        // a window context
};
struct HIMAGELIST__ {
    int cx = 0;
    int cy = 0;
    COLORREF background = CLR_NONE;
    std::vector<QImage> images;   // ARGB32, transparent where masked
};

namespace plat::ui::detail {

// A context drawing into a copy of `image`; Image() gives what was drawn.
HDC CreateImageDC(const QImage& image);
QImage ImageOfDC(HDC dc);
void DeleteImageDC(HDC dc);

HBITMAP BitmapFromPicture(const Picture& picture);
HICON IconFromPicture(const Picture& picture);
bool IsLiveGdiObject(const void* object);
// An image list's image composited over its background colour (transparent
// where the background is CLR_NONE).
QImage ImageListImage(HIMAGELIST list, int index);

} // namespace plat::ui::detail
