/*
 * Asks the media players on the session bus whether one is playing, and pauses those that are.
 * Both operations look first at the injected state; only when none is set do they take a reference
 * to the bus, list its names, query the players found there and drop the reference. A failure at
 * any step reads as nothing playing, so callers see no error. The object holds no data: the
 * injected state and its pause count are globals of the file.
 */
#include "platform/audio/MusicPlayer.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace plat {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kNoBus = "MusicPlayer: no session bus (%s); nothing is playing";

// Guards both injection variables. It is released before the bus is asked, so a slow player does
// not hold up code that sets or reads them.
std::mutex gInjectLock;
std::optional<MusicPlayer::PlaybackState> gInjected;
int gInjectedPauses = 0;

// Without an address or the usual socket GLib would try to launch a bus of its own; a game
// asking whether music plays must not start daemons.
bool sessionBusKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// The caller must drop the returned reference with g_object_unref. A missing address and socket
// give null silently; a failed connection is logged, but only the first time.
GDBusConnection* sessionBus() {
    if (!sessionBusKnown())
        return nullptr;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        static std::once_flag once;
        std::call_once(once, [&] { logf(kNoBus, error ? error->message : "unknown error"); });
        if (error)
            g_error_free(error);
    }
    return bus;
}

// Null stands for any failure: a D-Bus error, a timeout or a reply of the wrong type. The timeout
// holds per call, so pausing three playing players takes 1 + 3 * 2 = 7 calls and may block for
// about 7 * 250 = 1750 ms.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* reply) {
    return g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, reply,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, MusicPlayer::kTimeoutMs, nullptr,
                                       nullptr);
}

std::vector<std::string> players(GDBusConnection* bus) {
    std::vector<std::string> out;
    GVariant* reply =
        call(bus, kBusName, kBusPath, "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!reply)
        return out;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    // "&s" lends a pointer into the reply's data, so the name is copied before the reply is
    // released.
    while (g_variant_iter_next(names, "&s", &name)) {
        if (g_str_has_prefix(name, kPlayerPrefix))
            out.emplace_back(name);
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return out;
}

bool playing(GDBusConnection* bus, const std::string& player) {
    GVariant* reply = call(bus, player.c_str(), kPlayerPath, kPropertiesInterface, "Get",
                           g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"), G_VARIANT_TYPE("(v)"));
    if (!reply)
        return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A player may put any type in the variant, and g_variant_get_string accepts only string
    // types, so the type is checked first.
    const bool isPlaying = value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
                           std::string(g_variant_get_string(value, nullptr)) == "Playing";
    if (value)
        g_variant_unref(value);
    g_variant_unref(reply);
    return isPlaying;
}

} // namespace

MusicPlayer& MusicPlayer::systemMusicPlayer() {
    static MusicPlayer player;
    return player;
}

// The bus yields only Playing or Stopped: a paused player reads as Stopped, and Paused comes only
// from injection.
MusicPlayer::PlaybackState MusicPlayer::playbackState() {
    {
        std::lock_guard<std::mutex> guard(gInjectLock);
        if (gInjected)
            return *gInjected;
    }
    GDBusConnection* bus = sessionBus();
    if (!bus)
        return Stopped;
    PlaybackState state = Stopped;
    for (const std::string& player : players(bus)) {
        if (playing(bus, player)) {
            state = Playing;
            break;
        }
    }
    g_object_unref(bus);
    return state;
}

void MusicPlayer::pause() {
    {
        std::lock_guard<std::mutex> guard(gInjectLock);
        if (gInjected) {
            // Counts calls, not changes: with Playing injected, two calls leave Paused and a count
            // of 2.
            ++gInjectedPauses;
            if (*gInjected == Playing)
                gInjected = Paused;
            return;
        }
    }
    GDBusConnection* bus = sessionBus();
    if (!bus)
        return;
    for (const std::string& player : players(bus)) {
        if (!playing(bus, player))
            continue;
        if (GVariant* reply =
                call(bus, player.c_str(), kPlayerPath, kPlayerInterface, "Pause", nullptr, nullptr))
            g_variant_unref(reply);
    }
    g_object_unref(bus);
}

void MusicPlayer::injectPlaybackState(std::optional<PlaybackState> state) {
    std::lock_guard<std::mutex> guard(gInjectLock);
    gInjected = state;
    gInjectedPauses = 0;
}

std::optional<MusicPlayer::PlaybackState> MusicPlayer::injectedPlaybackState() {
    std::lock_guard<std::mutex> guard(gInjectLock);
    return gInjected;
}

int MusicPlayer::injectedPauseCount() {
    std::lock_guard<std::mutex> guard(gInjectLock);
    return gInjectedPauses;
}

} // namespace plat
