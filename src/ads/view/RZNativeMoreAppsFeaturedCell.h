#pragma once
// A featured row of the more-apps list: one wide banner (the cell's "portrait" or "landscape"
// asset for the current orientation) filling a button the whole width of the row; a tap on it
// reports a click without coordinates. Main thread only.
#include <memory>

#include "ads/view/RZActionWrapper.h"
#include "ads/view/RZNativeMoreAppsTableViewCellProtocol.h"
#include "platform/ui/TableView.h"

namespace plat::ui {
class Button;
class ImageView;
} // namespace plat::ui

namespace ads {

class RZNativeMoreAppsFeaturedCell : public plat::ui::TableViewCell,
                                     public RZNativeMoreAppsTableViewCellProtocol {
public:
    static constexpr const char* kReuseIdentifier = "RZNativeMoreAppsFeaturedCellReuseIdentifier";
    static constexpr const char* kButtonIdentifier = "rzMoreAppsFeaturedCellButton";

    explicit RZNativeMoreAppsFeaturedCell(const std::string& reuseIdentifier = kReuseIdentifier);
    static double height() { return 100; }

    void prepareWithCellMeta(const RZMoreAppsCellMeta& meta, long index) override;
    void layoutSubviews() override;

    plat::ui::Button& containerButton() const { return *containerButton_; }
    plat::ui::ImageView& cellImageView() const { return *cellImageView_; }

protected:
    void draw(plat::Canvas& canvas, const plat::Rect& bounds) override;

private:
    std::shared_ptr<RZActionWrapper> clickWrapper_;
    std::shared_ptr<plat::ui::Button> containerButton_;
    std::shared_ptr<plat::ui::ImageView> cellImageView_;
};

} // namespace ads
