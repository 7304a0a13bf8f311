#pragma once
// Decodes JSON bodies of the types application/json, text/json and text/javascript, optionally
// without the keys whose values are null. Bodies larger than kMaximumBodyBytes or nested deeper
// than kMaximumDepth are refused with an error before anything is parsed: no ad response comes
// near either limit, and a hostile body must not exhaust memory or the stack.
#include "ads/net/Roriziviva_NetHTTPResponseSerializer.h"

namespace ads {

// Reading options, numbered as the platform's JSON reader numbers them.
enum : unsigned {
    RZNetJSONReadingMutableContainers = 1u << 0,
    RZNetJSONReadingMutableLeaves = 1u << 1,
    RZNetJSONReadingAllowFragments = 1u << 2,
};

// Parse errors: the domain and code of the platform's JSON reader.
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr long NSPropertyListReadCorruptError = 3840;

class Roriziviva_NetJSONResponseSerializer : public Roriziviva_NetHTTPResponseSerializer {
public:
    static constexpr size_t kMaximumBodyBytes = 4u << 20;
    static constexpr int kMaximumDepth = 64;

    static std::shared_ptr<Roriziviva_NetJSONResponseSerializer> serializer();
    static std::shared_ptr<Roriziviva_NetJSONResponseSerializer>
    serializerWithReadingOptions(unsigned options);
    Roriziviva_NetJSONResponseSerializer();

    unsigned readingOptions() const { return readingOptions_; }
    void setReadingOptions(unsigned options) { readingOptions_ = options; }
    bool removesKeysWithNullValues() const { return removesKeysWithNullValues_; }
    void setRemovesKeysWithNullValues(bool on) { removesKeysWithNullValues_ = on; }

    // A plat::Value, or nothing for an empty (or single-space) body, a refused type or bad JSON.
    std::any responseObjectForResponse(const plat::net::URLResponse* response, const std::string& data,
                                       ResponseError* error) const override;
    std::shared_ptr<NetURLResponseSerialization> copy() const override;
    plat::Value encodeWithCoder() const override;
    void initWithCoder(const plat::Value& archive) override;

    // The platform JSON reader with its limits: nullopt and *error for anything it refuses.
    static std::optional<plat::Value> parseJSON(const std::string& data, unsigned options,
                                                plat::Error* error);

private:
    unsigned readingOptions_ = 0;
    bool removesKeysWithNullValues_ = false;
};

// Removes, recursively, every dictionary key whose value is null (nulls inside arrays stay).
plat::Value Roriziviva_NetRemoveNullValues(const plat::Value& object, unsigned readingOptions);

} // namespace ads
