#pragma once
// Private to the view layer: the web engine behind WebView, kept in a module of its own
// (libplatform_webkit.so) that is opened when the first web view is made, so that a process
// without web views never loads WebKit and GTK (about a tenth of a second of start-up). The
// module knows nothing of the rest of the program: it reports through these callbacks only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plat::ui::detail {

// What a page may load besides what it carries itself (data:, blob:, about:).
struct Confinement {
    bool held = false;     // false: whatever the page names, as a browser loads it
    std::string folderURL; // held: the files inside this folder (a file:// URL ending in "/"); empty: none
    // Held: its images, style sheets, scripts and fonts on http(s) servers come through `fetch`
    // (the program's own transport) instead of the engine's; false: nothing from servers.
    bool remoteThroughProgram = false;
    bool operator==(const Confinement&) const = default;
};

// A resource a held page named on a server, as the program fetched it.
struct RemoteBody {
    std::string bytes;
    std::string type; // its MIME type
};
// Called once, on the main thread: with the body, or with nothing (the load fails).
using RemoteAnswer = std::function<void(std::optional<RemoteBody> body)>;

struct WebPageEvents {
    // A navigation of the main frame (or a request for a new window); false refuses it.
    std::function<bool(const std::string& url, int navigationType)> decide;
    std::function<void()> started;
    std::function<void()> finished;
    std::function<void(const std::string& domain, long code, const std::string& message,
                       const std::string& url)>
        failed;
    // The page's web process ended (crashed, ended past its memory bound, or ended on request);
    // the page is blank.
    std::function<void(const std::string& reason)> terminated;
    // A page held with remoteThroughProgram asks for a resource on a server (its http or https
    // URL): the program fetches it within its bounds and answers. An answer after the page is
    // gone, or after the request ended, is dropped.
    std::function<void(const std::string& url, RemoteAnswer answer)> fetch;
    // A picture file the page asked for was not loaded: which, and why.
    std::function<void(const std::string& what)> pictureRefused;
    // The page's web process cannot keep its memory bound itself: why.
    std::function<void(const std::string& why)> unbounded;
};

class WebPage {
public:
    using ScriptDone = std::function<void(bool ok, const std::string& resultOrError)>;
    // Cairo ARGB32 rows; valid only during the call. Null on failure.
    using SnapshotDone = std::function<void(const uint8_t* argb, int stride, int width, int height)>;

    virtual ~WebPage() = default;
    virtual void setSize(int width, int height) = 0;
    virtual void setBackground(double r, double g, double b, double a) = 0;
    virtual void loadHTML(const std::string& html, const std::string& baseURL) = 0;
    virtual void loadURL(const std::string& url) = 0;
    virtual void stop() = 0;
    virtual void reload() = 0;
    virtual bool isLoading() const = 0;
    virtual std::string uri() const = 0;
    virtual void evaluate(const std::string& script, ScriptDone done) = 0;
    virtual void snapshot(SnapshotDone done) = 0;
    // Ends the page's web process (tests of a crashed page; a page that will not stop).
    virtual void terminateWebProcess() = 0;
    // 0 copy, 1 cut, 2 paste, 3 select all (EditingAction).
    virtual void executeEditingCommand(int action) = 0;
    // Holds the page's loads from now on as `bounds` says: any other resource is blocked before
    // it is asked for, a navigation elsewhere fails. A load asked before the bound is in place
    // waits for it; when it cannot be put in place the load fails instead (failed, with the
    // page's URL). A page whose servers' resources should come through the program, in a web
    // process where that cannot be arranged, gets nothing from servers.
    virtual void confine(const Confinement& bounds) = 0;
};

class WebEngine {
public:
    virtual ~WebEngine() = default;
    // Null once the engine is gone (below).
    virtual std::unique_ptr<WebPage> createPage(WebPageEvents events) = 0;
    // Dispatches what is ready in the GLib main context, without waiting.
    virtual void iterate() = 0;
    // Dispatches, waiting up to `seconds` (real time) for something to arrive.
    virtual void wait(double seconds) = 0;
    // For a loop that sleeps between iterations: a descriptor that turns readable when the
    // engine has something to dispatch (-1 when there is none), and, just before each sleep,
    // whether something is ready already; else `seconds` gets how long the engine's own timers
    // allow the sleep to last (negative: no limit).
    virtual int wakeDescriptor() = 0;
    virtual bool readyBeforeSleep(double* seconds) = 0;
    // The engine's display went away (its X server ended): from then on nothing goes into the
    // toolkit, no page is made and every page call does nothing. It stays gone.
    virtual bool gone() const = 0;
    // Once the program has taken over the handling of the engine's lost X connection (see
    // xDisplay), the engine's own step for it follows: a loss met inside an engine call ends
    // that call, and the engine is gone.
    virtual void connectionWatched() {}
    // With no page left: lets the web and network processes go (they end while the GLib main
    // context is served); the next page starts them again.
    virtual void endProcesses() = 0;
    // Whether a process of the engine still runs.
    virtual bool processesRunning() const = 0;
    // Where the engine keeps what sites store and cache (the game's own folders, never the
    // engine's defaults under the user's home); taken when the engine's processes next start.
    virtual void setDataFolders(const std::string& data, const std::string& cache) = 0;
    // 0 document viewer, 1 document browser, 2 web browser; for every page.
    virtual void setCacheModel(int model) = 0;
    virtual int cacheModel() const = 0;
    // The X connection the engine's toolkit opened (an Xlib Display*), null where there is none.
    virtual void* xDisplay() const { return nullptr; }
};

// The module's entry point: an engine, or false with the reason (no display, say).
using CreateWebEngine = bool (*)(std::unique_ptr<WebEngine>* engine, std::string* error);
inline constexpr const char* kCreateWebEngineSymbol = "pingpong_create_web_engine";

} // namespace plat::ui::detail
