// Inside the layer: the light browser's push buttons. Rich text cannot show
// a page's buttons, so the rendered page keeps room for each one (a picture
// of the button's size) and a push button lies over that room on the view,
// moved whenever the text is laid out anew or scrolled. Clicking it clicks
// the page's element.
#pragma once

#include "Platform/Ui/src/Html.h"

#include <QPointer>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QTextBrowser>
#include <QUrl>

#include <functional>
#include <string>
#include <vector>

namespace plat::ui::detail {

// An input element of type button, submit or reset.
bool IsPageButton(const html::Node& element);

// The property of a page's push button that names its element's id.
inline constexpr const char* kPageButtonElementProperty = "pbElementId";

class PageButtons {
public:
    using ClickElement = std::function<void(const std::u16string& id)>;
    PageButtons(QTextBrowser* view, ClickElement click);
    PageButtons(const PageButtons&) = delete;
    PageButtons& operator=(const PageButtons&) = delete;

    // Rendering a page: each button element in page order becomes the room
    // for a push button (the elements of a copy of the page are replaced).
    void BeginPage();
    void ReplaceWithRoom(html::Node& element);
    // After the page is set on the view: buttons beyond the page's go, the
    // others lie over their room.
    void EndPage();
    // Moves each button over its room in the text as it is laid out now.
    void Place();

    // The picture that keeps a button's room (transparent), for the view's
    // resource lookup; null for other addresses.
    static QVariant RoomPicture(const QUrl& url);

private:
    QPushButton* ButtonAt(size_t index);

    QPointer<QTextBrowser> view_;
    ClickElement click_;
    std::vector<QPointer<QPushButton>> buttons_;
    std::vector<std::u16string> ids_;
    std::vector<QSize> sizes_;
    size_t count_ = 0;   // buttons of the page being rendered
};

} // namespace plat::ui::detail
