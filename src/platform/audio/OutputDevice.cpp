/*
 * Opens one OpenAL device with its context and shares it among the players. The registry keeps
 * only a weak pointer, so the device closes when its last holder lets go, and the next acquire
 * opens a new one. Reports made through playing keep a count of feeding players, which decides
 * whether the device is paused.
 */
#include "platform/audio/detail/OutputDevice.h"

#include "platform/Log.h"
#include "platform/Thread.h"
#include "platform/audio/AudioDeviceOpener.h"

namespace plat::detail {

namespace {

constexpr const char* kNoDeviceLine =
    "AudioPlayer: no sound device could be opened (%s); music plays silently";

struct DeviceRegistry {
    // Held through the whole opening, so two threads asking at once get the same device. pausedNow
    // may drop the last reference while holding it, so the destructor must not lock it.
    std::mutex mutex;
    std::weak_ptr<OutputDevice> open;
    std::string name;
    bool failed = false; // opening `name` failed: do not try again until the name changes
    bool logged = false; // the failure was logged (once per name)
};

DeviceRegistry& deviceRegistry() {
    static DeviceRegistry* registry = new DeviceRegistry(); // players may outlive static destruction
    return *registry;
}

} // namespace

OutputDevice::OutputDevice(ALCdevice* device, ALCcontext* context,
                           PFNALCSETTHREADCONTEXTPROC setThreadContext)
    : device_(device), context_(context), setThreadContext_(setThreadContext) {
    if (alcIsExtensionPresent(device, "ALC_SOFT_pause_device")) {
        pause_ = reinterpret_cast<LPALCDEVICEPAUSESOFT>(alcGetProcAddress(device, "alcDevicePauseSOFT"));
        resume_ = reinterpret_cast<LPALCDEVICERESUMESOFT>(alcGetProcAddress(device, "alcDeviceResumeSOFT"));
    }
    // Without both functions the device keeps mixing and paused_ stays false; with them it starts
    // paused, matching zero players.
    if (pause_ && resume_) {
        pause_(device_);
        paused_ = true;
    }
}
OutputDevice::~OutputDevice() {
    // The context goes first, since OpenAL does not close a device that still has one.
    alcDestroyContext(context_);
    alcCloseDevice(device_);
}

void OutputDevice::playing(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calls must pair up. Two overlapping players take the count through 1, 2, 1, 0: the first
    // step resumes, the last pauses, and the others return below because paused_ already fits.
    players_ += on ? 1 : -1;
    if (!pause_ || !resume_ || paused_ == (players_ == 0))
        return;
    paused_ = players_ == 0;
    if (paused_)
        pause_(device_);
    else // the mixer thread starts again
        nameThreadsStartedBy("alsoft", [&] { resume_(device_); });
}

std::shared_ptr<OutputDevice> OutputDevice::acquire() {
    DeviceRegistry& r = deviceRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A live device is returned whatever name was set since; a new name counts at the next
    // opening.
    if (auto device = r.open.lock())
        return device;
    if (r.failed)
        return nullptr;
    const char* reason = nullptr;
    std::string opening; // why the device did not open
    ALCdevice* device = nullptr;
    ALCcontext* context = nullptr;
    auto setThreadContext = reinterpret_cast<PFNALCSETTHREADCONTEXTPROC>(
        alcIsExtensionPresent(nullptr, "ALC_EXT_thread_local_context")
            ? alcGetProcAddress(nullptr, "alcSetThreadContext")
            : nullptr);
    if (!setThreadContext) {
        reason = "OpenAL lacks ALC_EXT_thread_local_context";
    } else if (!(device = AudioDeviceOpener::open(r.name.c_str(), &opening))) {
        reason = opening.c_str();
    } else {
        // The context starts the device's mixer thread: named as the sound library's.
        nameThreadsStartedBy("alsoft", [&] { context = alcCreateContext(device, nullptr); });
        if (!context) {
            reason = "OpenAL created no context";
            // No OutputDevice owns the device yet, so it is closed here.
            alcCloseDevice(device);
        }
    }
    if (reason) {
        r.failed = true;
        if (!r.logged)
            // The game's own line says there is no sound; this one is for whoever asks why.
            logf(LogLevel::Debug, kNoDeviceLine, reason);
        r.logged = true;
        return nullptr;
    }
    auto shared = std::make_shared<OutputDevice>(device, context, setThreadContext);
    r.open = shared;
    return shared;
}

bool OutputDevice::pausedNow() {
    DeviceRegistry& r = deviceRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto device = r.open.lock();
    return device && device->paused();
}

void OutputDevice::setName(const std::string& name) {
    DeviceRegistry& r = deviceRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Setting the same name again keeps a remembered failure, so acquire still returns null
    // without a retry.
    if (name == r.name)
        return;
    r.name = name;
    r.failed = false;
    r.logged = false;
}

} // namespace plat::detail
