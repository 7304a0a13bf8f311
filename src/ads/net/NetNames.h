#pragma once
// Reverse-domain names of the HTTP client layer. Every notification, queue, lock, error domain
// and user-info key of the layer is this one prefix followed by the fixed suffix its class
// gives, so that the whole client shares one namespace of names.
#include <string>
#include <string_view>

namespace ads {

inline constexpr std::string_view RZNetReverseDomainPrefix = "com.roriziviva";

inline std::string RZNetName(std::string_view suffix) {
    return std::string(RZNetReverseDomainPrefix).append(suffix);
}

} // namespace ads
