// Table views: only the rows in view have cells, cells are reused as they scroll, rows have
// their own heights, a tap selects (and highlights) a row while a tap on a cell's button stays
// the button's.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/TableView.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using plat::Rect;
using plat::ui::Button;
using plat::ui::Control;
using plat::ui::IndexPath;
using plat::ui::TableView;
using plat::ui::TableViewCell;
using plat::ui::TouchPhase;
using plat::ui::Window;

namespace {

struct Games : plat::ui::TableViewDataSource, plat::ui::TableViewDelegate {
    int rows = 12;
    int made = 0, bought = -1, selected = -1;
    std::set<TableViewCell*> distinct;
    int numberOfRowsInSection(TableView&, int) override { return rows; }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath ip) override {
        auto cell = table.dequeueReusableCellWithIdentifier("game");
        if (!cell) {
            cell = std::make_shared<TableViewCell>("game");
            ++made;
            auto buy = std::make_shared<Button>(Rect(0, 0, 80, 40));
            buy->addTarget([this, c = cell.get()](Control&) { bought = c->contentView().tag(); },
                           plat::ui::TouchUpInside);
            cell->setAccessoryView(buy);
        }
        distinct.insert(cell.get());
        cell->textLabel().setText("Game " + std::to_string(ip.row));
        cell->contentView().setTag(ip.row);
        return cell;
    }
    void didSelectRowAtIndexPath(TableView&, IndexPath ip) override { selected = ip.row; }
};

// A list of rows 100 high in a 300-high table, laid out.
struct List {
    testsupport::VirtualTime time;
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::shared_ptr<TableView> table;
    Games games;
    explicit List(Rect frame) : table(std::make_shared<TableView>(frame)) {
        table->setRowHeight(100);
        table->setDataSource(&games);
        table->setTableDelegate(&games);
        window->addSubview(table);
        window->layoutIfNeeded();
    }
    ~List() {
        table->setDataSource(nullptr);
        table->setTableDelegate(nullptr);
    }
};

TEST(TableViewTest, OnlyRowsInViewHaveCellsAndScrolledOutCellsAreReused) {
    List l(Rect(51, 58, 480, 300));
    auto& table = l.table;
    auto& games = l.games;
    auto& time = l.time;
    EXPECT_EQ(table->numberOfRows(), 12);
    EXPECT_EQ(table->contentSize().height, 1200);
    EXPECT_EQ(table->visibleCells().size(), 3u);
    EXPECT_EQ(games.made, 3);
    table->setContentOffset({0, 150}); // rows 1 to 4 partly
    EXPECT_EQ(table->visibleCells().size(), 4u);
    for (int y = 0; y <= 900; y += 50)
        table->setContentOffset({0, static_cast<double>(y)});
    EXPECT_LE(games.made, 5); // a handful of cells served all twelve rows
    ASSERT_TRUE(table->cellForRowAtIndexPath({0, 11}));
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 11})->textLabel().text(), "Game 11");
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 0}), nullptr);

    table->scrollToRowAtIndexPath({0, 0}, plat::ui::TableViewScrollPosition::Top, true);
    time.runFor(1);
    EXPECT_EQ(table->contentOffset().y, 0);
    games.rows = 2;
    table->reloadData();
    EXPECT_EQ(table->visibleCells().size(), 2u);
    EXPECT_EQ(table->contentSize().height, 200);
}

TEST(TableViewTest, ATapSelectsItsRowAndATapOnTheRowsButtonOnlyPressesTheButton) {
    List l(Rect(0, 0, 480, 300));
    auto& window = l.window;
    auto& games = l.games;
    window->handleTouch(1, TouchPhase::Began, {100, 150}, 0);
    window->handleTouch(1, TouchPhase::Ended, {100, 150}, 0.05);
    EXPECT_EQ(games.selected, 1);
    games.selected = -1;
    // The buy button sits at the right of row 2, centred vertically.
    window->handleTouch(2, TouchPhase::Began, {480 - 10 - 40, 250}, 0.1);
    window->handleTouch(2, TouchPhase::Ended, {480 - 10 - 40, 250}, 0.15);
    EXPECT_EQ(games.bought, 2);
    EXPECT_EQ(games.selected, -1);
}

// Rows of their own heights: 100, 0 (takes no room, gets no cell), 40, then 100 each.
struct Mixed : Games {
    std::vector<IndexPath> asked;
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath ip) override {
        asked.push_back(ip);
        return Games::cellForRowAtIndexPath(table, ip);
    }
    double heightForRowAtIndexPath(TableView&, IndexPath ip) override {
        return ip.row == 1 ? 0 : ip.row == 2 ? 40 : ip.row == 3 ? -5 : 100;
    }
};

TEST(TableViewTest, RowsOfTheirOwnHeightsStackAndAZeroHeightRowHasNoCellAndIsNeverHit) {
    testsupport::VirtualTime time;
    auto window = std::make_shared<Window>();
    auto table = std::make_shared<TableView>(Rect(0, 0, 480, 150));
    Mixed mixed;
    mixed.rows = 6;
    table->setDataSource(&mixed);
    table->setTableDelegate(&mixed);
    window->addSubview(table);
    window->layoutIfNeeded();
    // 100 + 0 + 40 + 0 (a negative height) + 100 + 100.
    EXPECT_EQ(table->contentSize().height, 340);
    EXPECT_EQ(table->rectForRowAtIndexPath({0, 2}), Rect(0, 100, 480, 40));
    EXPECT_EQ(table->rectForRowAtIndexPath({0, 4}), Rect(0, 140, 480, 100));
    for (const IndexPath& ip : mixed.asked)
        EXPECT_TRUE(ip.row != 1 && ip.row != 3) << "row " << ip.row << " has no height";
    ASSERT_TRUE(table->cellForRowAtIndexPath({0, 2}));
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 2})->frame(), Rect(0, 100, 480, 40));
    EXPECT_EQ(table->cellForRowAtIndexPath({0, 1}), nullptr);
    struct Hit {
        double y;
        int row; // -1: none
    };
    for (const Hit& h : {Hit{0, 0}, Hit{99.5, 0}, Hit{100, 2}, Hit{139, 2}, Hit{140, 4}, Hit{339, 5},
                         Hit{340, -1}, Hit{-1, -1}}) {
        SCOPED_TRACE(h.y);
        auto ip = table->indexPathForRowAtPoint({10, h.y});
        EXPECT_EQ(ip ? ip->row : -1, h.row);
    }
    table->setContentOffset({0, 190}); // rows 4 (from 140) and 5 (from 240)
    std::set<int> rows;
    for (TableViewCell* c : table->visibleCells())
        rows.insert(c->contentView().tag());
    EXPECT_EQ(rows, (std::set<int>{4, 5}));
    table->scrollToRowAtIndexPath({0, 2}, plat::ui::TableViewScrollPosition::Top, false);
    EXPECT_EQ(table->contentOffset().y, 100);
    table->setDataSource(nullptr);
    table->setTableDelegate(nullptr);
}

TEST(TableViewTest, ATappedRowStaysHighlightedUntilDeselectedAndAnAnimatedDeselectFades) {
    List l(Rect(0, 0, 480, 300));
    auto& window = l.window;
    window->handleTouch(1, TouchPhase::Began, {100, 150}, 0);
    window->handleTouch(1, TouchPhase::Ended, {100, 150}, 0.05);
    ASSERT_TRUE(l.table->indexPathForSelectedRow());
    EXPECT_EQ(l.table->indexPathForSelectedRow()->row, 1);
    TableViewCell* cell = l.table->cellForRowAtIndexPath({0, 1});
    ASSERT_TRUE(cell);
    EXPECT_TRUE(cell->isSelected());
    // The highlight sits behind the content, over the cell's own drawing.
    ASSERT_FALSE(cell->subviews().empty());
    plat::ui::View* highlight = cell->subviews().front().get();
    EXPECT_EQ(highlight->frame(), cell->bounds());
    EXPECT_EQ(highlight->alpha(), 1);

    // Another row's tap moves the selection.
    window->handleTouch(2, TouchPhase::Began, {100, 50}, 0.2);
    window->handleTouch(2, TouchPhase::Ended, {100, 50}, 0.25);
    EXPECT_EQ(l.table->indexPathForSelectedRow()->row, 0);
    EXPECT_FALSE(cell->isSelected());

    TableViewCell* first = l.table->cellForRowAtIndexPath({0, 0});
    l.table->deselectRowAtIndexPath({0, 0}, true);
    EXPECT_FALSE(l.table->indexPathForSelectedRow());
    plat::ui::View* fading = first->subviews().front().get();
    EXPECT_EQ(fading->alpha(), 0);
    l.time.runFor(TableViewCell::kHighlightFade / 2);
    const double midway = fading->presentation().alpha;
    EXPECT_GT(midway, 0.05);
    EXPECT_LT(midway, 0.95);
    l.time.runFor(TableViewCell::kHighlightFade);
    EXPECT_EQ(fading->presentation().alpha, 0);

    // A cell whose style is None never shows a highlight.
    first->setSelectionStyle(plat::ui::TableViewCellSelectionStyle::None);
    l.table->selectRowAtIndexPath({0, 0}, false);
    EXPECT_TRUE(first->isSelected());
    EXPECT_TRUE(fading->isHidden());
}

} // namespace
