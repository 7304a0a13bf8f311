#pragma once
// The rules of the game-over screen's name field: at most kMaxLength characters, letters (of any
// script, accented ones too) and digits only. Text is UTF-8; positions and lengths count
// characters (code points), as the text field's edits do. Every proposed edit is judged by the
// text it would leave, so a pasted string cannot slip past either rule, and an empty name is
// never submitted.
#include <cstddef>
#include <string>

namespace menus {

struct NameField {
    static constexpr size_t kMaxLength = 15;

    // Whether replacing characters [location, location + length) of current by replacement is
    // accepted. validUserName is set to whether submit may go ahead: false after a refused mark
    // or space, and for an empty name.
    static bool shouldChangeCharacters(const std::string& current, size_t location, size_t length,
                                       const std::string& replacement, bool& validUserName);
    static bool isValidName(const std::string& name); // non-empty, short enough, letters and digits
};

} // namespace menus
