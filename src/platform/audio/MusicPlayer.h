#pragma once
// The device's music player as the game asks after it: on the desktop, whatever media player
// speaks MPRIS on the D-Bus session bus. Any player whose "PlaybackStatus" is "Playing" counts
// as the player playing; pause sends "Pause" to each of those. With no session bus, or no player
// on it, nothing plays. Tests inject the answer so they never reach a bus.
//
// The bus is asked synchronously with a short timeout, once per question (a match start, the
// music switch). Main thread only.
#include <optional>

namespace plat {

class MusicPlayer {
public:
    enum PlaybackState { Stopped = 0, Playing = 1, Paused = 2 };
    static constexpr int kTimeoutMs = 250;

    static MusicPlayer& systemMusicPlayer();

    PlaybackState playbackState();
    void pause();

    // Tests: every question gets this answer, and pause only turns Playing into Paused; nullopt
    // goes back to the bus.
    static void injectPlaybackState(std::optional<PlaybackState> state);
    static std::optional<PlaybackState> injectedPlaybackState();
    static int injectedPauseCount();
};

} // namespace plat
