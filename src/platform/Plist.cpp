#include "platform/Plist.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Value.h"
#include "platform/detail/PlistInternal.h"

// libplist 2.2 trusts its input and its callers more than we can afford to:
//  - its binary reader follows offsets and object references without enough checks, and its
//    tree functions (free, copy, write) recurse without a depth limit;
//  - its XML reader quietly turns bad text into values (<integer>abc</integer> is 0, a bad
//    <date> is 1970, bad base64 is empty data);
//  - its API has only unsigned integers, and it tells a negative 64-bit number from a large
//    unsigned one by an internal width we cannot set or read;
//  - its date API is 32-bit seconds since 2001 (years 1933 to 2069);
//  - its output functions do nothing unless the output pointer starts out null.
// So every input is checked here before libplist sees it, and the integer and date gaps are
// bridged through its XML text, which it does read and write at full range.
// The parts are listed in detail/PlistInternal.h.

namespace plat {
namespace {

constexpr const char* kDomain = "PlistErrorDomain";
enum ErrorCode : long { kReadFailed = 1, kCorrupt = 2, kUnsupportedValue = 3, kWriteFailed = 4 };

Error corrupt(const std::string& why) {
    return Error(kDomain, kCorrupt, "malformed property list: " + why);
}

} // namespace

std::optional<Value> Plist::parse(const std::string& bytes, Error* error) {
    if (bytes.empty()) {
        setError(error, corrupt("empty input"));
        return std::nullopt;
    }
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
        setError(error, corrupt("input of " + std::to_string(bytes.size()) + " bytes is too large"));
        return std::nullopt;
    }
    const auto size = static_cast<uint32_t>(bytes.size());
    std::string why;
    plist_t raw = nullptr;
    if (bytes.starts_with("bplist")) {
        if (!bytes.starts_with("bplist00")) {
            setError(error, corrupt("unsupported binary version '" + bytes.substr(0, 8) + "'"));
            return std::nullopt;
        }
        if (!plist::checkBinary(bytes, why)) {
            setError(error, corrupt(why));
            return std::nullopt;
        }
        plist_from_bin(bytes.data(), size, &raw);
    } else {
        if (!plist::checkXml(bytes, why)) {
            setError(error, corrupt(why));
            return std::nullopt;
        }
        // libplist refuses a byte-order mark, which other writers put in front of UTF-8 text.
        const size_t skip = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        plist_from_xml(bytes.data() + skip, size - static_cast<uint32_t>(skip), &raw);
    }
    plist::Node root(raw);
    if (!root) {
        setError(error, corrupt("libplist rejected the input"));
        return std::nullopt;
    }
    Value out;
    if (!plist::toValue(root.get(), out, why, 0)) {
        setError(error, corrupt(why));
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> Plist::serialize(const Value& value, Format format, Error* error) {
    std::string out, why;
    if (!plist::serializeChecked(value, format, out, why)) {
        logf("Plist: cannot serialize: %s", why.c_str());
        setError(error, Error(kDomain, kUnsupportedValue, "cannot serialize: " + why));
        return std::nullopt;
    }
    return out;
}

namespace {

// Beyond the depth a property list may have, the value is left as it is: it cannot be written
// anyway, and the walk must not run out of stack.
bool holdsValidText(const Value& value, unsigned depth) {
    if (value.is_string())
        return plist::validText(value.get_ref<const std::string&>());
    if (depth > plist::kMaxDepth)
        return true;
    if (value.is_array())
        return std::all_of(value.begin(), value.end(),
                           [&](const Value& item) { return holdsValidText(item, depth + 1); });
    if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it)
            if (!plist::validText(it.key()) || !holdsValidText(it.value(), depth + 1))
                return false;
    return true;
}

Value repairedValue(const Value& value, unsigned depth) {
    if (value.is_string())
        return plist::repairedUtf8(value.get_ref<const std::string&>());
    if (depth > plist::kMaxDepth)
        return value;
    if (value.is_array()) {
        Value out = Value::array();
        for (const Value& item : value)
            out.push_back(repairedValue(item, depth + 1));
        return out;
    }
    if (value.is_object()) {
        Value out = Value::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[plist::repairedUtf8(it.key())] = repairedValue(it.value(), depth + 1);
        return out;
    }
    return value;
}

} // namespace

std::string Plist::validText(std::string_view text) {
    return plist::validText(text) ? std::string(text) : plist::repairedUtf8(text);
}

Value Plist::withValidText(const Value& value) {
    return holdsValidText(value, 0) ? value : repairedValue(value, 0);
}

std::optional<Value> Plist::readFile(const std::string& path, Error* error) {
    std::string bytes, why;
    if (!Paths::readFile(path, bytes, &why)) {
        setError(error, Error(kDomain, kReadFailed, why));
        return std::nullopt;
    }
    Error parseError;
    auto value = parse(bytes, &parseError);
    if (!value) {
        parseError.userInfo[Error::kLocalizedDescriptionKey] =
            "'" + path + "': " + parseError.localizedDescription();
        parseError.userInfo["NSFilePath"] = path;
        setError(error, std::move(parseError));
    }
    return value;
}

bool Plist::writeFile(const std::string& path, const Value& value, Format format, Error* error) {
    std::string bytes, why;
    if (!plist::serializeChecked(value, format, bytes, why)) {
        setError(error, Error(kDomain, kUnsupportedValue, "cannot write '" + path + "': " + why));
        return false;
    }
    if (!Paths::writeFileAtomically(path, bytes, &why)) {
        setError(error, Error(kDomain, kWriteFailed, why));
        return false;
    }
    return true;
}

} // namespace plat
