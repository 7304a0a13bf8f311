#pragma once
// UTF-8 walking for the analytics formats, which count text in UTF-16 code units (as the
// reports' readers do) but carry it as UTF-8 bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace analytics::utf8 {

// Decodes the code point at `i` and moves `i` past it. An invalid or truncated sequence, an
// overlong form or an encoded surrogate gives false and moves `i` by one byte.
bool next(std::string_view text, size_t& i, char32_t& codePoint);
bool isValid(std::string_view text);
// The text with every invalid byte replaced by U+FFFD: what the wire forms write, whatever they
// are given (text from outside is repaired where it enters, by plat::Plist::validText).
std::string sanitized(std::string_view text);
// The longest prefix of valid text that holds at most `maxUnits` UTF-16 code units, never
// ending inside a character (so never between the two halves of a surrogate pair).
std::string_view prefixOfUnits(std::string_view validText, size_t maxUnits, size_t* units = nullptr);
// The longest prefix of valid text of at most `maxBytes` bytes that ends between characters.
std::string_view prefixOfBytes(std::string_view validText, size_t maxBytes);

} // namespace analytics::utf8
