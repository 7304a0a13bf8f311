#pragma once
// Private to the view layer: giving back the memory of code that is loaded for good but no
// longer run. WebKit, GTK and their libraries cannot be unloaded once opened; after the web
// engine's processes end, the pages of their code and read-only data that the game process
// still has resident are let go, and come back from the files (usually from the page cache) if
// a page is shown again. Pages the process wrote (relocated data, copies) are never touched.
#include <cstddef>
#include <string>
#include <vector>

namespace plat::ui::detail {

// The paths of the shared objects loaded in the process now.
std::vector<std::string> loadedObjects();

// Lets go of the resident pages of [begin, begin + length) that are still the mapped file's
// own; pages written since (private copies) stay as they are. Returns the bytes let go.
size_t releaseFilePages(void* begin, size_t length);

// The same for the read-only segments of each loaded object named in `objects`.
size_t releaseObjectPages(const std::vector<std::string>& objects);

} // namespace plat::ui::detail
