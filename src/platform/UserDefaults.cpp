#include "platform/UserDefaults.h"

#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace plat {
namespace {

constexpr const char* kFileName = "pingpong.plist";
// Changes within this window reach the disk in one write.
constexpr double kFlushDelay = 0.1;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The leading integer of a text, as the platform reads one: whitespace, a sign, digits; the
// rest is ignored; out-of-range values saturate.
long long integerFromString(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    unsigned long long v = 0;
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
                 : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const unsigned d = static_cast<unsigned>(s[i] - '0');
        if (v > (limit - d) / 10) {
            v = limit;
            break;
        }
        v = v * 10 + d;
    }
    if (negative)
        return v == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(v);
    return static_cast<long long>(v);
}

// The leading number of a text, read in the C locale whatever the process's locale (GTK may set
// one with a ',' decimal separator).
double doubleFromString(const std::string& s) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    return cLocale ? strtod_l(s.c_str(), nullptr, cLocale) : std::strtod(s.c_str(), nullptr);
}

// The platform's truth of a text: after whitespace, a sign and zeros, "Y", "y", "T", "t" or a
// digit 1-9.
bool boolFromString(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i]))
        ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    while (i < s.size() && s[i] == '0')
        ++i;
    if (i >= s.size())
        return false;
    const char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Beside the main file: the store as it was at an earlier save, in a file of its own.
std::string goodCopyPath(const std::string& path) {
    return path + ".last-good";
}

// Far beyond what the game keeps; a larger file is damage or mischief, refused before reading.
constexpr int64_t kMaxFileBytes = int64_t(16) << 20;

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// The store in a file, or nullopt and what is wrong with it ("is corrupt (...)").
std::optional<Value> readStore(const std::string& path, std::string* why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxFileBytes) {
        *why = "is too large (" + std::to_string(static_cast<long long>(st.st_size)) +
               " bytes, more than the " + std::to_string(kMaxFileBytes) + " a preferences file may hold)";
        return std::nullopt;
    }
    Error error;
    std::optional<Value> value = Plist::readFile(path, &error);
    if (!value) {
        *why = "is corrupt (" + error.localizedDescription() + ")";
        return std::nullopt;
    }
    if (!value->is_object()) {
        *why = "is corrupt (its root is not a dictionary)";
        return std::nullopt;
    }
    return value;
}

// Moves a bad file aside, kept for inspection; says what became of it.
std::string setAside(const std::string& path) {
    const std::string base = path + ".corrupt-" + std::to_string(static_cast<long long>(Clock::wallTime()));
    std::string aside = base;
    for (int n = 2; exists(aside); ++n)
        aside = base + "-" + std::to_string(n);
    if (::rename(path.c_str(), aside.c_str()) == 0)
        return "moved it to '" + aside + "'";
    return std::string("cannot move it aside (") + std::strerror(errno) + ")";
}

long long integerFromDouble(double d) {
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<long long>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
}

} // namespace

struct UserDefaults::Impl {
    std::string path;
    mutable std::mutex mutex;
    Value store = Value::object();
    Value registered = Value::object();
    bool dirty = false;
    bool flushScheduled = false;
    std::string lastFailure; // of the last write, logged once
    // The main file as this store last read or wrote it: only that file, unchanged since, may
    // become the last good copy.
    std::optional<FileIdentity> known;
    bool copyLags = false; // the last good copy is older than the main file
    // A scheduled flush holds this weakly: a store destroyed before its flush runs is skipped.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    void load();
    bool flushLocked();
    void keepPreviousAsGoodCopy();
    bool writeGoodCopy(const std::string& bytes);
    void changedLocked();
    Value lookupLocked(const std::string& key) const;
};

void UserDefaults::Impl::load() {
    if (!exists(path))
        return;
    std::string why;
    if (std::optional<Value> value = readStore(path, &why)) {
        store = std::move(*value);
        known = identityOf(path);
        return;
    }
    // Keep the bad file for inspection and start from the last good copy, or afresh: a damaged
    // store must not stop the game, and must not be overwritten in place either.
    const std::string moved = setAside(path);
    const std::string copy = goodCopyPath(path);
    std::string copyWhy = "there is none";
    if (exists(copy)) {
        if (std::optional<Value> good = readStore(copy, &copyWhy)) {
            store = std::move(*good);
            logf("UserDefaults: preferences file '%s' %s; %s and started from the last good copy '%s'",
                 path.c_str(), why.c_str(), moved.c_str(), copy.c_str());
            // The main file again at once: the next start must not need the copy, nor find no file.
            dirty = true;
            flushLocked();
            return;
        }
        setAside(copy); // a fresh copy is made at the next save
    }
    logf("UserDefaults: preferences file '%s' %s; %s and starting empty (no last good copy: %s)",
         path.c_str(), why.c_str(), moved.c_str(), copyWhy.c_str());
}

void UserDefaults::Impl::keepPreviousAsGoodCopy() {
    // The file being replaced was fsynced when it was written and decoded since: a hard link
    // keeps it as the good copy without writing its bytes again.
    if (!known || identityOf(path) != known)
        return; // not the file this store wrote or read: someone else changed it
    const std::string copy = goodCopyPath(path);
    const std::string linked = copy + ".new";
    ::unlink(linked.c_str());
    if (::link(path.c_str(), linked.c_str()) != 0)
        return;
    if (::rename(linked.c_str(), copy.c_str()) != 0) {
        ::unlink(linked.c_str());
        return;
    }
    copyLags = true;
}

bool UserDefaults::Impl::writeGoodCopy(const std::string& bytes) {
    std::string why;
    if (!Paths::writeFileAtomically(goodCopyPath(path), bytes, &why)) {
        logf("UserDefaults: cannot write the last good copy of the preferences: %s", why.c_str());
        return false;
    }
    copyLags = false;
    return true;
}

bool UserDefaults::Impl::flushLocked() {
    // The folder's own failure is the cause worth naming (permission denied, not a folder), not
    // the missing temporary file it leads to; each distinct failure is told once.
    const size_t slash = path.find_last_of('/');
    std::string failure;
    if (slash != std::string::npos && slash > 0)
        Paths::createDirectories(path.substr(0, slash), &failure);
    const std::string bytes =
        failure.empty() ? Plist::serialize(store).value_or(std::string()) : std::string();
    if (failure.empty() && bytes.empty())
        failure = "the store cannot be written as a property list";
    else if (failure.empty() && static_cast<int64_t>(bytes.size()) > kMaxFileBytes)
        // Never write a file the next start would refuse to read.
        failure = std::to_string(bytes.size()) + " bytes, more than the " + std::to_string(kMaxFileBytes) +
                  " a preferences file may hold";
    if (failure.empty()) {
        keepPreviousAsGoodCopy();
        if (Paths::writeFileAtomically(path, bytes, &failure)) {
            dirty = false;
            lastFailure.clear();
            known = identityOf(path);
            // The first save of an installation (or after a damaged copy) has nothing to link.
            if (!exists(goodCopyPath(path)))
                writeGoodCopy(bytes);
            return true;
        }
    }
    if (failure != lastFailure)
        logf("UserDefaults: cannot write preferences: %s", failure.c_str());
    lastFailure = failure;
    return false; // still dirty: the next change or synchronize() tries again
}

void UserDefaults::Impl::changedLocked() {
    dirty = true;
    if (flushScheduled)
        return;
    flushScheduled = true;
    std::weak_ptr<int> token = alive;
    Impl* self = this;
    RunLoop::main().performAfter(kFlushDelay, [token, self] {
        if (token.expired())
            return;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->flushScheduled = false;
        if (self->dirty)
            self->flushLocked();
    });
}

Value UserDefaults::Impl::lookupLocked(const std::string& key) const {
    if (auto it = store.find(key); it != store.end())
        return *it;
    if (auto it = registered.find(key); it != registered.end())
        return *it;
    return nullptr;
}

namespace {

std::mutex& standardMutex() {
    static std::mutex m;
    return m;
}

std::unique_ptr<UserDefaults>& standardSlot() {
    static std::unique_ptr<UserDefaults> slot;
    return slot;
}

void flushStandardAtExit() {
    UserDefaults::resetStandardUserDefaults();
}

} // namespace

UserDefaults& UserDefaults::standardUserDefaults() {
    static std::once_flag exitHook;
    std::lock_guard<std::mutex> lock(standardMutex());
    auto& slot = standardSlot();
    if (!slot) {
        slot = std::make_unique<UserDefaults>(Paths::preferences() + "/" + kFileName);
        // Nothing written may be lost on a clean exit, even if no one calls synchronize().
        std::call_once(exitHook, [] { std::atexit(flushStandardAtExit); });
    }
    return *slot;
}

void UserDefaults::resetStandardUserDefaults() {
    std::unique_ptr<UserDefaults> old;
    {
        std::lock_guard<std::mutex> lock(standardMutex());
        old = std::move(standardSlot());
    }
    old.reset(); // flushes, outside the lock
}

UserDefaults::UserDefaults(std::string path) : impl_(std::make_unique<Impl>()) {
    impl_->path = std::move(path);
    impl_->load();
}

UserDefaults::~UserDefaults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->dirty)
        impl_->flushLocked();
    // Once per run, at its end: the copy catches up with the last save, so damage between runs
    // costs nothing. During the run each save's link keeps it one save behind, at no cost.
    if (!impl_->dirty && impl_->copyLags && impl_->known && identityOf(impl_->path) == impl_->known)
        if (const auto bytes = Plist::serialize(impl_->store))
            impl_->writeGoodCopy(*bytes);
}

const std::string& UserDefaults::path() const {
    return impl_->path;
}

Value UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->lookupLocked(key);
}

bool UserDefaults::hasKey(const std::string& key) const {
    return !objectForKey(key).is_null();
}

std::string UserDefaults::stringForKey(const std::string& key) const {
    const Value v = objectForKey(key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

long long UserDefaults::integerForKey(const std::string& key) const {
    const Value v = objectForKey(key);
    switch (v.type()) {
    case Value::value_t::boolean:
        return v.get<bool>() ? 1 : 0;
    case Value::value_t::number_integer:
        return v.get<int64_t>();
    case Value::value_t::number_unsigned:
        // Same bits, as the platform's integer of an unsigned number.
        return static_cast<long long>(v.get<uint64_t>());
    case Value::value_t::number_float:
        return integerFromDouble(v.get<double>());
    case Value::value_t::string:
        return integerFromString(v.get_ref<const std::string&>());
    default:
        return 0;
    }
}

double UserDefaults::doubleForKey(const std::string& key) const {
    const Value v = objectForKey(key);
    switch (v.type()) {
    case Value::value_t::boolean:
        return v.get<bool>() ? 1.0 : 0.0;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
        return v.get<double>();
    case Value::value_t::string:
        return doubleFromString(v.get_ref<const std::string&>());
    default:
        return 0.0;
    }
}

float UserDefaults::floatForKey(const std::string& key) const {
    return static_cast<float>(doubleForKey(key));
}

bool UserDefaults::boolForKey(const std::string& key) const {
    const Value v = objectForKey(key);
    switch (v.type()) {
    case Value::value_t::boolean:
        return v.get<bool>();
    case Value::value_t::number_integer:
        return v.get<int64_t>() != 0;
    case Value::value_t::number_unsigned:
        return v.get<uint64_t>() != 0;
    case Value::value_t::number_float:
        return v.get<double>() != 0.0;
    case Value::value_t::string:
        return boolFromString(v.get_ref<const std::string&>());
    default:
        return false;
    }
}

Value UserDefaults::arrayForKey(const std::string& key) const {
    Value v = objectForKey(key);
    return v.is_array() ? v : Value();
}

Value UserDefaults::dictionaryForKey(const std::string& key) const {
    Value v = objectForKey(key);
    return v.is_object() && !isDate(v) ? v : Value();
}

void UserDefaults::setObject(const std::string& key, const Value& value) {
    if (value.is_null()) {
        removeObjectForKey(key);
        return;
    }
    // Refuse what the file cannot hold now, rather than fail every later write of the store.
    Value probe = Value::object();
    probe[key] = value;
    if (!Plist::serialize(probe)) {
        logf("UserDefaults: not storing key '%s': the value is not a property-list value", key.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->store.find(key);
    if (it != impl_->store.end() && it->type() == value.type() && *it == value)
        return;
    impl_->store[key] = value;
    impl_->changedLocked();
}

void UserDefaults::setString(const std::string& key, const std::string& value) {
    setObject(key, Value(value));
}
void UserDefaults::setInteger(const std::string& key, long long value) {
    setObject(key, Value(static_cast<int64_t>(value)));
}
void UserDefaults::setUnsigned(const std::string& key, unsigned long long value) {
    setObject(key, Value(static_cast<uint64_t>(value)));
}
void UserDefaults::setFloat(const std::string& key, float value) {
    setObject(key, Value(static_cast<double>(value)));
}
void UserDefaults::setDouble(const std::string& key, double value) {
    setObject(key, Value(value));
}
void UserDefaults::setBool(const std::string& key, bool value) {
    setObject(key, Value(value));
}

void UserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->store.erase(key) > 0)
        impl_->changedLocked();
}

void UserDefaults::registerDefaults(const Value& dictionary) {
    if (!dictionary.is_object()) {
        log("UserDefaults: registerDefaults needs a dictionary; ignored");
        return;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto it = dictionary.begin(); it != dictionary.end(); ++it) {
        if (it.value().is_null())
            impl_->registered.erase(it.key());
        else
            impl_->registered[it.key()] = it.value();
    }
}

Value UserDefaults::dictionaryRepresentation() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Value all = impl_->registered;
    for (auto it = impl_->store.begin(); it != impl_->store.end(); ++it)
        all[it.key()] = it.value();
    return all;
}

bool UserDefaults::synchronize() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->dirty)
        return true;
    return impl_->flushLocked();
}

} // namespace plat
