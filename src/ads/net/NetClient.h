#pragma once
// What the whole HTTP client layer shares. Its reverse-domain names: every notification, queue,
// lock, error domain and user-info key of the layer is one prefix followed by the fixed suffix
// its class gives. And its precondition check: a required argument that is missing is a
// programming error, raised as std::invalid_argument "Invalid parameter not satisfying: <name>"
// after a log line.
#include <optional>
#include <string>
#include <string_view>

namespace ads {

inline constexpr std::string_view RZNetReverseDomainPrefix = "com.roriziviva";

inline std::string RZNetName(std::string_view suffix) {
    return std::string(RZNetReverseDomainPrefix).append(suffix);
}

// A file URL's path ("file:///a/b%20c" gives "/a/b c"; an absolute path is taken as it is);
// nullopt for anything else.
std::optional<std::string> RZNetFilePathFromURL(const std::string& url);

[[noreturn]] void RZNetParameterAssertionFailed(const char* condition);

#define RZNetParameterAssert(condition)                                                                      \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            ::ads::RZNetParameterAssertionFailed(#condition);                                                \
    } while (0)

} // namespace ads
