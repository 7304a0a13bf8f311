#pragma once
// An HTTP request as a value: URL, method, headers, body bytes or a body stream, timeout and
// cache policy. Copies are independent, except that they share a body stream object.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plat::net {

class InputStream;

enum class URLRequestCachePolicy : int {
    UseProtocolCachePolicy = 0,
    ReloadIgnoringLocalCacheData = 1,
    ReturnCacheDataElseLoad = 2,
    ReturnCacheDataDontLoad = 3,
};

enum class NetworkServiceType : int { Default = 0, VoIP = 1, Video = 2, Background = 3, Voice = 4 };

// Header fields in the order they were first set. Names compare without regard to case, as
// HTTP wants; the spelling of the first setter is kept. Fields are found through an index of
// their lower-cased names, so an answer's many fields cost each the same to add.
class HTTPHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    std::optional<std::string> value(std::string_view name) const;
    void set(std::string name, std::optional<std::string> value); // nullopt removes the field
    void add(std::string name, const std::string& value);         // appends to a field with ", "
    bool contains(std::string_view name) const { return value(name).has_value(); }

    bool empty() const { return fields_.empty(); }
    size_t size() const { return fields_.size(); }
    std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
    std::vector<Field>::const_iterator end() const { return fields_.end(); }
    bool operator==(const HTTPHeaders& other) const { return fields_ == other.fields_; }

private:
    const Field* find(std::string_view name) const;
    std::vector<Field> fields_;
    std::unordered_map<std::string, size_t> index_; // lower-cased name: its place in fields_
};

struct URLRequest {
    URLRequest() = default;
    explicit URLRequest(std::string url, double timeoutInterval = 60.0)
        : url(std::move(url)), timeoutInterval(timeoutInterval) {}

    std::string url; // absolute http or https URL
    std::string httpMethod = "GET";
    HTTPHeaders allHTTPHeaderFields;
    std::optional<std::string> httpBody;         // bytes
    std::shared_ptr<InputStream> httpBodyStream; // read once, on the transport thread
    double timeoutInterval = 60.0;               // seconds without any byte moving
    URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
    bool allowsCellularAccess = true;
    NetworkServiceType networkServiceType = NetworkServiceType::Default;
    bool httpShouldHandleCookies = true;
    bool httpShouldUsePipelining = false;

    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const {
        return allHTTPHeaderFields.value(field);
    }
    void setValue(std::optional<std::string> value, std::string field) {
        allHTTPHeaderFields.set(std::move(field), std::move(value));
    }
    void addValue(const std::string& value, std::string field) {
        allHTTPHeaderFields.add(std::move(field), value);
    }
};

} // namespace plat::net
