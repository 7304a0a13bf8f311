/*
 * Wraps the platform's digest and hex routines so that a missing input comes out as a missing or
 * empty result. The digest itself is computed in one method, and the other SHA-1 forms reshape its
 * answer.
 */
#include "ads/net/RZCrypto.h"

#include "platform/Digest.h"

namespace ads {

std::optional<std::array<uint8_t, 20>> RZCrypto::SHA1WithData(const std::optional<std::string>& data) {
    if (!data)
        return std::nullopt;
    return plat::Digest::sha1(*data);
}

std::optional<std::string> RZCrypto::SHA1DataWithData(const std::optional<std::string>& data) {
    auto digest = SHA1WithData(data);
    if (!digest)
        return std::nullopt;
    // Raw bytes, possibly with zeros among them: go by size(), not by c_str().
    return std::string(digest->begin(), digest->end());
}

std::string RZCrypto::SHA1StringWithData(const std::optional<std::string>& data) {
    auto digest = SHA1WithData(data);
    return digest ? plat::Digest::hex(*digest) : std::string();
}

std::optional<std::string> RZCrypto::hexRepresentationOfData(const std::optional<std::string>& data) {
    if (!data)
        return std::nullopt;
    return plat::Digest::hex(*data);
}

} // namespace ads
