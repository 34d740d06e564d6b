// The tooltip control: tools by window, texts given or asked from the owner
// with TTN_GETDISPINFOW when Qt reports a hover. Qt finds the hover itself,
// so relayed mouse messages (TTM_RELAYEVENT) are not needed.
#include "Platform/Ui/src/Controls.h"

#include <QHelpEvent>
#include <QToolTip>

namespace plat::ui::detail {
namespace {

// Installed on each tool's widget and parented to it, so it is deleted with that widget. It
// answers Qt's tooltip event by asking the tooltip control for the text. The control is looked up
// by handle on every event, so a tooltip window that is gone is simply ignored.
class HoverEvents : public QObject {
public:
    HoverEvents(HWND tooltip, HWND tool) : tooltip_(tooltip), tool_(tool) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::ToolTip)
            return false;
        auto* tip = ControlOf<ToolTipControl>(tooltip_);
        if (!tip)
            return false;
        const std::optional<QString> text = tip->TextFor(tool_);
        auto* help = static_cast<QHelpEvent*>(event);
        if (text && !text->trimmed().isEmpty())
            QToolTip::showText(help->globalPos(), *text);
        else
            QToolTip::hideText();
        // The event is consumed either way, so the widget's own Qt tooltip never shows in place of
        // the tool's text.
        return true;
    }

private:
    HWND tooltip_;
    HWND tool_;
};

} // namespace

QWidget* ToolTipControl::Create(Window& window, QWidget*)
{
    window_ = &window;
    return new QWidget;   // never shown: Qt draws the tips
}

void ToolTipControl::Destroying(Window&)
{
    // Removes and deletes the hover filters on the widgets of every tool that is still alive, so a
    // later hover on those widgets does not reach this control.
    for (const Tool& tool : tools_) {
        if (Window* w = Find(tool.window); w && w->widget) {
            for (QObject* child : w->widget->children()) {
                if (auto* hover = dynamic_cast<HoverEvents*>(child)) {
                    w->widget->removeEventFilter(hover);
                    hover->deleteLater();
                }
            }
        }
    }
    tools_.clear();
}

std::optional<QString> ToolTipControl::TextFor(HWND toolWindow)
{
    for (const Tool& tool : tools_) {
        if (tool.window != toolWindow)
            continue;
        // While deactivated, gives an empty text rather than nullopt, so the hover hides the tip.
        if (!active_)
            return QString();
        if (!tool.callback)
            return tool.text;
        // A callback tool asks its owner through TTN_GETDISPINFOW, with idFrom set to the tool
        // window as TTF_IDISHWND implies. The owner may point lpszText at its own string or fill
        // szText instead.
        NMTTDISPINFOW info{};
        info.hdr.hwndFrom = window_->handle;
        info.hdr.idFrom = reinterpret_cast<UINT_PTR>(tool.window);
        info.hdr.code = TTN_GETDISPINFOW;
        info.uFlags = tool.flags;
        SendMessageW(tool.owner, WM_NOTIFY, info.hdr.idFrom, reinterpret_cast<LPARAM>(&info));
        if (info.lpszText && info.lpszText != LPSTR_TEXTCALLBACKW)
            return FromUtf16(info.lpszText);
        return FromUtf16(info.szText);
    }
    // A window that is not a tool gives nullopt, for example after TTM_DELTOOLW, and the hover
    // then hides any tip.
    return std::nullopt;
}

bool ToolTipControl::Handle(Window& window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    switch (message) {
    case TTM_ADDTOOLW: {
        auto* info = reinterpret_cast<const TOOLINFOW*>(lParam);
        result = FALSE;
        // Only tools identified by window (TTF_IDISHWND) are supported. Other tools, and tools
        // whose window has no widget, are refused with FALSE.
        if (!info || !(info->uFlags & TTF_IDISHWND))
            return true;
        Tool tool;
        tool.owner = info->hwnd;
        tool.window = reinterpret_cast<HWND>(info->uId);
        tool.flags = info->uFlags;
        tool.callback = info->lpszText == LPSTR_TEXTCALLBACKW;
        if (!tool.callback && info->lpszText)
            tool.text = FromUtf16(info->lpszText);
        Window* target = Find(tool.window);
        if (!target || !target->widget)
            return true;
        auto* hover = new HoverEvents(window.handle, tool.window);
        hover->setParent(target->widget);
        target->widget->installEventFilter(hover);
        tools_.push_back(tool);
        result = TRUE;
        return true;
    }
    case TTM_DELTOOLW: {
        auto* info = reinterpret_cast<const TOOLINFOW*>(lParam);
        if (info)
            std::erase_if(tools_, [&](const Tool& t) { return t.window == reinterpret_cast<HWND>(info->uId); });
        return true;
    }
    case TTM_ACTIVATE: active_ = wParam != 0; return true;
    case TTM_GETTOOLCOUNT: result = static_cast<LRESULT>(tools_.size()); return true;
    // Accepted and ignored, since Qt decides tip width, delays and hover detection itself.
    case TTM_SETMAXTIPWIDTH:
    case TTM_SETDELAYTIME:
    case TTM_RELAYEVENT:
        result = 0;
        return true;
    default: return false;
    }
}

} // namespace plat::ui::detail
