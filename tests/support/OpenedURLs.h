#pragma once
// What the platform was asked to open since a mark: made when the fixture is, marked again by
// each case of a table.
#include <string>
#include <vector>

#include "platform/Application.h"

namespace testsupport {

class OpenedURLs {
public:
    OpenedURLs() { mark(); }
    void mark() { before_ = plat::Application::sharedApplication().openedURLs().size(); }
    std::vector<std::string> since() const {
        const auto all = plat::Application::sharedApplication().openedURLs();
        return {all.begin() + static_cast<long>(before_), all.end()};
    }

private:
    size_t before_ = 0;
};

} // namespace testsupport
