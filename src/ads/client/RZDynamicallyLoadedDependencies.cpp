/*
 * Turns a framework name and a symbol name into an address. The static helpers build a path and go
 * through the shared instance, where loadSymbolAt tries its symbol cache, then gets a library
 * handle from openLibrary, and last asks dlsym. Both caches sit behind one lock, which must be
 * re-entrant because loadSymbolAt calls openLibrary while holding it.
 */
#include "ads/client/RZDynamicallyLoadedDependencies.h"

#include <dlfcn.h>

#include "ads/net/RZLog.h"

namespace ads {

RZDynamicallyLoadedDependencies& RZDynamicallyLoadedDependencies::shared() {
    // Allocated once and never deleted, so look-ups made while the process shuts down still find a
    // live object.
    static RZDynamicallyLoadedDependencies* instance = new RZDynamicallyLoadedDependencies();
    return *instance;
}

std::string RZDynamicallyLoadedDependencies::buildFrameworkPath(const std::string& framework) {
    return "/System/Library/Frameworks/" + framework + ".framework/" + framework;
}

void* RZDynamicallyLoadedDependencies::loadClass(const std::string& className, const std::string& framework) {
    // Objective-C class objects are exported under this prefix: class "Foo" is searched as
    // "OBJC_CLASS_$_Foo".
    return loadSymbol("OBJC_CLASS_$_" + className, framework);
}

void* RZDynamicallyLoadedDependencies::loadSymbol(const std::string& symbol, const std::string& framework) {
    return shared().loadSymbolAt(buildFrameworkPath(framework), symbol);
}

std::optional<std::string> RZDynamicallyLoadedDependencies::loadStringConstant(const std::string& constant,
                                                                               const std::string& framework) {
    void* address = loadSymbol(constant, framework);
    if (!address)
        return std::nullopt;
    // dlsym gives the address of the pointer variable, not of the characters, so one dereference
    // is needed to reach the text.
    const char* const* text = static_cast<const char* const*>(address);
    if (!*text)
        return std::nullopt;
    return std::string(*text);
}

void* RZDynamicallyLoadedDependencies::openLibrary(const std::string& libraryPath) {
    std::lock_guard lock(lock_);
    if (libraryPath.empty())
        return nullptr;
    if (auto it = libraryMap.find(libraryPath); it != libraryMap.end())
        return it->second;
    // Lazy binding leaves function references unresolved until their first call.
    void* handle = ::dlopen(libraryPath.c_str(), RTLD_LAZY);
    if (!handle) {
        RZLogInfo(kFailedLog, libraryPath.c_str());
        return nullptr;
    }
    RZLogInfo(kLoadedLog, libraryPath.c_str());
    libraryMap[libraryPath] = handle;
    return handle;
}

void* RZDynamicallyLoadedDependencies::loadSymbolAt(const std::string& libraryPath, const std::string& symbolName) {
    std::lock_guard lock(lock_);
    if (libraryPath.empty() || symbolName.empty())
        return nullptr;
    // The path is part of the key, so the same symbol name in two libraries gets two entries.
    const std::string key = libraryPath + ":" + symbolName;
    if (auto it = symbolMap.find(key); it != symbolMap.end())
        return it->second;
    void* handle = openLibrary(libraryPath);
    if (!handle)
        return nullptr;
    void* address = ::dlsym(handle, symbolName.c_str());
    if (address)
        symbolMap[key] = address;
    return address;
}

size_t RZDynamicallyLoadedDependencies::libraryCount() const {
    std::lock_guard lock(lock_);
    return libraryMap.size();
}

size_t RZDynamicallyLoadedDependencies::symbolCount() const {
    std::lock_guard lock(lock_);
    return symbolMap.size();
}

void RZDynamicallyLoadedDependencies::resetForTesting() {
    std::lock_guard lock(lock_);
    libraryMap.clear();
    symbolMap.clear();
}

} // namespace ads
