#pragma once
// The exception the analytics client raises where a precondition of its own fails (a read past
// the end of received bytes, say): a name and a reason, like the platform's exceptions, so the
// catch-all can print both. Raised and caught inside the client; never meant to reach the game.
#include <stdexcept>
#include <string>

namespace analytics {

class Exception : public std::runtime_error {
public:
    Exception(std::string name, std::string reason)
        : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }

private:
    std::string name_;
    std::string reason_;
};

} // namespace analytics
