// Table views: only the rows in view have cells, cells are reused as they scroll, a tap selects
// a row while a tap on a cell's button stays the button's.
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

TEST(TableViewTest, OnlyRowsInViewHaveCellsAndScrolledOutCellsAreReused) {
    testsupport::VirtualTime time;
    auto window = std::make_shared<Window>();
    auto table = std::make_shared<TableView>(Rect(51, 58, 480, 300));
    Games games;
    table->setRowHeight(100);
    table->setDataSource(&games);
    table->setTableDelegate(&games);
    window->addSubview(table);
    window->layoutIfNeeded();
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
    table->setDataSource(nullptr);
    table->setTableDelegate(nullptr);
}

TEST(TableViewTest, ATapSelectsItsRowAndATapOnTheRowsButtonOnlyPressesTheButton) {
    testsupport::VirtualTime time;
    auto window = std::make_shared<Window>();
    auto table = std::make_shared<TableView>(Rect(0, 0, 480, 300));
    Games games;
    table->setRowHeight(100);
    table->setDataSource(&games);
    table->setTableDelegate(&games);
    window->addSubview(table);
    window->layoutIfNeeded();
    window->handleTouch(1, TouchPhase::Began, {100, 150}, 0);
    window->handleTouch(1, TouchPhase::Ended, {100, 150}, 0.05);
    EXPECT_EQ(games.selected, 1);
    games.selected = -1;
    // The buy button sits at the right of row 2, centred vertically.
    window->handleTouch(2, TouchPhase::Began, {480 - 10 - 40, 250}, 0.1);
    window->handleTouch(2, TouchPhase::Ended, {480 - 10 - 40, 250}, 0.15);
    EXPECT_EQ(games.bought, 2);
    EXPECT_EQ(games.selected, -1);
    table->setDataSource(nullptr);
    table->setTableDelegate(nullptr);
}

} // namespace
