/*
 * Opens an OpenAL device on a detached thread and waits for it up to a deadline. Caller and thread
 * share an Attempt, whose mutex settles who ends up with the device: the caller if the open is
 * done in time, the thread if the caller has given up. A name stays in hanging() from that moment
 * until its open returns, and open() refuses it meanwhile.
 */
#include "platform/audio/AudioDeviceOpener.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "platform/Format.h"
#include "platform/Thread.h"

namespace plat {

namespace {

// One open in progress, shared by its thread and its caller.
struct Attempt {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false; // the caller went on without it
    ALCdevice* device = nullptr;
};

// The devices whose open hangs on a thread of ours; never destroyed: those threads may outlive
// static destruction.
struct Hanging {
    std::mutex mutex;
    std::set<std::string> names;
};

Hanging& hanging() {
    static Hanging* opens = new Hanging();
    return *opens;
}

} // namespace

ALCdevice* AudioDeviceOpener::open(const char* name, std::string* why, double waitSeconds) {
    const std::string key = name ? name : "";
    const std::string shown = key.empty() ? "the default output device" : "the output device '" + key + "'";
    {
        std::lock_guard<std::mutex> lock(hanging().mutex);
        if (hanging().names.count(key)) {
            if (why)
                *why = shown + " has not answered an earlier open yet";
            return nullptr;
        }
    }
    auto attempt = std::make_shared<Attempt>();
    startThread([attempt, key] {
        ALCdevice* device = alcOpenDevice(key.empty() ? nullptr : key.c_str());
        std::lock_guard<std::mutex> lock(attempt->mutex);
        attempt->done = true;
        attempt->device = device;
        // Nobody waits any more, so the device is closed here and its name is freed for another
        // try.
        if (attempt->abandoned) {
            if (device)
                alcCloseDevice(device);
            std::lock_guard<std::mutex> names(hanging().mutex);
            hanging().names.erase(key);
        }
        attempt->ended.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(attempt->mutex);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(waitSeconds));
    // The predicate is checked once more at the deadline, so a device that opened just in time is
    // still taken.
    if (attempt->ended.wait_until(lock, deadline, [&] { return attempt->done; })) {
        if (!attempt->device && why)
            *why = shown + " did not open";
        return attempt->device;
    }
    // The attempt's mutex is still held, so the name is inserted before the thread can get to
    // erasing it. Both sides lock the attempt first, then the names.
    attempt->abandoned = true;
    {
        std::lock_guard<std::mutex> names(hanging().mutex);
        hanging().names.insert(key);
    }
    if (why)
        *why = format("%s did not open within %g s", shown.c_str(), waitSeconds);
    return nullptr;
}

} // namespace plat
