// The light browser (see Browser.h): a QTextBrowser showing the document
// model as rich text, pages from resources and over HTTP.
#include "Platform/Ui/Browser.h"

#include "Platform/Base/NetworkRoutes.h"
#include "Platform/Ui/src/Application.h"
#include "Platform/Ui/src/Html.h"
#include "Platform/Ui/src/PageButtons.h"
#include "Platform/Ui/src/Window.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QImage>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QResizeEvent>
#include <QNetworkReply>
#include <QTextBrowser>
#include <QUrl>

#include <map>

namespace plat::ui {
namespace detail {
namespace {

// At most 1 << 20 bytes (1 MiB) of an HTTP body are read; a longer page is cut at that length.
constexpr qint64 kMaxPage = 1 << 20;
// A picture's res:// address names a module by its file path, which may hold
// backslashes and a drive colon that QUrl rejects as a port; the rendered
// page carries it percent-encoded under this scheme instead.
const QString kPictureScheme = QStringLiteral("pbres");

// A res:// address split into module, type and id.
struct ResourceAddress {
    HINSTANCE module = nullptr;
    std::string type;
    UINT id = 0;
};

// Decimal digits only, at most nine, so the value stays below 10^9 and fits a 32-bit UINT. Empty
// text or any other character fails, and "0042" gives 42.
bool ParseId(std::u16string_view text, UINT& id)
{
    if (text.empty() || text.size() > 9)
        return false;
    id = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return false;
        id = id * 10 + static_cast<UINT>(c - u'0');
    }
    return true;
}

QString RenderedPictureSource(const std::u16string& source)
{
    if (source.rfind(u"res://", 0) != 0)
        return FromUtf16(source);
    return kPictureScheme + QLatin1Char(':') + QString::fromLatin1(QUrl::toPercentEncoding(FromUtf16(source)));
}

std::optional<ResourceAddress> ParseResource(std::u16string_view address)
{
    constexpr std::u16string_view kPrefix = u"res://";
    if (address.substr(0, kPrefix.size()) != kPrefix)
        return std::nullopt;
    std::u16string_view rest = address.substr(kPrefix.size());
    const size_t last = rest.find_last_of(u'/');
    ResourceAddress parsed;
    if (last == std::u16string_view::npos || !ParseId(rest.substr(last + 1), parsed.id))
        return std::nullopt;
    const std::u16string_view before = rest.substr(0, last);
    if ((parsed.module = FindResourceModule(before))) {
        parsed.type = "HTML";
        return parsed;
    }
    const size_t typeAt = before.find_last_of(u'/');
    if (typeAt == std::u16string_view::npos)
        return std::nullopt;
    parsed.module = FindResourceModule(before.substr(0, typeAt));
    parsed.type = ToUtf8(FromUtf16(before.substr(typeAt + 1)));
    return parsed.module ? std::optional<ResourceAddress>(parsed) : std::nullopt;
}

class View;

// Keeps the page as an html::Document, the model that every element call reads and changes. Each
// change renders a copy of it into the view again. generation_ counts navigations so that
// completions of a replaced navigation are dropped.
class LightBrowser : public Browser {
public:
    explicit LightBrowser(QWidget* host);
    ~LightBrowser() override;

    bool Navigate(std::u16string_view address) override;
    std::u16string LocationUrl() const override { return location_; }
    bool Busy() const override { return busy_; }
    int Advise(DocumentComplete handler) override
    {
        // Cookies start at 1 and only rise, so a cookie is not reused while the browser lives.
        handlers_[++nextCookie_] = std::move(handler);
        return nextCookie_;
    }
    bool Unadvise(int cookie) override { return handlers_.erase(cookie) != 0; }
    // Looks only in the model, not in what the view shows.
    bool HasElement(std::u16string_view id) const override { return document_.FindById(id) != nullptr; }
    bool SetAttribute(std::u16string_view id, std::u16string_view name, std::u16string_view value) override
    {
        html::Node* node = document_.FindById(id);
        if (!node)
            return false;
        node->SetAttribute(name, std::u16string(value));
        Render();
        return true;
    }
    std::optional<std::u16string> GetAttribute(std::u16string_view id, std::u16string_view name) const override
    {
        html::Node* node = document_.FindById(id);
        const std::u16string* value = node ? node->Attribute(name) : nullptr;
        return value ? std::optional<std::u16string>(*value) : std::nullopt;
    }
    bool SetInnerText(std::u16string_view id, std::u16string_view text) override
    {
        html::Node* node = document_.FindById(id);
        if (!node)
            return false;
        node->SetInnerText(std::u16string(text));
        Render();
        return true;
    }
    std::optional<std::u16string> GetInnerText(std::u16string_view id) const override
    {
        html::Node* node = document_.FindById(id);
        return node ? std::optional<std::u16string>(node->InnerText()) : std::nullopt;
    }
    // Returns the handler it replaced, or null. A null handler clears the slot but keeps the
    // entry. For an id the page lacks nothing is stored, and *found tells the two cases apart.
    std::shared_ptr<ClickHandler> SetOnClick(std::u16string_view id, std::shared_ptr<ClickHandler> handler,
                                             bool* found) override
    {
        const bool exists = HasElement(id);
        if (found)
            *found = exists;
        if (!exists)
            return nullptr;
        // operator[] makes an empty entry for a new id. The swap then stores the new handler and
        // leaves the old one in `handler` to return.
        auto& slot = clicks_[std::u16string(id)];
        std::swap(slot, handler);
        return handler;
    }
    bool Click(std::u16string_view id) override
    {
        // True for an existing element even when it has no handler.
        if (!HasElement(id))
            return false;
        auto it = clicks_.find(std::u16string(id));
        if (it != clicks_.end() && it->second) {
            const std::shared_ptr<ClickHandler> handler = it->second;   // it may replace itself
            handler->OnClick(u"click");
        }
        return true;
    }
    std::u16string Html() const override { return html::Serialize(*document_.root); }
    // True only for an img whose src picture actually loads. It asks the view's document, which
    // consults its resource cache before calling View::loadResource.
    bool ShowsPicture(std::u16string_view id) const override
    {
        html::Node* node = document_.FindById(id);
        const std::u16string* source = node && node->name == u"img" ? node->Attribute(u"src") : nullptr;
        if (!source)
            return false;
        // Through the view's own resource lookup, as the rendering asks for it.
        const QVariant image = view_->document()->resource(QTextDocument::ImageResource,
                                                           QUrl(RenderedPictureSource(*source)));
        return image.canConvert<QImage>() && !image.value<QImage>().isNull();
    }

    QTextBrowser* Widget() const { return view_; }
    QVariant LoadImage(const QUrl& url) const;
    void PlaceButtons()
    {
        if (buttons_)
            buttons_->Place();
    }

private:
    void Show(std::u16string_view source);
    void Render();
    void Complete();
    void LoadHttp(const QUrl& url);

    // A QPointer, so it becomes null if the view is deleted by anything else.
    QPointer<QTextBrowser> view_;
    std::unique_ptr<PageButtons> buttons_;
    // Parented to the view, so it is deleted with it.
    QNetworkAccessManager* network_ = nullptr;
    QPointer<QNetworkReply> reply_;
    html::Document document_;
    std::map<std::u16string, std::shared_ptr<ClickHandler>> clicks_;
    std::map<int, DocumentComplete> handlers_;
    int nextCookie_ = 0;
    std::u16string location_;
    bool busy_ = false;
    unsigned generation_ = 0;
};

// Image requests go to the browser's LoadImage. Other resources a page names, such as style
// sheets, load nothing.
class View : public QTextBrowser {
public:
    View(LightBrowser* owner, QWidget* parent) : QTextBrowser(parent), owner_(owner) {}
    QVariant loadResource(int type, const QUrl& url) override
    {
        if (type == QTextDocument::ImageResource)
            return owner_->LoadImage(url);
        return QVariant();   // nothing else is fetched by the view
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QTextBrowser::resizeEvent(event);
        // Page buttons sit over the view, so they are placed again whenever it changes size.
        owner_->PlaceButtons();
    }

private:
    LightBrowser* owner_;
};

// One LightBrowser per host window. CreateBrowser adds it and BrowserHost::Destroying erases it;
// the map itself lives as long as the process.
std::map<HWND, std::unique_ptr<LightBrowser>>& Browsers()
{
    static auto* browsers = new std::map<HWND, std::unique_ptr<LightBrowser>>;
    return *browsers;
}

LightBrowser::LightBrowser(QWidget* host)
{
    view_ = new View(this, host);
    view_->setGeometry(QRect(QPoint(0, 0), host->size()));
    // The view follows no links itself: only http anchors navigate, through anchorClicked.
    view_->setOpenLinks(false);
    view_->setFrameStyle(QFrame::NoFrame);
    view_->show();
    network_ = new QNetworkAccessManager(view_);
    QObject::connect(view_, &QTextBrowser::anchorClicked, view_, [this](const QUrl& url) {
        if (url.scheme() == QStringLiteral("http"))
            Navigate(ToUtf16(url.toString()));
    });
    buttons_ = std::make_unique<PageButtons>(view_, [this](const std::u16string& id) { Click(id); });
    // Starts from a parsed empty page, so Html() and the element calls have a root before the
    // first navigation.
    document_ = html::Parse(u"");
}

LightBrowser::~LightBrowser()
{
    if (reply_)
        reply_->abort();
    // The host window can outlive its browser by a turn of the event loop;
    // the view goes with the browser, so nothing queued on it calls back.
    delete view_.data();
}

void LightBrowser::Render()
{
    // Buttons (which rich text cannot show) become room for push buttons
    // over the view.
    html::Document copy = html::Parse(html::Serialize(*document_.root));
    buttons_->BeginPage();
    std::function<void(html::Node&)> adapt = [&](html::Node& node) {
        for (auto& child : node.children) {
            // Buttons, pictures and scripts are not descended into. Script text is dropped so it
            // is not shown as page text.
            if (IsPageButton(*child)) {
                buttons_->ReplaceWithRoom(*child);
            } else if (child->name == u"img") {
                if (const std::u16string* source = child->Attribute(u"src"))
                    child->SetAttribute(u"src", ToUtf16(RenderedPictureSource(*source)));
            } else if (child->name == u"script") {
                child->children.clear();
            } else {
                adapt(*child);
            }
        }
    };
    adapt(*copy.root);
    view_->setHtml(FromUtf16(html::Serialize(*copy.root)));
    // Follows setHtml, once the view holds the rooms that ReplaceWithRoom left for the buttons.
    buttons_->EndPage();
}

QVariant LightBrowser::LoadImage(const QUrl& url) const
{
    if (const QVariant room = PageButtons::RoomPicture(url); room.isValid())
        return room;
    if (url.scheme() != kPictureScheme)
        return QVariant();
    const std::optional<ResourceAddress> address = ParseResource(ToUtf16(url.path(QUrl::FullyDecoded)));
    if (!address)
        return QVariant();
    const std::string* data = FindData(address->module, address->type, address->id);
    if (!data)
        return QVariant();
    QImage image;
    image.loadFromData(reinterpret_cast<const uchar*>(data->data()), static_cast<int>(data->size()));
    return image.isNull() ? QVariant() : QVariant(image);
}

void LightBrowser::Show(std::u16string_view source)
{
    document_ = html::Parse(source);
    // Handlers belong to the ids of the old page, so a new page starts without any.
    clicks_.clear();
    Render();
}

void LightBrowser::Complete()
{
    busy_ = false;
    // Handlers may navigate again or unadvise: run a copy.
    const auto handlers = handlers_;
    // Copied so every handler sees the address that completed, even if an earlier one navigates.
    const std::u16string address = location_;
    for (const auto& [cookie, handler] : handlers) {
        // Skips a handler that an earlier one in this run unadvised.
        if (handlers_.count(cookie))
            handler(address);
    }
}

// The address a host name stands for, resolved here, on the window thread:
// Qt's own asynchronous lookup runs on a pooled thread that can outlive the
// application at exit. IPv4 first; null when the name resolves to nothing.
static QHostAddress AddressOf(const QString& host)
{
    // A host given as an IP address comes back as is, and an empty host gives a null address,
    // without any lookup.
    const QHostAddress literal(host);
    if (!literal.isNull() || host.isEmpty())
        return literal;
    // QHostInfo::fromName blocks this thread until the lookup ends.
    const QList<QHostAddress> addresses = QHostInfo::fromName(host).addresses();
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address;
    }
    // With no IPv4 address, the first address of any kind; null when the lookup finds none.
    return addresses.isEmpty() ? QHostAddress() : addresses.first();
}

// The request goes to the host's address, or where the machine's network
// routes that address and port (a simulated device), with the host as the
// page named it in the Host header.
static QNetworkRequest DirectRequest(const QUrl& url)
{
    const QHostAddress address = AddressOf(url.host());
    // A name that resolves to nothing goes out as the page named it.
    if (address.isNull())
        return QNetworkRequest(url);
    QUrl direct = url;
    direct.setHost(address.toString());
    bool ipv4 = false;
    const quint32 ipv4Address = address.toIPv4Address(&ipv4);
    if (ipv4) {
        if (const std::optional<plat::net::Endpoint> route =
                plat::net::RouteOf(ipv4Address, static_cast<uint16_t>(url.port(80)))) {
            direct.setHost(QString::fromStdString(route->host));
            direct.setPort(route->port);
        }
    }
    // When the address was already a literal and no route applies, the request is unchanged and
    // needs no Host header.
    if (direct == url)
        return QNetworkRequest(url);
    QNetworkRequest request(direct);
    const QString host = url.host(QUrl::FullyEncoded);
    request.setRawHeader("Host", (url.port() == -1 ? host : host + QLatin1Char(':') + QString::number(url.port())).toUtf8());
    return request;
}

void LightBrowser::LoadHttp(const QUrl& url)
{
    QNetworkRequest request = DirectRequest(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    reply_ = network_->get(request);
    const unsigned generation = generation_;
    QNetworkReply* reply = reply_;
    // The view is the context, so the lambda is dropped if the view is deleted first. The raw
    // reply is captured because reply_ may be replaced by a later navigation.
    QObject::connect(reply, &QNetworkReply::finished, view_, [this, reply, generation] {
        reply->deleteLater();
        if (generation != generation_)
            return;   // a later navigation replaced this one
        QByteArray body = reply->read(kMaxPage);
        const QString text = QString::fromUtf8(body);
        // A failed request shows an empty page but still completes.
        Show(reply->error() == QNetworkReply::NoError ? ToUtf16(text) : std::u16string());
        Complete();
    });
}

// Each call bumps generation_ and aborts a pending reply, so only the latest navigation completes.
// Pages other than HTTP are shown at once, but their completion is queued on the view. Handlers
// therefore run from the event loop after Navigate returns, never inside it.
bool LightBrowser::Navigate(std::u16string_view address)
{
    ++generation_;
    if (reply_)
        reply_->abort();
    location_ = std::u16string(address);
    busy_ = true;
    const unsigned generation = generation_;
    auto finishLater = [this, generation] {
        QMetaObject::invokeMethod(
            view_,
            [this, generation] {
                // A navigation started after this one has already taken over.
                if (generation == generation_)
                    Complete();
            },
            Qt::QueuedConnection);
    };
    if (address == u"about:blank") {
        Show(u"");
        finishLater();
        return true;
    }
    if (const std::optional<ResourceAddress> resource = ParseResource(address)) {
        const std::string* data = FindData(resource->module, resource->type, resource->id);
        // Resource pages are Windows-1252 text, which is Latin-1 for the
        // characters pages use.
        Show(data ? ToUtf16(QString::fromLatin1(data->data(), static_cast<qsizetype>(data->size()))) : std::u16string());
        finishLater();
        // A missing resource still shows an empty page and completes, but reports false.
        return data != nullptr;
    }
    // StrictMode rejects a malformed address instead of repairing it.
    const QUrl url(FromUtf16(address), QUrl::StrictMode);
    // Only http with a host is fetched. Other schemes, https included, fall through to an empty
    // page and false.
    if (url.isValid() && url.scheme() == QStringLiteral("http") && !url.host().isEmpty()) {
        Show(u"");
        LoadHttp(url);
        return true;
    }
    Show(u"");
    finishLater();
    return false;
}

// The host window class: a plain child that keeps its browser sized.
class BrowserHost : public Control {
public:
    QWidget* Create(Window& window, QWidget* parent) override
    {
        handle_ = window.handle;
        return new QWidget(parent);
    }
    // Resizes the hosted browser's view to the host on WM_SIZE. It returns false so the message is
    // still handled as usual.
    bool Handle(Window& window, UINT message, WPARAM, LPARAM, LRESULT&) override
    {
        if (message == WM_SIZE) {
            auto it = Browsers().find(window.handle);
            if (it != Browsers().end())
                it->second->Widget()->setGeometry(QRect(QPoint(0, 0), window.widget->size()));
        }
        return false;
    }
    // Erasing the browser deletes its view, so nothing queued on the view calls into a browser
    // that is gone.
    void Destroying(Window& window) override { Browsers().erase(window.handle); }

private:
    HWND handle_ = nullptr;
};

} // namespace

void RegisterBrowserClass()
{
    RegisterBuiltInClass(kBrowserHostClass, [] { return std::make_unique<BrowserHost>(); });
}

} // namespace detail

using namespace detail;

// Null unless the host is a window of the browser host class. An existing browser for the host is
// reused and navigated again.
Browser* CreateBrowser(HWND host, std::u16string_view address)
{
    Window* window = Find(host);
    if (!window || !dynamic_cast<BrowserHost*>(window->control.get()))
        return nullptr;
    auto& browser = Browsers()[host];
    if (!browser)
        browser = std::make_unique<LightBrowser>(window->widget);
    browser->Navigate(address);
    return browser.get();
}

// Null when CreateBrowser has made no browser for the host, or the host has been destroyed.
Browser* HostedBrowser(HWND host)
{
    auto it = Browsers().find(host);
    return it == Browsers().end() ? nullptr : it->second.get();
}

} // namespace plat::ui
