#include "platform/UserDefaults.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/KeptFile.h"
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
    explicit Impl(std::string path) : file(std::move(path), "UserDefaults", "preferences file") {}
    KeptFile file;
    mutable std::mutex mutex;
    Value store = Value::object();
    Value registered = Value::object();
    bool dirty = false;
    bool flushScheduled = false;
    int openBatches = 0; // while above 0, writes wait for the last batch's end
    // The file could not be read just now: until it is, the store holds only this run's changes
    // (the keys below), and nothing is written over the file.
    bool unread = false;
    std::set<std::string> changedWhileUnread;
    // Keys answered while the file was unread, not answered from the file since: what was
    // answered was a guess (a default), and a change made now may be made from it (the Cogs held
    // plus those earned), so it is refused until the key has been read.
    std::set<std::string> guessed;
    std::set<std::string> refusalsSaid; // keys whose refused change has been logged
    // A scheduled flush holds this weakly: a store destroyed before its flush runs is skipped.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    void load();
    bool readAgainLocked();
    bool flushLocked();
    void changedLocked(const std::string& key);
    bool madeFromGuessLocked(const std::string& key);
    Value lookupLocked(const std::string& key);
};

void UserDefaults::Impl::load() {
    Value value = Value::object();
    switch (file.load(&value)) {
    case KeptFile::Found::File:
        store = std::move(value);
        break;
    case KeptFile::Found::GoodCopy:
        store = std::move(value);
        // The main file again at once: the next start must not need the copy, nor find no file.
        dirty = true;
        flushLocked();
        break;
    case KeptFile::Found::Nothing:
        break;
    case KeptFile::Found::NotNow:
        unread = true;
        break;
    }
}

// Every use of a store whose file could not be read tries again: once it reads, what it holds
// is the store, with this run's changes laid over it. True when the file has been read.
bool UserDefaults::Impl::readAgainLocked() {
    if (!unread)
        return true;
    Value value = Value::object();
    const KeptFile::Found found = file.load(&value);
    if (found == KeptFile::Found::NotNow)
        return false;
    for (const std::string& key : changedWhileUnread) {
        if (auto it = store.find(key); it != store.end())
            value[key] = *it;
        else
            value.erase(key);
    }
    store = std::move(value);
    unread = false;
    if (found == KeptFile::Found::GoodCopy || !changedWhileUnread.empty())
        dirty = true;
    changedWhileUnread.clear();
    return true;
}

bool UserDefaults::Impl::flushLocked() {
    if (openBatches > 0)
        return true;   // still dirty: the batch's end writes it
    readAgainLocked(); // still unread: the save below refuses, and says so
    if (!file.save(store))
        return false; // still dirty: the next change or synchronize() tries again
    dirty = false;
    return true;
}

void UserDefaults::Impl::changedLocked(const std::string& key) {
    if (unread)
        changedWhileUnread.insert(key);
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

// True (logged once per key) when a change of `key` would be made from a value answered while
// the file was unread: it is refused, and its setter (and the batch it is made in) answers false.
bool UserDefaults::Impl::madeFromGuessLocked(const std::string& key) {
    if (!guessed.contains(key))
        return false;
    if (refusalsSaid.insert(key).second)
        logf("UserDefaults: a change of '%s' is not kept: it may be made from a value answered while '%s' "
             "could not be read",
             key.c_str(), file.path().c_str());
    return true;
}

Value UserDefaults::Impl::lookupLocked(const std::string& key) {
    readAgainLocked();
    if (!unread)
        guessed.erase(key);
    if (auto it = store.find(key); it != store.end())
        return *it; // read, or this run's own
    if (unread)
        guessed.insert(key);
    if (auto it = registered.find(key); it != registered.end())
        return *it;
    return nullptr;
}

namespace {

// The innermost batch open on this thread, whichever store it is of.
thread_local UserDefaults::Batch* innermostBatch = nullptr;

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

UserDefaults::UserDefaults(std::string path) : impl_(std::make_unique<Impl>(std::move(path))) {
    impl_->load();
}

UserDefaults::~UserDefaults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->dirty)
        impl_->flushLocked();
    if (!impl_->dirty)
        impl_->file.close(impl_->store);
}

const std::string& UserDefaults::path() const {
    return impl_->file.path();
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

bool UserDefaults::refuse() {
    for (Batch* b = innermostBatch; b; b = b->outer_)
        if (&b->defaults_ == this)
            b->refused_ = true;
    return false;
}

bool UserDefaults::setObject(const std::string& key, const Value& value) {
    if (value.is_null())
        return removeObjectForKey(key);
    // Text that is not UTF-8 is kept with U+FFFD for its bad bytes; what the file cannot hold at
    // all (a null inside a list, a key that is not text) is refused now, rather than fail every
    // later write of the store.
    // The key is stored as it is: one that is not text cannot be, whatever the value.
    if (const Value repaired = Plist::withValidText(Value(key));
        repaired.get_ref<const std::string&>() != key) {
        logf("UserDefaults: not storing key '%s': the key is not UTF-8 text",
             repaired.get_ref<const std::string&>().c_str());
        return refuse();
    }
    Value probe = Value::object();
    probe[key] = Plist::withValidText(value);
    if (!Plist::serialize(probe)) {
        logf("UserDefaults: not storing key '%s': the value is not a property-list value", key.c_str());
        return refuse();
    }
    Value& stored = probe[key];
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->readAgainLocked();
    if (impl_->madeFromGuessLocked(key))
        return refuse();
    auto it = impl_->store.find(key);
    if (it != impl_->store.end() && it->type() == stored.type() && *it == stored)
        return true;
    impl_->store[key] = std::move(stored);
    impl_->changedLocked(key);
    return true;
}

bool UserDefaults::setString(const std::string& key, const std::string& value) {
    return setObject(key, Value(value));
}
bool UserDefaults::setInteger(const std::string& key, long long value) {
    return setObject(key, Value(static_cast<int64_t>(value)));
}
bool UserDefaults::setUnsigned(const std::string& key, unsigned long long value) {
    return setObject(key, Value(static_cast<uint64_t>(value)));
}
bool UserDefaults::setFloat(const std::string& key, float value) {
    return setObject(key, Value(static_cast<double>(value)));
}
bool UserDefaults::setDouble(const std::string& key, double value) {
    return setObject(key, Value(value));
}
bool UserDefaults::setBool(const std::string& key, bool value) {
    return setObject(key, Value(value));
}

bool UserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->readAgainLocked();
    if (impl_->madeFromGuessLocked(key))
        return refuse();
    // While the file is unread the key may be there: its removal is laid over it once read.
    if (impl_->store.erase(key) > 0 || impl_->unread)
        impl_->changedLocked(key);
    return true;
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
    impl_->readAgainLocked();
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

UserDefaults::Batch::Batch(UserDefaults& defaults) : defaults_(defaults), outer_(innermostBatch) {
    innermostBatch = this;
    std::lock_guard<std::mutex> lock(defaults_.impl_->mutex);
    ++defaults_.impl_->openBatches;
}

UserDefaults::Batch::~Batch() {
    innermostBatch = outer_;
    Impl& impl = *defaults_.impl_;
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (--impl.openBatches == 0 && impl.dirty)
        impl.flushLocked(); // a failure stays pending, as any save's does
}

} // namespace plat
