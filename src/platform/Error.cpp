/*
 * Builds an error's message from its details: an empty description stores no key, and domain "net"
 * with code 5 then reads "net error 5".
 */
#include "platform/Error.h"

#include <utility>

namespace plat {

Error::Error(std::string domain, long code, std::string description) : domain(std::move(domain)), code(code) {
    if (!description.empty())
        userInfo[kLocalizedDescriptionKey] = std::move(description);
}

std::string Error::localizedDescription() const {
    auto it = userInfo.find(kLocalizedDescriptionKey);
    if (it != userInfo.end() && !it->second.empty())
        return it->second;
    return domain + " error " + std::to_string(code);
}

} // namespace plat
