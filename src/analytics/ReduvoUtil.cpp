/*
 * Implements the analytics client's shared static helpers, from logging and file archiving to the
 * stored opt-out, text encodings, template substitution, small parsers and debugging counters. The
 * log level and the show-errors flag are atomics read without a lock, while one class mutex covers
 * the counters, the opt-out and the advertising identifier. Values go to disk through
 * archiveToPath and come back through safeUnarchiveObjectWithFile, which decides for each failure
 * whether the file is deleted, set aside or kept. Exceptions caught while archiving or unarchiving
 * go to handleCurrentException, which rethrows them to find the matching handleException overload.
 */
#include "analytics/ReduvoUtil.h"
#include "platform/PercentEncoding.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <typeinfo>

#include "analytics/Exception.h"
#include "analytics/Utf8.h"
#include "platform/Bundle.h"
#include "platform/Device.h"
#include "platform/Digest.h"
#include "platform/Error.h"
#include "platform/FileManager.h"
#include "platform/Keychain.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/StoredFile.h"
#include "platform/Value.h"

namespace analytics {
namespace {

// At the starting level of 1 the messages logged with level 1 print, those logged with 2 stay
// silent, and both error printing and the counters are off, since they need a level above 1.
std::atomic<int> gLogLevel{1};
std::atomic<bool> gShowErrors{false};

// The class lock: opt-out, counters.
std::mutex& classMutex() {
    // Built on first use, which the language makes thread-safe. The mutex is not recursive: a
    // method that holds it must not call another one that takes it, or the thread locks itself
    // out.
    static std::mutex m;
    return m;
}

// Hands out a reference to the shared map, so the caller must hold classMutex() for as long as it
// uses it.
std::map<std::string, int64_t>& counters() {
    static std::map<std::string, int64_t> c;
    return c;
}

constexpr const char* kCaughtExceptionLine = "Reduvo: Caught Exception in Reduvo Analytics Code";
constexpr const char* kCaughtErrorLine = "Reduvo: Caught Error in Reduvo Analytics Code";
constexpr const char* kSeparatorLine = "Reduvo: -----------------------------------------";
constexpr const char* kNotSavedFormat = "%s: map not saved to disk at path[%s]";
constexpr const char* kArchiveExceptionLine = "An exception occurred archiving file - deleting";
constexpr const char* kUnreadableFormat =
    "%s: file at path[%s] could not be read just now; kept and read again "
    "later: %s";
constexpr const char* kOversizedFormat =
    "Reduvo: file at path[%s] holds %llu bytes, more than %llu: removed unread";
// The salt joined to tracked property names and values before they are digested.
constexpr const char* kFixedSalt = "pp-analytics:5c1e9a73-salt";
// The percent sign is in this list, so an escape already present in a text passes isLegalInUrl and
// is not escaped a second time.
constexpr const char* kUrlReserved = "!*'();:@&=+$,/?%#[]";

std::string demangled(const char* name) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. When it reports a
    // failure the raw type name is used instead.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? out.get() : name;
}

// Keys come out in the map's sorted order: a=1 and b=2 give "{ a = 1; b = 2; }".
std::string describe(const std::map<std::string, std::string>& userInfo) {
    if (userInfo.empty())
        return "(null)";
    std::string out = "{";
    for (const auto& [key, value] : userInfo)
        out += " " + key + " = " + value + ";";
    return out + " }";
}

// Taking the byte as unsigned keeps values from 0x80 up out of every range, so the bytes of a
// multi-byte UTF-8 character are never taken for unreserved ones.
bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool isLegalInUrl(unsigned char c) {
    return isUnreserved(c) ||
           (c != 0 && std::string_view(kUrlReserved).find(static_cast<char>(c)) != std::string_view::npos);
}

// The predicate names the bytes that stay as they are. It is applied to the output of
// utf8::sanitized, not to the caller's raw bytes.
template <typename Keep> std::string percentEscaped(std::string_view text, Keep keep) {
    return plat::percentEncoded(utf8::sanitized(text), keep);
}

// The two failures differ: when the archiver answers false, whatever is at the path is left alone
// and a line is logged at level 2; when it throws, the file at the path is removed. The caller
// gets false both times.
bool archiveToPath(const plat::Value& object, const std::string& path) {
    try {
        plat::Error error;
        if (plat::KeyedArchiver::archiveRootObject(object, path, &error))
            return true;
        ReduvoUtil::log(2, kNotSavedFormat, "+[ReduvoUtil _archiveObject:toPath:]", path.c_str());
        return false;
    } catch (...) {
        // Printed through plat::log directly, so this line appears at any log level, unlike the
        // details from handleCurrentException below.
        plat::log(kArchiveExceptionLine);
        plat::FileManager::removeItem(path);
        ReduvoUtil::handleCurrentException();
        return false;
    }
}

// The level is tested before the lock, so a switched-off counter costs one atomic load. A new name
// starts from 0, so a first decrement leaves -1. Changes made while the level is 1 or less are not
// caught up later.
void addToCounter(const std::string& name, int64_t delta) {
    if (ReduvoUtil::logLevel() <= 1)
        return;
    std::lock_guard<std::mutex> lock(classMutex());
    counters()[name] += delta;
}

} // namespace

// Logging and errors.

void ReduvoUtil::setLogLevel(int level) {
    // Relaxed order is enough because the level guards no other data; another thread may just see
    // the new value a little later.
    gLogLevel.store(level, std::memory_order_relaxed);
}

int ReduvoUtil::logLevel() {
    return gLogLevel.load(std::memory_order_relaxed);
}

void ReduvoUtil::log(int minimumLevel, const char* format, ...) {
    if (logLevel() < minimumLevel)
        return;
    // Formatting happens only past the level test, so a suppressed message costs no string. The
    // argument list is closed before the line is printed.
    va_list args;
    va_start(args, format);
    const std::string line = plat::vformat(format, args);
    va_end(args);
    plat::log(line);
}

void ReduvoUtil::setShowErrorInLogEnabled(bool enabled) {
    gShowErrors.store(enabled, std::memory_order_relaxed);
}

bool ReduvoUtil::showErrorInLogEnabled() {
    return gShowErrors.load(std::memory_order_relaxed);
}

std::pair<std::string, std::string> ReduvoUtil::exceptionNameAndReason(const std::exception& exception) {
    // An agent exception carries its own name. For others typeid reads the dynamic type through
    // the reference, so a std::out_of_range caught as std::exception is still named as
    // std::out_of_range.
    if (const auto* own = dynamic_cast<const Exception*>(&exception))
        return {own->name(), own->reason()};
    return {demangled(typeid(exception).name()), exception.what()};
}

void ReduvoUtil::handleException(const std::exception& exception) {
    // Both conditions are needed to print: the flag set and a level above 1. They are tested
    // before the name is demangled, so a silent call does no work.
    if (!showErrorInLogEnabled() || logLevel() <= 1)
        return;
    const auto [name, reason] = exceptionNameAndReason(exception);
    plat::log(kCaughtExceptionLine);
    plat::log(kSeparatorLine);
    plat::logf("Reduvo: Name:%s Reason:%s", name.c_str(), reason.c_str());
    plat::log("Reduvo: (null)");
}

void ReduvoUtil::handleException(const plat::Error& error) {
    if (!showErrorInLogEnabled() || logLevel() <= 1)
        return;
    plat::log(kCaughtErrorLine);
    plat::log(kSeparatorLine);
    plat::logf("Reduvo: Code:%ld Domain:%s", error.code, error.domain.c_str());
    // An error without user info prints "(null)" here, from describe.
    plat::logf("Reduvo: %s", describe(error.userInfo).c_str());
}

void ReduvoUtil::handleException(std::string_view anythingElse) {
    if (!showErrorInLogEnabled() || logLevel() <= 1)
        return;
    plat::log(kCaughtErrorLine);
    plat::log("Reduvo: " + std::string(anythingElse));
}

void ReduvoUtil::handleCurrentException() {
    // A bare throw with nothing being caught calls std::terminate, so a call from outside a catch
    // block must end here.
    if (!std::current_exception())
        return;
    try {
        try {
            // Rethrowing is how the type is recovered: the inner handlers sort the exception into
            // the three overloads, and the outer one catches whatever those overloads throw while
            // printing.
            throw;
        } catch (const std::exception& e) {
            handleException(e);
        } catch (const plat::Error& e) {
            handleException(e);
        } catch (...) {
            handleException("an exception of an unknown type");
        }
    } catch (...) {
        // Printing failed too (no memory left, say): the catch-all still never throws.
    }
}

bool ReduvoUtil::assertNotNil(const void* object) {
    if (object)
        return true;
    log(2, "%s: [Line %d], obj %s is nil", "+[ReduvoUtil assertNotNil:]", 1725, "(null)");
    return false;
}

// Folders and files.

std::string ReduvoUtil::filePathDirectory() {
    // The folder has to exist before it is marked, because setxattr fails on a missing path. The
    // marking's result is not checked, so the path is returned either way. Both steps are repeated
    // on each call.
    const std::string folder = plat::Paths::applicationSupport() + "/" + kAgentFolderName;
    plat::Paths::createDirectories(folder);
    addSkipBackupAttributeToItemAtURL(folder);
    return folder;
}

// Asking for the old folder also creates it, so its existence alone does not show that an older
// agent ran here. Unlike the current folder it is not marked to stay out of backups.
std::string ReduvoUtil::oldFilePathDirectoryUptilAgentVersion109() {
    const std::string folder = plat::Paths::home() + "/" + kAgentFolderName;
    plat::Paths::createDirectories(folder);
    return folder;
}

bool ReduvoUtil::dataExistsAtPath(const std::string& path) {
    return !path.empty() && plat::FileManager::fileExists(path);
}

bool ReduvoUtil::addSkipBackupAttributeToItemAtURL(const std::string& path) {
    const char one = 1;
    // Flags of 0 create the attribute or replace it, so marking the same path again succeeds.
    return !path.empty() && ::setxattr(path.c_str(), kSkipBackupAttribute, &one, 1, 0) == 0;
}

// Archiving.

std::optional<uint64_t> ReduvoUtil::fileSize(const std::string& path) {
    // stat follows links, so a link to a regular file gives its target's size, while a folder or a
    // FIFO gives nullopt.
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return uint64_t(st.st_size);
}

std::optional<plat::Value> ReduvoUtil::safeUnarchiveObjectWithFile(const std::string& path,
                                                                   bool* unreadForNow) {
    // Cleared first, so each early return below reports false and only the Failed case sets it.
    if (unreadForNow)
        *unreadForNow = false;
    if (path.empty())
        return std::nullopt;
    // The size is looked at before any byte is read. A file of exactly 33554432 bytes is still
    // read; one byte more and it is removed. No size is not an end: the read below then tells an
    // absent file from an unreadable one.
    if (const auto size = fileSize(path); size && *size > kMaxArchiveBytes) {
        // The casts match %llu exactly, since uint64_t may be a different type of the same width
        // and variadic arguments are not converted to fit the format.
        log(1, kOversizedFormat, path.c_str(), static_cast<unsigned long long>(*size),
            static_cast<unsigned long long>(kMaxArchiveBytes));
        plat::FileManager::removeItem(path);
        return std::nullopt;
    }
    std::string bytes, why;
    switch (plat::StoredFile::read(path, bytes, &why)) {
    case plat::StoredFile::Status::Read:
        break;
    case plat::StoredFile::Status::Absent:
        return std::nullopt;
    case plat::StoredFile::Status::Failed:
        // Whatever made the call fail (no descriptors, an I/O error, no permission), the bytes
        // may be fine: the file stays for the next attempt, said once however often it is tried.
        if (plat::StoredFile::newlyUnread(path))
            log(1, kUnreadableFormat, "+[ReduvoUtil _safeUnarchiveObjectWithFile:]", path.c_str(),
                why.c_str());
        // The caller learns that a possibly whole file is still there, so it must not write a
        // smaller archive over it.
        if (unreadForNow)
            *unreadForNow = true;
        return std::nullopt;
    // The flag stays false here, which leaves the caller free to write a new archive to this path.
    case plat::StoredFile::Status::Unreadable:
    case plat::StoredFile::Status::TooLarge:
        // Never readable as it stands (a FIFO, a folder, a link to nowhere): kept aside once, so
        // the next archive takes its place.
        plat::StoredFile::setAside(path, "Reduvo", "archive", why);
        return std::nullopt;
    }
    // From here on the bytes were read, so a failure lies in the content and would come back at
    // each attempt. The file is therefore deleted whether the unarchiver throws or answers with
    // nothing; only a throw is also reported.
    try {
        if (std::optional<plat::Value> value = plat::KeyedUnarchiver::unarchiveObjectWithData(bytes))
            return value;
    } catch (...) {
        plat::FileManager::removeItem(path);
        handleCurrentException();
        return std::nullopt;
    }
    plat::FileManager::removeItem(path);
    return std::nullopt;
}

std::optional<plat::Value> ReduvoUtil::safeUnarchiveObjectFromFSWithFile(const std::string& path) {
    return safeUnarchiveObjectWithFile(path);
}

// A dictionary is found by elimination: records of a class and dates can be objects too, and the
// class tag or isDate gives them away. A plain dictionary that held the class tag as a key would
// thus count as a record.
bool ReduvoUtil::isDictionary(const plat::Value& object) {
    return object.is_object() && !object.contains(plat::kClassTag) && !plat::isDate(object);
}

bool ReduvoUtil::archiveObject(const plat::Value& object, const std::string& path) {
    return isDictionary(object) ? archiveDictionary(object, path) : archiveToPath(object, path);
}

// The type is tested again because this method is also called directly. A value that is no
// dictionary gives false and the file at the path is not touched.
bool ReduvoUtil::archiveDictionary(const plat::Value& object, const std::string& path) {
    return isDictionary(object) && archiveToPath(object, path);
}

// Identifiers.

std::string ReduvoUtil::generateCFUUID() {
    return plat::Device::makeUUID();
}

std::string ReduvoUtil::generateCFUUIDBasedUID() {
    // With the 36 characters of the UUID the result has 38.
    return "ID" + generateCFUUID();
}

std::optional<std::string> ReduvoUtil::getReduvoId() {
    std::lock_guard<std::mutex> lock(classMutex());
    return plat::Device::advertisingIdentifier();
}

bool ReduvoUtil::isAdTrackingEnabled() {
    return plat::Device::isAdvertisingTrackingEnabled();
}

std::string ReduvoUtil::getFixedSalt() {
    return kFixedSalt;
}

std::string ReduvoUtil::keychainService() {
    // The opt-out is stored and looked up under this name. If the name changed, a stored opt-out
    // would no longer be found and hasUserOptedOut would answer false.
    return plat::Bundle::mainBundle().bundleIdentifier() + kKeychainServiceSuffix;
}

void ReduvoUtil::cleanupStoredIdentifierForVendor() {
    // Removes only the old identifier; the opt-out lives under the same service with another key
    // and stays.
    plat::Keychain::remove(keychainService(), kOldIdentifierKey);
}

void ReduvoUtil::setReduvoOptOut(bool optOut) {
    std::lock_guard<std::mutex> lock(classMutex());
    // Opting back in stores an archived false and does not remove the item, so hasUserOptedOut
    // then finds a value and reads it.
    if (const auto archive = plat::KeyedArchiver::archivedData(plat::Value(optOut)))
        plat::Keychain::set(keychainService(), kOptOutKey, *archive);
}

bool ReduvoUtil::hasUserOptedOut() {
    std::lock_guard<std::mutex> lock(classMutex());
    // No item, bytes that do not unarchive and a value that is neither boolean nor number all
    // count as not opted out. A stored number is accepted as well: 0 means no, anything else yes.
    const auto bytes = plat::Keychain::get(keychainService(), kOptOutKey);
    if (!bytes)
        return false;
    const auto value = plat::KeyedUnarchiver::unarchiveObjectWithData(*bytes);
    if (!value)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_number())
        return value->get<double>() != 0;
    return false;
}

// Checksums, digests and hex.

int32_t ReduvoUtil::dataChecksum(std::string_view bytes) {
    if (bytes.empty())
        return 0;
    // The cast keeps the 32 bits and only changes their reading: the CRC of "123456789" is
    // 0xCBF43926, handed out as -873187034.
    return static_cast<int32_t>(plat::Digest::crc32(bytes));
}

std::string ReduvoUtil::hashData(std::string_view bytes) {
    // The digest takes the clamped length, as the original agent passes a 32-bit count.
    const auto digest = plat::Digest::sha1(bytes.substr(0, uint32FromNSUInteger(bytes.size())));
    // These are raw bytes, not text. Zeros may be among them, so callers must use the string's
    // size and not treat it as a C string.
    return std::string(digest.begin(), digest.end());
}

std::string ReduvoUtil::hashDataToHexString(const uint8_t* bytes, size_t count) {
    return bytes ? plat::Digest::hex(bytes, count) : std::string();
}

std::string ReduvoUtil::md5String(std::string_view text) {
    // Without a zero byte find gives npos and substr takes the whole text.
    return plat::Digest::hex(plat::Digest::md5(text.substr(0, text.find('\0'))));
}

// Characters that are no hex digit are skipped one at a time wherever a byte would start, so "<48
// 65>" gives the two bytes of "He". Once a high digit is found the next character is used up with
// it: "4z" gives the single byte 0x04. A last character left on its own is dropped.
std::string ReduvoUtil::dataFromHexString(std::string_view text) {
    std::string out;
    size_t i = 0;
    // i never passes the size, because it moves by two only when two characters are left, so the
    // unsigned subtraction cannot wrap.
    while (text.size() - i >= 2) {
        const int high = plat::hexDigitValue(text[i]);
        if (high < 0) {
            ++i;
            continue;
        }
        const int low = plat::hexDigitValue(text[i + 1]);
        out.push_back(static_cast<char>(low < 0 ? high : high * 16 + low));
        i += 2;
    }
    return out;
}

// URL escaping.

std::string ReduvoUtil::encodeToPercentEscapeString(std::string_view text) {
    // Escapes the URL's own separators too, which suits a single value placed in a query: "a b&c"
    // becomes "a%20b%26c".
    return percentEscaped(text, isUnreserved);
}

std::string ReduvoUtil::encodeIllegalCharsToPercentEscapeString(std::string_view text) {
    // Keeps separators, which suits a whole URL: "a b&c" becomes "a%20b&c".
    return percentEscaped(text, isLegalInUrl);
}

std::optional<std::string> ReduvoUtil::decodeFromPercentEscapeString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure both digits exist: "%41" passes with i at 0 and a size of 3, while
        // "100%" falls to the next branch and gives nullopt. A plus sign is copied as it is, not
        // turned into a space.
        if (text[i] == '%' && i + 2 < text.size() && plat::hexDigitValue(text[i + 1]) >= 0 &&
            plat::hexDigitValue(text[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(plat::hexDigitValue(text[i + 1]) * 16 + plat::hexDigitValue(text[i + 2])));
            i += 2;
        } else if (text[i] == '%') {
            return std::nullopt; // a lone "%" is no escape the platform would decode either
        } else {
            out.push_back(text[i]);
        }
    }
    // Validity can be judged only on the finished bytes, since one character may span several
    // escapes: "%C3%A9" is one valid character, "%C3" alone is not.
    if (!utf8::isValid(out))
        return std::nullopt;
    return out;
}

// Template substitution.

bool ReduvoUtil::substituteParamsInString(std::string& text, const plat::Value& values,
                                          const std::string& pattern) {
    std::regex expression;
    try {
        // One compiling at a time: the standard library fills the locale's character tables as it
        // compiles, unguarded (callbacks are staged on several queues at once).
        static std::mutex compiling;
        std::lock_guard lock(compiling);
        // The pattern is compiled anew on each call. Only this step is serialised; the matching
        // below runs without the lock.
        expression = std::regex(pattern);
    } catch (const std::regex_error&) {
        return false;
    }
    // One pass from left to right over the original text: every match is replaced once and the
    // search goes on after it, so a value is never searched again and the pass always ends
    // (searching the changed text from its start again would loop on a value that holds its own
    // placeholder, or on a pattern that matches the empty text).
    std::string out;
    out.reserve(text.size());
    // Marks the end of the part already dealt with. It and the regex iterator both point into
    // text, so text must not change until the loop is over; that is why the result grows in a
    // separate string.
    auto last = text.cbegin();
    bool any = false;
    for (std::sregex_iterator it(text.cbegin(), text.cend(), expression), end; it != end; ++it) {
        const std::smatch& match = *it;
        out.append(last, match[0].first);
        // The lookup uses the whole match, delimiters included: if the pattern matches "{id}", the
        // dictionary needs the key "{id}" and not "id". With only "{id}" set to "7",
        // "u={id}&n={nm}!" becomes "u=7&n=!", the unknown placeholder vanishing.
        const std::string key = match.str(0);
        // When values is no dictionary the matches are still cut out, with nothing put in their
        // place.
        if (values.is_object()) {
            const auto found = values.find(key);
            if (found != values.end())
                out += stringValue(*found);
        }
        last = match[0].second;
        any = true;
    }
    // The tail after the last match has to be copied before text is replaced, as last points into
    // the old text. Without a match text is left untouched, and the answer is still true because
    // the pattern compiled.
    if (any) {
        out.append(last, text.cend());
        text = std::move(out);
    }
    return true;
}

std::string ReduvoUtil::stringValue(const plat::Value& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "1" : "0";
    // Unsigned values are read as such, so those above the largest int64_t keep their digits and
    // do not turn negative.
    if (value.is_number_integer())
        return value.is_number_unsigned() ? std::to_string(value.get<uint64_t>())
                                          : std::to_string(value.get<int64_t>());
    if (value.is_number_float()) {
        // The platform's description of a double: printf's "%.16g".
        char buffer[40];
        // to_chars ignores the locale, so the decimal point stays a point. Sixteen digits turn 0.1
        // + 0.2 into "0.3" and 3.0 into "3". The longest result fits well within the buffer, and
        // no terminator is written, so the string is built from the end pointer.
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value.get<double>(),
                                       std::chars_format::general, 16);
        return std::string(buffer, end.ptr);
    }
    return {};
}

std::string ReduvoUtil::valueText(const plat::Value& value) {
    return value.dump(-1, ' ', false, plat::Value::error_handler_t::replace);
}

// Parsing and searching.

std::optional<std::map<std::string, std::string>>
ReduvoUtil::createParamKeysDictFromUrlParams(const std::string& text, std::string* header,
                                             std::string* keyValues) {
    // "p?a=1&b=2=3&c&=x" gives a as "1", b as "2", and an empty key with "x"; "c" is skipped.
    // Nothing is percent-decoded, so callers get keys and values as they stand in the text.
    const size_t mark = text.find('?');
    if (mark == std::string::npos) {
        if (header)
            *header = text;
        return std::nullopt;
    }
    if (header)
        *header = text.substr(0, mark);
    const std::string rest = text.substr(mark + 1);
    if (keyValues)
        *keyValues = rest;
    std::map<std::string, std::string> out;
    size_t start = 0;
    // The test includes equality, so an empty rest or a trailing "&" yields one empty piece, which
    // is skipped. "p?" therefore gives an empty map, not nullopt.
    while (start <= rest.size()) {
        size_t end = rest.find('&', start);
        if (end == std::string::npos)
            end = rest.size();
        const std::string_view piece(rest.data() + start, end - start);
        const size_t equals = piece.find('=');
        if (equals != std::string_view::npos) {
            // A second "=" ends the value, and whatever follows it in the piece is dropped.
            const size_t next = piece.find('=', equals + 1);
            out[std::string(piece.substr(0, equals))] = std::string(piece.substr(
                equals + 1, next == std::string_view::npos ? std::string_view::npos : next - equals - 1));
        }
        // After the last piece end is the size of rest, so this moves start past it and ends the
        // loop.
        start = end + 1;
    }
    return out;
}

ReduvoUtil::Range ReduvoUtil::reduvoRangeOfData(std::string_view pattern, std::string_view data) {
    // A miss is location 0 with length 0, while a match at the very start also has location 0, so
    // callers must test the length.
    if (pattern.empty() || data.empty() || pattern.size() > data.size())
        return {};
    const size_t at = data.find(pattern);
    if (at == std::string_view::npos)
        return {};
    return {at, pattern.size()};
}

std::optional<plat::Value> ReduvoUtil::firstElementFromArray(const plat::Value& array) {
    if (!array.is_array() || array.empty())
        return std::nullopt;
    return array.front();
}

// Clamps and rounding.

uint32_t ReduvoUtil::uint32FromNSUInteger(uint64_t value) {
    // Clamping replaces the wrap of a plain cast, which would turn 4294967296 into 0. hashData
    // relies on this for its length.
    return value >= std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(value);
}

// 3000000000 becomes 2147483647, where a plain cast would give -1294967296.
int32_t ReduvoUtil::int32FromNSInteger(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

double ReduvoUtil::reduceLocationPrecision(double value, int32_t decimalPlaces) {
    // -1 means full precision. NaN must leave here as well, since converting it to an integer
    // below would be undefined.
    if (decimalPlaces == -1 || std::isnan(value))
        return value;
    const double scale = std::pow(10.0, decimalPlaces);
    // Cuts toward zero and does not round: with 2 places 37.7749 becomes 37.77 and -122.4194
    // becomes -122.41.
    const double scaled = std::trunc(value * scale);
    // Converting a double outside the int32_t range is undefined, so the clamp must come before
    // the cast. The range bounds the usable precision: a longitude of 180 fits with 7 places, as
    // 1800000000, but not with 8.
    const double clamped = std::clamp(scaled, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                      static_cast<double>(std::numeric_limits<int32_t>::max()));
    return static_cast<int32_t>(clamped) / scale;
}

// Debugging counters.

std::map<std::string, int64_t> ReduvoUtil::allCounters() {
    std::lock_guard<std::mutex> lock(classMutex());
    // The copy is made while the lock is held, so the caller can walk it freely while other
    // threads keep counting.
    return counters();
}

void ReduvoUtil::incrementCounter(const std::string& name) {
    addToCounter(name, 1);
}

void ReduvoUtil::decrementCounter(const std::string& name) {
    addToCounter(name, -1);
}

void ReduvoUtil::incrementCounter(const std::string& name, const char* locationName) {
    // The location makes a counter of its own: counting "open" at "main" changes
    // "open_location_main" and leaves "open" as it was. An increment and its decrement must
    // therefore name the same location to cancel out.
    addToCounter(name + "_location_" + (locationName ? locationName : "(null)"), 1);
}

void ReduvoUtil::decrementCounter(const std::string& name, const char* locationName) {
    addToCounter(name + "_location_" + (locationName ? locationName : "(null)"), -1);
}

void ReduvoUtil::printCounters() {
    if (logLevel() <= 1)
        return;
    // Works on a copy, so the class lock is already released while the lines are printed, in order
    // of name.
    const auto all = allCounters();
    plat::log("=========== Printing All Counters [name, value] ===========");
    for (const auto& [name, value] : all)
        plat::logf("[%-100s=> %5d]", name.c_str(), static_cast<int>(value));
    plat::log("===========================================================");
}

void ReduvoUtil::resetCounters() {
    std::lock_guard<std::mutex> lock(classMutex());
    // The names go too, so allCounters is empty afterwards and each counter starts again from 0
    // when next used.
    counters().clear();
}

} // namespace analytics
