#pragma once
// The ad client's ad roads under test: a started client against the loopback ad server on
// virtual time, the real presenter in a key window, and the test view for every ad, made ready
// by itself unless a test says otherwise.
#include "ClientTestSupport.h"
#include "ads/client/RZImpression.h"
#include "ads/view/RZDefaultViewController.h"
#include "platform/ui/Window.h"
#include "support/TestAdView.h"

namespace clienttest {

using ads::Roriziviva;
using testsupport::TestAdView;

inline constexpr const char* kGameOver = "Game Over";

class AdClientTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        window->makeKeyWindow();
        ads::RZImpression::setViewFactory([this](int, int, const plat::Rect& frame, unsigned long) {
            auto view = std::make_shared<TestAdView>(frame);
            view->autoReady = autoReady;
            view->displayable = displayable;
            view->orientations = orientations;
            views.push_back(view);
            return view;
        });
        nativeAnswers();
    }
    // Native answers: their show request goes out when the presenter takes the ad.
    void nativeAnswers() {
        server.scriptBody("/api/config",
                          {{"status", 200}, {"response", {{"webview", {{"enabled", false}}}}}});
    }
    void TearDown() override {
        ClientTest::TearDown();
        ads::RZImpression::setViewFactory(nullptr);
        ads::RZDefaultViewController::purgeSharedInstance();
        views.clear();
    }

    std::shared_ptr<RecordingDelegate> startInitialized() {
        auto delegate = start();
        EXPECT_TRUE(until([] { return Roriziviva::isInitialized(); }));
        settle();
        return delegate;
    }
    // A started client showing "Game Over" in the test view; the delegate has heard nothing yet.
    std::shared_ptr<RecordingDelegate> showing(plat::Value answer = nullptr) {
        if (!answer.is_null())
            server.scriptBody("/interstitial/get", answer);
        auto delegate = startInitialized();
        Roriziviva::setAutoCacheAds(false);
        Roriziviva::showInterstitial(kGameOver);
        EXPECT_TRUE(until([&] { return delegate->count("didDisplayInterstitial") == 1; }));
        settle();
        delegate->clear();
        return delegate;
    }
    std::shared_ptr<RecordingDelegate> startCached() {
        auto delegate = startInitialized();
        Roriziviva::cacheInterstitial(kGameOver);
        EXPECT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 1; }));
        settle();
        return delegate;
    }
    // Host callbacks without the presenter's own display notices.
    static std::vector<std::string> hostHeard(const RecordingDelegate& d) {
        return d.sequence({"willDisplayView", "didDismissView", "shouldRequestInterstitial"});
    }

    std::shared_ptr<plat::ui::Window> window = std::make_shared<plat::ui::Window>();
    std::vector<std::shared_ptr<TestAdView>> views;
    bool autoReady = true, displayable = true;
    unsigned orientations = ads::RZAllOrientationsMask;
};

} // namespace clienttest
