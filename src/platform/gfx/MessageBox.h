#pragma once
// A modal message with one OK button, for what must reach a person who started the game from a
// desktop menu, where nobody reads the terminal. Needs a display; false when none could show it.
#include <string>

namespace plat {

bool showMessageBox(const std::string& title, const std::string& message);

} // namespace plat
