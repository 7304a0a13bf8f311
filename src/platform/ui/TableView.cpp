/*
 * Lays out a data source's rows as a running sum of heights and keeps cells for the rows in view.
 * reloadData flattens the sections into rows_ and fills tops_, where row i spans tops_[i] to
 * tops_[i + 1]. Several setters just clear loaded_, and the next layout reloads. Layout and
 * scrolling both end in tile, which pools the cells that left the view and asks the data source
 * for those that entered. The selection is held by index path in the table and applied to a cell
 * when it is shown.
 */
#include "platform/ui/TableView.h"

#include <algorithm>
#include <cmath>

#include "platform/gfx/Canvas.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

namespace plat::ui {
namespace {
constexpr double kImageInset = 5;
constexpr double kTextGap = 10;
constexpr double kAccessoryInset = 10;
} // namespace

// ---- cells ---------------------------------------------------------------------------------

TableViewCell::TableViewCell(std::string reuseIdentifier) : reuseIdentifier_(std::move(reuseIdentifier)) {
    setOpaque(false);
    content_ = std::make_shared<View>();
    content_->setOpaque(false);
}

TableViewCell::~TableViewCell() = default;

void TableViewCell::ensureParts() {
    // A view can be attached only once a shared_ptr owns the cell, so this is tried again from
    // contentView and layoutSubviews.
    if (!content_->superview() && !weak_from_this().expired())
        insertSubview(content_, 0);
}

View& TableViewCell::contentView() {
    ensureParts();
    return *content_;
}

// Made at first use, so a cell without text has no label. It goes into content_ directly, which
// works even before content_ is attached to the cell.
Label& TableViewCell::textLabel() {
    if (!text_) {
        text_ = std::make_shared<Label>();
        text_->setFont(Font::boldSystemFontOfSize(20));
        content_->addSubview(text_);
        setNeedsLayout();
    }
    return *text_;
}

ImageView& TableViewCell::imageView() {
    if (!image_) {
        image_ = std::make_shared<ImageView>();
        image_->setContentMode(ContentMode::ScaleAspectFit);
        content_->addSubview(image_);
        setNeedsLayout();
    }
    return *image_;
}

void TableViewCell::setAccessoryView(std::shared_ptr<View> view) {
    if (accessory_)
        accessory_->removeFromSuperview();
    accessory_ = std::move(view);
    // On a cell not yet owned by a shared_ptr the accessory is just stored; layoutSubviews adds it
    // later.
    if (accessory_ && !weak_from_this().expired())
        addSubview(accessory_);
    setNeedsLayout();
}

void TableViewCell::layoutSubviews() {
    ensureParts();
    if (accessory_ && accessory_->superview() != this)
        addSubview(accessory_);
    const Rect b = bounds();
    double contentWidth = b.width();
    if (accessory_) {
        const Size s = accessory_->bounds().size;
        accessory_->setCenter({b.width() - kAccessoryInset - s.width / 2, b.height() / 2});
        // The accessory takes its width and an inset on both sides: in a 320 wide cell a 60 wide
        // one is centred at 280 and leaves 240 for the content.
        contentWidth = std::max(0.0, b.width() - 2 * kAccessoryInset - s.width);
    }
    content_->setFrame(Rect(0, 0, contentWidth, b.height()));
    double x = kTextGap;
    // An image view without an image takes no room. With one, a 44 high row gives it a side of 34
    // and the text starts at 5 + 34 + 10 = 49.
    if (image_ && !image_->image().isNull()) {
        const double side = b.height() - 2 * kImageInset;
        image_->setFrame(Rect(kImageInset, kImageInset, side, side));
        x = kImageInset + side + kTextGap;
    }
    if (text_)
        text_->setFrame(Rect(x, 0, std::max(0.0, contentWidth - x - kTextGap), b.height()));
}

void TableViewCell::setSelectionStyle(TableViewCellSelectionStyle style) {
    selectionStyle_ = style;
    if (highlight_)
        highlight_->setHidden(style == TableViewCellSelectionStyle::None);
}

void TableViewCell::setSelected(bool selected, bool animated) {
    selected_ = selected;
    if (!highlight_) {
        // A cell that was never highlighted has nothing to clear, so no view is made for it.
        if (!selected)
            return;
        highlight_ = std::make_shared<View>(bounds());
        highlight_->setBackgroundColor(Color::rgba(0.85, 0.85, 0.85));
        highlight_->setUserInteractionEnabled(false);
        highlight_->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
        // Starting transparent gives an animated first selection something to fade in from.
        highlight_->setAlpha(0);
        highlight_->setHidden(selectionStyle_ == TableViewCellSelectionStyle::None);
        insertSubview(highlight_, 0);
    }
    // A reused cell may have a new size. The frame is set before the animation begins, so only the
    // alpha fades.
    highlight_->setFrame(bounds());
    if (animated) {
        beginAnimations("TableViewCellHighlight");
        setAnimationDuration(kHighlightFade);
    }
    highlight_->setAlpha(selected ? 1 : 0);
    if (animated)
        commitAnimations();
}

void TableViewCell::draw(Canvas& canvas, const Rect& drawn) {
    View::draw(canvas, drawn);
    if (separator_.alpha > 0)
        canvas.fillRect(Rect(drawn.minX(), drawn.maxY() - 1, drawn.width(), 1), separator_);
}

// ---- the table -----------------------------------------------------------------------------

double TableViewDelegate::heightForRowAtIndexPath(TableView& table, IndexPath) {
    return table.rowHeight();
}

TableView::TableView(const Rect& frame) : ScrollView(frame) {
    setShowsHorizontalScrollIndicator(false);
    auto tap = std::make_shared<TapGestureRecognizer>(
        [this](GestureRecognizer& r) { tapped(r.locationInView(this)); });
    // Touches still go to the views in the cell, so a button there keeps working.
    tap->setCancelsTouchesInView(false);
    addGestureRecognizer(tap);
}

TableView::~TableView() = default;

void TableView::setDataSource(TableViewDataSource* source) {
    dataSource_ = source;
    // Marks the rows as stale without reading them, so several setters in a row cost one reload.
    loaded_ = false;
    setNeedsLayout();
}

void TableView::setTableDelegate(TableViewDelegate* delegate) {
    tableDelegate_ = delegate;
    // The same object also serves as the scroll view's delegate, which is why TableViewDelegate
    // derives from ScrollViewDelegate.
    setDelegate(delegate);
}

void TableView::setRowHeight(double height) {
    rowHeight_ = std::max(1.0, height);
    loaded_ = false;
    setNeedsLayout();
}

void TableView::setSeparatorStyle(TableViewCellSeparatorStyle style) {
    separatorStyle_ = style;
    loaded_ = false;
    setNeedsLayout();
}

void TableView::setSeparatorColor(const Color& color) {
    separatorColor_ = color;
    loaded_ = false;
    setNeedsLayout();
}

void TableView::recycle(int row) {
    auto it = visible_.find(row);
    if (it == visible_.end())
        return;
    std::shared_ptr<TableViewCell> cell = std::move(it->second);
    visible_.erase(it);
    cell->removeFromSuperview();
    // push_back takes a reference, so the cell is emptied inside the call, after its identifier
    // has been read.
    pool_[cell->reuseIdentifier()].push_back(std::move(cell));
}

void TableView::reloadData() {
    // visible_ is keyed by flat row index, which the new rows may shift. Pooling the cells first
    // also lets the data source reuse them in the tile call below.
    while (!visible_.empty())
        recycle(visible_.begin()->first);
    rows_.clear();
    selected_.reset();
    if (dataSource_) {
        const int sections = std::max(0, dataSource_->numberOfSectionsInTableView(*this));
        for (int s = 0; s < sections; ++s) {
            const int count = std::max(0, dataSource_->numberOfRowsInSection(*this, s));
            for (int r = 0; r < count; ++r)
                rows_.push_back({s, r});
        }
    }
    // One entry more than the rows: heights 44, 0 and 30 give 0, 44, 44, 74. The list must stay
    // sorted for the binary searches.
    tops_.assign(1, 0.0);
    tops_.reserve(rows_.size() + 1);
    for (const IndexPath& ip : rows_) {
        double h = tableDelegate_ ? tableDelegate_->heightForRowAtIndexPath(*this, ip) : rowHeight_;
        // Written as a negation so that a NaN is caught too; one NaN or infinity would spoil every
        // top after it.
        if (!(h > 0) || !std::isfinite(h))
            h = 0;
        tops_.push_back(tops_.back() + h);
    }
    // Set before the content size, so that if the offset changes with it, contentOffsetDidChange
    // can tile with the finished tops.
    loaded_ = true;
    setContentSize({bounds().width(), tops_.back()});
    tile();
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCellWithIdentifier(const std::string& identifier) {
    auto it = pool_.find(identifier);
    if (it == pool_.end() || it->second.empty())
        return nullptr;
    // The cell pooled last is handed out first. It leaves the pool before prepareForReuse runs,
    // and the caller then owns it.
    std::shared_ptr<TableViewCell> cell = std::move(it->second.back());
    it->second.pop_back();
    cell->prepareForReuse();
    return cell;
}

int TableView::flatIndex(IndexPath indexPath) const {
    auto it = std::find(rows_.begin(), rows_.end(), indexPath);
    return it == rows_.end() ? -1 : static_cast<int>(it - rows_.begin());
}

TableViewCell* TableView::cellForRowAtIndexPath(IndexPath indexPath) const {
    // An unknown path gives -1, which is no key in visible_, so it ends up as null as well.
    auto it = visible_.find(flatIndex(indexPath));
    return it == visible_.end() ? nullptr : it->second.get();
}

std::vector<TableViewCell*> TableView::visibleCells() const {
    std::vector<TableViewCell*> cells;
    for (const auto& [row, cell] : visible_)
        cells.push_back(cell.get());
    return cells;
}

int TableView::rowAtOffset(double y) const {
    if (rows_.empty() || y < 0 || y >= tops_.back())
        return -1;
    // The last top at or above y: zero-height rows share their top with the next row.
    auto it = std::upper_bound(tops_.begin(), tops_.end(), y);
    // With tops 0, 44, 44, 74, a y of 44 finds 74 at index 3 and gives row 2, passing over the
    // empty row 1.
    return static_cast<int>(it - tops_.begin()) - 1;
}

std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point point) const {
    const int row = rowAtOffset(point.y);
    if (row < 0)
        return std::nullopt;
    return rows_[static_cast<size_t>(row)];
}

Rect TableView::rectForRowAtIndexPath(IndexPath indexPath) const {
    const int row = flatIndex(indexPath);
    if (row < 0)
        return {};
    return Rect(0, rowTop(row), bounds().width(), rowHeightAt(row));
}

void TableView::selectRowAtIndexPath(IndexPath indexPath, bool animated) {
    if (flatIndex(indexPath) < 0)
        return;
    // At most one row is selected. The old path is passed by value, so the call may reset
    // selected_ while using it.
    if (selected_ && *selected_ != indexPath)
        deselectRowAtIndexPath(*selected_, animated);
    selected_ = indexPath;
    // A row out of view has no cell; tile applies the selection when the row scrolls in.
    if (TableViewCell* cell = cellForRowAtIndexPath(indexPath))
        cell->setSelected(true, animated);
}

void TableView::deselectRowAtIndexPath(IndexPath indexPath, bool animated) {
    if (selected_ == indexPath)
        selected_.reset();
    if (TableViewCell* cell = cellForRowAtIndexPath(indexPath))
        cell->setSelected(false, animated);
}

void TableView::scrollToRowAtIndexPath(IndexPath indexPath, TableViewScrollPosition position, bool animated) {
    const int row = flatIndex(indexPath);
    if (row < 0)
        return;
    const double top = rowTop(row), rowHeight = rowHeightAt(row);
    const double height = bounds().height();
    double y = contentOffset().y;
    // For a 44 high row at 880 in a table 400 high, Top gives 880, Middle 702 and Bottom 524,
    // before the clamp to the content's ends.
    switch (position) {
    case TableViewScrollPosition::Top:
        y = top;
        break;
    case TableViewScrollPosition::Middle:
        y = top + rowHeight / 2 - height / 2;
        break;
    case TableViewScrollPosition::Bottom:
        y = top + rowHeight - height;
        break;
    case TableViewScrollPosition::None:
        scrollRectToVisible(Rect(0, top, bounds().width(), rowHeight), animated);
        return;
    }
    y = std::clamp(y, 0.0, maxContentOffset().y);
    setContentOffset({contentOffset().x, y}, animated);
}

void TableView::layoutSubviews() {
    if (!loaded_) {
        // reloadData ends with tile, so nothing is left to do here.
        reloadData();
        return;
    }
    tile();
}

void TableView::contentOffsetDidChange() {
    // While a reload is pending the tops may be missing or stale, so scrolling leaves the tiling
    // to the next layout.
    if (loaded_)
        tile();
}

void TableView::tile() {
    const double top = contentOffset().y, bottom = top + bounds().height();
    const int count = numberOfRows();
    // Rows whose span [top, bottom) meets the visible band; zero-height rows have none.
    const int first =
        static_cast<int>(std::upper_bound(tops_.begin(), tops_.end(), std::max(0.0, top)) - tops_.begin()) -
        1;
    // lower_bound leaves out a row that starts exactly at the bottom edge. With 44 high rows,
    // offset 100 and height 200, the band 100 to 300 gives rows 2 to 6. A band reaching past the
    // content is cut to the last row.
    const int last =
        std::min(count - 1,
                 static_cast<int>(std::lower_bound(tops_.begin(), tops_.end(), bottom) - tops_.begin()) - 1);
    // The range is tested first because rowHeightAt indexes tops_ unchecked.
    auto shown = [&](int row) { return row >= first && row <= last && rowHeightAt(row) > 0; };
    // Collected first, since recycle erases from visible_ and would invalidate the iterator of
    // this loop.
    std::vector<int> gone;
    for (const auto& [row, cell] : visible_)
        if (!shown(row))
            gone.push_back(row);
    // Recycling comes before the data source is asked, so a cell that just left can be dequeued
    // for a row that enters in the same pass.
    for (int row : gone)
        recycle(row);
    if (!dataSource_)
        return;
    const Color separator =
        separatorStyle_ == TableViewCellSeparatorStyle::SingleLine ? separatorColor_ : Color::clear();
    for (int row = std::max(0, first); row <= last; ++row) {
        // Cells already in view are kept as they are and not asked for again.
        if (visible_.count(row) || !shown(row))
            continue;
        const IndexPath ip = rows_[static_cast<size_t>(row)];
        std::shared_ptr<TableViewCell> cell = dataSource_->cellForRowAtIndexPath(*this, ip);
        if (!cell)
            continue; // a data source without a cell for a row leaves it empty
        cell->setFrame(Rect(0, rowTop(row), bounds().width(), rowHeightAt(row)));
        // Set in both directions, because a pooled cell may still carry the highlight of its
        // former row.
        cell->setSelected(selected_ == ip, false);
        cell->separator_ = separator;
        cell->setNeedsDisplay();
        cell->setNeedsLayout();
        addSubview(cell);
        visible_[row] = std::move(cell);
    }
}

void TableView::tapped(Point point) {
    if (!allowsSelection_)
        return;
    auto indexPath = indexPathForRowAtPoint(point);
    if (!indexPath)
        return;
    // Selected before the delegate hears of it, so the delegate can deselect the row from within
    // its callback.
    selectRowAtIndexPath(*indexPath, false);
    if (tableDelegate_)
        tableDelegate_->didSelectRowAtIndexPath(*this, *indexPath);
}

} // namespace plat::ui
