#pragma once
// URL parsing and resolution (RFC 3986, through libcurl's URL parser): the parts of an absolute
// URL, and a relative reference resolved against a base.
#include <optional>
#include <string>

namespace plat::net {

class URL {
public:
    // nullopt for text that is not an absolute URL.
    static std::optional<URL> parse(const std::string& text);
    // `reference` resolved against `base` ("items" under ".../api/" is ".../api/items").
    static std::optional<URL> resolve(const std::string& reference, const URL& base);
    // A server's base URL given by hand (an argument, an environment variable): "http://" or
    // "https://", a host, perhaps a port and a path, nothing else. False, with the reason in
    // *problem, for anything else: a slip of the keyboard is refused, never sent on elsewhere.
    static bool isServiceBase(const std::string& text, std::string* problem = nullptr);

    const std::string& absoluteString() const { return absolute_; }
    std::string scheme() const;   // lower case
    std::string host() const;     // empty when none
    int port() const;             // explicit port, else -1
    std::string path() const;     // as written (percent-encoded), "/" at least for http
    std::string query() const;    // without "?", empty when none
    std::string fragment() const; // without "#"
    std::string user() const;
    std::string password() const;
    std::string lastPathComponent() const; // decoded

    static std::string percentDecode(const std::string& text);

private:
    URL(std::string absolute, std::string path) : absolute_(std::move(absolute)), path_(std::move(path)) {}
    static URL fromHandle(void* handle); // a parsed CURLU
    std::string part(int which) const;
    std::string absolute_;
    std::string path_; // kept from the parse: a response's file name and the request line need it
};

} // namespace plat::net
