#include "menus/NameField.h"

#include <glib.h>

namespace menus {

namespace {

bool validUtf8(const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// Letters and digits of every script, accented ones included. A combining mark (the accent typed
// apart from its letter) belongs to the letter or digit before it; `afterLetter` says whether the
// text follows one.
bool lettersAndDigits(const std::string& text, bool afterLetter) {
    if (!validUtf8(text))
        return false;
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (g_unichar_isalnum(c))
            afterLetter = true;
        else if (!g_unichar_ismark(c) || !afterLetter)
            return false;
    }
    return true;
}

size_t characters(const std::string& text) {
    return static_cast<size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

// The byte offset of character `index` of valid UTF-8 text (index at most its length).
size_t byteOffset(const std::string& text, size_t index) {
    return static_cast<size_t>(g_utf8_offset_to_pointer(text.data(), static_cast<glong>(index)) -
                               text.data());
}

} // namespace

bool NameField::isValidName(const std::string& name) {
    return !name.empty() && lettersAndDigits(name, false) && characters(name) <= kMaxLength;
}

bool NameField::shouldChangeCharacters(const std::string& current, size_t location, size_t length,
                                       const std::string& replacement, bool& validUserName) {
    const size_t count = validUtf8(current) ? characters(current) : 0;
    if (!validUtf8(current) || location > count || length > count - location) {
        validUserName = isValidName(current);
        return false;
    }
    const size_t from = byteOffset(current, location);
    const size_t to = byteOffset(current, location + length);
    bool afterLetter = false;
    if (from > 0) {
        const gunichar before = g_utf8_get_char(g_utf8_prev_char(current.data() + from));
        afterLetter = g_unichar_isalnum(before) || g_unichar_ismark(before);
    }
    if (!lettersAndDigits(replacement, afterLetter)) {
        // A refused space or mark blocks submit until a letter or digit is typed or one deleted.
        validUserName = false;
        return false;
    }
    std::string result = current;
    result.replace(from, to - from, replacement);
    if (characters(result) > kMaxLength) {
        validUserName = isValidName(current);
        return false;
    }
    validUserName = !result.empty();
    return true;
}

} // namespace menus
