/*
 * Shows real push buttons in place of HTML button inputs inside a QTextBrowser page. While a page
 * is built, each element that IsPageButton accepts goes through ReplaceWithRoom: it becomes an img
 * of the button's size whose src names its slot, and RoomPicture draws these as a transparent
 * pixel. BeginPage resets the slot count, and EndPage removes buttons the page no longer needs.
 * Place then finds each room in the laid-out text and moves button n over it, running again on
 * scrolling and on layout changes. Buttons are reused by slot across pages, and a click passes the
 * element's id to the callback.
 */
#include "Platform/Ui/src/PageButtons.h"

#include "Platform/Ui/src/Window.h"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextLayout>

namespace plat::ui::detail {
namespace {

const QString kRoomScheme = QStringLiteral("pbbutton");

// Index 3 gives "pbbutton:3"; Place reads the number back after the colon.
QString RoomName(size_t index) { return kRoomScheme + QLatin1Char(':') + QString::number(index); }

// The width the element's style asks for ("width: 72px"), or 0.
int StyledWidth(const html::Node& element)
{
    const std::u16string* style = element.Attribute(u"style");
    if (!style)
        return 0;
    // The width must start the style or follow a semicolon, so "max-width" does not match. Only 1
    // to 4 digits of px count, so "width: 50%" gives 0 and "color:red; WIDTH: 72px" gives 72.
    static const QRegularExpression width(QStringLiteral("(?:^|;)\\s*width\\s*:\\s*(\\d{1,4})\\s*px"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = width.match(FromUtf16(*style));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

} // namespace

// Only input elements whose type, trimmed and in any case, is button, submit or reset. An input
// without a type is not a page button.
bool IsPageButton(const html::Node& element)
{
    if (element.name != u"input")
        return false;
    const std::u16string* type = element.Attribute(u"type");
    const QString kind = type ? FromUtf16(*type).trimmed().toLower() : QString();
    return kind == QStringLiteral("button") || kind == QStringLiteral("submit") || kind == QStringLiteral("reset");
}

// Buttons are viewport children placed in viewport coordinates, so every scroll must move them.
// The queued connection runs Place after the layout has finished.
PageButtons::PageButtons(QTextBrowser* view, ClickElement click) : view_(view), click_(std::move(click))
{
    auto place = [this] { Place(); };
    QObject::connect(view->verticalScrollBar(), &QScrollBar::valueChanged, view, place);
    QObject::connect(view->horizontalScrollBar(), &QScrollBar::valueChanged, view, place);
    // A new layout (a wider view, a page changed) moves the room; the
    // buttons follow once the layout is done.
    QObject::connect(view->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, view,
                     place, Qt::QueuedConnection);
}

void PageButtons::BeginPage() { count_ = 0; }

// Calls must come between BeginPage and EndPage, and each takes the next slot. The width comes
// from the style when given, otherwise from the size hint; the height is always the hint's. The
// img keeps that size so the layout leaves room for the button.
void PageButtons::ReplaceWithRoom(html::Node& element)
{
    const size_t index = count_++;
    QPushButton* button = ButtonAt(index);
    const std::u16string* id = element.Attribute(u"id");
    const std::u16string* value = element.Attribute(u"value");
    ids_[index] = id ? *id : std::u16string();
    button->setProperty(kPageButtonElementProperty, FromUtf16(ids_[index]));
    button->setText(value ? FromUtf16(*value) : QString());
    const int width = StyledWidth(element);
    const QSize hint = button->sizeHint();
    sizes_[index] = QSize(width > 0 ? width : hint.width(), hint.height());

    element.name = u"img";
    element.attributes.clear();
    element.children.clear();
    element.SetAttribute(u"src", ToUtf16(RoomName(index)));
    element.SetAttribute(u"width", ToUtf16(QString::number(sizes_[index].width())));
    element.SetAttribute(u"height", ToUtf16(QString::number(sizes_[index].height())));
}

void PageButtons::EndPage()
{
    // A button may be the one whose click rendered the page: it goes later.
    for (size_t i = count_; i < buttons_.size(); ++i) {
        if (buttons_[i]) {
            buttons_[i]->hide();
            buttons_[i]->setProperty(kPageButtonElementProperty, QVariant());
            buttons_[i]->deleteLater();
        }
    }
    // All three vectors are cut to this page's count together, so slot i stays valid in each.
    buttons_.resize(count_);
    ids_.resize(count_);
    sizes_.resize(count_);
    Place();
}

QPushButton* PageButtons::ButtonAt(size_t index)
{
    // The three vectors always grow together.
    if (index >= buttons_.size()) {
        buttons_.resize(index + 1);
        ids_.resize(index + 1);
        sizes_.resize(index + 1);
    }
    if (!buttons_[index]) {
        auto* button = new QPushButton(view_->viewport());
        button->setAutoDefault(false);
        // The lambda captures the slot rather than the id, so a reused button reports the current
        // page's id. The size check covers a click after the vectors have shrunk.
        QObject::connect(button, &QPushButton::clicked, button, [this, index] {
            if (index < ids_.size())
                click_(ids_[index]);
        });
        buttons_[index] = button;
    }
    return buttons_[index];
}

// For each room image, the button goes at the block's top-left plus the character's x on its line.
// Its bottom sits on the line's base line (y + ascent - height), shifted by the scroll offsets.
// Buttons whose room is not found are hidden.
void PageButtons::Place()
{
    if (!view_)
        return;
    QTextDocument* document = view_->document();
    const QPoint scrolled(view_->horizontalScrollBar()->value(), view_->verticalScrollBar()->value());
    std::vector<bool> placed(buttons_.size(), false);
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QString name = fragment.charFormat().toImageFormat().name();
            if (!fragment.charFormat().isImageFormat() || !name.startsWith(kRoomScheme + QLatin1Char(':')))
                continue;
            const size_t index = name.mid(kRoomScheme.size() + 1).toUInt();
            const int at = fragment.position() - block.position();
            const QTextLine line = block.layout()->lineForTextPosition(at);
            if (index >= buttons_.size() || !buttons_[index] || !line.isValid())
                continue;
            // The room is a picture on the line's base line.
            const QRectF blockRect = document->documentLayout()->blockBoundingRect(block);
            const QSize size = sizes_[index];
            const QPointF topLeft =
                blockRect.topLeft() + QPointF(line.cursorToX(at), line.y() + line.ascent() - size.height());
            buttons_[index]->setGeometry(QRect(topLeft.toPoint() - scrolled, size));
            buttons_[index]->show();
            placed[index] = true;
        }
    }
    for (size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i] && !placed[i])
            buttons_[i]->hide();
}

// Other schemes get a null QVariant. A room gets a 1 x 1 transparent image, which the img width
// and height then size.
QVariant PageButtons::RoomPicture(const QUrl& url)
{
    if (url.scheme() != kRoomScheme)
        return QVariant();
    QImage room(1, 1, QImage::Format_ARGB32);
    room.fill(Qt::transparent);
    return room;
}

} // namespace plat::ui::detail
