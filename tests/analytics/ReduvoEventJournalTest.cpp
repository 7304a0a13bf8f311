// The event journal: what a later process reads back, what an archive's record of applied events
// hides, and compaction that never loses a record the archive does not hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "AgentStateFixture.h"
#include "analytics/ReduvoEventJournal.h"
#include "platform/Log.h"
#include "platform/StoredFile.h"
#include "platform/Value.h"
#include "support/OddThings.h"

namespace analytics {
namespace {

// Gives each test a journal already open on one path, and lets it stand in for a later process by
// opening a second object on the same file. Tests that harm the file first drop or close the
// journal, then edit the bytes, then reopen.
class EventJournalTest : public AgentStateFixture {
protected:
    void SetUp() override {
        AgentStateFixture::SetUp();
        std::filesystem::create_directories(ReduvoUtil::filePathDirectory());
        path_ = ReduvoUtil::filePathDirectory() + "/.journal-test";
        journal_ = std::make_unique<ReduvoEventJournal>();
        ASSERT_TRUE(journal_->open(path_));
    }
    // A new process on the same file.
    void restart() {
        // The assignment destroys the former journal before open runs on the new one, so what the
        // new object knows can come only from the file. A failed ASSERT here leaves this helper,
        // not the calling test.
        journal_ = std::make_unique<ReduvoEventJournal>();
        ASSERT_TRUE(journal_->open(path_));
    }
    // Reduces entries to their numbers in the order given, so one comparison checks which records
    // came back and in what order.
    static std::vector<int64_t> seqs(const std::vector<ReduvoEventJournal::Entry>& entries) {
        std::vector<int64_t> out;
        for (const auto& e : entries)
            out.push_back(e.seq);
        return out;
    }
    std::string path_;
    std::unique_ptr<ReduvoEventJournal> journal_;
};

TEST_F(EventJournalTest, ALaterProcessReadsEveryRecordAsWritten) {
    const plat::Value params{{"mode", "tournament"}, {"level", 7}};
    // append answers with the record's number, and a new file starts at 1.
    EXPECT_EQ(journal_->append("a", &params, true, 1700000000.25), 1);
    EXPECT_EQ(journal_->append("b", nullptr, false, 1700000001.5), 2);
    restart();
    auto left = journal_->leftovers({});
    // ASSERT rather than EXPECT, because the lines below index into the vector.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].name, "a");
    EXPECT_TRUE(left[0].timed);
    EXPECT_DOUBLE_EQ(left[0].time, 1700000000.25);
    ASSERT_TRUE(left[0].parameters);
    EXPECT_EQ(*left[0].parameters, params);
    EXPECT_EQ(left[1].name, "b");
    EXPECT_FALSE(left[1].parameters);
    // Numbers go on after the former process's.
    EXPECT_EQ(journal_->append("c", nullptr, false, 0), 3);
}

TEST_F(EventJournalTest, ItsFoldersArePrivateWhateverTheUmask) {
    const std::string top = ReduvoUtil::filePathDirectory() + "/fresh";
    // With the mask at 0 the folders get exactly the mode the journal asks for. The umask belongs
    // to the whole process, so it is put back before the first ASSERT, which could leave the test
    // early.
    const mode_t saved = umask(0);
    ReduvoEventJournal journal;
    const bool opened = journal.open(top + "/deeper/.journal");
    umask(saved);
    ASSERT_TRUE(opened);
    for (const std::string& folder : {top, top + "/deeper"}) {
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
        // The 0777 mask drops the file type bits that st_mode also carries. Both missing levels
        // are checked, not just the innermost one.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(EventJournalTest, WhatTheArchiveHoldsIsNotReadAgain) {
    for (int i = 0; i < 6; ++i)
        journal_->append("e", nullptr, false, 0);
    restart();
    // Applied holds a number up to which everything is applied, then single numbers beyond it.
    // With 2 and {4}, records 1, 2 and 4 of the six are hidden, which leaves 3, 5 and 6.
    ReduvoEventJournal::Applied held{2, {4}};
    EXPECT_EQ(seqs(journal_->leftovers(held)), (std::vector<int64_t>{3, 5, 6}));
}

TEST_F(EventJournalTest, RecordsOnTheirWayToANewSessionAreNoLeftovers) {
    journal_->append("former", nullptr, false, 0);
    restart();
    // The numbers here are 1 for the former process's record, 2 for this one and 3 for the one
    // still queued. The empty Applied below hides nothing, so 3 is absent only because this
    // journal appended it and has not marked it applied.
    const int64_t applied = journal_->append("applied here", nullptr, false, 0);
    journal_->markApplied(applied);
    journal_->append("still queued", nullptr, false, 0);
    EXPECT_EQ(seqs(journal_->leftovers({})), (std::vector<int64_t>{1, 2}));
}

TEST_F(EventJournalTest, CompactionKeepsWhatTheArchiveLacks) {
    const std::string big(200, 'x');
    const plat::Value params{{"k", big}};
    const int kRecords = 400; // well beyond the bytes worth moving
    for (int i = 1; i <= kRecords; ++i)
        ASSERT_EQ(journal_->append("e", &params, false, i), i);
    const size_t before = journal_->bytesInUse();
    // The archive holds 1 to 397, so 398, 399 and 400 must survive. Three records of 400 are under
    // one percent of the bytes, well below the fiftieth allowed on the next line.
    journal_->compact({kRecords - 3, {}});
    EXPECT_LT(journal_->bytesInUse(), before / 50);
    journal_->append("after", nullptr, false, 0);
    restart();
    // Record 401 was appended after the compaction, so this also shows that new records follow the
    // moved ones correctly and are found by a later process.
    EXPECT_EQ(seqs(journal_->leftovers({kRecords - 3, {}})),
              (std::vector<int64_t>{kRecords - 2, kRecords - 1, kRecords, kRecords + 1}));

    // Everything held: the file empties and numbers still rise.
    journal_->compact({kRecords + 1, {}});
    EXPECT_EQ(journal_->bytesInUse(), 0u);
    restart();
    EXPECT_TRUE(journal_->leftovers({}).empty());
    // No record is left to count from, yet the number is 402 and not 1. The next number therefore
    // has to outlive both the emptied file and the restart, or a new event could take a number the
    // archive already counts as applied.
    EXPECT_EQ(journal_->append("next", nullptr, false, 0), kRecords + 2);
}

TEST_F(EventJournalTest, ADamagedRecordEndsTheReadingAndIsOverwritten) {
    for (int i = 0; i < 3; ++i)
        journal_->append("e" + std::to_string(i), nullptr, false, 0);
    // The journal object goes before its file is edited, so the change below is first seen by the
    // open in restart.
    journal_.reset();
    {
        std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The file may end in zero bytes after its records, so the last byte that is not zero is
        // taken as part of the third record. Reading through istreambuf_iterator leaves the
        // stream's state flags alone, so the seek and the write after it still work.
        size_t last = bytes.find_last_not_of('\0');
        ASSERT_NE(last, std::string::npos);
        f.seekp(std::streamoff(last));
        // XOR with a mask other than zero is sure to change the byte, whatever it held.
        f.put(char(bytes[last] ^ 0x5a));
    }
    restart();
    EXPECT_EQ(seqs(journal_->leftovers({})), (std::vector<int64_t>{1, 2}));
    // The damaged record's number 3 is given out again. After the next restart there are three
    // records and the third is "again", so the new one took the damaged one's place instead of
    // following it.
    EXPECT_EQ(journal_->append("again", nullptr, false, 0), 3);
    restart();
    auto left = journal_->leftovers({});
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[2].name, "again");
}

TEST_F(EventJournalTest, AFileOfAnotherKindIsStartedAfresh) {
    journal_.reset();
    {
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f << std::string(100, '\x7f');
    }
    restart();
    EXPECT_TRUE(journal_->leftovers({}).empty());
    EXPECT_EQ(journal_->append("e", nullptr, false, 0), 1);
}

TEST_F(EventJournalTest, AJournalGrownByOutsideDamageIsEmptiedUnmapped) {
    journal_.reset();
    // Sparse: above any journal the agent writes, nothing on disk.
    ASSERT_EQ(::truncate(path_.c_str(), off_t(65) << 20), 0);
    restart();
    EXPECT_TRUE(journal_->leftovers({}).empty());
    // The file was stretched to 65 MiB, so a size below 1 MiB shows that open cut it down.
    EXPECT_LT(std::filesystem::file_size(path_), uintmax_t(1) << 20) << "neither reserved nor mapped whole";
    EXPECT_EQ(journal_->append("e", nullptr, false, 0), 1);
    restart();
    EXPECT_EQ(seqs(journal_->leftovers({})), std::vector<int64_t>{1});
}

TEST_F(EventJournalTest, ADamagedFirstNumberNeverGivesAnEventNumberZeroOrBelowOrOneThatOverflows) {
    // The header's first number sits at byte 8; records keep their own numbers.
    for (const int64_t damaged : {int64_t(0), int64_t(-251), INT64_MAX}) {
        SCOPED_TRACE(damaged);
        journal_.reset();
        // Each round starts from a new file, so records of the round before cannot affect the
        // numbers. The restart creates the header that is then overwritten in place.
        std::filesystem::remove(path_);
        restart();
        journal_.reset();
        {
            std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(8);
            f.write(reinterpret_cast<const char*>(&damaged), sizeof damaged);
        }
        restart();
        EXPECT_EQ(journal_->append("first", nullptr, false, 0), 1);
        EXPECT_EQ(journal_->append("second", nullptr, false, 0), 2);
        restart();
        EXPECT_EQ(seqs(journal_->leftovers({})), (std::vector<int64_t>{1, 2}));
    }
}

// A journal that cannot be mapped as it stands (a FIFO, a link to a device or to nowhere, a
// folder) is set aside once, with one line, and a new one takes its place: events are kept again.
TEST_F(EventJournalTest, AnOddThingInPlaceOfTheJournalIsSetAsideOnceAndReplaced) {
    for (const auto& thing : testsupport::oddThings()) {
        if (std::string(thing.name) == "a file no one may open")
            continue; // a file: the next test
        SCOPED_TRACE(thing.name);
        // Closed first, so that the journal is not open while its path is given to something else.
        journal_->close();
        thing.put(path_);
        journal_ = std::make_unique<ReduvoEventJournal>();
        bool opened = false;
        {
            plat::LogCapture log;
            // Opening a FIFO can block until its other end is opened, so the call is given a time
            // limit instead of being made directly.
            EXPECT_TRUE(testsupport::endsWithin(5, path_, [&] { opened = journal_->open(path_); }));
            EXPECT_EQ(log.lines().size(), 1u) << log.text();
            EXPECT_TRUE(log.contains("'" + path_ + "'")) << log.text();
        }
        ASSERT_TRUE(opened);
        EXPECT_EQ(journal_->append("kept", nullptr, false, 1), 1);
        // Captures from after the replacement, so any line here would mean that the new journal
        // was itself set aside or reported.
        plat::LogCapture quiet;
        EXPECT_TRUE(testsupport::endsWithin(5, path_, [&] { restart(); }));
        EXPECT_TRUE(quiet.text().empty()) << quiet.text();
        ASSERT_EQ(journal_->leftovers({}).size(), 1u);
        EXPECT_EQ(journal_->leftovers({})[0].name, "kept");
    }
}

// A journal whose open fails (here no permission; an I/O error alike) is no damage: it stays as
// it is, with its records, said once, and a later open reads them all.
TEST_F(EventJournalTest, AJournalThatCannotBeOpenedStaysWithItsRecordsForALaterOpen) {
    ASSERT_EQ(journal_->append("kept", nullptr, false, 1), 1);
    journal_->close();
    ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
    journal_ = std::make_unique<ReduvoEventJournal>();
    // Starts as true so that the false expected below can come only from open.
    bool opened = true;
    {
        plat::LogCapture log;
        EXPECT_TRUE(testsupport::endsWithin(5, path_, [&] { opened = journal_->open(path_); }));
        EXPECT_EQ(log.lines().size(), 1u) << log.text();
        EXPECT_TRUE(log.contains("Permission denied")) << log.text();
    }
    EXPECT_FALSE(opened);
    // 0 is not a record number, as numbers start at 1, so a caller can tell that nothing was kept.
    EXPECT_EQ(journal_->append("lost", nullptr, false, 2), 0) << "appended to no journal";
    // Looks through the whole folder, because a journal set aside would lie beside the original
    // under another name.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path()))
        EXPECT_EQ(e.path().string().find(".corrupt-"), std::string::npos) << e.path();
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    restart();
    const auto left = journal_->leftovers({});
    // Exactly one record: the old one survived the failed open, and "lost" left no trace in the
    // file.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "kept");
}

} // namespace
} // namespace analytics
