#pragma once
// The application's read-only resources: the built assets folder next to the executable (or
// PINGPONG_BUNDLE). Resources are found by name and type, localized strings come from
// "<table>.strings" files (a missing key returns the key), property lists are parsed on load.
#include <memory>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {

class Bundle {
public:
    static Bundle& mainBundle();
    explicit Bundle(std::string resourcePath);
    ~Bundle();

    const std::string& resourcePath() const;
    // Full path of "<name>.<type>" (type may be empty or already part of name), searched in the
    // folder, then its subfolders but those that are bundles of their own (an Info.plist in
    // them); "" when missing.
    std::string pathForResource(const std::string& name, const std::string& type) const;
    // Localized string for `key` from table "Localizable" (or `table`); the key itself when
    // missing.
    std::string localizedString(const std::string& key, const std::string& table = "") const;
    // A property list resource, or null Value (with a log line) when missing or corrupt.
    Value propertyList(const std::string& name) const;
    std::string bundleIdentifier() const; // from Info.plist "CFBundleIdentifier"
    std::string version() const;          // "CFBundleShortVersionString"
    Value objectForInfoDictionaryKey(const std::string& key) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
