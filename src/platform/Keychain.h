#pragma once
// Secrets that outlive the application's folders: items of bytes keyed by service and account,
// kept in one property list (mode 0600) in Paths::keychain(), written atomically on every
// change. A store file that is no store, or is larger than any store of identifiers and tokens
// grows (it is then not read at all), is moved aside (never overwritten) and reported. One that
// cannot be read just now (any failing call) stays as it is and is never written over: each call
// answers IO until it reads, and the failure is said once. Any thread.
#include <optional>
#include <string>

#include "platform/Error.h"

namespace plat {

class Keychain {
public:
    static constexpr const char* kErrorDomain = "NSOSStatusErrorDomain";
    enum Status : long { ItemNotFound = -25300, DuplicateItem = -25299, IO = -36, Param = -50 };
    static constexpr long long kMaxStoreBytes = 1 << 20;

    // nullopt with ItemNotFound when there is no such item.
    static std::optional<std::string> get(const std::string& service, const std::string& account,
                                          Error* error = nullptr);
    static bool set(const std::string& service, const std::string& account, const std::string& bytes,
                    Error* error = nullptr); // adds or replaces
    static bool remove(const std::string& service, const std::string& account, Error* error = nullptr);
    static std::string storePath();
};

} // namespace plat
