#pragma once
// A custom-type button: a background image, an image and a title per control state (a state
// without its own falls back to the normal one), title colour and shadow colour per state, a
// title label to set the font and shrinking on, content alignment and edge insets. Without a
// highlighted image the images are drawn darker while highlighted, and fainter when disabled.
// Main thread only.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/gfx/Image.h"
#include "platform/ui/Control.h"

namespace plat::ui {

class ImageView;
class Label;

enum class ButtonType { Custom = 0 };

class Button : public Control {
public:
    static std::shared_ptr<Button> buttonWithType(ButtonType type = ButtonType::Custom);
    explicit Button(const Rect& frame = {});
    ~Button() override;

    void setTitle(const std::string& title, unsigned state = StateNormal);
    std::string titleForState(unsigned state) const;
    void setTitleColor(const Color& color, unsigned state = StateNormal);
    Color titleColorForState(unsigned state) const;
    void setTitleShadowColor(const Color& color, unsigned state = StateNormal);
    Color titleShadowColorForState(unsigned state) const;
    void setImage(const Image& image, unsigned state = StateNormal);
    Image imageForState(unsigned state) const;
    void setBackgroundImage(const Image& image, unsigned state = StateNormal);
    Image backgroundImageForState(unsigned state) const;

    std::string currentTitle() const { return titleForState(state()); }
    Image currentImage() const { return imageForState(state()); }
    Image currentBackgroundImage() const { return backgroundImageForState(state()); }

    Label& titleLabel() { return *titleLabel_; }
    ImageView& imageView() { return *imageView_; }
    EdgeInsets contentEdgeInsets() const { return contentInsets_; }
    void setContentEdgeInsets(const EdgeInsets& insets);
    EdgeInsets titleEdgeInsets() const { return titleInsets_; }
    void setTitleEdgeInsets(const EdgeInsets& insets);
    EdgeInsets imageEdgeInsets() const { return imageInsets_; }
    void setImageEdgeInsets(const EdgeInsets& insets);
    bool adjustsImageWhenHighlighted() const { return adjustsWhenHighlighted_; }
    void setAdjustsImageWhenHighlighted(bool on) { adjustsWhenHighlighted_ = on; }
    bool adjustsImageWhenDisabled() const { return adjustsWhenDisabled_; }
    void setAdjustsImageWhenDisabled(bool on) { adjustsWhenDisabled_ = on; }

    void layoutSubviews() override;
    Size sizeThatFits(Size size) const override;

protected:
    void draw(Canvas& canvas, const Rect& bounds) override;
    void stateDidChange() override;

private:
    template <typename T> static std::optional<T> lookup(const std::map<unsigned, T>& table, unsigned state);
    void ensureParts();
    void refresh();
    double imageBrightness() const;

    std::map<unsigned, std::string> titles_;
    std::map<unsigned, Color> titleColors_, shadowColors_;
    std::map<unsigned, Image> images_, backgrounds_;
    std::shared_ptr<Label> titleLabel_;
    std::shared_ptr<ImageView> imageView_;
    EdgeInsets contentInsets_, titleInsets_, imageInsets_;
    bool adjustsWhenHighlighted_ = true, adjustsWhenDisabled_ = true;
};

} // namespace plat::ui
