// Message boxes: a small dialog of the layer's own (icon, text, the buttons
// of the type), run modally on the GUI thread or answered by the test hook.
// A box asked for on another thread is carried to the GUI thread while the
// asking thread waits.
#include "Platform/Ui/src/Application.h"
#include "Platform/Ui/src/Hooks.h"
#include "Platform/Ui/src/Window.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QStyle>

namespace plat::ui::detail {
namespace {

// One button of a box: the command id the dialog ends with when it is pressed, and its label as a
// UTF-16 string literal, so the lists below can be returned by value with nothing to free.
struct ButtonSpec {
    int id;
    const char16_t* text;
};

// The type's low bits pick the buttons. Any value not matched here, MB_OK included, gets a single
// OK button. The order of the list is both the left-to-right layout order and the index that the
// default-button bits select.
std::vector<ButtonSpec> ButtonsOf(UINT type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
    case MB_YESNOCANCEL: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}};
    case MB_YESNO: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}};
    default: return {{IDOK, u"OK"}};
    }
}

// SP_CustomBase stands for "no icon". CreateBox tests for it to leave out the icon column and its
// margin.
QStyle::StandardPixmap IconOf(UINT type)
{
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND: return QStyle::SP_MessageBoxCritical;
    case MB_ICONQUESTION: return QStyle::SP_MessageBoxQuestion;
    case MB_ICONEXCLAMATION: return QStyle::SP_MessageBoxWarning;
    case MB_ICONINFORMATION: return QStyle::SP_MessageBoxInformation;
    default: return QStyle::SP_CustomBase;
    }
}

// A WM_COMMAND whose id belongs to one of the box's buttons ends the modal loop, and that id
// becomes the answer. All other messages get default dialog handling.
LRESULT MessageBoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COMMAND) {
        const int id = LOWORD(static_cast<DWORD>(wParam));
        if (GetDlgItem(box, id)) {
            EndDialog(box, id);
            return 0;
        }
        // Escape without a Cancel button: an OK-only box answers IDOK.
        if (id == IDCANCEL && GetDlgItem(box, IDOK) && !GetDlgItem(box, IDNO))
            EndDialog(box, IDOK);
        // Other ids are swallowed so the box stays open. This includes IDCANCEL on a Yes/No box,
        // which has neither IDOK nor a Cancel button.
        return 0;
    }
    return DefDlgProcW(box, message, wParam, lParam);
}

// The layout puts the icon at the top left, the wrapped text to its right and the buttons centred
// in one row along the bottom. Example with no icon, text 200 wide and two buttons: buttonsWidth =
// 2*75 + 7 = 157, and width = max(12 + 200 + 12 + 8, 157 + 24) = 232.
HWND CreateBox(const MessageBoxInfo& info)
{
    constexpr int kMargin = 12;
    constexpr int kIcon = 32;
    constexpr int kButtonWidth = 75;
    constexpr int kButtonHeight = 23;
    constexpr int kGap = 7;
    const QString text = FromUtf16(info.text);
    const QFontMetrics metrics(DialogFont());
    // Only the width is really bounded. Text wraps at 380 pixels, and the 2000-pixel height just
    // leaves room for long messages.
    const QRect textRect = metrics.boundingRect(QRect(0, 0, 380, 2000), Qt::TextWordWrap, text);
    const bool hasIcon = IconOf(info.type) != QStyle::SP_CustomBase;
    const auto buttons = ButtonsOf(info.type);
    const int textLeft = kMargin + (hasIcon ? kIcon + kMargin : 0);
    const int buttonsWidth = static_cast<int>(buttons.size()) * kButtonWidth + static_cast<int>(buttons.size() - 1) * kGap;
    // The extra 8 matches the label width of textRect.width() + 8 given below, so the label never
    // overhangs the right margin.
    const int width = std::max(textLeft + textRect.width() + kMargin + 8, buttonsWidth + 2 * kMargin);
    // With an icon the text area is at least 32 high, so one short line is centred against the
    // icon by the label's y offset.
    const int textHeight = std::max(textRect.height(), hasIcon ? kIcon : 0);
    const int height = kMargin + textHeight + kMargin + kButtonHeight + kMargin;

    const HWND box = CreateWindowObject(0, u"#32770", FromUtf16(info.caption), WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                        QRect(0, 0, width, height), info.owner, 0, nullptr);
    // The box is marked as a dialog and routed through MessageBoxProc so that button commands end
    // it. Its fixed size keeps the layout computed above.
    Window* window = Find(box);
    window->isDialog = true;
    window->proc = &MessageBoxProc;
    window->widget->setFixedSize(width, height);
    if (hasIcon) {
        auto* icon = new QLabel(window->widget);
        icon->setPixmap(QApplication::style()->standardIcon(IconOf(info.type)).pixmap(kIcon, kIcon));
        icon->setGeometry(kMargin, kMargin, kIcon, kIcon);
    }
    const HWND label = CreateWindowObject(0, u"Static", text, WS_CHILD | WS_VISIBLE,
                                          QRect(textLeft, kMargin + (textHeight - textRect.height()) / 2,
                                                textRect.width() + 8, textRect.height()),
                                          box, IDC_STATIC, nullptr);
    (void)label;
    // The default-button bits shifted down by 8 become an index: MB_DEFBUTTON2 gives 1. The index
    // is clamped to the last button, so MB_DEFBUTTON3 on an OK/Cancel box picks Cancel. The result
    // is never negative, so exactly one button becomes the default.
    const int defaultIndex = std::min<int>(static_cast<int>((info.type & MB_DEFMASK) >> 8), static_cast<int>(buttons.size()) - 1);
    // For example, width 232 and buttonsWidth 157 start the row at x = 37.
    int x = (width - buttonsWidth) / 2;
    const int y = height - kMargin - kButtonHeight;
    HWND focus = nullptr;
    for (size_t i = 0; i < buttons.size(); ++i) {
        const bool isDefault = static_cast<int>(i) == defaultIndex;
        const HWND button = CreateWindowObject(0, u"Button", FromUtf16(buttons[i].text),
                                               WS_CHILD | WS_VISIBLE | WS_TABSTOP | (isDefault ? 0x1u : 0x0u),
                                               QRect(x, y, kButtonWidth, kButtonHeight), box, buttons[i].id, nullptr);
        if (isDefault) {
            // The default button's id is stored on the window and the button gets the focus once
            // the box is shown.
            window->defaultId = buttons[i].id;
            focus = button;
        }
        x += kButtonWidth + kGap;
    }
    ShowWindow(box, SW_SHOW);
    SetFocus(focus);
    return box;
}

// With a test hook installed, the hook gives the answer instead of the modal loop. The box is
// still built and destroyed, so the hook can inspect it.
int ShowBox(const MessageBoxInfo& info)
{
    const HWND box = CreateBox(info);
    int answer = IDCANCEL;
    if (MessageBoxHook hook = GetMessageBoxHook())
        answer = hook(box, info);
    else
        answer = static_cast<int>(RunModalLoop(box));
    DestroyWindow(box);
    return answer;
}

} // namespace
} // namespace plat::ui::detail

using namespace plat::ui;
using namespace plat::ui::detail;

// An owner that is not a live window becomes null. Null text becomes empty and a null caption
// becomes "Error". The lambda captures info and answer by reference, so the call has to finish
// before this function returns.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    EnsureApplication();
    MessageBoxInfo info;
    info.owner = IsWindow(owner) ? owner : nullptr;
    info.text = text ? text : u"";
    info.caption = caption ? caption : u"Error";
    info.type = type;
    info.fromOtherThread = !IsGuiThread();
    int answer = IDCANCEL;
    RunOnGuiThread([&] { answer = ShowBox(info); });
    return answer;
}

// The converted strings live until MessageBoxW returns, so the pointers passed to it stay valid
// for the whole box.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    const std::u16string wideText = ToUtf16(FromUtf8(text ? text : ""));
    const std::u16string wideCaption = ToUtf16(FromUtf8(caption ? caption : "Error"));
    return MessageBoxW(owner, wideText.c_str(), wideCaption.c_str(), type);
}

// The type is ignored, no sound is made, and success is always reported.
int MessageBeep(UINT) { return TRUE; }
