#pragma once
// The analytics client's infrastructure, class methods only: the agent's log level and its
// exception catch-all, the agent folder and the safe archiving of values to files, identifiers
// and the user's opt-out, checksums and digests, hex and percent-escaping, the placeholder
// substitution of callback templates, small parsers, integer clamps, debugging counters and the
// rounding of locations. Any thread unless a method says otherwise; the log level and the
// show-errors flag are plain process-wide values.
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/ValueFwd.h"

namespace plat {
struct Error;
}

namespace analytics {

class Exception;

class ReduvoUtil {
public:
    static constexpr const char* kAgentFolderName = "ReduvoFiles";
    // The keychain service of every agent item: the bundle identifier followed by this suffix.
    static constexpr const char* kKeychainServiceSuffix = ".net.reduvo.agent";
    static constexpr const char* kOptOutKey = "ReduvoUserOptOut";
    static constexpr const char* kOldIdentifierKey = "ReduvoDataKey";
    // The extended attribute that keeps a file out of backups.
    static constexpr const char* kSkipBackupAttribute = "user.pingpong.skip-backup";

    // Logging. Messages print through plat::log only when logLevel() >= the level given: 2 for
    // the agent's ordinary messages, 1 for the few refusals and warnings that print by default.
    static void setLogLevel(int level);
    static int logLevel();
    static void log(int minimumLevel, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void setShowErrorInLogEnabled(bool enabled);
    static bool showErrorInLogEnabled();

    // The catch-all: never throws. Prints the exception (name and reason), the error (code and
    // domain) or the text only when errors are shown and the log level is above 1.
    static void handleException(const std::exception& exception);
    static void handleException(const plat::Error& error);
    static void handleException(std::string_view anythingElse);
    // An exception's name (an agent exception's own, else its class) and its reason.
    static std::pair<std::string, std::string> exceptionNameAndReason(const std::exception& exception);
    // Inside a catch block: hands whatever is being caught to the matching overload.
    static void handleCurrentException();
    // Runs `work`; an exception inside it goes to the catch-all and `fallback` is the answer.
    // The facade's calls run through this, so nothing the agent throws reaches the game.
    template <typename F, typename R = std::invoke_result_t<F>> static R guarded(F&& work, R fallback = R()) {
        try {
            return std::forward<F>(work)();
        } catch (...) {
            handleCurrentException();
            return fallback;
        }
    }
    template <typename F>
    requires std::is_void_v<std::invoke_result_t<F>>
    static void guarded(F&& work) {
        try {
            std::forward<F>(work)();
        } catch (...) {
            handleCurrentException();
        }
    }

    // Guards that queue-bound methods call first; they check nothing.
    static void assertThreadIsNotMain() {}
    static void assertRunningOnQueue(const void*) {}
    static void assertNotRunningOnQueue(const void*) {}
    // False (and a line at log level 2) for null.
    static bool assertNotNil(const void* object);

    // Folders and files. The agent folder, "ReduvoFiles" in the application support folder,
    // created when missing and kept out of backups.
    static std::string filePathDirectory();
    // Where older agents kept their files: "ReduvoFiles" in the library folder.
    static std::string oldFilePathDirectoryUptilAgentVersion109();
    static bool dataExistsAtPath(const std::string& path);
    static bool addSkipBackupAttributeToItemAtURL(const std::string& path);

    // Keyed archives in files. Reading gives nullopt for an empty path, a missing file or one
    // that is not an archive; a file that was read and is not an archive is deleted, while a
    // file that could not be read at all (permissions, I/O) is kept for a later attempt. A file
    // above kMaxArchiveBytes is none of the agent's (the largest, a full session, stays far
    // below): it is deleted unread, so that outside damage costs neither memory nor start-up.
    // `unreadForNow`, when given, tells a file kept because it could not be read just now (no
    // descriptors, no memory): it may be whole, so no writer may take its place with less.
    static constexpr uint64_t kMaxArchiveBytes = 32 * 1024 * 1024;
    static std::optional<plat::Value> safeUnarchiveObjectWithFile(const std::string& path,
                                                                  bool* unreadForNow = nullptr);
    // The size of a regular file, nullopt when there is none (or it cannot be looked at).
    static std::optional<uint64_t> fileSize(const std::string& path);
    static std::optional<plat::Value> safeUnarchiveObjectFromFSWithFile(const std::string& path);
    // Writing goes through a temporary file and a rename. True when the file holds the value.
    static bool archiveObject(const plat::Value& object, const std::string& path);
    static bool archiveDictionary(const plat::Value& object, const std::string& path); // dictionaries only
    static bool isDictionary(const plat::Value& object); // not a record of a class, not a date
    // The same two on the preferences store, with the path as the key (nothing here uses them).
    static bool TVOS_archiveObject(const plat::Value& object, const std::string& path);
    static std::optional<plat::Value> unarchiveFromNSUserDefaultsWithPath(const std::string& path);

    // Identifiers.
    static std::string generateCFUUID(); // 36 characters, upper-case
    static std::string generateCFUUIDBasedUID();
    static std::optional<std::string> getReduvoId(); // the advertising identifier
    static bool isAdTrackingEnabled();
    static std::string getFixedSalt();
    static std::string keychainService(); // bundle identifier + kKeychainServiceSuffix
    static void cleanupStoredIdentifierForVendor();

    // The user's opt-out, kept in the keychain so it outlives the application's folders.
    static void setReduvoOptOut(bool optOut);
    static bool hasUserOptedOut();

    // The server's cookies, in the persistent cookies map (a synchronous write): empty bytes
    // remove the cookie; a new name is added only while fewer than 1000 are kept. True when the
    // map changed (a removal always counts).
    static constexpr size_t kMaxCookies = 1000;
    static bool updateIfChangedCookieValue(std::string_view value, const std::string& key);

    // The reflected CRC-32 of zlib and PNG, handed out signed; 0 for no bytes.
    static int32_t dataChecksum(std::string_view bytes);
    static std::string hashData(std::string_view bytes); // the 20 bytes of SHA-1
    static std::string hashDataToHexString(const uint8_t* bytes, size_t count);
    static std::string md5String(std::string_view text); // of the bytes before the first zero
    static std::string dataFromHexString(std::string_view text);

    // Percent-escaping in UTF-8: everything a URL may not hold and "!*'();:@&=+$,/?%#[]"; only
    // what a URL may not hold; and back (nullopt when the escapes do not decode to UTF-8).
    static std::string encodeToPercentEscapeString(std::string_view text);
    static std::string encodeIllegalCharsToPercentEscapeString(std::string_view text);
    static std::optional<std::string> decodeFromPercentEscapeString(std::string_view text);

    // Replaces, in place, every match of the regular expression `pattern` in `text` by the
    // value of `values` (a dictionary) under the matched text, or by nothing. Inserted values are
    // never searched again, so a value holding its own placeholder cannot loop; an invalid
    // pattern leaves the text as it is. False when the pattern did not compile.
    static bool substituteParamsInString(std::string& text, const plat::Value& values,
                                         const std::string& pattern);
    // A string as it is, a number as its decimal text, a boolean as 1 or 0, anything else empty.
    static std::string stringValue(const plat::Value& value);
    // A value as a log line shows it, whatever bytes it holds: JSON, with U+FFFD for bytes that
    // are not UTF-8. Never throws.
    static std::string valueText(const plat::Value& value);

    // "path?a=1&b=2": the dictionary of the pairs after the first "?" (pieces without "=" are
    // skipped, later pieces win), nullopt without a "?". The header is the part before the "?"
    // (the whole text without one); the key-value text the part after it (untouched without one).
    static std::optional<std::map<std::string, std::string>>
    createParamKeysDictFromUrlParams(const std::string& text, std::string* header = nullptr,
                                     std::string* keyValues = nullptr);
    struct Range {
        size_t location = 0;
        size_t length = 0;
        bool operator==(const Range&) const = default;
    };
    static Range reduvoRangeOfData(std::string_view pattern, std::string_view data);
    static std::optional<plat::Value> firstElementFromArray(const plat::Value& array); // nullopt when empty

    static uint32_t uint32FromNSUInteger(uint64_t value);
    static int32_t int32FromNSInteger(int64_t value);
    static double reduceLocationPrecision(double value, int32_t decimalPlaces);

    // Debugging counters, kept only while the log level is above 1.
    static std::map<std::string, int64_t> allCounters();
    static void incrementCounter(const std::string& name);
    static void decrementCounter(const std::string& name);
    static void incrementCounter(const std::string& name, const char* locationName);
    static void decrementCounter(const std::string& name, const char* locationName);
    static void printCounters();
    static void resetCounters(); // tests
};

} // namespace analytics
