// libplist's nodes to and from Value. Its API has only unsigned integers and 32-bit dates, so
// integers and dates are read and made through its XML text, which holds them at full range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "platform/Value.h"
#include "platform/detail/PlistInternal.h"

namespace plat::plist {
namespace {

// The 11,323 days from 1970-01-01 to 2001-01-01, times 86,400. libplist counts from 2001, Value's
// dates from 1970.
constexpr double kSeconds1970To2001 = 978307200.0;
constexpr const char* kUidKey = "CF$UID";

// Serializes a copy of one node as XML: the one way to see what the API hides.
std::string nodeXml(plist_t node) {
    // The result is a whole XML document, not a bare element, so callers pick out the text with
    // elementText(). It is empty if libplist produced nothing.
    Node copy(plist_copy(node));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(copy.get(), &xml, &length);
    std::string out = xml ? std::string(xml, length) : std::string();
    if (xml)
        plist_to_xml_free(xml);
    return out;
}

// A node built from XML text, for the integers and dates the C API cannot make.
plist_t nodeFromXml(const std::string& element) {
    // The element is inserted without escaping, so it must already be valid markup; the callers
    // pass only digits or the output of isoDate(). The node stays null if libplist refuses the
    // text, and callers must test for that.
    const std::string xml = "<plist version=\"1.0\">" + element + "</plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    return node;
}

// Text between the first opening and the first closing tag: "-5" from <integer>-5</integer>. A
// missing tag gives an empty string.
std::string elementText(const std::string& xml, const char* tag) {
    const std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
    const size_t b = xml.find(open);
    const size_t e = xml.find(close);
    if (b == std::string::npos || e == std::string::npos || e < b)
        return {};
    return xml.substr(b + open.size(), e - b - open.size());
}

// Used in both directions, for values and for dictionary keys. NUL needs its own test because it
// is legal UTF-8, yet strings go to libplist as C strings, where "a\0b" would be cut to "a".
bool stringOk(const std::string& s, std::string& why) {
    if (s.find('\0') != std::string::npos) {
        why = "string with a NUL character";
        return false;
    }
    if (!validUtf8(s)) {
        why = "string that is not valid UTF-8";
        return false;
    }
    return true;
}

} // namespace

// Converts a node and, by recursion, its children. On failure `why` is set and `out` may hold a
// half-filled container, so callers must discard it.
bool toValue(plist_t node, Value& out, std::string& why, unsigned depth) {
    if (depth > kMaxDepth) {
        why = "nested deeper than " + std::to_string(kMaxDepth);
        return false;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out = b != 0;
        return true;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Up to the signed maximum the number is unambiguous. Above it the same 64 bits may mean
        // two things: 18446744073709551611 is also -5, and only the minus sign in the XML text
        // tells them apart.
        if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out = v;
        } else if (elementText(nodeXml(node), "integer").starts_with("-")) {
            out = static_cast<int64_t>(v); // stored as a signed 64-bit number
        } else {
            out = v; // stored as an unsigned number beyond the signed range
        }
        return true;
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        out = v;
        return true;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* p = plist_get_string_ptr(node, &length);
        std::string s = p ? std::string(p, length) : std::string();
        if (!stringOk(s, why))
            return false; // what we read must be writable again
        out = std::move(s);
        return true;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        if (sec == std::numeric_limits<int32_t>::min() || sec == std::numeric_limits<int32_t>::max()) {
            // Beyond the API's 32-bit range: read the date as text (whole seconds).
            double t = 0;
            if (!parseIsoDate(elementText(nodeXml(node), "date"), t)) {
                why = "unreadable date";
                return false;
            }
            out = makeDate(t);
        } else {
            // libplist hands back the microseconds as a magnitude, signed like the seconds (so
            // a date less than a second before 2001 reads as after it).
            const double fraction = static_cast<double>(std::abs(usec)) / 1e6;
            // Seconds -5 with 250,000 microseconds mean -5.25 from 2001, which becomes
            // 978307194.75 from 1970.
            out = makeDate(static_cast<double>(sec) + (sec < 0 ? -fraction : fraction) + kSeconds1970To2001);
        }
        return true;
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        out = makeData(p, p ? static_cast<size_t>(length) : 0);
        return true;
    }
    case PLIST_ARRAY: {
        out = Value::array();
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            Value item;
            if (!toValue(plist_array_get_item(node, i), item, why, depth + 1))
                return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    case PLIST_DICT: {
        out = Value::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it)
            return true;
        bool ok = true;
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // A null value marks the end of the iteration. The key is a copy that libplist hands
            // over, so it is freed on each path.
            if (!value) {
                std::free(key);
                break;
            }
            std::string k = key ? key : "";
            std::free(key);
            Value v;
            if (!stringOk(k, why)) {
                why = "dictionary key: " + why;
                ok = false;
                // Leaves the loop instead of returning, so that the iterator is freed below.
                break;
            }
            if (!toValue(value, v, why, depth + 1)) {
                ok = false;
                break;
            }
            out[k] = std::move(v);
        }
        std::free(it);
        return ok;
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        out = Value::object();
        // Stored as an unsigned number, which isUid() requires when the value is written back.
        out[kUidKey] = v;
        return true;
    }
    default:
        why = "node of unknown type";
        return false;
    }
}

namespace {

// Exactly one entry, and an unsigned one. With a second key or a signed number, the object is
// written as an ordinary dictionary.
bool isUid(const Value& v) {
    if (!v.is_object() || v.size() != 1)
        return false;
    auto it = v.find(kUidKey);
    return it != v.end() && it->is_number_unsigned();
}

plist_t dateNode(double secondsSince1970, std::string& why) {
    if (!std::isfinite(secondsSince1970)) {
        why = "date that is not a finite number";
        return nullptr;
    }
    const double t = secondsSince1970 - kSeconds1970To2001;
    // The margin of one second leaves room for the carry below, and keeps the result off the two
    // extreme values that toValue() takes as out of range.
    if (t > std::numeric_limits<int32_t>::min() + 1.0 && t < std::numeric_limits<int32_t>::max() - 1.0) {
        auto sec = static_cast<int32_t>(std::trunc(t));
        auto usec = static_cast<int32_t>(std::llround((t - sec) * 1e6));
        // Rounding can reach a full second: 1.9999999 gives sec 1 and usec 1,000,000, which
        // becomes sec 2 and usec 0.
        if (usec >= 1000000 || usec <= -1000000) {
            sec += usec / 1000000;
            usec %= 1000000;
        }
        return plist_new_date(sec, usec);
    }
    // Years 1 to 9999 (what the text form carries); whole seconds only.
    if (secondsSince1970 < -62135596800.0 || secondsSince1970 > 253402300799.0) {
        why = "date outside the years 1 to 9999";
        return nullptr;
    }
    plist_t node = nodeFromXml("<date>" + isoDate(secondsSince1970) + "</date>");
    if (!node)
        why = "date libplist cannot encode";
    return node;
}

// Builds the libplist tree for a value; the caller owns the result. A null return means failure,
// and the containers above then give up too, so no partial tree is written.
plist_t toNode(const Value& v, std::string& why, unsigned depth) {
    if (depth > kMaxDepth) {
        why = "value nested deeper than " + std::to_string(kMaxDepth);
        return nullptr;
    }
    switch (v.type()) {
    case Value::value_t::boolean:
        return plist_new_bool(v.get<bool>() ? 1 : 0);
    // The cast keeps the bits, so -5 is passed as 18446744073709551611 and read back as signed by
    // toValue().
    case Value::value_t::number_integer:
        // libplist writes any value of the full 64 bits as a signed 64-bit number.
        return plist_new_uint(static_cast<uint64_t>(v.get<int64_t>()));
    case Value::value_t::number_unsigned: {
        const uint64_t u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return plist_new_uint(u);
        // plist_new_uint() would turn a number this large into a negative one, as the signed case
        // above relies on, so it goes through XML text.
        plist_t node = nodeFromXml("<integer>" + std::to_string(u) + "</integer>");
        if (!node)
            why = "integer libplist cannot encode";
        return node;
    }
    case Value::value_t::number_float:
        return plist_new_real(v.get<double>());
    case Value::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        if (!stringOk(s, why))
            return nullptr;
        return plist_new_string(s.c_str());
    }
    case Value::value_t::binary: {
        const auto& b = v.get_binary();
        return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case Value::value_t::array: {
        Node array(plist_new_array());
        for (const Value& item : v) {
            plist_t child = toNode(item, why, depth + 1);
            if (!child)
                return nullptr;
            // The array takes ownership of the child, which must not be freed separately.
            plist_array_append_item(array.get(), child);
        }
        return array.release();
    }
    case Value::value_t::object: {
        // Dates and UIDs are objects in Value too, so they must be recognised before the general
        // dictionary case.
        if (isDate(v))
            return dateNode(dateSeconds(v), why);
        if (isUid(v))
            return plist_new_uid(v.at(kUidKey).get<uint64_t>());
        Node dict(plist_new_dict());
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!stringOk(it.key(), why))
                return nullptr;
            plist_t child = toNode(it.value(), why, depth + 1);
            if (!child) {
                // Each enclosing dictionary adds its key, innermost first: a null in {"a": {"b":
                // null}} ends with "under key 'b' under key 'a'". Arrays add no index.
                why += " under key '" + it.key() + "'";
                return nullptr;
            }
            plist_dict_set_item(dict.get(), it.key().c_str(), child);
        }
        return dict.release();
    }
    case Value::value_t::null:
        why = "null value (a property list has no null)";
        return nullptr;
    default:
        why = "value of a kind a property list cannot hold";
        return nullptr;
    }
}

} // namespace

// Converts the whole value before encoding any of it. `out` is assigned only once libplist has
// delivered its bytes, so on failure it keeps its former content and `why` holds the reason.
bool serializeChecked(const Value& value, Plist::Format format, std::string& out, std::string& why) {
    Node root(toNode(value, why, 0));
    if (!root)
        return false;
    char* bytes = nullptr; // libplist writes nothing unless this starts out null
    uint32_t length = 0;
    if (format == Plist::Format::Binary) {
        plist_to_bin(root.get(), &bytes, &length);
    } else {
        plist_to_xml(root.get(), &bytes, &length);
    }
    if (!bytes) {
        why = "libplist could not encode the value";
        return false;
    }
    // Copied by length, since binary output contains NUL bytes; libplist's buffer is then released
    // with the function that matches the format.
    out.assign(bytes, length);
    if (format == Plist::Format::Binary)
        plist_to_bin_free(bytes);
    else
        plist_to_xml_free(bytes);
    return true;
}

} // namespace plat::plist
