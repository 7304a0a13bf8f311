#pragma once
// The more-games list: the maker's other games, read from the bundle's "localMoreGames" property
// list, one row each with an icon, a name and a buy button. The buy button reports the tap, asks
// the player to confirm, and only then opens the game's page in the store.
//
// Three small classes: the table's controller, which owns the rows' data source; the data
// source, which holds one entry per game in parallel arrays; and one row. Every entry of the
// property list is outside input: an entry that is not a dictionary with the five keys of the
// right types, with a positive store number and a plain icon file name, is logged and left out.
// Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ValueFwd.h"
#include "platform/gfx/Image.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

namespace plat::ui {
class Button;
class ImageView;
class Label;
} // namespace plat::ui

namespace menus {

// The analytics hook of a buy tap (the application delegate's "trackMoreGames"); empty: nothing
// is reported.
using MoreGamesTracker = std::function<void(const plat::Value& game)>;

class moregamesDataSource : public plat::ui::TableViewDataSource {
public:
    static constexpr const char* kCellIdentifier = "moregamesTableCell";
    // A PNG (the game's images are PNG or JPEG), shown where a game's own icon does not load.
    static constexpr const char* kDefaultIcon = "moreGames_default.png";

    static std::unique_ptr<moregamesDataSource> initWithLocalPlist(const std::string& name);
    // Only file URLs are read: the list is never fetched from the network.
    static std::unique_ptr<moregamesDataSource> initWithURL(const std::string& url);
    void setupMediaArray();

    int numberOfRowsInSection(plat::ui::TableView&, int section) override;
    std::shared_ptr<plat::ui::TableViewCell> cellForRowAtIndexPath(plat::ui::TableView& table,
                                                                   plat::ui::IndexPath indexPath) override;
    void setTracker(MoreGamesTracker tracker) { tracker_ = std::move(tracker); }

    std::string source;
    bool isLocal = true;
    std::vector<std::string> nameArray, blurbArray;
    std::vector<int> idArray;
    std::vector<plat::Image> iconArray;
    std::vector<std::string> iconPathArray, codeArray;

private:
    moregamesDataSource(std::string source, bool isLocal);
    plat::Value readList() const;
    MoreGamesTracker tracker_;
};

class moregamesTableCell : public plat::ui::TableViewCell, public plat::ui::AlertViewDelegate {
public:
    static constexpr double kIconSize = 80;

    explicit moregamesTableCell(const std::string& reuseIdentifier);
    ~moregamesTableCell() override;

    // The store page of a game, with the maker's affiliate token.
    static std::string storeLink(int gameId);

    void layoutSubviews() override;
    void buttonPress(plat::ui::Button& button);
    void clickedButtonAtIndex(plat::ui::AlertView& alert, int buttonIndex) override;

    plat::ui::ImageView& iconView() { return *iconView_; }
    plat::ui::Label& nameView() { return *nameView_; }
    plat::ui::Label& blurbView() { return *blurbView_; }
    plat::ui::Button& buyButton() { return *buyButton_; }
    const std::string& code() const { return code_; }
    void setCode(std::string code) { code_ = std::move(code); }
    void setTracker(MoreGamesTracker tracker) { tracker_ = std::move(tracker); }
    const std::string& appInStore() const { return appInStore_; }

private:
    std::shared_ptr<plat::ui::ImageView> iconView_;
    std::shared_ptr<plat::ui::Label> nameView_, blurbView_;
    std::shared_ptr<plat::ui::Button> buyButton_;
    std::string appInStore_, code_;
    MoreGamesTracker tracker_;
    std::weak_ptr<plat::ui::AlertView> alert_;
};

class moregamesTableViewController : public plat::ui::ViewController, public plat::ui::TableViewDelegate {
public:
    static constexpr const char* kPlistName = "localMoreGames";
    static constexpr double kRowHeight = 100;

    // The list of "localMoreGames" in the frame (x, y, width, height), on a clear background.
    static std::shared_ptr<moregamesTableViewController> initMoreGamesTable(int x, int y, int width,
                                                                            int height);
    static std::shared_ptr<moregamesTableViewController>
    initWithDataSource(std::unique_ptr<moregamesDataSource> dataSource, plat::Rect frame);
    ~moregamesTableViewController() override;

    void viewWillAppear(bool animated) override;
    void scrollToTop();
    void refreshIcons();
    void setBgColor(const plat::Color& colour);
    const plat::Color& bgColor() const { return bgColor_; }
    void setTracker(MoreGamesTracker tracker);

    plat::ui::TableView* theTableView() const { return theTableView_.get(); }
    moregamesDataSource* dataSource() const { return dataSource_.get(); }

    explicit moregamesTableViewController(plat::Rect frame); // the factories' (make_shared)

protected:
    void loadView() override;

private:
    int x, y, width, height;
    plat::Color bgColor_ = plat::Color::clear();
    std::shared_ptr<plat::ui::TableView> theTableView_;
    std::unique_ptr<moregamesDataSource> dataSource_;
};

} // namespace menus
