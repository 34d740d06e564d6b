// Resource modules: registration, look-ups, the RC-like template builders,
// placeholder pictures and the Win32 resource calls.
#include "Platform/Ui/Resources.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/WideString.h"
#include "Platform/Ui/src/GdiObjects.h"

#include <algorithm>
#include <memory>
#include <mutex>

// A module's resources; its HINSTANCE is the address of this record.
struct ResourceModule {
    // The path the module was registered under; lookups compare it case-insensitively for ASCII
    // letters only, so "A.dll" and "a.DLL" name one module.
    std::u16string path;
    // The module's resources; registering the same path again replaces this table, while the
    // record, and so the HINSTANCE, stays the same.
    plat::ui::ResourceTable table;
};

namespace plat::ui {
namespace {

// Every registered module sits behind one mutex. Records are held through unique_ptr, so their
// addresses do not move when the vector grows, and those addresses are the HINSTANCE values.
struct Modules {
    std::mutex lock;
    std::vector<std::unique_ptr<ResourceModule>> modules;
};

Modules& TheModules()
{
    // Allocated once and never freed, so lookups made while other statics are being destroyed at
    // exit still find a live table.
    static Modules* modules = new Modules;
    return *modules;
}

// Folds only ASCII A to Z; every other character, accented letters included, compares as it is.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Equal length and equal after Lower on each pair: u"Res.DLL" matches u"res.dll" but not
// u"res.dl".
bool SamePath(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return Lower(x) == Lower(y);
           });
}

// Modules are never removed, so a table entry stays valid once found.
ResourceModule* Live(HINSTANCE module)
{
    Modules& all = TheModules();
    std::lock_guard<std::mutex> hold(all.lock);
    // A linear scan that compares each record's address with the handle. A value never returned by
    // RegisterResourceModule matches nothing and gives null.
    for (auto& m : all.modules) {
        if (reinterpret_cast<HINSTANCE>(m.get()) == module)
            return m.get();
    }
    return nullptr;
}

// Searches a list of (id, value) pairs and returns the value of the first entry whose id matches,
// so with duplicate ids the earlier entry wins. The typed null keeps one return type on both
// paths.
template <class List, class Key>
auto* FindIn(List& list, Key id)
{
    for (auto& entry : list) {
        if (entry.first == id)
            return &entry.second;
    }
    return static_cast<decltype(&list.front().second)>(nullptr);
}

// A record of a list of records that carry their own id (dialogs, menus).
template <class List>
auto* FindRecord(List& list, UINT id)
{
    // Same first-match rule as FindIn, but here the id is a field of the record itself.
    for (auto& record : list) {
        if (record.id == id)
            return &record;
    }
    return static_cast<decltype(&list.front())>(nullptr);
}

// Common base of the builders. Every item gets WS_CHILD and WS_VISIBLE added to the style it asks
// for, and a null text becomes empty, so GroupBox(nullptr, ...) makes a box with an empty title.
DialogItem Item(std::u16string className, const char* text, int id, DWORD style, int x, int y, int cx, int cy)
{
    DialogItem item;
    item.className = std::move(className);
    item.text = text ? text : "";
    item.id = id;
    item.style = WS_CHILD | WS_VISIBLE | style;
    item.x = x;
    item.y = y;
    item.cx = cx;
    item.cy = cy;
    return item;
}

} // namespace

// Builders shaped like resource-script statements. Each passes its class and its button or static
// style to Item, and the caller's extra style bits are OR-ed on top.
DialogItem PushButton(const char* text, int id, int x, int y, int cx, int cy, DWORD style)
{
    return Item(WC_BUTTONW, text, id, BS_PUSHBUTTON | style, x, y, cx, cy);
}

DialogItem DefPushButton(const char* text, int id, int x, int y, int cx, int cy, DWORD style)
{
    return Item(WC_BUTTONW, text, id, BS_DEFPUSHBUTTON | style, x, y, cx, cy);
}

DialogItem OwnerDrawButton(int id, int x, int y, int cx, int cy, DWORD style)
{
    return Item(WC_BUTTONW, "", id, BS_OWNERDRAW | style, x, y, cx, cy);
}

DialogItem AutoCheckBox(const char* text, int id, int x, int y, int cx, int cy, DWORD style)
{
    return Item(WC_BUTTONW, text, id, BS_AUTOCHECKBOX | style, x, y, cx, cy);
}

DialogItem AutoRadioButton(const char* text, int id, int x, int y, int cx, int cy, DWORD style)
{
    return Item(WC_BUTTONW, text, id, BS_AUTORADIOBUTTON | style, x, y, cx, cy);
}

DialogItem GroupBox(const char* text, int id, int x, int y, int cx, int cy, DWORD style)
{
    return Item(WC_BUTTONW, text, id, BS_GROUPBOX | style, x, y, cx, cy);
}

DialogItem LText(const char* text, int id, int x, int y, int cx, int cy, DWORD style)
{
    return Item(WC_STATICW, text, id, SS_LEFT | style, x, y, cx, cy);
}

DialogItem EditText(int id, int x, int y, int cx, int cy, DWORD style)
{
    // An edit control starts with no text and gets the sunken client edge through exStyle.
    DialogItem item = Item(WC_EDITW, "", id, style, x, y, cx, cy);
    item.exStyle = WS_EX_CLIENTEDGE;
    return item;
}

DialogItem ComboBox(int id, int x, int y, int cx, int cy, DWORD style, std::vector<std::string> items)
{
    DialogItem item = Item(WC_COMBOBOXW, "", id, style, x, y, cx, cy);
    // The strings are stored on the item, so the code that builds the combo box can add them.
    item.listItems = std::move(items);
    return item;
}

DialogItem Control(const char* text, int id, const char16_t* className, DWORD style, int x, int y, int cx, int cy,
                   DWORD exStyle)
{
    // The general form: the caller names the class and gives the full style, and exStyle is kept
    // exactly as given.
    DialogItem item = Item(className, text, id, style, x, y, cx, cy);
    item.exStyle = exStyle;
    return item;
}

Picture MakePlaceholderPicture(int width, int height, COLORREF background, COLORREF ink, unsigned seed)
{
    Picture picture;
    // Sizes below one are raised to one, so the pixel buffer is never empty; a 0×5 request gives
    // 1×5.
    picture.width = std::max(width, 1);
    picture.height = std::max(height, 1);
    picture.pixels.assign(static_cast<size_t>(picture.width) * picture.height, background);
    auto set = [&](int x, int y, COLORREF c) {
        if (x >= 0 && y >= 0 && x < picture.width && y < picture.height)
            picture.pixels[static_cast<size_t>(y) * picture.width + x] = c;
    };
    // The frame is inset by an eighth of the shorter side, and by at least 2. For 32×24 that is 3;
    // for 8×8 it is 2.
    const int inset = std::max(2, std::min(picture.width, picture.height) / 8);
    // The panel colour blends the ink, one quarter, with white, three quarters, per channel as (c
    // + 765) / 4. An ink channel of 0 gives 191; a channel of 255 stays 255.
    const COLORREF panel = RGB(static_cast<BYTE>((GetRValue(ink) + 255 * 3) / 4), static_cast<BYTE>((GetGValue(ink) + 255 * 3) / 4),
                               static_cast<BYTE>((GetBValue(ink) + 255 * 3) / 4));
    for (int y = inset; y < picture.height - inset; ++y) {
        for (int x = inset; x < picture.width - inset; ++x) {
            // A one-pixel frame in ink along the inset rectangle; the panel colour fills the
            // inside.
            const bool edge = y == inset || y == picture.height - inset - 1 || x == inset || x == picture.width - inset - 1;
            // Diagonal stripes in ink. With seed 0, every fifth diagonal (x + y divisible by 5) is
            // drawn; with seed 3 the period is 8 and the lines shift by 3. Different seeds
            // therefore give visibly different placeholders.
            const bool stripe = ((x + y + static_cast<int>(seed)) % (5 + static_cast<int>(seed % 4))) == 0;
            set(x, y, edge || stripe ? ink : panel);
        }
    }
    return picture;
}

HINSTANCE RegisterResourceModule(std::u16string modulePath, ResourceTable table)
{
    Modules& all = TheModules();
    std::lock_guard<std::mutex> hold(all.lock);
    for (auto& m : all.modules) {
        // A path already known keeps its record and its handle, and only its table is replaced.
        // Handles given out earlier still refer to this module.
        if (SamePath(m->path, modulePath)) {
            m->table = std::move(table);
            return reinterpret_cast<HINSTANCE>(m.get());
        }
    }
    auto module = std::make_unique<ResourceModule>();
    module->path = std::move(modulePath);
    module->table = std::move(table);
    all.modules.push_back(std::move(module));
    // New modules are appended. The returned handle is the record's address, which Live later
    // matches.
    return reinterpret_cast<HINSTANCE>(all.modules.back().get());
}

HINSTANCE FindResourceModule(std::u16string_view modulePath)
{
    Modules& all = TheModules();
    std::lock_guard<std::mutex> hold(all.lock);
    // Looks the path up without registering it; gives null when no module has this path.
    for (auto& m : all.modules) {
        if (SamePath(m->path, modulePath))
            return reinterpret_cast<HINSTANCE>(m.get());
    }
    return nullptr;
}

std::u16string ResourceModulePath(HINSTANCE module)
{
    ResourceModule* m = Live(module);
    // An unknown handle gives an empty path instead of failing.
    return m ? m->path : std::u16string();
}

const DialogTemplate* FindDialogTemplate(HINSTANCE module, UINT id)
{
    ResourceModule* m = Live(module);
    return m ? FindRecord(m->table.dialogs, id) : nullptr;
}

const std::string* FindString(HINSTANCE module, UINT id)
{
    ResourceModule* m = Live(module);
    return m ? FindIn(m->table.strings, id) : nullptr;
}

const Picture* FindBitmap(HINSTANCE module, UINT id)
{
    ResourceModule* m = Live(module);
    return m ? FindIn(m->table.bitmaps, id) : nullptr;
}

const Picture* FindIconPicture(HINSTANCE module, UINT id)
{
    ResourceModule* m = Live(module);
    return m ? FindIn(m->table.icons, id) : nullptr;
}

const MenuTemplate* FindMenuTemplate(HINSTANCE module, UINT id)
{
    ResourceModule* m = Live(module);
    return m ? FindRecord(m->table.menus, id) : nullptr;
}

const std::string* FindData(HINSTANCE module, std::string_view type, UINT id)
{
    ResourceModule* m = Live(module);
    if (!m)
        return nullptr;
    // The id must match exactly and the type name matches case-insensitively for ASCII, so
    // "RCDATA" and "rcdata" are the same type. The first match is returned.
    for (const DataResource& d : m->table.data) {
        if (d.id == id && d.type.size() == type.size() &&
            std::equal(type.begin(), type.end(), d.type.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return &d.bytes;
    }
    return nullptr;
}

} // namespace plat::ui

using namespace plat::ui;

int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int capacity)
{
    // The string is looked up before the buffer is checked. A null buffer, or a capacity of zero
    // or less, then returns 0 without setting the error.
    const std::string* text = FindString(module, id);
    if (!buffer || capacity <= 0)
        return 0;
    buffer[0] = 0;
    if (!text) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // The capacity counts the terminator. "Cancel" into capacity 4 copies "Can" and returns 3, and
    // the result is always terminated.
    const size_t n = std::min<size_t>(text->size(), static_cast<size_t>(capacity - 1));
    text->copy(buffer, n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int capacity)
{
    const std::string* text = FindString(module, id);
    if (!buffer || capacity <= 0)
        return 0;
    buffer[0] = 0;
    if (!text) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // Stored strings are UTF-8. The count and the truncation are in UTF-16 units, so a character
    // outside the Basic Multilingual Plane takes two places of the capacity.
    const std::u16string wide = plat::Utf8ToUtf16(*text);
    const size_t n = std::min<size_t>(wide.size(), static_cast<size_t>(capacity - 1));
    wide.copy(buffer, n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

HBITMAP LoadBitmapW(HINSTANCE module, UINT id)
{
    const Picture* picture = FindBitmap(module, id);
    if (!picture) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Each call converts the stored picture anew through BitmapFromPicture.
    return detail::BitmapFromPicture(*picture);
}

HICON LoadIconW(HINSTANCE module, UINT id)
{
    const Picture* picture = FindIconPicture(module, id);
    if (!picture) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return detail::IconFromPicture(*picture);
}

// Icons made by LoadIconW are released through DeleteObject, the same call used for the layer's
// GDI objects.
BOOL DestroyIcon(HICON icon) { return DeleteObject(icon); }
