#pragma once
// The page engine behind a web ad view: a view that shows an HTML page, asks before every
// navigation, runs scripts with a completion, and reports load failures, the end of its web
// process and when the page has handled a touch that ended on it (the page answers a script run
// after the touch's events: whatever the page did about the touch at once, it has done). The
// real one is plat::ui::WebView (WebKitGTK); tests install a factory of fakes. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gfx/Geometry.h"

namespace plat::ui {
class View;
class ResourceRoom;
enum class EditingAction;
} // namespace plat::ui

namespace ads {

class RZWebPage {
public:
    struct Events {
        std::function<bool(const std::string& url)> decide; // false: not loaded
        std::function<void()> finished;
        std::function<void(const std::string& message)> failed;
        std::function<void(const std::string& reason)> terminated;
        // Asked before a copy, cut, paste or other editing action reaches the page.
        std::function<bool(plat::ui::EditingAction)> canPerformAction;
        // A touch ended (or was cancelled) on the page, and the page has handled its events.
        std::function<void()> touchAnswered;
    };
    // The result as text, or the error's description.
    using ScriptDone =
        std::function<void(std::optional<std::string> result, std::optional<std::string> error)>;
    using Factory = std::function<std::unique_ptr<RZWebPage>(const plat::Rect& frame)>;

    virtual ~RZWebPage() = default;
    virtual std::shared_ptr<plat::ui::View> view() = 0;
    virtual void setEvents(Events events) = 0;
    virtual void loadHTMLString(const std::string& html, const std::string& baseURL) = 0;
    // The loads asked after it take nothing but what the page carries itself, the files inside
    // `folderURL`'s folder (a file:// URL; empty: none) and, with a `serversRoom`, the images,
    // style sheets, scripts and fonts it names on servers, fetched by the client within its bounds,
    // each holding its room in `serversRoom` while it is fetched (plat::ui::WebView::ResourcePolicy).
    // No room: nothing from servers.
    virtual void setResourceBounds(const std::string& folderURL,
                                   std::shared_ptr<plat::ui::ResourceRoom> serversRoom) = 0;
    virtual void evaluateJavaScript(const std::string& script, ScriptDone done) = 0;
    virtual void stopLoading() = 0;

    static std::unique_ptr<RZWebPage> create(const plat::Rect& frame);
    static void setFactory(Factory factory); // empty: WebKit
};

} // namespace ads
