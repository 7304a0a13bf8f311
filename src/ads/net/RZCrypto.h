#pragma once
// SHA-1 digests and lower-case hexadecimal text, for request signatures, image cache file
// names and session ids. nullopt input stands for nil. Any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ads {

class RZCrypto {
public:
    static std::optional<std::array<uint8_t, 20>> SHA1WithData(const std::optional<std::string>& data);
    static std::optional<std::string> SHA1DataWithData(const std::optional<std::string>& data); // 20 bytes
    static std::string SHA1StringWithData(const std::optional<std::string>& data);              // "" for nil
    static std::optional<std::string> hexRepresentationOfData(const std::optional<std::string>& data);
};

} // namespace ads
