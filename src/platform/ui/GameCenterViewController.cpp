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

constexpr double kRowHeight = 56;
constexpr const char* kCellId = "entry";
const Color kBackdrop = Color::rgba(0.07, 0.09, 0.14, 0.96);
const Color kDetailColour = Color::rgba(0.72, 0.78, 0.86);

std::string percentText(double percent) {
    return std::to_string(static_cast<int>(std::floor(percent + 1e-9))) + " %";
}

// A row: the name above, the detail below it.
class EntryCell : public TableViewCell {
public:
    EntryCell() : TableViewCell(kCellId) {
        setBackgroundColor(Color::clear());
        title_ = std::make_shared<Label>(Rect(24, 6, 900, 24));
        title_->setTextColor(Color::white());
        title_->setFont(Font::boldSystemFontOfSize(18));
        detail_ = std::make_shared<Label>(Rect(24, 30, 900, 20));
        detail_->setTextColor(kDetailColour);
        detail_->setFont(Font::systemFontOfSize(14));
        contentView().addSubview(title_);
        contentView().addSubview(detail_);
    }
    void fill(const GameCenterViewController::Row& row) {
        title_->setText(row.title);
        detail_->setText(row.detail);
    }

private:
    std::shared_ptr<Label> title_, detail_;
};

} // namespace

class GameCenterViewController::Source : public TableViewDataSource {
public:
    explicit Source(const std::vector<Row>& rows) : rows_(rows) {}
    int numberOfRowsInSection(TableView&, int) override { return static_cast<int>(rows_.size()); }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath at) override {
        auto cell = std::dynamic_pointer_cast<EntryCell>(table.dequeueReusableCellWithIdentifier(kCellId));
        if (!cell)
            cell = std::make_shared<EntryCell>();
        if (at.row >= 0 && at.row < static_cast<int>(rows_.size()))
            cell->fill(rows_[static_cast<size_t>(at.row)]);
        return cell;
    }

private:
    const std::vector<Row>& rows_;
};

GameCenterViewController::GameCenterViewController(GameService& service) : service_(service) {}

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
            rows_.push_back({bundle.localizedString(entry.leaderboard), std::to_string(entry.value)});
        return;
    }
    std::map<std::string, double> progress;
    for (const auto& a : service_.achievements())
        progress[a.identifier] = a.percentComplete;
    for (const auto& d : service_.achievementDescriptions()) {
        const auto it = progress.find(d.identifier);
        const double percent = it == progress.end() ? 0 : it->second;
        const std::string& text = percent >= 100 ? d.achievedDescription : d.unachievedDescription;
        rows_.push_back({d.title, text + "  (" + percentText(percent) + ")"});
    }
}

void GameCenterViewController::loadView() {
    collectRows();
    auto root = std::make_shared<View>(Rect(0, 0, Window::kWidth, Window::kHeight));
    root->setBackgroundColor(kBackdrop);
    const Bundle& bundle = Bundle::mainBundle();
    const std::string heading =
        bundle.localizedString(state_ == Leaderboards ? "GCLeaderboardsTitleKey" : "GCAchievementsTitleKey");
    auto header = std::make_shared<Label>(Rect(24, 20, Window::kWidth - 200, 36));
    header->setTag(kHeaderTag);
    header->setText(heading + " - " + service_.playerAlias());
    header->setTextColor(Color::white());
    header->setFont(Font::boldSystemFontOfSize(26));
    root->addSubview(header);

    auto doneButton = std::make_shared<Button>(Rect(Window::kWidth - 144, 18, 120, 40));
    doneButton->setTag(kDoneButtonTag);
    doneButton->setTitle(bundle.localizedString("GCDoneKey"));
    doneButton->setTitleColor(Color::white());
    doneButton->setBackgroundColor(Color::rgba(0.2, 0.45, 0.85));
    std::weak_ptr<ViewController> self = weak_from_this();
    doneButton->addTarget(
        [self](Control&) {
            if (auto c = std::dynamic_pointer_cast<GameCenterViewController>(self.lock()))
                c->done();
        },
        TouchUpInside);
    root->addSubview(doneButton);

    auto table = std::make_shared<TableView>(Rect(0, 72, Window::kWidth, Window::kHeight - 72));
    table->setTag(kTableTag);
    table->setBackgroundColor(Color::clear());
    table->setRowHeight(kRowHeight);
    table->setAllowsSelection(false);
    table->setSeparatorColor(Color::rgba(1, 1, 1, 0.15));
    source_ = std::make_unique<Source>(rows_);
    table->setDataSource(source_.get());
    root->addSubview(table);
    if (rows_.empty()) {
        auto empty = std::make_shared<Label>(Rect(24, 96, Window::kWidth - 48, 30));
        empty->setText(bundle.localizedString("GCNothingYetKey"));
        empty->setTextColor(kDetailColour);
        root->addSubview(empty);
    }
    setView(root);
    table->reloadData();
}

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
