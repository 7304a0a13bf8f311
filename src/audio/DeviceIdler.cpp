#include "audio/DeviceIdler.h"

#include <AL/alext.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/Thread.h"

namespace audio {

namespace {

struct Device {
    bool idlePaused = false;
    bool ownerPaused = false;
    int playsInFlight = 0;
};

struct Sources {
    ALCdevice* device = nullptr; // the context's, noted while the context was surely alive
    std::set<ALuint> ids;
};

struct Registry {
    std::mutex mutex;
    std::condition_variable changed; // the watcher waits on it, as do waitUntilIdlePaused callers
    std::map<ALCdevice*, Device> devices;
    std::map<ALCcontext*, Sources> sources;
    bool watching = false;
    LPALCDEVICEPAUSESOFT pause = nullptr;
    LPALCDEVICERESUMESOFT resume = nullptr;
    PFNALCSETTHREADCONTEXTPROC setThreadContext = nullptr;
    PFNALCGETTHREADCONTEXTPROC getThreadContext = nullptr;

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
            changed.wait(lock, [&] { return anyRunning(); });
            changed.wait_for(lock, std::chrono::duration<double>(DeviceIdler::kCheckInterval));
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
        made->pause = reinterpret_cast<LPALCDEVICEPAUSESOFT>(alcGetProcAddress(nullptr, "alcDevicePauseSOFT"));
        made->resume = reinterpret_cast<LPALCDEVICERESUMESOFT>(alcGetProcAddress(nullptr, "alcDeviceResumeSOFT"));
        if (alcIsExtensionPresent(nullptr, "ALC_EXT_thread_local_context")) {
            made->setThreadContext =
                reinterpret_cast<PFNALCSETTHREADCONTEXTPROC>(alcGetProcAddress(nullptr, "alcSetThreadContext"));
            made->getThreadContext =
                reinterpret_cast<PFNALCGETTHREADCONTEXTPROC>(alcGetProcAddress(nullptr, "alcGetThreadContext"));
        }
        return made;
    }();
    return *r;
}

} // namespace

void DeviceIdler::deviceOpened(ALCdevice* device) {
    Registry& r = registry();
    if (!device || !r.pause || !r.resume || !r.setThreadContext ||
        !alcIsExtensionPresent(device, "ALC_SOFT_pause_device"))
        return;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.devices[device] = Device{};
    if (!r.watching) {
        r.watching = true;
        std::thread([&r] { r.watch(); }).detach();
    }
    r.changed.notify_all();
}

void DeviceIdler::deviceClosing(ALCdevice* device) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.devices.erase(device);
    std::erase_if(r.sources, [device](const auto& entry) { return entry.second.device == device; });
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
}

void DeviceIdler::pausedByOwner(ALCdevice* device, bool paused) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.devices.find(device);
    if (it == r.devices.end())
        return;
    it->second.ownerPaused = paused;
    // The owner's resume started the mixer: running again, until the watcher sees it idle.
    if (!paused)
        it->second.idlePaused = false;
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

} // namespace audio
