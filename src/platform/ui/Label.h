#pragma once
// A view that shows text: colour, font, alignment, one line or wrapped lines, shrinking to
// fit its width down to a minimum scale, tail (or head, middle) truncation, and a shadow. The
// text is drawn with pango into a texture when it or the label's size changes, and centred
// vertically. Labels take no touches by default. Main thread only.
#include <memory>
#include <string>

#include "platform/ui/Font.h"
#include "platform/ui/View.h"

namespace plat::ui {

enum class TextAlignment { Left = 0, Center = 1, Right = 2 };
enum class LineBreakMode {
    WordWrap = 0,
    CharWrap = 1,
    Clip = 2,
    TruncateHead = 3,
    TruncateTail = 4,
    TruncateMiddle = 5
};

class Label : public View {
public:
    explicit Label(const Rect& frame = {});
    ~Label() override;

    const std::string& text() const { return text_; }
    void setText(const std::string& text);
    Color textColor() const { return textColor_; }
    void setTextColor(const Color& color);
    const Font& font() const { return font_; }
    void setFont(const Font& font);
    TextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(TextAlignment alignment);
    int numberOfLines() const { return numberOfLines_; } // 0: as many as fit
    void setNumberOfLines(int lines);
    LineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(LineBreakMode mode);
    bool adjustsFontSizeToFitWidth() const { return adjustsFontSize_; }
    void setAdjustsFontSizeToFitWidth(bool adjusts);
    double minimumScaleFactor() const { return minimumScaleFactor_; }
    void setMinimumScaleFactor(double factor);
    Color shadowColor() const { return shadowColor_; } // clear: no shadow
    void setShadowColor(const Color& color);
    Size shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(Size offset);

    Size sizeThatFits(Size size) const override;
    // The font size and text extent the label draws with at its current bounds.
    double fittedFontSize() const;
    Size laidOutTextSize() const;
    unsigned renderCount() const { return renders_; } // times the text was drawn (tests, benchmarks)

protected:
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    void changed();
    std::string text_;
    Color textColor_ = Color::black();
    Font font_ = Font::systemFontOfSize(17);
    TextAlignment alignment_ = TextAlignment::Left;
    int numberOfLines_ = 1;
    LineBreakMode lineBreakMode_ = LineBreakMode::TruncateTail;
    bool adjustsFontSize_ = false;
    double minimumScaleFactor_ = 0;
    Color shadowColor_ = Color::clear();
    Size shadowOffset_{0, -1};
    unsigned renders_ = 0;
    struct Cache;
    std::unique_ptr<Cache> cache_;
};

} // namespace plat::ui
