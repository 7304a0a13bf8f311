#pragma once
// Named objects (dictionaries that are valid JSON) kept as keyed-archive files in named folders
// of the caches folder. A file that cannot be unarchived is read as UTF-8 JSON text instead;
// one that is neither is deleted, so later loads see no file. Every failure is logged and
// reported only as nothing done or nullopt; failures of the disk (a folder or a file that cannot
// be made or written) at the error flag once for a run of them, which a write that holds ends. Stateless: the shared instance exists for the
// singleton contract only. Any thread; callers that need consistency lock themselves.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ValueFwd.h"

namespace ads {

class RZPersistenceStore {
public:
    static RZPersistenceStore& shared();

    // Stores `dictionary` when it is a valid JSON object; otherwise logs "Bad Dict" and keeps
    // whatever was stored before.
    static void persistDictionary(const plat::Value& dictionary, const std::string& directory,
                                  const std::string& name);
    static void persistObject(const plat::Value* object, const std::string& directory,
                              const std::string& name);
    // True when the file was written. A failed write leaves the earlier file as it was.
    static bool writeObjectToFile(const plat::Value* object, const std::string& directory,
                                  const std::string& name);
    // The file's path once its folder exists (the file itself is not made); nullopt when the
    // folder cannot be made or a name is not a plain path component.
    static std::optional<std::string> createFileInDirectory(const std::string& directory,
                                                            const std::string& name);
    // A file larger than kMaxFileBytes is not read, nor one that cannot be read as it stands (a
    // FIFO, a folder, a file no one may open): it is set aside, hidden, as ".<name>.set-aside" in
    // its folder (replacing an earlier one), with one log line, and nullopt comes back.
    // *readLater: the file could not be read just now (no descriptors, no memory, EINTR); it is
    // left as it is and may hold anything.
    static std::optional<plat::Value>
    loadObjectInDirectory(const std::string& directory, const std::string& name, bool* readLater = nullptr);
    static constexpr int64_t kMaxFileBytes = int64_t(16) << 20;
    static constexpr const char* kAsideSuffix = ".set-aside";
    // The named file, or the whole folder when `name` is nullopt.
    static void deleteFileInDirectory(const std::string& directory, const std::optional<std::string>& name);
    static void deleteDirectory(const std::string& directory);
    static std::string cachePathInDirectory(const std::string& directory,
                                            const std::optional<std::string>& name);
    static std::optional<std::vector<std::string>> namesOfFilesInDirectory(const std::string& directory);
    // Takes a full folder path: removes every entry larger than `limit` bytes.
    static void deleteItemsInDirectory(const std::string& folderPath, int64_t limit);

    // Dictionaries and arrays of strings, finite numbers, booleans and null.
    static bool isValidJSONObject(const plat::Value& value);

    RZPersistenceStore(const RZPersistenceStore&) = delete;
    RZPersistenceStore& operator=(const RZPersistenceStore&) = delete;

private:
    RZPersistenceStore() = default;
};

} // namespace ads
