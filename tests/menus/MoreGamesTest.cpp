// The more-games list: which entries of a property list make rows, what a row shows, and the
// buy button's event and confirmation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "menus/moregamesTableViewController.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Plist.h"
#include "platform/Value.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "support/VirtualTime.h"

namespace {

using menus::moregamesDataSource;
using menus::moregamesTableCell;
using menus::moregamesTableViewController;

// Builds one well-formed list entry, which a test then spoils in one place. The id is a
// plat::Value, so a case can pass a number or a string. The code is fixed as "GLF", the ending the
// tracking test expects in "22_GLF".
plat::Value game(plat::Value id, const std::string& icon = "moreGames_golf.png",
                 const std::string& name = "Golf") {
    return plat::Value{
        {"name", name}, {"blurb", "MGBuyKey"}, {"id", std::move(id)}, {"icon", icon}, {"code", "GLF"}};
}

// Writes `list` as an XML property list in the test's home and answers its file URL.
std::string listURL(const plat::Value& list) {
    // PINGPONG_HOME has to be set before the tests run, as a path cannot be built from the null
    // that getenv gives otherwise. The file name is fixed, so a second call overwrites the first
    // list.
    const std::filesystem::path path = std::filesystem::path(std::getenv("PINGPONG_HOME")) / "games.plist";
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // yields a string.
    EXPECT_TRUE(plat::Plist::writeFile(path.string(), list, plat::Plist::Format::Xml));
    return "file://" + path.string();
}

// Gives each test virtual time, so waits take no real time, and a captured log, since the reason
// for a dropped entry or icon is visible only there.
class MoreGamesTest : public testing::Test {
protected:
    void TearDown() override {
        // Ends only when no alert is current, so a test that stopped early cannot leave its
        // confirmation up for the next one.
        while (plat::ui::AlertView* alert = plat::ui::AlertView::current())
            alert->dismissWithClickedButtonIndex(0, false);
        // Runs while the members still exist, so work pending after the dismissals is done on this
        // test's virtual time.
        time.runFor(1);
    }
    testsupport::VirtualTime time;
    plat::LogCapture log;
};

// Each case is a list with a single entry, so a row count of 1 or 0 tells its fate and the logged
// index is 0.
TEST_F(MoreGamesTest, OnlyWholeGamesOfTheListMakeRows) {
    struct Case {
        const char* what;
        plat::Value entry;
        bool listed;
    };
    // Both spoiled entries start from a valid one, so the missing name or the numeric code is the
    // only possible reason for refusal.
    plat::Value noName = game(1);
    noName.erase("name");
    plat::Value numericCode = game(1);
    numericCode["code"] = 7;
    // An id must be a positive int, as a number or as digits: "588213407" passes, "12a" does not.
    // 4294967296 is 2 to the power 32, which would turn into 0 if cut to 32 bits. An icon that is
    // merely absent keeps its row, while an icon name with a path in it costs the row.
    const Case cases[] = {
        {"a number id", game(604417702), true},
        {"a string id", game("588213407"), true},
        {"an icon missing from the bundle", game(3, "no-such-icon.png"), true},
        {"not a dictionary", plat::Value("Golf"), false},
        {"no name", noName, false},
        {"a code that is not a string", numericCode, false},
        {"id 0", game(0), false},
        {"a negative id", game(-5), false},
        {"an id past the int range", game(4294967296LL), false},
        {"an id with letters", game("12a"), false},
        {"an empty id", game(""), false},
        {"an icon outside the bundle", game(4, "../../etc/passwd"), false},
        {"an icon in a folder", game(4, "icons/golf.png"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the message of an earlier refused case would still be found for a later
        // accepted one.
        log.clear();
        auto rows = moregamesDataSource::initWithURL(listURL(plat::Value::array({c.entry})));
        EXPECT_EQ(rows->nameArray.size(), c.listed ? 1u : 0u);
        // The message must appear exactly when the entry is refused, so an accepted game is not
        // reported and a refused one is not dropped silently.
        EXPECT_EQ(log.contains("more-games entry 0 left out"), !c.listed);
        // The six arrays stay one entry per game.
        for (size_t n : {rows->blurbArray.size(), rows->idArray.size(), rows->iconArray.size(),
                         rows->iconPathArray.size(), rows->codeArray.size()})
            EXPECT_EQ(n, rows->nameArray.size());
    }
}

// Compares one pixel of each row's icon with the default image. The second row holds a real icon
// and shows that the default replaces only the missing one.
TEST_F(MoreGamesTest, AMissingIconShowsTheDefaultOne) {
    auto rows = moregamesDataSource::initWithURL(
        listURL(plat::Value::array({game(1, "no-such-icon.png"), game(2, "moreGames_golf.png")})));
    ASSERT_EQ(rows->iconArray.size(), 2u);
    EXPECT_TRUE(log.contains("more-games icon 'no-such-icon.png' not shown"));
    const auto fallback =
        plat::Image::load(plat::Bundle::mainBundle().pathForResource(moregamesDataSource::kDefaultIcon, ""));
    // Fatal, because the pixel comparisons below dereference the image.
    ASSERT_TRUE(fallback);
    ASSERT_FALSE(rows->iconArray[0].isNull());
    // The point has to be one where the golf icon and the default differ; new artwork that matches
    // there would fail the second check.
    EXPECT_EQ(rows->iconArray[0].pixel(12, 60), fallback->pixel(12, 60));
    EXPECT_NE(rows->iconArray[1].pixel(12, 60), fallback->pixel(12, 60));
}

// Tries a dictionary in place of an array, a URL that is not a file, and a file that does not
// exist. The result is dereferenced directly, so even a failed load must give an object, only with
// empty arrays.
TEST_F(MoreGamesTest, AListThatCannotBeReadGivesNoRows) {
    for (const std::string& url :
         {listURL(plat::Value{{"name", "Golf"}}), std::string("http://example.com/games.plist"),
          std::string("file:///no/such/games.plist")}) {
        SCOPED_TRACE(url);
        log.clear();
        EXPECT_TRUE(moregamesDataSource::initWithURL(url)->nameArray.empty());
        EXPECT_TRUE(log.contains("more-games list"));
    }
}

TEST_F(MoreGamesTest, TheBundledListShowsEveryGameWithItsOwnIcon) {
    // Read separately from the table, so the expected row count follows the bundled list when
    // games are added.
    const plat::Value list =
        plat::Bundle::mainBundle().propertyList(moregamesTableViewController::kPlistName);
    ASSERT_TRUE(list.is_array());
    auto table = moregamesTableViewController::initMoreGamesTable(51, 58, 480, 300);
    ASSERT_TRUE(table->view());
    ASSERT_TRUE(table->theTableView());
    EXPECT_EQ(table->dataSource()->nameArray.size(), list.size());
    // Messages about left-out entries and about icons not shown both contain this text, so its
    // absence proves that no game was dropped and no default icon stood in.
    EXPECT_FALSE(log.contains("more-games")) << log.text();
    EXPECT_EQ(table->theTableView()->frame().size.width, 480);
    EXPECT_EQ(table->theTableView()->rowHeight(), moregamesTableViewController::kRowHeight);
}

// A row shows its name, an empty blurb and the localised blurb key on its button; the event
// counts rows from 1; only a confirmed tap opens the game's page.
TEST_F(MoreGamesTest, ABuyTapIsTrackedAndOpensTheStoreOnlyWhenConfirmed) {
    auto table = moregamesTableViewController::initWithDataSource(
        moregamesDataSource::initWithURL(listURL(plat::Value::array(
            {game(11, "moreGames_zub.png", "Zub"), game(22, "moreGames_golf.png", "Golf")}))),
        plat::Rect(0, 0, 480, 300));
    std::vector<plat::Value> events;
    table->setTracker([&](const plat::Value& e) { events.push_back(e); });
    // Laid out first, so that the table has its rows when a cell is asked for.
    table->view()->layoutIfNeeded();
    // The second row is used because its index 1 and its tracked number "2" differ, which a
    // zero-based count would fail.
    auto* row = dynamic_cast<moregamesTableCell*>(table->theTableView()->cellForRowAtIndexPath({0, 1}));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->nameView().text(), "Golf");
    EXPECT_EQ(row->blurbView().text(), "");
    EXPECT_EQ(row->buyButton().titleForState(0), plat::Bundle::mainBundle().localizedString("MGBuyKey"));

    plat::Application& app = plat::Application::sharedApplication();
    // The application is shared between tests, so only the growth of this list counts.
    const size_t opened = app.openedURLs().size();
    // Escape declines and Return confirms. Declining comes first, so the one URL opened by the end
    // can be matched with the confirmed tap.
    for (plat::ui::Key answer : {plat::ui::Key::Escape, plat::ui::Key::Return}) {
        row->buyButton().sendActionsForControlEvents(plat::ui::TouchUpInside);
        time.runFor(0.5);
        plat::ui::AlertView* alert = plat::ui::AlertView::current();
        ASSERT_TRUE(alert);
        // The row keeps the link only while the question is open; either answer empties it again.
        EXPECT_EQ(row->appInStore(), moregamesTableCell::storeLink(22));
        alert->keyDown(answer);
        time.runFor(0.5);
        EXPECT_EQ(row->appInStore(), "");
    }
    // Two events for one opened page: the tap itself is tracked, whatever the answer.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (plat::Value{{"Game", "2"}, {"GameId", "22_GLF"}}));
    ASSERT_EQ(app.openedURLs().size(), opened + 1); // the cancelled tap opened nothing
    EXPECT_EQ(app.openedURLs().back(),
              "http://store.pingpong-game.net/us/app/id22?mt=8&uo=4&partnerId=30&tduid=pQ7Rt*wZ2mX");
}

// The confirmation outlives a row that goes away: its answer then reaches nobody.
TEST_F(MoreGamesTest, ARowGoneWhileItsConfirmationIsUpIsNotCalled) {
    // Made without a table, so this pointer is the owner that reset() below lets go, and the
    // button's tag is set by hand.
    auto row = std::make_shared<moregamesTableCell>(moregamesDataSource::kCellIdentifier);
    row->buyButton().setTag(33);
    row->buyButton().sendActionsForControlEvents(plat::ui::TouchUpInside);
    time.runFor(0.5);
    plat::ui::AlertView* alert = plat::ui::AlertView::current();
    ASSERT_TRUE(alert);
    const size_t opened = plat::Application::sharedApplication().openedURLs().size();
    row.reset();
    // The row must withdraw as delegate when it is destroyed. The alert stays alive, so the
    // pointer taken earlier can still receive the key.
    EXPECT_EQ(alert->delegate(), nullptr);
    // Return is the confirming key, so an unchanged URL count shows that the answer was lost and
    // not declined.
    alert->keyDown(plat::ui::Key::Return);
    time.runFor(0.5);
    EXPECT_EQ(plat::Application::sharedApplication().openedURLs().size(), opened);
}

} // namespace
