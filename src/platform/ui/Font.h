#pragma once
// Fonts by the names the game uses, mapped to the installed DejaVu faces through one table.
// Sizes are in points, and a point is a pixel at our scale of 1.
#include <string>
#include <vector>

namespace plat::ui {

class Font {
public:
    struct Face {
        const char* name;   // as the game asks for it
        const char* family; // installed family
        bool bold;
    };
    static const std::vector<Face>& table();

    // Unknown names fall back to the system font, with one log line per name.
    static Font fontWithName(const std::string& name, double pointSize);
    static Font systemFontOfSize(double pointSize);
    static Font boldSystemFontOfSize(double pointSize);

    const std::string& fontName() const { return name_; }
    const std::string& familyName() const { return family_; }
    bool isBold() const { return bold_; }
    double pointSize() const { return size_; }
    Font fontWithSize(double pointSize) const;
    bool operator==(const Font&) const = default;

private:
    Font(std::string name, std::string family, bool bold, double size);
    std::string name_;
    std::string family_;
    bool bold_ = false;
    double size_ = 17;
};

} // namespace plat::ui
