// pingpong-web-user-agent: prints the user agent the web engine's pages send, read from the
// engine's own settings, on one line, and ends. The game asks this program instead of loading
// WebKit and GTK into itself, and starting the engine's processes, for one line of text
// (plat::ui::WebUserAgent). GTK needs a display: without one it says so and exits with status 1.
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char**) {
    if (argc > 1) {
        std::fputs("usage: pingpong-web-user-agent\n"
                   "Prints the user agent of the web engine's pages and ends (needs a display).\n",
                   stderr);
        return 2;
    }
    // The game ends this program at its own bound, but a game that ended first no longer can: a
    // display that accepts and never answers would hold GTK's start for ever.
    signal(SIGALRM, SIG_DFL);
    alarm(40);
    // Nothing of what follows is drawn or spoken: no accessibility bus (GTK would start a session
    // bus for it where none runs), no GL of GDK's, and no shader cache for the engine's display
    // set-up to write under the user's home.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_GL", "disable", 0);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("pingpong-web-user-agent: no display for GTK\n", stderr);
        return 1;
    }
    WebKitSettings* settings = webkit_settings_new();
    const gchar* agent = settings ? webkit_settings_get_user_agent(settings) : nullptr;
    const bool given = agent && *agent;
    if (given)
        std::printf("%s\n", agent);
    if (settings)
        g_object_unref(settings);
    if (!given) {
        std::fputs("pingpong-web-user-agent: the engine's settings hold no user agent\n", stderr);
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
