#pragma once
// The program's error object: a domain, a code and a dictionary of details, returned through an
// out-parameter or std::optional wherever a call can fail.
#include <map>
#include <string>

namespace plat {

struct Error {
    std::string domain;
    long code = 0;
    std::map<std::string, std::string> userInfo;

    static constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

    Error() = default;
    Error(std::string domain, long code, std::string description = {});
    std::string localizedDescription() const; // the description, else "<domain> error <code>"
};

// Sets *out when out is non-null; keeps call sites short.
inline void setError(Error* out, Error e) {
    if (out)
        *out = std::move(e);
}

} // namespace plat
