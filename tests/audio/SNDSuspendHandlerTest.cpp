/*
 * Checks how a manual suspension and an interruption travel through a tree of nodes, each wrapping
 * the handler under test. A state set on a parent reaches its listeners through their own setters,
 * so a child can pass it on in turn. A manual suspension keeps a record of the children it put to
 * sleep and wakes only those, while the end of an interruption also reaches a child that was
 * interrupted on its own. The nodes of a test write to a shared journal, which lets it compare the
 * order of calls and callbacks.
 */
#include "audio/SNDSuspendHandler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using audio::SNDSuspendHandler;
using audio::SNDSuspendListener;
using Journal = std::vector<std::string>;

// A node of the tree that writes every call it receives and every status callback to a journal.
class Node : public audio::SNDSuspendManager {
public:
    // The callback captures this and the journal is held by reference, so a node must stay where
    // it was built and the journal must outlive it. Without a callback the handler has no target,
    // and the journal shows only calls to the setters.
    Node(std::string name, Journal& journal, bool withCallback = true)
        : name_(std::move(name)), journal_(journal) {
        if (withCallback) {
            handler.setSuspendStatusChangeTarget(
                [this](bool value) { journal_.push_back(name_ + (value ? " suspended" : " resumed")); });
        }
    }

    void addSuspendListener(SNDSuspendListener* listener) override { handler.addSuspendListener(listener); }
    void removeSuspendListener(SNDSuspendListener* listener) override {
        handler.removeSuspendListener(listener);
    }
    bool manuallySuspended() const override { return handler.manuallySuspended(); }
    void setManuallySuspended(bool value) override {
        // The entry is written before the handler runs, so a call that changes nothing still
        // shows, and the entries of children follow their parent's.
        journal_.push_back(name_ + (value ? ".manual(YES)" : ".manual(NO)"));
        // When a parent makes this call, the hook runs in the middle of its walk over the
        // listeners and before this node's own state changes, so a test can alter the tree from
        // here.
        if (onManual)
            onManual(value);
        handler.setManuallySuspended(value);
    }
    bool interrupted() const override { return handler.interrupted(); }
    void setInterrupted(bool value) override {
        journal_.push_back(name_ + (value ? ".interrupt(YES)" : ".interrupt(NO)"));
        if (onInterrupt)
            onInterrupt(value);
        handler.setInterrupted(value);
    }
    bool suspended() const override { return handler.suspended(); }

    std::function<void(bool)> onManual;
    std::function<void(bool)> onInterrupt;
    SNDSuspendHandler handler;

private:
    std::string name_;
    Journal& journal_;
};

struct Tree {
    Journal journal;
    Node parent{"parent", journal};
    Node a{"a", journal};
    Node b{"b", journal};
    Node c{"c", journal};
    Tree() {
        parent.addSuspendListener(&a);
        parent.addSuspendListener(&b);
        parent.addSuspendListener(&c);
    }
};

TEST(SNDSuspendHandlerTest, ResumeWakesChildrenInReverseOrderButNotOneSuspendedOnItsOwn) {
    Tree t;
    t.b.setManuallySuspended(true);
    t.journal.clear();

    t.parent.setManuallySuspended(true);
    // b gets no call because it is already suspended, and the parent's own callback comes after
    // the children's. On the way back the parent is told first, and then c before a.
    EXPECT_EQ(t.journal, (Journal{"parent.manual(YES)", "a.manual(YES)", "a suspended", "c.manual(YES)",
                                  "c suspended", "parent suspended"}));
    t.journal.clear();

    t.parent.setManuallySuspended(false);
    EXPECT_EQ(t.journal, (Journal{"parent.manual(NO)", "parent resumed", "c.manual(NO)", "c resumed",
                                  "a.manual(NO)", "a resumed"}));
    EXPECT_TRUE(t.b.suspended());
    EXPECT_FALSE(t.a.suspended());
    EXPECT_FALSE(t.c.suspended());
}

TEST(SNDSuspendHandlerTest, ASecondResumeTellsNoOneAndWakesNoChild) {
    Tree t;
    t.parent.setManuallySuspended(true);
    t.parent.setManuallySuspended(false);
    t.journal.clear();

    t.parent.setManuallySuspended(false);
    EXPECT_EQ(t.journal, (Journal{"parent.manual(NO)"}));
    EXPECT_FALSE(t.a.suspended() || t.b.suspended() || t.c.suspended());
}

TEST(SNDSuspendHandlerTest, TheOwnerIsToldOnlyWhenTheCombinedStateChanges) {
    struct Case {
        const char* name;
        std::vector<std::function<void(Node&)>> steps;
        Journal callbacks;
    };
    // The steps act on the handler directly, past the overridden setters, so the journal holds
    // callbacks alone.
    auto manual = [](bool v) { return [v](Node& n) { n.handler.setManuallySuspended(v); }; };
    auto interrupt = [](bool v) { return [v](Node& n) { n.handler.setInterrupted(v); }; };
    // A node counts as suspended while either state is set. In the first case manual(true) gives
    // the one suspended callback, interrupt(true) and interrupt(false) change nothing because the
    // manual state still holds, and manual(false) gives the resumed one.
    const std::vector<Case> cases = {
        {"manual, interrupt, interruption ends, resume",
         {manual(true), interrupt(true), interrupt(false), manual(false)},
         {"n suspended", "n resumed"}},
        {"interrupt and end", {interrupt(true), interrupt(false)}, {"n suspended", "n resumed"}},
        {"interrupt, manual, resume, interruption ends",
         {interrupt(true), manual(true), manual(false), interrupt(false)},
         {"n suspended", "n resumed"}},
        {"resume twice", {manual(true), manual(false), manual(false)}, {"n suspended", "n resumed"}},
        {"resume without suspend", {manual(false)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        Node n("n", journal);
        for (const auto& step : c.steps)
            step(n);
        EXPECT_EQ(journal, c.callbacks);
        EXPECT_FALSE(n.suspended());
    }
}

TEST(SNDSuspendHandlerTest, ASecondManualSuspendKeepsTheFirstRecordsSoTheResumeWakesTheChildren) {
    Tree t;
    t.b.setManuallySuspended(true); // on its own
    t.parent.setManuallySuspended(true);
    // All children already sleep by now. Had this call replaced the record with a fresh one, it
    // would hold no child and the resume below would wake neither a nor c.
    t.parent.setManuallySuspended(true);
    t.journal.clear();

    t.parent.setManuallySuspended(false);

    EXPECT_FALSE(t.a.suspended());
    EXPECT_TRUE(t.b.suspended());
    EXPECT_FALSE(t.c.suspended());
    EXPECT_EQ(t.journal, (Journal{"parent.manual(NO)", "parent resumed", "c.manual(NO)", "c resumed",
                                  "a.manual(NO)", "a resumed"}));
}

TEST(SNDSuspendHandlerTest, ARepeatedSuspendStillSuspendsAChildThatWokeOnItsOwnAndTheResumeWakesIt) {
    Tree t;
    t.parent.setManuallySuspended(true);
    t.a.setManuallySuspended(false); // woken directly while the parent stays suspended
    // a is the one child awake, so the repeated call has to reach it even though the parent's own
    // state stays the same.
    t.parent.setManuallySuspended(true);
    EXPECT_TRUE(t.a.suspended());
    t.parent.setManuallySuspended(false);
    EXPECT_FALSE(t.a.suspended());
}

TEST(SNDSuspendHandlerTest, AListenerAddedWhileSuspendedKeepsItsOwnState) {
    Journal journal;
    Node parent("parent", journal);
    Node awake("awake", journal);
    Node asleep("asleep", journal);
    asleep.setManuallySuspended(true);
    parent.setManuallySuspended(true);
    journal.clear();

    // Joining a suspended parent passes no state on, so neither node is on the parent's record and
    // the resume below calls neither.
    parent.addSuspendListener(&awake);
    parent.addSuspendListener(&asleep);
    EXPECT_TRUE(journal.empty());
    EXPECT_FALSE(awake.suspended());

    parent.setManuallySuspended(false);
    EXPECT_FALSE(awake.suspended());
    EXPECT_TRUE(asleep.suspended());
    EXPECT_EQ(journal, (Journal{"parent.manual(NO)", "parent resumed"}));
}

TEST(SNDSuspendHandlerTest, AnInterruptionEndClearsEveryInterruptedChildAndTargetlessNodesOnlyPassItOn) {
    Journal journal;
    Node parent("parent", journal, /*withCallback=*/false);
    Node child("child", journal);
    Node grandchild("grandchild", journal);
    parent.addSuspendListener(&child);
    child.addSuspendListener(&grandchild);
    child.setInterrupted(true); // interrupted on its own first: interruptions keep no record
    journal.clear();

    // child is already interrupted, so it gets no call and the journal shows the parent's setter
    // alone; grandchild was reached earlier through child.
    parent.setInterrupted(true);
    EXPECT_TRUE(grandchild.interrupted());
    parent.setInterrupted(false);

    EXPECT_FALSE(child.interrupted());
    EXPECT_FALSE(grandchild.interrupted());
    // The parent adds no resumed entry, as it has no callback. child is told before it passes the
    // end on to grandchild.
    EXPECT_EQ(journal, (Journal{"parent.interrupt(YES)", "parent.interrupt(NO)", "child.interrupt(NO)",
                                "child resumed", "grandchild.interrupt(NO)", "grandchild resumed"}));
}

TEST(SNDSuspendHandlerTest, AListenerRemovedDuringAWalkIsNotCalledAfterItLeft) {
    for (bool interruption : {false, true}) {
        SCOPED_TRACE(interruption ? "interruption" : "manual suspend");
        Journal journal;
        Node parent("parent", journal);
        Node a("a", journal);
        auto b = std::make_unique<Node>("b", journal);
        Node c("c", journal);
        parent.addSuspendListener(&a);
        parent.addSuspendListener(b.get());
        parent.addSuspendListener(&c);
        // a's first call tears b down, as a source destroyed by a callback would.
        auto leave = [&](bool) {
            if (!b)
                return;
            // b leaves the list before it is destroyed, since the parent holds a bare pointer to
            // it. At this moment the parent's walk stands at a, with b next in line.
            parent.removeSuspendListener(b.get());
            b.reset();
        };
        (interruption ? a.onInterrupt : a.onManual) = leave;

        if (interruption) {
            parent.setInterrupted(true);
            // c comes after the gap, so this shows that the walk goes on past the removed
            // listener.
            EXPECT_TRUE(c.interrupted());
            parent.setInterrupted(false);
            EXPECT_FALSE(c.interrupted());
        } else {
            parent.setManuallySuspended(true);
            EXPECT_TRUE(c.suspended());
            parent.setManuallySuspended(false);
            EXPECT_FALSE(c.suspended());
        }
        for (const std::string& entry : journal)
            EXPECT_EQ(entry.rfind("b", 0), std::string::npos) << entry;
    }
}

TEST(SNDSuspendHandlerTest, RemovingAnUnknownListenerDoesNothing) {
    Tree t;
    Journal other;
    Node stranger("stranger", other);
    t.parent.removeSuspendListener(&stranger);
    t.parent.removeSuspendListener(&t.b);
    t.parent.setManuallySuspended(true);
    EXPECT_TRUE(t.a.suspended());
    EXPECT_FALSE(t.b.suspended());
    EXPECT_TRUE(t.c.suspended());
    EXPECT_EQ(t.parent.handler.listeners(), (std::vector<SNDSuspendListener*>{&t.a, &t.c}));
}

} // namespace
