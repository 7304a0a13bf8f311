/*
 * Decodes UTF-8 strictly and builds on that one decoder to check, repair and shorten text. The
 * decoder advances the caller's index on success and failure alike, so the loops around it end.
 * The prefix functions expect valid text and return views into it, so the caller's bytes must
 * outlive the result.
 */
#include "analytics/Utf8.h"

#include <algorithm>

namespace analytics::utf8 {

bool next(std::string_view text, size_t& i, char32_t& codePoint) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    char32_t cp = 0;
    // The smallest code point that needs the chosen length. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return false;
    }
    if (i + length > text.size()) {
        ++i;
        return false;
    }
    for (size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            // Skips the lead byte alone, so that in C3 41 the 41 is still read as "A".
            ++i;
            return false;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    codePoint = cp;
    i += length;
    return true;
}

bool isValid(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) // ASCII needs no decoding
        ++i;
    char32_t cp = 0;
    while (i < text.size())
        if (!next(text, i, cp))
            return false;
    return true;
}

std::string sanitized(std::string_view text) {
    if (isValid(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    size_t i = 0;
    char32_t cp = 0;
    while (i < text.size()) {
        const size_t start = i;
        if (next(text, i, cp))
            out.append(text.substr(start, i - start));
        else
            out.append("\xEF\xBF\xBD");
    }
    return out;
}

std::string_view prefixOfUnits(std::string_view validText, size_t maxUnits, size_t* units) {
    size_t i = 0;
    const size_t asciiEnd = std::min(validText.size(), maxUnits);
    while (i < asciiEnd && static_cast<unsigned char>(validText[i]) < 0x80) // one unit per byte
        ++i;
    size_t counted = i;
    char32_t cp = 0;
    while (i < validText.size()) {
        size_t after = i;
        next(validText, after, cp);
        // Code points from 0x10000 up take a surrogate pair. For "a" and U+1F600 with maxUnits 2,
        // 1 + 2 is over the limit and only "a" is kept.
        const size_t width = cp >= 0x10000 ? 2 : 1;
        if (counted + width > maxUnits)
            break;
        counted += width;
        i = after;
    }
    if (units)
        *units = counted;
    return validText.substr(0, i);
}

std::string_view prefixOfBytes(std::string_view validText, size_t maxBytes) {
    if (validText.size() <= maxBytes)
        return validText;
    size_t end = maxBytes;
    // Steps back while the first byte left out is a continuation byte: C3 A9 with maxBytes 1 gives
    // an empty prefix.
    while (end > 0 && (static_cast<unsigned char>(validText[end]) & 0xC0) == 0x80)
        --end;
    return validText.substr(0, end);
}

} // namespace analytics::utf8
