/*
 * Stores header fields in a vector, which keeps their order and spelling, and finds them through a
 * map from lower-cased name to position. set and add change both together, and find relies on each
 * position in the map being current.
 */
#include "platform/net/URLRequest.h"

#include <algorithm>
#include <cctype>

namespace plat::net {

namespace {
// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 127 can be as plain char.
std::string lowered(std::string_view name) {
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}
} // namespace

// The pointer leads into fields_ and is good only until the next set or add.
const HTTPHeaders::Field* HTTPHeaders::find(std::string_view name) const {
    const auto at = index_.find(lowered(name));
    return at == index_.end() ? nullptr : &fields_[at->second];
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    if (const Field* f = find(name))
        return f->second;
    return std::nullopt;
}

void HTTPHeaders::set(std::string name, std::optional<std::string> value) {
    std::string key = lowered(name);
    const auto at = index_.find(key);
    if (!value) {
        if (at == index_.end())
            return;
        fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(at->second));
        // Erasing moves every later field down one place: with three fields, removing place 0
        // turns 1 and 2 into 0 and 1. The index is therefore rebuilt whole.
        index_.clear();
        for (size_t i = 0; i < fields_.size(); ++i)
            index_.emplace(lowered(fields_[i].first), i);
        return;
    }
    if (at != index_.end()) {
        fields_[at->second].second = std::move(*value);
        return;
    }
    // The size before the append is the new field's place, so the index entry must come first.
    index_.emplace(std::move(key), fields_.size());
    fields_.emplace_back(std::move(name), std::move(*value));
}

void HTTPHeaders::add(std::string name, const std::string& value) {
    std::string key = lowered(name);
    const auto at = index_.find(key);
    if (at != index_.end()) {
        // "a" followed by an added "b" becomes "a, b" in one field, at its first place.
        fields_[at->second].second += ", " + value;
        return;
    }
    index_.emplace(std::move(key), fields_.size());
    fields_.emplace_back(std::move(name), value);
}

} // namespace plat::net
