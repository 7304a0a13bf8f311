#include "ads/view/RZWebPage.h"

#include "platform/ui/WebView.h"

namespace ads {
namespace {

RZWebPage::Factory& factory() {
    static RZWebPage::Factory f;
    return f;
}

class WebKitPage final : public RZWebPage, private plat::ui::WebViewDelegate {
public:
    explicit WebKitPage(const plat::Rect& frame) : web_(std::make_shared<plat::ui::WebView>(frame)) {
        web_->setOpaque(false);
        web_->setBackgroundColor(plat::Color::clear());
        web_->setDelegate(this);
        web_->setHoldsWebEngine(true); // an ad's page cannot be loaded again as it was
    }
    ~WebKitPage() override {
        web_->setDelegate(nullptr);
        web_->stopLoading();
    }
    std::shared_ptr<plat::ui::View> view() override { return web_; }
    void setEvents(Events events) override {
        events_ = std::move(events);
        if (events_.canPerformAction)
            web_->setEditingActionFilter(events_.canPerformAction);
        else
            web_->setEditingActionFilter({});
    }
    void loadHTMLString(const std::string& html, const std::string& baseURL) override {
        web_->loadHTMLString(html, baseURL);
    }
    void evaluateJavaScript(const std::string& script, ScriptDone done) override {
        web_->evaluateJavaScript(script, [done](std::optional<std::string> result, const plat::Error* error) {
            if (done)
                done(std::move(result),
                     error ? std::optional<std::string>(error->localizedDescription()) : std::nullopt);
        });
    }
    void stopLoading() override { web_->stopLoading(); }

private:
    bool shouldStartLoadWithRequest(plat::ui::WebView&, const std::string& url,
                                    plat::ui::NavigationType) override {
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

    std::shared_ptr<plat::ui::WebView> web_;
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
