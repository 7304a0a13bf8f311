#pragma once
// Small values of the agent kept as items of the platform keychain (a 0600 store outside the
// game's folders): the user's opt-out flag, the first-launch date with its API key and the
// installation identifier. Every item lives in one service, the bundle identifier followed by a
// suffix, under the key as its account. An item remembers how it may be read (when the device
// is unlocked, or always but on this device only); updating its value keeps that. A wrapper
// holds nothing but its service name and may be made for each use, on any thread.
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace analytics {

class ReduvoKeychainWrapper {
public:
    enum class Accessibility { WhenUnlocked, AlwaysThisDeviceOnly };
    // The item keeping an item's accessibility lives in the service with this suffix appended.
    static constexpr const char* kAccessibilityServiceSuffix = "#accessibility";

    // nullopt for an empty suffix.
    static std::optional<ReduvoKeychainWrapper> keychainWrapperWithIdentifier(const std::string& suffix);

    const std::string& identifier() const { return identifier_; }

    // The value bytes, or nullopt when there is no item or the keychain cannot be read;
    // `unreadable`, when given, tells the second (a store that cannot be read just now) from the
    // first, so that no caller takes a keychain it cannot read for one without the item.
    std::optional<std::string> dataForKey(const std::string& key, bool* unreadable = nullptr) const;
    std::optional<std::string> stringForKey(const std::string& key, bool* unreadable = nullptr) const;
    // The keyed-unarchived value; nullopt when there is none or it is not an archive.
    std::optional<plat::Value> objectForKey(const std::string& key, bool* unreadable = nullptr) const;
    // nullopt when there is no such item.
    std::optional<Accessibility> accessibilityForKey(const std::string& key) const;

    // Adds the item, or replaces the value of an existing one (whose accessibility stays).
    // False for an empty key or when the keychain cannot be written.
    bool setData(const std::string& data, const std::string& key);
    bool setThisDeviceData(const std::string& data, const std::string& key);
    bool setString(const std::string& value, const std::string& key);
    bool setThisDeviceString(const std::string& value, const std::string& key);
    // The value's keyed archive; false for a null value.
    bool setObject(const plat::Value& object, const std::string& key);
    // Replaces the value of an existing item; false when there is none.
    bool updateValueData(const std::string& data, const std::string& key);
    void removeObjectForKey(const std::string& key);

private:
    explicit ReduvoKeychainWrapper(std::string identifier) : identifier_(std::move(identifier)) {}
    bool add(const std::string& data, const std::string& key, Accessibility accessibility);
    std::string accessibilityService() const { return identifier_ + kAccessibilityServiceSuffix; }

    std::string identifier_;
};

} // namespace analytics
