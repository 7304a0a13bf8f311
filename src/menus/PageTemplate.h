#pragma once
// The bundle's HTML templates (the info page, the stat boards): read as UTF-8 text, their
// "**NAME**" places filled by plain replacement. Main thread only.
#include <string>

namespace menus {

// The template "<name>.html" of the bundle; empty, with a log line naming what was wrong, when it
// is missing or unreadable.
std::string readPageTemplate(const std::string& name);
// Every occurrence of `what`, left to right; text put in is never searched again.
void replaceAll(std::string& text, const std::string& what, const std::string& with);

} // namespace menus
