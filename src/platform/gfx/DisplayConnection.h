#pragma once
// The X connections that show the game (the window's, its shared-memory image's, the web
// engine's). When the X server goes away (a desktop session ends), Xlib's own handling ends the
// process from inside whatever call noticed it, with the sound threads still running and nothing
// saved. A watched connection instead fails its calls quietly from then on and lost() turns
// true, so that the window's event pump can end the game as closing the window does.
// Main thread: Xlib tells of a lost connection on the thread whose call noticed it.
namespace plat {

class DisplayConnection {
public:
    // Watches `xDisplay` (an Xlib Display*, or null for none), and puts the process's handler of
    // lost connections back in place, should a library opening its own have replaced it.
    static void watch(void* xDisplay);
    // Whether a watched connection has lost its server.
    static bool lost();
};

} // namespace plat
