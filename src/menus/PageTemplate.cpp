/*
 * Loads an HTML template from the bundle and fills its places in memory; a failed load is logged
 * and comes back as an empty string.
 */
#include "menus/PageTemplate.h"

#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace menus {

std::string readPageTemplate(const std::string& name) {
    const std::string path = plat::Bundle::mainBundle().pathForResource(name, "html");
    std::string page, error;
    if (path.empty() || !plat::Paths::readFile(path, page, &error)) {
        plat::logf("menus: the %s page has no template: %s", name.c_str(),
                   path.empty() ? "not in the bundle" : error.c_str());
        return {};
    }
    return page;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    // An empty `what` matches at every position, so the loop below would never end.
    if (what.empty())
        return;
    // Stepping by with.size() passes over the inserted text: "a" to "aa" in "aba" gives "aabaa"
    // and stops.
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
}

} // namespace menus
