#include "analytics/upload/ReduvoCookieChunk.h"

#include "analytics/Exception.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/Utf8.h"

namespace analytics {

namespace {
constexpr int16_t kCookieChunkType = 286;
}

bool ReduvoCookieChunk::read(std::string_view body, const Cookie& cookie) {
    using P = ReduvoProtocolData;
    const int16_t type = P::getInt16FromData(body, 0);
    P::getInt32FromData(body, 2);
    if (type != kCookieChunkType) {
        ReduvoUtil::log(2, "%s: Got unexpected chunk typd %x", "-[ReduvoDataSender parseResponse:]",
                        unsigned(uint16_t(type)));
        return false;
    }
    P::getInt16FromData(body, 6);
    const int16_t count = P::getInt16FromData(body, 8);
    size_t at = 10;
    int read = 0;
    while (read < count && at < body.size()) {
        const size_t keyLength = uint16_t(P::getInt16FromData(body, int32_t(at)));
        at += 2;
        if (at + keyLength > body.size())
            throw Exception(ReduvoProtocolData::kMalformedDataException, "cookie key beyond the body");
        const std::string key(body.substr(at, keyLength));
        // Cookie names are text: bytes that are not UTF-8, or a NUL, could not be kept (the
        // archive's keys are strings) and sent back as they came, so they end the chunk like any
        // other fault in it.
        if (!utf8::isValid(key) || key.find('\0') != std::string::npos)
            throw Exception(ReduvoProtocolData::kMalformedDataException, "cookie key is not text");
        at += keyLength;
        const size_t valueLength = uint16_t(P::getInt16FromData(body, int32_t(at)));
        at += 2;
        if (at + valueLength > body.size())
            throw Exception(ReduvoProtocolData::kMalformedDataException, "cookie value beyond the body");
        const std::string value(body.substr(at, valueLength));
        at += valueLength;
        cookie(key, value);
        ++read;
    }
    if (read < count)
        ReduvoUtil::log(2, "%s: Unable to read all cookies from response, number read %d",
                        "-[ReduvoDataSender parseCookies:]", read);
    P::getInt16FromData(body, int32_t(at));
    return true;
}

} // namespace analytics
