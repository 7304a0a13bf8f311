#pragma once
// Internal to AudioPlayer.
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <memory>
#include <mutex>
#include <string>

namespace plat::detail {

// The output device and context the players share. Each streaming thread makes the context
// current for itself only, so the process-wide current context stays the audio engine's.
// While no player plays, the device is paused, so that its mixer does not wake to mix silence.
class OutputDevice {
public:
    static std::shared_ptr<OutputDevice> acquire();
    static void setName(const std::string& name);
    static bool pausedNow(); // the open device rests; false with none open

    OutputDevice(ALCdevice* device, ALCcontext* context, PFNALCSETTHREADCONTEXTPROC setThreadContext);
    ~OutputDevice();
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;

    bool makeCurrentOnThisThread() const { return setThreadContext_(context_) == ALC_TRUE; }
    void clearOnThisThread() const { setThreadContext_(nullptr); }

    // A player starts (true) or ends (false) feeding the device; the first wakes it, before its
    // source plays, and the last lets it rest.
    void playing(bool on);
    bool paused() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return paused_;
    }

private:
    ALCdevice* device_;
    ALCcontext* context_;
    PFNALCSETTHREADCONTEXTPROC setThreadContext_;
    LPALCDEVICEPAUSESOFT pause_ = nullptr;
    LPALCDEVICERESUMESOFT resume_ = nullptr;
    mutable std::mutex mutex_;
    int players_ = 0;
    bool paused_ = false;
};

} // namespace plat::detail
