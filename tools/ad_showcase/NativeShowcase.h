#pragma once
// The showcase's native interstitial kinds ("native", "native-video" and their "-portrait"
// variants): shown from a local response, images drawn here and a clip made at build time.
#include <optional>
#include <string>

namespace plat {
class GLSurface;
namespace ui {
class Window;
}
} // namespace plat

namespace showcase {

bool isNativeKind(const std::string& kind);
// One line of what happened ("cached, displayed, completed, closed" or "... error: ...").
std::string showNativeKind(const std::string& kind, bool click,
                           const std::optional<std::string>& screenshotDir, plat::GLSurface& surface,
                           plat::ui::Window& window);

} // namespace showcase
