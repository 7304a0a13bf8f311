// A save that fails is told to the player in the game, once, naming the folder: the only other
// sign would be a line on standard error, and the progress would be gone at the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "MenuFixture.h"
#include "menus/SaveFailureAlert.h"
#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/SaveFailure.h"
#include "platform/UserDefaults.h"
#include "platform/ui/AlertView.h"

namespace {

namespace fs = std::filesystem;
using menutest::defaults;

// The preferences folder unusable (a file in its place), as a read-only folder is for a player.
class SaveFailureAlertTest : public menutest::MenuFixture {
protected:
    void SetUp() override {
        startWorld();
        folder = plat::Paths::preferences();
        plat::UserDefaults::resetStandardUserDefaults();
        fs::remove_all(folder);
        ASSERT_TRUE(plat::Paths::writeFileAtomically(folder, "a file where the folder should be"));
    }
    // The alerts up now, closed one by one; the messages of those that say saves fail.
    std::vector<std::string> toldSavesFail() {
        std::vector<std::string> told;
        while (plat::ui::AlertView* alert = plat::ui::AlertView::current()) {
            if (alert->title() == plat::Bundle::mainBundle().localizedString(menus::kSaveFailedTitleKey))
                told.push_back(alert->message());
            alert->dismissWithClickedButtonIndex(0, false);
        }
        return told;
    }
    void TearDown() override {
        MenuFixture::TearDown();
        plat::UserDefaults::resetStandardUserDefaults();
        fs::remove_all(folder);
        plat::reportSaveRecovered(folder + "/pingpong.plist"); // no later test hears of it
    }
    std::string folder;
};

TEST_F(SaveFailureAlertTest, ASaveThatFailsIsToldOnceNamingTheFolder) {
    buildMenu();
    menu->setUpgradePoints(195);
    EXPECT_FALSE(defaults().synchronize());
    time->runFor(1);
    const std::vector<std::string> told = toldSavesFail();
    ASSERT_EQ(told.size(), 1u) << "the player was not told";
    EXPECT_NE(told[0].find(folder), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("not a folder"), std::string::npos) << told[0];
    EXPECT_NE(plat::Bundle::mainBundle().localizedString(menus::kSaveFailedTitleKey),
              menus::kSaveFailedTitleKey)
        << "a text of its own";

    // Every later save fails alike: once is enough.
    menu->setUpgradePoints(196);
    EXPECT_FALSE(defaults().synchronize());
    time->runFor(1);
    EXPECT_TRUE(toldSavesFail().empty());
}

// The game saves before its menus come up: a failure then is told once they do, unless a save
// has succeeded since.
TEST_F(SaveFailureAlertTest, AFailureBeforeTheMenusIsToldWhenTheyComeUp) {
    defaults().setInteger("UpgradePoints", 5);
    EXPECT_FALSE(defaults().synchronize());
    time->runFor(1);
    buildMenu();
    time->runFor(1);
    const std::vector<std::string> told = toldSavesFail();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(folder), std::string::npos) << told[0];
}

TEST_F(SaveFailureAlertTest, AFailureMendedBeforeTheMenusIsNotTold) {
    defaults().setInteger("UpgradePoints", 5);
    EXPECT_FALSE(defaults().synchronize());
    fs::remove(folder);
    defaults().setInteger("UpgradePoints", 6);
    EXPECT_TRUE(defaults().synchronize());
    time->runFor(1);
    buildMenu();
    time->runFor(1);
    EXPECT_TRUE(toldSavesFail().empty());
}

} // namespace
