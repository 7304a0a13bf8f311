/*
 * Opens a library with dlopen on the first available() or symbol() call and answers both from the
 * stored handle.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <utility>

#include "platform/Log.h"

namespace plat {

SharedLibrary::SharedLibrary(std::string soname, std::string purpose)
    : soname_(std::move(soname)), purpose_(std::move(purpose)) {}

SharedLibrary::~SharedLibrary() = default;

void SharedLibrary::open() {
    // A failed load returns normally, so call_once counts it as done: it is neither retried nor
    // logged again, and later calls find a null handle.
    std::call_once(once_, [this] {
        // RTLD_LOCAL: its names never stand in for another library's in later look-ups.
        handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = ::dlerror();
            logf("%s: cannot load %s (%s)", purpose_.c_str(), soname_.c_str(), why ? why : "unknown error");
        }
    });
}

bool SharedLibrary::available() {
    open();
    return handle_ != nullptr;
}

void* SharedLibrary::symbol(const char* name) {
    open();
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

} // namespace plat
