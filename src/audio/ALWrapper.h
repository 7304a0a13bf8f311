#pragma once
// The audio engine's only door to OpenAL. One static member per OpenAL or ALC function the
// engine uses and per platform extension procedure. Each member takes the one process-wide
// recursive OpenAL lock, makes its call and reads the error state inside the lock; an error
// is logged as "SND Error: <member>: <text> (error code 0x....)" and SNDAudioErrorNotification
// is posted on the calling thread once the thread has let go of the OpenAL lock, so that the
// notification's observers (the audio session, which calls back into this layer under its own
// lock) never wait for the session while holding the OpenAL lock.
//
// Callers get plain results: a success flag, the queried value, a handle or a list of strings.
// The engine's internal header: it includes OpenAL's own headers. Any thread.
#include <AL/al.h>
#include <AL/alc.h>

#include <string>
#include <vector>

namespace audio {

// Error tests on the AL state and on a device's ALC state. An error code with all 32 bits set
// counts as success. On an error: one log line naming `member`, one notification, false.
bool reportALError(const char* member);
bool reportALCError(const char* member, ALCdevice* device);

// Callback of the source-notification extension: source, notification id, user data.
using ALSourceNotificationProc = void (*)(ALuint sourceId, ALuint notificationId, void* userData);

class ALWrapper {
public:
    ALWrapper() = delete;

    // Fills the extension table; runs by itself before the first call of any member.
    static void initialize();
    // The sender of the error notifications this layer posts.
    static const void* classObject();

    // --- Plain AL calls: true when the error test passed.
    static bool enable(ALenum capability);
    static bool disable(ALenum capability);
    static bool getBooleanv(ALenum parameter, ALboolean* values);
    static bool getDoublev(ALenum parameter, ALdouble* values);
    static bool getFloatv(ALenum parameter, ALfloat* values);
    static bool getIntegerv(ALenum parameter, ALint* values);
    static bool distanceModel(ALenum value);
    static bool dopplerFactor(ALfloat value);
    static bool speedOfSound(ALfloat value);

    static bool listenerf(ALenum parameter, ALfloat value);
    static bool listener3f(ALenum parameter, ALfloat v1, ALfloat v2, ALfloat v3);
    static bool listenerfv(ALenum parameter, const ALfloat* values);
    static bool listeneri(ALenum parameter, ALint value);
    static bool listener3i(ALenum parameter, ALint v1, ALint v2, ALint v3);
    static bool listeneriv(ALenum parameter, const ALint* values);
    static bool getListener3f(ALenum parameter, ALfloat* v1, ALfloat* v2, ALfloat* v3);
    static bool getListenerfv(ALenum parameter, ALfloat* values);
    static bool getListener3i(ALenum parameter, ALint* v1, ALint* v2, ALint* v3);
    static bool getListeneriv(ALenum parameter, ALint* values);

    // The name arrays come first, their counts second.
    static bool genSources(ALuint* sourceIds, ALsizei numSources);
    static bool deleteSources(const ALuint* sourceIds, ALsizei numSources);
    static bool sourcef(ALuint sourceId, ALenum parameter, ALfloat value);
    static bool source3f(ALuint sourceId, ALenum parameter, ALfloat v1, ALfloat v2, ALfloat v3);
    static bool sourcefv(ALuint sourceId, ALenum parameter, const ALfloat* values);
    static bool sourcei(ALuint sourceId, ALenum parameter, ALint value);
    static bool source3i(ALuint sourceId, ALenum parameter, ALint v1, ALint v2, ALint v3);
    static bool sourceiv(ALuint sourceId, ALenum parameter, const ALint* values);
    static bool getSource3f(ALuint sourceId, ALenum parameter, ALfloat* v1, ALfloat* v2, ALfloat* v3);
    static bool getSourcefv(ALuint sourceId, ALenum parameter, ALfloat* values);
    static bool getSource3i(ALuint sourceId, ALenum parameter, ALint* v1, ALint* v2, ALint* v3);
    static bool getSourceiv(ALuint sourceId, ALenum parameter, ALint* values);
    static bool sourcePlay(ALuint sourceId);
    static bool sourcePlayv(const ALuint* sourceIds, ALsizei numSources);
    static bool sourcePause(ALuint sourceId);
    static bool sourcePausev(const ALuint* sourceIds, ALsizei numSources);
    static bool sourceStop(ALuint sourceId);
    static bool sourceStopv(const ALuint* sourceIds, ALsizei numSources);
    static bool sourceRewind(ALuint sourceId);
    static bool sourceRewindv(const ALuint* sourceIds, ALsizei numSources);
    static bool sourceQueueBuffers(ALuint sourceId, ALsizei numBuffers, const ALuint* bufferIds);
    static bool sourceUnqueueBuffers(ALuint sourceId, ALsizei numBuffers, ALuint* bufferIds);

    static bool genBuffers(ALuint* bufferIds, ALsizei numBuffers);
    static bool deleteBuffers(const ALuint* bufferIds, ALsizei numBuffers);
    static bool bufferData(ALuint bufferId, ALenum format, const ALvoid* data, ALsizei size,
                           ALsizei frequency);
    static bool bufferf(ALuint bufferId, ALenum parameter, ALfloat value);
    static bool buffer3f(ALuint bufferId, ALenum parameter, ALfloat v1, ALfloat v2, ALfloat v3);
    static bool bufferfv(ALuint bufferId, ALenum parameter, const ALfloat* values);
    static bool bufferi(ALuint bufferId, ALenum parameter, ALint value);
    static bool buffer3i(ALuint bufferId, ALenum parameter, ALint v1, ALint v2, ALint v3);
    static bool bufferiv(ALuint bufferId, ALenum parameter, const ALint* values);
    static bool getBuffer3f(ALuint bufferId, ALenum parameter, ALfloat* v1, ALfloat* v2, ALfloat* v3);
    static bool getBufferfv(ALuint bufferId, ALenum parameter, ALfloat* values);
    static bool getBuffer3i(ALuint bufferId, ALenum parameter, ALint* v1, ALint* v2, ALint* v3);
    static bool getBufferiv(ALuint bufferId, ALenum parameter, ALint* values);

    // --- AL queries: the value whatever the error test found (0 / empty after a failure).
    static bool isEnabled(ALenum capability);
    static bool isExtensionPresent(const char* extensionName);
    static void* getProcAddress(const char* functionName);
    static ALenum getEnumValue(const char* enumName);
    static bool getBoolean(ALenum parameter);
    static ALdouble getDouble(ALenum parameter);
    static ALfloat getFloat(ALenum parameter);
    static ALint getInteger(ALenum parameter);
    static std::string getString(ALenum parameter);
    static std::vector<std::string> getNullSeparatedStringList(ALenum parameter);
    static std::vector<std::string> getSpaceSeparatedStringList(ALenum parameter);
    static ALfloat getListenerf(ALenum parameter);
    static ALint getListeneri(ALenum parameter);
    static bool isSource(ALuint sourceId);
    static ALfloat getSourcef(ALuint sourceId, ALenum parameter);
    static ALint getSourcei(ALuint sourceId, ALenum parameter);
    static bool isBuffer(ALuint bufferId);
    static ALfloat getBufferf(ALuint bufferId, ALenum parameter);
    static ALint getBufferi(ALuint bufferId, ALenum parameter);

    // --- ALC calls tested on the device they were given.
    static bool closeDevice(ALCdevice* device);
    static bool closeCaptureDevice(ALCdevice* device);
    static bool getIntegerv(ALCdevice* device, ALCenum attribute, ALCsizei size, ALCint* data);
    static bool startCapture(ALCdevice* device);
    static bool stopCapture(ALCdevice* device);
    static bool captureSamples(ALCdevice* device, ALCvoid* buffer, ALCsizei numSamples);
    static bool isExtensionPresent(ALCdevice* device, const char* name);
    static void* getProcAddress(ALCdevice* device, const char* name);
    static ALCenum getEnumValue(ALCdevice* device, const char* name);
    static std::string getString(ALCdevice* device, ALCenum attribute);
    static std::vector<std::string> getNullSeparatedStringList(ALCdevice* device, ALCenum attribute);
    static std::vector<std::string> getSpaceSeparatedStringList(ALCdevice* device, ALCenum attribute);
    // `attributes`: zero-terminated pairs, or null for none. Null on failure.
    static ALCcontext* createContext(ALCdevice* device, const ALCint* attributes);

    // --- ALC calls with a failure test of their own. Null specifier: the default device.
    static ALCdevice* openDevice(const char* deviceSpecifier);
    static ALCdevice* openCaptureDevice(const char* deviceSpecifier, ALCuint frequency, ALCenum format,
                                        ALCsizei bufferSize);
    // A null context clears the current one. With a device reference a failure is read from
    // that device's error state; without one only a line is logged.
    static bool makeContextCurrent(ALCcontext* context, ALCdevice* deviceReference);
    static bool makeContextCurrent(ALCcontext* context);
    static ALCdevice* getContextsDevice(ALCcontext* context, ALCdevice* deviceReference);
    static ALCdevice* getContextsDevice(ALCcontext* context);

    // --- ALC calls without an error test.
    static void processContext(ALCcontext* context);
    static void suspendContext(ALCcontext* context);
    static void destroyContext(ALCcontext* context);
    static ALCcontext* getCurrentContext();

    // --- Forwarding members.
    static ALCint getInteger(ALCdevice* device, ALCenum attribute); // 0 when nothing was written
    static ALuint genSource();                                      // all bits set on failure
    static ALuint genBuffer();                                      // all bits set on failure
    static bool deleteSource(ALuint sourceId);
    static bool deleteBuffer(ALuint bufferId);
    // A run of NUL-terminated strings closed by an empty one (device lists).
    static std::vector<std::string> decodeNullSeparatedStringList(const char* source);
    // Space-separated tokens (extension lists); a token keeps at most 199 bytes, the byte that
    // meets a full token is dropped, and empty tokens are kept. Null input: empty list.
    static std::vector<std::string> decodeSpaceSeparatedStringList(const char* source);

    // --- Platform extensions. A missing procedure logs a warning and returns the fallback
    // without touching OpenAL. The buffer-data-static procedure, missing from OpenAL Soft, is
    // stood in for by a copy through alBufferData: the caller keeps owning its PCM.
    static ALdouble getMixerOutputDataRate();
    static bool setMixerOutputDataRate(ALdouble rate);
    static bool setRenderingQuality(ALint quality);
    static ALint getRenderingQuality();
    static bool bufferDataStatic(ALint bufferId, ALenum format, const ALvoid* data, ALsizei size,
                                 ALsizei frequency);
    // True when bufferDataStatic copies the samples (no static-buffer procedure): the caller's
    // memory is then not used by OpenAL after the call.
    static bool bufferDataIsCopied();
    static bool asaGetListenerb(ALuint property);
    static ALint asaGetListeneri(ALuint property);
    static ALfloat asaGetListenerf(ALuint property);
    static bool asaListenerb(ALuint property, bool value);
    static bool asaListeneri(ALuint property, ALint value);
    static bool asaListenerf(ALuint property, ALfloat value);
    static bool asaGetSourceb(ALuint sourceId, ALuint property);
    static ALint asaGetSourcei(ALuint sourceId, ALuint property);
    static ALfloat asaGetSourcef(ALuint sourceId, ALuint property);
    static bool asaSourceb(ALuint sourceId, ALuint property, bool value);
    static bool asaSourcei(ALuint sourceId, ALuint property, ALint value);
    static bool asaSourcef(ALuint sourceId, ALuint property, ALfloat value);
    static bool setReverbSendLevel(ALfloat level, ALuint sourceId);
    static bool setOcclusion(ALfloat level, ALuint sourceId);
    static bool setObstruction(ALfloat level, ALuint sourceId);
    static ALfloat getSourceReverbSendLevel(ALuint sourceId);
    static ALfloat getSourceOcclusion(ALuint sourceId);
    static ALfloat getSourceObstruction(ALuint sourceId);
    static bool addNotification(ALuint notificationId, ALuint sourceId, ALSourceNotificationProc callback,
                                void* userData);
    static bool removeNotification(ALuint notificationId, ALuint sourceId, ALSourceNotificationProc callback,
                                   void* userData);

    // --- Loopback rendering (ALC_SOFT_loopback): a device that renders into the caller's memory
    // instead of a sound card, for headless runs and for measuring what plays. Missing
    // procedures: a warning and null / false.
    static ALCdevice* loopbackOpenDevice(const char* deviceName);
    static bool isRenderFormatSupported(ALCdevice* device, ALCsizei frequency, ALCenum channels,
                                        ALCenum type);
    static bool renderSamples(ALCdevice* device, ALCvoid* buffer, ALCsizei samples);

    // --- Pausing a playback device (ALC_SOFT_pause_device): suspending a context does not stop
    // OpenAL Soft's mixer, pausing the device does. Missing procedures: a warning and false.
    static bool devicePause(ALCdevice* device);
    static bool deviceResume(ALCdevice* device);
};

// Four-character codes: the first letter in the most significant byte.
constexpr ALuint fourCharCode(const char (&code)[5]) {
    return (static_cast<ALuint>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<ALuint>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<ALuint>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<ALuint>(static_cast<unsigned char>(code[3]));
}

} // namespace audio
