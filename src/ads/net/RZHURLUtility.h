#pragma once
// Opening an external URL with the system, and the user agent of the web views. Main thread,
// but for requestUserAgent (any thread).
#include <functional>
#include <optional>
#include <string>

namespace plat::ui {
class WebView;
}

namespace ads {

class RZHURLUtility {
public:
    // What an ad may have opened for it: web addresses, the stores' own schemes and this
    // application's deep links. Anything else (a local file, a script, another protocol) is
    // refused: the address comes from an ad server.
    static bool isOpenableClickAddress(const std::string& url);
    // The same, with the refusal logged once: "Refusing to open '<url>': not a web, store or
    // application address" (the address escaped).
    static bool checkClickAddress(const std::string& url);
    static constexpr const char* kApplicationScheme = "pingpong";

    // NO for nil or text that makes no URL.
    static bool openExternalUrlPath(const std::optional<std::string>& path);
    // NO for nil, a URL the application cannot open or one an ad may not open; otherwise the
    // system's answer.
    static bool openExternalUrl(const std::optional<std::string>& url);
    // The page's answer to "navigator.userAgent": nullopt for a null view, and for a view whose
    // page gives none (no web engine, say), so that no empty user agent is taken for one.
    static std::optional<std::string> userAgentFromWebView(plat::ui::WebView* view);
    // That of a newly made web view of zero size. Called off the main thread, it waits for the
    // main queue to make the view. The page answers from a process of its own, which may take
    // seconds to start: this waits for it (WebView::kScriptTimeout at most), and so does the
    // main loop when called there. requestUserAgent does not wait.
    static std::optional<std::string> userAgent();

    // The same question without waiting, and without a web view: `answer` hears the engine's
    // user agent (what its pages send, read from its settings by a program of its own, see
    // plat::ui::WebUserAgent) on the main thread when it comes, or nullopt when there is none
    // within kUserAgentGiveUp seconds. Never called before this returns. Any thread. Questions
    // asked while one is open join it: one question, one answer for all of them.
    using UserAgentAnswer = std::function<void(std::optional<std::string>)>;
    static constexpr double kUserAgentGiveUp = 60;
    static void requestUserAgent(UserAgentAnswer answer);
    // For what needs the answer (a request that carries the user agent): while a question is
    // open, `then` runs on the main queue once it is answered (after every answer above has
    // been given, so whatever they stored is there) or given up, and this returns true; false,
    // with `then` never called, when no question is open or one has been given up in this
    // process (nothing waits twice for an engine that does not answer). Any thread.
    static bool whenUserAgentSettled(std::function<void()> then);
    // Tests (main thread): who answers requestUserAgent instead of a web view (null: a web view
    // again). Called on the main thread with the answer to give, once, whenever it likes. A
    // question still open is given up at once, and one given up before is forgotten.
    static void setUserAgentSourceForTesting(std::function<void(UserAgentAnswer)> source);
};

} // namespace ads
