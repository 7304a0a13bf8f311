#pragma once
// What an uploader asks of the session: one request body wrapping stored payloads (oldest
// first), or nullopt when none can be built.
#include <optional>
#include <string>
#include <vector>

namespace analytics {

class ReduvoDataSenderDelegate {
public:
    virtual ~ReduvoDataSenderDelegate() = default;
    virtual std::optional<std::string> dataForSending(const std::vector<std::string>& payloads) = 0;
};

} // namespace analytics
