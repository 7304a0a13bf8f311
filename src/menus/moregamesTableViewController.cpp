/*
 * Builds a table of games from a property list and leads a tap on a row's button to the store. The
 * data source reads and checks the list once, when it is made, and keeps the accepted entries in
 * parallel arrays; the table then asks it for cells, which it fills from those arrays. A tap
 * passes from the button to its cell, which reports it, shows an alert and opens the link once the
 * player agrees. The controller must have its data source before loadView runs, since the table is
 * given a bare pointer to it.
 */
#include "menus/moregamesTableViewController.h"

#include <charconv>
#include <climits>

#include "menus/LinkOpener.h"
#include "menus/QuoSubmitReview.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Plist.h"
#include "platform/Value.h"
#include "platform/ui/Button.h"
#include "platform/ui/Font.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

namespace menus {

namespace {

constexpr const char* kBuyButtonImage = "moreGames_buyFull.png";
constexpr const char* kAffiliateToken = "pQ7Rt*wZ2mX";
// The arguments must match these formats: %zu takes a size_t index, and each %s takes a C string,
// hence the c_str() calls.
constexpr const char* kBadEntry = "menus: more-games entry %zu left out: %s";
constexpr const char* kNoList = "menus: more-games list '%s' not read: %s";
constexpr const char* kMissingIcon = "menus: more-games icon '%s' not shown: %s";

std::string localized(const std::string& key) {
    return plat::Bundle::mainBundle().localizedString(key);
}

// Loads an image by its full file name, extension included, which is why the type passed on is
// empty. `why` is written only on failure and must not be null.
std::optional<plat::Image> bundleImage(const std::string& fileName, std::string* why) {
    const std::string path = plat::Bundle::mainBundle().pathForResource(fileName, "");
    if (path.empty()) {
        *why = "not in the bundle";
        return std::nullopt;
    }
    plat::Error error;
    auto image = plat::Image::load(path, &error);
    if (!image)
        *why = error.localizedDescription();
    return image;
}

// A store number: a positive integer, as a number or a string of digits.
std::optional<int> storeNumber(const plat::Value& v) {
    if (v.is_number_integer()) {
        // Read as long long first, so that a number too large for int is refused instead of being
        // cut down; the ids are kept as int in idArray and in the button's tag.
        const long long n = v.get<long long>();
        if (n > 0 && n <= INT_MAX)
            return static_cast<int>(n);
        return std::nullopt;
    }
    if (!v.is_string())
        return std::nullopt;
    const std::string& s = v.get_ref<const std::string&>();
    int n = 0;
    // from_chars skips no spaces and takes no plus sign. "123" gives 123; "12a" stops before the
    // end, "-5" is not positive, and an empty or overflowing string sets the error, so these are
    // refused.
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (error != std::errc() || end != s.data() + s.size() || n <= 0)
        return std::nullopt;
    return n;
}

// An icon is a file of the bundle's own folder: no folders, no way out of it.
bool plainFileName(const std::string& name) {
    // With slashes ruled out, "." and ".." are the names left that would mean a folder.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Why an entry cannot be listed, or empty when it can.
std::string entryFault(const plat::Value& entry) {
    // The order matters: the keys are looked up only in a dictionary, and the icon's name is read
    // only after the loop has shown it to be a string. An empty result is what lets
    // setupMediaArray read all five values without testing them again.
    if (!entry.is_object())
        return "not a dictionary";
    for (const char* key : {"name", "blurb", "icon", "code"})
        if (!entry.contains(key) || !entry[key].is_string())
            return std::string("\"") + key + "\" is missing or not a string";
    if (!entry.contains("id") || !storeNumber(entry["id"]))
        return "\"id\" is missing or not a positive store number";
    if (!plainFileName(entry["icon"].get<std::string>()))
        return "\"icon\" is not a plain file name";
    return {};
}

} // namespace

// ---- the rows ------------------------------------------------------------------------------

moregamesDataSource::moregamesDataSource(std::string sourceValue, bool local)
    : source(std::move(sourceValue)), isLocal(local) {}

std::unique_ptr<moregamesDataSource> moregamesDataSource::initWithLocalPlist(const std::string& name) {
    std::unique_ptr<moregamesDataSource> data(new moregamesDataSource(name, true));
    data->setupMediaArray();
    return data;
}

std::unique_ptr<moregamesDataSource> moregamesDataSource::initWithURL(const std::string& url) {
    std::unique_ptr<moregamesDataSource> data(new moregamesDataSource(url, false));
    data->setupMediaArray();
    return data;
}

plat::Value moregamesDataSource::readList() const {
    // A null value stands for a list that could not be read, which setupMediaArray treats as no
    // rows.
    if (isLocal)
        return plat::Bundle::mainBundle().propertyList(source);
    static constexpr std::string_view kFileScheme = "file://";
    if (source.compare(0, kFileScheme.size(), kFileScheme) != 0) {
        plat::logf(kNoList, source.c_str(), "only file URLs are read");
        return {};
    }
    plat::Error error;
    auto list = plat::Plist::readFile(source.substr(kFileScheme.size()), &error);
    if (!list) {
        plat::logf(kNoList, source.c_str(), error.localizedDescription().c_str());
        return {};
    }
    return *list;
}

void moregamesDataSource::setupMediaArray() {
    // Everything is cleared before the read, so a list that fails to load leaves an empty table
    // and not the former rows.
    nameArray.clear();
    blurbArray.clear();
    idArray.clear();
    iconArray.clear();
    iconPathArray.clear();
    codeArray.clear();
    const plat::Value list = readList();
    if (list.is_null())
        return; // the bundle or the reader said why
    if (!list.is_array()) {
        plat::logf(kNoList, source.c_str(), "not an array");
        return;
    }
    std::string why;
    // Loaded once for all the rows. If it fails too, the rows get a null image but are still
    // listed.
    const plat::Image fallback = bundleImage(kDefaultIcon, &why).value_or(plat::Image{});
    if (fallback.isNull())
        plat::logf(kMissingIcon, kDefaultIcon, why.c_str());
    for (size_t i = 0; i < list.size(); ++i) {
        const plat::Value& entry = list[i];
        if (const std::string fault = entryFault(entry); !fault.empty()) {
            // The logged index is the place in the property list, not the row: with entry 1 of
            // three left out, entries 0 and 2 become rows 0 and 1.
            plat::logf(kBadEntry, i, fault.c_str());
            continue;
        }
        // Each accepted entry adds one element to all six arrays, so that one row number fits them
        // all. Nothing may skip out between these lines.
        nameArray.push_back(entry["name"].get<std::string>());
        blurbArray.push_back(entry["blurb"].get<std::string>());
        idArray.push_back(*storeNumber(entry["id"]));
        // The fallback goes in first to hold the place, and is replaced below if the game's own
        // icon loads.
        iconArray.push_back(fallback);
        iconPathArray.push_back(entry["icon"].get<std::string>());
        codeArray.push_back(entry["code"].get<std::string>());
        if (auto icon = bundleImage(iconPathArray.back(), &why))
            iconArray.back() = *icon;
        else
            plat::logf(kMissingIcon, iconPathArray.back().c_str(), why.c_str());
    }
}

int moregamesDataSource::numberOfRowsInSection(plat::ui::TableView&, int) {
    return static_cast<int>(nameArray.size());
}

std::shared_ptr<plat::ui::TableViewCell>
moregamesDataSource::cellForRowAtIndexPath(plat::ui::TableView& table, plat::ui::IndexPath path) {
    // The result is null both when no cell is waiting for reuse and when the waiting cell is of
    // another class; either way a new one is made.
    auto cell = std::dynamic_pointer_cast<moregamesTableCell>(
        table.dequeueReusableCellWithIdentifier(kCellIdentifier));
    if (!cell)
        cell = std::make_shared<moregamesTableCell>(kCellIdentifier);
    // A negative row turns into a huge unsigned number, so the one test below catches it along
    // with rows past the end. Such a cell is returned unfilled.
    const auto r = static_cast<size_t>(path.row);
    if (r >= nameArray.size())
        return cell;
    // The cell may have shown another game before, so whatever depends on the row is set afresh.
    cell->setBackgroundColor(plat::Color::clear());
    cell->nameView().setText(nameArray[r]);
    // The row's blurb is shown as the button's title, looked up as a localization key, and the
    // label stays empty.
    cell->blurbView().setText("");
    cell->iconView().setImage(iconArray[r]);
    // The tags carry the tap's data: the store number on the button and the row on the content
    // view around it. buttonPress reads both back.
    cell->buyButton().setTag(idArray[r]);
    cell->buyButton().setTitle(localized(blurbArray[r]));
    cell->contentView().setTag(path.row);
    cell->setCode(codeArray[r]);
    cell->setTracker(tracker_);
    cell->setNeedsLayout();
    return cell;
}

// ---- one row -------------------------------------------------------------------------------

moregamesTableCell::moregamesTableCell(const std::string& reuseIdentifier) : TableViewCell(reuseIdentifier) {
    plat::ui::View& content = contentView();
    nameView_ = std::make_shared<plat::ui::Label>();
    nameView_->setBackgroundColor(plat::Color::clear());
    nameView_->setTextColor(plat::Color::white());
    nameView_->setFont(plat::ui::Font::boldSystemFontOfSize(20));
    blurbView_ = std::make_shared<plat::ui::Label>();
    blurbView_->setBackgroundColor(plat::Color::clear());
    blurbView_->setTextColor(plat::Color::white());
    blurbView_->setFont(plat::ui::Font::boldSystemFontOfSize(14));
    // Zero lines means no limit, so the text may wrap.
    blurbView_->setNumberOfLines(0);
    iconView_ = std::make_shared<plat::ui::ImageView>();
    iconView_->setUserInteractionEnabled(false);

    buyButton_ = plat::ui::Button::buttonWithType(plat::ui::ButtonType::Custom);
    std::string why;
    if (auto background = bundleImage(kBuyButtonImage, &why)) {
        buyButton_->setBackgroundImage(*background);
        // Only the size matters here; layoutSubviews reads it back and sets the position. The
        // branch below gives a fixed size so that the button can still be tapped without its
        // picture.
        buyButton_->setBounds(plat::Rect(0, 0, background->size().width, background->size().height));
    } else {
        plat::logf(kMissingIcon, kBuyButtonImage, why.c_str());
        buyButton_->setBounds(plat::Rect(0, 0, 160, 44));
    }
    buyButton_->setTitleColor(plat::Color::white());
    buyButton_->titleLabel().setFont(plat::ui::Font::fontWithName("Verdana-Bold", 15));
    buyButton_->titleLabel().setAdjustsFontSizeToFitWidth(true);
    buyButton_->setContentHorizontalAlignment(plat::ui::ContentHorizontalAlignment::Center);
    buyButton_->setContentVerticalAlignment(plat::ui::ContentVerticalAlignment::Center);
    // The button lives in the row's own content view, so the row outlives its target.
    buyButton_->addTarget(
        [this](plat::ui::Control& sender) {
            if (auto* button = dynamic_cast<plat::ui::Button*>(&sender))
                buttonPress(*button);
        },
        plat::ui::TouchUpInside);

    content.addSubview(nameView_);
    content.addSubview(blurbView_);
    content.addSubview(iconView_);
    // The button has to be a direct child of the content view, because buttonPress takes the row
    // from its superview's tag.
    content.addSubview(buyButton_);
}

moregamesTableCell::~moregamesTableCell() {
    // The alert may still be open when the row goes. Its delegate is cleared only if it is this
    // cell, so that another delegate is left in place.
    if (auto alert = alert_.lock(); alert && alert->delegate() == this)
        alert->setDelegate(nullptr);
}

std::string moregamesTableCell::storeLink(int gameId) {
    return std::string("http://") + QuoSubmitReview::kStoreHost + "/us/app/id" + std::to_string(gameId) +
           "?mt=8&uo=4&partnerId=30&tduid=" + kAffiliateToken;
}

void moregamesTableCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    const double w = contentView().bounds().width();
    iconView_->setFrame(plat::Rect(5, 5, kIconSize, kIconSize));
    // The name begins to the right of the icon, which ends at 85. A content width of 320 leaves it
    // 225, and a width below 95 gives 0 and not a negative number.
    nameView_->setFrame(plat::Rect(95, 7, std::max(0.0, w - 95), 30));
    nameView_->sizeToFit();
    const plat::Size button = buyButton_->bounds().size;
    // The centre is worked out so that the top left corner stays at (90, 35) for any button size:
    // 160 by 44 gives the centre (170, 57).
    buyButton_->setCenter({90 + button.width / 2, 35 + button.height / 2});
    // This must follow the name's sizeToFit, since the top edge depends on the fitted height.
    blurbView_->setFrame(plat::Rect(95, nameView_->bounds().height() + 5, w, 30));
    blurbView_->sizeToFit();
}

void moregamesTableCell::buttonPress(plat::ui::Button& button) {
    const int gameId = button.tag();
    const int row = button.superview() ? button.superview()->tag() : 0;
    // The link is stored as a finished string, so it still names the tapped game if the cell is
    // filled for another one while the alert is open.
    appInStore_ = storeLink(gameId);
    // The report goes out before the player has answered, so taps that are then cancelled count
    // too. Row 0 with id 123 and code "ab" reports Game "1" and GameId "123_ab".
    if (tracker_)
        tracker_(
            plat::Value{{"Game", std::to_string(row + 1)}, {"GameId", std::to_string(gameId) + "_" + code_}});
    auto alert = std::make_shared<plat::ui::AlertView>("", localized("MGAlertMessageKey"), this,
                                                       localized("MGAlertCancelKey"),
                                                       std::vector<std::string>{localized("MGAlertOKKey")});
    alert_ = alert;
    alert->show();
}

void moregamesTableCell::clickedButtonAtIndex(plat::ui::AlertView& alert, int buttonIndex) {
    // Any button other than cancel counts as consent. The link is dropped after either answer, so
    // a second call opens nothing.
    if (buttonIndex != alert.cancelButtonIndex() && !appInStore_.empty())
        openLink(appInStore_);
    appInStore_.clear();
}

// ---- the table -----------------------------------------------------------------------------

moregamesTableViewController::moregamesTableViewController(plat::Rect frame)
    : x(static_cast<int>(frame.minX())), y(static_cast<int>(frame.minY())),
      width(static_cast<int>(frame.width())), height(static_cast<int>(frame.height())) {}

moregamesTableViewController::~moregamesTableViewController() {
    // The table is shared and may outlive this controller, while its two pointers lead to the
    // controller and to the data source that is destroyed with it.
    if (theTableView_) {
        theTableView_->setDataSource(nullptr);
        theTableView_->setTableDelegate(nullptr);
    }
}

std::shared_ptr<moregamesTableViewController>
moregamesTableViewController::initMoreGamesTable(int x, int y, int width, int height) {
    return initWithDataSource(moregamesDataSource::initWithLocalPlist(kPlistName),
                              plat::Rect(x, y, width, height));
}

std::shared_ptr<moregamesTableViewController>
moregamesTableViewController::initWithDataSource(std::unique_ptr<moregamesDataSource> dataSource,
                                                 plat::Rect frame) {
    auto controller = std::make_shared<moregamesTableViewController>(frame);
    controller->dataSource_ = std::move(dataSource);
    return controller;
}

void moregamesTableViewController::loadView() {
    auto table = std::make_shared<plat::ui::TableView>(plat::Rect(x, y, width, height));
    table->setSeparatorStyle(plat::ui::TableViewCellSeparatorStyle::SingleLine);
    table->setTableDelegate(this);
    // The table gets a pointer and no ownership; dataSource_ must stay in place for as long as the
    // table uses it.
    table->setDataSource(dataSource_.get());
    table->setRowHeight(kRowHeight);
    // Rows do not react to taps themselves; the button in each row does.
    table->setAllowsSelection(false);
    table->setBackgroundColor(bgColor_);
    theTableView_ = table;
    setView(table);
}

void moregamesTableViewController::viewWillAppear(bool) {
    // There is no table until loadView has run, so the methods that touch it test for it first.
    if (theTableView_)
        theTableView_->reloadData();
}

void moregamesTableViewController::scrollToTop() {
    // Row 0 must exist before it can be scrolled to, so an empty list skips the scroll.
    if (theTableView_ && theTableView_->numberOfRows() > 0)
        theTableView_->scrollToRowAtIndexPath({0, 0}, plat::ui::TableViewScrollPosition::Top, true);
    refreshIcons();
}

void moregamesTableViewController::refreshIcons() {
    if (theTableView_)
        theTableView_->reloadData();
}

void moregamesTableViewController::setBgColor(const plat::Color& colour) {
    // Kept as well as applied, so that a colour set before the view is loaded is picked up by
    // loadView.
    bgColor_ = colour;
    if (theTableView_)
        theTableView_->setBackgroundColor(colour);
}

void moregamesTableViewController::setTracker(MoreGamesTracker tracker) {
    if (dataSource_)
        dataSource_->setTracker(std::move(tracker));
    // Cells hold their own copy of the tracker, so the rows on show have to be filled again to
    // receive the new one.
    refreshIcons();
}

} // namespace menus
