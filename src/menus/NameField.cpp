#include "menus/NameField.h"

#include <algorithm>
#include <cctype>

namespace menus {

namespace {
bool lettersAndDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && std::isalnum(u);
    });
}
} // namespace

bool NameField::isValidName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxLength && lettersAndDigits(name);
}

bool NameField::shouldChangeCharacters(const std::string& current, size_t location, size_t length,
                                       const std::string& replacement, bool& validUserName) {
    if (location > current.size() || length > current.size() - location) {
        validUserName = isValidName(current);
        return false;
    }
    if (!lettersAndDigits(replacement)) {
        // A refused space or mark blocks submit until a letter or digit is typed or one deleted.
        validUserName = false;
        return false;
    }
    std::string result = current;
    result.replace(location, length, replacement);
    if (result.size() > kMaxLength) {
        validUserName = isValidName(current);
        return false;
    }
    validUserName = !result.empty();
    return true;
}

} // namespace menus
