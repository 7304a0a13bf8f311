// The web engine module: WebKitGTK 4.1 views in GTK offscreen windows. Loaded at run time by
// the view layer when the first web view is made (see detail/WebEngine.h); it uses nothing of
// the program but that interface.
#include <EGL/egl.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ui/detail/PictureSize.h"
#include "platform/ui/detail/WebEngine.h"
#include "platform/ui/webkit/HeldPages.h"

namespace {

// WebKit binds desktop OpenGL as this thread's EGL API; the game draws with OpenGL ES on the
// same thread. Whatever WebKit does in here, the caller gets its binding back.
class KeepEGLBinding {
public:
    KeepEGLBinding() : api_(eglQueryAPI()) {}
    ~KeepEGLBinding() {
        if (eglQueryAPI() != api_)
            eglBindAPI(api_);
    }
    KeepEGLBinding(const KeepEGLBinding&) = delete;
    KeepEGLBinding& operator=(const KeepEGLBinding&) = delete;

private:
    EGLenum api_;
};

using plat::ui::detail::Confinement;
using plat::ui::detail::RemoteAnswer;
using plat::ui::detail::RemoteBody;
using plat::ui::detail::WebEngine;
using plat::ui::detail::WebPage;
using plat::ui::detail::WebPageEvents;

// ---- The display going away ------------------------------------------------------------------
// GTK and WebKit are not made to outlive their X server: once it is gone, their next calls die
// on failed replies (a keymap that cannot be read is a fatal error of GDK's; a web process that
// cannot start, a fatal error of WebKit's). So the engine is gone with its server: no call goes
// into GTK once the server's end is seen on the connection, and a call that meets the end inside
// (Xlib reports the lost connection, or GLib a fatal error with the server gone) ends there and
// returns to the program. What it left half done is never touched again; the program ends as
// its own window's loss tells it to.

std::atomic<bool> gGone{false};
int gConnection = -1; // the X connection's descriptor, once GTK has opened it

// The innermost engine call of this thread (the main thread's; none on WebKit's own threads).
struct Escape {
    std::jmp_buf to;
};
thread_local Escape* tEscape = nullptr;

bool serverGone() {
    if (gConnection < 0)
        return false;
    pollfd connection{gConnection, POLLRDHUP, 0};
    return ::poll(&connection, 1, 0) > 0 && (connection.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

[[noreturn]] void escape() {
    gGone = true;
    std::longjmp(tEscape->to, 1);
}

// Xlib's last step for a lost connection, after the program's own handler has heard of it.
void connectionLost(Display*, void*) {
    gGone = true;
    if (tEscape)
        escape();
    // Outside an engine call the connection's calls fail quietly from now on, and none is made.
}

// Every message of GLib goes out as usual; only a fatal one, inside an engine call with the
// server gone, ends that call instead of the process.
GLogWriterOutput writeLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL)) && tEscape && (gGone || serverGone()))
        escape();
    return g_log_writer_default(level, fields, count, data);
}

// Runs `work` (which calls into GTK or WebKit) unless the engine is gone; false when it is, or
// went during the call. Nested calls (a page's callback that asks the engine for more) end at
// the innermost, so that nothing of the program's own is skipped.
template <typename Work> bool engineCall(Work&& work) {
    if (gGone)
        return false;
    if (serverGone()) {
        gGone = true;
        return false;
    }
    Escape here;
    Escape* const outer = tEscape;
    if (setjmp(here.to) != 0) {
        tEscape = outer;
        return false;
    }
    tEscape = &here;
    work();
    tEscape = outer;
    return true;
}

// ---- SIGUSR1 -------------------------------------------------------------------------------
// WebKit stops its threads (for its garbage collector) with SIGUSR1, which the game answers
// itself (a measurement asks for its frame count). Telling WebKit to use another signal takes an
// environment variable that WebKit's script engine then reports as an invalid option on
// standard error, in this process and in each of its own. Instead WebKit takes SIGUSR1 quietly
// (the program's handler is set aside while it installs its own), and a handler in front of
// WebKit's hands on what is WebKit's: the signals its threads send to each other within this
// process (tgkill). Anything else, a kill from another process, goes to the program's handler.
struct sigaction gProgramUsr1 {};
struct sigaction gWebKitUsr1 {};

void callHandler(const struct sigaction& action, int signal, siginfo_t* info, void* context) {
    if (action.sa_flags & SA_SIGINFO) {
        if (action.sa_sigaction)
            action.sa_sigaction(signal, info, context);
    } else if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
        action.sa_handler(signal);
    }
}

void frontOfUsr1(int signal, siginfo_t* info, void* context) {
    const bool webKits = info && info->si_code == SI_TKILL && info->si_pid == ::getpid();
    callHandler(webKits ? gWebKitUsr1 : gProgramUsr1, signal, info, context);
}

// Makes `context` with WebKit's signal shared as above (it installs its handler with the first
// context of the process).
template <typename Make> WebKitWebContext* shareSignalWhile(Make&& make) {
    static bool shared = false;
    if (std::exchange(shared, true))
        return make();
    sigaction(SIGUSR1, nullptr, &gProgramUsr1);
    const bool programs = (gProgramUsr1.sa_flags & SA_SIGINFO) ||
                          (gProgramUsr1.sa_handler != SIG_DFL && gProgramUsr1.sa_handler != SIG_IGN);
    if (!programs)
        return make();
    struct sigaction none {};
    none.sa_handler = SIG_DFL;
    sigemptyset(&none.sa_mask);
    sigaction(SIGUSR1, &none, nullptr);
    WebKitWebContext* context = make();
    sigaction(SIGUSR1, nullptr, &gWebKitUsr1);
    const bool webKits = (gWebKitUsr1.sa_flags & SA_SIGINFO) || gWebKitUsr1.sa_handler != SIG_DFL;
    if (!webKits) { // WebKit took no signal: the program's handler as it was
        sigaction(SIGUSR1, &gProgramUsr1, nullptr);
        return context;
    }
    struct sigaction front = gWebKitUsr1;
    front.sa_flags |= SA_SIGINFO;
    front.sa_sigaction = frontOfUsr1;
    sigaction(SIGUSR1, &front, nullptr);
    return context;
}

// ---- Pages held to what they may load -----------------------------------------------------
// A held page gets a content rule list of WebKit's (as content blockers use): block everything,
// then let pass the files under its folder, what the page carries itself and, for a page whose
// servers' resources come through the program (once the page's web process has said it turns
// them into the program's scheme), that scheme's and http and https images, style sheets,
// scripts and fonts. WebKit applies it in the web process to every load the page makes (images, media,
// scripts, styles, fonts, frames, fetches, sockets, pings, navigations), before anything is
// asked for. A list is compiled once (asynchronously, into the engine's cache folder) and kept.
class ContentRules {
public:
    using Ready = std::function<void(WebKitUserContentFilter* filter, const std::string& error)>;

    ~ContentRules() {
        for (auto& [source, filter] : compiled_)
            webkit_user_content_filter_unref(filter);
        if (store_)
            g_object_unref(store_);
    }

    void setStoreFolder(const std::string& folder) { storeFolder_ = folder; }

    // `ready` hears the list's filter (null with the reason when it cannot be made), at once
    // when it is compiled already; inside an engine call.
    void get(const std::string& source, Ready ready) {
        if (auto it = compiled_.find(source); it != compiled_.end()) {
            ready(it->second, {});
            return;
        }
        auto& waiting = waiting_[source];
        waiting.push_back(std::move(ready));
        if (waiting.size() > 1)
            return; // being compiled
        if (!store_) {
            if (storeFolder_.empty()) {
                settle(source, nullptr, "no folder to keep the page's content rules in");
                return;
            }
            store_ = webkit_user_content_filter_store_new((storeFolder_ + "/ContentRules").c_str());
        }
        GBytes* bytes = g_bytes_new(source.data(), source.size());
        auto* call = new Compile{this, source};
        webkit_user_content_filter_store_save(store_, identifier(source).c_str(), bytes, nullptr,
                                              &ContentRules::onSaved, call);
        g_bytes_unref(bytes);
    }

    // The rule list's text for a held page; `serversThroughProgram`: its web process turns its
    // http and https requests into the program's scheme. URLs are matched from their start, as
    // WebKit writes them.
    static std::string rulesFor(const Confinement& bounds, bool serversThroughProgram) {
        std::string rules = R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}})";
        auto pass = [&rules](const std::string& pattern, const char* more) {
            rules += R"(,{"trigger":{"url-filter":")" + pattern + "\"" + more +
                     R"(},"action":{"type":"ignore-previous-rules"}})";
        };
        if (!bounds.folderURL.empty()) {
            std::string pattern = "^";
            for (char c : bounds.folderURL) {
                if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos)
                    pattern += "\\\\"; // the pattern's backslash, written as JSON writes one
                else if (c == '"' || static_cast<unsigned char>(c) < 0x20)
                    continue; // never in a URL as WebKit writes it (escaped there)
                pattern += c;
            }
            pass(pattern, R"(,"url-filter-is-case-sensitive":true)");
        }
        for (const char* own : {"^data:", "^blob:", "^about:"})
            pass(own, "");
        if (bounds.remoteThroughProgram) {
            // What a page takes from a server to show itself; media, frames, fetches, sockets
            // and pings stay blocked. The program's scheme also carries what a style sheet it
            // served names relative to itself.
            // Only once the web process said so: a page can name the program's scheme itself.
            const char* kinds = R"(,"resource-type":["image","style-sheet","script","font"])";
            if (serversThroughProgram) {
                pass(std::string("^") + plat::ui::webkit::kHeldPrefix + "https?:", kinds);
                pass("^https?:", kinds);
            }
        }
        return rules + "]";
    }

private:
    struct Compile {
        ContentRules* rules;
        std::string source;
    };

    // FNV-1a of the list: a stable file name for its compiled form.
    static std::string identifier(const std::string& source) {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : source)
            h = (h ^ c) * 1099511628211ull;
        char name[40];
        std::snprintf(name, sizeof name, "rules-%016llx", static_cast<unsigned long long>(h));
        return name;
    }

    static void onSaved(GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Compile> call(static_cast<Compile*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error);
        std::string why;
        if (!filter)
            why = std::string("the page's content rules could not be made: ") +
                  (error && error->message ? error->message : "no reason given");
        if (error)
            g_error_free(error);
        call->rules->settle(call->source, filter, why);
    }

    void settle(const std::string& source, WebKitUserContentFilter* filter, const std::string& why) {
        if (filter)
            compiled_[source] = filter;
        auto waiting = std::move(waiting_[source]);
        waiting_.erase(source);
        for (auto& ready : waiting)
            ready(filter, why);
    }

    std::string storeFolder_;
    WebKitUserContentFilterStore* store_ = nullptr;
    std::map<std::string, WebKitUserContentFilter*> compiled_;
    std::map<std::string, std::vector<Ready>> waiting_;
};

// A scheme request of a held page's resource on a server ends with an error.
void refuse(WebKitURISchemeRequest* request, const char* why) {
    GError* error = g_error_new_literal(g_quark_from_static_string("WebViewRemoteResource"), 1, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Async replies may arrive after their page is gone: they hold this and check `page`. WebKit
// must get to answer every request it was given: a page torn down with a request unanswered
// (a picture or a script asked for before the page first painted) leaves WebKit holding its
// website data, and with it the network process, for the life of the program. So a page that
// goes with requests in flight stays, hidden and stopped, until the last answer, and its window
// goes then.
struct Anchor {
    class Page* page;
    GtkWidget* window;
    int inFlight = 0;

    // An answer came: true while the page is still the program's.
    bool answered() {
        --inFlight;
        if (page)
            return true;
        if (inFlight == 0 && window)
            engineCall([this] { gtk_widget_destroy(std::exchange(window, nullptr)); });
        return false;
    }
};

// The game's pages are few, small and its own: they share one web process (each page made
// beside a live one is related to it) and WebKit keeps no page or memory caches for them.
// The first page is made in the engine's web context, whose end ends the processes.
class Page final : public WebPage {
public:
    Page(WebPageEvents events, std::vector<Page*>* live, ContentRules* rules)
        : events_(std::move(events)), anchor_(std::make_shared<Anchor>(Anchor{this, nullptr})), live_(live),
          rules_(rules) {}

    // Makes the page's window and view; inside an engine call.
    void build(WebKitWebContext* context, Page* related) {
        window_ = anchor_->window = gtk_offscreen_window_new();
        // Media may start without a gesture, sound included (an ad's video starts by itself);
        // WebKit's default lets only silent media do that.
        WebKitWebsitePolicies* policies =
            webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
        if (related) {
            view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view_,
                                                 "website-policies", policies, nullptr));
        } else {
            view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                 "website-policies", policies, nullptr));
        }
        g_object_unref(policies);
        live_->push_back(this);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        // Drawn in software: the page is read back as pictures, never shown by GTK itself.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // Pages from the game's own files use the files next to them.
        webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
        webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
        webkit_settings_set_enable_webgl(settings, FALSE);
        webkit_settings_set_media_playback_allows_inline(settings, TRUE);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&Page::onDecide), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&Page::onLoadChanged), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(&Page::onLoadFailed), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Page::onTerminated), this);
        g_signal_connect(view_, "user-message-received", G_CALLBACK(&Page::onMessage), this);
        setSize(1, 1);
        gtk_widget_show_all(window_);
    }

    // With the engine gone nothing of GTK is touched: the page's objects are left as they are.
    ~Page() override {
        if (auto it = std::find(live_->begin(), live_->end(), this); it != live_->end())
            live_->erase(it);
        anchor_->page = nullptr;
        forgetLastWord();
        if (!view_) // never built: the engine was gone
            return;
        engineCall([this] {
            KeepEGLBinding keep;
            g_signal_handlers_disconnect_by_data(view_, this);
            for (auto& [id, request] : std::exchange(fetches_, {})) {
                refuse(request, "the page went");
                g_object_unref(request);
            }
            webkit_web_view_stop_loading(view_);
            if (anchor_->inFlight == 0)
                gtk_widget_destroy(std::exchange(anchor_->window, nullptr));
        });
    }

    void setSize(int width, int height) override {
        width = std::max(1, width);
        height = std::max(1, height);
        engineCall([&] {
            gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
            gtk_window_resize(GTK_WINDOW(window_), width, height);
        });
    }

    void setBackground(double r, double g, double b, double a) override {
        const GdkRGBA c{r, g, b, a};
        engineCall([&] { webkit_web_view_set_background_color(view_, &c); });
    }

    void loadHTML(const std::string& html, const std::string& baseURL) override {
        request(Queued{Queued::HTML, html, baseURL});
    }
    void loadURL(const std::string& url) override { request(Queued{Queued::URL, url, {}}); }
    void stop() override {
        queued_.reset();
        engineCall([&] { webkit_web_view_stop_loading(view_); });
    }
    void reload() override { request(Queued{Queued::Reload, {}, {}}); }

    void confine(const Confinement& bounds) override {
        if (bounds == bounds_ && !resettle_)
            return;
        bounds_ = bounds;
        settle();
    }

    // Whether the page's resources on servers come through the program (its web process is
    // asked at the start, and told as it changes).
    bool serversThroughProgram() const { return bounds_.held && bounds_.remoteThroughProgram; }
    guint64 pageId() const { return gGone ? 0 : webkit_web_view_get_page_id(view_); }
    WebKitWebView* webView() const { return view_; }

    // A request of the program's scheme from this page: the resource on the server it stands for
    // (`url`) is fetched by the program, which answers. Every request gets its answer, the page's
    // going included.
    void serve(WebKitURISchemeRequest* request, const std::string& url) {
        // Without its web process's word, a request of the scheme is one the page named itself.
        if (!serversThroughProgram() || !toldHeld_ || !events_.fetch) {
            refuse(request, "the page takes nothing from servers");
            return;
        }
        const uint64_t id = ++lastFetch_;
        fetches_[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
        std::weak_ptr<Anchor> weak = anchor_;
        events_.fetch(url, [weak, id](std::optional<RemoteBody> body) {
            auto anchor = weak.lock();
            if (Page* self = anchor ? anchor->page : nullptr)
                self->answer(id, std::move(body));
        });
    }
    bool isLoading() const override { return !gGone && webkit_web_view_is_loading(view_); }
    std::string uri() const override {
        const char* u = gGone ? nullptr : webkit_web_view_get_uri(view_);
        return u ? u : "";
    }

    void evaluate(const std::string& script, ScriptDone done) override {
        auto call = std::make_unique<ScriptCall>(ScriptCall{anchor_, std::move(done)});
        engineCall([&] {
            ++anchor_->inFlight;
            webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, &Page::onScript,
                                                call.release()); // the callback owns it
        });
    }

    void snapshot(SnapshotDone done) override {
        auto call = std::make_unique<SnapshotCall>(SnapshotCall{anchor_, std::move(done)});
        engineCall([&] {
            ++anchor_->inFlight;
            webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                         WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
                                         &Page::onSnapshot,
                                         call.release()); // the callback owns it
        });
    }

    void terminateWebProcess() override {
        engineCall([&] { webkit_web_view_terminate_web_process(view_); });
    }

    void executeEditingCommand(int action) override {
        static const char* const commands[] = {WEBKIT_EDITING_COMMAND_COPY, WEBKIT_EDITING_COMMAND_CUT,
                                               WEBKIT_EDITING_COMMAND_PASTE,
                                               WEBKIT_EDITING_COMMAND_SELECT_ALL};
        if (action >= 0 && action < 4)
            engineCall([&] { webkit_web_view_execute_editing_command(view_, commands[action]); });
    }

private:
    static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<Page*>(data);
        std::string why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded memory limit"
                                                                               : "terminated by API";
        // A process that ended itself past its bound said so first (a crash says nothing).
        uint64_t resident = 0;
        if (self->lastWord_ >= 0 &&
            ::recv(self->lastWord_, &resident, sizeof resident, MSG_DONTWAIT) == sizeof resident)
            why = "exceeded memory limit: " + std::to_string((resident + (1 << 20) - 1) >> 20) +
                  " MiB resident, past its bound of " +
                  std::to_string(plat::ui::detail::kWebProcessMegabytes) + " MiB";
        self->forgetLastWord(); // the next process gives its own
        // A new web process knows the page's bounds from its start, but whether it turns the
        // page's requests to servers into the program's is asked again before the next load.
        if (self->serversThroughProgram())
            self->resettle_ = true;
        if (self->events_.terminated)
            self->events_.terminated(why);
    }

    // The extension in the page's web process speaks of what it kept from the page, and of its
    // memory's watch.
    static gboolean onMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
        auto* self = static_cast<Page*>(data);
        if (g_strcmp0(webkit_user_message_get_name(message), plat::ui::webkit::kMemoryWatchMessage) == 0) {
            self->giveLastWord(message);
            return TRUE;
        }
        if (g_strcmp0(webkit_user_message_get_name(message), plat::ui::webkit::kPictureRefusedMessage) != 0)
            return FALSE;
        GVariant* what = webkit_user_message_get_parameters(message);
        if (what && g_variant_is_of_type(what, G_VARIANT_TYPE_STRING) && self->events_.pictureRefused)
            self->events_.pictureRefused(g_variant_get_string(what, nullptr));
        return TRUE;
    }

    // A new web process's page, which ends its process itself past the memory bound (or says why
    // it cannot), gets a socket's end to say it first. Without a socket here, that end reads as a
    // crash.
    void giveLastWord(WebKitUserMessage* message) {
        GVariant* unwatched = webkit_user_message_get_parameters(message);
        if (unwatched && g_variant_is_of_type(unwatched, G_VARIANT_TYPE_STRING) &&
            *g_variant_get_string(unwatched, nullptr) && events_.unbounded)
            events_.unbounded(g_variant_get_string(unwatched, nullptr));
        forgetLastWord();
        GUnixFDList* theirs = nullptr;
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0) {
            lastWord_ = ends[0];
            theirs = g_unix_fd_list_new_from_array(&ends[1], 1); // the list owns it
        }
        webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(
                                                    plat::ui::webkit::kMemoryWatchMessage, nullptr, theirs));
        if (theirs)
            g_object_unref(theirs);
    }
    void forgetLastWord() {
        if (lastWord_ >= 0)
            ::close(std::exchange(lastWord_, -1));
    }

    struct ScriptCall {
        std::shared_ptr<Anchor> anchor;
        ScriptDone done;
    };
    struct SnapshotCall {
        std::shared_ptr<Anchor> anchor;
        SnapshotDone done;
    };

    static gboolean onDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer data) {
        auto* self = static_cast<Page*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE; // responses: WebKit's own choice
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        const std::string url = uri ? uri : "";
        const int kind = static_cast<int>(webkit_navigation_action_get_navigation_type(action));
        const bool allow = !self->events_.decide || self->events_.decide(url, kind);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // There are no other windows: an allowed new-window link opens here.
            webkit_policy_decision_ignore(decision);
            if (allow)
                webkit_web_view_load_uri(self->view_, url.c_str());
            return TRUE;
        }
        if (allow)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Page*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            self->failed_ = false;
            if (self->events_.started)
                self->events_.started();
        } else if (event == WEBKIT_LOAD_FINISHED && !self->failed_ && self->events_.finished) {
            self->events_.finished();
        }
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* self = static_cast<Page*>(data);
        self->failed_ = true;
        // A navigation the delegate refused is not a failure of the page.
        if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            return FALSE;
        if (self->events_.failed)
            self->events_.failed(g_quark_to_string(error->domain), error->code,
                                 error->message ? error->message : "", uri ? uri : "");
        return FALSE;
    }

    static void onScript(GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (!call->anchor->answered() || !call->done) {
            if (value)
                g_object_unref(value);
            if (error)
                g_error_free(error);
            return;
        }
        if (!value) {
            const std::string message = error && error->message ? error->message : "script failed";
            if (error)
                g_error_free(error);
            call->done(false, message);
            return;
        }
        std::string text;
        if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
            gchar* s = jsc_value_to_string(value);
            text = s ? s : "";
            g_free(s);
        }
        g_object_unref(value);
        call->done(true, text);
    }

    static void onSnapshot(GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (error)
            g_error_free(error);
        if (!call->anchor->answered() || !call->done) {
            if (surface)
                cairo_surface_destroy(surface);
            return;
        }
        if (!surface || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
            cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
            if (surface)
                cairo_surface_destroy(surface);
            call->done(nullptr, 0, 0, 0);
            return;
        }
        cairo_surface_flush(surface);
        call->done(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface),
                   cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface));
        cairo_surface_destroy(surface);
    }

    // ---- Loads and the page's bounds ----
    struct Queued {
        enum Kind { HTML, URL, Reload } kind = HTML;
        std::string text; // the HTML, or the URL
        std::string baseURL;
    };

    // A load waits while the page's bounds are being put in place, and puts them in place again
    // first where they must be (the web process ended, or could not say it serves the program's
    // scheme, or their rules could not be made). The latest load asked is the one that runs.
    void request(Queued load) {
        queued_ = std::move(load);
        if (resettle_)
            settle();
        else if (boundsReady_)
            runQueued();
    }

    void runQueued() {
        auto queued = std::exchange(queued_, std::nullopt);
        if (!queued)
            return;
        engineCall([&] {
            KeepEGLBinding keep;
            switch (queued->kind) {
            case Queued::HTML:
                webkit_web_view_load_html(view_, queued->text.c_str(),
                                          queued->baseURL.empty() ? nullptr : queued->baseURL.c_str());
                break;
            case Queued::URL:
                webkit_web_view_load_uri(view_, queued->text.c_str());
                break;
            case Queued::Reload:
                webkit_web_view_reload(view_);
                break;
            }
        });
    }

    // Puts bounds_ in place: the web process told whether it turns the page's requests to
    // servers into the program's scheme (when that is wanted, or was), then the rule list. Each
    // round has its turn; the answers of an older one are dropped.
    void settle() {
        resettle_ = false;
        boundsReady_ = false;
        const uint64_t turn = ++boundsTurn_;
        engineCall([&] {
            webkit_user_content_manager_remove_all_filters(webkit_web_view_get_user_content_manager(view_));
        });
        const bool wanted = serversThroughProgram();
        if (wanted || toldHeld_)
            tellWebProcess(wanted, turn);
        else
            putRules(turn, false);
    }

    void tellWebProcess(bool hold, uint64_t turn) {
        auto* call = new TellCall{anchor_, turn, hold};
        ++anchor_->inFlight;
        const bool sent = engineCall([&] {
            webkit_web_view_send_message_to_page(
                view_, webkit_user_message_new(plat::ui::webkit::kHoldMessage, g_variant_new_boolean(hold)),
                nullptr, &Page::onTold, call);
        });
        if (!sent) {
            --anchor_->inFlight;
            delete call;
        }
    }

    struct TellCall {
        std::shared_ptr<Anchor> anchor;
        uint64_t turn;
        bool hold;
    };

    static void onTold(GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<TellCall> call(static_cast<TellCall*>(data));
        GError* error = nullptr;
        WebKitUserMessage* reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(object), result, &error);
        bool done = false;
        if (reply) {
            GVariant* held = webkit_user_message_get_parameters(reply);
            done = g_strcmp0(webkit_user_message_get_name(reply), plat::ui::webkit::kHoldMessage) == 0 &&
                   held && g_variant_is_of_type(held, G_VARIANT_TYPE_BOOLEAN) &&
                   bool(g_variant_get_boolean(held)) == call->hold;
            g_object_unref(reply);
        }
        if (error)
            g_error_free(error);
        if (!call->anchor->answered())
            return;
        Page* self = call->anchor->page;
        if (self->boundsTurn_ != call->turn)
            return;
        // Without the web process's word, its requests to servers are taken for its own.
        self->toldHeld_ = call->hold && done;
        if (!self->bounds_.held) {
            self->boundsReady_ = true;
            self->runQueued();
            return;
        }
        if (call->hold && !done)
            self->resettle_ = true; // nothing from servers this time; the next load asks again
        self->putRules(call->turn, call->hold && done);
    }

    void putRules(uint64_t turn, bool serversThroughProgram) {
        if (!bounds_.held) {
            boundsReady_ = true;
            runQueued();
            return;
        }
        std::weak_ptr<Anchor> weak = anchor_;
        engineCall([&] {
            rules_->get(ContentRules::rulesFor(bounds_, serversThroughProgram),
                        [weak, turn](WebKitUserContentFilter* filter, const std::string& why) {
                            auto anchor = weak.lock();
                            Page* self = anchor ? anchor->page : nullptr;
                            if (!self || self->boundsTurn_ != turn)
                                return; // gone, or bounds set again since
                            if (!filter) {
                                // Never loaded without its bound: the load fails instead, and the next
                                // one tries again.
                                self->resettle_ = true;
                                auto queued = std::exchange(self->queued_, std::nullopt);
                                if (queued && self->events_.failed)
                                    self->events_.failed("WebKitUserContentFilterError", 0, why,
                                                         queued->kind == Queued::HTML ? queued->baseURL
                                                                                      : queued->text);
                                return;
                            }
                            webkit_user_content_manager_add_filter(
                                webkit_web_view_get_user_content_manager(self->view_), filter);
                            self->boundsReady_ = true;
                            self->runQueued();
                        });
        });
    }

    // The program's answer to a request of its scheme.
    void answer(uint64_t id, std::optional<RemoteBody> body) {
        auto it = fetches_.find(id);
        if (it == fetches_.end())
            return;
        WebKitURISchemeRequest* request = it->second;
        fetches_.erase(it);
        engineCall([&] {
            if (body) {
                auto* bytes = new std::string(std::move(body->bytes));
                GBytes* held = g_bytes_new_with_free_func(
                    bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                    bytes);
                GInputStream* stream = g_memory_input_stream_new_from_bytes(held);
                webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(held)),
                                                 body->type.empty() ? nullptr : body->type.c_str());
                g_object_unref(stream);
                g_bytes_unref(held);
            } else {
                refuse(request, "the resource was not fetched within the program's bounds");
            }
            g_object_unref(request);
        });
    }

    WebPageEvents events_;
    std::shared_ptr<Anchor> anchor_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::vector<Page*>* live_;
    ContentRules* rules_;
    bool failed_ = false;
    int lastWord_ = -1;            // the socket on which the page's web process says it ended past its bound
    Confinement bounds_;           // what the page's loads are held to
    bool boundsReady_ = true;      // their rule list is on the page
    bool resettle_ = false;        // to be put in place again before the next load
    bool toldHeld_ = false;        // the web process turns the page's requests to servers into the program's
    uint64_t boundsTurn_ = 0;      // the latest round of putting them in place
    std::optional<Queued> queued_; // a load waiting for the bounds
    std::map<uint64_t, WebKitURISchemeRequest*>
        fetches_; // the program's scheme's requests awaiting their answer
    uint64_t lastFetch_ = 0;
};

// True while a child of this process named as WebKit's helpers ("WebKitWebProcess",
// "WebKitNetworkProcess", cut to 15 characters) runs.
bool webKitChildRuns() {
    const std::string self = std::to_string(getpid());
    GDir* tasks = g_dir_open(("/proc/" + self + "/task").c_str(), 0, nullptr);
    if (!tasks)
        return false;
    bool found = false;
    while (const char* task = found ? nullptr : g_dir_read_name(tasks)) {
        gchar* children = nullptr;
        if (!g_file_get_contents(("/proc/" + self + "/task/" + task + "/children").c_str(), &children,
                                 nullptr, nullptr))
            continue;
        gchar** pids = g_strsplit(g_strstrip(children), " ", -1);
        for (gchar** pid = pids; *pid && !found; ++pid) {
            gchar* comm = nullptr;
            if (**pid && g_file_get_contents(("/proc/" + std::string(*pid) + "/comm").c_str(), &comm, nullptr,
                                             nullptr))
                found = g_str_has_prefix(comm, "WebKit");
            g_free(comm);
        }
        g_strfreev(pids);
        g_free(children);
    }
    g_dir_close(tasks);
    return found;
}

class Engine final : public WebEngine {
public:
    ~Engine() override {
        if (context_ && !gGone)
            g_object_unref(context_);
        if (wakeups_ >= 0)
            ::close(wakeups_);
    }

    std::unique_ptr<WebPage> createPage(WebPageEvents events) override {
        KeepEGLBinding keep;
        auto page = std::make_unique<Page>(std::move(events), &pages_, &rules_);
        const bool built = engineCall([&] {
            if (!context_) {
                context_ = newContext();
                webkit_web_context_set_cache_model(context_, webKitCacheModel(cacheModel_));
            }
            page->build(context_, pages_.empty() ? nullptr : pages_.front());
        });
        if (!built)
            return nullptr;
        return page;
    }

    // The processes belong to the context: with its last reference gone WebKit ends them.
    void endProcesses() override {
        if (!pages_.empty() || !context_)
            return;
        KeepEGLBinding keep;
        engineCall([&] { g_object_unref(std::exchange(context_, nullptr)); });
    }

    // Once the engine is gone its processes are no longer waited for: they lost the display too.
    bool processesRunning() const override { return !gGone && webKitChildRuns(); }

    bool gone() const override { return gGone; }

    void connectionWatched() override {
        if (display_)
            XSetIOErrorExitHandler(display_, connectionLost, nullptr);
    }

    void iterate() override {
        KeepEGLBinding keep;
        // Bounded: a page that keeps GLib busy must not starve the game's own run loop.
        engineCall([] {
            for (int i = 0; i < 64 && !gGone && g_main_context_iteration(nullptr, FALSE); ++i) {
            }
        });
    }

    void wait(double seconds) override {
        KeepEGLBinding keep;
        engineCall([seconds] {
            const guint source =
                g_timeout_add(static_cast<guint>(std::max(1.0, seconds * 1000)), &Engine::wake, nullptr);
            g_main_context_iteration(nullptr, TRUE);
            if (GSource* s = g_main_context_find_source_by_id(nullptr, source))
                g_source_destroy(s);
        });
    }

    int wakeDescriptor() override {
        if (wakeups_ < 0)
            wakeups_ = epoll_create1(EPOLL_CLOEXEC);
        return wakeups_;
    }

    // GLib's own way of being driven from another loop: its sources prepared, the descriptors
    // they wait on and their nearest timeout asked for (nothing is dispatched here).
    bool readyBeforeSleep(double* seconds) override {
        *seconds = -1;
        bool ready = false;
        engineCall([&] {
            GMainContext* context = g_main_context_default();
            if (!g_main_context_acquire(context))
                return;
            gint priority = 0;
            ready = g_main_context_prepare(context, &priority);
            if (!ready) {
                gint timeout = -1;
                gint count = 0;
                while ((count = g_main_context_query(context, priority, &timeout, polled_.data(),
                                                     static_cast<gint>(polled_.size()))) >
                       static_cast<gint>(polled_.size()))
                    polled_.resize(static_cast<size_t>(count));
                watchDescriptors(static_cast<size_t>(count));
                *seconds = timeout < 0 ? -1 : timeout / 1000.0;
            }
            g_main_context_release(context);
        });
        return ready;
    }

    void setDataFolders(const std::string& data, const std::string& cache) override {
        dataFolder_ = data;
        cacheFolder_ = cache;
        rules_.setStoreFolder(cache);
    }

    // Kept for a context made later: the processes (and the context) come and go.
    void setCacheModel(int model) override {
        cacheModel_ = std::clamp(model, 0, 2);
        if (context_)
            engineCall([&] { webkit_web_context_set_cache_model(context_, webKitCacheModel(cacheModel_)); });
    }

    void* xDisplay() const override { return display_; }
    int cacheModel() const override {
        if (!context_ || gGone)
            return cacheModel_;
        switch (webkit_web_context_get_cache_model(context_)) {
        case WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER:
            return 1;
        case WEBKIT_CACHE_MODEL_WEB_BROWSER:
            return 2;
        default:
            return 0;
        }
    }

    void setDisplay(Display* display) { display_ = display; }

private:
    // What sites store (local storage, HSTS, media keys) and the engine's caches go to the
    // folders given, not to the engine's defaults named after the program under the user's
    // home. The engine's processes write them: they start from this process and take its umask,
    // tightened so that their files are private as the game's own are, whatever the umask the
    // game was started with.
    WebKitWebContext* newContext() {
        const mode_t was = ::umask(077);
        ::umask(was | 077);
        WebKitWebContext* context = shareSignalWhile([this] {
            // Without folders it keeps nothing at all.
            WebKitWebsiteDataManager* manager =
                dataFolder_.empty() || cacheFolder_.empty()
                    ? webkit_website_data_manager_new_ephemeral()
                    : webkit_website_data_manager_new("base-data-directory", dataFolder_.c_str(),
                                                      "base-cache-directory", cacheFolder_.c_str(), nullptr);
            // A process that passes its bound is ended (a page hears its web process as
            // terminated): pictures and scripts can ask for more than the machine has. A web
            // process with the extension ends itself at the bound; the engine's own look, which a
            // busy page can outrun, ends those without it, and the network process, there, and is
            // the extension's backstop at the ceiling.
            WebKitMemoryPressureSettings* network = memoryBound(kEngineEnds);
            webkit_website_data_manager_set_memory_pressure_settings(network);
            webkit_memory_pressure_settings_free(network);
            WebKitMemoryPressureSettings* web =
                memoryBound(extensionFolder().empty() ? kEngineEnds : kBackstopEnds);
            auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                         manager, "memory-pressure-settings", web, nullptr));
            webkit_memory_pressure_settings_free(web);
            g_object_unref(manager);
            return made;
        });
        // Held pages' requests to servers, turned into the program's scheme by the extension in
        // each web process, come back here to be fetched by the program.
        for (const char* scheme : {plat::ui::webkit::kHeldHTTP, plat::ui::webkit::kHeldHTTPS})
            webkit_web_context_register_uri_scheme(context, scheme, &Engine::onHeldRequest, this, nullptr);
        if (const std::string folder = extensionFolder(); !folder.empty())
            webkit_web_context_set_web_extensions_directory(context, folder.c_str());
        g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(&Engine::onInitializeExtensions),
                         this);
        return context;
    }

    // Each process of the engine tries to keep under kWebProcessMegabytes (freeing caches from a
    // third of it on, harder from a half) and is ended by the engine past `ends` times it. The
    // engine looks every kMemoryPollSeconds: a page's pictures and scripts can take hundreds of
    // megabytes a second.
    static constexpr double kMemoryPollSeconds = 0.5;
    static constexpr double kEngineEnds = 1.0,
                            kBackstopEnds = double(plat::ui::detail::kWebProcessCeilingMegabytes) /
                                            plat::ui::detail::kWebProcessMegabytes;
    static WebKitMemoryPressureSettings* memoryBound(double ends) {
        WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(memory, plat::ui::detail::kWebProcessMegabytes);
        webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.33);
        webkit_memory_pressure_settings_set_strict_threshold(memory, 0.5);
        webkit_memory_pressure_settings_set_kill_threshold(memory, ends);
        webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
        return memory;
    }

    // The extension's folder beside this module, when the extension is there.
    static std::string extensionFolder() {
        Dl_info self{};
        if (!dladdr(reinterpret_cast<void*>(&Engine::extensionFolder), &self) || !self.dli_fname)
            return {};
        gchar* dir = g_path_get_dirname(self.dli_fname);
        gchar* folder = g_build_filename(dir, plat::ui::webkit::kExtensionFolder, nullptr);
        std::string found = g_file_test(folder, G_FILE_TEST_IS_DIR) ? folder : "";
        g_free(folder);
        g_free(dir);
        return found;
    }

    // A web process starts: it hears which pages are held with their servers' resources
    // fetched by the program (a page it takes over from another process keeps its bounds).
    static void onInitializeExtensions(WebKitWebContext* context, gpointer data) {
        auto* self = static_cast<Engine*>(data);
        std::vector<guint64> held;
        for (const Page* page : self->pages_)
            if (page->serversThroughProgram())
                held.push_back(page->pageId());
        webkit_web_context_set_web_extensions_initialization_user_data(
            context,
            g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, held.data(), held.size(), sizeof(guint64)));
    }

    // A request of the program's scheme ("held-https://host/path" for "https://host/path"):
    // handed to the page that made it.
    static void onHeldRequest(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Engine*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        const size_t prefix = std::strlen(plat::ui::webkit::kHeldPrefix);
        if (!uri || std::strncmp(uri, plat::ui::webkit::kHeldPrefix, prefix) != 0 ||
            (method && std::strcmp(method, "GET") != 0)) {
            refuse(request, "not a resource the program fetches");
            return;
        }
        for (Page* page : self->pages_) {
            if (page->webView() == view) {
                page->serve(request, uri + prefix);
                return;
            }
        }
        refuse(request, "no page of the program's asked for it");
    }

    // The wake descriptor (an epoll set) waits on what GLib waits on now: added, changed and
    // dropped as GLib's list changes. A descriptor that closed left the set with its close, and
    // its number may be another's by now with the same events asked (a web process that ended
    // and one that started within a turn, or while the engine was not served): so each one GLib
    // asks for is confirmed in the set before every sleep, one call apiece.
    void watchDescriptors(size_t count) {
        if (wakeups_ < 0)
            return;
        std::map<int, uint32_t> wanted;
        for (size_t i = 0; i < count; ++i) {
            uint32_t events = 0;
            const gushort asked = polled_[i].events;
            if (asked & G_IO_IN)
                events |= EPOLLIN;
            if (asked & G_IO_OUT)
                events |= EPOLLOUT;
            if (asked & G_IO_PRI)
                events |= EPOLLPRI;
            wanted[polled_[i].fd] |= events;
        }
        for (auto it = watched_.begin(); it != watched_.end();) {
            if (wanted.count(it->first)) {
                ++it;
                continue;
            }
            epoll_ctl(wakeups_, EPOLL_CTL_DEL, it->first, nullptr);
            it = watched_.erase(it);
        }
        for (const auto& [fd, events] : wanted) {
            auto known = watched_.find(fd);
            epoll_event event{};
            event.events = events;
            event.data.fd = fd;
            // A descriptor closed (and its number used again) is no longer in the set.
            const bool added =
                known != watched_.end()
                    ? epoll_ctl(wakeups_, EPOLL_CTL_MOD, fd, &event) == 0 ||
                          (errno == ENOENT && epoll_ctl(wakeups_, EPOLL_CTL_ADD, fd, &event) == 0)
                    : epoll_ctl(wakeups_, EPOLL_CTL_ADD, fd, &event) == 0 ||
                          (errno == EEXIST && epoll_ctl(wakeups_, EPOLL_CTL_MOD, fd, &event) == 0);
            if (added)
                watched_[fd] = events;
            else
                watched_.erase(fd);
        }
    }

    static gboolean wake(gpointer) { return G_SOURCE_REMOVE; }
    static WebKitCacheModel webKitCacheModel(int model) {
        const WebKitCacheModel models[] = {WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER,
                                           WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER,
                                           WEBKIT_CACHE_MODEL_WEB_BROWSER};
        return models[std::clamp(model, 0, 2)];
    }

    ContentRules rules_;       // before the pages: they use it to the end
    std::vector<Page*> pages_; // live pages, oldest first
    WebKitWebContext* context_ = nullptr;
    std::string dataFolder_, cacheFolder_;
    int cacheModel_ = 0; // document viewer, as a context starts
    Display* display_ = nullptr;
    int wakeups_ = -1;
    std::vector<GPollFD> polled_ = std::vector<GPollFD>(16);
    std::map<int, uint32_t> watched_; // in the wake set, with the events asked
};

} // namespace

// WebKitGTK's sandbox (bubblewrap) is an opt-in of this API version and stays off here: it
// cannot start as root, which is how CI runs, and the pages shown are the game's own and its
// ad templates.
extern "C" __attribute__((visibility("default"))) bool
pingpong_create_web_engine(std::unique_ptr<WebEngine>* engine, std::string* error) {
    KeepEGLBinding keep;
    // WebKit's DMA-BUF renderer shares Mesa's surfaceless EGL display with the game's own GL
    // surface and leaves the game's context unusable; the pages are read back as pictures
    // anyway, so the plain shared-memory renderer serves.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    // Nothing here draws with GDK's OpenGL, which would ask the X server about it at start-up
    // (through a library that does not survive the server going meanwhile).
    setenv("GDK_GL", "disable", 0);
    if (!gtk_init_check(nullptr, nullptr)) {
        if (error)
            *error = "no display for GTK";
        return false;
    }
    g_log_set_writer_func(writeLog, nullptr, nullptr);
    auto made = std::make_unique<Engine>();
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        made->setDisplay(gdk_x11_display_get_xdisplay(display));
        gConnection = ConnectionNumber(gdk_x11_display_get_xdisplay(display));
    }
    *engine = std::move(made);
    return true;
}
