#include "platform/net/URLRequest.h"

#include <algorithm>
#include <cctype>

namespace plat::net {

namespace {
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}
} // namespace

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    for (const Field& f : fields_)
        if (sameName(f.first, name))
            return f.second;
    return std::nullopt;
}

void HTTPHeaders::set(std::string name, std::optional<std::string> value) {
    auto it =
        std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); });
    if (!value) {
        if (it != fields_.end())
            fields_.erase(it);
        return;
    }
    if (it != fields_.end())
        it->second = std::move(*value);
    else
        fields_.emplace_back(std::move(name), std::move(*value));
}

void HTTPHeaders::add(std::string name, const std::string& value) {
    auto it =
        std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); });
    if (it == fields_.end())
        fields_.emplace_back(std::move(name), value);
    else
        it->second += ", " + value;
}

} // namespace plat::net
