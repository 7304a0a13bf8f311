// The native interstitial's model, image loading and readiness.
#include "NativeTestSupport.h"

#include "ads/net/RZVideoPrefetcher.h"
#include "platform/NotificationCenter.h"
#include "platform/audio/AudioSession.h"

using ads::RZNativeInterstitialView;
using nativetest::NativeTest;

namespace {

// The suite adds nothing to the shared fixture; deriving from it just gives these tests a suite
// name of their own.
class NativeReadinessTest : public NativeTest {};

} // namespace

TEST_F(NativeReadinessTest, SupportedOrientationsFollowTheCompleteImageSets) {
    struct Case {
        const char* name;
        bool landscape, portrait, video, videoLandscape, replayLandscape;
        unsigned mask;
    };
    // A complete portrait set contributes 6 and a complete landscape set 24, so both give 6 + 24 =
    // 30. The last two rows have landscape images but lack the video or the replay image, and with
    // no portrait set to fall back on the mask is 0.
    for (const Case& c :
         {Case{"image, both", true, true, false, false, false, 30},
          Case{"image, portrait only", false, true, false, false, false, 6},
          Case{"image, landscape only", true, false, false, false, false, 24},
          Case{"video, landscape with its video and replay", true, false, true, true, true, 24},
          Case{"video, landscape without its video", true, false, true, false, true, 0},
          Case{"video, landscape without its replay", true, false, true, true, false, 0}}) {
        SCOPED_TRACE(c.name);
        plat::Value r = imageResponse(c.landscape, c.portrait);
        if (c.video) {
            r["media-type"] = "video";
            if (c.replayLandscape)
                r["assets"]["replay-landscape"] = nativetest::imageAsset("replay-landscape");
            if (c.videoLandscape)
                r["assets"]["video-landscape"] = {{"id", "v"}, {"local-file", "v.webm"}};
        }
        // No image is registered and the main loop isn't run before the check, so the mask has to
        // come from what the response lists, not from what has loaded.
        auto v = makeView(r);
        EXPECT_EQ(v->supportedOrientations(), c.mask);
        v->destroy();
    }
}

TEST_F(NativeReadinessTest, AnImageAdIsReadyOnceItsImagesAreIn) {
    plat::Value r = imageResponse(false, true);
    r["assets"]["ad-portrait"]["scale"] = 2.0;
    provide(r);
    auto v = makeView(r);
    // The fake source hands over its images through the main run loop, so even registered ones
    // can't have arrived when makeView returns.
    EXPECT_FALSE(v->canDisplay()) << "the images are still loading";
    EXPECT_EQ(calls.ready, 0);
    time.runUntilIdle();
    EXPECT_EQ(calls.ready, 1);
    EXPECT_TRUE(calls.fails.empty());
    EXPECT_TRUE(v->canDisplay());
    EXPECT_EQ(v->scale(RZNativeInterstitialView::AdPortrait), 2.0);
    EXPECT_EQ(v->scale(RZNativeInterstitialView::FramePortrait), 1.0) << "no scale keeps 1.0";
    // Image ads load only the six frame, ad and close images, in table order.
    EXPECT_EQ(assets->loads, (std::vector<std::string>{"http://img.example/ad-portrait.png",
                                                       "http://img.example/frame-portrait.png",
                                                       "http://img.example/close-portrait.png"}));
}

TEST_F(NativeReadinessTest, AMissingImageOfEachSetFailsWithAssetDownloadFailure) {
    plat::Value r = imageResponse();
    provide(r);
    // One image goes from each orientation: landscape loses its close button and portrait its
    // frame. Losing images from just one set would leave the other complete, which isn't the case
    // tested here.
    assets->images.erase("http://img.example/close-landscape.png");
    assets->images.erase("http://img.example/frame-portrait.png");
    auto v = makeView(r);
    time.runUntilIdle();
    EXPECT_EQ(calls.ready, 0);
    // Two loads fail but a single failure is expected. The assertion also stops the test before
    // calls.fails[0] is read from an empty list.
    ASSERT_EQ(calls.fails.size(), 1u);
    EXPECT_EQ(calls.fails[0].id, ads::RZLoadErrorAssetDownloadFailure);
    EXPECT_EQ(calls.fails[0].message, "RZLoadErrorInternal: displayUI failed");
    EXPECT_FALSE(v->canDisplay());
}

TEST_F(NativeReadinessTest, AnImageLoadThatNeverEndsFailsAtTheTimeLimit) {
    plat::Value r = imageResponse();
    provide(r);
    assets->hanging.push_back("http://img.example/frame-portrait.png");
    // Set here so that the steps below can be read against it: 64 seconds is just inside the
    // limit, and 2 more make 66, just past it.
    assets->limit = 65;
    auto v = makeView(r);
    time.runFor(64);
    EXPECT_TRUE(calls.fails.empty());
    EXPECT_EQ(calls.ready, 0);
    time.runFor(2);
    ASSERT_EQ(calls.fails.size(), 1u);
    EXPECT_EQ(calls.fails[0].id, ads::RZLoadErrorAssetDownloadFailure);
    EXPECT_EQ(calls.ready, 0);
}

TEST_F(NativeReadinessTest, AVideoAdWithoutACachedFileFailsAndStaysUnready) {
    plat::Value r = videoResponse();
    // The images are all available, which leaves the missing clip as the one cause of failure. It
    // is reported as an internal error, unlike a missing image, which gives the asset download
    // error.
    provide(r);
    auto v = makeView(r); // no clip registered with the source
    time.runFor(1);
    ASSERT_EQ(calls.fails.size(), 1u);
    EXPECT_EQ(calls.fails[0].id, ads::RZLoadErrorInternal);
    EXPECT_EQ(calls.fails[0].message, "RZLoadErrorInternal: videoUrl is null");
    EXPECT_EQ(calls.fails[0].codeLocation, "-[RZNativeInterstitialView prepareWithResponse:]");
    EXPECT_EQ(calls.ready, 0);
    EXPECT_FALSE(v->canDisplay());
}

// An ad may come before its video: while the prefetch cache still downloads it, the view waits
// and opens it when it arrives. A download that ends without it, or one that outlasts the time
// limit, fails the ad as a missing video does.
TEST_F(NativeReadinessTest, AVideoStillDownloadingIsWaitedForWithinTheTimeLimit) {
    enum class End { Arrives, DownloadFails, TimeRunsOut };
    for (const End end : {End::Arrives, End::DownloadFails, End::TimeRunsOut}) {
        SCOPED_TRACE(end == End::Arrives         ? "arrives"
                     : end == End::DownloadFails ? "download fails"
                                                 : "too late");
        // The fixture lives through all three passes, so whatever one leaves behind must be reset.
        // The clip registered by the Arrives pass, for example, would otherwise be found at once
        // by the next view.
        calls = adviewtest::Callbacks();
        assets->videos.clear();
        // This set holds local file names, while the videos map is keyed by id, hence
        // "two_seconds.webm" here and "two_seconds" below.
        assets->downloading = {"two_seconds.webm"};
        plat::Value r = videoResponse("two_seconds");
        provide(r);
        auto v = makeView(r);
        // One second short of the limit. With the default of 65 this stops at 64, and the 2
        // seconds of the TimeRunsOut pass then lead to 66.
        time.runFor(assets->limit - 1);
        EXPECT_TRUE(calls.fails.empty()) << "waiting for its video, not failed";
        EXPECT_FALSE(v->player);
        EXPECT_FALSE(v->canDisplay());
        if (end == End::TimeRunsOut) {
            time.runFor(2);
        } else {
            // The source is brought up to date before the notification goes out, so a view that
            // asks it on hearing the news gets the new state. If the download failed, the file is
            // then neither downloading nor present.
            assets->downloading.clear();
            if (end == End::Arrives)
                assets->videos["two_seconds"] = nativetest::kClips + "/two_seconds.webm";
            plat::NotificationCenter::defaultCenter().post(ads::RZDownloadCompleteNotification);
        }
        if (end == End::Arrives) {
            // Waiting for either outcome lets an unexpected failure end the wait at once instead
            // of after the full 20 seconds.
            ASSERT_TRUE(pumpUntil([&] { return calls.ready + static_cast<int>(calls.fails.size()) > 0; }));
            EXPECT_EQ(calls.ready, 1);
            EXPECT_TRUE(calls.fails.empty());
            EXPECT_TRUE(v->canDisplay());
        } else {
            time.runUntilIdle();
            ASSERT_EQ(calls.fails.size(), 1u);
            EXPECT_EQ(calls.fails[0].id, ads::RZLoadErrorInternal);
            EXPECT_EQ(calls.fails[0].message, "RZLoadErrorInternal: videoUrl is null");
            EXPECT_EQ(calls.ready, 0);
            // Another whole limit goes by, so a timer still pending from the wait would have fired
            // and shown up as a second failure.
            time.runFor(assets->limit);
            EXPECT_EQ(calls.fails.size(), 1u) << "one failure";
        }
        v->destroy();
    }
}

TEST_F(NativeReadinessTest, AVideoAdUsesThePortraitVideoWhenThereIsNoLandscapeOne) {
    plat::Value r = videoResponse();
    r["assets"].erase("video-landscape");
    // The id differs from the file behind it: "tall" is served by the two-second clip. Checking
    // videoId therefore shows which entry of the response was chosen.
    r["assets"]["video-portrait"] = {{"id", "tall"}, {"local-file", "tall.webm"}};
    assets->videos["tall"] = nativetest::kClips + "/two_seconds.webm";
    provide(r);
    auto v = makeView(r);
    EXPECT_EQ(v->videoId, "tall");
    ASSERT_TRUE(pumpUntil([&] { return calls.ready + static_cast<int>(calls.fails.size()) > 0; }));
    EXPECT_EQ(calls.ready, 1);
    EXPECT_TRUE(v->canDisplay());
}

TEST_F(NativeReadinessTest, AVideoStatusReadyTwiceReportsReadinessOnce) {
    plat::Value r = videoResponse("two_seconds");
    assets->videos["two_seconds"] = nativetest::kClips + "/two_seconds.webm";
    provide(r);
    auto v = makeView(r);
    ASSERT_TRUE(pumpUntil([&] { return calls.ready > 0; }));
    // Status 1 is ready and 0 is unknown. Dropping to 0 takes canDisplay away and returning to 1
    // restores it, yet the ready count must stay at 1 throughout.
    v->playerItemStatusChanged(1);
    // Unknown and ready again (as a re-opened item would say) still reports once.
    v->playerItemStatusChanged(0);
    EXPECT_FALSE(v->canDisplay());
    v->playerItemStatusChanged(1);
    // Gives a second report that was merely queued the chance to arrive before the count is
    // checked.
    time.runFor(1);
    EXPECT_EQ(calls.ready, 1);
    EXPECT_TRUE(v->canDisplay());
}

TEST_F(NativeReadinessTest, ConfirmationWithoutItsIconIsSwitchedOffAtReadiness) {
    plat::Value r = videoResponse("two_seconds");
    r["ux"]["confirmation"] = {{"text", "Watch to earn"}, {"color", "#80000000"}};
    // videoResponse fills in all the image slots, so the icon has to be taken out again.
    r["assets"].erase("video-confirmation-icon");
    assets->videos["two_seconds"] = nativetest::kClips + "/two_seconds.webm";
    provide(r);
    auto v = makeView(r);
    // The flag is on straight after preparation and goes off by the time readiness is reported.
    // The missing icon costs the ad its confirmation, not its readiness.
    EXPECT_TRUE(v->videoConfirmationEnabled);
    ASSERT_TRUE(pumpUntil([&] { return calls.ready > 0; }));
    EXPECT_FALSE(v->videoConfirmationEnabled);
}

TEST_F(NativeReadinessTest, BadResponseValuesKeepDefaultsAndNeverThrow) {
    plat::Value r = videoResponse("two_seconds");
    // Each value is wrong in its own way: five digits, a number, a word for the radius, letters
    // that aren't hexadecimal, seven digits. Only "fff" is usable, as the leading hash is
    // optional.
    r["ux"] = {
        {"progress",
         {{"background-color", "#12345"}, {"border-color", "fff"}, {"progress-color", 7}, {"radius", "x"}}},
        {"video-controls-background", {{"color", "#zzzzzz"}}},
        {"confirmation", {{"text", "Go"}, {"color", "1234567"}}}};
    // Zero and negative scales both leave the default of 1.0. They are written directly because
    // imageAsset leaves the key out when given 0.
    r["assets"]["ad-landscape"]["scale"] = 0;
    r["assets"]["frame-landscape"]["scale"] = -3;
    assets->videos["two_seconds"] = nativetest::kClips + "/two_seconds.webm";
    provide(r);
    // Declared outside the assertion because ASSERT_NO_THROW runs its statement in a block of its
    // own, where a variable declared there would end.
    std::shared_ptr<RZNativeInterstitialView> v;
    ASSERT_NO_THROW(v = makeView(r));
    EXPECT_EQ(v->progressIndicator->borderColor, plat::Color::white()) << "\"fff\" is a good colour";
    EXPECT_EQ(v->progressIndicator->bgColor, plat::Color::clear()) << "five digits keep the default";
    EXPECT_EQ(v->videoConfirmationView->backgroundColor(), plat::Color::clear());
    EXPECT_EQ(v->scale(RZNativeInterstitialView::AdLandscape), 1.0);
    EXPECT_EQ(v->scale(RZNativeInterstitialView::FrameLandscape), 1.0);
    EXPECT_EQ(v->progressIndicator->radius, 4.5);

    // Not dictionaries at all: the view stays unready and says so.
    calls = {};
    auto w = ads::RZNativeInterstitialView::create(plat::Rect(0, 0, 1024, 768));
    calls.install(*w);
    // With a string for the assets there are no images to load, so the outcome is the same error
    // as for images that failed.
    ASSERT_NO_THROW(w->prepareWithResponse(plat::Value{{"ad_id", 5}, {"assets", "none"}, {"ux", 3}}));
    time.runUntilIdle();
    ASSERT_EQ(calls.fails.size(), 1u);
    EXPECT_EQ(calls.fails[0].id, ads::RZLoadErrorAssetDownloadFailure);
}

TEST_F(NativeReadinessTest, PrefetchWarmsEveryImageInTableOrder) {
    plat::Value r = videoResponse();
    // No view is made and no image registered; the fake source notes each URL before looking it
    // up, so the order can be checked all the same.
    RZNativeInterstitialView::prefetchAssets(r["assets"]);
    // The loop below indexes loads by slot, so a wrong count must stop the test here.
    ASSERT_EQ(assets->loads.size(), static_cast<size_t>(RZNativeInterstitialView::kSlotCount));
    for (int i = 0; i < RZNativeInterstitialView::kSlotCount; ++i)
        EXPECT_EQ(assets->loads[i],
                  std::string("http://img.example/") + RZNativeInterstitialView::kAssetKeys[i] + ".png");
}

TEST_F(NativeReadinessTest, AVideoAdPlaysAlongsideTheGamesSound) {
    auto& session = plat::AudioSession::sharedInstance();
    // The audio session is shared by the whole process, so its category is saved here and put back
    // at the end for later tests.
    const std::string before = session.category();
    plat::Error error;
    // Starting from a different category makes the switch to ambient visible; otherwise the check
    // could pass without the view doing anything.
    ASSERT_TRUE(session.setCategory(plat::AudioSession::kCategorySoloAmbient, &error));
    plat::Value r = videoResponse("two_seconds");
    assets->videos["two_seconds"] = nativetest::kClips + "/two_seconds.webm";
    provide(r);
    auto v = makeView(r);
    EXPECT_EQ(session.category(), plat::AudioSession::kCategoryAmbient);
    v->destroy();
    session.setCategory(before, &error);
}
