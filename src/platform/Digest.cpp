/*
 * Wraps libcrypto's one-shot digests and zlib's running checksum behind calls that take whole byte
 * ranges, and turns raw bytes into text.
 */
#include "platform/Digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>

namespace plat {

namespace {
// N must be the digest length of `md`: another length throws rather than returning a padded or cut
// result.
template <size_t N> std::array<uint8_t, N> digest(const EVP_MD* md, std::string_view bytes) {
    std::array<uint8_t, N> out{};
    unsigned size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, md, nullptr) != 1 || size != N)
        throw std::runtime_error("digest failed"); // only when libcrypto itself is broken
    return out;
}
} // namespace

std::array<uint8_t, 20> Digest::sha1(std::string_view bytes) {
    return digest<20>(EVP_sha1(), bytes);
}

std::array<uint8_t, 16> Digest::md5(std::string_view bytes) {
    return digest<16>(EVP_md5(), bytes);
}

uint32_t Digest::crc32(std::string_view bytes, uint32_t crc) {
    uLong c = crc;
    const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
    size_t left = bytes.size();
    // Empty input skips the loop and returns `crc` unchanged. Passing the result for "a" along
    // with "b" gives the checksum of "ab".
    while (left > 0) { // zlib takes 32-bit lengths
        const uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        c = ::crc32(c, p, chunk);
        p += chunk;
        left -= chunk;
    }
    return static_cast<uint32_t>(c);
}

std::string Digest::hex(const uint8_t* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        // High half first: 0xAF becomes "af".
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return out;
}

} // namespace plat
