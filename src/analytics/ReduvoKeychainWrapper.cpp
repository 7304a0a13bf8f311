/*
 * Stores strings and archived values in the keychain under a service named after the app, and
 * notes each new item's accessibility under a second service with the same key. Reads go through
 * dataForKey; writes go through add, which passes an existing item to updateValueData.
 */
#include "analytics/ReduvoKeychainWrapper.h"

#include "platform/Bundle.h"
#include "platform/Keychain.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {
namespace {

// These texts are stored and compared on reading, so changing the device-only one would make
// existing records read back as WhenUnlocked.
constexpr const char* kWhenUnlocked = "WhenUnlocked";
constexpr const char* kAlwaysThisDeviceOnly = "AlwaysThisDeviceOnly";

const char* accessibilityName(ReduvoKeychainWrapper::Accessibility a) {
    return a == ReduvoKeychainWrapper::Accessibility::AlwaysThisDeviceOnly ? kAlwaysThisDeviceOnly
                                                                           : kWhenUnlocked;
}

} // namespace

std::optional<ReduvoKeychainWrapper>
ReduvoKeychainWrapper::keychainWrapperWithIdentifier(const std::string& suffix) {
    if (suffix.empty())
        return std::nullopt;
    // Joined without a separator: "com.example.app" and ".login" give "com.example.app.login", so
    // the suffix brings its own dot.
    return ReduvoKeychainWrapper(plat::Bundle::mainBundle().bundleIdentifier() + suffix);
}

std::optional<std::string> ReduvoKeychainWrapper::dataForKey(const std::string& key, bool* unreadable) const {
    // Reset first, so an empty key reports false and not the caller's old value.
    if (unreadable)
        *unreadable = false;
    if (key.empty())
        return std::nullopt;
    plat::Error error;
    auto data = plat::Keychain::get(identifier_, key, &error);
    // Tells a missing item (false) from one the keychain failed to return (true); both give
    // nullopt.
    if (!data && unreadable)
        *unreadable = error.code != plat::Keychain::ItemNotFound;
    return data;
}

std::optional<std::string> ReduvoKeychainWrapper::stringForKey(const std::string& key,
                                                               bool* unreadable) const {
    return dataForKey(key, unreadable);
}

std::optional<plat::Value> ReduvoKeychainWrapper::objectForKey(const std::string& key,
                                                               bool* unreadable) const {
    // The flag covers the keychain read only: it stays false when data was read but does not
    // unarchive.
    const auto data = dataForKey(key, unreadable);
    if (!data)
        return std::nullopt;
    return plat::KeyedUnarchiver::unarchiveObjectWithData(*data);
}

std::optional<ReduvoKeychainWrapper::Accessibility>
ReduvoKeychainWrapper::accessibilityForKey(const std::string& key) const {
    // The item decides, so a record left without its item still gives nullopt.
    if (!dataForKey(key))
        return std::nullopt;
    // An item without a record of its own (written before records were kept) counts as the
    // default, readable when unlocked.
    const auto stored = plat::Keychain::get(accessibilityService(), key);
    return stored && *stored == kAlwaysThisDeviceOnly ? Accessibility::AlwaysThisDeviceOnly
                                                      : Accessibility::WhenUnlocked;
}

bool ReduvoKeychainWrapper::add(const std::string& data, const std::string& key,
                                Accessibility accessibility) {
    if (key.empty())
        return false;
    // An existing item keeps its accessibility: only its value changes.
    if (dataForKey(key))
        return updateValueData(data, key);
    // Record before value: if the second write fails, the leftover record is ignored by
    // accessibilityForKey and overwritten by the next add. The other order could leave a
    // device-only item that reads as WhenUnlocked.
    if (!plat::Keychain::set(accessibilityService(), key, accessibilityName(accessibility)))
        return false;
    return plat::Keychain::set(identifier_, key, data);
}

bool ReduvoKeychainWrapper::setData(const std::string& data, const std::string& key) {
    return add(data, key, Accessibility::WhenUnlocked);
}

bool ReduvoKeychainWrapper::setThisDeviceData(const std::string& data, const std::string& key) {
    return add(data, key, Accessibility::AlwaysThisDeviceOnly);
}

bool ReduvoKeychainWrapper::setString(const std::string& value, const std::string& key) {
    return setData(value, key);
}

bool ReduvoKeychainWrapper::setThisDeviceString(const std::string& value, const std::string& key) {
    return setThisDeviceData(value, key);
}

bool ReduvoKeychainWrapper::setObject(const plat::Value& object, const std::string& key) {
    if (object.is_null() || key.empty())
        return false;
    const auto archive = plat::KeyedArchiver::archivedData(object);
    // A failed archive returns false before any write, so the earlier value stays.
    return archive && setData(*archive, key);
}

// Changes an item that can be read and does not create one; its accessibility record is left
// alone.
bool ReduvoKeychainWrapper::updateValueData(const std::string& data, const std::string& key) {
    if (key.empty() || !dataForKey(key))
        return false;
    return plat::Keychain::set(identifier_, key, data);
}

void ReduvoKeychainWrapper::removeObjectForKey(const std::string& key) {
    if (key.empty())
        return;
    plat::Keychain::remove(identifier_, key);
    // With the record gone too, a later add can give the key a different accessibility.
    plat::Keychain::remove(accessibilityService(), key);
}

} // namespace analytics
