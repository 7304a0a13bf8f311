#pragma once
// A regular row of the more-apps list: the game's icon (rounded, with a thin border), its
// name, publisher and description, and a button at the right that says "Play" when the game's
// deep link opens (it is installed) and "Install" otherwise, or shows the list's play or install
// image. A tap on the button reports a click with the touch's place in the button. Main thread.
#include <memory>
#include <string>

#include "ads/view/RZNativeMoreAppsTableViewCellProtocol.h"
#include "platform/ui/Button.h"
#include "platform/ui/TableView.h"

namespace plat::ui {
class ImageView;
class Label;
} // namespace plat::ui

namespace ads {

class RZNativeMoreAppsRegularCell : public plat::ui::TableViewCell,
                                    public RZNativeMoreAppsTableViewCellProtocol {
public:
    static constexpr const char* kReuseIdentifier = "RZNativeMoreAppsRegularCellReuseIdentifier";
    static constexpr const char* kDefaultIconBorderColor = "b6b6b6";
    // Followed by the row.
    static constexpr const char* kCellIdentifierPrefix = "rzMoreAppsRegularCellAll_";
    static constexpr const char* kButtonIdentifierPrefix = "rzMoreAppsRegularCellClickButton_";

    // A button that remembers where the last touch on it was.
    class ClickButton : public plat::ui::Button {
    public:
        plat::Point lastTouch;
        bool hasTitleOnly = false; // no image: a plain titled button
        void touchesBegan(const plat::ui::TouchSet& touches, const plat::ui::Event& event) override;
        void touchesMoved(const plat::ui::TouchSet& touches, const plat::ui::Event& event) override;
        void touchesEnded(const plat::ui::TouchSet& touches, const plat::ui::Event& event) override;
    };

    explicit RZNativeMoreAppsRegularCell(const std::string& reuseIdentifier = kReuseIdentifier);
    ~RZNativeMoreAppsRegularCell() override;
    // 134 on a tablet; on a phone 77 in portrait and 75 in landscape.
    static double height();

    void prepareWithCellMeta(const RZMoreAppsCellMeta& meta, long index) override;
    void layoutSubviews() override;

    plat::ui::Label& nameLabel() const { return *nameLabel_; }
    plat::ui::Label& publisherLabel() const { return *publisherLabel_; }
    plat::ui::Label& descriptionLabel() const { return *descriptionLabel_; }
    ClickButton* clickButton() const { return clickButton_.get(); }
    plat::ui::ImageView& iconView() const;
    const std::string& iconBorderColor() const { return iconBorderColor_; }
    plat::Point buttonOffset() const { return buttonOffset_; }
    // The coordinates a click on the button reports: the touch in the button and its size.
    plat::Value element(const plat::Point& location) const;

protected:
    void draw(plat::Canvas& canvas, const plat::Rect& bounds) override;

private:
    class IconView;
    void configureConstantLayoutItems();
    void cellIconLayout();
    void cellButtonLayout(double height, double width);
    void cellTextLayout(double buttonWidth);
    void click();

    std::shared_ptr<plat::ui::Label> nameLabel_, publisherLabel_, descriptionLabel_;
    std::shared_ptr<ClickButton> clickButton_;
    std::shared_ptr<IconView> iconView_;
    plat::Image playImage_, installImage_;
    std::string iconBorderColor_ = kDefaultIconBorderColor;
    plat::Point buttonOffset_;
};

} // namespace ads
