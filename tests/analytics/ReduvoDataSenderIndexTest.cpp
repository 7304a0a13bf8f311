// Upload blocks and their index: the 50-block rule, the start-up clean-up of other keys and of
// block files no index lists, removal by group, and a payload handed over twice stored once.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "AgentStateFixture.h"
#include "analytics/upload/ReduvoDataSenderIndex.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/StoredFile.h"
#include "support/OddThings.h"

namespace analytics {
namespace {

constexpr const char* kFile = "ReduvoSenderIndex.info";
constexpr const char* kKey = "Data_1_194";

class DataSenderIndexTest : public AgentStateFixture {
protected:
    using Read = ReduvoDataSenderBlockInfo::Read;
    static std::unique_ptr<ReduvoDataSenderIndex> open() {
        return ReduvoDataSenderIndex::instantiatedIndexWithIndexFile(kFile);
    }
    static std::shared_ptr<ReduvoDataSenderBlockInfo> block(const std::string& payload,
                                                            const std::string& index = kFile) {
        return ReduvoDataSenderBlockInfo::initWithData(payload, index);
    }
    static std::vector<std::string> payloads(ReduvoDataSenderIndex& index, const std::string& key = kKey) {
        std::vector<std::string> out;
        for (const auto& b : index.notSentBlocksForDataKey(key))
            out.push_back(b->data().value_or("<missing>"));
        return out;
    }
    static bool exists(const std::string& identifier) {
        return std::filesystem::exists(ReduvoUtil::filePathDirectory() + "/" + identifier);
    }
};

TEST_F(DataSenderIndexTest, FiftyOneBlocksLoseTheOldestAndTheListSurvivesARestart) {
    auto index = open();
    std::vector<std::string> ids;
    for (int i = 0; i < 51; ++i) {
        auto b = block("payload " + std::to_string(i));
        ASSERT_TRUE(b);
        ids.push_back(b->identifier());
        index->addBlockInfo(b, kKey);
    }
    EXPECT_FALSE(index->discardOutdatedBlocksForDataKey("Data_other_194")); // nothing listed there
    EXPECT_TRUE(index->discardOutdatedBlocksForDataKey(kKey));
    EXPECT_FALSE(index->discardOutdatedBlocksForDataKey(kKey)) << "50 remain, not 49";
    EXPECT_FALSE(exists(ids[0]));
    EXPECT_TRUE(exists(ids[1]));
    index->setSentReportSuccessfully(true);
    index->saveState();

    auto again = open();
    auto p = payloads(*again);
    ASSERT_EQ(p.size(), 50u);
    EXPECT_EQ(p.front(), "payload 1");
    EXPECT_EQ(p.back(), "payload 50");
    EXPECT_TRUE(again->sentReportSuccessfully());
    for (const auto& b : again->notSentBlocksForDataKey(kKey))
        EXPECT_EQ(b->groupIdentifier(), "") << "group identifiers live in memory only";
}

TEST_F(DataSenderIndexTest, AtStartBlocksOfOtherKeysGoAndUnlistedBlockFilesOfThisIndexComeBack) {
    {
        auto index = open();
        auto former = block("former key");
        index->addBlockInfo(former, "Data_former_194");
        index->addBlockInfo(block("listed"), kKey);
        // Killed between a block file and the index: the file is on disk, no list names it.
        ASSERT_TRUE(block("orphan"));
        // Another index's file in the same folder is not ours to take.
        ASSERT_TRUE(block("callback report", "ReduvoCBReportSenderIndex.info"));
        // A file that merely looks like a block but whose bytes do not match its name.
        ASSERT_TRUE(plat::Paths::writeFileAtomically(
            ReduvoUtil::filePathDirectory() + "/00000000-0000-5000-8000-000000000000", "stray"));
        EXPECT_TRUE(exists(former->identifier()));
    }
    auto index = open();
    index->setupForCurrentDataKey(kKey);
    EXPECT_EQ(payloads(*index, "Data_former_194").size(), 0u);
    EXPECT_FALSE(exists(ReduvoDataSenderBlockInfo::identifierForData("former key", kFile)));
    auto p = payloads(*index);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(std::count(p.begin(), p.end(), "orphan"), 1);
    EXPECT_EQ(std::count(p.begin(), p.end(), "listed"), 1);
    EXPECT_TRUE(exists(
        ReduvoDataSenderBlockInfo::identifierForData("callback report", "ReduvoCBReportSenderIndex.info")));
    EXPECT_EQ(payloads(*open()).size(), 2u) << "the orphan's listing was saved";
}

// An owner that lists a block with what it carries before writing its file, killed in between:
// the next start drops the entry, so what it carries is not taken for stored. One written keeps
// its place and its contents.
TEST_F(DataSenderIndexTest, AtStartAListedBlockWhoseFileWasNeverWrittenGoesWithItsContents) {
    {
        auto index = open();
        auto written = block("written");
        written->setContents({"a|1|1"});
        index->addBlockInfo(written, kKey);
        auto unwritten = std::make_shared<ReduvoDataSenderBlockInfo>(
            ReduvoDataSenderBlockInfo::identifierForData("unwritten", kFile), 9, 0);
        unwritten->setContents({"b|1|1"});
        index->addBlockInfo(unwritten, kKey);
    }
    auto index = open();
    index->setupForCurrentDataKey(kKey);
    EXPECT_EQ(payloads(*index), std::vector<std::string>{"written"});
    const auto held = index->heldContents({"a|1|1", "b|1|1"}, kKey);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(held.count("a|1|1"), 1u);
    EXPECT_EQ(payloads(*open()), std::vector<std::string>{"written"}) << "the drop was saved";
}

TEST_F(DataSenderIndexTest, RemovalByGroupTakesExactlyThatGroupAndAcknowledgedPayloadsAreNotStoredAgain) {
    auto index = open();
    std::vector<std::shared_ptr<ReduvoDataSenderBlockInfo>> blocks;
    for (int i = 0; i < 4; ++i) {
        blocks.push_back(block("p" + std::to_string(i)));
        index->addBlockInfo(blocks.back(), kKey);
    }
    auto listed = index->notSentBlocksForDataKey(kKey);
    listed[1]->setGroupIdentifier("G");
    listed[2]->setGroupIdentifier("G");
    listed[3]->setGroupIdentifier("H");
    index->removeBlockInfoWithIdentifier("G", kKey, true);
    EXPECT_EQ(payloads(*index), (std::vector<std::string>{"p0", "p3"}));
    EXPECT_FALSE(exists(blocks[1]->identifier()));
    EXPECT_TRUE(exists(blocks[3]->identifier()));
    index->removeBlockInfoWithIdentifier(blocks[0]->identifier(), kKey); // a single upload's tag
    EXPECT_EQ(payloads(*index), (std::vector<std::string>{"p3"}));

    // The same payload again (a hand-over repeated after a kill) is listed once; an acknowledged
    // one is not stored again, also after a restart.
    EXPECT_EQ(index->addBlockInfo(block("p3"), kKey), ReduvoDataSenderIndex::Added::AlreadyListed);
    EXPECT_EQ(payloads(*index).size(), 1u);
    EXPECT_EQ(open()->addBlockInfo(block("p1"), kKey), ReduvoDataSenderIndex::Added::AlreadyAcknowledged);
    EXPECT_FALSE(exists(blocks[1]->identifier()));

    // A removal that matches nothing still rewrites the index file.
    std::filesystem::remove(ReduvoUtil::filePathDirectory() + "/" + kFile);
    index->removeBlockInfoWithIdentifier("nothing", kKey);
    EXPECT_TRUE(std::filesystem::exists(ReduvoUtil::filePathDirectory() + "/" + kFile));
}

TEST_F(DataSenderIndexTest, AcknowledgedBlockFilesLeftByAKillAreRemovedNotSentAgain) {
    auto b = block("acknowledged");
    {
        auto index = open();
        index->addBlockInfo(b, kKey);
        index->removeBlockInfoWithIdentifier(b->identifier(), kKey, true);
    }
    // The kill came after the index was saved and before the file went.
    ASSERT_TRUE(plat::Paths::writeFileAtomically(b->filePath(), "acknowledged"));
    auto index = open();
    index->setupForCurrentDataKey(kKey);
    EXPECT_TRUE(payloads(*index).empty());
    EXPECT_FALSE(exists(b->identifier()));
}

// An upload's acknowledgement whose index save fails (a full disk: no file may grow) is kept in
// the index's journal, whose room was reserved when the uploader started: no later start lists
// the acknowledged block again, also one whose own save still fails, and the first that saves
// records it for good.
TEST_F(DataSenderIndexTest, AnAcknowledgementTheIndexCannotSaveIsNeverSentAgain) {
    const auto start = [] {
        auto index = ReduvoDataSenderIndex::instantiatedIndexWithIndexFile(kFile, true);
        index->setupForCurrentDataKey(kKey);
        return index;
    };
    std::shared_ptr<ReduvoDataSenderBlockInfo> acknowledged, waiting;
    {
        auto index = start();
        acknowledged = block("acknowledged");
        waiting = block("waiting");
        ASSERT_EQ(index->addBlockInfo(acknowledged, kKey), ReduvoDataSenderIndex::Added::Listed);
        ASSERT_EQ(index->addBlockInfo(waiting, kKey), ReduvoDataSenderIndex::Added::Listed);
        testsupport::NoFileLargerThan full(64);
        ASSERT_TRUE(full.active());
        index->removeBlockInfoWithIdentifier(acknowledged->identifier(), kKey, true);
        EXPECT_FALSE(index->flush()) << "the index was saved after all: nothing to try here";
    }
    EXPECT_EQ(payloads(*open()).size(), 2u) << "the index file lists both still";
    {
        testsupport::NoFileLargerThan full(64);
        auto index = start();
        EXPECT_EQ(payloads(*index), std::vector<std::string>{"waiting"});
        EXPECT_FALSE(index->flush());
    }
    auto index = start();
    EXPECT_EQ(payloads(*index), std::vector<std::string>{"waiting"});
    EXPECT_TRUE(index->wasAcknowledged(acknowledged->identifier()));
    EXPECT_FALSE(exists(acknowledged->identifier()));
    index.reset();
    EXPECT_EQ(payloads(*open()), std::vector<std::string>{"waiting"}) << "not recorded in the index file";
}

TEST_F(DataSenderIndexTest, AnUnreadableIndexStartsEmptyAndAMissingBlockReadsAsNothing) {
    ASSERT_TRUE(
        plat::Paths::writeFileAtomically(ReduvoUtil::filePathDirectory() + "/" + kFile, "not an archive"));
    auto index = open();
    EXPECT_TRUE(index->notSentBlocksForDataKey(kKey).empty());
    auto b = block("gone");
    index->addBlockInfo(b, kKey);
    ASSERT_TRUE(b->deletePersistentData());
    EXPECT_FALSE(b->data());
    EXPECT_FALSE(b->setData(std::nullopt));
    EXPECT_EQ(b->dataSize(), 4u);
}

// The index and the reports it lists are read at every start: whatever stands in place of one
// (a FIFO, a socket, a folder, a link to nowhere) is never waited on. It is set aside once,
// with one line: the index starts empty, a report is no longer listed, and nothing complains again.
TEST_F(DataSenderIndexTest, AnOddThingInPlaceOfTheIndexOrAReportIsSetAsideOnce) {
    for (const auto& thing : testsupport::oddThings()) {
        if (std::string(thing.name) == "a file no one may open")
            continue; // a file whose read only fails: the next test
        SCOPED_TRACE(thing.name);
        auto index = open();
        auto listed = block("listed");
        index->addBlockInfo(listed, kKey);
        const std::string indexPath = ReduvoUtil::filePathDirectory() + "/" + kFile;
        thing.put(indexPath);
        std::unique_ptr<ReduvoDataSenderIndex> again;
        {
            plat::LogCapture log;
            EXPECT_TRUE(testsupport::endsWithin(5, indexPath, [&] { again = open(); }));
            EXPECT_EQ(log.lines().size(), 1u) << log.text();
            EXPECT_TRUE(log.contains("'" + indexPath + "'")) << log.text();
        }
        // The report file itself is found again, as a kill between a report and its index leaves it.
        EXPECT_TRUE(testsupport::endsWithin(5, indexPath, [&] { index = open(); }));
        index->setupForCurrentDataKey(kKey);
        EXPECT_EQ(payloads(*index), std::vector<std::string>{"listed"});

        thing.put(listed->filePath());
        {
            plat::LogCapture log;
            std::optional<std::string> bytes = "";
            EXPECT_TRUE(testsupport::endsWithin(5, listed->filePath(), [&] { bytes = listed->data(); }));
            EXPECT_FALSE(bytes);
            EXPECT_EQ(log.lines().size(), 1u) << log.text();
            EXPECT_TRUE(plat::StoredFile::standsThere(listed->filePath() +
                                                      ReduvoDataSenderBlockInfo::kSetAsideSuffix));
            EXPECT_FALSE(plat::StoredFile::standsThere(listed->filePath()));
        }
        plat::LogCapture quiet;
        EXPECT_TRUE(testsupport::endsWithin(5, listed->filePath(), [&] { EXPECT_FALSE(listed->data()); }));
        EXPECT_TRUE(testsupport::endsWithin(5, indexPath, [&] { index = open(); }));
        EXPECT_TRUE(quiet.text().empty()) << quiet.text();
        reset();
    }
}

// An index or a report that cannot be read just now (its read fails, here for want of
// permission) may be whole: each stays as it is, said once, and is read once it can be; the report
// stays listed, and goes with a later pass.
TEST_F(DataSenderIndexTest, AnIndexOrAReportThatCannotBeReadJustNowStaysAndIsSaidOnce) {
    const std::string indexPath = ReduvoUtil::filePathDirectory() + "/" + kFile;
    auto listed = block("listed");
    open()->addBlockInfo(listed, kKey);
    const auto unpermitted = [](const std::string& path, const std::function<void()>& work) {
        ::chmod(path.c_str(), 0);
        {
            testsupport::AsAPlayer player; // root opens any file whatever its mode
            work();
        }
        ::chmod(path.c_str(), 0600);
    };
    {
        plat::LogCapture log;
        unpermitted(indexPath, [&] {
            for (int i = 0; i < 2; ++i)
                EXPECT_TRUE(open()->notSentBlocksForDataKey(kKey).empty());
        });
        EXPECT_EQ(log.lines().size(), 1u) << log.text();
        EXPECT_TRUE(log.contains(indexPath)) << log.text();
    }
    EXPECT_EQ(payloads(*open()), std::vector<std::string>{"listed"});
    {
        plat::LogCapture log;
        Read how = Read::Intact;
        unpermitted(listed->filePath(), [&] {
            for (int i = 0; i < 2; ++i) {
                EXPECT_FALSE(listed->intactData(kFile, &how));
                EXPECT_EQ(how, Read::NotNow);
            }
        });
        EXPECT_EQ(log.lines().size(), 1u) << log.text();
    }
    EXPECT_EQ(listed->intactData(kFile, nullptr), "listed");
    EXPECT_FALSE(
        plat::StoredFile::standsThere(listed->filePath() + ReduvoDataSenderBlockInfo::kSetAsideSuffix));
}

// An owner lists a block before writing its file (the callback reports' uploader does), so the
// file's write sets the block's size and date while another thread may save the index with it.
// Under ThreadSanitizer a block read unguarded there is a reported race.
TEST_F(DataSenderIndexTest, ABlockWrittenAfterItIsListedIsSavedWithItFromAnotherThread) {
    auto index = open();
    std::vector<std::shared_ptr<ReduvoDataSenderBlockInfo>> blocks;
    for (int i = 0; i < 8; ++i) {
        const std::string payload = "listed first " + std::to_string(i);
        blocks.push_back(std::make_shared<ReduvoDataSenderBlockInfo>(
            ReduvoDataSenderBlockInfo::identifierForData(payload, kFile), payload.size(), 0));
        ASSERT_EQ(index->addBlockInfo(blocks.back(), kKey), ReduvoDataSenderIndex::Added::Listed);
    }
    std::thread saver([&] {
        for (int i = 0; i < 8; ++i)
            index->saveState();
    });
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_TRUE(blocks[i]->setData("listed first " + std::to_string(i)));
    saver.join();
    index->saveState();
    auto again = open();
    const auto listed = again->notSentBlocksForDataKey(kKey);
    ASSERT_EQ(listed.size(), blocks.size());
    for (const auto& b : listed)
        EXPECT_GT(b->creationDate(), 0) << b->identifier() << ": its date is the file's write";
}

TEST_F(DataSenderIndexTest, NothingAboveTheRequestLimitIsStoredOrRead) {
    const size_t limit = ReduvoDataSenderBlockInfo::kMaxDataBytes;
    EXPECT_FALSE(block(std::string(limit + 1, 'x'))) << "a payload above the limit is refused";
    auto index = open();
    auto b = block("small");
    ASSERT_TRUE(b);
    index->addBlockInfo(b, kKey);
    // Damage makes the listed block file huge (sparse): it is never read, so never sent.
    ASSERT_EQ(::truncate(b->filePath().c_str(), off_t(limit) + 1), 0);
    EXPECT_FALSE(b->data());
}

} // namespace
} // namespace analytics
