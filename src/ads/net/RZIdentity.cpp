/*
 * Reads the advertising and vendor identifiers from the device and turns them into one base64 text
 * of indented JSON. The advertising identifier and the tracking switch are asked for only after an
 * availability test on a process-wide atomic flag; the vendor identifier skips that test. The JSON
 * writer calls itself for nested values, and its spacing goes into the encoded bytes, so a change
 * of layout changes the identity text too.
 */
#include "ads/net/RZIdentity.h"

#include <openssl/evp.h>

#include <atomic>

#include "ads/net/RZLog.h"
#include "platform/Device.h"
#include "platform/Value.h"

namespace ads {

namespace {
std::atomic<bool> adSupportAvailable{true};

void describe(const plat::Value& v, int indent, std::string& out) {
    const std::string pad(static_cast<size_t>(indent) * 2, ' ');
    const std::string inner(static_cast<size_t>(indent + 1) * 2, ' ');
    // An empty object or array falls through to the last branch and comes out as {} or [], without
    // line breaks.
    if (v.is_object() && !v.empty()) {
        out += "{\n";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out += ",\n";
            first = false;
            out += inner + plat::Value(it.key()).dump() + " : ";
            describe(it.value(), indent + 1, out);
        }
        out += "\n" + pad + "}";
    } else if (v.is_array() && !v.empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& item : v) {
            if (!first)
                out += ",\n";
            first = false;
            out += inner;
            describe(item, indent + 1, out);
        }
        out += "\n" + pad + "]";
    } else {
        // Bytes that are not valid UTF-8 are replaced here, where strict handling would throw.
        out += v.dump(-1, ' ', false, plat::Value::error_handler_t::replace);
    }
}
} // namespace

std::string prettyJSONDescription(const plat::Value& value) {
    std::string out;
    describe(value, 0, out);
    return out;
}

std::string base64Encode(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 4 bytes need 4 * 2 + 1 = 9, and the resize below cuts that to 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string RZIdentity::hexIdentifier() {
    return combinedIdentifier();
}

std::string RZIdentity::combinedIdentifier() {
    const auto ifa = rzUniqueIdentifierForAdvertising();
    const auto ifv = rzVendorSpecificIdentifier();
    plat::Value identity = plat::Value::object();
    // A missing identifier stays in as null, so both keys are present either way.
    identity["ifa"] = ifa ? plat::Value(*ifa) : plat::Value();
    identity["ifv"] = ifv ? plat::Value(*ifv) : plat::Value();
    return base64Encode(prettyJSONDescription(identity));
}

bool RZIdentity::getASIdentifierManagerClass() {
    const bool available = adSupportAvailable.load();
    if (!available && plat::Device::compareVersions(plat::Device::systemVersion(), "6.0") >= 0)
        RZLogWarn(kAdSupportWarning, kAdSupportHelpAddress);
    return available;
}

std::optional<std::string> RZIdentity::rzUniqueIdentifierForAdvertising() {
    if (!getASIdentifierManagerClass())
        return std::nullopt;
    return plat::Device::advertisingIdentifier();
}

std::optional<std::string> RZIdentity::rzVendorSpecificIdentifier() {
    return plat::Device::identifierForVendor();
}

bool RZIdentity::advertisingTrackingEnabled() {
    // Without the service, tracking counts as enabled.
    if (!getASIdentifierManagerClass())
        return true;
    return plat::Device::isAdvertisingTrackingEnabled();
}

void RZIdentity::setAdSupportAvailableForTesting(bool available) {
    adSupportAvailable = available;
}

} // namespace ads
