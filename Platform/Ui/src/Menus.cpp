// Popup menus from resource tables over QMenu, and the save dialog over
// QFileDialog; both answered by the test hooks when they are set.
#include "Platform/Ui/Menus.h"

#include "Platform/Base/LastError.h"

#include "Platform/Ui/src/Application.h"
#include "Platform/Ui/src/Hooks.h"
#include "Platform/Ui/src/Window.h"

#include <QFileDialog>
#include <QMenu>

#include <memory>
#include <mutex>
#include <set>

// One menu: an ordered list of entries, each a command with an id, a separator, or a popup that
// points to another menu by handle.
struct HMENU__ {
    struct Entry {
        std::u16string text;
        UINT id = 0;
        UINT flags = 0;
        // Set only on entries with MF_POPUP; DestroyMenu frees it together with its parent.
        HMENU popup = nullptr;
    };
    std::vector<Entry> entries;
};

namespace plat::ui::detail {
namespace {

// Guards only the registry of live handles; menu contents are read and changed without it.
std::mutex gMenuLock;
std::set<HMENU>& LiveMenus()
{
    // Allocated once and never destroyed, so calls made while other statics are torn down still
    // find it.
    static auto* live = new std::set<HMENU>;
    return *live;
}

// A handle counts as a menu only while it is in the registry. Each function below that takes a
// menu handle checks it here first.
bool IsMenu(HMENU menu)
{
    std::lock_guard<std::mutex> hold(gMenuLock);
    return LiveMenus().count(menu) != 0;
}

HMENU NewMenu()
{
    auto* menu = new HMENU__;
    std::lock_guard<std::mutex> hold(gMenuLock);
    LiveMenus().insert(menu);
    return menu;
}

// Builds the tree recursively from a resource template. An item with sub-items becomes a popup
// with its own handle, and an item with neither text nor id becomes a separator.
HMENU Build(const std::vector<MenuItem>& items)
{
    HMENU menu = NewMenu();
    for (const MenuItem& item : items) {
        HMENU__::Entry entry;
        entry.text = ToUtf16(FromUtf8(item.text));
        entry.id = item.id;
        entry.flags = item.flags;
        if (!item.popup.empty()) {
            entry.popup = Build(item.popup);
            entry.flags |= MF_POPUP;
        } else if (item.text.empty() && item.id == 0) {
            entry.flags |= MF_SEPARATOR;
        }
        menu->entries.push_back(entry);
    }
    return menu;
}

// With MF_BYPOSITION only this menu's own entries are indexed. Otherwise the first command whose
// id matches is found depth first, descending into popups. Popup entries never match by id.
HMENU__::Entry* Locate(HMENU menu, UINT item, UINT flags)
{
    if (!IsMenu(menu))
        return nullptr;
    if (flags & MF_BYPOSITION)
        return item < menu->entries.size() ? &menu->entries[item] : nullptr;
    for (auto& entry : menu->entries) {
        if (!(entry.flags & MF_POPUP) && entry.id == item)
            return &entry;
        if (entry.popup) {
            if (HMENU__::Entry* inner = Locate(entry.popup, item, flags))
                return inner;
        }
    }
    return nullptr;
}

// Mirrors the menu into a QMenu. Triggering an enabled command writes its id into chosen, so
// chosen must outlive the exec call.
void Fill(QMenu& menu, HMENU source, UINT& chosen)
{
    for (const auto& entry : source->entries) {
        if (entry.flags & MF_SEPARATOR) {
            menu.addSeparator();
        } else if (entry.popup) {
            QMenu* sub = menu.addMenu(FromUtf16(entry.text));
            Fill(*sub, entry.popup, chosen);
        } else {
            QAction* action = menu.addAction(FromUtf16(entry.text));
            action->setEnabled(!(entry.flags & (MF_GRAYED | MF_DISABLED)));
            const UINT id = entry.id;
            QObject::connect(action, &QAction::triggered, &menu, [&chosen, id] { chosen = id; });
        }
    }
}

// Lists the commands and separators of the menu and its submenus, in order, as three parallel
// arrays for the test hook. Popup entries add no row of their own; a separator gives empty text
// and id 0.
void Flatten(HMENU menu, PopupInfo& info)
{
    for (const auto& entry : menu->entries) {
        if (entry.popup) {
            Flatten(entry.popup, info);
            continue;
        }
        info.texts.push_back(entry.flags & MF_SEPARATOR ? std::u16string() : entry.text);
        info.ids.push_back(entry.flags & MF_SEPARATOR ? 0 : entry.id);
        info.grayed.push_back((entry.flags & (MF_GRAYED | MF_DISABLED)) != 0);
    }
}

} // namespace
} // namespace plat::ui::detail

using namespace plat::ui;
using namespace plat::ui::detail;

// Each successful call builds a new tree that the caller later passes to DestroyMenu.
HMENU LoadMenuW(HINSTANCE module, UINT id)
{
    const MenuTemplate* t = FindMenuTemplate(module, id);
    if (!t) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return Build(t->items);
}

HMENU CreatePopupMenu() { return NewMenu(); }

// Destroys submenus first, recursively, then removes the handle from the registry before freeing
// it.
BOOL DestroyMenu(HMENU menu)
{
    if (!IsMenu(menu))
        return FALSE;
    for (auto& entry : menu->entries) {
        if (entry.popup)
            DestroyMenu(entry.popup);
    }
    {
        std::lock_guard<std::mutex> hold(gMenuLock);
        LiveMenus().erase(menu);
    }
    delete menu;
    return TRUE;
}

HMENU GetSubMenu(HMENU menu, int position)
{
    if (!IsMenu(menu) || position < 0 || static_cast<size_t>(position) >= menu->entries.size())
        return nullptr;
    // A command entry has no popup, so this returns null for it.
    return menu->entries[static_cast<size_t>(position)].popup;
}

int GetMenuItemCount(HMENU menu) { return IsMenu(menu) ? static_cast<int>(menu->entries.size()) : -1; }

UINT GetMenuItemID(HMENU menu, int position)
{
    if (!IsMenu(menu) || position < 0 || static_cast<size_t>(position) >= menu->entries.size())
        return static_cast<UINT>(-1);
    const auto& entry = menu->entries[static_cast<size_t>(position)];
    // A popup entry gives -1, as an out-of-range position does.
    return entry.popup ? static_cast<UINT>(-1) : entry.id;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags)
{
    HMENU__::Entry* entry = Locate(menu, item, flags);
    // Returns the whole flag word, or -1 when the item is not found.
    return entry ? entry->flags : static_cast<UINT>(-1);
}

int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int capacity, UINT flags)
{
    HMENU__::Entry* entry = Locate(menu, item, flags);
    if (!entry || !buffer || capacity <= 0)
        return 0;
    // Copies at most capacity-1 characters and terminates the buffer; the count excludes the
    // terminator.
    const size_t n = std::min<size_t>(entry->text.size(), static_cast<size_t>(capacity - 1));
    entry->text.copy(buffer, n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR idOrPopup, LPCWSTR text)
{
    if (!IsMenu(menu))
        return FALSE;
    HMENU__::Entry entry;
    entry.flags = flags;
    // A separator gets empty text whatever text is passed.
    entry.text = text && !(flags & MF_SEPARATOR) ? text : u"";
    if (flags & MF_POPUP)
        entry.popup = reinterpret_cast<HMENU>(idOrPopup);
    else
        entry.id = static_cast<UINT>(idOrPopup);
    menu->entries.push_back(entry);
    return TRUE;
}

BOOL ModifyMenuW(HMENU menu, UINT item, UINT flags, UINT_PTR newId, LPCWSTR text)
{
    HMENU__::Entry* entry = Locate(menu, item, flags);
    if (!entry)
        return FALSE;
    if (text && !(flags & MF_SEPARATOR))
        entry->text = text;
    const UINT keep = entry->flags & MF_POPUP;
    // The grayed, disabled, checked and separator bits are taken from the new flags, and MF_POPUP
    // is kept. A command takes newId as its id; a popup keeps its submenu unless newId is nonzero.
    entry->flags = (flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR)) | keep;
    if (flags & MF_POPUP) {
        if (newId)
            entry->popup = reinterpret_cast<HMENU>(newId);
        entry->flags |= MF_POPUP;
    } else if (!entry->popup) {
        entry->id = static_cast<UINT>(newId);
    }
    return TRUE;
}

UINT EnableMenuItem(HMENU menu, UINT item, UINT enable)
{
    // The enable argument doubles as the lookup flags, so MF_BYPOSITION in it selects by position.
    // Returns the old grayed and disabled bits, or -1 when not found.
    HMENU__::Entry* entry = Locate(menu, item, enable);
    if (!entry)
        return static_cast<UINT>(-1);
    const UINT previous = entry->flags & (MF_GRAYED | MF_DISABLED);
    entry->flags = (entry->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return previous;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, LPCRECT)
{
    if (!IsMenu(menu))
        return FALSE;
    UINT chosen = 0;
    // Blocks until the menu closes or the hook answers. With a hook set, no menu is shown; the
    // hook's return value becomes the chosen id.
    RunOnGuiThread([&] {
        if (PopupHook hook = GetPopupHook()) {
            PopupInfo info;
            info.at = POINT{x, y};
            Flatten(menu, info);
            chosen = hook(info);
            return;
        }
        QMenu popup;
        popup.setFont(DialogFont());
        Fill(popup, menu, chosen);
        popup.exec(QPoint(x, y));
    });
    // TPM_RETURNCMD returns the chosen id, 0 for none. Otherwise a nonzero choice is posted to a
    // live owner as WM_COMMAND.
    if (flags & TPM_RETURNCMD)
        return static_cast<BOOL>(chosen);
    if (chosen != 0 && IsWindow(owner))
        PostMessageW(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(chosen), 0), 0);
    return TRUE;
}

BOOL GetSaveFileNameW(OPENFILENAMEW* request)
{
    if (!request || !request->lpstrFile || request->nMaxFile == 0)
        return FALSE;
    SaveInfo info;
    info.title = request->lpstrTitle ? request->lpstrTitle : u"";
    info.initialDirectory = request->lpstrInitialDir ? request->lpstrInitialDir : u"";
    info.defaultExtension = request->lpstrDefExt ? request->lpstrDefExt : u"";
    info.flags = request->Flags;
    // The filter is a run of NUL-terminated strings ended by an empty one. Example:
    // "Text\0*.txt\0\0" gives two parts.
    for (LPCWSTR p = request->lpstrFilter; p && *p;) {
        std::u16string part(p);
        info.filter.push_back(part);
        p += part.size() + 1;
    }
    std::optional<std::u16string> chosen;
    RunOnGuiThread([&] {
        if (SaveHook hook = GetSaveHook()) {
            chosen = hook(info);
            return;
        }
        QStringList filters;
        // Parts pair up as description and pattern, and an odd last part is dropped. Example:
        // "Text" and "*.txt;*.log" give "Text (*.txt *.log)".
        for (size_t i = 0; i + 1 < info.filter.size(); i += 2)
            filters << FromUtf16(info.filter[i]) + QStringLiteral(" (") + FromUtf16(info.filter[i + 1]).replace(u';', u' ') + u')';
        QFileDialog dialog(nullptr, FromUtf16(info.title), FromUtf16(info.initialDirectory));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilters(filters);
        dialog.setDefaultSuffix(FromUtf16(info.defaultExtension));
        // Overwrite confirmation is asked only when OFN_OVERWRITEPROMPT is set.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, !(info.flags & OFN_OVERWRITEPROMPT));
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = ToUtf16(dialog.selectedFiles().front());
    });
    if (!chosen)
        return FALSE;
    std::u16string path = *chosen;
    // The default extension is added to a name without one.
    const size_t slash = path.find_last_of(u"/\\");
    const size_t dot = path.find_last_of(u'.');
    // With default extension txt, "C:\\a.b\\name" gains ".txt" because its only dot lies before
    // the last slash, while "name.log" is kept as it is.
    if (!info.defaultExtension.empty() && (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)))
        path += u"." + info.defaultExtension;
    // The path and its terminator must fit in nMaxFile; otherwise nothing is written and FALSE is
    // returned.
    if (path.size() + 1 > request->nMaxFile)
        return FALSE;
    path.copy(request->lpstrFile, path.size());
    request->lpstrFile[path.size()] = 0;
    const size_t name = path.find_last_of(u"/\\");
    request->nFileOffset = static_cast<WORD>(name == std::u16string::npos ? 0 : name + 1);
    const size_t ext = path.find_last_of(u'.');
    // Example: "C:\\d\\a.txt" gives nFileOffset 5 and nFileExtension 7. A name with no dot gets
    // the path length, which points at the terminator.
    request->nFileExtension = static_cast<WORD>(ext == std::u16string::npos || ext < request->nFileOffset ? path.size() : ext + 1);
    return TRUE;
}
