/*
 * Finds resource files under one root folder and serves paths, translated strings, property lists
 * and Info.plist values from them. A string lookup goes through pathForResource to a file, which
 * loadStrings decodes and hands to Plist or to StringsParser, depending on how its content begins.
 * String tables, the Info.plist and the file index are loaded on first need and then kept as long
 * as the bundle, so later changes to them on disk go unseen. One non-recursive mutex guards all
 * three, so a method holding it must not call another that takes it.
 */
#include "platform/Bundle.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Value.h"
#include "platform/PercentEncoding.h"

namespace plat {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultTable = "Localizable";
constexpr const char* kInfoPlist = "Info.plist";

using StringTable = std::map<std::string, std::string>;

// A non-empty environment override wins, then an assets folder near the program. With none found
// the result is still a path, the one beside the program, which need not exist; if the program's
// own location cannot be read, it is relative to the working directory.
std::string mainBundlePath() {
    if (const char* env = std::getenv("PINGPONG_BUNDLE"); env && *env)
        return env;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "assets";
    const fs::path beside = exe.parent_path() / "assets";
    // In the build tree the programs sit one (app/) or two (tools/match_sim/) folders below the
    // assembled assets.
    fs::path dir = exe.parent_path();
    // Tries the program's folder and its two parents, nearest first: for /b/tools/sim/prog these
    // are /b/tools/sim, /b/tools and /b.
    for (int up = 0; up < 3 && dir.has_relative_path(); ++up, dir = dir.parent_path()) {
        if (fs::is_directory(dir / "assets", ec))
            return (dir / "assets").string();
    }
    return beside.string();
}

bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80             ? 1
                           : (c & 0xE0) == 0xC0 ? 2
                           : (c & 0xF0) == 0xE0 ? 3
                           : (c & 0xF8) == 0xF0 ? 4
                                                : 0;
        // Checked before the following bytes are read, so a character cut off at the end is
        // refused and not read past.
        if (len == 0 || i + len > s.size())
            return false;
        // The shifted mask keeps the payload bits of the first byte. For C3 A9, 0xC3 & 0x1F is 3,
        // and the loop then makes (3 << 6) | 0x29 = 0xE9.
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest value that needs this many bytes. C0 80 decodes to 0, below 0x80, so such
        // an overlong form is refused, as are surrogates and values above 0x10FFFF.
        const uint32_t minimum = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Checks nothing itself: the caller must pass a code point up to 0x10FFFF that is not a surrogate.
// 0xE9 takes the second branch and becomes C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Strings files are often UTF-16 with a byte-order mark; everything else is read as UTF-8.
bool decodeText(const std::string& bytes, std::string& out, std::string& why) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF))) {
        const bool little = b(0) == 0xFF;
        if (bytes.size() % 2 != 0) {
            why = "UTF-16 text of an odd number of bytes";
            return false;
        }
        out.clear();
        const auto unit = [&](size_t i) -> uint32_t {
            return little ? b(i) | (b(i + 1) << 8) : (b(i) << 8) | b(i + 1);
        };
        for (size_t i = 2; i < bytes.size(); i += 2) {
            uint32_t cp = unit(i);
            // A high half takes the next unit with it when that is a low half: D83C DFD3 gives
            // 0x10000 + (0x3C << 10) + 0x3D3 = 0x1F3D3. The extra step of i skips the unit just
            // used.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < bytes.size()) {
                const uint32_t low = unit(i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            // A joined pair is above this range by now, so what is caught here is a high half
            // without its partner or a low half on its own.
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                why = "UTF-16 text with a lone surrogate";
                return false;
            }
            appendUtf8(out, cp);
        }
        return true;
    }
    // The mark is dropped so that it neither becomes part of the first key nor hides the '<' by
    // which loadStrings knows an XML property list.
    out = bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
    if (!validUtf8(out)) {
        why = "text that is neither UTF-8 nor UTF-16";
        return false;
    }
    return true;
}

// The classic strings format: `"key" = "value";` entries, `"key";` meaning the key is its own
// value, unquoted keys and values of plain characters, /* */ and // comments.
class StringsParser {
public:
    // Keeps a view, not a copy: the text must outlive the parser.
    explicit StringsParser(std::string_view text) : s_(text) {}

    // Fills `table` with every entry before the first error, if any.
    bool parse(StringTable& table, std::string& why) {
        // Each pass reads one entry. Every break follows a call to fail(), so why_ is set below
        // the loop; the only success is the text ending where a key would start.
        for (;;) {
            if (!skipBlanks())
                break;
            if (pos_ >= s_.size())
                return true;
            std::string key, value;
            if (!token(key, "key"))
                break;
            if (!skipBlanks())
                break;
            if (peek() == '=') {
                ++pos_;
                if (!skipBlanks() || !token(value, "value") || !skipBlanks())
                    break;
            } else {
                value = key;
            }
            if (peek() != ';') {
                fail("expected ';' after the entry for \"" + key + "\"");
                break;
            }
            ++pos_;
            // Stored only after the ';' has been seen, so a half-read entry never gets in. A
            // repeated key takes its last value.
            table[key] = std::move(value);
        }
        why = why_ + " (line " + std::to_string(line()) + ")";
        return false;
    }

private:
    // The NUL returned at the end matches none of the characters the callers look for, so a text
    // that stops early ends in their error paths without a separate test.
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

    bool fail(std::string why) {
        why_ = std::move(why);
        return false;
    }

    // Counts from the start each time, which is cheap enough as it is needed only once, for the
    // error message. The line is the one where reading stopped.
    size_t line() const {
        size_t l = 1;
        for (size_t i = 0; i < pos_ && i < s_.size(); ++i)
            l += s_[i] == '\n';
        return l;
    }

    // Fails only on an unclosed block comment, leaving pos_ at its opening so that the error names
    // that line. A // comment may end with the text instead of a newline.
    bool skipBlanks() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (s_.substr(pos_, 2) == "/*") {
                const size_t end = s_.find("*/", pos_ + 2);
                if (end == std::string_view::npos)
                    return fail("unterminated /* comment");
                pos_ = end + 2;
            } else if (s_.substr(pos_, 2) == "//") {
                const size_t end = s_.find('\n', pos_);
                pos_ = end == std::string_view::npos ? s_.size() : end + 1;
            } else {
                break;
            }
        }
        return true;
    }

    // As '/' is among these, a comment right after an unquoted word is not seen as one; a blank
    // has to come between them.
    static bool bareChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '$' || c == ':' || c == '/' || c == '-';
    }


    // Needs exactly four digits and moves pos_ only when all of them are good. 00e9 gives 0xE9.
    bool hex4(uint32_t& v) {
        if (pos_ + 4 > s_.size())
            return fail("short \\U escape");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hexDigitValue(s_[pos_ + i]);
            if (h < 0)
                return fail("malformed \\U escape");
            v = v * 16 + static_cast<uint32_t>(h);
        }
        pos_ += 4;
        return true;
    }

    // Reads one key or value at pos_; `what` serves only the error text. An unquoted word has no
    // escapes and needs at least one character, while a quoted one may be empty.
    bool token(std::string& out, const char* what) {
        out.clear();
        if (peek() != '"') {
            while (pos_ < s_.size() && bareChar(s_[pos_]))
                out += s_[pos_++];
            if (out.empty())
                return fail(std::string("expected a quoted ") + what);
            return true;
        }
        ++pos_;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the very last character has nothing to escape and is reported as an
            // unterminated quote.
            if (pos_ >= s_.size())
                break;
            const char e = s_[pos_++];
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'v':
                out += '\v';
                break;
            case 'U':
            case 'u': {
                uint32_t cp;
                if (!hex4(cp))
                    return false;
                // Characters above 0xFFFF are written as two escapes, one for each UTF-16 half,
                // and joined by the same sum as in decodeText.
                if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\U") {
                    pos_ += 2;
                    uint32_t low;
                    if (!hex4(low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail("unpaired surrogate in \\U escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                // Any surrogate still here has no partner, and appendUtf8 would turn it into
                // invalid UTF-8.
                if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
                    return fail("invalid \\U escape");
                appendUtf8(out, cp);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    uint32_t v = static_cast<uint32_t>(e - '0');
                    // Up to two more octal digits follow the first. The number is a code point,
                    // not a raw byte: \101 is 65, 'A', and \351 is 233, stored as the two bytes C3
                    // A9.
                    for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i)
                        v = v * 8 + static_cast<uint32_t>(s_[pos_++] - '0');
                    if (v == 0)
                        return fail("NUL escape");
                    appendUtf8(out, v);
                } else {
                    out += e; // \" \\ \' and any other character stand for themselves
                }
            }
        }
        return fail(std::string("unterminated quoted ") + what);
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::string why_;
};

// Reads a strings table from either format. On a bad file, logs and keeps what could be read.
StringTable loadStrings(const std::string& path, const std::string& name) {
    StringTable table;
    std::string bytes, why;
    if (!Paths::readFile(path, bytes, &why)) {
        logf("Bundle: cannot read strings table '%s': %s", name.c_str(), why.c_str());
        return table;
    }
    std::string text;
    // A binary property list is not text: decodeText would refuse its bytes, so they go to Plist
    // untouched.
    if (bytes.starts_with("bplist")) {
        text = bytes;
    } else if (!decodeText(bytes, text, why)) {
        logf("Bundle: strings table '%s' is unreadable: %s", name.c_str(), why.c_str());
        return table;
    }
    // An XML property list is told by '<' as its first character after blanks; no entry of the
    // classic format can start with it.
    const size_t first = text.find_first_not_of(" \t\r\n");
    const bool plist =
        text.starts_with("bplist") || (first != std::string::npos && text.compare(first, 1, "<") == 0);
    if (plist) {
        Error error;
        std::optional<Value> dict = Plist::parse(text, &error);
        if (!dict || !dict->is_object()) {
            logf("Bundle: strings table '%s' is unreadable: %s", name.c_str(),
                 dict ? "not a dictionary" : error.localizedDescription().c_str());
            return table;
        }
        size_t skipped = 0;
        for (auto it = dict->begin(); it != dict->end(); ++it) {
            if (it.value().is_string())
                table[it.key()] = it.value().get<std::string>();
            else
                ++skipped;
        }
        if (skipped)
            logf("Bundle: strings table '%s': ignored %zu entries that are not strings", name.c_str(),
                 skipped);
        return table;
    }
    StringsParser parser(text);
    if (!parser.parse(table, why))
        logf("Bundle: strings table '%s' is malformed: %s", name.c_str(), why.c_str());
    return table;
}

// Refuses names that could lead out of the root: empty, absolute, or with ".." as a whole path
// component. A name such as a..b passes, since the comparison is by component.
bool unsafeName(const std::string& name) {
    if (name.empty() || name.front() == '/')
        return true;
    const fs::path p(name);
    return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

} // namespace

struct Bundle::Impl {
    std::string root;
    // Guards tables, info and index, which const lookups fill from any thread. The root is set in
    // the constructor and read without it.
    mutable std::mutex mutex;
    mutable std::map<std::string, StringTable> tables;
    mutable std::optional<Value> info;
    // Relative paths of every file below the root, shallowest first, built on the first search
    // that misses the root folder itself: resources do not change while we run. A subfolder with
    // an Info.plist of its own is another bundle (another build's assets, say), whose files are
    // not ours: it is left out, so a folder that is no bundle never borrows one's resources.
    mutable std::optional<std::vector<std::string>> index;

    // Both of these expect the caller to hold the mutex, and fill their cache on the first call.
    const std::vector<std::string>& indexLocked() const;
    const Value& infoLocked() const;
};

const std::vector<std::string>& Bundle::Impl::indexLocked() const {
    if (index)
        return *index;
    // Set before the walk, so a root that is missing or unreadable leaves an empty index and is
    // not walked again.
    index.emplace();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code entryError; // an entry that cannot be looked at is skipped, not the rest
        // Stops the iterator from entering this folder at its next step. The root is never tested
        // itself, as the walk yields only what lies below it.
        if (it->is_directory(entryError) && fs::exists(it->path() / kInfoPlist, entryError))
            it.disable_recursion_pending();
        else if (it->is_regular_file(entryError))
            index->push_back(fs::relative(it->path(), root, entryError).string());
    }
    // Directory order is unspecified, so sorting makes the choice between files of the same name
    // repeatable: z.png (no slash) comes before a/z.png (one), and equal depths go by name.
    std::sort(index->begin(), index->end(), [](const std::string& a, const std::string& b) {
        const auto da = std::count(a.begin(), a.end(), '/'), db = std::count(b.begin(), b.end(), '/');
        return da != db ? da < db : a < b;
    });
    return *index;
}

const Value& Bundle::Impl::infoLocked() const {
    if (info)
        return *info;
    const std::string path = root + "/" + kInfoPlist;
    Error error;
    std::optional<Value> v = Plist::readFile(path, &error);
    if (!v || !v->is_object()) {
        logf("Bundle: no usable Info.plist in '%s': %s", root.c_str(),
             v ? "not a dictionary" : error.localizedDescription().c_str());
        // An empty dictionary is kept after a failure, so the file is not read again and the
        // message is logged once per bundle.
        info = Value::object();
    } else {
        info = std::move(*v);
    }
    return *info;
}

// The path is worked out on the first call; changing PINGPONG_BUNDLE after that has no effect.
Bundle& Bundle::mainBundle() {
    // Never destroyed: worker threads still running at exit look resources up in it.
    static Bundle* const bundle = new Bundle(mainBundlePath());
    return *bundle;
}

Bundle::Bundle(std::string resourcePath) : impl_(std::make_unique<Impl>()) {
    // Lets the other methods add their own "/". A root of "/" alone is kept, as it would otherwise
    // become empty.
    while (resourcePath.size() > 1 && resourcePath.back() == '/')
        resourcePath.pop_back();
    impl_->root = std::move(resourcePath);
}

Bundle::~Bundle() = default;

const std::string& Bundle::resourcePath() const {
    return impl_->root;
}

std::string Bundle::pathForResource(const std::string& name, const std::string& type) const {
    // The type may come with or without its dot, and is not added twice: "ball" with ".png" and
    // "ball.png" with "png" both give ball.png.
    const std::string ext = !type.empty() && type.front() == '.' ? type.substr(1) : type;
    const std::string file = ext.empty() || name.ends_with("." + ext) ? name : name + "." + ext;
    if (unsafeName(file))
        return {};
    std::error_code ec;
    const std::string direct = impl_->root + "/" + file;
    if (fs::is_regular_file(direct, ec))
        return direct;
    // Taken only after the direct hit has failed, so the common case needs neither the lock nor
    // the index.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const std::string& rel : impl_->indexLocked()) {
        // The '/' before the match makes it cover whole components: ball.png finds images/ball.png
        // but not images/football.png. The size test comes first because the subtraction would
        // wrap around for a shorter path. The first match is the shallowest.
        if (rel.size() > file.size() && rel.ends_with(file) && rel[rel.size() - file.size() - 1] == '/')
            return impl_->root + "/" + rel;
    }
    return {};
}

// Falls back to the key itself when the table or the entry is missing, so a caller always has
// something to show.
std::string Bundle::localizedString(const std::string& key, const std::string& table) const {
    const std::string name = table.empty() ? kDefaultTable : table;
    {
        // This lock ends with its block because pathForResource takes the same mutex; holding it
        // across that call would deadlock. It also keeps other lookups from waiting while the file
        // is read.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->tables.find(name);
        if (it != impl_->tables.end()) {
            auto entry = it->second.find(key);
            return entry != it->second.end() ? entry->second : key;
        }
    }
    const std::string path = pathForResource(name, "strings");
    StringTable loaded = path.empty() ? StringTable() : loadStrings(path, name);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Two threads may both have loaded the table; emplace keeps the first and drops the other. A
    // missing table is stored empty, so its file is not searched for again.
    const StringTable& t = impl_->tables.emplace(name, std::move(loaded)).first->second;
    auto entry = t.find(key);
    return entry != t.end() ? entry->second : key;
}

// Not cached, unlike the string tables: each call reads the file anew. A missing or unreadable
// file is logged and gives a null value.
Value Bundle::propertyList(const std::string& name) const {
    const std::string path = pathForResource(name, "plist");
    if (path.empty()) {
        logf("Bundle: no property list '%s' in '%s'", name.c_str(), impl_->root.c_str());
        return nullptr;
    }
    Error error;
    std::optional<Value> v = Plist::readFile(path, &error);
    if (!v) {
        logf("Bundle: property list '%s' is unreadable: %s", name.c_str(),
             error.localizedDescription().c_str());
        return nullptr;
    }
    return std::move(*v);
}

// A missing key and a value that is not a string both give an empty string.
std::string Bundle::bundleIdentifier() const {
    const Value v = objectForInfoDictionaryKey("CFBundleIdentifier");
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::string Bundle::version() const {
    const Value v = objectForInfoDictionaryKey("CFBundleShortVersionString");
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Returns a copy, made while the lock is held, so the caller holds no reference into the cached
// dictionary. An absent key gives a default Value.
Value Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const Value& info = impl_->infoLocked();
    auto it = info.find(key);
    return it != info.end() ? *it : Value();
}

} // namespace plat
