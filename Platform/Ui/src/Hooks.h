// Inside the layer: the hooks through which tests answer what would block
// for a person (message boxes, popup menus, the save dialog) and see modal
// loops start. Set and read from any thread.
#pragma once

#include "Platform/Ui/Resources.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plat::ui::detail {

struct MessageBoxInfo {
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;
    UINT type = 0;
    bool fromOtherThread = false;
};
// Answers a shown box (runs on the GUI thread).
using MessageBoxHook = std::function<int(HWND box, const MessageBoxInfo&)>;

struct PopupInfo {
    std::vector<std::u16string> texts;
    std::vector<UINT> ids;
    std::vector<bool> grayed;
    POINT at{};
};
using PopupHook = std::function<UINT(const PopupInfo&)>;

struct SaveInfo {
    std::u16string title;
    std::u16string initialDirectory;
    std::vector<std::u16string> filter;
    std::u16string defaultExtension;
    DWORD flags = 0;
};
using SaveHook = std::function<std::optional<std::u16string>(const SaveInfo&)>;

// One look at the pointer and the keys during a drag: the window under
// the pointer, the point on the screen, MK_* buttons and modifiers, and
// whether Escape was pressed. nullopt ends the drag as Escape would.
struct DragState {
    HWND window = nullptr;
    POINT screen{};
    DWORD keyState = 0;
    bool escape = false;
};
using DragHook = std::function<std::optional<DragState>()>;

// Called on the GUI thread when a modal loop starts, with its window.
using ModalHook = std::function<void(HWND modal)>;

void SetMessageBoxHook(MessageBoxHook hook);
MessageBoxHook GetMessageBoxHook();
void SetPopupHook(PopupHook hook);
PopupHook GetPopupHook();
void SetSaveHook(SaveHook hook);
SaveHook GetSaveHook();
void SetDragHook(DragHook hook);
DragHook GetDragHook();
void SetModalHook(ModalHook hook);
ModalHook GetModalHook();

// Runs a modal loop for a shown or hidden dialog window until EndDialog or
// its destruction; the owner is disabled meanwhile. The EndDialog result.
INT_PTR RunModalLoop(HWND dialog);

// Creates a dialog window from a template without sending WM_INITDIALOG;
// `hidden` keeps it hidden whatever the template says.
HWND CreateDialogWindow(HINSTANCE module, const plat::ui::DialogTemplate& dialogTemplate, HWND parent,
                        WNDPROC proc, DLGPROC dialogProc, void* object, bool hidden);
// Sends WM_INITDIALOG and puts the focus where Windows puts it.
void InitDialog(HWND dialog, LPARAM param);

} // namespace plat::ui::detail
