#pragma once
// The pictures the built-in ad server hands out, drawn pixel by pixel so that the showcase
// ships no files of its own. Each comes back as PNG bytes, as a server would send them.
#include <string>

namespace showcase::art {

struct RGBA {
    double r, g, b, a = 1;
};

std::string frame(int w, int h);           // the ad's frame: a blue border around a pale card
std::string ad(int w, int h);              // the ad itself: a table seen from above, a headline bar
std::string close(int size);               // a white cross on a dark disc
std::string replay(int size);              // a white play mark on a blue disc
std::string info(int size);                // an "i" on a dark disc
std::string pill(int w, int h, RGBA fill); // a rounded button with three dots
std::string icon(int size, RGBA fill);     // a rounded tile with a white ball
std::string banner(int w, int h, RGBA from, RGBA to);

} // namespace showcase::art
