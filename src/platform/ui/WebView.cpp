#include "platform/ui/WebView.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/LibraryFolder.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "platform/gfx/Canvas.h"
#include "platform/gfx/DisplayConnection.h"
#include "platform/gfx/Texture.h"
#include "platform/ui/Window.h"
#include "platform/ui/detail/PageSnapshot.h"
#include "platform/ui/detail/RemoteResources.h"
#include "platform/ui/detail/ResidentPages.h"
#include "platform/ui/detail/WebEngine.h"

namespace plat::ui {
namespace {

constexpr double kRefreshTick = 1.0 / 30; // how often an on-screen page may be looked at
constexpr double kFollowUp = 1.0;         // after a load, tap or script, pictures keep coming this long
constexpr double kIdleRefresh = 2.0;      // and at least this often while on screen
constexpr double kDragThreshold = 10;
constexpr const char* kFailingURLKey = "NSErrorFailingURLStringKey";

// The engine's share of one of the game's folders, private as the folder is. The engine opens
// what it finds there (a FIFO in place of its media keys' salt would hold the window), so what
// is no file or folder is set aside before the folder is handed over.
std::string webDataFolder(const std::string& folder, std::string_view noun) {
    const std::string path = folder + "/WebKit";
    LibraryFolder::setAsideOddThings(path, "web view", noun);
    Paths::createDirectories(path);
    return path;
}

// Without a login session's runtime folder (XDG_RUNTIME_DIR unset: a bare X server, a remote
// shell) the engine's libraries make stand-ins under the user's home: GLib its cache folder, as
// the toolkit looks for the session bus when a page is made, and the sound server's client its
// own link among the user's settings. A private folder among the game's caches stands in instead,
// for this process and the engine's. Left alone where the user's settings hold the sound server's
// folder already: a sound server run without a session may be found through it.
void standInRuntimeFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return;
    std::string settings;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        settings = config;
    else if (const char* home = std::getenv("HOME"); home && *home)
        settings = std::string(home) + "/.config";
    std::error_code ec;
    if (!settings.empty() && std::filesystem::exists(settings + "/pulse", ec))
        return;
    const std::string folder = Paths::caches() + "/runtime";
    LibraryFolder::setAsideOddThings(folder, "web view", "entry of the runtime folder");
    if (Paths::createDirectories(folder) && ::chmod(folder.c_str(), 0700) == 0)
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

// The engine, started by the first web view and kept for the life of the process. Its
// processes are not: they end once no page has been on screen for a while (see WebView.h).
struct Host {
    bool tried = false;
    void* module = nullptr;
    std::unique_ptr<detail::WebEngine> engine;
    RunLoop::Id poller = 0;    // serves GLib while pages live, or processes are ending
    RunLoop::Id glibTimer = 0; // wakes the run loop for GLib's nearest timeout
    bool ending = false;       // the processes were let go and are still running
    bool foldersGiven = false; // to the engine's processes running now (they take them as they start)
    double lastUse = 0;        // when a page was last on screen, made or scripted
    std::vector<std::string> engineObjects; // the libraries the module brought in
    RunLoop::Id endCheck = 0;               // a look whether the processes may end

    static Host& shared() {
        static Host& host = *new Host(); // never destroyed: GTK is not torn down during exit
        return host;
    }

    std::string modulePath() const {
        if (const char* env = std::getenv("PINGPONG_WEBKIT_MODULE"); env && *env)
            return env;
        std::error_code ec;
        if (std::filesystem::exists(PINGPONG_WEBKIT_MODULE_PATH, ec))
            return PINGPONG_WEBKIT_MODULE_PATH;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            for (const auto& dir : {exe.parent_path(), exe.parent_path() / "lib"}) {
                const auto candidate = dir / PINGPONG_WEBKIT_MODULE_NAME;
                if (std::filesystem::exists(candidate, ec))
                    return candidate.string();
            }
        }
        return PINGPONG_WEBKIT_MODULE_NAME; // the loader's own search
    }

    // The engine, or null: it could not start, or its display went away.
    detail::WebEngine* usable() const { return engine && !engine->gone() ? engine.get() : nullptr; }

    detail::WebEngine* start() {
        if (tried)
            return usable();
        tried = true;
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((!x11 || !*x11) && (!wayland || !*wayland)) {
            // Only runs without a window have no display: said to the tooling, not a player.
            log(LogLevel::Info, "web view: no display; web pages stay blank");
            return nullptr;
        }
        standInRuntimeFolder();
        const std::string path = modulePath();
        const auto startedAt = std::chrono::steady_clock::now();
        const auto before = detail::loadedObjects();
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* why = dlerror();
            logf("web view: cannot load the web engine %s (%s); web pages stay blank", path.c_str(),
                 why ? why : "unknown error");
            return nullptr;
        }
        for (std::string& object : detail::loadedObjects())
            if (std::find(before.begin(), before.end(), object) == before.end())
                engineObjects.push_back(std::move(object));
        auto create =
            reinterpret_cast<detail::CreateWebEngine>(dlsym(module, detail::kCreateWebEngineSymbol));
        std::string error;
        if (!create || !create(&engine, &error) || !engine) {
            logf("web view: the web engine did not start (%s); web pages stay blank",
                 create ? error.c_str() : "no entry point");
            engine.reset();
            return nullptr;
        }
        // Its toolkit opened an X connection of its own and took over the handling of lost ones;
        // the engine then takes the loss of that connection inside its own calls.
        DisplayConnection::watch(engine->xDisplay());
        engine->connectionWatched();
        logf(LogLevel::Info, "web view: the web engine started in %.2f s",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count());
        return engine.get();
    }

    // WebKit's replies come through GLib's main context: served every turn while it has pages,
    // and after their end until the processes are gone. Between turns the run loop sleeps on
    // what GLib waits for, as long as GLib's own timers allow: the engine wakes the game only
    // when it has something to say, whether its processes run or not.
    void serve() {
        ending = false;
        if (!poller)
            poller = RunLoop::main().addPoller(
                engine->wakeDescriptor(), [this] { iterate(); }, [this] { return readyBeforeSleep(); });
    }
    void stopServing() {
        ending = false;
        if (poller)
            RunLoop::main().removePoller(poller);
        poller = 0;
        if (glibTimer)
            RunLoop::main().cancel(glibTimer);
        glibTimer = 0;
    }
    void iterate() {
        engine->iterate();
        if (engine->gone()) {
            stopServing();
            return;
        }
        if (ending && !engine->processesRunning()) {
            stopServing();
            releaseMemory();
        }
    }
    bool readyBeforeSleep() {
        double seconds = -1;
        const bool ready = engine->readyBeforeSleep(&seconds);
        if (glibTimer)
            RunLoop::main().cancel(glibTimer);
        glibTimer = 0;
        // The virtual clock never sleeps on descriptors: GLib is polled every turn there.
        if (!ready && seconds >= 0 && !Clock::isVirtual())
            glibTimer = RunLoop::main().performAfter(seconds, [this] { glibTimer = 0; });
        return ready;
    }
    // With the processes gone, what the engine left in this process goes back to the system:
    // the heap's free memory, and the resident code of WebKit and GTK, which stay loaded (they
    // cannot be unloaded) but run again only with the next page.
    void releaseMemory() const {
        malloc_trim(0);
        const size_t released = detail::releaseObjectPages(engineObjects);
        logf(LogLevel::Debug, "web view: %.1f MB of the web engine's code let go",
             double(released) / (1 << 20));
    }
};

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Touch and mouse events at a point of the page, as a finger's tap gives them.
std::string tapScript(Point p) {
    return "(function(x,y){var el=document.elementFromPoint(x,y);if(!el)return '';"
           "var "
           "o={bubbles:true,cancelable:true,view:window,clientX:x,clientY:y,screenX:x,screenY:y,button:0};"
           "try{if(window.Touch&&window.TouchEvent){var t=new "
           "Touch({identifier:1,target:el,clientX:x,clientY:y,"
           "pageX:x+window.scrollX,pageY:y+window.scrollY});"
           "el.dispatchEvent(new TouchEvent('touchstart',{bubbles:true,cancelable:true,touches:[t],"
           "targetTouches:[t],changedTouches:[t]}));"
           "el.dispatchEvent(new TouchEvent('touchend',{bubbles:true,cancelable:true,touches:[],"
           "targetTouches:[],changedTouches:[t]}));}}catch(e){}"
           "el.dispatchEvent(new MouseEvent('mousedown',o));el.dispatchEvent(new MouseEvent('mouseup',o));"
           "if(el.focus)el.focus();el.dispatchEvent(new MouseEvent('click',o));return el.tagName;})(" +
           number(p.x) + "," + number(p.y) + ")";
}

std::string scrollScript(double dx, double dy) {
    return "window.scrollBy(" + number(dx) + "," + number(dy) + ")";
}

} // namespace

namespace {
struct PendingLoad {
    bool isHTML = false;
    std::string text; // the HTML, or the URL
    std::string baseURL;
};
} // namespace

struct WebView::Impl {
    WebView& owner;
    WebViewDelegate* delegate = nullptr;
    detail::PageSnapshot picture;
    Texture texture;
    bool textureStale = false;
    bool snapshotPending = false, snapshotAgain = false;
    double followUntil = 0, lastRequest = -1e9;
    Color appliedBackground{-1, -1, -1, -1};
    std::shared_ptr<Timer> refresh;
    bool asleep = false; // off screen: no ticks until drawn
    // The finger on the page.
    bool tracking = false, dragging = false;
    long touchId = 0;
    Point start, last;
    std::optional<PendingLoad> pending;  // asked for while off screen
    std::optional<PendingLoad> lastLoad; // what the page shows, loaded again after the processes end
    bool started = false;
    bool loadsWhenShown = false;
    bool holdsEngine = false;
    ResourcePolicy policy;                                    // see setResourcePolicy
    std::shared_ptr<detail::RemoteResources::Account> remote; // the page's load's fetches from servers
    double loadAskedAt = -1; // the first load of a new page, for the diagnostic line
    std::function<bool(EditingAction)> canPerform;
    std::unique_ptr<detail::WebPage> page; // last: goes first, and its callbacks with it

    explicit Impl(WebView& view) : owner(view) { all().push_back(this); }
    ~Impl() {
        std::erase(all(), this);
        page.reset(); // its requests answered first, then the fetches for them end
        detail::RemoteResources::shared().close(remote);
    }

    static std::vector<Impl*>& all() {
        static std::vector<Impl*> views; // main thread only
        return views;
    }

    // The engine and this view's page start here, at the first page actually loaded: a web
    // view that has loaded nothing costs no process and no memory.
    bool startPage() {
        if (page)
            return true;
        if (started)
            return false; // tried once: the engine could not start
        started = true;
        const double asked = Clock::now();
        detail::WebEngine* engine = Host::shared().start();
        if (!engine)
            return false;
        detail::WebPageEvents events;
        WebView* view = &owner;
        Impl* impl = this;
        events.decide = [view, impl](const std::string& url, int kind) {
            auto keep = impl->keepOwner();
            return !impl->delegate ||
                   impl->delegate->shouldStartLoadWithRequest(*view, url, NavigationType(kind));
        };
        events.started = [view, impl] {
            auto keep = impl->keepOwner();
            if (impl->delegate)
                impl->delegate->webViewDidStartLoad(*view);
        };
        events.finished = [view, impl] {
            auto keep = impl->keepOwner();
            if (impl->loadAskedAt >= 0)
                logf(LogLevel::Info, "web view: page loaded %.2f s after the engine was asked for it",
                     Clock::now() - impl->loadAskedAt);
            impl->loadAskedAt = -1;
            impl->poke();
            if (impl->delegate)
                impl->delegate->webViewDidFinishLoad(*view);
        };
        events.failed = [view, impl](const std::string& domain, long code, const std::string& message,
                                     const std::string& url) {
            auto keep = impl->keepOwner();
            impl->poke();
            Error e(domain, code, message);
            e.userInfo[kFailingURLKey] = url;
            if (impl->delegate)
                impl->delegate->didFailLoadWithError(*view, e);
        };
        events.terminated = [view, impl](const std::string& reason) {
            auto keep = impl->keepOwner();
            logf("web view: the page's web process ended: %s", reason.c_str());
            impl->poke();
            if (impl->delegate)
                impl->delegate->webContentProcessDidTerminate(*view, reason);
        };
        events.pictureRefused = [](const std::string& what) {
            logf("web view: a page's picture not loaded: %s", what.substr(0, 400).c_str());
        };
        events.unbounded = [](const std::string& why) {
            logf("web view: a web process does not watch its memory: %s", why.substr(0, 400).c_str());
        };
        events.fetch = [impl](const std::string& url, detail::RemoteAnswer answer) {
            auto& resources = detail::RemoteResources::shared();
            if (!impl->remote)
                impl->remote = resources.open(impl->policy.room);
            resources.fetch(impl->remote, url, std::move(answer));
        };
        Host& host = Host::shared();
        if (!std::exchange(host.foldersGiven, true))
            engine->setDataFolders(webDataFolder(Paths::home(), "entry of the web engine's site data"),
                                   webDataFolder(Paths::caches(), "entry of the web engine's cache"));
        page = engine->createPage(std::move(events));
        if (!page)
            return false; // the engine went with its display
        host.serve();
        page->setSize(static_cast<int>(std::lround(owner.bounds().width())),
                      static_cast<int>(std::lround(owner.bounds().height())));
        loadAskedAt = asked;
        used();
        wake();
        return true;
    }

    // On screen (or maybe): the page is looked at kRefreshTick apart.
    void wake() {
        asleep = false;
        if (!refresh)
            refresh = Timer::scheduled(
                kRefreshTick, true, [this](Timer&) { tick(); }, &RunLoop::main());
    }

    // Off screen: nothing to look at until the view is drawn again, which wakes it.
    void sleep() {
        if (asleep)
            return;
        asleep = true;
        if (refresh) {
            refresh->invalidate();
            refresh.reset();
        }
        if (page)
            used();
    }

    // The engine's processes serve this view now: they stay for kProcessIdleTime from here.
    void used() {
        Host& host = Host::shared();
        host.lastUse = Clock::now();
        scheduleEndCheck();
    }

    static void scheduleEndCheck() {
        Host& host = Host::shared();
        if (host.endCheck)
            RunLoop::main().cancel(host.endCheck);
        host.endCheck = RunLoop::main().performAfter(host.lastUse + kProcessIdleTime - Clock::now(),
                                                     [] { endProcessesIfUnused(); });
    }

    // No page on screen for kProcessIdleTime and no view that holds the engine: the pages go
    // (each view keeps what it loaded, for when it shows again) and the processes with them.
    static void endProcessesIfUnused() {
        Host& host = Host::shared();
        host.endCheck = 0;
        bool anyPage = false;
        for (Impl* v : all()) {
            if (v->holdsEngine || (v->page && v->onScreen()))
                return; // its going (off screen, or away) asks again
            anyPage = anyPage || v->page;
        }
        if (!anyPage && !host.poller)
            return;
        if (Clock::now() < host.lastUse + kProcessIdleTime) {
            scheduleEndCheck();
            return;
        }
        for (Impl* v : all())
            v->dropPage();
        if (host.engine) {
            host.engine->endProcesses();
            host.ending = true;
            host.foldersGiven = false;
        }
        logf(LogLevel::Info, "web view: processes ended, no page shown for %.0f s", kProcessIdleTime);
    }

    void dropPage() {
        if (!page)
            return;
        page.reset();
        detail::RemoteResources::shared().close(std::exchange(remote, nullptr));
        started = false;
        snapshotPending = snapshotAgain = false;
        appliedBackground = Color{-1, -1, -1, -1};
        asleep = false;
        sleep();
    }

    // A view whose page ended with the processes gets it back before anything else is asked
    // of the page.
    void restore() {
        if (!page && !pending && lastLoad)
            pending = lastLoad;
    }

    // With loadsWhenShown, a load asked while the view is not on screen (outside any window,
    // hidden, parked outside the window) waits until the view shows.
    void request(PendingLoad load) {
        pending = std::move(load);
        if (loadsWhenShown && !onScreen()) {
            asleep = false;
            sleep(); // drawing the view runs the load
            return;
        }
        runPending();
    }

    void runPending() {
        if (!pending)
            return;
        PendingLoad load = std::move(*pending);
        pending.reset();
        if (!startPage())
            return;
        lastLoad = load;
        used();
        applyBackground();
        applyCacheModel();
        // A new load: what the last one fetched from servers ends, and this one's account opens.
        detail::RemoteResources::shared().close(std::exchange(remote, nullptr));
        page->confine(confinement());
        if (load.isHTML)
            page->loadHTML(load.text, load.baseURL);
        else
            page->loadURL(load.text);
    }

    std::shared_ptr<View> keepOwner() const { return owner.weak_from_this().lock(); }

    detail::Confinement confinement() const {
        detail::Confinement bounds;
        bounds.held = policy.held;
        if (policy.held) {
            // Only a folder on this machine: any other address would let its server in.
            const std::string& folder = policy.folderURL;
            const size_t slash = folder.rfind('/');
            if (folder.rfind("file://", 0) == 0 && slash != std::string::npos)
                bounds.folderURL = folder.substr(0, slash + 1);
            else if (!folder.empty())
                logf("web view: %s is no folder on this machine: the held page reads no files",
                     folder.substr(0, 200).c_str());
            bounds.remoteThroughProgram = policy.remoteThroughProgram;
        }
        return bounds;
    }

    static void applyCacheModel() {
        detail::WebEngine* engine = Host::shared().engine.get();
        if (!engine)
            return;
        const long long model = UserDefaults::standardUserDefaults().integerForKey(kCacheModelKey);
        engine->setCacheModel(static_cast<int>(std::clamp(model, 0LL, 2LL)));
    }

    void applyBackground() {
        if (!page)
            return;
        Color c = owner.backgroundColor();
        if (owner.isOpaque() && c.alpha <= 0)
            c = Color::white(); // an opaque page is white where it draws nothing
        if (c == appliedBackground)
            return;
        appliedBackground = c;
        page->setBackground(c.red, c.green, c.blue, c.alpha);
    }

    bool onScreen() const {
        Window* w = owner.window();
        if (!w)
            return false;
        for (const View* v = &owner; v; v = v->superview())
            if (v->isHidden() || v->alpha() < 0.01)
                return false;
        const Rect r = owner.convertRectToView(owner.bounds(), nullptr);
        return !r.intersection(w->bounds()).isEmpty();
    }

    void requestSnapshot() {
        if (!page)
            return;
        if (snapshotPending) {
            snapshotAgain = true;
            return;
        }
        snapshotPending = true;
        lastRequest = Clock::now();
        page->snapshot([this](const uint8_t* argb, int stride, int width, int height) {
            auto keep = keepOwner();
            snapshotPending = false;
            if (argb && picture.take(argb, stride, width, height)) {
                textureStale = true;
                owner.setNeedsDisplay();
            }
            if (snapshotAgain) {
                snapshotAgain = false;
                requestSnapshot();
            }
        });
    }

    // Something may have changed the page: a picture now, and more for a moment.
    void poke() {
        followUntil = Clock::now() + kFollowUp;
        if (onScreen())
            requestSnapshot();
    }

    void tick() {
        if (!onScreen()) {
            sleep();
            return;
        }
        wake();
        restore();
        if (page)
            Host::shared().lastUse = Clock::now();
        if (pending) {
            runPending();
            return;
        }
        const double now = Clock::now();
        if (now < followUntil || now - lastRequest >= kIdleRefresh)
            requestSnapshot();
    }

    void evaluate(const std::string& script, ScriptCompletion completion) {
        // A script runs in the page asked for, so a load kept for later goes first.
        restore();
        runPending();
        if (!page && !startPage()) {
            if (completion) {
                const Error e("WebViewErrorDomain", 1, "the web engine is not running");
                completion(std::nullopt, &e);
            }
            return;
        }
        used();
        page->evaluate(script, [this, completion = std::move(completion)](bool ok, const std::string& text) {
            auto keep = keepOwner();
            poke();
            if (!completion)
                return;
            if (ok) {
                completion(text, nullptr);
            } else {
                const Error e("WebViewErrorDomain", 2, text);
                completion(std::nullopt, &e);
            }
        });
    }
};

namespace {
size_t gLiveWebViews = 0;
}

size_t WebView::liveCount() {
    return gLiveWebViews;
}

void WebView::terminateWebProcess() {
    if (impl_->page)
        impl_->page->terminateWebProcess();
}

bool WebView::endEngine(double realSeconds) {
    Host& host = Host::shared();
    if (!host.usable())
        return true;
    if (host.endCheck)
        RunLoop::main().cancel(host.endCheck);
    host.endCheck = 0;
    for (Impl* v : Impl::all())
        v->dropPage();
    host.engine->endProcesses();
    host.foldersGiven = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
    while (host.engine->processesRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            host.serve(); // they end later, served by the run loop
            host.ending = true;
            return false;
        }
        host.engine->wait(0.05);
    }
    host.stopServing();
    return true;
}

WebView::WebView(const Rect& frame) : View(frame), impl_(std::make_unique<Impl>(*this)) {
    ++gLiveWebViews;
}

WebView::~WebView() {
    --gLiveWebViews;
    if (impl_->refresh)
        impl_->refresh->invalidate();
    const bool mattered = impl_->page || impl_->holdsEngine;
    impl_.reset();
    if (mattered)
        Impl::scheduleEndCheck();
}

void WebView::setHoldsWebEngine(bool holds) {
    if (impl_->holdsEngine == holds)
        return;
    impl_->holdsEngine = holds;
    if (!holds)
        Impl::scheduleEndCheck();
}

void WebView::setResourcePolicy(ResourcePolicy policy) {
    if (!policy.held)
        policy = ResourcePolicy();
    impl_->policy = std::move(policy);
    if (impl_->page)
        impl_->page->confine(impl_->confinement());
}

const WebView::ResourcePolicy& WebView::resourcePolicy() const {
    return impl_->policy;
}

void WebView::setResourceFolder(const std::string& folderURL) {
    ResourcePolicy policy;
    policy.held = !folderURL.empty();
    if (policy.held)
        policy.folderURL = folderURL.substr(0, folderURL.rfind('/') + 1);
    setResourcePolicy(std::move(policy));
}

const std::string& WebView::resourceFolder() const {
    return impl_->policy.folderURL;
}

void WebView::setDelegate(WebViewDelegate* delegate) {
    impl_->delegate = delegate;
}

WebViewDelegate* WebView::delegate() const {
    return impl_->delegate;
}

void WebView::setEditingActionFilter(std::function<bool(EditingAction)> canPerform) {
    impl_->canPerform = std::move(canPerform);
}

bool WebView::canPerformAction(EditingAction action) const {
    return !impl_->canPerform || impl_->canPerform(action);
}

bool WebView::performEditingAction(EditingAction action) {
    if (!canPerformAction(action) || !impl_->page)
        return false;
    impl_->page->executeEditingCommand(static_cast<int>(action));
    impl_->poke();
    return true;
}

int WebView::cacheModel() {
    const detail::WebEngine* engine = Host::shared().engine.get();
    return engine ? engine->cacheModel() : -1;
}

bool WebView::isAvailable() {
    return Host::shared().usable() != nullptr;
}

bool WebView::hasStarted() {
    return Host::shared().tried;
}

void WebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
    impl_->request(PendingLoad{true, html, baseURL});
}

void WebView::loadRequest(const std::string& url) {
    impl_->request(PendingLoad{false, url, {}});
}

void WebView::stopLoading() {
    impl_->pending.reset();
    if (impl_->page)
        impl_->page->stop();
}

void WebView::reload() {
    impl_->restore();
    impl_->runPending();
    if (impl_->page)
        impl_->page->reload();
}

bool WebView::isLoading() const {
    return impl_->pending || (impl_->page && impl_->page->isLoading());
}

void WebView::setLoadsWhenShown(bool wait) {
    impl_->loadsWhenShown = wait;
}

bool WebView::hasPage() const {
    return impl_->page != nullptr;
}

std::string WebView::url() const {
    if (impl_->page)
        return impl_->page->uri();
    // A page ended with the processes: the one it comes back as.
    if (impl_->lastLoad)
        return impl_->lastLoad->isHTML ? impl_->lastLoad->baseURL : impl_->lastLoad->text;
    return {};
}

void WebView::evaluateJavaScript(const std::string& script, ScriptCompletion completion) {
    impl_->evaluate(script, std::move(completion));
}

std::string WebView::stringByEvaluatingJavaScript(const std::string& script) {
    impl_->restore();
    impl_->runPending();
    impl_->startPage();
    detail::WebEngine* engine = Host::shared().usable();
    if (!impl_->page || !engine)
        return {};
    struct Answer {
        bool done = false;
        std::string text;
    };
    auto answer = std::make_shared<Answer>();
    impl_->evaluate(script, [answer](std::optional<std::string> result, const Error*) {
        answer->done = true;
        answer->text = result.value_or("");
    });
    // The page answers from its own process: wait for it, on real time, a bounded while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kScriptTimeout);
    while (!answer->done && !engine->gone() && std::chrono::steady_clock::now() < deadline)
        engine->wait(0.05);
    if (!answer->done && !engine->gone())
        logf("web view: no answer from the page within %.0f s", kScriptTimeout);
    return answer->text;
}

void WebView::refreshSnapshot() {
    impl_->requestSnapshot();
}

unsigned WebView::snapshotCount() const {
    return impl_->picture.uploads;
}

bool WebView::hasSnapshot() const {
    return impl_->picture.width > 0;
}

void WebView::boundsSizeDidChange(Size oldSize) {
    View::boundsSizeDidChange(oldSize);
    if (impl_->page) {
        impl_->page->setSize(static_cast<int>(std::lround(bounds().width())),
                             static_cast<int>(std::lround(bounds().height())));
        impl_->poke();
    }
}

void WebView::draw(Canvas& canvas, const Rect& drawn) {
    Impl& d = *impl_;
    // Drawn: on screen now. A view asleep off screen looks at once.
    if (d.asleep)
        RunLoop::main().perform([weak = weak_from_this()] {
            if (auto view = weak.lock())
                static_cast<WebView&>(*view).impl_->tick();
        });
    d.applyBackground();
    if (isOpaque() && backgroundColor().alpha <= 0)
        canvas.fillRect(drawn, Color::white());
    else
        View::draw(canvas, drawn);
    if (d.picture.width <= 0)
        return;
    if (d.textureStale || !d.texture.isValid()) {
        d.picture.upload(d.texture);
        ++d.picture.uploads;
        d.textureStale = false;
    }
    const double sx = bounds().width() > 0 ? drawn.width() / bounds().width() : 1;
    const double sy = bounds().height() > 0 ? drawn.height() / bounds().height() : 1;
    canvas.drawTexture(d.texture, Rect(0, 0, d.picture.width, d.picture.height),
                       Rect(drawn.origin, Size{d.picture.width * sx, d.picture.height * sy}));
}

// ---- input ---------------------------------------------------------------------------------

bool WebView::scrollWheel(double dx, double dy) {
    if (!impl_->page)
        return false;
    impl_->evaluate(scrollScript(dx, dy), {});
    return true;
}

void WebView::touchesBegan(const TouchSet& touches, const Event&) {
    Impl& d = *impl_;
    if (d.tracking || touches.empty())
        return;
    d.tracking = true;
    d.dragging = false;
    d.touchId = touches.front()->identifier();
    d.start = d.last = touches.front()->locationInView(this);
}

void WebView::touchesMoved(const TouchSet& touches, const Event&) {
    Impl& d = *impl_;
    for (Touch* t : touches) {
        if (!d.tracking || t->identifier() != d.touchId)
            continue;
        const Point p = t->locationInView(this);
        if (!d.dragging && std::hypot(p.x - d.start.x, p.y - d.start.y) < kDragThreshold)
            continue;
        d.dragging = true;
        // The page follows the finger.
        if (d.page)
            d.evaluate(scrollScript(d.last.x - p.x, d.last.y - p.y), {});
        d.last = p;
    }
}

void WebView::touchesEnded(const TouchSet& touches, const Event&) {
    Impl& d = *impl_;
    for (Touch* t : touches) {
        if (!d.tracking || t->identifier() != d.touchId)
            continue;
        d.tracking = false;
        if (!d.dragging && d.page)
            d.evaluate(tapScript(t->locationInView(this)), {});
    }
}

void WebView::touchesCancelled(const TouchSet& touches, const Event&) {
    for (Touch* t : touches)
        if (t->identifier() == impl_->touchId)
            impl_->tracking = false;
}

} // namespace plat::ui
