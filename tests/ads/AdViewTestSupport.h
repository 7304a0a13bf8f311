#pragma once
// What the ad view tests share: a fake page engine that records loads and scripts and lets a
// test navigate, fail or end it; a template source of scripted records; a host that records
// what the views tell the ad client; an impression; and a fixture on virtual time that installs
// them and resets the presenter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZPresentationHost.h"
#include "ads/view/RZTemplateSource.h"
#include "ads/view/RZWebPage.h"
#include "ads/view/RZWebVideoView.h"
#include "platform/Application.h"
#include "platform/Paths.h"
#include "platform/ui/PressHitTest.h"
#include "platform/ui/ResourceRoom.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

namespace adviewtest {

struct PageLog {
    std::vector<std::pair<std::string, std::string>> loads; // html, base URL
    std::vector<std::string> folderAtLoad;                  // the resource folder each load was held to
    // and the room servers' resources held while they came through the client (null: none came)
    std::vector<std::shared_ptr<plat::ui::ResourceRoom>> serversAtLoad;
    std::vector<std::string> scripts;
    int stops = 0;
    bool alive = true; // false: scripts fail as a dead page's do
    int pages = 0, livePages = 0;
    // A busy page: its answers (to scripts, and that it handled a touch) wait until released.
    bool slow = false;
    std::vector<std::function<void()>> held;
    void release() {
        auto answers = std::move(held);
        held.clear();
        for (auto& answer : answers)
            answer();
    }
};

class FakePage : public ads::RZWebPage {
public:
    // The page's view: a touch that ends on it reaches the page, which answers it as a real one
    // does once the touch's events ran.
    class PageView : public plat::ui::View {
    public:
        using View::View;
        std::function<void()> touchEnded;
        void touchesEnded(const plat::ui::TouchSet& t, const plat::ui::Event& e) override {
            View::touchesEnded(t, e);
            if (touchEnded)
                touchEnded();
        }
        void touchesCancelled(const plat::ui::TouchSet& t, const plat::ui::Event& e) override {
            View::touchesCancelled(t, e);
            if (touchEnded)
                touchEnded();
        }
    };

    FakePage(const plat::Rect& frame, std::shared_ptr<PageLog> log)
        : view_(std::make_shared<PageView>(frame)), log_(std::move(log)) {
        ++log_->pages;
        ++log_->livePages;
        view_->touchEnded = [this] { answerTouch(); };
    }
    ~FakePage() override {
        --log_->livePages;
        *gone_ = true;
    }
    std::shared_ptr<plat::ui::View> view() override { return view_; }
    void setEvents(Events events) override { events_ = std::move(events); }
    void loadHTMLString(const std::string& html, const std::string& baseURL) override {
        log_->loads.emplace_back(html, baseURL);
        log_->folderAtLoad.push_back(folder_);
        log_->serversAtLoad.push_back(servers_);
    }
    void setResourceBounds(const std::string& folderURL,
                           std::shared_ptr<plat::ui::ResourceRoom> serversRoom) override {
        folder_ = folderURL;
        servers_ = std::move(serversRoom);
    }
    void evaluateJavaScript(const std::string& script, ScriptDone done) override {
        log_->scripts.push_back(script);
        if (!done)
            return;
        auto answer = [done, alive = log_->alive, script] {
            if (!alive)
                done(std::nullopt, std::string("WebKit encountered an internal error"));
            else
                done(script == "navigator.userAgent" ? "FakeAgent/1.0" : "Gecko", std::nullopt);
        };
        if (log_->slow)
            log_->held.push_back(answer);
        else
            answer();
    }
    void stopLoading() override { ++log_->stops; }
    // The page handled a touch that ended on it (held while the page is slow).
    void answerTouch() {
        auto answer = [this, gone = gone_] {
            if (!*gone && events_.touchAnswered)
                events_.touchAnswered();
        };
        if (log_->slow)
            log_->held.push_back(answer);
        else
            answer();
    }
    Events events_;

private:
    std::shared_ptr<PageView> view_;
    std::shared_ptr<PageLog> log_;
    std::shared_ptr<bool> gone_ = std::make_shared<bool>(false);
    std::string folder_;
    std::shared_ptr<plat::ui::ResourceRoom> servers_;
};

class FakeTemplates : public ads::RZTemplateSource {
public:
    struct Record {
        bool ready = true, failed = false, copies = true;
        std::string html = "<html><body>ad</body></html>";
        std::map<std::string, std::string> files; // name -> bytes, beside the page
    };
    std::map<std::string, Record> records; // by template id
    std::vector<std::string> removed;

    static std::string recordId(const std::string& templateID, const std::string& adId) {
        return templateID + "_" + adId.substr(0, 32);
    }
    ads::RZAdUnitData createTemplateForAd(const std::string& templateID, const std::string& adId,
                                          const plat::Value&) override {
        ads::RZAdUnitData d;
        d.ID = recordId(templateID, adId);
        d.metaData = plat::Value{{"template", templateID}};
        d.rewardAmount = 5;
        d.rewardCurrency = "coins";
        return d;
    }
    Record* find(const std::string& id) {
        for (auto& [templ, r] : records)
            if (id.rfind(templ + "_", 0) == 0)
                return &r;
        return nullptr;
    }
    bool isTemplateReady(const std::string& id) override { return find(id) && find(id)->ready; }
    bool isTemplateFailed(const std::string& id) override { return !find(id) || find(id)->failed; }
    std::optional<std::string> getTemplateHTML(const std::string& id) override {
        auto* r = find(id);
        if (!r || !r->ready)
            return std::nullopt;
        return r->html;
    }
    std::string getBaseURL() override { return "file:///cache/"; }
    bool copyTemplateFiles(const std::string& id, const std::string& path) override {
        auto* r = find(id);
        if (!r || !r->copies)
            return false;
        std::filesystem::create_directories(path);
        std::ofstream(path + "/index.html") << r->html;
        for (const auto& [name, bytes] : r->files)
            std::ofstream(path + "/" + name, std::ios::binary) << bytes;
        return true;
    }
    void removeAdTemplate(const ads::RZAdUnitData& record) override { removed.push_back(record.ID); }
};

class RecordingHost : public ads::RZPresentationHost {
public:
    std::shared_ptr<plat::ui::Window> window_ = std::make_shared<plat::ui::Window>();
    int orientation_ = 3, statusBar = 0, willDisplay = 0, didDismiss = 0, productFinished = 0, webType = 1;
    bool sheet = false;
    std::vector<std::string> requests, opened;
    bool opens = true;

    int orientation() const override { return orientation_; }
    std::shared_ptr<plat::ui::View> window() const override { return window_; }
    int statusBarBehavior() const override { return statusBar; }
    void willDisplayView() override { ++willDisplay; }
    void didDismissView() override { ++didDismiss; }
    bool appSheetVisible() const override { return sheet; }
    void productViewControllerFinished() override { ++productFinished; }
    int webViewType() const override { return webType; }
    void sendTrackingRequest(const std::string& url,
                             std::function<void(bool, const std::string&)> done) override {
        requests.push_back(url);
        if (done)
            done(true, "");
    }
    bool openExternalUrlPath(const std::optional<std::string>& url) override {
        if (url)
            opened.push_back(*url);
        return opens;
    }
    plat::Value lastTracked(const std::string& kind) const {
        for (auto it = tracked.rbegin(); it != tracked.rend(); ++it)
            if (it->first == kind)
                return it->second;
        return nullptr;
    }
    size_t trackedCount(const std::string& kind) const {
        size_t n = 0;
        for (const auto& t : tracked)
            n += t.first == kind;
        return n;
    }
};

class FakeImpression : public ads::RZImpressionProtocol {
public:
    std::shared_ptr<ads::RZViewProtocol> view_;
    plat::Value context = plat::Value::object();
    int type_ = Interstitial, state_ = 0;
    plat::ui::ViewController* presenting = nullptr;
    std::vector<int> states;

    std::shared_ptr<ads::RZViewProtocol> view() override { return view_; }
    const plat::Value& responseContext() const override { return context; }
    int type() const override { return type_; }
    int state() const override { return state_; }
    void setState(int s) override {
        state_ = s;
        states.push_back(s);
    }
    plat::ui::ViewController* presentingViewController() const override { return presenting; }
};

// What the ad client hears from a view.
struct Callbacks {
    int ready = 0, display = 0, close = 0, completed = 0;
    std::vector<ads::RZHClick> clicks;
    bool takeClicks = true; // what the client answers a click: taken, or refused as a repeat
    std::vector<ads::RZHError> fails;
    plat::Value lastMoreData;

    void install(ads::RZViewProtocol& v) {
        v.setReadyToDisplayCallback([this](const plat::Value& d) {
            ++ready;
            lastMoreData = d;
        });
        v.setDisplayCallback([this](const plat::Value& d) {
            ++display;
            lastMoreData = d;
        });
        v.setCloseCallback([this] { ++close; });
        v.setPlaybackCompletedCallback([this] { ++completed; });
        v.setClickCallback([this](const ads::RZHClick& c) {
            clicks.push_back(c);
            return takeClicks;
        });
        v.setFailCallback([this](const ads::RZHError& e) { fails.push_back(e); });
    }
};

// An ad response of a web template ad with two tracked events and a click tracker.
inline plat::Value adResponse(const std::string& adId = "ad-1", const std::string& templ = "tmpl") {
    return plat::Value{{"ad_id", adId},
                       {"webview",
                        {{"template", templ},
                         {"events",
                          {{"start", {"http://t.example/start?ts=RZ&ad=AD"}},
                           {"complete", {"http://t.example/done", "http://t.example/done2?c=count"}},
                           {"click", {"http://t.example/click?ad=AD"}}}}}}};
}

inline std::shared_ptr<FakeImpression> impressionFor(const std::shared_ptr<ads::RZViewProtocol>& v) {
    auto imp = std::make_shared<FakeImpression>();
    imp->view_ = v;
    return imp;
}

class AdViewTest : public testing::Test {
protected:
    void SetUp() override {
        ads::RZPresentationHost::setShared(host);
        ads::RZTemplateSource::setShared(templates);
        auto log = pageLog;
        ads::RZWebPage::setFactory(
            [log](const plat::Rect& frame) { return std::make_unique<FakePage>(frame, log); });
        ads::RZDefaultViewController::purgeSharedInstance();
        templates->records["tmpl"] = {};
    }
    void TearDown() override {
        plat::Application::sharedApplication().windowDidGainFocus(); // a test that took it away
        time.runFor(1);
        ads::RZDefaultViewController::purgeSharedInstance();
        ads::RZWebPage::setFactory({});
        ads::RZTemplateSource::setShared(nullptr);
        ads::RZPresentationHost::setShared(nullptr);
    }

    static plat::Value response(const std::string& adId = "ad-1", const std::string& templ = "tmpl") {
        return adResponse(adId, templ);
    }
    // A prepared web ad view with the test's callbacks.
    std::shared_ptr<ads::RZWebVideoView> makeView(const plat::Value& r = response()) {
        auto v = ads::RZWebVideoView::create(plat::Rect(0, 0, 1024, 768));
        calls.install(*v);
        v->prepareWithResponse(r);
        time.runUntilIdle();
        return v;
    }
    FakePage& pageOf(ads::RZWebVideoView& v) { return *static_cast<FakePage*>(v.page()); }
    // A bridge call as the page makes it.
    bool bridge(ads::RZWebVideoView& v, const std::string& path) {
        return pageOf(v).events_.decide(std::string(ads::RZWebVideoView::kBridgePrefix) + path);
    }
    // A finger coming down on the view, as the window looks it up, and lifted: the page answers
    // the touch (at once, unless the page is slow).
    void touch(ads::RZWebVideoView& v, plat::Point p) {
        {
            plat::ui::PressHitTest press;
            v.hitTest(p);
        }
        pageOf(v).answerTouch();
    }

    testsupport::VirtualTime time;
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<FakeTemplates> templates = std::make_shared<FakeTemplates>();
    std::shared_ptr<PageLog> pageLog = std::make_shared<PageLog>();
    Callbacks calls;
};

} // namespace adviewtest
