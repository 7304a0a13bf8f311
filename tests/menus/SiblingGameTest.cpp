// The sibling game's offer from the news panel of the main menu, and the reward's rules on the
// menu controller alone (the whole road through table 23's lock is a session test).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MenuFixture.h"
#include "game/AppServices.h"
#include "game/GameGlobals.h"
#include "menus/MenuViewController.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"

namespace {

using game::GameGlobals;
using menus::MenuViewController;

class EventNames : public game::Analytics {
public:
    void trackEvent(const std::string& name, const plat::Value*) override { names.push_back(name); }
    void trackTimedEventStart(const std::string&) override {}
    void trackTimedEventEnd(const std::string&, const plat::Value*) override {}
    std::vector<std::string> names;
};

// Each test builds the controller itself, after what it stores beforehand.
class SiblingGameTest : public menutest::MenuFixture {
protected:
    void SetUp() override {
        startWorld();
        menutest::defaults().removeObjectForKey(MenuViewController::kDownloadZubKey);
        menutest::defaults().removeObjectForKey("Table23_IsLocked");
    }
    void wire(MenuViewController& m) override { m.setAnalytics(events); }

    std::shared_ptr<EventNames> events = std::make_shared<EventNames>();
};

// The news visits the sibling game's page once; after that the key holds, the news stays away on
// later launches, and each return to the game only confirms the unlocked table.
TEST_F(SiblingGameTest, TheNewsVisitsTheSiblingGameOnceAndTheRewardFollows) {
    buildMenu();
    ASSERT_EQ(menu->isZubDownloaded(), 0);
    ASSERT_TRUE(menu->viewWithTag(MenuViewController::NewsPanelTag));
    menu->unlockZub(); // not visited yet: nothing
    EXPECT_EQ(menu->isTableLocked(MenuViewController::kZubTable), 1);
    EXPECT_TRUE(menu->viewWithTag(MenuViewController::NewsPanelTag));

    plat::Application& app = plat::Application::sharedApplication();
    const size_t opened = app.openedURLs().size();
    menu->toggleNewsPanel();
    time->runUntilIdle(); // the page opened
    EXPECT_EQ(menu->isZubDownloaded(), 1);
    ASSERT_EQ(app.openedURLs().size(), opened + 1);
    EXPECT_EQ(app.openedURLs().back(), MenuViewController::zubStoreLink());
    EXPECT_EQ(events->names, std::vector<std::string>{"SMT_NEWS_ZUB"});
    menu->toggleNewsPanel(); // already visited
    EXPECT_EQ(app.openedURLs().size(), opened + 1);
    EXPECT_EQ(events->names.size(), 1u);

    menu->unlockZub();
    EXPECT_FALSE(menu->viewWithTag(MenuViewController::NewsPanelTag));
    EXPECT_EQ(menu->isTableLocked(MenuViewController::kZubTable), 0);
    menu->unlockZub();
    EXPECT_EQ(menu->isTableLocked(MenuViewController::kZubTable), 0);

    menu.reset();
    buildMenu();
    EXPECT_FALSE(menu->viewWithTag(MenuViewController::NewsPanelTag));
}

// The item cards number the tables from 1, so the reward is the card marked 24: the offer must
// name that number, not the table's index.
TEST_F(SiblingGameTest, TheOfferNamesTheRewardAsItsCardIsNumbered) {
    const std::string header = plat::Bundle::mainBundle().localizedString("ZubHeader");
    EXPECT_NE(header.find("table " + std::to_string(MenuViewController::kZubTable + 1)), std::string::npos)
        << header;
}

} // namespace
