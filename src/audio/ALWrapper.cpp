/*
 * Funnels the engine's OpenAL calls through one process-wide recursive lock and turns the errors
 * OpenAL leaves behind into log lines, notifications and return values. A typical call builds a
 * Member, which fills the extension table once and then takes the lock, runs a lambda holding the
 * raw call, and reads the error code before the lock is released. Notifications raised under the
 * lock are counted per thread and posted after the outermost release. Optional procedures are
 * looked up by name, and a call whose procedure is absent logs a warning and returns a fallback.
 * Calls that open, close, start or stop something also inform DeviceIdler, and their order
 * relative to the OpenAL call matters.
 */
#include "audio/ALWrapper.h"

#include <AL/alext.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "audio/DeviceIdler.h"
#include "audio/SNDLog.h"
#include "platform/NotificationCenter.h"
#include "platform/Thread.h"
#include "platform/audio/AudioDeviceOpener.h"

namespace audio {
namespace {

// The code is padded to eight hex digits, so AL_INVALID_VALUE (0xa003) is printed as 0x0000a003.
constexpr const char* kALErrorFormat = "%s (error code 0x%08x)";
constexpr const char* kStaticBufferShimWarning =
    "No proc ptr for alBufferDataStatic. Buffers are copied with alBufferData";

// --- The OpenAL lock. Errors found while a thread holds it are counted and posted when the
// thread lets go of its outermost hold: the observers take the audio session's lock, and the
// session calls into this layer while holding it.

std::recursive_mutex& openALMutex() {
    // Built on first use, so a caller running during static initialization still finds a
    // constructed mutex. It is recursive because members nest: genSource holds it while genSources
    // takes it again on the same thread.
    static std::recursive_mutex mutex;
    return mutex;
}

// How many OpenALLock objects this thread has alive. It returns to 0 only at the outermost
// release, which is the moment pending notifications may leave.
thread_local int tlsLockDepth = 0;
// Errors found by this thread while it held the lock. Being thread-local, it needs no guard, and
// one thread never posts another thread's errors.
thread_local int tlsPendingNotifications = 0;

// Only the address matters: it is the sender identity attached to the notifications, and
// classObject() hands the same address out so an observer can match it.
const char kClassObject = 0;

// Must run with the lock released, which is why code that may be inside a hold goes through
// notifyAudioError instead.
void postAudioError() {
    plat::NotificationCenter::defaultCenter().post(SNDAudioErrorNotification, &kClassObject);
}

// Picks between posting now and deferring. Inside a hold the error is only counted, and the
// destructor of the outermost OpenALLock posts it; with no hold on this thread there is nothing to
// wait for.
void notifyAudioError() {
    if (tlsLockDepth > 0) {
        ++tlsPendingNotifications;
    } else {
        postAudioError();
    }
}

// Scoped hold on the OpenAL mutex that also delivers deferred notifications. With two nested holds
// and one error, the inner release takes the depth from 2 to 1 and posts nothing; the outer one
// takes it from 1 to 0, unlocks and posts once.
class OpenALLock {
public:
    // The depth is raised only after the mutex is owned, so a thread still waiting for the lock
    // does not count as a holder.
    OpenALLock() {
        openALMutex().lock();
        ++tlsLockDepth;
    }
    ~OpenALLock() {
        // The count is taken and zeroed before anything is posted. An observer that calls back
        // into this layer takes and releases the lock again, and would otherwise post the same
        // errors a second time.
        const int pending = --tlsLockDepth == 0 ? std::exchange(tlsPendingNotifications, 0) : 0;
        // The unlock has to come before the posts: an observer may wait for a lock whose holder is
        // itself waiting for this mutex.
        openALMutex().unlock();
        for (int i = 0; i < pending; ++i)
            postAudioError();
    }
    // A copy would unlock the mutex and lower the depth a second time for a single acquisition.
    OpenALLock(const OpenALLock&) = delete;
    OpenALLock& operator=(const OpenALLock&) = delete;
};

// --- The extension table.

using MixerOutputRateGetProc = ALdouble (*)();
using MixerOutputRateSetProc = ALvoid (*)(const ALdouble value);
using RenderingQualitySetProc = ALvoid (*)(const ALint value);
using RenderingQualityGetProc = ALint (*)();
using BufferDataStaticProc = ALvoid (*)(const ALint bufferId, ALenum format, const ALvoid* data, ALsizei size,
                                        ALsizei frequency);
using ASAGetListenerProc = ALenum (*)(const ALuint property, ALvoid* data, ALuint* dataSize);
using ASASetListenerProc = ALenum (*)(const ALuint property, ALvoid* data, ALuint dataSize);
using ASAGetSourceProc = ALenum (*)(const ALuint property, const ALuint sourceId, ALvoid* data,
                                    ALuint* dataSize);
using ASASetSourceProc = ALenum (*)(const ALuint property, const ALuint sourceId, ALvoid* data,
                                    ALuint dataSize);
using SourceNotificationProc = ALenum (*)(ALuint sourceId, ALuint notificationId,
                                          ALSourceNotificationProc callback, ALvoid* userData);

// Entry points that an OpenAL library may or may not provide. A null member means the lookup found
// nothing, so users test it with missing() before calling; bufferDataStatic is the exception,
// since it gets a substitute.
struct Extensions {
    MixerOutputRateGetProc getMixerOutputRate = nullptr;
    MixerOutputRateSetProc setMixerOutputRate = nullptr;
    RenderingQualitySetProc setRenderingQuality = nullptr;
    RenderingQualityGetProc getRenderingQuality = nullptr;
    // Never null once fillExtensions has run: it holds either the library's procedure or
    // bufferDataStaticByCopy. bufferDataIsCopied() tells the two apart.
    BufferDataStaticProc bufferDataStatic = nullptr;
    ASAGetListenerProc asaGetListener = nullptr;
    ASASetListenerProc asaSetListener = nullptr;
    ASAGetSourceProc asaGetSource = nullptr;
    ASASetSourceProc asaSetSource = nullptr;
    SourceNotificationProc sourceAddNotification = nullptr;
    SourceNotificationProc sourceRemoveNotification = nullptr;
    // From here on the entries are OpenAL Soft extensions, typed by alext.h; the ones above use
    // the signatures declared by hand in this namespace.
    LPALCLOOPBACKOPENDEVICESOFT loopbackOpenDevice = nullptr;
    LPALCISRENDERFORMATSUPPORTEDSOFT isRenderFormatSupported = nullptr;
    LPALCRENDERSAMPLESSOFT renderSamples = nullptr;
    LPALCDEVICEPAUSESOFT devicePause = nullptr;
    LPALCDEVICERESUMESOFT deviceResume = nullptr;
};

// Written only inside the call_once and read-only afterwards, so readers that come through
// extensions() need no lock.
Extensions gExtensions;
std::once_flag gExtensionsOnce;

// OpenAL Soft has no static-buffer procedure: copy instead. The caller keeps owning its PCM
// and frees it (or not) exactly as it would after a static fill.
ALvoid bufferDataStaticByCopy(const ALint bufferId, ALenum format, const ALvoid* data, ALsizei size,
                              ALsizei frequency) {
    // The static procedure's signature takes a signed buffer id, while alBufferData takes an
    // unsigned one; the cast restores the same name.
    alBufferData(static_cast<ALuint>(bufferId), format, data, size, frequency);
}

// Looks the name up without a device, so the table can be filled before any device is open. The
// cast is unchecked: Proc must match the real signature of the named function, since a mismatch
// would compile and then fail at the call.
template <class Proc> Proc lookUp(const char* name) {
    return reinterpret_cast<Proc>(alcGetProcAddress(nullptr, name));
}

// Runs once, inside the call_once of extensions(). Nothing called from here may build a Member or
// call extensions(), because re-entering the same once_flag from its own callable deadlocks.
void fillExtensions() {
    Extensions& e = gExtensions;
    e.getMixerOutputRate = lookUp<MixerOutputRateGetProc>("alcMacOSXGetMixerOutputRate");
    e.setMixerOutputRate = lookUp<MixerOutputRateSetProc>("alcMacOSXMixerOutputRate");
    e.setRenderingQuality = lookUp<RenderingQualitySetProc>("alcMacOSXRenderingQuality");
    e.getRenderingQuality = lookUp<RenderingQualityGetProc>("alcMacOSXGetRenderingQuality");
    e.bufferDataStatic = lookUp<BufferDataStaticProc>("alBufferDataStatic");
    e.asaGetListener = lookUp<ASAGetListenerProc>("alcASAGetListener");
    e.asaSetListener = lookUp<ASASetListenerProc>("alcASASetListener");
    e.asaGetSource = lookUp<ASAGetSourceProc>("alcASAGetSource");
    e.asaSetSource = lookUp<ASASetSourceProc>("alcASASetSource");
    e.sourceAddNotification = lookUp<SourceNotificationProc>("alSourceAddNotification");
    e.sourceRemoveNotification = lookUp<SourceNotificationProc>("alSourceRemoveNotification");
    e.loopbackOpenDevice = lookUp<LPALCLOOPBACKOPENDEVICESOFT>("alcLoopbackOpenDeviceSOFT");
    e.isRenderFormatSupported = lookUp<LPALCISRENDERFORMATSUPPORTEDSOFT>("alcIsRenderFormatSupportedSOFT");
    e.renderSamples = lookUp<LPALCRENDERSAMPLESSOFT>("alcRenderSamplesSOFT");
    e.devicePause = lookUp<LPALCDEVICEPAUSESOFT>("alcDevicePauseSOFT");
    e.deviceResume = lookUp<LPALCDEVICERESUMESOFT>("alcDeviceResumeSOFT");
    // Without the library's procedure the copying version takes its place, so callers of
    // bufferDataStatic keep working and only the memory cost changes. The warning appears at most
    // once per process because this function runs once.
    if (!e.bufferDataStatic) {
        e.bufferDataStatic = bufferDataStaticByCopy;
        sndWarning("+[ALWrapper initialize]", kStaticBufferShimWarning);
    }
}

// Threads arriving while the first fill is still running wait in call_once, so nobody sees a
// half-filled table. Later calls just return the reference.
const Extensions& extensions() {
    std::call_once(gExtensionsOnce, fillExtensions);
    return gExtensions;
}

// Every member starts here: the table is filled before the first OpenAL call of the process.
struct ExtensionsReady {
    ExtensionsReady() { extensions(); }
};
// The scope object of an OpenAL call. A base is constructed before the data members, so the table
// is filled before lock_ takes the mutex; on destruction the lock is released and pending
// notifications go out.
class Member : ExtensionsReady {
    OpenALLock lock_;
};

// Runs a call that has no result of its own and returns true if it left no error. One hold covers
// both the call and the error read, because the AL error state belongs to the context and another
// thread's call in between could leave or collect an error there. The return value is computed
// before m is destroyed, so observers hear of the failure after the test is complete.
template <class Call> bool alCall(const char* member, Call&& call) {
    Member m;
    call();
    return reportALError(member);
}

// For calls that return a value. An error is logged and announced, but the result is passed on
// unchanged, so the caller cannot tell a failed query from an ordinary answer by the return value.
template <class Call> auto alQuery(const char* member, Call&& call) {
    Member m;
    auto result = call();
    reportALError(member);
    return result;
}

// The counterpart of alCall for ALC functions, whose errors are filed per device. The device
// passed must be the one the call works on, or the test reads an unrelated error slot.
template <class Call> bool alcCall(const char* member, ALCdevice* device, Call&& call) {
    Member m;
    call();
    return reportALCError(member, device);
}

// Like alQuery, with the error read from the device: the result is returned whether or not an
// error was reported.
template <class Call> auto alcQuery(const char* member, ALCdevice* device, Call&& call) {
    Member m;
    auto result = call();
    reportALCError(member, device);
    return result;
}

// OpenAL returns null for a string it cannot supply, and building a std::string from null is
// undefined, so null becomes an empty string. The copy also frees callers from the lifetime of the
// library's text.
std::string toString(const char* text) {
    return text ? std::string(text) : std::string();
}

// Returns true when the procedure is absent, in which case the caller must return its fallback
// without calling it. The absence is logged as a warning on each attempt, but no error
// notification is raised.
template <class Proc> bool missing(Proc proc, const char* member, const char* warning) {
    if (proc)
        return false;
    sndWarning(member, warning);
    return true;
}

// Reads and drops the error a failed call left on the null device, after that failure was
// logged by its own line, so a later test does not report it as its own.
void consumeNullDeviceError() {
    alcGetError(nullptr);
}

} // namespace

// Returns true when there is nothing to report. alGetError also clears the code it returns, so
// each error is reported once, and the call must come straight after the operation it is meant to
// judge. It can be used outside a hold too; the notification is then posted at once.
bool reportALError(const char* member) {
    const ALenum code = alGetError();
    // A code of -1 is treated like AL_NO_ERROR: nothing is logged and the call counts as
    // successful.
    if (code == AL_NO_ERROR || code == static_cast<ALenum>(-1))
        return true;
    sndError(member,
             sndFormat(kALErrorFormat, sndString(alGetString(code)).c_str(), static_cast<unsigned>(code)));
    // Under a Member this only raises the pending count, so the post happens once the lock is
    // gone.
    notifyAudioError();
    return false;
}

// Same contract as reportALError, for the error slot of one device. A null device is meaningful:
// it selects the slot for errors that belong to no valid device, which makeContextCurrent and
// getContextsDevice consult as a second step.
bool reportALCError(const char* member, ALCdevice* device) {
    const ALCenum code = alcGetError(device);
    if (code == ALC_NO_ERROR || code == static_cast<ALCenum>(-1))
        return true;
    sndError(member, sndFormat(kALErrorFormat, sndString(alcGetString(device, code)).c_str(),
                               static_cast<unsigned>(code)));
    notifyAudioError();
    return false;
}

// Fills the extension table ahead of time, so the lookups and the possible static-buffer warning
// happen here and not at the first sound call. Calling it is optional and repeating it does
// nothing, because Member does the same.
void ALWrapper::initialize() {
    extensions();
}

// The sender to compare with when observing SNDAudioErrorNotification. The pointer is an identity
// and points to no usable object.
const void* ALWrapper::classObject() {
    return &kClassObject;
}

// --- Plain AL calls.

bool ALWrapper::enable(ALenum capability) {
    // The text in Objective-C selector form is just the label under which an error is logged. The
    // lambda may capture by reference because alCall runs it before returning.
    return alCall("+[ALWrapper enable:]", [&] { alEnable(capability); });
}
bool ALWrapper::disable(ALenum capability) {
    return alCall("+[ALWrapper disable:]", [&] { alDisable(capability); });
}
bool ALWrapper::getBooleanv(ALenum parameter, ALboolean* values) {
    // The answer goes through the pointer and the return value only tells success, so the array
    // must have room for as many values as the parameter yields.
    return alCall("+[ALWrapper getBooleanv:values:]", [&] { alGetBooleanv(parameter, values); });
}
bool ALWrapper::getDoublev(ALenum parameter, ALdouble* values) {
    return alCall("+[ALWrapper getDoublev:values:]", [&] { alGetDoublev(parameter, values); });
}
bool ALWrapper::getFloatv(ALenum parameter, ALfloat* values) {
    return alCall("+[ALWrapper getFloatv:values:]", [&] { alGetFloatv(parameter, values); });
}
bool ALWrapper::getIntegerv(ALenum parameter, ALint* values) {
    return alCall("+[ALWrapper getIntegerv:values:]", [&] { alGetIntegerv(parameter, values); });
}
bool ALWrapper::distanceModel(ALenum value) {
    // The distance model, like the Doppler factor and the speed of sound below, is state of the
    // current context, so a context must be current and each context is set separately.
    return alCall("+[ALWrapper distanceModel:]", [&] { alDistanceModel(value); });
}
bool ALWrapper::dopplerFactor(ALfloat value) {
    return alCall("+[ALWrapper dopplerFactor:]", [&] { alDopplerFactor(value); });
}
bool ALWrapper::speedOfSound(ALfloat value) {
    return alCall("+[ALWrapper speedOfSound:]", [&] { alSpeedOfSound(value); });
}

bool ALWrapper::listenerf(ALenum parameter, ALfloat value) {
    return alCall("+[ALWrapper listenerf:value:]", [&] { alListenerf(parameter, value); });
}
bool ALWrapper::listener3f(ALenum parameter, ALfloat v1, ALfloat v2, ALfloat v3) {
    return alCall("+[ALWrapper listener3f:v1:v2:v3:]", [&] { alListener3f(parameter, v1, v2, v3); });
}
bool ALWrapper::listenerfv(ALenum parameter, const ALfloat* values) {
    // The parameter decides how many floats are read: one for AL_GAIN, three for AL_POSITION, six
    // for AL_ORIENTATION. The array must be at least that long, as no length is passed.
    return alCall("+[ALWrapper listenerfv:values:]", [&] { alListenerfv(parameter, values); });
}
bool ALWrapper::listeneri(ALenum parameter, ALint value) {
    return alCall("+[ALWrapper listeneri:value:]", [&] { alListeneri(parameter, value); });
}
bool ALWrapper::listener3i(ALenum parameter, ALint v1, ALint v2, ALint v3) {
    return alCall("+[ALWrapper listener3i:v1:v2:v3:]", [&] { alListener3i(parameter, v1, v2, v3); });
}
bool ALWrapper::listeneriv(ALenum parameter, const ALint* values) {
    return alCall("+[ALWrapper listeneriv:values:]", [&] { alListeneriv(parameter, values); });
}
bool ALWrapper::getListener3f(ALenum parameter, ALfloat* v1, ALfloat* v2, ALfloat* v3) {
    return alCall("+[ALWrapper getListener3f:v1:v2:v3:]", [&] { alGetListener3f(parameter, v1, v2, v3); });
}
bool ALWrapper::getListenerfv(ALenum parameter, ALfloat* values) {
    // Writes as many floats as the parameter has, so querying AL_ORIENTATION needs room for six.
    return alCall("+[ALWrapper getListenerfv:values:]", [&] { alGetListenerfv(parameter, values); });
}
bool ALWrapper::getListener3i(ALenum parameter, ALint* v1, ALint* v2, ALint* v3) {
    return alCall("+[ALWrapper getListener3i:v1:v2:v3:]", [&] { alGetListener3i(parameter, v1, v2, v3); });
}
bool ALWrapper::getListeneriv(ALenum parameter, ALint* values) {
    return alCall("+[ALWrapper getListeneriv:values:]", [&] { alGetListeneriv(parameter, values); });
}

// The wrapper takes the array first and the count second, the reverse of alGenSources. On failure
// the array holds no usable names.
bool ALWrapper::genSources(ALuint* sourceIds, ALsizei numSources) {
    const bool made =
        alCall("+[ALWrapper genSources:numSources:]", [&] { alGenSources(numSources, sourceIds); });
    // Only names that were really generated are registered with the idler; after a failure the
    // array contents must not reach it.
    if (made)
        DeviceIdler::sourcesMade(sourceIds, numSources);
    return made;
}
bool ALWrapper::deleteSources(const ALuint* sourceIds, ALsizei numSources) {
    // Forgotten first: the idler must not ask after a source being deleted.
    DeviceIdler::sourcesDeleted(sourceIds, numSources);
    return alCall("+[ALWrapper deleteSources:numSources:]", [&] { alDeleteSources(numSources, sourceIds); });
}
bool ALWrapper::sourcef(ALuint sourceId, ALenum parameter, ALfloat value) {
    return alCall("+[ALWrapper sourcef:parameter:value:]", [&] { alSourcef(sourceId, parameter, value); });
}
bool ALWrapper::source3f(ALuint sourceId, ALenum parameter, ALfloat v1, ALfloat v2, ALfloat v3) {
    return alCall("+[ALWrapper source3f:parameter:v1:v2:v3:]",
                  [&] { alSource3f(sourceId, parameter, v1, v2, v3); });
}
bool ALWrapper::sourcefv(ALuint sourceId, ALenum parameter, const ALfloat* values) {
    return alCall("+[ALWrapper sourcefv:parameter:values:]",
                  [&] { alSourcefv(sourceId, parameter, values); });
}
bool ALWrapper::sourcei(ALuint sourceId, ALenum parameter, ALint value) {
    // Also the way to attach a buffer: AL_BUFFER with a buffer name sets it, and with 0 detaches
    // it.
    return alCall("+[ALWrapper sourcei:parameter:value:]", [&] { alSourcei(sourceId, parameter, value); });
}
bool ALWrapper::source3i(ALuint sourceId, ALenum parameter, ALint v1, ALint v2, ALint v3) {
    return alCall("+[ALWrapper source3i:parameter:v1:v2:v3:]",
                  [&] { alSource3i(sourceId, parameter, v1, v2, v3); });
}
bool ALWrapper::sourceiv(ALuint sourceId, ALenum parameter, const ALint* values) {
    return alCall("+[ALWrapper sourceiv:parameter:values:]",
                  [&] { alSourceiv(sourceId, parameter, values); });
}
bool ALWrapper::getSource3f(ALuint sourceId, ALenum parameter, ALfloat* v1, ALfloat* v2, ALfloat* v3) {
    return alCall("+[ALWrapper getSource3f:parameter:v1:v2:v3:]",
                  [&] { alGetSource3f(sourceId, parameter, v1, v2, v3); });
}
bool ALWrapper::getSourcefv(ALuint sourceId, ALenum parameter, ALfloat* values) {
    return alCall("+[ALWrapper getSourcefv:parameter:values:]",
                  [&] { alGetSourcefv(sourceId, parameter, values); });
}
bool ALWrapper::getSource3i(ALuint sourceId, ALenum parameter, ALint* v1, ALint* v2, ALint* v3) {
    return alCall("+[ALWrapper getSource3i:parameter:v1:v2:v3:]",
                  [&] { alGetSource3i(sourceId, parameter, v1, v2, v3); });
}
bool ALWrapper::getSourceiv(ALuint sourceId, ALenum parameter, ALint* values) {
    return alCall("+[ALWrapper getSourceiv:parameter:values:]",
                  [&] { alGetSourceiv(sourceId, parameter, values); });
}
bool ALWrapper::sourcePlay(ALuint sourceId) {
    // Declared before the call so that it exists before the lock is taken and outlives the whole
    // start of the source. Moving it below, or making it an unnamed temporary, would end its cover
    // before alSourcePlay runs.
    DeviceIdler::PlayGuard awake;
    return alCall("+[ALWrapper sourcePlay:]", [&] { alSourcePlay(sourceId); });
}
bool ALWrapper::sourcePlayv(const ALuint* sourceIds, ALsizei numSources) {
    // One guard covers the whole batch, which alSourcePlayv starts together; a loop over
    // sourcePlay would start them one after another.
    DeviceIdler::PlayGuard awake;
    return alCall("+[ALWrapper sourcePlayv:numSources:]", [&] { alSourcePlayv(numSources, sourceIds); });
}
bool ALWrapper::sourcePause(ALuint sourceId) {
    // The result is kept so that the idler can be told afterwards. It hears of the pause after
    // alCall has ended its own hold, when the source states have already changed, and it is told
    // whether or not the call succeeded.
    const bool done = alCall("+[ALWrapper sourcePause:]", [&] { alSourcePause(sourceId); });
    DeviceIdler::sourcesStopped();
    return done;
}
bool ALWrapper::sourcePausev(const ALuint* sourceIds, ALsizei numSources) {
    const bool done =
        alCall("+[ALWrapper sourcePausev:numSources:]", [&] { alSourcePausev(numSources, sourceIds); });
    DeviceIdler::sourcesStopped();
    return done;
}
bool ALWrapper::sourceStop(ALuint sourceId) {
    const bool done = alCall("+[ALWrapper sourceStop:]", [&] { alSourceStop(sourceId); });
    DeviceIdler::sourcesStopped();
    return done;
}
bool ALWrapper::sourceStopv(const ALuint* sourceIds, ALsizei numSources) {
    const bool done =
        alCall("+[ALWrapper sourceStopv:numSources:]", [&] { alSourceStopv(numSources, sourceIds); });
    DeviceIdler::sourcesStopped();
    return done;
}
bool ALWrapper::sourceRewind(ALuint sourceId) {
    // Rewinding also ends playback, moving the source to AL_INITIAL, so the idler is informed just
    // as for a stop.
    const bool done = alCall("+[ALWrapper sourceRewind:]", [&] { alSourceRewind(sourceId); });
    DeviceIdler::sourcesStopped();
    return done;
}
bool ALWrapper::sourceRewindv(const ALuint* sourceIds, ALsizei numSources) {
    const bool done =
        alCall("+[ALWrapper sourceRewindv:numSources:]", [&] { alSourceRewindv(numSources, sourceIds); });
    DeviceIdler::sourcesStopped();
    return done;
}
bool ALWrapper::sourceQueueBuffers(ALuint sourceId, ALsizei numBuffers, const ALuint* bufferIds) {
    // The buffers are appended in array order behind those already queued, and they play in that
    // order.
    return alCall("+[ALWrapper sourceQueueBuffers:numBuffers:bufferIds:]",
                  [&] { alSourceQueueBuffers(sourceId, numBuffers, bufferIds); });
}
bool ALWrapper::sourceUnqueueBuffers(ALuint sourceId, ALsizei numBuffers, ALuint* bufferIds) {
    // Only buffers that have finished playing can be removed. Asking for more than
    // AL_BUFFERS_PROCESSED reports is an AL_INVALID_VALUE error and gives false. With 2 processed,
    // numBuffers may be 1 or 2, and the removed names are written to bufferIds.
    return alCall("+[ALWrapper sourceUnqueueBuffers:numBuffers:bufferIds:]",
                  [&] { alSourceUnqueueBuffers(sourceId, numBuffers, bufferIds); });
}

bool ALWrapper::genBuffers(ALuint* bufferIds, ALsizei numBuffers) {
    // Unlike genSources this does not involve the idler, since a buffer cannot play by itself.
    return alCall("+[ALWrapper genBuffers:numBuffers:]", [&] { alGenBuffers(numBuffers, bufferIds); });
}
bool ALWrapper::deleteBuffers(const ALuint* bufferIds, ALsizei numBuffers) {
    // A buffer still attached to or queued on a source cannot be deleted and yields
    // AL_INVALID_OPERATION, so detach it or delete the source first.
    return alCall("+[ALWrapper deleteBuffers:numBuffers:]", [&] { alDeleteBuffers(numBuffers, bufferIds); });
}
bool ALWrapper::bufferData(ALuint bufferId, ALenum format, const ALvoid* data, ALsizei size,
                           ALsizei frequency) {
    // alBufferData copies the samples before it returns, so the caller may release data straight
    // away. The size is in bytes and the frequency in samples per second.
    return alCall("+[ALWrapper bufferData:format:data:size:frequency:]",
                  [&] { alBufferData(bufferId, format, data, size, frequency); });
}
bool ALWrapper::bufferf(ALuint bufferId, ALenum parameter, ALfloat value) {
    return alCall("+[ALWrapper bufferf:parameter:value:]", [&] { alBufferf(bufferId, parameter, value); });
}
bool ALWrapper::buffer3f(ALuint bufferId, ALenum parameter, ALfloat v1, ALfloat v2, ALfloat v3) {
    return alCall("+[ALWrapper buffer3f:parameter:v1:v2:v3:]",
                  [&] { alBuffer3f(bufferId, parameter, v1, v2, v3); });
}
bool ALWrapper::bufferfv(ALuint bufferId, ALenum parameter, const ALfloat* values) {
    return alCall("+[ALWrapper bufferfv:parameter:values:]",
                  [&] { alBufferfv(bufferId, parameter, values); });
}
bool ALWrapper::bufferi(ALuint bufferId, ALenum parameter, ALint value) {
    return alCall("+[ALWrapper bufferi:parameter:value:]", [&] { alBufferi(bufferId, parameter, value); });
}
bool ALWrapper::buffer3i(ALuint bufferId, ALenum parameter, ALint v1, ALint v2, ALint v3) {
    return alCall("+[ALWrapper buffer3i:parameter:v1:v2:v3:]",
                  [&] { alBuffer3i(bufferId, parameter, v1, v2, v3); });
}
bool ALWrapper::bufferiv(ALuint bufferId, ALenum parameter, const ALint* values) {
    return alCall("+[ALWrapper bufferiv:parameter:values:]",
                  [&] { alBufferiv(bufferId, parameter, values); });
}
bool ALWrapper::getBuffer3f(ALuint bufferId, ALenum parameter, ALfloat* v1, ALfloat* v2, ALfloat* v3) {
    return alCall("+[ALWrapper getBuffer3f:parameter:v1:v2:v3:]",
                  [&] { alGetBuffer3f(bufferId, parameter, v1, v2, v3); });
}
bool ALWrapper::getBufferfv(ALuint bufferId, ALenum parameter, ALfloat* values) {
    return alCall("+[ALWrapper getBufferfv:parameter:values:]",
                  [&] { alGetBufferfv(bufferId, parameter, values); });
}
bool ALWrapper::getBuffer3i(ALuint bufferId, ALenum parameter, ALint* v1, ALint* v2, ALint* v3) {
    return alCall("+[ALWrapper getBuffer3i:parameter:v1:v2:v3:]",
                  [&] { alGetBuffer3i(bufferId, parameter, v1, v2, v3); });
}
bool ALWrapper::getBufferiv(ALuint bufferId, ALenum parameter, ALint* values) {
    return alCall("+[ALWrapper getBufferiv:parameter:values:]",
                  [&] { alGetBufferiv(bufferId, parameter, values); });
}

// --- AL queries.

bool ALWrapper::isEnabled(ALenum capability) {
    // Comparing with AL_FALSE turns the library's byte-sized ALboolean into a real bool.
    return alQuery("+[ALWrapper isEnabled:]", [&] { return alIsEnabled(capability) != AL_FALSE; });
}
bool ALWrapper::isExtensionPresent(const char* extensionName) {
    return alQuery("+[ALWrapper isExtensionPresent:]",
                   [&] { return alIsExtensionPresent(extensionName) != AL_FALSE; });
}
void* ALWrapper::getProcAddress(const char* functionName) {
    // Resolves AL functions for the current context; the overload taking a device asks ALC
    // instead.
    return alQuery("+[ALWrapper getProcAddress:]", [&] { return alGetProcAddress(functionName); });
}
ALenum ALWrapper::getEnumValue(const char* enumName) {
    return alQuery("+[ALWrapper getEnumValue:]", [&] { return alGetEnumValue(enumName); });
}
bool ALWrapper::getBoolean(ALenum parameter) {
    return alQuery("+[ALWrapper getBoolean:]", [&] { return alGetBoolean(parameter) != AL_FALSE; });
}
ALdouble ALWrapper::getDouble(ALenum parameter) {
    return alQuery("+[ALWrapper getDouble:]", [&] { return alGetDouble(parameter); });
}
ALfloat ALWrapper::getFloat(ALenum parameter) {
    return alQuery("+[ALWrapper getFloat:]", [&] { return alGetFloat(parameter); });
}
ALint ALWrapper::getInteger(ALenum parameter) {
    return alQuery("+[ALWrapper getInteger:]", [&] { return alGetInteger(parameter); });
}
std::string ALWrapper::getString(ALenum parameter) {
    // Returns a copy, so the caller need not care that the text belongs to the library; null comes
    // back as an empty string.
    return toString(alQuery("+[ALWrapper getString:]", [&] { return alGetString(parameter); }));
}
std::vector<std::string> ALWrapper::getNullSeparatedStringList(ALenum parameter) {
    // Meant for parameters whose text is a sequence of strings closed by an extra NUL. An ordinary
    // single string lacks that second terminator, and the decoder relies on it to stop.
    return decodeNullSeparatedStringList(
        alQuery("+[ALWrapper getNullSeparatedStringList:]", [&] { return alGetString(parameter); }));
}
std::vector<std::string> ALWrapper::getSpaceSeparatedStringList(ALenum parameter) {
    // Suits AL_EXTENSIONS, which is one string with spaces between the names.
    return decodeSpaceSeparatedStringList(
        alQuery("+[ALWrapper getSpaceSeparatedStringList:]", [&] { return alGetString(parameter); }));
}
ALfloat ALWrapper::getListenerf(ALenum parameter) {
    return alQuery("+[ALWrapper getListenerf:]", [&] {
        // Starting from 0 gives the query a defined result when the library rejects the parameter
        // and writes nothing. The other single-value getters below do the same.
        ALfloat value = 0;
        alGetListenerf(parameter, &value);
        return value;
    });
}
ALint ALWrapper::getListeneri(ALenum parameter) {
    return alQuery("+[ALWrapper getListeneri:]", [&] {
        ALint value = 0;
        alGetListeneri(parameter, &value);
        return value;
    });
}
bool ALWrapper::isSource(ALuint sourceId) {
    return alQuery("+[ALWrapper isSource:]", [&] { return alIsSource(sourceId) != AL_FALSE; });
}
ALfloat ALWrapper::getSourcef(ALuint sourceId, ALenum parameter) {
    return alQuery("+[ALWrapper getSourcef:parameter:]", [&] {
        ALfloat value = 0;
        alGetSourcef(sourceId, parameter, &value);
        return value;
    });
}
ALint ALWrapper::getSourcei(ALuint sourceId, ALenum parameter) {
    return alQuery("+[ALWrapper getSourcei:parameter:]", [&] {
        ALint value = 0;
        alGetSourcei(sourceId, parameter, &value);
        return value;
    });
}
bool ALWrapper::isBuffer(ALuint bufferId) {
    return alQuery("+[ALWrapper isBuffer:]", [&] { return alIsBuffer(bufferId) != AL_FALSE; });
}
ALfloat ALWrapper::getBufferf(ALuint bufferId, ALenum parameter) {
    return alQuery("+[ALWrapper getBufferf:parameter:]", [&] {
        ALfloat value = 0;
        alGetBufferf(bufferId, parameter, &value);
        return value;
    });
}
ALint ALWrapper::getBufferi(ALuint bufferId, ALenum parameter) {
    return alQuery("+[ALWrapper getBufferi:parameter:]", [&] {
        ALint value = 0;
        alGetBufferi(bufferId, parameter, &value);
        return value;
    });
}

// --- ALC calls tested on their device.

bool ALWrapper::closeDevice(ALCdevice* device) {
    // The idler is told while the handle is still valid and before this function takes the lock;
    // after alcCloseDevice the pointer must not be used any more.
    DeviceIdler::deviceClosing(device);
    return alcCall("+[ALWrapper closeDevice:]", device, [&] { alcCloseDevice(device); });
}
bool ALWrapper::closeCaptureDevice(ALCdevice* device) {
    return alcCall("+[ALWrapper closeCaptureDevice:]", device, [&] { alcCaptureCloseDevice(device); });
}
bool ALWrapper::getIntegerv(ALCdevice* device, ALCenum attribute, ALCsizei size, ALCint* data) {
    // The size counts ALCint elements and not bytes: an array of 4 integers is passed as 4.
    return alcCall("+[ALWrapper getIntegerv:attribute:size:data:]", device,
                   [&] { alcGetIntegerv(device, attribute, size, data); });
}
bool ALWrapper::startCapture(ALCdevice* device) {
    return alcCall("+[ALWrapper startCapture:]", device, [&] { alcCaptureStart(device); });
}
bool ALWrapper::stopCapture(ALCdevice* device) {
    return alcCall("+[ALWrapper stopCapture:]", device, [&] { alcCaptureStop(device); });
}
bool ALWrapper::captureSamples(ALCdevice* device, ALCvoid* buffer, ALCsizei numSamples) {
    // The count is in sample frames, and asking for more than ALC_CAPTURE_SAMPLES reports is an
    // error. The buffer must fit them: 1024 frames of 16-bit mono need 2048 bytes.
    return alcCall("+[ALWrapper captureSamples:buffer:numSamples:]", device,
                   [&] { alcCaptureSamples(device, buffer, numSamples); });
}
bool ALWrapper::isExtensionPresent(ALCdevice* device, const char* name) {
    return alcQuery("+[ALWrapper isExtensionPresent:name:]", device,
                    [&] { return alcIsExtensionPresent(device, name) != ALC_FALSE; });
}
void* ALWrapper::getProcAddress(ALCdevice* device, const char* name) {
    return alcQuery("+[ALWrapper getProcAddress:name:]", device,
                    [&] { return alcGetProcAddress(device, name); });
}
ALCenum ALWrapper::getEnumValue(ALCdevice* device, const char* name) {
    return alcQuery("+[ALWrapper getEnumValue:name:]", device, [&] { return alcGetEnumValue(device, name); });
}
std::string ALWrapper::getString(ALCdevice* device, ALCenum attribute) {
    // The library's text is copied, and null becomes an empty string.
    return toString(alcQuery("+[ALWrapper getString:attribute:]", device,
                             [&] { return alcGetString(device, attribute); }));
}
std::vector<std::string> ALWrapper::getNullSeparatedStringList(ALCdevice* device, ALCenum attribute) {
    // ALC device lists have this form: each name ends with a NUL and an empty name closes the
    // list. Attributes holding one plain string do not fit the decoder.
    return decodeNullSeparatedStringList(alcQuery("+[ALWrapper getNullSeparatedStringList:attribute:]",
                                                  device, [&] { return alcGetString(device, attribute); }));
}
std::vector<std::string> ALWrapper::getSpaceSeparatedStringList(ALCdevice* device, ALCenum attribute) {
    // Suits ALC_EXTENSIONS, whose names are separated by spaces.
    return decodeSpaceSeparatedStringList(alcQuery("+[ALWrapper getSpaceSeparatedStringList:attribute:]",
                                                   device, [&] { return alcGetString(device, attribute); }));
}
// Returns null on failure, with the error read from the device and logged. The new context is not
// made current here; that takes a makeContextCurrent call.
ALCcontext* ALWrapper::createContext(ALCdevice* device, const ALCint* attributes) {
    ALCcontext* context = nullptr;
    // The first context starts the device's mixer thread.
    plat::nameThreadsStartedBy(kSoundLibraryThreadName, [&] {
        // The result leaves the lambda through the captured variable. The query runs entirely
        // inside nameThreadsStartedBy, so a thread the library starts during creation falls within
        // the naming scope.
        context = alcQuery("+[ALWrapper createContext:attributes:]", device,
                           [&] { return alcCreateContext(device, attributes); });
    });
    // Runs for a failed creation too, in which case it receives null.
    DeviceIdler::contextMade(context);
    return context;
}

// --- ALC calls with a failure test of their own.

ALCdevice* ALWrapper::openDevice(const char* deviceSpecifier) {
    ALCdevice* device = nullptr;
    std::string why;
    {
        Member m;
        // An open may hang (a device that never answers): it must not hold the caller, the game's
        // start.
        device = plat::AudioDeviceOpener::open(deviceSpecifier, &why);
        // Done within the same hold as the open, so that no other thread can meet the leftover
        // error in between. Left in place, it would be blamed on the next call tested on the null
        // device.
        if (!device)
            consumeNullDeviceError();
    }
    if (!device) {
        sndError("+[ALWrapper openDevice:]",
                 sndFormat("Could not open device %s (%s)", sndString(deviceSpecifier).c_str(), why.c_str()));
    }
    // Called after the lock scope has ended, and for a failed open as well, when it receives null.
    DeviceIdler::deviceOpened(device);
    return device;
}

// Follows the pattern of openDevice but calls the library directly and does not register the
// device with the idler. The buffer size is in sample frames, and the result must be closed with
// closeCaptureDevice.
ALCdevice* ALWrapper::openCaptureDevice(const char* deviceSpecifier, ALCuint frequency, ALCenum format,
                                        ALCsizei bufferSize) {
    ALCdevice* device = nullptr;
    {
        Member m;
        device = alcCaptureOpenDevice(deviceSpecifier, frequency, format, bufferSize);
        if (!device)
            consumeNullDeviceError();
    }
    if (!device) {
        sndError("+[ALWrapper openCaptureDevice:frequency:format:bufferSize:]",
                 sndFormat("Could not open capture device %s", sndString(deviceSpecifier).c_str()));
    }
    return device;
}

// Passing a null context releases the current one. The ALC call returns its own success flag, so
// the error slots are read only after a failure, and deviceReference exists purely to say where to
// look for the reason.
bool ALWrapper::makeContextCurrent(ALCcontext* context, ALCdevice* deviceReference) {
    constexpr const char* member = "+[ALWrapper makeContextCurrent:deviceReference:]";
    // Keeps the lock over the call and the one or two error reads that follow. A notification
    // raised by reportALCError is therefore posted when this function returns.
    Member m;
    if (alcMakeContextCurrent(context))
        return true;
    if (deviceReference) {
        // OpenAL Soft files a bad context under the null device, not the reference.
        if (reportALCError(member, deviceReference))
            reportALCError(member, nullptr);
    } else {
        // With no reference the code found is discarded and a general line is logged in its place.
        // This branch raises no notification, unlike the one above.
        consumeNullDeviceError();
        sndError(member,
                 sndFormat("Could not make context %p current.  Pass in a device reference for better "
                           "diagnostic info.",
                           static_cast<void*>(context)));
    }
    return false;
}

bool ALWrapper::makeContextCurrent(ALCcontext* context) {
    return makeContextCurrent(context, nullptr);
}

// Diagnoses a failure the way makeContextCurrent does: the reference device's error slot first,
// then the null device's if the first was empty. The reference affects only the error report and
// never the device returned.
ALCdevice* ALWrapper::getContextsDevice(ALCcontext* context, ALCdevice* deviceReference) {
    constexpr const char* member = "+[ALWrapper getContextsDevice:deviceReference:]";
    Member m;
    ALCdevice* device = alcGetContextsDevice(context);
    if (device)
        return device;
    if (deviceReference) {
        if (reportALCError(member, deviceReference))
            reportALCError(member, nullptr);
    } else {
        // Clears the code before logging the general message, so a later null-device test starts
        // with an empty slot.
        consumeNullDeviceError();
        sndError(member,
                 sndFormat("Could not get device for context %p.  Pass in a device reference for better "
                           "diagnostic info.",
                           static_cast<void*>(context)));
    }
    return nullptr;
}

ALCdevice* ALWrapper::getContextsDevice(ALCcontext* context) {
    return getContextsDevice(context, nullptr);
}

// --- ALC calls without an error test.

void ALWrapper::processContext(ALCcontext* context) {
    // The lock is still needed although nothing is tested: it keeps this call from falling between
    // another thread's call and its error read.
    Member m;
    alcProcessContext(context);
}
void ALWrapper::suspendContext(ALCcontext* context) {
    Member m;
    alcSuspendContext(context);
}
void ALWrapper::destroyContext(ALCcontext* context) {
    // Comes before the destroy, while the context pointer is still valid, and before this function
    // takes the lock.
    DeviceIdler::contextDestroying(context);
    Member m;
    alcDestroyContext(context);
}
ALCcontext* ALWrapper::getCurrentContext() {
    // A null result is an ordinary answer meaning that no context is current, so nothing is
    // logged.
    Member m;
    return alcGetCurrentContext();
}

// --- Forwarding members.

ALCint ALWrapper::getInteger(ALCdevice* device, ALCenum attribute) {
    // Stays 0 if the query fails, so a caller that must tell failure from a real 0 needs
    // getIntegerv. Only one integer is requested, which makes this unsuitable for attributes that
    // return several.
    ALCint value = 0;
    getIntegerv(device, attribute, 1, &value);
    return value;
}

// Returns all bits set, 0xffffffff, on failure. Callers must compare with that value and not with
// 0.
ALuint ALWrapper::genSource() {
    // An outer hold around the one in genSources: a failure inside is counted at depth 2 and
    // posted when this function releases the last hold.
    Member m;
    ALuint name = 0;
    return genSources(&name, 1) ? name : ~ALuint{0};
}

// Same failure value as genSource, 0xffffffff. Buffer name 0 would be a poor signal, because
// OpenAL accepts it as "no buffer".
ALuint ALWrapper::genBuffer() {
    Member m;
    ALuint name = 0;
    return genBuffers(&name, 1) ? name : ~ALuint{0};
}

bool ALWrapper::deleteSource(ALuint sourceId) {
    // The parameter serves as an array of one; its address is needed only until the call returns.
    // Going through deleteSources keeps the idler informed.
    return deleteSources(&sourceId, 1);
}
bool ALWrapper::deleteBuffer(ALuint bufferId) {
    return deleteBuffers(&bufferId, 1);
}

// Splits strings laid end to end. For the bytes A NUL B C NUL NUL, p starts at 0 and reads "A",
// moves by 1 + 1 to 2 and reads "BC", then moves by 2 + 1 to 5, where the closing NUL ends the
// loop. The source must end with that extra NUL. Null, or a list that starts with NUL, gives an
// empty vector.
std::vector<std::string> ALWrapper::decodeNullSeparatedStringList(const char* source) {
    std::vector<std::string> result;
    // Only capacity for typical lists; a longer one makes the vector grow.
    result.reserve(10);
    if (!source)
        return result;
    for (const char* p = source; *p != '\0'; p += std::strlen(p) + 1)
        result.emplace_back(p);
    return result;
}

// Splits at each single space without merging runs: "a b" gives "a" and "b", while two spaces in a
// row give an empty entry between them and a trailing space gives an empty last one. Null gives no
// entries, but an empty string gives one empty entry, unlike the NUL-separated decoder.
std::vector<std::string> ALWrapper::decodeSpaceSeparatedStringList(const char* source) {
    constexpr size_t kMaxTokenBytes = 199; // a 200-byte work buffer with its NUL
    std::vector<std::string> result;
    result.reserve(10);
    if (!source)
        return result;
    std::string token;
    // The loop has no end condition because the terminating NUL must still pass through the body,
    // where it completes the last token before the break.
    for (const char* p = source;; ++p) {
        const char c = *p;
        if (c != ' ' && c != '\0' && token.size() < kMaxTokenBytes) {
            token.push_back(c);
            continue;
        }
        result.push_back(std::move(token));
        // A moved-from string is valid but has unspecified contents, so it is cleared before
        // collecting the next token.
        token.clear();
        if (c == '\0')
            break;
    }
    return result;
}

// --- Platform extensions.

ALdouble ALWrapper::getMixerOutputDataRate() {
    constexpr const char* member = "+[ALWrapper getMixerOutputDataRate]";
    // The table is tested without the lock, which is fine because it never changes after the fill.
    // The lock is taken only if there is a procedure to call.
    const Extensions& e = extensions();
    if (missing(e.getMixerOutputRate, member, "No proc ptr for alcGetMacOSXMixerOutputRate. Returning 0")) {
        return 0.0;
    }
    return alQuery(member, [&] { return e.getMixerOutputRate(); });
}

bool ALWrapper::setMixerOutputDataRate(ALdouble rate) {
    // False means either that the library lacks the procedure or that the call left an error; the
    // log tells which.
    constexpr const char* member = "+[ALWrapper setMixerOutputDataRate:]";
    const Extensions& e = extensions();
    if (missing(e.setMixerOutputRate, member, "No proc ptr for alcMacOSXMixerOutputRate")) {
        return false;
    }
    return alCall(member, [&] { e.setMixerOutputRate(rate); });
}

bool ALWrapper::setRenderingQuality(ALint quality) {
    constexpr const char* member = "+[ALWrapper setRenderingQuality:]";
    const Extensions& e = extensions();
    if (missing(e.setRenderingQuality, member, "No proc ptr for alcMacOSXRenderingQuality")) {
        return false;
    }
    return alCall(member, [&] { e.setRenderingQuality(quality); });
}

ALint ALWrapper::getRenderingQuality() {
    constexpr const char* member = "+[ALWrapper getRenderingQuality]";
    // A missing procedure and a real quality of 0 look the same to the caller; only the warning
    // distinguishes them.
    const Extensions& e = extensions();
    if (missing(e.getRenderingQuality, member, "No proc ptr for alcMacOSXGetRenderingQuality. Returning 0")) {
        return 0;
    }
    return alQuery(member, [&] { return e.getRenderingQuality(); });
}

// Tells the caller who needs the PCM after bufferDataStatic. True means the samples were copied
// and may be released; false means the library reads the caller's memory directly, so it must stay
// alive and unchanged while the buffer uses it.
bool ALWrapper::bufferDataIsCopied() {
    return extensions().bufferDataStatic == bufferDataStaticByCopy;
}

// Hands over the PCM without taking ownership: the caller frees it in either case, and
// bufferDataIsCopied() decides how early. Unlike in bufferData, the buffer id is signed, following
// the extension's signature.
bool ALWrapper::bufferDataStatic(ALint bufferId, ALenum format, const ALvoid* data, ALsizei size,
                                 ALsizei frequency) {
    constexpr const char* member = "+[ALWrapper bufferDataStatic:format:data:size:frequency:]";
    const Extensions& e = extensions();
    if (missing(e.bufferDataStatic, member, "No proc ptr for alBufferDataStatic. Returning false")) {
        return false;
    }
    return alCall(member, [&] { e.bufferDataStatic(bufferId, format, data, size, frequency); });
}

namespace {

// The ASA procedures move every value as 32 bits; a boolean travels as 0 or 1.
template <class T> T asaGetListener(const char* member, ALuint property, T fallback, const char* warning) {
    const Extensions& e = extensions();
    // The fallback covers only the absent procedure. Once the procedure is called, the result is
    // whatever it stored, or zero if it stored nothing.
    if (missing(e.asaGetListener, member, warning))
        return fallback;
    return alQuery(member, [&] {
        T value{};
        // Passed by pointer because it works both ways: it states the room available, 4 bytes for
        // an ALint or ALfloat, and the library may write back the size it used.
        ALuint size = sizeof(value);
        e.asaGetListener(property, &value, &size);
        return value;
    });
}

template <class T> bool asaSetListener(const char* member, ALuint property, T value) {
    const Extensions& e = extensions();
    if (missing(e.asaSetListener, member, "No proc ptr for alcASASetListener")) {
        return false;
    }
    // The value parameter is a local copy, so its address can be given to a procedure that wants a
    // non-const pointer, and it stays valid for the length of the call.
    return alCall(member, [&] { e.asaSetListener(property, &value, sizeof(value)); });
}

template <class T>
T asaGetSource(const char* member, ALuint sourceId, ALuint property, T fallback, const char* warning) {
    const Extensions& e = extensions();
    if (missing(e.asaGetSource, member, warning))
        return fallback;
    return alQuery(member, [&] {
        T value{};
        ALuint size = sizeof(value);
        // The library takes the property before the source, the reverse of this helper's own
        // order. Both are ALuint, so the compiler would not notice a swap.
        e.asaGetSource(property, sourceId, &value, &size);
        return value;
    });
}

template <class T> bool asaSetSource(const char* member, ALuint sourceId, ALuint property, T value) {
    const Extensions& e = extensions();
    if (missing(e.asaSetSource, member, "No proc ptr for alcASASetSource")) {
        return false;
    }
    // As in the getter, the property goes first and the source second.
    return alCall(member, [&] { e.asaSetSource(property, sourceId, &value, sizeof(value)); });
}

// Each selector is shared by a setter and its getter below, which keeps the pair on the same
// property.
constexpr ALuint kReverbSendLevel = fourCharCode("rvsl");
constexpr ALuint kOcclusion = fourCharCode("occl");
constexpr ALuint kObstruction = fourCharCode("obst");

} // namespace

bool ALWrapper::asaGetListenerb(ALuint property) {
    // Read as a 32-bit integer because that is how booleans travel here; a one-byte bool would be
    // too small for the transfer. Any nonzero value counts as true.
    return asaGetListener<ALint>("+[ALWrapper asaGetListenerb:]", property, 0,
                                 "No proc ptr for alcASAGetListener. Returning false") != 0;
}
ALint ALWrapper::asaGetListeneri(ALuint property) {
    // The -1 marks a missing procedure; a call that stores nothing gives 0.
    return asaGetListener<ALint>("+[ALWrapper asaGetListeneri:]", property, -1,
                                 "No proc ptr for alcASAGetListener. Returning -1");
}
ALfloat ALWrapper::asaGetListenerf(ALuint property) {
    return asaGetListener<ALfloat>("+[ALWrapper asaGetListenerf:]", property, 0.0f,
                                   "No proc ptr for alcASAGetListener. Returning 0");
}
bool ALWrapper::asaListenerb(ALuint property, bool value) {
    // Normalized to exactly 1 or 0 in a 32-bit integer, so the size passed on is 4 and not the
    // size of a bool.
    return asaSetListener<ALint>("+[ALWrapper asaListenerb:value:]", property, value ? 1 : 0);
}
bool ALWrapper::asaListeneri(ALuint property, ALint value) {
    return asaSetListener<ALint>("+[ALWrapper asaListeneri:value:]", property, value);
}
bool ALWrapper::asaListenerf(ALuint property, ALfloat value) {
    return asaSetListener<ALfloat>("+[ALWrapper asaListenerf:value:]", property, value);
}
// The source getters have no fallback of their own: they answer like the listener getters.
bool ALWrapper::asaGetSourceb(ALuint sourceId, ALuint property) {
    return asaGetSource<ALint>("+[ALWrapper asaGetSourceb:property:]", sourceId, property, 0,
                               "No proc ptr for alcASAGetSource. Returning false") != 0;
}
ALint ALWrapper::asaGetSourcei(ALuint sourceId, ALuint property) {
    return asaGetSource<ALint>("+[ALWrapper asaGetSourcei:property:]", sourceId, property, -1,
                               "No proc ptr for alcASAGetSource. Returning -1");
}
ALfloat ALWrapper::asaGetSourcef(ALuint sourceId, ALuint property) {
    return asaGetSource<ALfloat>("+[ALWrapper asaGetSourcef:property:]", sourceId, property, 0.0f,
                                 "No proc ptr for alcASAGetSource. Returning 0");
}
bool ALWrapper::asaSourceb(ALuint sourceId, ALuint property, bool value) {
    return asaSetSource<ALint>("+[ALWrapper asaSourceb:property:value:]", sourceId, property, value ? 1 : 0);
}
bool ALWrapper::asaSourcei(ALuint sourceId, ALuint property, ALint value) {
    return asaSetSource<ALint>("+[ALWrapper asaSourcei:property:value:]", sourceId, property, value);
}
bool ALWrapper::asaSourcef(ALuint sourceId, ALuint property, ALfloat value) {
    return asaSetSource<ALfloat>("+[ALWrapper asaSourcef:property:value:]", sourceId, property, value);
}
bool ALWrapper::setReverbSendLevel(ALfloat level, ALuint sourceId) {
    // The public order is level then source, and the helper wants source then property then level.
    // The level is forwarded without a range check, here and in the two setters below.
    return asaSetSource<ALfloat>("+[ALWrapper setReverbSendLevel:onSource:]", sourceId, kReverbSendLevel,
                                 level);
}
bool ALWrapper::setOcclusion(ALfloat level, ALuint sourceId) {
    return asaSetSource<ALfloat>("+[ALWrapper setOcclusion:onSource:]", sourceId, kOcclusion, level);
}
bool ALWrapper::setObstruction(ALfloat level, ALuint sourceId) {
    return asaSetSource<ALfloat>("+[ALWrapper setObstruction:onSource:]", sourceId, kObstruction, level);
}
ALfloat ALWrapper::getSourceReverbSendLevel(ALuint sourceId) {
    // 0 is returned for a missing procedure and also for a source whose level really is 0.
    return asaGetSource<ALfloat>("+[ALWrapper getSourceReverbSendLevel:]", sourceId, kReverbSendLevel, 0.0f,
                                 "No proc ptr for alcASAGetSource. Returning 0");
}
ALfloat ALWrapper::getSourceOcclusion(ALuint sourceId) {
    return asaGetSource<ALfloat>("+[ALWrapper getSourceOcclusion:]", sourceId, kOcclusion, 0.0f,
                                 "No proc ptr for alcASAGetSource. Returning 0");
}
ALfloat ALWrapper::getSourceObstruction(ALuint sourceId) {
    return asaGetSource<ALfloat>("+[ALWrapper getSourceObstruction:]", sourceId, kObstruction, 0.0f,
                                 "No proc ptr for alcASAGetSource. Returning 0");
}

// The wrapper stores neither the callback nor userData, so the caller has to keep both valid for
// as long as the library may use them.
bool ALWrapper::addNotification(ALuint notificationId, ALuint sourceId, ALSourceNotificationProc callback,
                                void* userData) {
    constexpr const char* member = "+[ALWrapper addNotification:onSource:callback:userData:]";
    const Extensions& e = extensions();
    if (missing(e.sourceAddNotification, member, "No proc ptr for alSourceAddNotification")) {
        return false;
    }
    // The public order is notification then source, while the library takes the source first; both
    // are ALuint, so a swap would compile unnoticed.
    return alCall(member, [&] { e.sourceAddNotification(sourceId, notificationId, callback, userData); });
}

bool ALWrapper::removeNotification(ALuint notificationId, ALuint sourceId, ALSourceNotificationProc callback,
                                   void* userData) {
    constexpr const char* member = "+[ALWrapper removeNotification:onSource:callback:userData:]";
    const Extensions& e = extensions();
    if (missing(e.sourceRemoveNotification, member, "No proc ptr for alSourceRemoveNotification")) {
        return false;
    }
    // Callback and userData are forwarded along with both ids, in the library's source-first
    // order.
    return alCall(member, [&] { e.sourceRemoveNotification(sourceId, notificationId, callback, userData); });
}

// --- Loopback rendering.

ALCdevice* ALWrapper::loopbackOpenDevice(const char* deviceName) {
    constexpr const char* member = "+[ALWrapper loopbackOpenDevice:]";
    const Extensions& e = extensions();
    if (missing(e.loopbackOpenDevice, member, "No proc ptr for alcLoopbackOpenDeviceSOFT. Returning NULL")) {
        return nullptr;
    }
    ALCdevice* device = nullptr;
    {
        Member m;
        device = e.loopbackOpenDevice(deviceName);
        // Clears the code the failed open left, while the lock is still held, since the failure
        // gets its own log line below.
        if (!device)
            consumeNullDeviceError();
    }
    if (!device)
        sndError(member, sndFormat("Could not open loopback device %s", sndString(deviceName).c_str()));
    return device;
}

// False can mean an unsupported format, an error or a missing procedure, so it is a reason to
// choose another format and no proof that the device is broken. Ask before creating a context with
// these attributes.
bool ALWrapper::isRenderFormatSupported(ALCdevice* device, ALCsizei frequency, ALCenum channels,
                                        ALCenum type) {
    constexpr const char* member = "+[ALWrapper isRenderFormatSupported:frequency:channels:type:]";
    const Extensions& e = extensions();
    if (missing(e.isRenderFormatSupported, member,
                "No proc ptr for alcIsRenderFormatSupportedSOFT. Returning false")) {
        return false;
    }
    return alcQuery(member, device, [&] {
        return e.isRenderFormatSupported(device, frequency, channels, type) != ALC_FALSE;
    });
}

// Mixes the requested amount into the caller's buffer. The count is in sample frames, so 512
// frames of stereo float need 512 * 2 * 4 = 4096 bytes. The device must come from
// loopbackOpenDevice.
bool ALWrapper::renderSamples(ALCdevice* device, ALCvoid* buffer, ALCsizei samples) {
    constexpr const char* member = "+[ALWrapper renderSamples:buffer:samples:]";
    const Extensions& e = extensions();
    if (missing(e.renderSamples, member, "No proc ptr for alcRenderSamplesSOFT. Returning false")) {
        return false;
    }
    return alcCall(member, device, [&] { e.renderSamples(device, buffer, samples); });
}

// Halts the device's mixing on the caller's request, as opposed to a pause the idler might make by
// itself.
bool ALWrapper::devicePause(ALCdevice* device) {
    constexpr const char* member = "+[ALWrapper devicePause:]";
    const Extensions& e = extensions();
    if (missing(e.devicePause, member, "No proc ptr for alcDevicePauseSOFT. Returning false"))
        return false;
    const bool paused = alcCall(member, device, [&] { e.devicePause(device); });
    // Recorded only after a successful pause, so the idler's note of the owner's wish matches the
    // real state of the device.
    if (paused)
        DeviceIdler::pausedByOwner(device, true);
    return paused;
}

// Undoes devicePause and clears the owner's mark in the idler.
bool ALWrapper::deviceResume(ALCdevice* device) {
    constexpr const char* member = "+[ALWrapper deviceResume:]";
    const Extensions& e = extensions();
    if (missing(e.deviceResume, member, "No proc ptr for alcDeviceResumeSOFT. Returning false"))
        return false;
    // Starts as false and is set through the captured reference, because the call is made inside
    // the lambda given to nameThreadsStartedBy. Resuming may start the mixer thread again, so it
    // needs the same naming as context creation.
    bool resumed = false;
    plat::nameThreadsStartedBy(kSoundLibraryThreadName,
                               [&] { resumed = alcCall(member, device, [&] { e.deviceResume(device); }); });
    // If the resume failed, the owner's pause stays on record.
    if (resumed)
        DeviceIdler::pausedByOwner(device, false);
    return resumed;
}

} // namespace audio
