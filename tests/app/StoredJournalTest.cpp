// The analytics client's event journal is one of the two files written in place through the
// platform's one call for it (the ad tracker's batch journal is the other, tested with the ad
// client): a link where the journal goes never carries its writes to the file it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "analytics/ReduvoEventJournal.h"
#include "platform/Paths.h"
#include "platform/Value.h"

namespace {

namespace fs = std::filesystem;

TEST(StoredJournalTest, TheEventJournalIsNeverWrittenThroughALink) {
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a second name of a file outside the folder"
                          : "a link to a file outside the folder");
        const std::string folder = plat::Paths::applicationSupport() + "/journal-" + (hard ? "hard" : "soft");
        fs::remove_all(folder);
        fs::create_directories(folder);
        const std::string outside = fs::path(plat::Paths::home()).parent_path().string() + "/outside-" +
                                    fs::path(plat::Paths::home()).filename().string() +
                                    (hard ? "-hard" : "-soft");
        const std::string kept(300000, 'k');
        ASSERT_TRUE(plat::Paths::writeFileAtomically(outside, kept));
        const std::string path = folder + "/events.journal";
        if (hard)
            fs::create_hard_link(outside, path);
        else
            fs::create_symlink(outside, path);
        {
            analytics::ReduvoEventJournal journal;
            ASSERT_TRUE(journal.open(path));
            EXPECT_GT(journal.append("LEVEL_UP", nullptr, false, 1700000000), 0);
            journal.close();
        }
        std::string bytes;
        ASSERT_TRUE(plat::Paths::readFile(outside, bytes));
        EXPECT_TRUE(bytes == kept) << "written through the link";
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_EQ(fs::hard_link_count(path), 1u);
        {
            analytics::ReduvoEventJournal journal; // the event went to a journal of its own
            ASSERT_TRUE(journal.open(path));
            const auto left = journal.leftovers({});
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].name, "LEVEL_UP");
            journal.close();
        }
        fs::remove(outside);
    }
}

} // namespace
