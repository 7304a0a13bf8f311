#pragma once
// Page dots: one dot per page, the current one brighter. A tap left of the current dot goes
// one page back, right of it one page on, and sends ValueChanged. Setting the current page
// sends nothing. Main thread only.
#include <memory>

#include "platform/ui/Control.h"

namespace plat::ui {

class PageControl : public Control {
public:
    static constexpr double kDotDiameter = 7;
    static constexpr double kDotSpacing = 16; // centre to centre

    explicit PageControl(const Rect& frame = {});
    ~PageControl() override;

    int numberOfPages() const { return pages_; }
    void setNumberOfPages(int pages);
    int currentPage() const { return current_; }
    void setCurrentPage(int page); // limited to the pages there are
    bool hidesForSinglePage() const { return hidesForSinglePage_; }
    void setHidesForSinglePage(bool hides);
    Color pageIndicatorTintColor() const { return tint_; }
    void setPageIndicatorTintColor(const Color& color);
    Color currentPageIndicatorTintColor() const { return currentTint_; }
    void setCurrentPageIndicatorTintColor(const Color& color);

    static Size sizeForNumberOfPages(int pages);
    Size sizeThatFits(Size) const override { return sizeForNumberOfPages(pages_); }
    // The centre of page `page`'s dot in the control's bounds.
    Point dotCenter(int page) const;
    void touchesEnded(const TouchSet& touches, const Event& event) override;

protected:
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    int pages_ = 0, current_ = 0;
    bool hidesForSinglePage_ = false;
    Color tint_{1, 1, 1, 0.35}, currentTint_ = Color::white();
    struct Art;
    std::unique_ptr<Art> art_;
};

} // namespace plat::ui
