/*
 * Plays buffers on one OpenAL source and keeps its own record of the play state. A play call takes
 * lock_, lets readyToPlay stop what is running, sets buffer and properties, and ends in
 * startPlayback, which records the result in shadowState_. Suspending pauses OpenAL but leaves a
 * playing state on record, and after the resume a delayed task on the main run loop starts the
 * sound again unless a stop, rewind or pause came in between. Fades, pans and pitch changes run as
 * actions with one slot each. Notifications find their object through a registry keyed by source
 * name.
 */
#include "audio/ALSource.h"

#include "audio/ALBuffer.h"
#include "audio/ALContext.h"
#include "audio/ALDevice.h"
#include "audio/ALWrapper.h"
#include "audio/OpenALManager.h"
#include "audio/SNDCallAction.h"
#include "audio/SNDLog.h"
#include "audio/SNDPropertyAction.h"
#include "audio/SNDSequentialActions.h"
#include "audio/WeakReferences.h"
#include "platform/RunLoop.h"

namespace audio {

namespace {

constexpr const char* kSourceInitMember = "-[ALSource initOnContext:]";
constexpr const char* kQueueMember = "-[ALSource queueBuffers:repeats:]";
// Names queued by one call at most: a repeat count near the 32-bit limit would otherwise
// overflow the count and ask for gigabytes of names.
constexpr int64_t kMaxQueuedPerCall = int64_t{1} << 20;
constexpr double kResumeDelay = 0.03;
constexpr size_t kRegistryCapacity = 32;
constexpr const char* kGainKey = "gain";
constexpr const char* kVolumeKey = "volume";
constexpr const char* kPanKey = "pan";
constexpr const char* kPitchKey = "pitch";

// Source name -> live source, not owning; found by OpenAL's notification callback.
struct Registry {
    // Taken before a source's lock_ when a notification is delivered, so code that already holds a
    // lock_ must not take it.
    std::mutex lock;
    WeakMutableDictionary<uint32_t, ALSource> sources{kRegistryCapacity};
};

Registry& registry() {
    static Registry* r = new Registry(); // never destroyed: sources may die during exit
    return *r;
}

// One plain function serves all sources; the source name leads back to the object through the
// registry. Adding and removing a notification both have to pass this same function.
void trampoline(ALuint sourceId, ALuint notificationId, void* userData) {
    ALSource::sourceNotificationProc(sourceId, notificationId, userData);
}

} // namespace

using Lock = std::lock_guard<std::recursive_mutex>;

// Makes no OpenAL call. init does that work once a shared_ptr owns the object, because playback
// and resume need shared_from_this and weak_from_this.
ALSource::ALSource(Key) : suspendHandler([this](bool value) { setSuspended(value); }) {}

std::shared_ptr<ALSource> ALSource::source() {
    // With no current context a null goes on to init, which logs the error, and the caller gets
    // null.
    ALContext* current = OpenALManager::sharedInstance().currentContext();
    return sourceOnContext(current ? current->shared_from_this() : nullptr);
}

std::shared_ptr<ALSource> ALSource::sourceOnContext(std::shared_ptr<ALContext> context) {
    auto source = std::make_shared<ALSource>(Key{});
    if (!source->init(std::move(context)))
        return nullptr;
    return source;
}

bool ALSource::init(std::shared_ptr<ALContext> context) {
    if (!context) {
        sndError(kSourceInitMember,
                 sndFormat("%s: Failed to init source: Context is nil", description().c_str()));
        return false;
    }
    context_ = std::move(context);
    {
        OpenALManager& manager = OpenALManager::sharedInstance();
        // OpenAL creates a source on whichever context is current, so the context is switched for
        // these calls and then put back. The manager's lock covers the whole swap, so other code
        // that takes this lock does not meet the borrowed context.
        std::lock_guard<std::recursive_mutex> guard(manager.managerLock());
        ALContext* previous = manager.currentContext();
        if (previous != context_.get())
            manager.setCurrentContext(context_.get());
        sourceId_ = ALWrapper::genSource();
        // Read while the source's own context is current: on another it names nothing.
        if (sourceId_ != kNoSource)
            gain_ = ALWrapper::getSourcef(sourceId_, AL_GAIN);
        if (previous != context_.get())
            manager.setCurrentContext(previous);
    }
    if (sourceId_ == kNoSource) {
        sndError(kSourceInitMember, sndFormat("%s: Failed to create OpenAL source", description().c_str()));
        return false;
    }
    // Reached only with a valid source name. joinedContext_ records that both context calls were
    // made, so the destructor of a source that failed earlier does not leave a context it never
    // joined.
    context_->notifySourceInitializing(this);
    shadowState_ = kInitial;
    context_->addSuspendListener(this);
    joinedContext_ = true;
    notifySourceAllocated(this);
    return true;
}

ALSource::~ALSource() {
    // The registry goes first: from here on no notification can find this object, and taking the
    // registry lock waits for one that is being delivered.
    notifySourceDeallocated(this);
    unregisterAllNotifications();
    if (joinedContext_) {
        context_->removeSuspendListener(this);
        context_->notifySourceDeallocating(this);
    }
    // Called directly because stopFade, stopPan and stopPitch return early on a suspended source,
    // which would leave actions running with a pointer to a dead target.
    stopAndRelease(gainAction);
    stopAndRelease(panAction);
    stopAndRelease(pitchAction);
    if (sourceId_ != kNoSource) {
        OpenALManager* manager = OpenALManager::existingInstance();
        std::unique_lock<std::recursive_mutex> guard;
        ALContext* previous = nullptr;
        if (manager) {
            guard = std::unique_lock<std::recursive_mutex>(manager->managerLock());
            previous = manager->currentContext();
            if (previous != context_.get())
                manager->setCurrentContext(context_.get());
        }
        // The buffer is detached after the stop because OpenAL will not delete a buffer that is
        // still attached to a source, and the buffers are released just below.
        ALWrapper::sourceStop(sourceId_);
        ALWrapper::sourcei(sourceId_, AL_BUFFER, 0);
        ALWrapper::deleteSource(sourceId_);
        if (manager && previous != context_.get())
            manager->setCurrentContext(previous);
    }
    // The buffers go while the context (which may go with this source) still exists: OpenAL
    // deletes buffer names only with a context current.
    queuedBuffers_.clear();
    buffer_.reset();
    context_.reset();
    if (pendingResume_)
        plat::RunLoop::main().cancel(pendingResume_);
}

std::string ALSource::description() const {
    return sndDescribe("ALSource", this);
}

// --- Play state.

int32_t ALSource::readState() const {
    // Neither of these turns into playing without a call on this object, so OpenAL need not be
    // asked.
    if (shadowState_ == kInitial || shadowState_ == kStopped)
        return shadowState_;
    // A sound that ran out is stopped, whatever this object last did.
    return ALWrapper::getSourcei(sourceId_, AL_SOURCE_STATE) == kStopped ? kStopped : shadowState_;
}

int32_t ALSource::state() const {
    Lock guard(lock_);
    return readState();
}

int32_t ALSource::shadowState() const {
    Lock guard(lock_);
    return shadowState_;
}

void ALSource::setState(int32_t value) {
    Lock guard(lock_);
    if (suspended())
        return;
    ALWrapper::sourcei(sourceId_, AL_SOURCE_STATE, value);
    shadowState_ = value;
}

bool ALSource::playing() const {
    Lock guard(lock_);
    // A suspended source is paused in OpenAL, but shadowState_ still holds kPlaying if it was
    // playing before, so it counts as busy and a pool does not take it for idle.
    const int32_t s = suspended() ? shadowState_ : readState();
    return s == kPlaying || s == kPaused;
}

bool ALSource::paused() const {
    Lock guard(lock_);
    return (suspended() ? shadowState_ : readState()) == kPaused;
}

// --- Playback.

// Under the lock. False when the source is to be left alone: suspended, or busy and not
// interruptible.
bool ALSource::readyToPlay() {
    if (suspended())
        return false;
    // A fade left from the last sound would go on changing the next one. This comes before the
    // busy test, so timed changes end even when the answer is then false.
    stopActions();
    if (playing()) {
        if (!interruptible_)
            return false;
        stop();
    }
    return true;
}

std::shared_ptr<ALSource> ALSource::startPlayback() {
    // If OpenAL refuses, the record says stopped, so playing() gives false and a pool can pick the
    // source again.
    shadowState_ = ALWrapper::sourcePlay(sourceId_) ? kPlaying : kStopped;
    return shared_from_this();
}

std::shared_ptr<ALSource> ALSource::play() {
    Lock guard(lock_);
    if (!readyToPlay())
        return nullptr;
    return startPlayback();
}

std::shared_ptr<ALSource> ALSource::play(std::shared_ptr<ALBuffer> buffer) {
    return play(std::move(buffer), false);
}

std::shared_ptr<ALSource> ALSource::play(std::shared_ptr<ALBuffer> buffer, bool loop) {
    Lock guard(lock_);
    if (!readyToPlay())
        return nullptr;
    setBuffer(std::move(buffer));
    setLooping(loop);
    return startPlayback();
}

std::shared_ptr<ALSource> ALSource::play(std::shared_ptr<ALBuffer> buffer, float gain, float pitch, float pan,
                                         bool loop) {
    // Held across all steps, so no other thread can change the source through this object between
    // its setup and the start. The setters take the lock again, which the recursive mutex allows.
    Lock guard(lock_);
    if (!readyToPlay())
        return nullptr;
    setBuffer(std::move(buffer));
    setGain(gain);
    setPitch(pitch);
    setPan(pan);
    setLooping(loop);
    return startPlayback();
}

void ALSource::stop() {
    Lock guard(lock_);
    if (suspended())
        return;
    // A resume may still be waiting on the run loop; without this flag its delayed play would
    // start the sound again after the stop.
    abortPlaybackResume = true;
    stopActions();
    ALWrapper::sourceStop(sourceId_);
    shadowState_ = kStopped;
}

void ALSource::rewind() {
    Lock guard(lock_);
    if (suspended())
        return;
    abortPlaybackResume = true;
    stopActions();
    ALWrapper::sourceRewind(sourceId_);
    shadowState_ = kInitial;
}

void ALSource::setPaused(bool value) {
    Lock guard(lock_);
    if (suspended())
        return;
    if (value) {
        // Asks readState, so a sound that has run out cannot be marked paused and then be started
        // from the beginning by unpausing it.
        if (readState() != kPlaying)
            return;
        abortPlaybackResume = true;
        if (ALWrapper::sourcePause(sourceId_))
            shadowState_ = kPaused;
    } else {
        // Only a paused source goes on; setPaused(false) does not start a stopped or new one.
        if (readState() != kPaused)
            return;
        shadowState_ = ALWrapper::sourcePlay(sourceId_) ? kPlaying : kStopped;
    }
}

std::shared_ptr<ALBuffer> ALSource::buffer() const {
    Lock guard(lock_);
    return buffer_;
}

void ALSource::setBuffer(std::shared_ptr<ALBuffer> buffer) {
    Lock guard(lock_);
    if (suspended())
        return;
    // OpenAL rejects a new buffer on a source that is playing or paused, so it is stopped first.
    // The stop also ends timed changes and makes a waiting resume do nothing.
    stop();
    ALWrapper::sourcei(sourceId_, AL_BUFFER, buffer ? static_cast<ALint>(buffer->bufferId()) : 0);
    queuedBuffers_.clear(); // setting the buffer empties OpenAL's queue too
    // The old buffer is let go only after OpenAL has been told to detach it, since an attached
    // buffer cannot be deleted.
    buffer_ = std::move(buffer);
}

void ALSource::preload(std::shared_ptr<ALBuffer> buffer) {
    Lock guard(lock_);
    if (suspended())
        return;
    // Attaches the buffer without starting it, so that a later play() with no argument only has to
    // start the source.
    stopActions();
    if (playing())
        stop();
    setBuffer(std::move(buffer));
}

void ALSource::clear() {
    // The resume takes the handler's lock, which calls back into this source: not under ours.
    setManuallySuspended(false);
    Lock guard(lock_);
    // If the resume above scheduled a delayed play, this stop sets abortPlaybackResume and that
    // play is skipped.
    stop();
    setBuffer(nullptr);
}

// --- Timed changes.

void ALSource::stopAndRelease(std::shared_ptr<SNDAction>& slot) {
    if (slot) {
        // The slot is emptied before the stop, so code that runs from stopAction finds no action
        // there to stop a second time.
        std::shared_ptr<SNDAction> action = std::move(slot);
        action->stopAction();
    }
}

void ALSource::startAction(std::shared_ptr<SNDAction>& slot, std::shared_ptr<SNDAction> property,
                           Completion completion) {
    // The completion gets this source; the action never outlives it running (the source stops
    // its actions when it goes), so a plain pointer does.
    auto call = SNDCallAction::actionWithCallTarget([this, completion = std::move(completion)] {
        if (completion)
            completion(*this);
    });
    // The call action stands last in the sequence, so the completion comes after the timed change.
    slot = SNDSequentialActions::actions({std::move(property), std::move(call)});
    // The local copy keeps the sequence alive if the completion starts another change and replaces
    // the slot before runWithTarget has returned.
    std::shared_ptr<SNDAction> action = slot;
    action->runWithTarget(this);
}

void ALSource::fadeTo(float value, float duration, Completion completion) {
    Lock guard(lock_);
    if (suspended())
        return;
    // The old fade ends before the new one takes its slot, so two fades do not fight over the
    // gain. Pan and pitch have slots of their own and may run at the same time.
    stopFade();
    startAction(gainAction, SNDPropertyAction::gainActionWithDuration(duration, value),
                std::move(completion));
}

void ALSource::stopFade() {
    Lock guard(lock_);
    if (suspended())
        return;
    stopAndRelease(gainAction);
}

void ALSource::panTo(float value, float duration, Completion completion) {
    Lock guard(lock_);
    if (suspended())
        return;
    stopPan();
    startAction(panAction, SNDPropertyAction::panActionWithDuration(duration, value), std::move(completion));
}

void ALSource::stopPan() {
    Lock guard(lock_);
    if (suspended())
        return;
    stopAndRelease(panAction);
}

void ALSource::pitchTo(float value, float duration, Completion completion) {
    Lock guard(lock_);
    if (suspended())
        return;
    stopPitch();
    startAction(pitchAction, SNDPropertyAction::pitchActionWithDuration(duration, value),
                std::move(completion));
}

void ALSource::stopPitch() {
    Lock guard(lock_);
    if (suspended())
        return;
    stopAndRelease(pitchAction);
}

void ALSource::stopActions() {
    stopFade();
    stopPan();
    stopPitch();
}

// --- Buffer queue.

bool ALSource::prepareQueueing() {
    if (suspended())
        return false;
    // A source whose buffer was set through AL_BUFFER is static, and OpenAL refuses to queue on
    // it. Detaching the buffer, which also stops the source, makes queueing possible; a source
    // that already has a queue is left as it is.
    if (sourceType() == AL_STATIC)
        setBuffer(nullptr);
    return true;
}

bool ALSource::queueBuffer(std::shared_ptr<ALBuffer> buffer, int32_t repeats) {
    if (!buffer)
        return false;
    return queueBuffers({std::move(buffer)}, repeats);
}

bool ALSource::queueBuffers(const std::vector<std::shared_ptr<ALBuffer>>& buffers, int32_t repeats) {
    Lock guard(lock_);
    if (suspended())
        return false;
    // repeats counts extra rounds: buffers a, b with repeats 2 give times = 3 and total = 6,
    // queued as a b a b a b. A negative count queues one round. The sum is done in 64 bits because
    // the largest 32-bit count plus 1 would overflow.
    const int64_t times = repeats < 0 ? 1 : int64_t{repeats} + 1;
    const int64_t total = static_cast<int64_t>(buffers.size()) * times;
    if (total > kMaxQueuedPerCall) {
        sndError(kQueueMember,
                 sndFormat("%s: Cannot queue %lld buffers in one call (limit %lld)", description().c_str(),
                           static_cast<long long>(total), static_cast<long long>(kMaxQueuedPerCall)));
        return false;
    }
    if (!prepareQueueing())
        return false;
    std::vector<ALuint> ids;
    std::vector<std::shared_ptr<ALBuffer>> queued;
    ids.reserve(static_cast<size_t>(total));
    for (int64_t i = 0; i < times; ++i) {
        for (const auto& buffer : buffers) {
            if (!buffer)
                return false;
            ids.push_back(buffer->bufferId());
            queued.push_back(buffer);
        }
    }
    if (!ALWrapper::sourceQueueBuffers(sourceId_, static_cast<ALsizei>(ids.size()), ids.data()))
        return false;
    // Recorded only after OpenAL took the names, with one entry for each queued name, so repeats
    // appear here too. The entries keep the buffers alive while OpenAL uses them.
    queuedBuffers_.insert(queuedBuffers_.end(), queued.begin(), queued.end());
    return true;
}

bool ALSource::unqueueBuffer(const std::shared_ptr<ALBuffer>& buffer) {
    return unqueueBuffers({buffer});
}

bool ALSource::unqueueBuffers(const std::vector<std::shared_ptr<ALBuffer>>& buffers) {
    Lock guard(lock_);
    if (!prepareQueueing())
        return false;
    // Only the number of buffers passed in counts, not which ones: OpenAL takes that many finished
    // ones from the front of its queue and writes their names into ids. It fails if fewer have
    // been processed.
    std::vector<ALuint> ids(buffers.size());
    if (!ALWrapper::sourceUnqueueBuffers(sourceId_, static_cast<ALsizei>(ids.size()), ids.data()))
        return false;
    // Drops the same number from the front of the own list: asking for 2 with [a, b, c] queued
    // leaves [c].
    for (size_t i = 0; i < ids.size() && !queuedBuffers_.empty(); ++i)
        queuedBuffers_.pop_front();
    return true;
}

int32_t ALSource::buffersQueued() const {
    return ALWrapper::getSourcei(sourceId_, AL_BUFFERS_QUEUED);
}

int32_t ALSource::buffersProcessed() const {
    return ALWrapper::getSourcei(sourceId_, AL_BUFFERS_PROCESSED);
}

// --- Gain, mute, pan.

float ALSource::gain() const {
    Lock guard(lock_);
    return gain_;
}

void ALSource::setGain(float value) {
    Lock guard(lock_);
    if (suspended())
        return;
    // gain_ keeps the wanted level while a muted source has 0 in OpenAL. That is why gain()
    // returns the member and does not ask OpenAL.
    gain_ = value;
    ALWrapper::sourcef(sourceId_, AL_GAIN, muted_ ? 0.0f : value);
}

bool ALSource::muted() const {
    Lock guard(lock_);
    return muted_;
}

void ALSource::setMuted(bool value) {
    Lock guard(lock_);
    if (suspended())
        return;
    // setGain below reads the new muted_ and sends 0 or the kept gain. Muting also ends running
    // fades, pans and pitch changes, and unmuting does not bring them back.
    muted_ = value;
    if (value)
        stopActions();
    setGain(gain_);
}

float ALSource::pan() const {
    return position().x;
}

void ALSource::setPan(float value) {
    // Pan is the x of the position, and setting it clears y and z: setPan(-0.5) on a source at (2,
    // 1, 3) moves it to (-0.5, 0, 0).
    setPosition({value, 0.0f, 0.0f});
}

// --- OpenAL-backed properties.

#define AL_FLOAT_PROPERTY(getter, setter, parameter)                                                         \
    float ALSource::getter() const {                                                                         \
        Lock guard(lock_);                                                                                   \
        return ALWrapper::getSourcef(sourceId_, parameter);                                                  \
    }                                                                                                        \
    void ALSource::setter(float value) {                                                                     \
        Lock guard(lock_);                                                                                   \
        if (suspended())                                                                                     \
            return;                                                                                          \
        ALWrapper::sourcef(sourceId_, parameter, value);                                                     \
    }

// Each line makes a getter that asks OpenAL and a setter that is dropped while suspended. Gain is
// not among them because it has a kept value and has to respect the mute.
AL_FLOAT_PROPERTY(coneInnerAngle, setConeInnerAngle, AL_CONE_INNER_ANGLE)
AL_FLOAT_PROPERTY(coneOuterAngle, setConeOuterAngle, AL_CONE_OUTER_ANGLE)
AL_FLOAT_PROPERTY(coneOuterGain, setConeOuterGain, AL_CONE_OUTER_GAIN)
AL_FLOAT_PROPERTY(pitch, setPitch, AL_PITCH)
AL_FLOAT_PROPERTY(minGain, setMinGain, AL_MIN_GAIN)
AL_FLOAT_PROPERTY(maxGain, setMaxGain, AL_MAX_GAIN)
AL_FLOAT_PROPERTY(referenceDistance, setReferenceDistance, AL_REFERENCE_DISTANCE)
AL_FLOAT_PROPERTY(rolloffFactor, setRolloffFactor, AL_ROLLOFF_FACTOR)
AL_FLOAT_PROPERTY(maxDistance, setMaxDistance, AL_MAX_DISTANCE)
AL_FLOAT_PROPERTY(offsetInSeconds, setOffsetInSeconds, AL_SEC_OFFSET)
AL_FLOAT_PROPERTY(offsetInSamples, setOffsetInSamples, AL_SAMPLE_OFFSET)
AL_FLOAT_PROPERTY(offsetInBytes, setOffsetInBytes, AL_BYTE_OFFSET)

#undef AL_FLOAT_PROPERTY

#define AL_VECTOR_PROPERTY(getter, setter, parameter)                                                        \
    ALVector ALSource::getter() const {                                                                      \
        Lock guard(lock_);                                                                                   \
        ALVector v;                                                                                          \
        ALWrapper::getSource3f(sourceId_, parameter, &v.x, &v.y, &v.z);                                      \
        return v;                                                                                            \
    }                                                                                                        \
    void ALSource::setter(ALVector value) {                                                                  \
        Lock guard(lock_);                                                                                   \
        if (suspended())                                                                                     \
            return;                                                                                          \
        ALWrapper::source3f(sourceId_, parameter, value.x, value.y, value.z);                                \
    }

AL_VECTOR_PROPERTY(position, setPosition, AL_POSITION)
AL_VECTOR_PROPERTY(direction, setDirection, AL_DIRECTION)
AL_VECTOR_PROPERTY(velocity, setVelocity, AL_VELOCITY)

#undef AL_VECTOR_PROPERTY

bool ALSource::looping() const {
    Lock guard(lock_);
    return ALWrapper::getSourcei(sourceId_, AL_LOOPING) != 0;
}

void ALSource::setLooping(bool value) {
    Lock guard(lock_);
    if (suspended())
        return;
    ALWrapper::sourcei(sourceId_, AL_LOOPING, value ? AL_TRUE : AL_FALSE);
}

int32_t ALSource::sourceRelative() const {
    Lock guard(lock_);
    return ALWrapper::getSourcei(sourceId_, AL_SOURCE_RELATIVE);
}

void ALSource::setSourceRelative(int32_t value) {
    Lock guard(lock_);
    if (suspended())
        return;
    // With AL_TRUE the position, and so the pan, is measured from the listener.
    ALWrapper::sourcei(sourceId_, AL_SOURCE_RELATIVE, value);
}

int32_t ALSource::sourceType() const {
    Lock guard(lock_);
    return ALWrapper::getSourcei(sourceId_, AL_SOURCE_TYPE);
}

void ALSource::setSourceType(int32_t value) {
    Lock guard(lock_);
    if (suspended())
        return;
    ALWrapper::sourcei(sourceId_, AL_SOURCE_TYPE, value);
}

float ALSource::reverbSendLevel() const {
    Lock guard(lock_);
    return ALWrapper::getSourceReverbSendLevel(sourceId_);
}

void ALSource::setReverbSendLevel(float value) {
    Lock guard(lock_);
    if (suspended())
        return;
    // The reverb wrappers take the value first and the source second, the reverse of sourcef. Both
    // are numbers, so swapped arguments could still compile.
    ALWrapper::setReverbSendLevel(value, sourceId_);
}

float ALSource::reverbOcclusion() const {
    Lock guard(lock_);
    return ALWrapper::getSourceOcclusion(sourceId_);
}

void ALSource::setReverbOcclusion(float value) {
    Lock guard(lock_);
    if (suspended())
        return;
    ALWrapper::setOcclusion(value, sourceId_);
}

float ALSource::reverbObstruction() const {
    Lock guard(lock_);
    return ALWrapper::getSourceObstruction(sourceId_);
}

void ALSource::setReverbObstruction(float value) {
    Lock guard(lock_);
    if (suspended())
        return;
    ALWrapper::setObstruction(value, sourceId_);
}

// --- Action target.

bool ALSource::respondsToFloatProperty(const std::string& key) const {
    // volume is a second name for gain. A key added here also needs a branch in floatProperty,
    // which gives 0 for an unknown key, and in setFloatProperty, which ignores it.
    return key == kGainKey || key == kVolumeKey || key == kPanKey || key == kPitchKey;
}

float ALSource::floatProperty(const std::string& key) const {
    if (key == kGainKey || key == kVolumeKey)
        return gain();
    if (key == kPanKey)
        return pan();
    if (key == kPitchKey)
        return pitch();
    return 0.0f;
}

void ALSource::setFloatProperty(const std::string& key, float value) {
    // Goes through the public setters, so a value set by key obeys the mute and is dropped while
    // suspended.
    if (key == kGainKey || key == kVolumeKey)
        setGain(value);
    else if (key == kPanKey)
        setPan(value);
    else if (key == kPitchKey)
        setPitch(value);
}

// --- Suspension.

void ALSource::addSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.addSuspendListener(listener);
}
void ALSource::removeSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.removeSuspendListener(listener);
}
bool ALSource::manuallySuspended() const {
    return suspendHandler.manuallySuspended();
}
void ALSource::setManuallySuspended(bool value) {
    suspendHandler.setManuallySuspended(value);
}
bool ALSource::suspended() const {
    return suspendHandler.suspended();
}

void ALSource::setSuspended(bool value) {
    Lock guard(lock_);
    if (value) {
        // Read before the pause, so a sound that has already run out is recorded as stopped and is
        // not resumed. A stored kPlaying marks the source for the resume; one the caller had
        // paused stays kPaused and is left alone.
        shadowState_ = readState();
        if (shadowState_ == kPlaying)
            ALWrapper::sourcePause(sourceId_);
        return;
    }
    if (shadowState_ != kPlaying)
        return;
    // Clears the mark of earlier stops; a stop, rewind or pause from here on sets it again and so
    // cancels the delayed play.
    abortPlaybackResume = false;
    // On the main run loop: a resume that comes on a worker thread would wait for a loop that
    // never runs there.
    if (pendingResume_)
        plat::RunLoop::main().cancel(pendingResume_);
    // Held weakly, so a waiting resume does not keep a released source alive.
    std::weak_ptr<ALSource> weak = weak_from_this();
    pendingResume_ = plat::RunLoop::main().performAfter(kResumeDelay, [weak] {
        if (std::shared_ptr<ALSource> source = weak.lock())
            source->delayedResumePlayback();
    });
}

void ALSource::delayedResumePlayback() {
    Lock guard(lock_);
    pendingResume_ = 0;
    // Suspended again before the delay ran out: the next resume schedules its own.
    if (abortPlaybackResume || suspended())
        return;
    ALWrapper::sourcePlay(sourceId_);
}

// --- Notifications.

bool ALSource::registerNotification(uint32_t notificationId, NotificationCallback callback, void* userData) {
    Lock guard(lock_);
    // An id has one callback at a time, so registering it again replaces the earlier one.
    unregisterNotification(notificationId);
    // Stored before OpenAL is told, so that a notification arriving at once can find its callback;
    // it is taken out again if OpenAL refuses.
    notificationCallbacks_[notificationId] = std::move(callback);
    if (!ALWrapper::addNotification(notificationId, sourceId_, trampoline, userData)) {
        notificationCallbacks_.erase(notificationId);
        return false;
    }
    return true;
}

void ALSource::unregisterNotification(uint32_t notificationId) {
    Lock guard(lock_);
    auto it = notificationCallbacks_.find(notificationId);
    if (it == notificationCallbacks_.end())
        return;
    notificationCallbacks_.erase(it);
    ALWrapper::removeNotification(notificationId, sourceId_, trampoline, nullptr);
}

void ALSource::unregisterAllNotifications() {
    Lock guard(lock_);
    for (const auto& entry : notificationCallbacks_)
        ALWrapper::removeNotification(entry.first, sourceId_, trampoline, nullptr);
    notificationCallbacks_.clear();
}

void ALSource::receiveNotification(uint32_t notificationId, void* userData) {
    Lock guard(lock_);
    // A notification whose id has been unregistered in the meantime finds no entry and is dropped.
    auto it = notificationCallbacks_.find(notificationId);
    if (it != notificationCallbacks_.end() && it->second) {
        NotificationCallback callback = it->second; // may unregister itself
        callback(*this, notificationId, userData);
    }
}

std::map<uint32_t, ALSource::NotificationCallback> ALSource::notificationCallbacks() const {
    Lock guard(lock_);
    return notificationCallbacks_;
}

void ALSource::setNotificationCallbacks(std::map<uint32_t, NotificationCallback> callbacks) {
    Lock guard(lock_);
    notificationCallbacks_ = std::move(callbacks);
}

void ALSource::notifySourceAllocated(ALSource* source) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.sources.setObject(source, source->sourceId());
}

void ALSource::notifySourceDeallocated(ALSource* source) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Removes only this source's own entry: one whose init failed was never entered and must not
    // take out another's.
    if (r.sources.objectForKey(source->sourceId()) == source)
        r.sources.removeObjectForKey(source->sourceId());
}

void ALSource::sourceNotificationProc(uint32_t sourceId, uint32_t notificationId, void* userData) {
    Registry& r = registry();
    // Held across the call: a source leaves the registry first when it goes, so it cannot go
    // while it is being called.
    std::lock_guard<std::mutex> guard(r.lock);
    // The callback runs under this non-recursive lock, so it must not create a source or release
    // the last reference to one, as both take the same lock.
    if (ALSource* source = r.sources.objectForKey(sourceId))
        source->receiveNotification(notificationId, userData);
}

bool ALSource::requestUnreserve(bool stopIfBusy) {
    Lock guard(lock_);
    // A busy source is stopped only if the caller asks for it and the source is interruptible;
    // otherwise it plays on, keeps its buffer, and the answer is false.
    if (playing()) {
        if (!(stopIfBusy && interruptible_))
            return false;
        stop();
    }
    setBuffer(nullptr);
    return true;
}

} // namespace audio
