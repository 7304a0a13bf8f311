/*
 * Checks the order in which a pool hands out its sources, with no audio device involved. Plain
 * flags stand in for playback, so a test states directly which sources are busy or may be
 * interrupted, and a counter shows whether one was cut off. The helper fills a pool with sources
 * named a, b, c and keeps its own references, so a test can change a source and then read the
 * pool's order as a string such as "acb". The front of the pool is the source used longest ago,
 * and handing one out moves it to the back.
 */
#include "audio/ALSoundSourcePool.h"

#include <gtest/gtest.h>

#include "AudioTestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using audio::ALSoundSource;
using audio::ALSoundSourcePool;

class FakeSource : public audiotest::NullSoundSource {
public:
    explicit FakeSource(std::string name) : name(std::move(name)) {}
    bool playing() const override { return isPlaying; }
    bool interruptible() const override { return isInterruptible; }
    void setInterruptible(bool value) override { isInterruptible = value; }
    void stop() override {
        isPlaying = false;
        ++stops;
    }
    void clear() override { stop(); }

    std::string name;
    // Handing a source out does not set this; a test has to make the source busy itself.
    bool isPlaying = false;
    bool isInterruptible = false;
    int stops = 0;
};

struct PoolOf {
    ALSoundSourcePool pool;
    std::vector<std::shared_ptr<FakeSource>> sources;
    explicit PoolOf(int n) {
        for (int i = 0; i < n; ++i) {
            // Names run from "a" upwards by index, so index 2 is "c".
            sources.push_back(std::make_shared<FakeSource>(std::string(1, static_cast<char>('a' + i))));
            pool.addSource(sources.back());
        }
    }
    std::string order() const {
        std::string out;
        // The unchecked cast holds because the constructor puts nothing but FakeSource objects
        // into this pool.
        for (const auto& s : pool.sources())
            out += static_cast<FakeSource&>(*s).name;
        return out;
    }
    static std::string nameOf(const std::shared_ptr<ALSoundSource>& s) {
        return s ? static_cast<FakeSource&>(*s).name : "-";
    }
};

TEST(ALSoundSourcePoolTest, HandsOutTheLeastRecentlyUsedFreeSource) {
    PoolOf p(3);
    std::string handedOut;
    // No source becomes busy, so each call takes the front one and moves it back: abc, bca, cab,
    // and abc again after the third.
    for (int i = 0; i < 3; ++i)
        handedOut += PoolOf::nameOf(p.pool.getFreeSource(false));
    EXPECT_EQ(handedOut, "abc");
    EXPECT_EQ(p.order(), "abc");

    // a plays; b, then c were used most recently: the next free one is b.
    p.sources[0]->isPlaying = true;
    // The busy a is skipped and keeps its place; b moves to the end, which gives acb.
    auto next = p.pool.getFreeSource(false);
    EXPECT_EQ(PoolOf::nameOf(next), "b");
    EXPECT_EQ(p.order(), "acb");
    EXPECT_EQ(p.sources[0]->stops, 0);
}

TEST(ALSoundSourcePoolTest, WhenEverySourcePlaysOnlyAnInterruptibleOneIsCutOffAndOnlyWhenAllowed) {
    struct Case {
        const char* name;
        std::vector<bool> interruptible;
        bool allowInterrupt;
        std::string expected; // handed-out source, "-" for none
        std::string orderAfter;
    };
    const std::vector<Case> cases = {
        {"none interruptible, allowed", {false, false, false}, true, "-", "abc"},
        {"none interruptible, not allowed", {false, false, false}, false, "-", "abc"},
        {"two interruptible, not allowed", {false, true, true}, false, "-", "abc"},
        {"two interruptible, allowed: the one nearer the head", {false, true, true}, true, "b", "acb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolOf p(3);
        for (size_t i = 0; i < 3; ++i) {
            p.sources[i]->isPlaying = true;
            p.sources[i]->isInterruptible = c.interruptible[i];
        }
        auto source = p.pool.getFreeSource(c.allowInterrupt);
        EXPECT_EQ(PoolOf::nameOf(source), c.expected);
        EXPECT_EQ(p.order(), c.orderAfter);
        // Summed over all three sources, so cutting off a second one by mistake would show as
        // well.
        int stops = 0;
        for (const auto& s : p.sources)
            stops += s->stops;
        EXPECT_EQ(stops, c.expected == "-" ? 0 : 1);
        if (source) {
            EXPECT_FALSE(source->playing());
        }
    }
}

TEST(ALSoundSourcePoolTest, AnEmptyPoolHasNothingToGive) {
    ALSoundSourcePool pool;
    EXPECT_EQ(pool.getFreeSource(false), nullptr);
    EXPECT_EQ(pool.getFreeSource(true), nullptr);
}

TEST(ALSoundSourcePoolTest, RemoveTakesEveryOccurrenceAndTheMoveKeepsTheSourceAlive) {
    PoolOf p(2);
    // The pool accepts the same source twice. Removal goes by pointer and has to take both
    // entries, leaving only b.
    p.pool.addSource(p.sources[0]);
    EXPECT_EQ(p.order(), "aba");
    p.pool.removeSource(p.sources[0].get());
    EXPECT_EQ(p.order(), "b");

    // The pool holds the only reference while it moves a source to the end.
    ALSoundSourcePool pool;
    std::weak_ptr<FakeSource> watch;
    {
        // Both sources are created inside the block, so once it ends only the pool keeps them
        // alive.
        auto only = std::make_shared<FakeSource>("x");
        watch = only;
        pool.addSource(only);
        pool.addSource(std::make_shared<FakeSource>("y"));
    }
    // Despite its name, this moves the entry at the index to the back: x y becomes y x. If the
    // pool dropped its entry before holding another reference, x would be destroyed on the way.
    pool.moveToHead(0);
    pool.moveToHead(7); // out of range: nothing
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(pool.sources().back().get(), watch.lock().get());
}

} // namespace
