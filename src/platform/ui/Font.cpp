/*
 * Resolves a font name to a family and a weight through a fixed table with exact, case-sensitive
 * matching. The system font functions skip the lookup but use the same names as the table, so both
 * ways give equal fonts.
 */
#include "platform/ui/Font.h"

#include <set>

#include "platform/Log.h"

namespace plat::ui {
namespace {
constexpr const char* kSystemName = "System";
constexpr const char* kBoldSystemName = "System-Bold";
constexpr const char* kFamily = "DejaVu Sans";
} // namespace

const std::vector<Font::Face>& Font::table() {
    static const std::vector<Face> faces = {
        {"Eurostile LT BoldExtendedTwo", kFamily, true},
        {"Arial-BoldMT", kFamily, true},
        {"Verdana", kFamily, false},
        {"Verdana-Bold", kFamily, true},
        {"HelveticaNeue", kFamily, false},
        {"HelveticaNeue-Bold", kFamily, true},
        {kSystemName, kFamily, false},
        {kBoldSystemName, kFamily, true},
    };
    return faces;
}

// A size of zero or less becomes 17.
Font::Font(std::string name, std::string family, bool bold, double size)
    : name_(std::move(name)), family_(std::move(family)), bold_(bold), size_(size > 0 ? size : 17) {}

Font Font::fontWithName(const std::string& name, double pointSize) {
    for (const Face& face : table())
        if (name == face.name)
            return Font(face.name, face.family, face.bold, pointSize);
    // The set lives as long as the program, and insert reports true only for a name not seen
    // before, which limits the log.
    static std::set<std::string> reported;
    if (reported.insert(name).second)
        logf("font '%s' is not in the font table; using the system font", name.c_str());
    return systemFontOfSize(pointSize);
}

Font Font::systemFontOfSize(double pointSize) {
    return Font(kSystemName, kFamily, false, pointSize);
}
Font Font::boldSystemFontOfSize(double pointSize) {
    return Font(kBoldSystemName, kFamily, true, pointSize);
}
// Keeps the resolved name, so a font that fell back stays the system font.
Font Font::fontWithSize(double pointSize) const {
    return Font(name_, family_, bold_, pointSize);
}

} // namespace plat::ui
