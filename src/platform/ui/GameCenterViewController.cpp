/*
 * Builds a full-window list of scores or achievements from the game service. loadView first copies
 * the service's data into rows_, then lays out the band, the player's row and the table, whose
 * data source reads rows_ by reference. The list is a snapshot: a view state set after loading
 * changes title() but neither the rows nor the header already made. The Done button and Escape
 * both end in done().
 */
#include "platform/ui/GameCenterViewController.h"

#include <cmath>
#include <map>

#include "platform/Bundle.h"
#include "platform/GameService.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/TableView.h"
#include "platform/ui/Window.h"

namespace plat::ui {
namespace {

constexpr double kBandHeight = 64;   // the title band across the top
constexpr double kPlayerHeight = 48; // the player's row under it
constexpr double kRowHeight = 60;
constexpr double kMargin = 32;
constexpr double kValueWidth = 160;
constexpr const char* kCellId = "entry";
// Opaque: the sheet covers the menus, as the service's own screens do.
const Color kBackdrop = Color::rgba(0.07, 0.09, 0.14);
const Color kBand = Color::rgba(0.13, 0.17, 0.27);
const Color kPlayerRow = Color::rgba(0.10, 0.13, 0.20);
const Color kAlternateRow = Color::rgba(1, 1, 1, 0.04);
const Color kDetailColour = Color::rgba(0.72, 0.78, 0.86);
const Color kValueColour = Color::rgba(1.0, 0.82, 0.35);
const Color kDoneColour = Color::rgba(0.2, 0.45, 0.85);

std::string percentText(double percent) {
    // Rounds down, so 99.9 shows as 99 and only a finished achievement reads 100. The small
    // addition absorbs floating-point error: 0.29 * 100 comes out just under 29 and would
    // otherwise show as 28.
    return std::to_string(static_cast<int>(std::floor(percent + 1e-9))) + " %";
}

std::shared_ptr<Label> makeLabel(const Rect& frame, const Font& font, const Color& colour,
                                 TextAlignment alignment = TextAlignment::Left) {
    auto label = std::make_shared<Label>(frame);
    label->setFont(font);
    label->setTextColor(colour);
    label->setTextAlignment(alignment);
    return label;
}

// A row: the name, the detail under it where there is one, the value at the right.
class EntryCell : public TableViewCell {
public:
    EntryCell() : TableViewCell(kCellId) {
        // The text column ends 16 points before the value column, so a long title cannot run into
        // the score.
        const double textWidth = Window::kWidth - 2 * kMargin - kValueWidth - 16;
        title_ = makeLabel(Rect(kMargin, 8, textWidth, 24), Font::boldSystemFontOfSize(18), Color::white());
        detail_ = makeLabel(Rect(kMargin, 32, textWidth, 20), Font::systemFontOfSize(14), kDetailColour);
        value_ = makeLabel(Rect(Window::kWidth - kMargin - kValueWidth, 0, kValueWidth, kRowHeight),
                           Font::boldSystemFontOfSize(22), kValueColour, TextAlignment::Right);
        for (const auto& label : {title_, detail_, value_})
            contentView().addSubview(label);
    }
    // Sets everything that differs between rows, including the background and the title's
    // position, because a reused cell still carries the values of its last row. The title sits at
    // y = 8 above a detail, or at (60 - 24) / 2 = 18 without one.
    void fill(const GameCenterViewController::Row& row, bool alternate) {
        setBackgroundColor(alternate ? kAlternateRow : Color::clear());
        title_->setText(row.title);
        detail_->setText(row.detail);
        // A row without detail centres its name.
        title_->setFrame(
            Rect(kMargin, row.detail.empty() ? (kRowHeight - 24) / 2 : 8, title_->frame().size.width, 24));
        value_->setText(row.value);
    }

private:
    std::shared_ptr<Label> title_, detail_, value_;
};

} // namespace

// Serves the controller's rows to the table without copying them. It holds a reference to rows_,
// so it must not outlive the controller; source_ is declared after rows_ and is therefore
// destroyed before it.
class GameCenterViewController::Source : public TableViewDataSource {
public:
    explicit Source(const std::vector<Row>& rows) : rows_(rows) {}
    int numberOfRowsInSection(TableView&, int) override { return static_cast<int>(rows_.size()); }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath at) override {
        // The cast gives null both when no cell came back and when it is of another type, and a
        // new cell is made in either case.
        auto cell = std::dynamic_pointer_cast<EntryCell>(table.dequeueReusableCellWithIdentifier(kCellId));
        if (!cell)
            cell = std::make_shared<EntryCell>();
        // A row index out of range skips the fill but still returns a cell, so the result is not
        // null.
        if (at.row >= 0 && at.row < static_cast<int>(rows_.size()))
            cell->fill(rows_[static_cast<size_t>(at.row)], at.row % 2 == 1);
        return cell;
    }

private:
    const std::vector<Row>& rows_;
};

GameCenterViewController::GameCenterViewController(GameService& service) : service_(service) {}

// source_ is destroyed with this class's members, before the base class part, so the table's raw
// pointer has to be cleared here.
GameCenterViewController::~GameCenterViewController() {
    // The table keeps a pointer to the source until it goes.
    if (isViewLoaded())
        if (auto* table = dynamic_cast<TableView*>(view()->viewWithTag(kTableTag)))
            table->setDataSource(nullptr);
}

// Leaderboards show every board the player has a score on, named by its localised title;
// achievements every described one, with the player's progress (0 % when never reported).
void GameCenterViewController::collectRows() {
    rows_.clear();
    const Bundle& bundle = Bundle::mainBundle();
    if (state_ == Leaderboards) {
        for (const auto& entry : service_.leaderboardEntries())
            rows_.push_back({bundle.localizedString(entry.leaderboard), "", std::to_string(entry.value)});
        return;
    }
    // Indexes the reported progress by identifier so that each description finds its own; if an
    // identifier occurs twice, the last one counts. Progress without a matching description gets
    // no row.
    std::map<std::string, double> progress;
    for (const auto& a : service_.achievements())
        progress[a.identifier] = a.percentComplete;
    for (const auto& d : service_.achievementDescriptions()) {
        const auto it = progress.find(d.identifier);
        const double percent = it == progress.end() ? 0 : it->second;
        const std::string& text = percent >= 100 ? d.achievedDescription : d.unachievedDescription;
        rows_.push_back({d.title, text, percentText(percent)});
    }
}

std::string GameCenterViewController::title() const {
    return Bundle::mainBundle().localizedString(state_ == Leaderboards ? "GCLeaderboardsTitleKey"
                                                                       : "GCAchievementsTitleKey");
}

void GameCenterViewController::loadView() {
    // Must come first: the check for an empty list further down and the table's reload both rely
    // on rows_ being filled.
    collectRows();
    const Bundle& bundle = Bundle::mainBundle();
    auto root = std::make_shared<View>(Rect(0, 0, Window::kWidth, Window::kHeight));
    root->setBackgroundColor(kBackdrop);

    auto band = std::make_shared<View>(Rect(0, 0, Window::kWidth, kBandHeight));
    band->setBackgroundColor(kBand);
    root->addSubview(band);
    // The title is inset by 200 on both sides, which keeps it centred and clear of the Done
    // button, whose left edge is 24 + 112 = 136 from the right.
    auto header = makeLabel(Rect(200, 0, Window::kWidth - 400, kBandHeight), Font::boldSystemFontOfSize(26),
                            Color::white(), TextAlignment::Center);
    header->setTag(kHeaderTag);
    header->setText(title());
    band->addSubview(header);
    auto doneButton = std::make_shared<Button>(Rect(Window::kWidth - 24 - 112, 12, 112, 40));
    doneButton->setTag(kDoneButtonTag);
    doneButton->setTitle(bundle.localizedString("GCDoneKey"));
    doneButton->setTitleColor(Color::white());
    doneButton->setBackgroundColor(kDoneColour);
    // The controller holds the view tree and so the button; a strong pointer in the button's
    // action would close a cycle and neither would be freed. This needs a controller owned by a
    // shared_ptr, or the lock below gives null and Done does nothing.
    std::weak_ptr<ViewController> self = weak_from_this();
    doneButton->addTarget(
        [self](Control&) {
            // The locked pointer also keeps the controller alive until done() returns, even if the
            // delegate lets go of it there.
            if (auto c = std::dynamic_pointer_cast<GameCenterViewController>(self.lock()))
                c->done();
        },
        TouchUpInside);
    band->addSubview(doneButton);

    auto playerRow = std::make_shared<View>(Rect(0, kBandHeight, Window::kWidth, kPlayerHeight));
    playerRow->setBackgroundColor(kPlayerRow);
    root->addSubview(playerRow);
    auto player = makeLabel(Rect(kMargin, 0, Window::kWidth - 2 * kMargin, kPlayerHeight),
                            Font::boldSystemFontOfSize(20), Color::white());
    player->setTag(kPlayerTag);
    player->setText(service_.playerAlias());
    playerRow->addSubview(player);

    const double top = kBandHeight + kPlayerHeight;
    auto table = std::make_shared<TableView>(Rect(0, top, Window::kWidth, Window::kHeight - top));
    table->setTag(kTableTag);
    table->setBackgroundColor(Color::clear());
    table->setRowHeight(kRowHeight);
    table->setAllowsSelection(false);
    table->setSeparatorColor(Color::rgba(1, 1, 1, 0.10));
    // The table gets only a raw pointer; the controller owns the source.
    source_ = std::make_unique<Source>(rows_);
    table->setDataSource(source_.get());
    root->addSubview(table);
    // The message is added after the table, as a sibling over its top part, and the empty table
    // stays in place so that the destructor and tag lookups find it as usual.
    if (rows_.empty()) {
        auto empty = makeLabel(Rect(kMargin, top + 32, Window::kWidth - 2 * kMargin, 30),
                               Font::systemFontOfSize(18), kDetailColour, TextAlignment::Center);
        empty->setText(bundle.localizedString("GCNothingYetKey"));
        root->addSubview(empty);
    }
    setView(root);
    table->reloadData();
}

// With a delegate set, nothing is dismissed here: closing the screen is then the delegate's task.
void GameCenterViewController::done() {
    if (delegate_)
        delegate_->gameCenterViewControllerDidFinish(*this);
    else
        dismissViewController(true);
}

bool GameCenterViewController::escapePressed() {
    done();
    return true;
}

} // namespace plat::ui
