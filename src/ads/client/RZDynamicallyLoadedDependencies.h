#pragma once
// Optional system libraries, opened at run time by path and searched by symbol name, so a host
// without them still runs the client: a library or symbol that is missing answers null and the
// caller goes without it. Opened libraries and found symbols are cached for the process (never
// closed); misses are not, so a later request tries again. Any thread (one re-entrant lock).
//
// The client's framework names map to their file under the platform's framework folder; on
// Linux none of those frameworks exists, so every framework look-up answers "missing" (with
// the info line below each time) and the callers' fallbacks apply.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ads {

class RZDynamicallyLoadedDependencies {
public:
    static constexpr const char* kLoadedLog = "Dynamically loaded library at %s";
    static constexpr const char* kFailedLog = "Failed to load library at %s";

    static RZDynamicallyLoadedDependencies& shared();

    static void* loadClass(const std::string& className, const std::string& framework);
    static void* loadSymbol(const std::string& symbol, const std::string& framework);
    // The text a string constant holds (a `const char*` at the symbol's address), or nullopt.
    static std::optional<std::string> loadStringConstant(const std::string& constant, const std::string& framework);
    static std::string buildFrameworkPath(const std::string& framework);

    void* loadSymbolAt(const std::string& libraryPath, const std::string& symbolName);
    void* openLibrary(const std::string& libraryPath);

    size_t libraryCount() const;
    size_t symbolCount() const;
    // Tests: forget every cached entry (libraries stay open, as they would for the process).
    void resetForTesting();

private:
    RZDynamicallyLoadedDependencies() = default;
    mutable std::recursive_mutex lock_;
    std::map<std::string, void*> libraryMap;
    std::map<std::string, void*> symbolMap;
};

} // namespace ads
