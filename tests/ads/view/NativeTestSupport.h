/*
 * NativeTest installs the fakes as the shared host, image source and pop-up before each test and
 * withdraws them afterwards. A test builds a response, registers its images and clips, then calls
 * makeView, which connects the callback recorder and prepares a real view. Images are looked up
 * when requested but delivered through the main run loop, so they must be registered before the
 * request and arrive only once the loop runs. Virtual time drives timers and limits, while
 * pumpUntil waits in real time for clips to open.
 */
#pragma once
// What the native interstitial tests share: an asset source of drawn images (by URL, with
// loads that fail or never end) and clips made at build time, a host with a chosen device
// idiom, a pop-up that records its question, and a fixture on virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AdViewTestSupport.h"
#include "ads/view/RZCancelPopup.h"
#include "ads/view/RZFlatProgressBar.h"
#include "ads/view/RZImageSource.h"
#include "ads/view/RZNativeInterstitialView.h"
#include "ads/view/RZToasterView.h"
#include "ads/view/RZTouchCallbackView.h"
#include "platform/Application.h"
#include "platform/DispatchGroup.h"
#include "platform/RunLoop.h"
#include "platform/media/PlayerView.h"
#include "platform/media/VideoPlayer.h"

namespace nativetest {

// A directory without a trailing slash; tests append names such as "/two_seconds.webm".
inline const std::string kClips = PINGPONG_TEST_CLIPS;

class FakeAssets : public ads::RZImageSource {
public:
    std::map<std::string, plat::Size> images;  // url -> pixel size; other URLs fail
    std::vector<std::string> hanging;          // urls whose load never ends
    std::map<std::string, std::string> videos; // id -> file
    std::set<std::string> downloading;         // local file names on their way into the cache
    // Every requested URL in order of request, including those that fail or hang.
    std::vector<std::string> loads;
    double limit = 65;

    void loadImageWithURL(const std::string& url, const std::string&, Callback done,
                          plat::DispatchGroup* group, int = 0, Wanted = nullptr) override {
        loads.push_back(url);
        // The group is entered but the callback is dropped, so the group can't empty and only the
        // caller's time limit can end the wait.
        if (std::find(hanging.begin(), hanging.end(), url) != hanging.end()) {
            if (group)
                group->enter(); // never left
            return;
        }
        plat::Image image;
        // An unregistered URL leaves the image default-constructed, and that is what the callback
        // receives as a failed load.
        if (auto it = images.find(url); it != images.end()) {
            const int w = static_cast<int>(it->second.width), h = static_cast<int>(it->second.height);
            // Four bytes a pixel, all 200: a 100 by 80 image takes 32,000 bytes. The size is
            // widened before multiplying so that the product isn't computed as an int.
            image = plat::Image::fromPremultipliedRGBA(
                w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 200), plat::Image::Kind::Opaque);
        }
        // Entered before the task is queued, so the group counts this load from the moment it is
        // requested.
        if (group)
            group->enter();
        auto g = group;
        // The callback runs before the group is left, so when the group empties each image has
        // already been handed over. The group is held by plain pointer and must outlive the queued
        // task.
        plat::RunLoop::main().perform([done, image, g] {
            if (done)
                done(image);
            if (g)
                g->leave();
        });
    }
    std::optional<std::string> videoURLWithID(const std::string& id,
                                              const std::optional<std::string>& local) override {
        // Both are needed: an id registered in videos and a local file name in the response.
        auto it = videos.find(id);
        if (it == videos.end() || !local)
            return std::nullopt;
        return it->second;
    }
    bool videoIsDownloading(const std::string&, const std::optional<std::string>& local) override {
        return local && downloading.count(*local) > 0;
    }
    double timeLimit() const override { return limit; }
};

// The values are read at each call, so a test can change them while a view exists.
class NativeHost : public adviewtest::RecordingHost {
public:
    int idiom = 1;
    double statusBarH = 20;
    int userInterfaceIdiom() const override { return idiom; }
    double statusBarHeight() const override { return statusBarH; }
};

class RecordingPopup : public ads::RZCancelPopup {
public:
    std::vector<std::vector<std::string>> shown;
    Answer answer;
    // Nothing is answered here: the test calls the stored answer itself when it wants a button
    // pressed. A further question adds a row to shown but replaces the answer.
    void show(const std::string& title, const std::string& message, const std::string& cancel,
              const std::string& confirm, Answer a) override {
        shown.push_back({title, message, cancel, confirm});
        answer = std::move(a);
    }
};

// An image asset; the URL names the asset so a test can make it fail.
inline plat::Value imageAsset(const std::string& key, double scale = 0) {
    plat::Value a{{"url", "http://img.example/" + key + ".png"}, {"checksum", "c-" + key}};
    // Zero stands for no scale at all: the key is left out and the view's own default applies.
    if (scale != 0)
        a["scale"] = scale;
    return a;
}

class NativeTest : public testing::Test {
protected:
    void SetUp() override {
        ads::RZPresentationHost::setShared(host);
        ads::RZImageSource::setShared(assets);
        ads::RZCancelPopup::setShared(popup);
        // Clears any shared controller left from before, so the test starts with one made under
        // its own fakes.
        ads::RZDefaultViewController::purgeSharedInstance();
    }
    void TearDown() override {
        plat::Application::sharedApplication().windowDidGainFocus(); // a test that took it away
        // Lets work still queued finish while the fakes are in place; they are withdrawn only
        // after this and the purge.
        time.runFor(1);
        ads::RZDefaultViewController::purgeSharedInstance();
        ads::RZCancelPopup::setShared(nullptr);
        ads::RZImageSource::setShared(nullptr);
        ads::RZPresentationHost::setShared(nullptr);
    }

    // Gives every named image asset a drawn image of `size` pixels.
    void provide(const plat::Value& response, plat::Size size = {100, 80}) {
        // Video entries carry an id and a file name but no URL, so they are passed over.
        for (const auto& [key, a] : response["assets"].items())
            if (a.contains("url"))
                assets->images.emplace(a["url"].get<std::string>(), size); // keeps sizes given before
    }
    // Overwrites a size already given, whereas provide keeps it. Calling this before or after
    // provide therefore has the same result.
    void provideImage(const std::string& key, plat::Size size) {
        assets->images["http://img.example/" + key + ".png"] = size;
    }

    static plat::Value imageResponse(bool landscape = true, bool portrait = true) {
        plat::Value r{{"ad_id", "ad-9"},
                      {"media-type", "image"},
                      {"assets", plat::Value::object()},
                      {"ux", plat::Value::object()}};
        for (const char* kind : {"ad", "frame", "close"}) {
            if (landscape)
                r["assets"][std::string(kind) + "-landscape"] = imageAsset(std::string(kind) + "-landscape");
            if (portrait)
                r["assets"][std::string(kind) + "-portrait"] = imageAsset(std::string(kind) + "-portrait");
        }
        return r;
    }
    static plat::Value videoResponse(const std::string& clip = "seven_seconds") {
        plat::Value r = imageResponse();
        r["media-type"] = "video";
        // imageResponse has supplied the ad, frame and close images; this adds the slots from
        // ReplayLandscape to the last. The clip is only named, so a test must also put it in
        // assets->videos for it to be found.
        for (int i = ads::RZNativeInterstitialView::ReplayLandscape;
             i < ads::RZNativeInterstitialView::kSlotCount; ++i)
            r["assets"][ads::RZNativeInterstitialView::kAssetKeys[i]] =
                imageAsset(ads::RZNativeInterstitialView::kAssetKeys[i]);
        r["assets"]["video-landscape"] = {{"id", clip}, {"local-file", clip + ".webm"}};
        return r;
    }

    std::shared_ptr<ads::RZNativeInterstitialView> makeView(const plat::Value& response) {
        auto v = ads::RZNativeInterstitialView::create(plat::Rect(0, 0, 1024, 768));
        // Connected before preparation, so a report made during it is recorded too.
        calls.install(*v);
        v->prepareWithResponse(response);
        return v;
    }

    // Runs the main loop (on real time, the clip opens on GStreamer's threads) until `done`.
    template <typename F> bool pumpUntil(F done, double realSeconds = 20) {
        // The steady clock keeps this limit independent of the fixture's virtual time.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
        while (!done() && std::chrono::steady_clock::now() < limit)
            plat::RunLoop::main().runOnce(0.02);
        // Asked once more, so a condition met in the last 0.02-second slice still counts.
        return done();
    }

    // Declared first, so it is constructed before the fakes and destroyed after them.
    testsupport::VirtualTime time;
    std::shared_ptr<NativeHost> host = std::make_shared<NativeHost>();
    std::shared_ptr<FakeAssets> assets = std::make_shared<FakeAssets>();
    std::shared_ptr<RecordingPopup> popup = std::make_shared<RecordingPopup>();
    adviewtest::Callbacks calls;
};

} // namespace nativetest
