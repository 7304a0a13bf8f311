#include "platform/gfx/MessageBox.h"

#include <SDL.h>

namespace plat {

bool showMessageBox(const std::string& title, const std::string& message) {
    return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, title.c_str(), message.c_str(), nullptr) == 0;
}

} // namespace plat
