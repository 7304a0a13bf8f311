#pragma once
// A folder the game chooses for a library's own files (Mesa's shader cache, the web engine's
// site data and caches). The library opens what it finds there as it pleases, and a FIFO in
// place of one of its files would hold that open, and the game with it, for ever. So before
// the folder is handed over, whatever stands in it that is neither a file nor a folder (a FIFO,
// a socket, a device, a link to one of these or to nowhere) is set aside with one line, as the
// game's own stored files are: moved out of the folder, to the same place under
// "<folder>.corrupt-<time>", so that the library finds nothing of it and the next start nothing
// more to say. Links to files and folders stay, but a link to a folder through which the library
// would meet such a thing is set aside itself (what it leads to is left alone). Any thread.
#include <string>
#include <string_view>

namespace plat {

class LibraryFolder {
public:
    // Looks through `folder` (nothing when it does not exist); each thing set aside costs one
    // line: "<owner>: the <noun> '<path>' is a FIFO, not a file or folder; moved it to '...'".
    // Returns how many things were set aside.
    static int setAsideOddThings(const std::string& folder, std::string_view owner, std::string_view noun);
};

} // namespace plat
