#pragma once
// A modal message with one OK button, for what must reach a person who started the game from a
// desktop menu, where nobody reads the terminal. Drawn by the game itself (cairo and pango in a
// small SDL window): the toolkit boxes SDL offers depend on programs and X fonts a desktop may
// lack, and fail without a word. Needs a display; false when none could show it.
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// The box's picture: its pixels (cairo's ARGB32, premultiplied, rows top first) and where its
// button lies, in pixels.
struct MessageBoxPicture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    int buttonX = 0, buttonY = 0, buttonWidth = 0, buttonHeight = 0;
    bool buttonContains(int x, int y) const {
        return x >= buttonX && x < buttonX + buttonWidth && y >= buttonY && y < buttonY + buttonHeight;
    }
};

// Lays out and draws the message, wrapped to the box's width, with the OK button (pressed
// looks darker) below it.
MessageBoxPicture drawMessageBox(const std::string& message, bool buttonPressed = false);

// Shows the box and waits until OK, Return, Escape or the window's close button.
bool showMessageBox(const std::string& title, const std::string& message);

} // namespace plat
