#pragma once
// Pauses an output device while none of its sources plays, so that an idle game does not keep
// OpenAL's mixer waking up to mix silence, and resumes it as a source is asked to play, before
// the play call reaches OpenAL: the sound starts with no added delay. A device paused by its
// owner (an interruption) stays paused. Loopback devices render on their caller's demand and
// are left alone. ALWrapper reports every device, context, source, play and stop through the
// calls below.
//
// Nothing runs on a period: a watcher thread sleeps until a source stops (by itself, heard
// through OpenAL's source events, or on request), then looks `kIdleGrace` seconds later, so
// that the sounds of a rally do not start and stop the mixer between every two of them. Where
// OpenAL has no source events, the watcher looks every `kCheckInterval` seconds while a device
// runs. Any thread.
#include <AL/al.h>
#include <AL/alc.h>

namespace audio {

// What the sound library's own threads (the mixers a device starts) are named, so that a
// measurement can tell their cost apart.
inline constexpr const char* kSoundLibraryThreadName = "alsoft";

class DeviceIdler {
public:
    static constexpr double kIdleGrace = 1.0;     // seconds
    static constexpr double kCheckInterval = 0.5; // seconds, without source events

    static void deviceOpened(ALCdevice* device);
    static void deviceClosing(ALCdevice* device);
    static void contextMade(ALCcontext* context);
    static void contextDestroying(ALCcontext* context);
    // With the context current on the calling thread, as OpenAL made them.
    static void sourcesMade(const ALuint* sourceIds, ALsizei count);
    static void sourcesDeleted(const ALuint* sourceIds, ALsizei count);
    // A stop, pause or rewind asked of the current context's sources.
    static void sourcesStopped();
    static void pausedByOwner(ALCdevice* device, bool paused);

    // Around a play call: resumes the current context's device if idle, and keeps the watcher
    // from pausing it until the call is done.
    class PlayGuard {
    public:
        PlayGuard();
        ~PlayGuard();
        PlayGuard(const PlayGuard&) = delete;
        PlayGuard& operator=(const PlayGuard&) = delete;

    private:
        ALCdevice* device_ = nullptr;
    };

    // Whether the idler holds `device` paused now.
    static bool idlePaused(ALCdevice* device);
    // Waits until the idler pauses `device` (true) or `timeout` seconds pass (false).
    static bool waitUntilIdlePaused(ALCdevice* device, double timeout);
    // Whether the watcher looks on a period, because some context has no source events.
    static bool polls();
};

} // namespace audio
