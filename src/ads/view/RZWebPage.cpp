/*
 * Puts the platform's web view behind the RZWebPage interface, unless a factory has been
 * installed. WebKitPage owns the web view and is its delegate, so each delegate call is passed to
 * the matching function in events_, while scripts and loads go the other way. The end of a touch
 * takes another path: AnsweringWebView follows it with a script and reports once that script
 * completes. An event function left empty is skipped.
 */
#include "ads/view/RZWebPage.h"

#include "platform/ui/WebView.h"

namespace ads {
namespace {

RZWebPage::Factory& factory() {
    // Built on first use, so setFactory works from static initialisers too; an empty function
    // selects WebKitPage.
    static RZWebPage::Factory f;
    return f;
}

// A web view that says when the page has handled a touch: the web view hands a tap to the page
// as a script, and scripts run in the page in order, so the answer to one asked after it comes
// once the tap's events (and what the page's handlers did at once) have run.
class AnsweringWebView final : public plat::ui::WebView {
public:
    using plat::ui::WebView::WebView;
    std::function<void()> touchAnswered;

    void touchesEnded(const plat::ui::TouchSet& touches, const plat::ui::Event& event) override {
        // The base class must hand over the touch first, or the script asked by answer would run
        // ahead of the tap.
        WebView::touchesEnded(touches, event);
        answer();
    }
    void touchesCancelled(const plat::ui::TouchSet& touches, const plat::ui::Event& event) override {
        WebView::touchesCancelled(touches, event);
        answer();
    }

private:
    void answer() {
        if (!touchAnswered)
            return;
        if (!hasPage()) { // nothing to hand the touch to: over at once
            touchAnswered();
            return;
        }
        // The script may complete after the view is gone, or after setEvents has cleared
        // touchAnswered, so both are checked again. Its result and error are ignored: a failed
        // script also ends the touch.
        std::weak_ptr<View> weak = weak_from_this();
        evaluateJavaScript("0", [weak](std::optional<std::string>, const plat::Error*) {
            auto self = std::static_pointer_cast<AnsweringWebView>(weak.lock());
            if (self && self->touchAnswered)
                self->touchAnswered();
        });
    }
};

class WebKitPage final : public RZWebPage, private plat::ui::WebViewDelegate {
public:
    explicit WebKitPage(const plat::Rect& frame) : web_(std::make_shared<AnsweringWebView>(frame)) {
        web_->setOpaque(false);
        web_->setBackgroundColor(plat::Color::clear());
        web_->setDelegate(this);
        web_->setHoldsWebEngine(true); // an ad's page cannot be loaded again as it was
    }
    ~WebKitPage() override {
        // Callers of view() may still own the web view, so it must forget this delegate before the
        // delegate dies.
        web_->setDelegate(nullptr);
        web_->stopLoading();
    }
    std::shared_ptr<plat::ui::View> view() override { return web_; }
    void setEvents(Events events) override {
        events_ = std::move(events);
        // The else branch matters when events are replaced: without it the web view would keep the
        // old filter.
        if (events_.canPerformAction)
            web_->setEditingActionFilter(events_.canPerformAction);
        else
            web_->setEditingActionFilter({});
        web_->touchAnswered = events_.touchAnswered;
    }
    void loadHTMLString(const std::string& html, const std::string& baseURL) override {
        web_->loadHTMLString(html, baseURL);
    }
    void setResourceBounds(const std::string& folderURL,
                           std::shared_ptr<plat::ui::ResourceRoom> serversRoom) override {
        plat::ui::WebView::ResourcePolicy policy;
        policy.held = true;
        policy.folderURL = folderURL;
        // Read the room before the move on the next line empties the pointer.
        policy.remoteThroughProgram = serversRoom != nullptr;
        policy.room = std::move(serversRoom);
        web_->setResourcePolicy(std::move(policy));
    }
    void evaluateJavaScript(const std::string& script, ScriptDone done) override {
        web_->evaluateJavaScript(script, [done](std::optional<std::string> result, const plat::Error* error) {
            // The error pointer is turned into text here, so the caller receives a string of its
            // own.
            if (done)
                done(std::move(result),
                     error ? std::optional<std::string>(error->localizedDescription()) : std::nullopt);
        });
    }
    void stopLoading() override { web_->stopLoading(); }

private:
    bool shouldStartLoadWithRequest(plat::ui::WebView&, const std::string& url,
                                    plat::ui::NavigationType) override {
        // Without a decide function every navigation is allowed.
        return !events_.decide || events_.decide(url);
    }
    void webViewDidFinishLoad(plat::ui::WebView&) override {
        if (events_.finished)
            events_.finished();
    }
    void didFailLoadWithError(plat::ui::WebView&, const plat::Error& error) override {
        if (events_.failed)
            events_.failed(error.localizedDescription());
    }
    void webContentProcessDidTerminate(plat::ui::WebView&, const std::string& reason) override {
        if (events_.terminated)
            events_.terminated(reason);
    }

    std::shared_ptr<AnsweringWebView> web_;
    Events events_;
};

} // namespace

std::unique_ptr<RZWebPage> RZWebPage::create(const plat::Rect& frame) {
    if (factory())
        return factory()(frame);
    return std::make_unique<WebKitPage>(frame);
}

void RZWebPage::setFactory(Factory f) {
    factory() = std::move(f);
}

} // namespace ads
