/*
 * Describes single cache files and keeps their records in step with the disk. Records come either
 * from a server entry, which starts as Needed with an address, or from a file already present,
 * which starts as Ready and takes its date and size from the disk. Questions about size, date and
 * existence go through RZCacheListing, and changing a date updates that listing too, so one step
 * sees its own changes.
 */
#include "ads/net/RZAdUnitFileData.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "ads/net/RZCacheListing.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "platform/Clock.h"
#include "platform/FileManager.h"
#include "platform/Value.h"

namespace ads {

namespace {

std::string stringOf(const plat::Value& dict, const char* key) {
    if (dict.is_object() && dict.contains(key) && dict[key].is_string())
        return dict[key].get<std::string>();
    return {};
}

// Trailing slashes go first, so "a/b/" gives "b". A lone "/" gives "", which RZIsSafeCacheName
// refuses.
std::string lastPathComponent(const std::string& name) {
    std::string trimmed = name;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

} // namespace

bool RZIsSafeCacheName(const std::string& name) {
    // No control byte either: a terminal acts on them, and a log line quoting one could pass
    // for another.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           std::none_of(name.begin(), name.end(), [](char c) {
               // Where char is signed, bytes from 0x80 up would be negative and count as below
               // 0x20, so names with UTF-8 letters would be refused without this cast.
               const auto byte = static_cast<unsigned char>(c);
               return byte < 0x20 || byte == 0x7f;
           });
}

bool RZSetModificationDate(const std::string& path, double secondsSince1970) {
    timespec times[2];
    // Rounding down keeps the nanoseconds non-negative, as utimensat requires, even before 1970:
    // -1.25 becomes -2 seconds plus 750000000 nanoseconds.
    double whole = std::floor(secondsSince1970);
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(whole);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((secondsSince1970 - whole) * 1e9);
    const bool set = ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    // Refreshes the entry in an open listing, which would otherwise go on giving the old date.
    if (set)
        RZCacheListing::noteWritten(path);
    return set;
}

RZAdUnitFileData RZAdUnitFileData::initWithResponse(const plat::Value& element) {
    return initWithCategoryResponse(element, stringOf(element, "type"));
}

RZAdUnitFileData RZAdUnitFileData::initWithCategoryResponse(const plat::Value& entry,
                                                            const std::string& category) {
    RZAdUnitFileData data;
    data.ID = lastPathComponent(stringOf(entry, "name"));
    data.type = data.folder = category;
    if (entry.is_object() && entry.contains("value") && entry["value"].is_string())
        data.URLString = entry["value"].get<std::string>();
    data.lastModified = plat::Clock::wallTime();
    return data;
}

// The current time is set first and stays if the file cannot be found; the state is Ready in
// either case, so the caller must know that the file is there.
RZAdUnitFileData RZAdUnitFileData::initWithExistingFile(const std::string& name, const std::string& type) {
    RZAdUnitFileData data;
    data.ID = name;
    data.type = data.folder = type;
    data.lastModified = plat::Clock::wallTime();
    data.state = Ready;
    data.setAgeToLastModified();
    data.setSize();
    return data;
}

std::string RZAdUnitFileData::path() const {
    return RZVideoPrefetcher::filePath(folder, ID);
}

void RZAdUnitFileData::setSize() {
    // Zero stands for a size not yet known, so an empty file is looked up again on every call.
    if (bytes != 0)
        return;
    if (auto file = RZCacheListing::find(path()))
        bytes = static_cast<uint64_t>(std::max<int64_t>(file->size, 0));
}

void RZAdUnitFileData::setAgeToLastModified() {
    if (auto file = RZCacheListing::find(path()))
        lastModified = file->modified;
}

// The record's date changes even when the file's date cannot be set.
void RZAdUnitFileData::setAgeToNow() {
    lastModified = plat::Clock::wallTime();
    RZSetModificationDate(path(), lastModified);
}

bool RZAdUnitFileData::exists() const {
    // The names are tested before the path is used, so an ID such as ".." never leads to a lookup.
    return RZIsSafeCacheName(ID) && RZIsSafeCacheName(folder) && RZCacheListing::exists(path());
}

} // namespace ads
