/*
 * Stores plat::Value objects as archive files at directory/name below the caches folder and reads
 * them back. A write passes the name checks, makes the folder, archives in memory and then swaps
 * the file in whole. A load checks the names and that the file is there, reads it under a size
 * cap, unarchives it and falls back to JSON text. Nothing is cached or locked between calls, and a
 * load can itself delete a file or set it aside.
 */
#include "ads/net/RZPersistenceStore.h"

#include <cmath>

#include "ads/net/RZDiskFailureLog.h"
#include "ads/net/RZFileUtility.h"
#include "ads/net/RZLog.h"
#include "platform/Error.h"
#include "platform/FileManager.h"
#include "platform/KeyedArchiver.h"
#include "platform/Paths.h"
#include "platform/StoredFile.h"
#include "platform/Value.h"

namespace ads {

namespace {

// The replace handler matters: the dictionary being logged was just rejected and may hold broken
// UTF-8, on which the strict handler would throw.
std::string describeValue(const plat::Value& v) {
    return v.dump(1, '\t', false, plat::Value::error_handler_t::replace);
}

// Folder and file names are single path components: a name must not lead out of its folder.
bool isPlainComponent(const std::string& s) {
    // An embedded NUL is refused because C file calls would end the path there and reach another
    // file. "a/b" and ".." fail; ".hidden" passes.
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

bool validJSON(const plat::Value& v, unsigned depth) {
    // Bounds the recursion, and so the stack. The root is depth 0, so a value at depth 512 still
    // passes and one at 513 fails the whole tree.
    if (depth > 512)
        return false;
    if (plat::isDate(v) || v.is_binary())
        return false;
    // JSON has no spelling for NaN or infinity.
    if (v.is_number_float())
        return std::isfinite(v.get<double>());
    if (v.is_array()) {
        for (const auto& item : v)
            if (!validJSON(item, depth + 1))
                return false;
        return true;
    }
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (!validJSON(it.value(), depth + 1))
                return false;
        return true;
    }
    return true; // strings, numbers, booleans, null
}

bool validUTF8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length: 0xE2 >> 4 is 14, so 3 bytes. A stray
        // continuation byte such as 0x80 matches no pattern and gets 0, which is refused below.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Also catches a sequence cut off by the end of the text, before the loop below could read
        // past it.
        if (n == 0 || i + n > s.size())
            return false;
        // Continuation bytes have the form 10xxxxxx, so the top two bits must equal 2; E2 82 AC
        // passes.
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += n;
    }
    return true;
}

} // namespace

RZPersistenceStore& RZPersistenceStore::shared() {
    // Initialised once even when threads race here, and not destroyed at exit, so code running
    // during shutdown can still use it.
    static auto* const store = new RZPersistenceStore(); // lives as long as the process
    return *store;
}

bool RZPersistenceStore::isValidJSONObject(const plat::Value& value) {
    // validJSON accepts bare strings, numbers and null as members; the root has to be a container,
    // though an empty one will do.
    return (value.is_object() || value.is_array()) && validJSON(value, 0);
}

void RZPersistenceStore::persistDictionary(const plat::Value& dictionary, const std::string& directory,
                                           const std::string& name) {
    // The object test is needed besides the validity test, which lets arrays through as well.
    if (!dictionary.is_object() || !isValidJSONObject(dictionary)) {
        RZLogError("RZPersistenceStore Error: Dictionary is not a valid JSON object. \n Bad Dict: %s",
                   describeValue(dictionary).c_str());
        return;
    }
    writeObjectToFile(&dictionary, directory, name);
}

void RZPersistenceStore::persistObject(const plat::Value* object, const std::string& directory,
                                       const std::string& name) {
    // No JSON check here, unlike persistDictionary: what can be stored is up to the archiver. The
    // result is dropped, since failures are logged on the way.
    writeObjectToFile(object, directory, name);
}

// Joins the parts without checking them, so callers test the names first. Without a name the
// result is the folder itself.
std::string RZPersistenceStore::cachePathInDirectory(const std::string& directory,
                                                     const std::optional<std::string>& name) {
    std::string path = plat::Paths::caches() + "/" + directory;
    if (name)
        path += "/" + *name;
    return path;
}

std::optional<std::string> RZPersistenceStore::createFileInDirectory(const std::string& directory,
                                                                     const std::string& name) {
    // Checked before anything is created, so a bad name leaves no folder behind.
    if (!isPlainComponent(directory) || !isPlainComponent(name)) {
        RZLogError("RZPersistenceStore Error: '%s' / '%s' is not a plain file name.", directory.c_str(),
                   name.c_str());
        return std::nullopt;
    }
    const std::string folder = cachePathInDirectory(directory, std::nullopt);
    plat::Error error;
    if (!plat::FileManager::createDirectory(folder, true, &error)) {
        RZLogDiskFailure("Error %s \n Could not create directory path. \n Directory: %s ",
                         error.localizedDescription().c_str(), directory.c_str());
        return std::nullopt;
    }
    return cachePathInDirectory(directory, name);
}

bool RZPersistenceStore::writeObjectToFile(const plat::Value* object, const std::string& directory,
                                           const std::string& name) {
    if (!object || directory.empty() || name.empty()) {
        RZLogError("RZPersistenceStore Error: Missing paramters for write operation.");
        return false;
    }
    auto path = createFileInDirectory(directory, name);
    if (!path)
        return false;
    plat::Error error;
    // Archived fully in memory before the file is touched, so a value that cannot be archived
    // leaves the earlier file alone. The folder may already have been made by then.
    const auto bytes = plat::KeyedArchiver::archivedData(*object, &error);
    if (!bytes) {
        RZLogError("Error %s \n Could not write to file path. \n Directory: %s Filename: %s",
                   error.localizedDescription().c_str(), directory.c_str(), name.c_str());
        return false;
    }
    // The write is atomic: when it fails, the earlier file is still whole, and it stays.
    std::string why;
    if (!plat::Paths::writeFileAtomically(*path, *bytes, &why)) {
        RZLogDiskFailure("Error %s \n Could not write to file path. \n Directory: %s Filename: %s",
                         why.c_str(), directory.c_str(), name.c_str());
        return false;
    }
    // Reached only once the file is written; making the folder alone does not end a run of disk
    // failures.
    RZDiskWriteHeld();
    return true;
}

std::optional<plat::Value> RZPersistenceStore::loadObjectInDirectory(const std::string& directory,
                                                                     const std::string& name,
                                                                     bool* readLater) {
    // Cleared first, so that the early returns below do not leave the caller an old true.
    if (readLater)
        *readLater = false;
    if (!isPlainComponent(directory) || !isPlainComponent(name)) {
        RZLogError("RZPersistenceStore Error: '%s' / '%s' is not a plain file name.", directory.c_str(),
                   name.c_str());
        return std::nullopt;
    }
    const std::string path = cachePathInDirectory(directory, name);
    if (!plat::StoredFile::standsThere(path)) {
        RZLogInfo("RZPersistenceStore Error: %s from directory %s does not exist ", name.c_str(),
                  directory.c_str());
        return std::nullopt;
    }
    // The cap is 16 << 20, or 16777216 bytes. A file "cfg" would be set aside as ".cfg.set-aside"
    // in the same folder.
    auto bytes = RZFileUtility::contentsOfFileAtPath(
        path, kMaxFileBytes, cachePathInDirectory(directory, "." + name + kAsideSuffix), readLater);
    if (!bytes)
        return std::nullopt; // set aside (too large, or not readable at all: said so), gone, or later
    plat::Error error;
    auto object = plat::KeyedUnarchiver::unarchiveObjectWithData(*bytes, &error);
    if (object) {
        // An archived null counts as no object: the file goes, and the next load stops at the
        // existence check.
        if (object->is_null()) {
            plat::FileManager::removeItem(path);
            return std::nullopt;
        }
        return object;
    }
    RZLogError("RZPersistenceStore Error: Failed to unarchive file %s in directory %s ", name.c_str(),
               directory.c_str());
    if (!validUTF8(*bytes)) {
        RZLogError("RZPersistenceStore Error %s \n Failed to unserialize JSON file %s in directory %s ",
                   "the file is not UTF-8 text", name.c_str(), directory.c_str());
        plat::FileManager::removeItem(path);
        return std::nullopt;
    }
    // With exceptions off, bad text yields a discarded value instead of a throw. A bare 42 parses
    // but is refused, as only containers are accepted.
    auto parsed = plat::Value::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
        RZLogError(
            "RZPersistenceStore Error %s \n Failed to create JSON dictionary from file %s in directory %s ",
            "the text is not a JSON object or array", name.c_str(), directory.c_str());
        plat::FileManager::removeItem(path);
        return std::nullopt;
    }
    // The file stays as text, so each later load takes this same path, failed unarchiving and its
    // log line included, until a write replaces it.
    return parsed;
}

void RZPersistenceStore::deleteFileInDirectory(const std::string& directory,
                                               const std::optional<std::string>& name) {
    plat::Error error;
    // Guards more than the single file: an empty directory with no name would make the caches
    // folder itself the target.
    const bool plain = isPlainComponent(directory) && (!name || isPlainComponent(*name));
    // A refused name gets an error built here, so it is reported by the same log lines as a failed
    // removal.
    if (!plain)
        error = plat::Error(plat::FileManager::kErrorDomain, plat::FileManager::NoSuchFile,
                            "not a plain file name");
    if (plain && plat::FileManager::removeItem(cachePathInDirectory(directory, name), &error))
        return;
    if (name)
        RZLogError("RZPersistenceStore Error %s \n Failed to delete file %s from directory %s ",
                   error.localizedDescription().c_str(), name->c_str(), directory.c_str());
    else
        RZLogError("RZPersistenceStore Error %s \n Failed to delete directory %s ",
                   error.localizedDescription().c_str(), directory.c_str());
}

void RZPersistenceStore::deleteDirectory(const std::string& directory) {
    deleteFileInDirectory(directory, std::nullopt);
}

// nullopt means the listing failed or the name was refused, which callers can tell apart from a
// list without names.
std::optional<std::vector<std::string>>
RZPersistenceStore::namesOfFilesInDirectory(const std::string& directory) {
    plat::Error error;
    std::optional<std::vector<std::string>> names;
    if (isPlainComponent(directory))
        names = plat::FileManager::contentsOfDirectory(cachePathInDirectory(directory, std::nullopt), &error);
    else
        error = plat::Error(plat::FileManager::kErrorDomain, plat::FileManager::ReadNoSuchFile,
                            "not a plain file name");
    if (!names)
        RZLogError("RZPersistenceStore Error %s \n Failed to get names from directory %s ",
                   error.localizedDescription().c_str(), directory.c_str());
    return names;
}

// The path is used as given, with no caches prefix and no name check, unlike the methods that take
// a directory name. A folder that cannot be listed is passed over without a log line.
void RZPersistenceStore::deleteItemsInDirectory(const std::string& folderPath, int64_t limit) {
    auto entries = plat::FileManager::entriesOfDirectory(folderPath, false);
    if (!entries)
        return;
    // Each file is judged by its own size, not the folder's total, and the limit itself is
    // allowed: at 1000, a file of 1000 bytes stays and one of 1001 goes. Subfolders are kept.
    for (const auto& e : *entries)
        if (!e.isDirectory && e.size > limit)
            plat::FileManager::removeItem(e.path);
}

} // namespace ads
