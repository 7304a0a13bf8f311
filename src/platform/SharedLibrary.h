#pragma once
// A system library opened at its first use instead of at the process's start. Libraries that
// only a rare path needs (video, XML replies, transliteration) would otherwise be mapped and
// relocated, with everything they pull in, before the first frame; opened here, a start that
// never reaches them pays nothing. Declare one per library as a function-local static and ask it
// for its functions where they are called. Any thread: the first call opens the library once.
#include <mutex>
#include <string>

namespace plat {

class SharedLibrary {
public:
    // `soname` is the library's runtime name (e.g. "libxml2.so.2"); `purpose` names what would
    // be missing, for the one log line written when the library does not open.
    SharedLibrary(std::string soname, std::string purpose);
    ~SharedLibrary(); // the library stays loaded: its code may still run on other threads
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool available();
    // The address of `name` in the library or in what it pulls in; nullptr when the library did
    // not open or lacks the name.
    void* symbol(const char* name);
    // The same, typed: function<decltype(xmlSAXUserParseMemory)>("xmlSAXUserParseMemory").
    template <class F> F* function(const char* name) { return reinterpret_cast<F*>(symbol(name)); }

private:
    void open();

    std::string soname_, purpose_;
    std::once_flag once_;
    void* handle_ = nullptr;
};

} // namespace plat
