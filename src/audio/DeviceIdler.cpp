#include "audio/DeviceIdler.h"

#include <AL/alext.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/Thread.h"

namespace audio {

namespace {

using Time = std::chrono::steady_clock::time_point;

// OpenAL Soft's source events (AL_SOFT_events; "AL_SOFTX_events" while it was experimental).
// The header of this OpenAL lacks them: the entry points and the event's enum are looked up.
using EventProc = void (*)(ALenum type, ALuint object, ALuint param, ALsizei length, const ALchar* message,
                           void* user);
using EventControlProc = void (*)(ALsizei count, const ALenum* types, ALboolean enable);
using EventCallbackProc = void (*)(EventProc callback, void* user);

struct Device {
    bool idlePaused = false;
    bool ownerPaused = false;
    int playsInFlight = 0;
};

struct Sources {
    ALCdevice* device = nullptr; // the context's, noted while the context was surely alive
    std::set<ALuint> ids;
};

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

struct Registry {
    std::mutex mutex;
    std::condition_variable changed; // the watcher waits on it, as do waitUntilIdlePaused callers
    std::map<ALCdevice*, Device> devices;
    std::map<ALCcontext*, Sources> sources;
    bool watching = false;
    std::optional<Time> lookAt; // when the watcher looks next; none: it sleeps until asked
    bool timing = false;        // the watcher waits for lookAt (not asleep for a running device)
    bool polled = false;        // a context without source events: look on a period
    LPALCDEVICEPAUSESOFT pause = nullptr;
    LPALCDEVICERESUMESOFT resume = nullptr;
    PFNALCSETTHREADCONTEXTPROC setThreadContext = nullptr;
    PFNALCGETTHREADCONTEXTPROC getThreadContext = nullptr;
    EventControlProc eventControl = nullptr;
    EventCallbackProc eventCallback = nullptr;

    // A source stopped: look once the grace has passed with nothing else stopping.
    // A watcher already waiting for a look finds the later time when it wakes: no need to wake
    // it for every sound of a rally.
    // A look asked while no device ran stays set with the watcher asleep: only a watcher that
    // is timing its look can be left to find the new time.
    void askLookLocked() {
        lookAt = std::chrono::steady_clock::now() + seconds(DeviceIdler::kIdleGrace);
        if (!timing)
            changed.notify_all();
    }

    bool anyRunning() const {
        for (const auto& [handle, d] : devices)
            if (!d.idlePaused && !d.ownerPaused)
                return true;
        return false;
    }

    // Under the mutex: whether a source of a context on `device` plays. Held throughout, so the
    // sources looked at cannot be deleted meanwhile.
    bool anyPlaying(ALCdevice* device) {
        bool playing = false;
        for (const auto& [context, made] : sources) {
            if (playing || made.ids.empty() || made.device != device)
                continue;
            if (setThreadContext(context) != ALC_TRUE)
                return true; // cannot look: keep it running
            for (ALuint id : made.ids) {
                ALint state = AL_STOPPED;
                alGetSourcei(id, AL_SOURCE_STATE, &state);
                if (state == AL_PLAYING) {
                    playing = true;
                    break;
                }
            }
            setThreadContext(nullptr);
        }
        return playing;
    }

    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return anyRunning() && (lookAt || polled); });
            if (!lookAt)
                lookAt = std::chrono::steady_clock::now() + seconds(DeviceIdler::kCheckInterval);
            // A later stop moves the look further out.
            timing = true;
            for (Time until = *lookAt; std::chrono::steady_clock::now() < until; until = *lookAt)
                changed.wait_until(lock, until);
            timing = false;
            lookAt.reset();
            for (auto& [handle, d] : devices) {
                if (d.idlePaused || d.ownerPaused || d.playsInFlight > 0 || anyPlaying(handle))
                    continue;
                pause(handle);
                d.idlePaused = true;
            }
            changed.notify_all();
        }
    }

    ALCcontext* currentContext() const {
        ALCcontext* context = getThreadContext ? getThreadContext() : nullptr;
        return context ? context : alcGetCurrentContext();
    }
};

Registry& registry() {
    static Registry* r = [] {
        auto* made = new Registry(); // never destroyed: the watcher runs until the process ends
        made->pause =
            reinterpret_cast<LPALCDEVICEPAUSESOFT>(alcGetProcAddress(nullptr, "alcDevicePauseSOFT"));
        made->resume =
            reinterpret_cast<LPALCDEVICERESUMESOFT>(alcGetProcAddress(nullptr, "alcDeviceResumeSOFT"));
        if (alcIsExtensionPresent(nullptr, "ALC_EXT_thread_local_context")) {
            made->setThreadContext = reinterpret_cast<PFNALCSETTHREADCONTEXTPROC>(
                alcGetProcAddress(nullptr, "alcSetThreadContext"));
            made->getThreadContext = reinterpret_cast<PFNALCGETTHREADCONTEXTPROC>(
                alcGetProcAddress(nullptr, "alcGetThreadContext"));
        }
        made->eventControl =
            reinterpret_cast<EventControlProc>(alcGetProcAddress(nullptr, "alEventControlSOFT"));
        made->eventCallback =
            reinterpret_cast<EventCallbackProc>(alcGetProcAddress(nullptr, "alEventCallbackSOFT"));
        return made;
    }();
    return *r;
}

// On OpenAL's event thread, which holds its own lock around the call: nothing here may wait
// for OpenAL.
void onSourceEvent(ALenum, ALuint, ALuint state, ALsizei, const ALchar*, void*) {
    if (state != AL_STOPPED)
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.askLookLocked();
}

// With `context` current on this thread: asks OpenAL to tell when one of its sources stops.
bool listenForStops(Registry& r) {
    if (!r.eventControl || !r.eventCallback ||
        !(alIsExtensionPresent("AL_SOFT_events") || alIsExtensionPresent("AL_SOFTX_events")))
        return false;
    const ALenum stateChanged = alGetEnumValue("AL_EVENT_TYPE_SOURCE_STATE_CHANGED_SOFT");
    if (stateChanged == 0 || stateChanged == -1)
        return false;
    alGetError();
    // The callback first: an event enabled before it would be dropped.
    r.eventCallback(&onSourceEvent, nullptr);
    // Enabling starts the context's event thread.
    plat::nameThreadsStartedBy(kSoundLibraryThreadName, [&] { r.eventControl(1, &stateChanged, AL_TRUE); });
    return alGetError() == AL_NO_ERROR;
}

} // namespace

void DeviceIdler::deviceOpened(ALCdevice* device) {
    Registry& r = registry();
    if (!device || !r.pause || !r.resume || !r.setThreadContext ||
        !alcIsExtensionPresent(device, "ALC_SOFT_pause_device"))
        return;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.devices[device] = Device{};
    r.changed.notify_all(); // a running device: the watcher may have slept with none
    if (!r.watching) {
        r.watching = true;
        std::thread([&r] { r.watch(); }).detach();
    }
}

void DeviceIdler::deviceClosing(ALCdevice* device) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.devices.erase(device);
    std::erase_if(r.sources, [device](const auto& entry) { return entry.second.device == device; });
}

void DeviceIdler::contextMade(ALCcontext* context) {
    Registry& r = registry();
    if (!context)
        return;
    ALCdevice* device = alcGetContextsDevice(context);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.devices.contains(device))
            return;
    }
    // Not under the mutex: OpenAL's event thread holds its lock while it calls onSourceEvent.
    bool listening = false;
    ALCcontext* previous = r.getThreadContext();
    if (r.setThreadContext(context) == ALC_TRUE) {
        listening = listenForStops(r);
        r.setThreadContext(previous);
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    r.polled = r.polled || !listening;
    r.askLookLocked(); // nothing plays yet
}

void DeviceIdler::contextDestroying(ALCcontext* context) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.sources.erase(context);
}

void DeviceIdler::sourcesMade(const ALuint* sourceIds, ALsizei count) {
    Registry& r = registry();
    ALCcontext* context = r.currentContext();
    if (!context || count <= 0)
        return;
    ALCdevice* device = alcGetContextsDevice(context);
    std::lock_guard<std::mutex> lock(r.mutex);
    Sources& made = r.sources[context];
    made.device = device;
    made.ids.insert(sourceIds, sourceIds + count);
}

void DeviceIdler::sourcesDeleted(const ALuint* sourceIds, ALsizei count) {
    Registry& r = registry();
    ALCcontext* context = r.currentContext();
    if (!context || count <= 0)
        return;
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.sources.find(context);
    if (it == r.sources.end())
        return;
    for (ALsizei i = 0; i < count; ++i)
        it->second.ids.erase(sourceIds[i]);
    r.askLookLocked();
}

void DeviceIdler::sourcesStopped() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.watching)
        r.askLookLocked();
}

void DeviceIdler::pausedByOwner(ALCdevice* device, bool paused) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.devices.find(device);
    if (it == r.devices.end())
        return;
    it->second.ownerPaused = paused;
    // The owner's resume started the mixer: running again, until the watcher finds it idle.
    if (!paused) {
        it->second.idlePaused = false;
        r.askLookLocked();
    }
    r.changed.notify_all();
}

DeviceIdler::PlayGuard::PlayGuard() {
    Registry& r = registry();
    ALCcontext* context = r.currentContext();
    if (!context)
        return;
    ALCdevice* device = alcGetContextsDevice(context);
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.devices.find(device);
    if (it == r.devices.end())
        return;
    device_ = device;
    ++it->second.playsInFlight;
    if (it->second.idlePaused && !it->second.ownerPaused) {
        plat::nameThreadsStartedBy(kSoundLibraryThreadName, [&] { r.resume(device); });
        it->second.idlePaused = false;
        r.changed.notify_all();
    }
}

DeviceIdler::PlayGuard::~PlayGuard() {
    if (!device_)
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.devices.find(device_);
    if (it != r.devices.end())
        --it->second.playsInFlight;
    // A sound too short to be caught playing, or a play that failed, stops no source later.
    r.askLookLocked();
}

bool DeviceIdler::idlePaused(ALCdevice* device) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.devices.find(device);
    return it != r.devices.end() && it->second.idlePaused;
}

bool DeviceIdler::waitUntilIdlePaused(ALCdevice* device, double timeout) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    return r.changed.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
        auto it = r.devices.find(device);
        return it != r.devices.end() && it->second.idlePaused;
    });
}

bool DeviceIdler::polls() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.polled;
}

} // namespace audio
