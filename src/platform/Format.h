#pragma once
// printf-style formatting into a string, for names and messages built from a fixed pattern
// (defined beside plat::vformat in Log.cpp). Patterns from outside input never go here.
#include <string>

namespace plat {

std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace plat
