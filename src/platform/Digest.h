#pragma once
// Digests and checksums of bytes: SHA-1 and MD5 (OpenSSL's libcrypto) and CRC-32 (zlib), with
// lower-case hexadecimal text. Any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

class Digest {
public:
    static std::array<uint8_t, 20> sha1(std::string_view bytes);
    static std::array<uint8_t, 16> md5(std::string_view bytes);
    static uint32_t crc32(std::string_view bytes, uint32_t crc = 0); // continues `crc`
    static std::string hex(const uint8_t* bytes, size_t size);
    template <size_t N> static std::string hex(const std::array<uint8_t, N>& bytes) {
        return hex(bytes.data(), N);
    }
    static std::string hex(std::string_view bytes) {
        return hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
};

} // namespace plat
