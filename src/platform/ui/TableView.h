#pragma once
// A vertical list of rows, filled by a data source and scrolled like any scroll view. Rows are
// the table's rowHeight high unless the delegate gives each its own height (a row of height 0
// takes no room and gets no cell). Only the rows in view have cells; a cell scrolled out goes to
// a pool by its reuse identifier and comes back through dequeueReusableCellWithIdentifier. A tap
// on a row (not on a button in it) selects it and tells the delegate's didSelectRowAtIndexPath;
// the selected cell shows a grey highlight (unless its selection style is None) until the row
// is deselected. Sections follow one another without headers. Main thread only.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ScrollView.h"

namespace plat::ui {

class ImageView;
class Label;
class TableView;

struct IndexPath {
    int section = 0;
    int row = 0;
    friend bool operator==(const IndexPath&, const IndexPath&) = default;
};

enum class TableViewCellSeparatorStyle { None = 0, SingleLine = 1 };
enum class TableViewScrollPosition { None = 0, Top = 1, Middle = 2, Bottom = 3 };
enum class TableViewCellSelectionStyle { None = 0, Default = 1 };

// A row: a content view holding an image at the left, a text label after it, and an accessory
// view (a button, say) at the right. Subclasses add their own views to the content view.
class TableViewCell : public View {
public:
    explicit TableViewCell(std::string reuseIdentifier = {});
    ~TableViewCell() override;

    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    View& contentView();
    Label& textLabel();
    ImageView& imageView();
    View* accessoryView() const { return accessory_.get(); }
    void setAccessoryView(std::shared_ptr<View> view);
    // Before the cell is handed out again.
    virtual void prepareForReuse() {}

    TableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
    void setSelectionStyle(TableViewCellSelectionStyle style);
    bool isSelected() const { return selected_; }
    // Animated: the highlight fades out (or in) instead of going at once.
    void setSelected(bool selected, bool animated);
    static constexpr double kHighlightFade = 0.25;

    void layoutSubviews() override;

protected:
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    friend class TableView;
    void ensureParts();
    std::string reuseIdentifier_;
    std::shared_ptr<View> content_, accessory_;
    std::shared_ptr<Label> text_;
    std::shared_ptr<ImageView> image_;
    std::shared_ptr<View> highlight_; // made at the first selection
    Color separator_ = Color::clear();
    TableViewCellSelectionStyle selectionStyle_ = TableViewCellSelectionStyle::Default;
    bool selected_ = false;
};

class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSectionsInTableView(TableView&) { return 1; }
    virtual int numberOfRowsInSection(TableView&, int section) = 0;
    virtual std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, IndexPath indexPath) = 0;
};

class TableViewDelegate : public ScrollViewDelegate {
public:
    virtual void didSelectRowAtIndexPath(TableView&, IndexPath) {}
    // The row's height in points; the default is the table's rowHeight. Below 0 (or not a
    // number) counts as 0.
    virtual double heightForRowAtIndexPath(TableView& table, IndexPath);
};

class TableView : public ScrollView {
public:
    explicit TableView(const Rect& frame = {});
    ~TableView() override;

    // Not owned: both outlive the table or are set back to null first.
    void setDataSource(TableViewDataSource* source);
    TableViewDataSource* dataSource() const { return dataSource_; }
    void setTableDelegate(TableViewDelegate* delegate);
    TableViewDelegate* tableDelegate() const { return tableDelegate_; }

    double rowHeight() const { return rowHeight_; }
    void setRowHeight(double height);
    TableViewCellSeparatorStyle separatorStyle() const { return separatorStyle_; }
    void setSeparatorStyle(TableViewCellSeparatorStyle style);
    Color separatorColor() const { return separatorColor_; }
    void setSeparatorColor(const Color& color);
    bool allowsSelection() const { return allowsSelection_; }
    void setAllowsSelection(bool on) { allowsSelection_ = on; }

    void reloadData();
    std::shared_ptr<TableViewCell> dequeueReusableCellWithIdentifier(const std::string& identifier);
    int numberOfRows() const { return static_cast<int>(rows_.size()); }
    TableViewCell* cellForRowAtIndexPath(IndexPath indexPath) const; // null when not in view
    std::vector<TableViewCell*> visibleCells() const;
    // Content coordinates; rows of height 0 are never under a point.
    std::optional<IndexPath> indexPathForRowAtPoint(Point point) const;
    Rect rectForRowAtIndexPath(IndexPath indexPath) const; // content coordinates; empty when no row

    std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
    void selectRowAtIndexPath(IndexPath indexPath, bool animated);
    void deselectRowAtIndexPath(IndexPath indexPath, bool animated);
    void scrollToRowAtIndexPath(IndexPath indexPath, TableViewScrollPosition position, bool animated);

    void layoutSubviews() override;

protected:
    void contentOffsetDidChange() override;

private:
    void tile();
    int flatIndex(IndexPath indexPath) const;
    double rowTop(int row) const { return tops_[static_cast<size_t>(row)]; }
    double rowHeightAt(int row) const { return tops_[static_cast<size_t>(row) + 1] - rowTop(row); }
    int rowAtOffset(double y) const; // the row whose span holds y, -1 past the end
    void recycle(int row);
    void tapped(Point point);

    TableViewDataSource* dataSource_ = nullptr;
    TableViewDelegate* tableDelegate_ = nullptr;
    double rowHeight_ = 44;
    TableViewCellSeparatorStyle separatorStyle_ = TableViewCellSeparatorStyle::SingleLine;
    Color separatorColor_{0.8, 0.8, 0.8, 1};
    bool allowsSelection_ = true;
    bool loaded_ = false;
    std::vector<IndexPath> rows_; // every row, in order
    std::vector<double> tops_;    // each row's top, then the content's bottom
    std::optional<IndexPath> selected_;
    std::map<int, std::shared_ptr<TableViewCell>> visible_;
    std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> pool_;
};

} // namespace plat::ui
