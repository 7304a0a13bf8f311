// The desktop's music player over MPRIS: a private session bus (dbus-daemon) with a player of
// our own on it, answering "PlaybackStatus" and "Pause" from a thread of its own, as a media
// player process would.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <string>
#include <thread>

#include "platform/audio/MusicPlayer.h"

namespace {

using plat::MusicPlayer;

// The object registered on the bus answers from this description: one method to count, and one
// read-only property, which is why the vtable needs no setter. FakePlayer takes the first
// interface by index, so this one has to stay first.
constexpr const char* kPlayerXml = "<node><interface name='org.mpris.MediaPlayer2.Player'>"
                                   "<method name='Pause'/>"
                                   "<property name='PlaybackStatus' type='s' access='read'/>"
                                   "</interface></node>";

// A dbus-daemon of the test's own, started and stopped by its process id.
class PrivateBus {
public:
    // The daemon forks into the background once it has printed its address and then its process
    // id, one per line, so pclose does not wait for the bus itself. With no dbus-daemon installed
    // the shell prints nothing, the reads fail, and up() stays false, which the tests turn into a
    // skip.
    PrivateBus() {
        FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!out)
            return;
        char address[512] = {}, pid[32] = {};
        if (std::fgets(address, sizeof address, out) && std::fgets(pid, sizeof pid, out)) {
            address_ = address;
            // fgets keeps the line's newline, which is no part of the address.
            while (!address_.empty() && address_.back() == '\n')
                address_.pop_back();
            pid_ = std::atoi(pid);
        }
        pclose(out);
    }
    ~PrivateBus() {
        // A process id of 0 would send the signal to the test's own process group.
        if (pid_ > 0)
            kill(pid_, SIGTERM);
    }
    bool up() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    int pid_ = 0;
};

// An MPRIS player on its own connection and thread.
class FakePlayer {
public:
    // The thread starts in the constructor's body, after all members have their initial values.
    // The constructor then waits for it, which keeps the reference to the local flag valid and
    // lets the test read connection_ afterwards.
    FakePlayer(const std::string& address, const char* status) : status_(status) {
        std::atomic<bool> ready{false};
        thread_ = std::thread([this, address, &ready] {
            context_ = g_main_context_new();
            // GDBus delivers an object's calls to the context that is the thread's default at
            // registration, so this comes first. It also makes this thread the context's owner,
            // which the destructor relies on.
            g_main_context_push_thread_default(context_);
            loop_ = g_main_loop_new(context_, FALSE);
            connection_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (connection_) {
                GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPlayerXml, nullptr);
                static const GDBusInterfaceVTable vtable = {&FakePlayer::call, &FakePlayer::get, nullptr, {}};
                // The object is in place before the name is requested, so whoever finds the name
                // also finds a player that can answer.
                g_dbus_connection_register_object(connection_, "/org/mpris/MediaPlayer2", node->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
                g_dbus_node_info_unref(node);
                GVariant* reply = g_dbus_connection_call_sync(
                    connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", "org.mpris.MediaPlayer2.testplayer", 4u), nullptr,
                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
                if (reply)
                    g_variant_unref(reply);
            }
            // Set whether or not the connection was made: the constructor returns either way, and
            // connected() tells the test which it was.
            ready = true;
            g_main_loop_run(loop_);
            if (connection_) {
                g_dbus_connection_close_sync(connection_, nullptr, nullptr);
                g_object_unref(connection_);
            }
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(context_);
            g_main_context_unref(context_);
        });
        while (!ready)
            std::this_thread::yield();
    }
    ~FakePlayer() {
        // The context belongs to the player's thread, so the quit is queued there instead of
        // running here. Even if the loop has not started yet, it finds the quit waiting once it
        // runs.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    bool connected() const { return connection_ != nullptr; }
    int pauses() const { return pauses_; }

private:
    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
        auto* player = static_cast<FakePlayer*>(self);
        if (std::string(method) == "Pause") {
            ++player->pauses_;
            player->status_ = "Paused";
        }
        // An empty reply completes the call, so a caller waiting for the answer to Pause gets it
        // after the count and the status have changed.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                         gpointer self) {
        return g_variant_new_string(static_cast<FakePlayer*>(self)->status_.c_str());
    }

    std::string status_;
    // Counted on the player's thread and read on the test's, hence atomic; status_ is used by the
    // player's thread alone once that runs.
    std::atomic<int> pauses_{0};
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
};

TEST(MusicPlayerTest, WithoutASessionBusNothingPlays) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Without an address in the environment GDBus would still look for a bus socket in the runtime
    // directory, so that has to lead nowhere too.
    setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
    MusicPlayer::injectPlaybackState(std::nullopt);
    EXPECT_EQ(MusicPlayer::systemMusicPlayer().playbackState(), MusicPlayer::Stopped);
    MusicPlayer::systemMusicPlayer().pause(); // harmless
}

TEST(MusicPlayerTest, APlayingPlayerCountsAndPauseStopsIt) {
    PrivateBus bus;
    if (!bus.up())
        GTEST_SKIP() << "no dbus-daemon to start a private bus with";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    MusicPlayer::injectPlaybackState(std::nullopt);
    MusicPlayer& music = MusicPlayer::systemMusicPlayer();
    // Declared after the bus, so it is destroyed first and closes its connection while the daemon
    // still runs.
    FakePlayer player(bus.address(), "Playing");
    ASSERT_TRUE(player.connected());
    EXPECT_EQ(music.playbackState(), MusicPlayer::Playing);
    music.pause();
    // Read as soon as pause() returns, so the call must have reached the player by then.
    EXPECT_EQ(player.pauses(), 1);
    EXPECT_NE(music.playbackState(), MusicPlayer::Playing);
    music.pause(); // nothing plays: no second Pause
    EXPECT_EQ(player.pauses(), 1);
}

TEST(MusicPlayerTest, APausedPlayerOrNoPlayerIsNotPlaying) {
    PrivateBus bus;
    if (!bus.up())
        GTEST_SKIP() << "no dbus-daemon to start a private bus with";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    MusicPlayer::injectPlaybackState(std::nullopt);
    EXPECT_EQ(MusicPlayer::systemMusicPlayer().playbackState(), MusicPlayer::Stopped);
    FakePlayer player(bus.address(), "Paused");
    ASSERT_TRUE(player.connected());
    // A paused player on the bus is reported as Stopped, the same as no player at all; Paused
    // itself appears below with an injected answer.
    EXPECT_EQ(MusicPlayer::systemMusicPlayer().playbackState(), MusicPlayer::Stopped);
}

TEST(MusicPlayerTest, AnInjectedAnswerIsGivenAndPauseOnlyStopsAPlayingOne) {
    MusicPlayer::injectPlaybackState(MusicPlayer::Playing);
    MusicPlayer& music = MusicPlayer::systemMusicPlayer();
    EXPECT_EQ(music.playbackState(), MusicPlayer::Playing);
    music.pause();
    EXPECT_EQ(music.playbackState(), MusicPlayer::Paused);
    EXPECT_EQ(MusicPlayer::injectedPauseCount(), 1);
    // Takes the injected answer away again, so that it does not reach a later test.
    MusicPlayer::injectPlaybackState(std::nullopt);
}

} // namespace
