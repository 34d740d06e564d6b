// Resources without a resource compiler: each module (the applet, the DTM,
// a test) describes its dialog templates, strings, pictures, icons, menus
// and raw data (HTML pages, images) in C++ tables and registers them once.
// The module handle it gets back is what LoadString, LoadBitmap, dialog
// creation and the browser's res:// addresses look resources up in.
//
// Dialog units are converted with fixed base units (DialogUnits), never
// from installed font metrics, so every layout is the same on every machine.
#pragma once

#include "Platform/Ui/CommCtrl.h"

#include <string>
#include <vector>

namespace plat::ui {

// Base units of every dialog: 6 x 13 pixels, the values of the 8-point dialog
// fonts the templates name. x = dlu * 6 / 4, y = dlu * 13 / 8 (MulDiv).
struct DialogUnits {
    static constexpr int kBaseX = 6;
    static constexpr int kBaseY = 13;
    static int ToPixelsX(int dlu) { return MulDiv(dlu, kBaseX, 4); }
    static int ToPixelsY(int dlu) { return MulDiv(dlu, kBaseY, 8); }
};
// Logical pixels per inch of the screen, fixed (GetDeviceCaps LOGPIXELSX/Y).
inline constexpr int kScreenDpi = 96;

// One control of a dialog template, as an RC statement would give it.
// `className` is one of the registered control classes (CommCtrl.h names).
// Items of a combo or list box come in `listItems`, in their order.
struct DialogItem {
    std::u16string className;
    int id = 0;
    std::string text;
    DWORD style = 0;
    int x = 0, y = 0, cx = 0, cy = 0;   // dialog units
    DWORD exStyle = 0;
    std::vector<std::string> listItems;
};

// A dialog template. Items are created in table order, which is also the
// tab order and the order radio groups are counted in.
struct DialogTemplate {
    UINT id = 0;
    std::string caption;
    DWORD style = 0;
    int cx = 0, cy = 0;   // dialog units
    std::string fontName = "MS Shell Dlg";
    int pointSize = 8;
    std::vector<DialogItem> items;
};

// RC-like builders for template tables. Each adds WS_CHILD | WS_VISIBLE and
// the usual default styles of its statement.
DialogItem PushButton(const char* text, int id, int x, int y, int cx, int cy, DWORD style = WS_TABSTOP);
DialogItem DefPushButton(const char* text, int id, int x, int y, int cx, int cy, DWORD style = WS_TABSTOP);
DialogItem OwnerDrawButton(int id, int x, int y, int cx, int cy, DWORD style = 0);
DialogItem AutoCheckBox(const char* text, int id, int x, int y, int cx, int cy, DWORD style = WS_TABSTOP);
// The first radio button of a group carries WS_GROUP (pass it in `style`).
DialogItem AutoRadioButton(const char* text, int id, int x, int y, int cx, int cy, DWORD style = 0);
DialogItem GroupBox(const char* text, int id, int x, int y, int cx, int cy, DWORD style = 0);
DialogItem LText(const char* text, int id, int x, int y, int cx, int cy, DWORD style = 0);
DialogItem EditText(int id, int x, int y, int cx, int cy, DWORD style = ES_AUTOHSCROLL | WS_TABSTOP);
DialogItem ComboBox(int id, int x, int y, int cx, int cy, DWORD style, std::vector<std::string> items = {});
DialogItem Control(const char* text, int id, const char16_t* className, DWORD style, int x, int y, int cx, int cy,
                   DWORD exStyle = 0);

// A picture: rows of COLORREF pixels, top row first.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<COLORREF> pixels;
    COLORREF At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
// A placeholder picture for artwork that does not exist yet: a solid
// `background` (so the top-left pixel is the background colour) with a
// framed panel and a few stripes in `ink`, varied by `seed`.
Picture MakePlaceholderPicture(int width, int height, COLORREF background, COLORREF ink, unsigned seed);

struct MenuItem {
    std::string text;      // empty with id 0: a separator
    UINT id = 0;
    UINT flags = 0;        // MF_GRAYED, MF_CHECKED
    std::vector<MenuItem> popup;   // non-empty: a sub-popup
};
struct MenuTemplate {
    UINT id = 0;
    std::vector<MenuItem> items;   // the menu bar; TrackPopupMenu uses a sub-popup
};

// Raw data resources by type name ("HTML", "GIF", ...) and id.
struct DataResource {
    std::string type;
    UINT id = 0;
    std::string bytes;
};

struct ResourceTable {
    std::vector<std::pair<UINT, std::string>> strings;
    std::vector<DialogTemplate> dialogs;
    std::vector<std::pair<UINT, Picture>> bitmaps;
    std::vector<std::pair<UINT, Picture>> icons;
    std::vector<MenuTemplate> menus;
    std::vector<DataResource> data;
};

// Registers a module's resources under its path (the file name a res://
// address names). Registering the same path again replaces its table and
// keeps the handle. Thread-safe.
HINSTANCE RegisterResourceModule(std::u16string modulePath, ResourceTable table);
// The module of a path (case-insensitive), or null.
HINSTANCE FindResourceModule(std::u16string_view modulePath);
std::u16string ResourceModulePath(HINSTANCE module);

// Look-ups; null when the module or resource does not exist.
const DialogTemplate* FindDialogTemplate(HINSTANCE module, UINT id);
const std::string* FindString(HINSTANCE module, UINT id);
const Picture* FindBitmap(HINSTANCE module, UINT id);
const Picture* FindIconPicture(HINSTANCE module, UINT id);
const MenuTemplate* FindMenuTemplate(HINSTANCE module, UINT id);
const std::string* FindData(HINSTANCE module, std::string_view type, UINT id);

} // namespace plat::ui

// ---- Win32 resource calls over the tables ----
// The length copied (without the terminator), 0 when the string is missing.
int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int capacity);
int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int capacity);
HBITMAP LoadBitmapW(HINSTANCE module, UINT id);
HICON LoadIconW(HINSTANCE module, UINT id);
BOOL DestroyIcon(HICON icon);
