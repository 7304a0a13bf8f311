#pragma once
// What the more-apps tests share: a host with a device idiom, deep links that open, a badge
// count and a record of the more-apps units asked for; an image source that serves solid
// images by URL, at once or when the test releases them; and a fixture on virtual time that
// installs them with the fake page engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../AdViewTestSupport.h"
#include "ads/view/RZImageSource.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"

namespace moreappstest {

inline plat::Image solid(int w, int h, uint8_t r = 200, uint8_t g = 40, uint8_t b = 40, double scale = 1) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4)
        px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
    return plat::Image::fromPremultipliedRGBA(w, h, std::move(px), plat::Image::Kind::Opaque, scale);
}

class MoreAppsHost : public adviewtest::RecordingHost {
public:
    int idiom = 1;
    std::set<std::string> openable;
    unsigned long badge = 0;
    mutable int badgeReads = 0;
    std::vector<std::pair<plat::ui::ViewController*, std::string>> shown;

    int userInterfaceIdiom() const override { return idiom; }
    bool canOpenURL(const std::string& url) const override { return openable.count(url) > 0; }
    unsigned long moreAppsBadgeNumber() const override {
        ++badgeReads;
        return badge;
    }
    void showMoreApps(plat::ui::ViewController* controller, const std::string& location) override {
        shown.emplace_back(controller, location);
    }
};

class FakeImages : public ads::RZImageSource {
public:
    std::map<std::string, plat::Image> byURL; // others load as no image
    bool hold = false;
    std::vector<std::string> asked;
    std::vector<Wanted> wanted; // of each load asked, in order (null: always)

    void loadImageWithURL(const std::string& url, const std::string&, Callback callback,
                          plat::DispatchGroup* group, int = 0, Wanted stillWanted = nullptr) override {
        asked.push_back(url);
        wanted.push_back(std::move(stillWanted));
        if (group)
            group->enter();
        auto it = byURL.find(url);
        plat::Image image = it == byURL.end() ? plat::Image() : it->second;
        auto run = [callback, group, image] {
            if (callback)
                callback(image);
            if (group)
                group->leave();
        };
        if (hold)
            held_.push_back(run);
        else
            plat::DispatchQueue::main().async(run);
    }
    double timeLimit() const override { return 65; }
    // How many of the loads asked the caller still wants.
    size_t stillWanted() const {
        return static_cast<size_t>(
            std::count_if(wanted.begin(), wanted.end(), [](const Wanted& w) { return !w || w(); }));
    }
    // Hands over the load asked for first among those held; false when none is held.
    bool releaseOne() {
        if (held_.empty())
            return false;
        auto first = std::move(held_.front());
        held_.erase(held_.begin());
        first();
        return true;
    }
    void release() {
        auto held = std::move(held_);
        held_.clear();
        for (auto& h : held)
            h();
    }

private:
    std::vector<std::function<void()>> held_;
};

class MoreAppsTest : public testing::Test {
protected:
    void SetUp() override {
        ads::RZPresentationHost::setShared(host);
        ads::RZImageSource::setShared(images);
        auto log = pageLog;
        ads::RZWebPage::setFactory(
            [log](const plat::Rect& frame) { return std::make_unique<adviewtest::FakePage>(frame, log); });
        ads::RZDefaultViewController::purgeSharedInstance();
    }
    void TearDown() override {
        images->release();
        time.runFor(1);
        ads::RZDefaultViewController::purgeSharedInstance();
        ads::RZWebPage::setFactory({});
        ads::RZImageSource::setShared(nullptr);
        ads::RZPresentationHost::setShared(nullptr);
    }

    static plat::Value image(const std::string& name, std::optional<double> scale = std::nullopt) {
        plat::Value v{{"url", "http://img.example/" + name + ".png"}, {"checksum", name}};
        if (scale)
            v["scale"] = *scale;
        return v;
    }
    void serve(const std::string& name, const plat::Image& picture) {
        images->byURL["http://img.example/" + name + ".png"] = picture;
    }

    testsupport::VirtualTime time;
    std::shared_ptr<MoreAppsHost> host = std::make_shared<MoreAppsHost>();
    std::shared_ptr<FakeImages> images = std::make_shared<FakeImages>();
    std::shared_ptr<adviewtest::PageLog> pageLog = std::make_shared<adviewtest::PageLog>();
    adviewtest::Callbacks calls;
};

} // namespace moreappstest
