#pragma once
// A web page in the view tree, on WebKitGTK: an offscreen GTK window holds a WebKit view the
// size of this view; the page is drawn into this view's texture from WebKit's snapshots after
// every load, script, tap and scroll (and now and then while on screen), and shows transparent
// where the page is when the view is not opaque. Pages load from HTML text with a base URL
// (file:// bases reach local files) or from a URL. Every navigation of the page, including the
// first, is put to the delegate's shouldStartLoadWithRequest before anything loads, so custom
// schemes ("career://7") are caught there. A tap becomes touch and mouse events at that point
// of the page (so links follow), a drag or the wheel scrolls the page.
//
// WebKit starts at the first page actually loaded (or script run), never before: a web view
// that has loaded nothing costs no process. A view made ahead of time (a board of a screen not
// shown yet) can keep its load until it shows: setLoadsWhenShown. Once no page has been on
// screen for kProcessIdleTime (on the run loop's clock), and no view that holds the engine is
// alive, WebKit's processes end with every page; each view loads its page again when it shows,
// or is scripted. Without a display WebKit cannot start: the web view logs one line, stays
// blank and everything else goes on; a display that goes away later takes the engine with it
// (isAvailable turns false, pages stay as they were drawn). The GLib main context is iterated
// from the main run loop while WebKit has pages or processes, so WebKit's callbacks arrive on
// the main thread; between turns the loop sleeps until GLib has something. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/ui/ResourceRoom.h"
#include "platform/ui/View.h"

namespace plat::ui {

class WebView;

// What a person can do to a page's selection or its focused field.
enum class EditingAction { Copy = 0, Cut = 1, Paste = 2, SelectAll = 3 };

enum class NavigationType {
    LinkClicked = 0,
    FormSubmitted = 1,
    BackForward = 2,
    Reload = 3,
    FormResubmitted = 4,
    Other = 5
};

class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    virtual bool shouldStartLoadWithRequest(WebView&, const std::string& /*url*/, NavigationType) {
        return true;
    }
    virtual void webViewDidStartLoad(WebView&) {}
    virtual void webViewDidFinishLoad(WebView&) {}
    virtual void didFailLoadWithError(WebView&, const Error&) {}
    // The page's web process ended; the page is gone until the next load.
    virtual void webContentProcessDidTerminate(WebView&, const std::string& /*reason*/) {}
};

class WebView : public View {
public:
    using ScriptCompletion = std::function<void(std::optional<std::string> result, const Error* error)>;
    // How long stringByEvaluatingJavaScript waits for the page's answer (real seconds).
    static constexpr double kScriptTimeout = 5;
    // No page on screen this long (seconds) lets WebKit's processes end.
    static constexpr double kProcessIdleTime = 30;

    explicit WebView(const Rect& frame = {});
    ~WebView() override;

    // Not owned: the delegate outlives the web view or is set back to null first.
    void setDelegate(WebViewDelegate* delegate);
    WebViewDelegate* delegate() const;

    void loadHTMLString(const std::string& html, const std::string& baseURL);
    void loadRequest(const std::string& url);
    void stopLoading();
    void reload();
    bool isLoading() const;
    std::string url() const; // of the page shown, empty before the first load

    // Runs a script in the page and waits for its result as text (empty on failure or timeout).
    std::string stringByEvaluatingJavaScript(const std::string& script);
    // Runs a script; the completion (when given) gets the result as text, or an error.
    void evaluateJavaScript(const std::string& script, ScriptCompletion completion = {});

    // Editing actions go through the filter first (none: all allowed); performEditingAction runs
    // one on the page unless the filter refuses it (false then, or without a page).
    void setEditingActionFilter(std::function<bool(EditingAction)> canPerform);
    bool canPerformAction(EditingAction action) const;
    bool performEditingAction(EditingAction action);

    // The user-defaults integer that picks how much WebKit caches (0 document viewer: no page or
    // memory caches, 1 document browser, 2 web browser); read at every load. Without it, 0.
    static constexpr const char* kCacheModelKey = "WebKitCacheModelPreferenceKey";
    // What the engine uses now (-1 while it has not started).
    static int cacheModel();

    // Whether WebKit runs (false when it could not start, e.g. without a display).
    static bool isAvailable();
    static bool hasStarted(); // WebKit has been started (or tried) in this process
    bool hasPage() const;     // this view has its page in the engine (it has loaded something)
    // Loads asked while the view is not on screen wait until it shows (off by default).
    void setLoadsWhenShown(bool wait);
    // A page whose state a new load would lose (an ad's): while this view lives, WebKit's
    // processes stay, on screen or not.
    void setHoldsWebEngine(bool holds);
    // What a page may load besides what it carries itself (data:, blob:, about:).
    struct ResourcePolicy {
        // False (the default): whatever the page names, as a browser loads it. True: only what
        // follows; any other resource, on a server or elsewhere on disk, is blocked before it is
        // asked for, and a navigation there fails.
        bool held = false;
        // The files inside this folder (its file:// URL; what follows the last "/" is left out);
        // empty, or no file:// URL: no files.
        std::string folderURL;
        // Images, style sheets, scripts and fonts on http and https servers, fetched by the
        // program itself (plat::net) rather than by the engine: each at most 2 MiB (refused at
        // an announced length above it, stopped as its decoded body passes it), a load's all
        // together at most 6 MiB and 48 requests, at most 4 fetches at once in the process, each
        // within 30 s; a failed one fails its load in the page. False: nothing from servers.
        bool remoteThroughProgram = false;
        // Where those fetches' bytes are counted besides: each reserves its room there before it
        // starts (at most what is left, and the body is stopped as it passes it) and holds it until
        // its body is handed to the page; one that finds no room, while none of the program's
        // others holds any, is refused. Null: the bounds above only.
        std::shared_ptr<ResourceRoom> room;
    };
    // For the loads asked after it. A held page is one whose loads the program must bound: a
    // page whose files the program fetched under its own bounds (an ad's template), a snippet a
    // server sent (a more-apps row).
    void setResourcePolicy(ResourcePolicy policy);
    const ResourcePolicy& resourcePolicy() const;
    // Held to the files inside `folderURL`'s folder, nothing from servers; empty: not held.
    void setResourceFolder(const std::string& folderURL);
    const std::string& resourceFolder() const;
    // Ends the page's web process; the delegate then hears webContentProcessDidTerminate.
    void terminateWebProcess();
    // Web views alive in this process (each holds at most one page of the engine).
    static size_t liveCount();
    // Ends WebKit's processes now, whatever is on screen or held: every view's page goes (each
    // loads it again when it shows or is scripted). Returns once the processes have exited, so
    // that nothing of the engine writes in its folders any more, or false when `realSeconds`
    // passed first. For a program about to remove those folders.
    static bool endEngine(double realSeconds);
    // Asks for a new picture of the page now.
    void refreshSnapshot();
    unsigned snapshotCount() const; // pictures of the page put into the texture
    bool hasSnapshot() const;

    bool scrollWheel(double dx, double dy) override;
    void touchesBegan(const TouchSet& touches, const Event& event) override;
    void touchesMoved(const TouchSet& touches, const Event& event) override;
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void touchesCancelled(const TouchSet& touches, const Event& event) override;

protected:
    void draw(Canvas& canvas, const Rect& bounds) override;
    void boundsSizeDidChange(Size oldSize) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat::ui
