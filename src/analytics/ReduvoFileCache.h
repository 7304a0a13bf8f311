#pragma once
// Keyed-archived values kept in files of the agent folder, one file per prefix:
// "reduvoCache_<prefix>_<API key>_<agent version>.archive", or with an empty version for a file
// that outlives agent updates. One shared cache lives from the facade's start to its shutdown;
// its two strings are fixed when it is created. A prefix or API key that would lead the name out
// of the agent folder (a "/" or a NUL) names no file. Any thread.
#include <memory>
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace analytics {

class ReduvoFileCache {
public:
    static constexpr const char* kNameFormat = "%s/reduvoCache_%s_%s_%s.archive";

    // The first call creates the shared cache; later calls return it unchanged.
    static std::shared_ptr<ReduvoFileCache> createInstanceWithApiKey(const std::string& apiKey,
                                                                     const std::string& agentVersion);
    static std::shared_ptr<ReduvoFileCache> instance(); // null before creation
    static void cleanup();

    ReduvoFileCache(std::string apiKey, std::string agentVersion);

    const std::string& apiKey() const { return apiKey_; }
    const std::string& agentVersion() const { return agentVersion_; }

    // nullopt when the prefix or the API key cannot be part of a file name.
    std::optional<std::string> createFilePath(const std::string& prefix, bool forCurentAgentVersion) const;
    // The file's path, or nullopt (with a line at log level 2) when it could not be written.
    std::optional<std::string> save(const plat::Value& object, const std::string& prefix,
                                    bool forCurentAgentVersion = true) const;
    // The value, or nullopt when there is no file or it is not an archive (then it is deleted).
    std::optional<plat::Value> get(const std::string& prefix, bool forCurentAgentVersion = true) const;
    // True when a file was deleted.
    bool remove(const std::string& prefix, bool forCurentAgentVersion = true) const;

private:
    std::string apiKey_;
    std::string agentVersion_;
};

} // namespace analytics
