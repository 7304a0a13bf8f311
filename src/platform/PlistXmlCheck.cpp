// Checks of an XML list before libplist reads it: well-formed plist structure, no more nesting
// than we allow, and scalar texts that mean what they say (libplist quietly reads
// <integer>abc</integer> as 0, a bad <date> as 1970 and bad base64 as empty data).
#include <locale.h>

#include <cctype>
#include <cstdlib>
#include <limits>

#include "platform/detail/PlistInternal.h"

namespace plat::plist {
namespace {

// A recursive-descent checker over one view of the text. Each step reads at pos_ and moves it
// forward; the first failure stores its reason through fail(), and the false travels back up to
// check(), which adds the line where reading stopped. Nothing is built from the list. The view
// must outlive the checker, and since pos_ is not reset, an instance serves one check() call.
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
        // Each part starts where the one before it stopped, and && ends the run at the first
        // failure, so line() still sees that position. `why` is written only on failure.
        bool ok = prolog() && element("plist", 0) && trailer();
        if (!ok)
            why = why_ + " (line " + std::to_string(line()) + ")";
        return ok;
    }

private:
    // Returns false in every case, so a caller can record the reason and leave in one statement.
    bool fail(std::string why) {
        why_ = std::move(why);
        return false;
    }

    // Counts newlines from the start, which is affordable because it runs only once a check has
    // failed. A scalar is examined after its closing tag is read, so a bad value spread over
    // several lines is reported at its last one.
    size_t line() const {
        size_t l = 1;
        for (size_t i = 0; i < pos_ && i < s_.size(); ++i)
            l += s_[i] == '\n';
        return l;
    }

    // pos_ may equal the size but not exceed it, so substr does not throw; near the end it yields
    // a shorter view, which compares unequal.
    bool startsWith(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }

    void skipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    bool skipPast(std::string_view end, const char* what) {
        const size_t e = s_.find(end, pos_);
        // pos_ stays put on failure, so the reported line is where the unterminated construct
        // begins, not the end of the text.
        if (e == std::string_view::npos)
            return fail(std::string("unterminated ") + what);
        pos_ = e + end.size();
        return true;
    }

    // Whitespace and comments between elements.
    bool skipMisc() {
        // Loops because spaces and comments may alternate any number of times. On success pos_ is
        // at the end or on something that is neither.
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
        // A byte order mark is accepted only here, at the very start.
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
                // npos is the largest size_t, so a text without '[' passes this test. An internal
                // subset is refused because it can declare entities of its own, and because its
                // declarations contain '>', which would end the search above too early.
                if (bracket < close)
                    return fail("DOCTYPE with an internal subset");
                pos_ = close + 1;
            } else {
                return true;
            }
        }
    }

    // After </plist> only spaces, comments and processing instructions may follow, up to the end;
    // a second root element fails.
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
        // Stops at the first character that cannot be in a name, so a closing tag such as
        // "</array>" yields an empty name and is reported as malformed.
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
                // Inside quotes both '>' and '<' are skipped until the same quote character
                // returns. Outside them a '<' stops the scan and fails below, so an unfinished tag
                // cannot swallow the next one.
                quote = c;
            } else if (c == '>' || c == '<') {
                break;
            }
        }
        if (p >= s_.size() || s_[p] != '>')
            return fail("unterminated <" + name + "> tag");
        // The name is not empty, so p - 1 is still inside the tag. With a space between '/' and
        // '>' the tag does not count as empty, and the '/' is then refused as an attribute.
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
        // This matches only a prefix: "</dictx>" gets past it for "dict" and then fails on the
        // 'x', where '>' is required.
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
            // CDATA and comments both start with '<', so they must be tested before the plain '<'
            // that ends the text. On success pos_ is left on that '<', ready for closeTag.
            if (startsWith("<![CDATA[")) {
                const size_t e = s_.find("]]>", pos_ + 9);
                if (e == std::string_view::npos)
                    return fail("unterminated CDATA section");
                // The content is copied as it stands, so an '&' in it does not start an entity.
                // The 9 is the length of the opening mark.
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
                // The distance limit keeps a stray '&' from pairing with a ';' far away. The
                // longest plain reference, "&#x10FFFF;", has its ';' at distance 9 and fits.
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
                    // Catches both "&#;" and "&#x;", which have no digits after the prefix.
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
                        // Tested after every digit, so cp is at most 0x10FFFF before the next
                        // multiplication, and that times 16 plus 15 still fits in 32 bits however
                        // many digits follow.
                        if (cp > 0x10FFFF)
                            return fail("character reference beyond Unicode");
                    }
                    // The search for NUL bytes in check() cannot see one written as a reference,
                    // so zero is refused here as well.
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

    // Accepts an optional sign and decimal or 0x digits, from -2^63 to 2^64 - 1, the span of a
    // signed and an unsigned 64-bit integer together.
    bool checkInteger(const std::string& raw) {
        const std::string t = trimmed(raw);
        size_t i = 0;
        const bool negative = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '-' || t[i] == '+'))
            ++i;
        // Needs a character after the '0', so a lone "0" stays decimal; "0x" with nothing after it
        // is reported as empty.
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
            // Stops inside the loop so that v cannot wrap: at most 2^64 goes into the next step,
            // and 16 times that fits easily in 128 bits. Otherwise a very long number could come
            // round to a small one.
            if (v > (static_cast<unsigned __int128>(1) << 64))
                return fail("<integer> " + t + " is out of range");
        }
        // The magnitude is compared without its sign, so -9223372036854775808 and
        // 18446744073709551615 both pass. The value 2^64 itself gets through the loop and is
        // caught here.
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
        // The number is discarded; what counts is that reading reached the end, so "1.5x" fails at
        // the 'x'. The text holds no NUL, so c_str() shows all of it to strtod.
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
                // Padding may only come last: once one '=' is seen, any other character except
                // whitespace fails.
                ++padding;
            } else if (padding || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
                return fail("<data> is not base64");
            }
            ++count;
        }
        // The count includes padding but not whitespace: "QUI=" has four characters and passes,
        // "QUI" has three and fails. Empty data passes with a count of 0.
        if (count % 4 != 0 || padding > 2)
            return fail("<data> is not base64");
        return true;
    }

    // One value element (or the plist wrapper) with everything inside it.
    bool element(const char* expect, unsigned depth) {
        // Tested before anything is read or recursed into, which bounds the call stack on hostile
        // nesting. The plist wrapper is at depth 0 and its value at 1, and keys count a level like
        // values do.
        if (depth > kMaxDepth)
            return fail("nested deeper than " + std::to_string(kMaxDepth));
        if (!skipMisc())
            return false;
        std::string name;
        bool empty;
        if (!openTag(name, empty))
            return false;
        // `expect` names the one element allowed here, "plist" or "key"; null means any value
        // element.
        if (expect && name != expect)
            return fail("expected <" + std::string(expect) + ">, found <" + name + ">");
        if (name == "plist") {
            if (!expect)
                return fail("<plist> inside a property list");
            if (empty)
                return fail("empty <plist>");
            // Exactly one value is read, so a second one inside the wrapper makes closeTag fail.
            if (!element(nullptr, depth + 1) || !skipMisc())
                return false;
            return closeTag(name);
        }
        if (name == "true" || name == "false") {
            // Both <true/> and <true></true> are accepted, the long form only with whitespace or
            // comments inside.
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
                // Any closing tag ends the loop, and closeTag then insists on the right name, so
                // an array closed by </dict> fails. An empty container closes on the first round.
                if (startsWith("</"))
                    return closeTag(name);
                if (name == "dict") {
                    // A dictionary takes a key and a value in each round, and anything else in the
                    // key's place fails on `expect`.
                    if (!element("key", depth + 1) || !skipMisc())
                        return false;
                    // Caught here to give a clear reason; reading on for a value would only report
                    // a malformed tag.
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
        // Keys are read only through the dictionary branch, which passes "key" as `expect`, so one
        // in an array or directly under the wrapper ends here.
        if (name == "key" && expect == nullptr)
            return fail("<key> outside a dictionary");
        std::string t;
        // An empty tag leaves t empty, so the checks below refuse <integer/>, <real/> and <date/>,
        // while <string/> and <data/> pass.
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
        // Strings and keys have no format of their own; text() has already checked their entities
        // and their end.
        return true;
    }

    std::string_view s_;
    // The next character to read; at most the size of s_.
    size_t pos_ = 0;
    std::string why_;
};

} // namespace

bool checkXml(std::string_view text, std::string& why) {
    // A fresh checker for each call, so no position or reason carries over from an earlier text.
    XmlChecker checker(text);
    return checker.check(why);
}

} // namespace plat::plist
