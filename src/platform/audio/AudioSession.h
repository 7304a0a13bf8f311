#pragma once
// Our stand-in for the platform audio session: the process's audio category, its activation,
// whether other applications are playing audio, the hardware properties the audio engine reads
// and writes by four-character code, and the interruption notifications.
//
// Linux has no session arbitration, so everything here is a stored value with a sane default
// that the program (and a test) can change: activation, category changes and property access can
// be made to fail, other audio can be said to play, and interruptions can be injected. They are
// posted through NotificationCenter::defaultCenter() with this object as sender, on the thread
// that injects them, as the platform posts on a thread of its choice.
// Every method may be called from any thread.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Error.h"

namespace plat {

// A four-character code as the platform reads it: the first character in the high byte.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

class AudioSession {
public:
    // Categories.
    static constexpr const char* kCategoryAmbient = "AVAudioSessionCategoryAmbient";
    static constexpr const char* kCategorySoloAmbient = "AVAudioSessionCategorySoloAmbient";
    static constexpr const char* kCategoryPlayback = "AVAudioSessionCategoryPlayback";
    static constexpr const char* kCategoryRecord = "AVAudioSessionCategoryRecord";
    static constexpr const char* kCategoryPlayAndRecord = "AVAudioSessionCategoryPlayAndRecord";
    static constexpr const char* kCategoryAudioProcessing = "AVAudioSessionCategoryAudioProcessing";

    // Options of setActive().
    static constexpr unsigned kSetActiveOptionNotifyOthersOnDeactivation = 1;

    // The interruption notification and its user-info keys (unsigned numbers).
    static constexpr const char* kInterruptionNotification = "AVAudioSessionInterruptionNotification";
    static constexpr const char* kInterruptionTypeKey = "AVAudioSessionInterruptionTypeKey";
    static constexpr const char* kInterruptionOptionKey = "AVAudioSessionInterruptionOptionKey";
    static constexpr unsigned kInterruptionTypeEnded = 0;
    static constexpr unsigned kInterruptionTypeBegan = 1;
    static constexpr unsigned kInterruptionOptionShouldResume = 1;

    // The route-change notification and its user-info key (an unsigned reason: 1 a new device,
    // 2 the old device went away, 3 the category changed).
    static constexpr const char* kRouteChangeNotification = "AVAudioSessionRouteChangeNotification";
    static constexpr const char* kRouteChangeReasonKey = "AVAudioSessionRouteChangeReasonKey";
    // Errors of setCategory() and setActive().
    static constexpr const char* kErrorDomain = "NSOSStatusErrorDomain";
    static constexpr long kErrorCodeIsBusy = fourCharCode("!act");
    static constexpr long kErrorCodeBadParam = -50;

    // Property codes for the get/set property calls, with their value types.
    static constexpr uint32_t kPropertyPreferredHardwareIOBufferDuration = fourCharCode("iobd"); // float, rw
    static constexpr uint32_t kPropertyCurrentHardwareIOBufferDuration = fourCharCode("chbd");   // float
    static constexpr uint32_t kPropertyPreferredHardwareSampleRate = fourCharCode("hwsr");       // double, rw
    static constexpr uint32_t kPropertyCurrentHardwareSampleRate = fourCharCode("chsr");         // double
    static constexpr uint32_t kPropertyCurrentHardwareOutputLatency = fourCharCode("cola");      // float
    static constexpr uint32_t kPropertyCurrentHardwareOutputVolume = fourCharCode("chov");       // float
    static constexpr uint32_t kPropertyCurrentHardwareOutputNumberChannels = fourCharCode("choc"); // int
    static constexpr uint32_t kPropertyOtherAudioIsPlaying = fourCharCode("othr");                 // int
    static constexpr uint32_t kPropertyAudioRoute = fourCharCode("rout");                          // string
    static constexpr uint32_t kPropertyOverrideCategoryMixWithOthers = fourCharCode("cmix");       // int, rw
    static constexpr uint32_t kPropertyOtherMixableAudioShouldDuck = fourCharCode("duck");         // int, rw

    // Statuses of the property calls (0 is success).
    static constexpr int32_t kStatusUnsupportedProperty =
        int32_t(fourCharCode("pty?"));                                               // unknown, or read-only
    static constexpr int32_t kStatusBadPropertySize = int32_t(fourCharCode("!siz")); // wrong value type
    static constexpr int32_t kStatusBadParam = -50;                                  // value out of range

    static AudioSession& sharedInstance();
    ~AudioSession();
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    std::string category() const;
    // An unknown category fails with kErrorCodeBadParam. A change of category turns the
    // mix-with-others override off again, as the platform does.
    bool setCategory(const std::string& category, Error* error);

    bool isActive() const;
    bool setActive(bool active, unsigned options, Error* error);
    bool setActive(bool active, Error* error) { return setActive(active, 0, error); }

    bool isOtherAudioPlaying() const;

    // Hardware values (the stored values the property codes also reach).
    double sampleRate() const;
    double preferredSampleRate() const;
    bool setPreferredSampleRate(double hz, Error* error);
    double IOBufferDuration() const;
    double preferredIOBufferDuration() const;
    bool setPreferredIOBufferDuration(double seconds, Error* error);
    double outputLatency() const;
    float outputVolume() const;
    int outputNumberOfChannels() const;
    std::string audioRoute() const; // "" when the output is muted

    // Property access by code. Each returns 0 or a status; the value is written only on success.
    int32_t getIntProperty(uint32_t property, int32_t* value) const;
    int32_t getFloatProperty(uint32_t property, float* value) const;
    int32_t getDoubleProperty(uint32_t property, double* value) const;
    int32_t getStringProperty(uint32_t property, std::string* value) const;
    int32_t setIntProperty(uint32_t property, int32_t value);
    int32_t setFloatProperty(uint32_t property, float value);
    int32_t setDoubleProperty(uint32_t property, double value);

    // What a test (or a headless run) controls.
    void setOtherAudioPlaying(bool playing);
    void setAudioRoute(const std::string& route);
    void setOutputVolume(float volume);
    // The next `times` activations (or deactivations, or category changes) fail with `error`
    // (kErrorCodeIsBusy when empty); -1 refuses until the count is set again.
    void refuseActivation(int times, Error error = {});
    void refuseDeactivation(int times, Error error = {});
    void refuseCategory(int times, Error error = {});
    // Every get and set of `property` returns `status` (0 ends the failure).
    void failProperty(uint32_t property, int32_t status);
    // Calls that reached the platform, refused ones included.
    int setActiveCallCount() const;
    int setCategoryCallCount() const;
    // An interruption begins: the session is deactivated, as the platform does, and the
    // notification is posted with type "began". Its end posts type "ended" with the option.
    void injectInterruptionBegan();
    void injectInterruptionEnded(bool shouldResume);
    // The output route changes (headphones in or out, ...): posts the route-change notification.
    void injectRouteChange(unsigned reason, const std::string& route);
    bool isInterrupted() const;
    // Back to the state of a fresh process (tests sharing one process).
    void resetToDefaults();

private:
    AudioSession();
    void postInterruption(unsigned type, unsigned options);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
