// The light web browser that the DTM's about box and gateway view host:
// HTML shown as rich text (no script runs), pages from the modules'
// resources (res://) and over HTTP (http://), "about:blank", and a small
// document model: elements by id, attributes, inner text, click handlers.
//
// The host window is the class "AtlAxWin140" (a child window made with
// CreateWindowExW); CreateBrowser puts a browser into it. Loads finish
// asynchronously: DocumentComplete handlers run from the event loop after
// the page is shown, once per navigation.
//
// Addresses:
//   about:blank
//   http://host[:port][/path]          (pages of at most 1 MB)
//   res://<module path>/<id>           the module's "HTML" data resource
//   res://<module path>/<TYPE>/<id>    another data type, e.g. GIF
// Any other address shows an empty page and completes with it.
#pragma once

#include "Platform/Ui/WinUser.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plat::ui {

inline constexpr const char16_t* kBrowserHostClass = u"AtlAxWin140";

// What an element's onclick holds: called with the event's type ("click").
class ClickHandler {
public:
    virtual ~ClickHandler() = default;
    virtual void OnClick(const std::u16string& eventType) = 0;
};

class Browser {
public:
    virtual ~Browser() = default;
    // False for an address that is not one of the forms above (the page then
    // becomes empty, and still completes).
    virtual bool Navigate(std::u16string_view address) = 0;
    virtual std::u16string LocationUrl() const = 0;
    // True while a load runs (from Navigate until its DocumentComplete).
    virtual bool Busy() const = 0;

    using DocumentComplete = std::function<void(const std::u16string& address)>;
    virtual int Advise(DocumentComplete handler) = 0;   // a cookie > 0
    virtual bool Unadvise(int cookie) = 0;

    // The document model of the page shown; false / nullopt when no element
    // has the id. Changes show at once.
    virtual bool HasElement(std::u16string_view id) const = 0;
    virtual bool SetAttribute(std::u16string_view id, std::u16string_view name, std::u16string_view value) = 0;
    virtual std::optional<std::u16string> GetAttribute(std::u16string_view id, std::u16string_view name) const = 0;
    virtual bool SetInnerText(std::u16string_view id, std::u16string_view text) = 0;
    virtual std::optional<std::u16string> GetInnerText(std::u16string_view id) const = 0;
    // Replaces the element's onclick and returns the previous one (so a
    // caller can put it back); false in `found` when there is no element.
    virtual std::shared_ptr<ClickHandler> SetOnClick(std::u16string_view id, std::shared_ptr<ClickHandler> handler,
                                                     bool* found = nullptr) = 0;
    // A user's click on the element: its onclick runs with "click".
    virtual bool Click(std::u16string_view id) = 0;
    // The page as HTML, as it stands.
    virtual std::u16string Html() const = 0;
    // True when the element is a picture (img) whose source loads as an
    // image: a res:// data resource of a registered module.
    virtual bool ShowsPicture(std::u16string_view id) const = 0;
};

// Puts a browser into a host window and starts loading `address`; the
// host's existing browser when it has one (then it navigates). Null when
// `host` is no browser host.
Browser* CreateBrowser(HWND host, std::u16string_view address);
// The browser of a host window, or null.
Browser* HostedBrowser(HWND host);

} // namespace plat::ui
