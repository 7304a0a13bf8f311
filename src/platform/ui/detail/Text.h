#pragma once
// Private to the view layer: laying out and drawing label text with pango and cairo.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gfx/Geometry.h"
#include "platform/ui/Font.h"
#include "platform/ui/Label.h"

namespace plat::ui::text {

struct Style {
    Font font = Font::systemFontOfSize(17);
    Color color = Color::black();
    TextAlignment alignment = TextAlignment::Left;
    int numberOfLines = 1;
    LineBreakMode lineBreakMode = LineBreakMode::TruncateTail;
    bool adjustsFontSizeToFitWidth = false;
    double minimumScaleFactor = 0;
    Color shadowColor = Color::clear();
    Size shadowOffset{0, -1};
};

struct Layout {
    double fontSize = 0; // after shrinking to fit
    Size textSize;       // the laid-out text (after truncation), points
};

// Smallest size shrinking goes to when no minimum scale is given.
constexpr double kDefaultMinimumFontSize = 6;

Layout layout(const std::string& text, const Style& style, Size bounds);
// Natural size: one line unwrapped, or wrapped at the constraint's width.
Size measure(const std::string& text, const Style& style, Size constraint);
// Premultiplied RGBA rows, width x height, top first.
std::vector<uint8_t> render(const std::string& text, const Style& style, int width, int height);

} // namespace plat::ui::text
