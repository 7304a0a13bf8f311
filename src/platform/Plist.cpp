#include "platform/Plist.h"

#include <locale.h>
#include <plist/plist.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Value.h"

// libplist 2.2 trusts its input and its callers more than we can afford to:
//  - its binary reader follows offsets and object references without enough checks, and its
//    tree functions (free, copy, write) recurse without a depth limit;
//  - its XML reader quietly turns bad text into values (<integer>abc</integer> is 0, a bad
//    <date> is 1970, bad base64 is empty data);
//  - its API has only unsigned integers, and it tells a negative 64-bit number from a large
//    unsigned one by an internal width we cannot set or read;
//  - its date API is 32-bit seconds since 2001 (years 1933 to 2069);
//  - its output functions do nothing unless the output pointer starts out null.
// So every input is checked here before libplist sees it, and the integer and date gaps are
// bridged through its XML text, which it does read and write at full range.

namespace plat {
namespace {

constexpr const char* kDomain = "PlistErrorDomain";
enum ErrorCode : long { kReadFailed = 1, kCorrupt = 2, kUnsupportedValue = 3, kWriteFailed = 4 };

constexpr unsigned kMaxDepth = 512;
// Shared objects in a binary list are expanded into copies: cap what a small file may become.
constexpr uint64_t kMaxExpandedObjects = 2'000'000;
constexpr uint64_t kMaxExpandedBytes = 128ull << 20;

constexpr double kSeconds1970To2001 = 978307200.0;
constexpr const char* kUidKey = "CF$UID";

struct PlistDeleter {
    void operator()(void* p) const {
        if (p)
            plist_free(p);
    }
};
using Node = std::unique_ptr<void, PlistDeleter>;

Error corrupt(const std::string& why) {
    return Error(kDomain, kCorrupt, "malformed property list: " + why);
}

// ---------------------------------------------------------------------------------------------
// UTF-8

bool validUtf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Dates as text: libplist reads and writes "YYYY-MM-DDTHH:MM:SSZ" at any year.

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Parses "YYYY-MM-DDTHH:MM:SS" with an optional fraction and optional "Z" (the forms libplist
// accepts), into seconds since 1970.
bool parseIsoDate(std::string_view s, double& out) {
    auto digits = [&](size_t pos, size_t count, int& v) {
        if (pos + count > s.size())
            return false;
        v = 0;
        for (size_t i = pos; i < pos + count; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            v = v * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    if (s.size() < 19 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
        !digits(8, 2, d) || s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
        s[16] != ':' || !digits(17, 2, se))
        return false;
    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
            ++pos;
        if (pos == start)
            return false;
    }
    if (pos < s.size() && s[pos] == 'Z')
        ++pos;
    if (pos != s.size())
        return false;
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysInMonth(y, static_cast<unsigned>(mo)) ||
        h > 23 || mi > 59 || se > 60)
        return false;
    const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    out = static_cast<double>(days) * 86400.0 + h * 3600.0 + mi * 60.0 + se;
    return true;
}

std::string isoDate(double secondsSince1970) {
    const double whole = std::floor(secondsSince1970);
    const auto days = static_cast<int64_t>(std::floor(whole / 86400.0));
    auto rest = static_cast<int64_t>(whole - static_cast<double>(days) * 86400.0);
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Checks of a binary list ("bplist00") before libplist walks it.

class BinaryChecker {
public:
    BinaryChecker(const uint8_t* data, size_t size) : d_(data), n_(size) {}

    bool check(std::string& why) {
        if (!checkTrailer() || !visit(top_, 0)) {
            why = why_;
            return false;
        }
        return true;
    }

private:
    struct Info {
        uint8_t state = 0; // 0 unseen, 1 being visited, 2 done
        uint16_t height = 0;
        uint64_t objects = 0;
        uint64_t bytes = 0;
    };

    bool fail(std::string why) {
        why_ = std::move(why);
        return false;
    }

    uint64_t readBE(uint64_t pos, unsigned size) const {
        uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i)
            v = (v << 8) | d_[pos + i];
        return v;
    }

    bool checkTrailer() {
        if (n_ < 8 + 1 + 32)
            return fail("binary list of " + std::to_string(n_) + " bytes is too short");
        const uint64_t t = n_ - 32;
        offSize_ = d_[t + 6];
        refSize_ = d_[t + 7];
        count_ = readBE(t + 8, 8);
        top_ = readBE(t + 16, 8);
        table_ = readBE(t + 24, 8);
        if (offSize_ < 1 || offSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return fail("binary list has offset size " + std::to_string(offSize_) + " and reference size " +
                        std::to_string(refSize_));
        if (count_ == 0)
            return fail("binary list holds no objects");
        if (top_ >= count_)
            return fail("top object " + std::to_string(top_) + " of " + std::to_string(count_));
        if (table_ < 9 || table_ > t || count_ > (t - table_) / offSize_)
            return fail("offset table at " + std::to_string(table_) + " with " + std::to_string(count_) +
                        " entries does not fit in " + std::to_string(n_) + " bytes");
        for (uint64_t i = 0; i < count_; ++i) {
            const uint64_t off = readBE(table_ + i * offSize_, offSize_);
            if (off < 8 || off >= table_)
                return fail("object " + std::to_string(i) + " at offset " + std::to_string(off) +
                            " lies outside the object area");
        }
        info_.assign(count_, Info{});
        return true;
    }

    // Reads the length of a data, string, array or dictionary object at `off`, and where its
    // contents start. `unit` is the size of one element, to check that they fit.
    bool lengthOf(uint64_t off, uint64_t unit, uint64_t& length, uint64_t& start) {
        const unsigned info = d_[off] & 0x0F;
        if (info != 0x0F) {
            length = info;
            start = off + 1;
        } else {
            if (off + 2 > table_)
                return fail("object at " + std::to_string(off) + " is cut short");
            const uint8_t m = d_[off + 1];
            if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3)
                return fail("object at " + std::to_string(off) + " has a bad length marker");
            const unsigned size = 1u << (m & 0x0F);
            if (off + 2 + size > table_)
                return fail("object at " + std::to_string(off) + " is cut short");
            length = readBE(off + 2, size);
            start = off + 2 + size;
        }
        if (length > (table_ - start) / unit)
            return fail("object at " + std::to_string(off) + " claims " + std::to_string(length) +
                        " elements, more than the file holds");
        return true;
    }

    bool visitChild(uint64_t ref, unsigned depth, Info& parent) {
        if (ref >= count_)
            return fail("reference to object " + std::to_string(ref) + " of " + std::to_string(count_));
        if (!visit(ref, depth))
            return false;
        const Info& child = info_[ref];
        if (depth + child.height > kMaxDepth)
            return fail("nested deeper than " + std::to_string(kMaxDepth));
        parent.height = std::max<uint16_t>(parent.height, static_cast<uint16_t>(child.height + 1));
        parent.objects += child.objects;
        parent.bytes += child.bytes;
        if (parent.objects > kMaxExpandedObjects || parent.bytes > kMaxExpandedBytes)
            return fail("shared objects expand beyond " + std::to_string(kMaxExpandedObjects) +
                        " objects or " + std::to_string(kMaxExpandedBytes >> 20) + " MiB");
        return true;
    }

    bool visit(uint64_t index, unsigned depth) {
        if (depth > kMaxDepth)
            return fail("nested deeper than " + std::to_string(kMaxDepth));
        Info& self = info_[index];
        if (self.state == 2)
            return true;
        if (self.state == 1)
            return fail("object " + std::to_string(index) + " contains itself");
        self.state = 1;
        self.objects = 1;
        const uint64_t off = readBE(table_ + index * offSize_, offSize_);
        const uint8_t marker = d_[off];
        const unsigned type = marker >> 4, info = marker & 0x0F;
        auto fits = [&](uint64_t size) {
            return size <= table_ - off - 1 ? true
                                            : fail("object at " + std::to_string(off) + " is cut short");
        };
        uint64_t length = 0, start = 0;
        switch (type) {
        case 0x0:
            if (info != 0x8 && info != 0x9)
                return fail("unsupported object marker " + std::to_string(marker));
            break;
        case 0x1: {
            if (info > 4)
                return fail("integer of " + std::to_string(1u << info) + " bytes");
            if (!fits(1u << info))
                return false;
            if (info == 4 && readBE(off + 1, 8) != 0)
                return fail("integer beyond 64 bits");
            break;
        }
        case 0x2:
            if (info != 2 && info != 3)
                return fail("real of " + std::to_string(1u << info) + " bytes");
            if (!fits(1u << info))
                return false;
            break;
        case 0x3:
            if (info != 3)
                return fail("unsupported object marker " + std::to_string(marker));
            if (!fits(8))
                return false;
            break;
        case 0x4:
            if (!lengthOf(off, 1, length, start))
                return false;
            self.bytes = length;
            break;
        case 0x5:
            if (!lengthOf(off, 1, length, start))
                return false;
            self.bytes = length;
            // libplist asserts (aborts) on a dictionary key with a NUL inside.
            if (std::memchr(d_ + start, 0, length))
                return fail("string with a NUL character");
            break;
        case 0x6: {
            if (!lengthOf(off, 2, length, start))
                return false;
            self.bytes = length * 3; // worst case once converted to UTF-8
            for (uint64_t i = 0; i < length; ++i) {
                const uint64_t u = readBE(start + 2 * i, 2);
                if (u == 0)
                    return fail("string with a NUL character");
                if (u >= 0xD800 && u <= 0xDBFF) {
                    const uint64_t next = i + 1 < length ? readBE(start + 2 * (i + 1), 2) : 0;
                    if (next < 0xDC00 || next > 0xDFFF)
                        return fail("string with a lone surrogate");
                    ++i;
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    return fail("string with a lone surrogate");
                }
            }
            break;
        }
        case 0x8:
            if (info > 7)
                return fail("UID of more than 8 bytes");
            if (!fits(info + 1))
                return false;
            break;
        case 0xA: {
            if (!lengthOf(off, refSize_, length, start))
                return false;
            for (uint64_t i = 0; i < length; ++i)
                if (!visitChild(readBE(start + i * refSize_, refSize_), depth + 1, self))
                    return false;
            break;
        }
        case 0xD: {
            if (!lengthOf(off, 2ull * refSize_, length, start))
                return false;
            for (uint64_t i = 0; i < length; ++i) {
                const uint64_t key = readBE(start + i * refSize_, refSize_);
                if (key >= count_)
                    return fail("reference to object " + std::to_string(key));
                const unsigned keyType = d_[readBE(table_ + key * offSize_, offSize_)] >> 4;
                if (keyType != 0x5 && keyType != 0x6)
                    return fail("dictionary key that is not a string");
                if (!visitChild(key, depth + 1, self))
                    return false;
                if (!visitChild(readBE(start + (length + i) * refSize_, refSize_), depth + 1, self))
                    return false;
            }
            break;
        }
        default:
            return fail("unsupported object marker " + std::to_string(marker));
        }
        // `self` may not have moved: info_ is sized once, before any visit.
        self.state = 2;
        return true;
    }

    const uint8_t* d_;
    size_t n_;
    unsigned offSize_ = 0, refSize_ = 0;
    uint64_t count_ = 0, top_ = 0, table_ = 0;
    std::vector<Info> info_;
    std::string why_;
};

// ---------------------------------------------------------------------------------------------
// Checks of an XML list before libplist reads it: well-formed plist structure, no more nesting
// than we allow, and scalar texts that mean what they say.

class XmlChecker {
public:
    explicit XmlChecker(std::string_view s) : s_(s) {}

    bool check(std::string& why) {
        // XML has no NUL character, and libplist aborts on a key with one inside.
        if (const size_t nul = s_.find('\0'); nul != std::string_view::npos) {
            pos_ = nul;
            why = "NUL byte (line " + std::to_string(line()) + ")";
            return false;
        }
        bool ok = prolog() && element("plist", 0) && trailer();
        if (!ok)
            why = why_ + " (line " + std::to_string(line()) + ")";
        return ok;
    }

private:
    bool fail(std::string why) {
        why_ = std::move(why);
        return false;
    }

    size_t line() const {
        size_t l = 1;
        for (size_t i = 0; i < pos_ && i < s_.size(); ++i)
            l += s_[i] == '\n';
        return l;
    }

    bool startsWith(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }

    void skipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    bool skipPast(std::string_view end, const char* what) {
        const size_t e = s_.find(end, pos_);
        if (e == std::string_view::npos)
            return fail(std::string("unterminated ") + what);
        pos_ = e + end.size();
        return true;
    }

    // Whitespace and comments between elements.
    bool skipMisc() {
        for (;;) {
            skipSpace();
            if (startsWith("<!--")) {
                if (!skipPast("-->", "comment"))
                    return false;
            } else {
                return true;
            }
        }
    }

    bool prolog() {
        if (startsWith("\xEF\xBB\xBF"))
            pos_ += 3;
        for (;;) {
            if (!skipMisc())
                return false;
            if (startsWith("<?")) {
                if (!skipPast("?>", "processing instruction"))
                    return false;
            } else if (startsWith("<!DOCTYPE")) {
                const size_t close = s_.find('>', pos_);
                const size_t bracket = s_.find('[', pos_);
                if (close == std::string_view::npos)
                    return fail("unterminated DOCTYPE");
                if (bracket < close)
                    return fail("DOCTYPE with an internal subset");
                pos_ = close + 1;
            } else {
                return true;
            }
        }
    }

    bool trailer() {
        for (;;) {
            if (!skipMisc())
                return false;
            if (pos_ >= s_.size())
                return true;
            if (startsWith("<?")) {
                if (!skipPast("?>", "processing instruction"))
                    return false;
                continue;
            }
            return fail("content after the end of the property list");
        }
    }

    // Reads "<name attrs>" or "<name attrs/>"; the caller has skipped whitespace.
    bool openTag(std::string& name, bool& empty) {
        if (pos_ >= s_.size() || s_[pos_] != '<')
            return fail(pos_ >= s_.size() ? "unexpected end" : "text where an element belongs");
        size_t p = pos_ + 1;
        const size_t nameStart = p;
        while (p < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[p])) || s_[p] == '_' || s_[p] == '-'))
            ++p;
        name = std::string(s_.substr(nameStart, p - nameStart));
        if (name.empty())
            return fail("malformed tag");
        // Attributes: only plist carries any; quoted values may hold '>'.
        char quote = 0;
        for (; p < s_.size(); ++p) {
            const char c = s_[p];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>' || c == '<') {
                break;
            }
        }
        if (p >= s_.size() || s_[p] != '>')
            return fail("unterminated <" + name + "> tag");
        empty = s_[p - 1] == '/';
        if (name != "plist" && !empty && p != nameStart + name.size()) {
            // Value tags carry no attributes; allow trailing whitespace only.
            for (size_t i = nameStart + name.size(); i < p; ++i)
                if (s_[i] != ' ' && s_[i] != '\t' && s_[i] != '\n' && s_[i] != '\r')
                    return fail("attributes on <" + name + ">");
        }
        pos_ = p + 1;
        return true;
    }

    bool closeTag(const std::string& name) {
        const std::string want = "</" + name;
        if (!startsWith(want))
            return fail("<" + name + "> is not closed");
        pos_ += want.size();
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '>')
            return fail("malformed </" + name + ">");
        ++pos_;
        return true;
    }

    // Character data up to the next tag, entities and CDATA decoded (roughly: only to check).
    bool text(std::string& out) {
        out.clear();
        while (pos_ < s_.size()) {
            if (startsWith("<![CDATA[")) {
                const size_t e = s_.find("]]>", pos_ + 9);
                if (e == std::string_view::npos)
                    return fail("unterminated CDATA section");
                out.append(s_.substr(pos_ + 9, e - pos_ - 9));
                pos_ = e + 3;
                continue;
            }
            if (startsWith("<!--")) {
                if (!skipPast("-->", "comment"))
                    return false;
                continue;
            }
            const char c = s_[pos_];
            if (c == '<')
                return true;
            if (c == '&') {
                const size_t semi = s_.find(';', pos_);
                if (semi == std::string_view::npos || semi - pos_ > 12)
                    return fail("malformed entity");
                const std::string_view ent = s_.substr(pos_ + 1, semi - pos_ - 1);
                if (ent == "lt")
                    out += '<';
                else if (ent == "gt")
                    out += '>';
                else if (ent == "amp")
                    out += '&';
                else if (ent == "quot")
                    out += '"';
                else if (ent == "apos")
                    out += '\'';
                else if (!ent.empty() && ent[0] == '#') {
                    const bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
                    const std::string_view digits = ent.substr(hex ? 2 : 1);
                    uint32_t cp = 0;
                    if (digits.empty())
                        return fail("malformed character reference");
                    for (char ch : digits) {
                        int v = ch >= '0' && ch <= '9'          ? ch - '0'
                                : hex && ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                : hex && ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                                : -1;
                        if (v < 0)
                            return fail("malformed character reference");
                        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
                        if (cp > 0x10FFFF)
                            return fail("character reference beyond Unicode");
                    }
                    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
                        return fail("invalid character reference");
                    out += '?'; // stands in for the character; only its validity matters here
                } else {
                    return fail("unknown entity &" + std::string(ent) + ";");
                }
                pos_ = semi + 1;
                continue;
            }
            out += c;
            ++pos_;
        }
        return fail("unexpected end");
    }

    static std::string trimmed(const std::string& t) {
        const size_t b = t.find_first_not_of(" \t\r\n");
        if (b == std::string::npos)
            return {};
        const size_t e = t.find_last_not_of(" \t\r\n");
        return t.substr(b, e - b + 1);
    }

    bool checkInteger(const std::string& raw) {
        const std::string t = trimmed(raw);
        size_t i = 0;
        const bool negative = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '-' || t[i] == '+'))
            ++i;
        const bool hex = t.size() > i + 1 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X');
        if (hex)
            i += 2;
        if (i >= t.size())
            return fail("empty <integer>");
        unsigned __int128 v = 0;
        for (; i < t.size(); ++i) {
            const char c = t[i];
            int d = c >= '0' && c <= '9'          ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
            if (d < 0)
                return fail("<integer> holds '" + t + "'");
            v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
            if (v > (static_cast<unsigned __int128>(1) << 64))
                return fail("<integer> " + t + " is out of range");
        }
        const unsigned __int128 limit =
            negative ? (static_cast<unsigned __int128>(1) << 63) : std::numeric_limits<uint64_t>::max();
        if (v > limit)
            return fail("<integer> " + t + " is out of range");
        return true;
    }

    bool checkReal(const std::string& raw) {
        const std::string t = trimmed(raw);
        if (t.empty())
            return fail("empty <real>");
        // libplist writes infinities as "+infinity" / "-infinity", which strtod reads. The C
        // locale keeps '.' the decimal separator whatever the process's locale.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
        char* end = nullptr;
        if (cLocale)
            strtod_l(t.c_str(), &end, cLocale);
        else
            std::strtod(t.c_str(), &end);
        if (end != t.c_str() + t.size())
            return fail("<real> holds '" + t + "'");
        return true;
    }

    bool checkDate(const std::string& raw) {
        double ignored;
        if (!parseIsoDate(trimmed(raw), ignored))
            return fail("<date> holds '" + trimmed(raw) + "'");
        return true;
    }

    bool checkData(const std::string& raw) {
        size_t count = 0, padding = 0;
        for (char c : raw) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                continue;
            if (c == '=') {
                ++padding;
            } else if (padding || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
                return fail("<data> is not base64");
            }
            ++count;
        }
        if (count % 4 != 0 || padding > 2)
            return fail("<data> is not base64");
        return true;
    }

    // One value element (or the plist wrapper) with everything inside it.
    bool element(const char* expect, unsigned depth) {
        if (depth > kMaxDepth)
            return fail("nested deeper than " + std::to_string(kMaxDepth));
        if (!skipMisc())
            return false;
        std::string name;
        bool empty;
        if (!openTag(name, empty))
            return false;
        if (expect && name != expect)
            return fail("expected <" + std::string(expect) + ">, found <" + name + ">");
        if (name == "plist") {
            if (!expect)
                return fail("<plist> inside a property list");
            if (empty)
                return fail("empty <plist>");
            if (!element(nullptr, depth + 1) || !skipMisc())
                return false;
            return closeTag(name);
        }
        if (name == "true" || name == "false") {
            if (empty)
                return true;
            std::string t;
            if (!text(t))
                return false;
            if (!trimmed(t).empty())
                return fail("<" + name + "> with content");
            return closeTag(name);
        }
        if (name == "array" || name == "dict") {
            if (empty)
                return true;
            for (;;) {
                if (!skipMisc())
                    return false;
                if (startsWith("</"))
                    return closeTag(name);
                if (name == "dict") {
                    if (!element("key", depth + 1) || !skipMisc())
                        return false;
                    if (startsWith("</"))
                        return fail("<key> without a value");
                }
                if (!element(nullptr, depth + 1))
                    return false;
            }
        }
        const bool scalar = name == "string" || name == "key" || name == "integer" || name == "real" ||
                            name == "date" || name == "data";
        if (!scalar)
            return fail("unknown element <" + name + ">");
        if (name == "key" && expect == nullptr)
            return fail("<key> outside a dictionary");
        std::string t;
        if (!empty) {
            if (!text(t) || !closeTag(name))
                return false;
        }
        if (name == "integer")
            return checkInteger(t);
        if (name == "real")
            return checkReal(t);
        if (name == "date")
            return checkDate(t);
        if (name == "data")
            return checkData(t);
        if (name == "key" && empty)
            return fail("empty <key/>");
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::string why_;
};

// ---------------------------------------------------------------------------------------------
// libplist nodes <-> Value

// Serializes a copy of one node as XML: the one way to see what the API hides.
std::string nodeXml(plist_t node) {
    Node copy(plist_copy(node));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(copy.get(), &xml, &length);
    std::string out = xml ? std::string(xml, length) : std::string();
    if (xml)
        plist_to_xml_free(xml);
    return out;
}

// A node built from XML text, for the integers and dates the C API cannot make.
plist_t nodeFromXml(const std::string& element) {
    const std::string xml = "<plist version=\"1.0\">" + element + "</plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    return node;
}

std::string elementText(const std::string& xml, const char* tag) {
    const std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
    const size_t b = xml.find(open);
    const size_t e = xml.find(close);
    if (b == std::string::npos || e == std::string::npos || e < b)
        return {};
    return xml.substr(b + open.size(), e - b - open.size());
}

bool stringOk(const std::string& s, std::string& why) {
    if (s.find('\0') != std::string::npos) {
        why = "string with a NUL character";
        return false;
    }
    if (!validUtf8(s)) {
        why = "string that is not valid UTF-8";
        return false;
    }
    return true;
}

bool toValue(plist_t node, Value& out, std::string& why, unsigned depth) {
    if (depth > kMaxDepth) {
        why = "nested deeper than " + std::to_string(kMaxDepth);
        return false;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out = b != 0;
        return true;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out = v;
        } else if (elementText(nodeXml(node), "integer").starts_with("-")) {
            out = static_cast<int64_t>(v); // stored as a signed 64-bit number
        } else {
            out = v; // stored as an unsigned number beyond the signed range
        }
        return true;
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        out = v;
        return true;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* p = plist_get_string_ptr(node, &length);
        std::string s = p ? std::string(p, length) : std::string();
        if (!stringOk(s, why))
            return false; // what we read must be writable again
        out = std::move(s);
        return true;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        if (sec == std::numeric_limits<int32_t>::min() || sec == std::numeric_limits<int32_t>::max()) {
            // Beyond the API's 32-bit range: read the date as text (whole seconds).
            double t = 0;
            if (!parseIsoDate(elementText(nodeXml(node), "date"), t)) {
                why = "unreadable date";
                return false;
            }
            out = makeDate(t);
        } else {
            // libplist hands back the microseconds as a magnitude, signed like the seconds (so
            // a date less than a second before 2001 reads as after it).
            const double fraction = static_cast<double>(std::abs(usec)) / 1e6;
            out = makeDate(static_cast<double>(sec) + (sec < 0 ? -fraction : fraction) + kSeconds1970To2001);
        }
        return true;
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        out = makeData(p, p ? static_cast<size_t>(length) : 0);
        return true;
    }
    case PLIST_ARRAY: {
        out = Value::array();
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            Value item;
            if (!toValue(plist_array_get_item(node, i), item, why, depth + 1))
                return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    case PLIST_DICT: {
        out = Value::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it)
            return true;
        bool ok = true;
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            std::string k = key ? key : "";
            std::free(key);
            Value v;
            if (!stringOk(k, why)) {
                why = "dictionary key: " + why;
                ok = false;
                break;
            }
            if (!toValue(value, v, why, depth + 1)) {
                ok = false;
                break;
            }
            out[k] = std::move(v);
        }
        std::free(it);
        return ok;
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        out = Value::object();
        out[kUidKey] = v;
        return true;
    }
    default:
        why = "node of unknown type";
        return false;
    }
}

bool isUid(const Value& v) {
    if (!v.is_object() || v.size() != 1)
        return false;
    auto it = v.find(kUidKey);
    return it != v.end() && it->is_number_unsigned();
}

plist_t dateNode(double secondsSince1970, std::string& why) {
    if (!std::isfinite(secondsSince1970)) {
        why = "date that is not a finite number";
        return nullptr;
    }
    const double t = secondsSince1970 - kSeconds1970To2001;
    if (t > std::numeric_limits<int32_t>::min() + 1.0 && t < std::numeric_limits<int32_t>::max() - 1.0) {
        auto sec = static_cast<int32_t>(std::trunc(t));
        auto usec = static_cast<int32_t>(std::llround((t - sec) * 1e6));
        if (usec >= 1000000 || usec <= -1000000) {
            sec += usec / 1000000;
            usec %= 1000000;
        }
        return plist_new_date(sec, usec);
    }
    // Years 1 to 9999 (what the text form carries); whole seconds only.
    if (secondsSince1970 < -62135596800.0 || secondsSince1970 > 253402300799.0) {
        why = "date outside the years 1 to 9999";
        return nullptr;
    }
    plist_t node = nodeFromXml("<date>" + isoDate(secondsSince1970) + "</date>");
    if (!node)
        why = "date libplist cannot encode";
    return node;
}

plist_t toNode(const Value& v, std::string& why, unsigned depth) {
    if (depth > kMaxDepth) {
        why = "value nested deeper than " + std::to_string(kMaxDepth);
        return nullptr;
    }
    switch (v.type()) {
    case Value::value_t::boolean:
        return plist_new_bool(v.get<bool>() ? 1 : 0);
    case Value::value_t::number_integer:
        // libplist writes any value of the full 64 bits as a signed 64-bit number.
        return plist_new_uint(static_cast<uint64_t>(v.get<int64_t>()));
    case Value::value_t::number_unsigned: {
        const uint64_t u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return plist_new_uint(u);
        plist_t node = nodeFromXml("<integer>" + std::to_string(u) + "</integer>");
        if (!node)
            why = "integer libplist cannot encode";
        return node;
    }
    case Value::value_t::number_float:
        return plist_new_real(v.get<double>());
    case Value::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        if (!stringOk(s, why))
            return nullptr;
        return plist_new_string(s.c_str());
    }
    case Value::value_t::binary: {
        const auto& b = v.get_binary();
        return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case Value::value_t::array: {
        Node array(plist_new_array());
        for (const Value& item : v) {
            plist_t child = toNode(item, why, depth + 1);
            if (!child)
                return nullptr;
            plist_array_append_item(array.get(), child);
        }
        return array.release();
    }
    case Value::value_t::object: {
        if (isDate(v))
            return dateNode(dateSeconds(v), why);
        if (isUid(v))
            return plist_new_uid(v.at(kUidKey).get<uint64_t>());
        Node dict(plist_new_dict());
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!stringOk(it.key(), why))
                return nullptr;
            plist_t child = toNode(it.value(), why, depth + 1);
            if (!child) {
                why += " under key '" + it.key() + "'";
                return nullptr;
            }
            plist_dict_set_item(dict.get(), it.key().c_str(), child);
        }
        return dict.release();
    }
    case Value::value_t::null:
        why = "null value (a property list has no null)";
        return nullptr;
    default:
        why = "value of a kind a property list cannot hold";
        return nullptr;
    }
}

bool serializeChecked(const Value& value, Plist::Format format, std::string& out, std::string& why) {
    Node root(toNode(value, why, 0));
    if (!root)
        return false;
    char* bytes = nullptr; // libplist writes nothing unless this starts out null
    uint32_t length = 0;
    if (format == Plist::Format::Binary) {
        plist_to_bin(root.get(), &bytes, &length);
    } else {
        plist_to_xml(root.get(), &bytes, &length);
    }
    if (!bytes) {
        why = "libplist could not encode the value";
        return false;
    }
    out.assign(bytes, length);
    if (format == Plist::Format::Binary)
        plist_to_bin_free(bytes);
    else
        plist_to_xml_free(bytes);
    return true;
}

} // namespace

std::optional<Value> Plist::parse(const std::string& bytes, Error* error) {
    if (bytes.empty()) {
        setError(error, corrupt("empty input"));
        return std::nullopt;
    }
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
        setError(error, corrupt("input of " + std::to_string(bytes.size()) + " bytes is too large"));
        return std::nullopt;
    }
    const auto size = static_cast<uint32_t>(bytes.size());
    std::string why;
    plist_t raw = nullptr;
    if (bytes.starts_with("bplist")) {
        if (!bytes.starts_with("bplist00")) {
            setError(error, corrupt("unsupported binary version '" + bytes.substr(0, 8) + "'"));
            return std::nullopt;
        }
        BinaryChecker checker(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (!checker.check(why)) {
            setError(error, corrupt(why));
            return std::nullopt;
        }
        plist_from_bin(bytes.data(), size, &raw);
    } else {
        XmlChecker checker(bytes);
        if (!checker.check(why)) {
            setError(error, corrupt(why));
            return std::nullopt;
        }
        // libplist refuses a byte-order mark, which other writers put in front of UTF-8 text.
        const size_t skip = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        plist_from_xml(bytes.data() + skip, size - static_cast<uint32_t>(skip), &raw);
    }
    Node root(raw);
    if (!root) {
        setError(error, corrupt("libplist rejected the input"));
        return std::nullopt;
    }
    Value out;
    if (!toValue(root.get(), out, why, 0)) {
        setError(error, corrupt(why));
        return std::nullopt;
    }
    return out;
}

std::string Plist::serialize(const Value& value, Format format) {
    std::string out, why;
    if (!serializeChecked(value, format, out, why)) {
        logf("Plist: cannot serialize: %s", why.c_str());
        return {};
    }
    return out;
}

std::optional<Value> Plist::readFile(const std::string& path, Error* error) {
    std::string bytes, why;
    if (!Paths::readFile(path, bytes, &why)) {
        setError(error, Error(kDomain, kReadFailed, why));
        return std::nullopt;
    }
    Error parseError;
    auto value = parse(bytes, &parseError);
    if (!value) {
        parseError.userInfo[Error::kLocalizedDescriptionKey] =
            "'" + path + "': " + parseError.localizedDescription();
        parseError.userInfo["NSFilePath"] = path;
        setError(error, std::move(parseError));
    }
    return value;
}

bool Plist::writeFile(const std::string& path, const Value& value, Format format, Error* error) {
    std::string bytes, why;
    if (!serializeChecked(value, format, bytes, why)) {
        setError(error, Error(kDomain, kUnsupportedValue, "cannot write '" + path + "': " + why));
        return false;
    }
    if (!Paths::writeFileAtomically(path, bytes, &why)) {
        setError(error, Error(kDomain, kWriteFailed, why));
        return false;
    }
    return true;
}

} // namespace plat
