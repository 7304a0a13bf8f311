#pragma once
// One file of the prefetch cache: where it lives (category folder and file name), where it
// comes from, whether it is on disk, how often its download failed, how urgent and how large and
// old it is. Dates are wall-clock seconds since 1970 on plat::Clock. Guarded by the prefetcher.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace ads {

class RZAdUnitFileData {
public:
    enum State : uint64_t { Needed = 0, Ready = 1, Downloading = 2, Unconfirmed = 3 };

    // A template's file element ("type", "name", "value"); the category argument overrides "type".
    static RZAdUnitFileData initWithResponse(const plat::Value& element);
    static RZAdUnitFileData initWithCategoryResponse(const plat::Value& entry, const std::string& category);
    static RZAdUnitFileData initWithExistingFile(const std::string& name, const std::string& type);

    std::string path() const; // category folder / ID
    void setSize();           // only while bytes is 0
    void setAgeToLastModified();
    void setAgeToNow();
    bool exists() const;
    bool failed() const { return failures > 1; }
    void downloadSuccess() {
        state = Ready;
        failures = 0;
    }
    void downloadFail() {
        state = Needed;
        ++failures;
    }

    std::string ID;
    std::string type;
    std::string folder;
    std::optional<std::string> URLString;
    uint64_t state = Needed;
    uint64_t failures = 0;
    int64_t priority = -4;
    uint64_t bytes = 0;
    double lastModified = 0;
};

// A name that the server chose for a file or folder in the cache: refused when it could reach
// outside its folder ("", ".", "..", a "/" in it) or holds a control byte (NUL to 0x1f, 0x7f).
bool RZIsSafeCacheName(const std::string& name);
// Sets a file's modification date (seconds since 1970); false when it cannot.
bool RZSetModificationDate(const std::string& path, double secondsSince1970);

} // namespace ads
