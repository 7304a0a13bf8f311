/*
 * Spreads one sound interface over a pool of OpenAL sources. A play request picks a free source
 * from the pool and hands it the buffer, while stops, property changes and timed changes are
 * passed to the whole pool. The channel keeps two sets of values: the current ones, which a
 * joining source is given, and the defaults, which a reset copies back over them. Sources move
 * between channels by leaving one pool and entering another. Methods call each other while holding
 * the pool's lock, which works because that mutex is recursive.
 */
#include "audio/ALChannelSource.h"

#include <mutex>

#include "audio/ALBuffer.h"
#include "audio/ALContext.h"
#include "audio/ALSoundSourcePool.h"
#include "audio/ALSource.h"
#include "audio/OpenALManager.h"
#include "audio/SNDLog.h"

namespace audio {

namespace {
constexpr const char* kChannelSourceInitMember = "-[ALChannelSource initWithSources:]";
constexpr const char* kAddSourceMember = "-[ALChannelSource addSource:]";
constexpr const char* kReserveMember = "-[ALChannelSource setReservedSources:]";
constexpr const char* kPlayMember = "-[ALChannelSource play]";
} // namespace

using Lock = std::lock_guard<std::recursive_mutex>;

// The pool has to exist from construction on, since lock() borrows its mutex and almost every
// method starts there. The context stays null until channelWithSources fills it in.
ALChannelSource::ALChannelSource(Key) : sourcePool_(ALSoundSourcePool::pool()) {}

// Members are destroyed in reverse order of declaration, which would release context_ before
// sourcePool_. The explicit resets turn that round, so the pool's sources go while the channel
// still holds their context. After the first reset lock() has no mutex to return, so nothing that
// locks may run here.
ALChannelSource::~ALChannelSource() {
    sourcePool_.reset(); // the sources (unless someone else holds them), then the context
    context_.reset();
}

// Failures of addSource are not counted here, so the channel can come back with fewer sources than
// asked for; reservedSources() tells how many it got. Zero or a negative number gives an empty
// channel, which splitChannelWithSources relies on.
std::shared_ptr<ALChannelSource> ALChannelSource::channelWithSources(int32_t reservedSources) {
    auto channel = std::make_shared<ALChannelSource>(Key{});
    ALContext* current = OpenALManager::sharedInstance().currentContext();
    if (!current) {
        sndError(kChannelSourceInitMember, sndFormat("%s: Could not initialize channel: Context is nil",
                                                     channel->description().c_str()));
        return nullptr;
    }
    // The manager hands out a raw pointer; shared_from_this turns it into shared ownership, so the
    // context lives at least as long as the channel.
    channel->context_ = current->shared_from_this();
    for (int32_t i = 0; i < reservedSources; ++i)
        channel->addSource(nullptr);
    return channel;
}

std::string ALChannelSource::description() const {
    return sndDescribe("ALChannelSource", this);
}

std::recursive_mutex& ALChannelSource::lock() const {
    return sourcePool_->lock();
}

// Runs the setter on each pooled source in turn. Callers hold the lock, and the setter must not
// add or remove sources, since the loop may be walking the pool's own list.
template <class Setter> void ALChannelSource::fanOut(Setter&& setter) {
    for (const std::shared_ptr<ALSoundSource>& source : sourcePool_->sources())
        setter(*source);
}

// --- Playback.

std::shared_ptr<ALSource> ALChannelSource::play() {
    // The override-free form without a buffer only logs a warning and returns null; it takes no
    // lock and touches no source.
    sndWarning(kPlayMember,
               sndFormat("%s: \"play\" does nothing in ChannelSource.  Use \"play:(ALBuffer*) buffer "
                         "loop:(bool) loop\" instead.",
                         description().c_str()));
    return nullptr;
}

std::shared_ptr<ALSource> ALChannelSource::play(std::shared_ptr<ALBuffer> buffer) {
    return play(std::move(buffer), false);
}

std::shared_ptr<ALSource> ALChannelSource::play(std::shared_ptr<ALBuffer> buffer, bool loop) {
    // The lock covers both picking the source and starting it. Released in between, another thread
    // could be given the same source before it began to play.
    Lock guard(lock());
    std::shared_ptr<ALSoundSource> source = sourcePool_->getFreeSource(interruptible_);
    if (!source)
        return nullptr;
    return source->play(std::move(buffer), loop);
}

// Gain, pitch and pan go to the chosen source alone. The channel's current values stay as they
// were, so gain() does not report what was passed here.
std::shared_ptr<ALSource> ALChannelSource::play(std::shared_ptr<ALBuffer> buffer, float gain, float pitch,
                                                float pan, bool loop) {
    Lock guard(lock());
    std::shared_ptr<ALSoundSource> source = sourcePool_->getFreeSource(interruptible_);
    if (!source)
        return nullptr;
    return source->play(std::move(buffer), gain, pitch, pan, loop);
}

void ALChannelSource::stop() {
    Lock guard(lock());
    fanOut([](ALSoundSource& s) { s.stop(); });
}

void ALChannelSource::rewind() {
    Lock guard(lock());
    fanOut([](ALSoundSource& s) { s.rewind(); });
}

void ALChannelSource::clear() {
    Lock guard(lock());
    fanOut([](ALSoundSource& s) { s.clear(); });
}

// --- Timed changes.

void ALChannelSource::startGroupChange(GroupCompletion& completion, Completion target,
                                       void (ALSoundSource::*change)(float, float, Completion),
                                       void (ALChannelSource::*onComplete)(ALSoundSource&), float value,
                                       float duration) {
    completion.target = std::move(target);
    completion.currentCallbackCount = 0;
    // A copy of the list, so that a completion which adds or removes sources cannot disturb the
    // loop, and the expected count matches the sources actually started. The count is set before
    // the first change starts, since a source might finish at once.
    const std::vector<std::shared_ptr<ALSoundSource>> sources = sourcePool_->sources();
    completion.expectedCallbackCount = static_cast<int32_t>(sources.size());
    // A source may outlive its channel (a caller kept it): its end then reaches nothing.
    std::weak_ptr<ALChannelSource> weak = weak_from_this();
    for (const auto& source : sources) {
        ((*source).*change)(value, duration, [weak, onComplete](ALSoundSource& s) {
            if (std::shared_ptr<ALChannelSource> channel = weak.lock())
                ((*channel).*onComplete)(s);
        });
    }
}

// Counts one source's end and calls the target on the last one. With three sources the count goes
// 1, 2, 3, and only the third call equals the expected 3. The test is for equality, so a further
// call would not fire the target again.
void ALChannelSource::groupChangeEnded(GroupCompletion& completion) {
    Lock guard(lock());
    if (++completion.currentCallbackCount == completion.expectedCallbackCount && completion.target) {
        // Starting a change of the same kind from inside the target assigns completion.target.
        // Running a copy keeps the function being executed from being replaced under itself. The
        // lock is still held during the call, so other threads wait until the target returns.
        Completion target = completion.target; // may start the next change
        target(*this);
    }
}

void ALChannelSource::fadeTo(float value, float duration, Completion completion) {
    Lock guard(lock());
    // Earlier fades are halted before the counters restart at zero, because old and new ones share
    // fadeCompletion_. Pan and pitch have counters of their own, so a fade can overlap with them
    // without mixing up the counts.
    stopFade();
    startGroupChange(fadeCompletion_, std::move(completion), &ALSoundSource::fadeTo,
                     &ALChannelSource::onFadeComplete, value, duration);
}

void ALChannelSource::panTo(float value, float duration, Completion completion) {
    Lock guard(lock());
    stopPan();
    startGroupChange(panCompletion_, std::move(completion), &ALSoundSource::panTo,
                     &ALChannelSource::onPanComplete, value, duration);
}

void ALChannelSource::pitchTo(float value, float duration, Completion completion) {
    Lock guard(lock());
    stopPitch();
    startGroupChange(pitchCompletion_, std::move(completion), &ALSoundSource::pitchTo,
                     &ALChannelSource::onPitchComplete, value, duration);
}

// The three per-source ends ignore which source finished; only the number of ends matters. They
// exist separately so that startGroupChange can be told, by member pointer, which counter to
// advance.
void ALChannelSource::onFadeComplete(ALSoundSource& /*source*/) {
    groupChangeEnded(fadeCompletion_);
}
void ALChannelSource::onPanComplete(ALSoundSource& /*source*/) {
    groupChangeEnded(panCompletion_);
}
void ALChannelSource::onPitchComplete(ALSoundSource& /*source*/) {
    groupChangeEnded(pitchCompletion_);
}

void ALChannelSource::stopFade() {
    Lock guard(lock());
    fanOut([](ALSoundSource& s) { s.stopFade(); });
}
void ALChannelSource::stopPan() {
    Lock guard(lock());
    fanOut([](ALSoundSource& s) { s.stopPan(); });
}
void ALChannelSource::stopPitch() {
    Lock guard(lock());
    fanOut([](ALSoundSource& s) { s.stopPitch(); });
}
void ALChannelSource::stopActions() {
    Lock guard(lock());
    fanOut([](ALSoundSource& s) { s.stopActions(); });
}

// --- Group management.

int32_t ALChannelSource::reservedSources() const {
    return static_cast<int32_t>(sourcePool_->sources().size());
}

// Grows or shrinks the pool one source at a time, reading the real pool size on each pass. With 4
// held and a count of 2, two sources are removed and the returned pointers dropped, which frees
// them unless someone else holds them. Both loops return on failure, since the size would no
// longer change and they would never end.
void ALChannelSource::setReservedSources(int32_t count) {
    Lock guard(lock());
    while (reservedSources() < count) {
        if (!addSource(nullptr)) {
            sndError(kReserveMember, sndFormat("%s: Could only reserve %d of %d sources",
                                               description().c_str(), reservedSources(), count));
            return;
        }
    }
    while (reservedSources() > count) {
        if (!removeSource(nullptr)) {
            sndError(kReserveMember,
                     sndFormat("%s: Could not free a source: all are busy. Holding %d instead of %d",
                               description().c_str(), reservedSources(), count));
            return;
        }
    }
}

bool ALChannelSource::addSource(std::shared_ptr<ALSource> source) {
    Lock guard(lock());
    if (!source) {
        source = ALSource::source();
        if (!source) {
            sndError(kAddSourceMember,
                     sndFormat("%s: Could not create an OpenAL source", description().c_str()));
            return false;
        }
    }
    // Once defaults exist, a joining source is brought in line with the channel's current values,
    // whatever it had before. A channel turned down to gain 0.5 gives that gain to the newcomer as
    // well.
    if (defaultsInitialized) {
        source->setPitch(current_.pitch);
        source->setGain(current_.gain);
        source->setMaxDistance(current_.maxDistance);
        source->setRolloffFactor(current_.rolloffFactor);
        source->setReferenceDistance(current_.referenceDistance);
        source->setMinGain(current_.minGain);
        source->setMaxGain(current_.maxGain);
        source->setConeOuterGain(current_.coneOuterGain);
        source->setConeInnerAngle(current_.coneInnerAngle);
        source->setConeOuterAngle(current_.coneOuterAngle);
        source->setPosition(current_.position);
        source->setVelocity(current_.velocity);
        source->setDirection(current_.direction);
        source->setSourceRelative(current_.sourceRelative);
        source->setLooping(current_.looping);
    } else {
        // Without defaults the roles are reversed: the source supplies the values, and
        // resetToDefault copies them into current_. The source is not in the pool yet, so the
        // setters called there do not reach it; it already has these values.
        setDefaultsFromSource(*source);
        resetToDefault();
    }
    sourcePool_->addSource(std::move(source));
    return true;
}

std::shared_ptr<ALSource> ALChannelSource::removeSource(std::shared_ptr<ALSource> source) {
    Lock guard(lock());
    if (!source) {
        // Passing true lets the pool give up a busy interruptible source, whatever the channel's
        // own interruptible setting, which only governs play. The cast is needed because the pool
        // holds the base type; a member that is not an ALSource counts as none found.
        source = std::dynamic_pointer_cast<ALSource>(sourcePool_->getFreeSource(true));
        if (!source)
            return nullptr;
    }
    // The local shared pointer keeps the source alive after the pool lets go of it, so it can be
    // handed to the caller.
    sourcePool_->removeSource(source.get());
    return source;
}

std::shared_ptr<ALChannelSource> ALChannelSource::splitChannelWithSources(int32_t count) {
    Lock guard(lock());
    std::shared_ptr<ALChannelSource> channel = channelWithSources(0);
    if (!channel)
        return nullptr;
    // Defaults are set before any source moves; otherwise the first one to arrive would define
    // them. The moved sources then take the new channel's values, which are this channel's
    // defaults and not its current ones: with default gain 1 and current gain 0.5, they end up at
    // 1.
    channel->setDefaultsFromChannel(*this);
    channel->resetToDefault();
    for (int32_t i = 0; i < count; ++i) {
        std::shared_ptr<ALSource> source = removeSource(nullptr);
        // Running out of sources ends the move early, so the new channel may hold fewer than
        // `count`, or none.
        if (!source)
            break;
        channel->addSource(std::move(source));
    }
    return channel;
}

// Merging a channel with itself has to be refused: the loop below would take out a source and put
// it back without end. Sources that arrive take this channel's current values through addSource.
void ALChannelSource::addChannel(ALChannelSource& channel) {
    if (&channel == this)
        return;
    // Both locks at once: a split takes this channel's lock before the new one's, so a merge
    // the other way round must not take them one after the other.
    std::scoped_lock both(lock(), channel.lock());
    while (std::shared_ptr<ALSource> source = channel.removeSource(nullptr))
        addSource(std::move(source));
}

// --- Defaults.

void ALChannelSource::setDefaultsFromSource(ALSource& source) {
    Lock guard(lock());
    defaults_.pitch = source.pitch();
    defaults_.gain = source.gain();
    defaults_.maxDistance = source.maxDistance();
    defaults_.rolloffFactor = source.rolloffFactor();
    defaults_.referenceDistance = source.referenceDistance();
    defaults_.minGain = source.minGain();
    defaults_.maxGain = source.maxGain();
    defaults_.coneOuterGain = source.coneOuterGain();
    defaults_.coneInnerAngle = source.coneInnerAngle();
    defaults_.coneOuterAngle = source.coneOuterAngle();
    defaults_.position = source.position();
    defaults_.velocity = source.velocity();
    defaults_.direction = source.direction();
    defaults_.sourceRelative = source.sourceRelative();
    defaults_.sourceType = source.sourceType();
    defaults_.looping = source.looping();
    defaultsInitialized = true;
}

void ALChannelSource::setDefaultsFromChannel(const ALChannelSource& channel) {
    Lock guard(lock());
    {
        Lock other(channel.lock());
        defaults_ = channel.defaults_;
    }
    defaultsInitialized = true;
}

// Goes through the public setters, so each default lands in current_ and on every pooled source at
// once. The source type has no setter and is only recorded in the channel.
void ALChannelSource::resetToDefault() {
    Lock guard(lock());
    const Values d = defaults_;
    setPitch(d.pitch);
    setGain(d.gain);
    setMaxDistance(d.maxDistance);
    setRolloffFactor(d.rolloffFactor);
    setReferenceDistance(d.referenceDistance);
    setMinGain(d.minGain);
    setMaxGain(d.maxGain);
    setConeOuterGain(d.coneOuterGain);
    setConeInnerAngle(d.coneInnerAngle);
    setConeOuterAngle(d.coneOuterAngle);
    setPosition(d.position);
    setVelocity(d.velocity);
    setDirection(d.direction);
    setSourceRelative(d.sourceRelative);
    current_.sourceType = d.sourceType;
    setLooping(d.looping);
}

// --- Buffers.

std::vector<std::shared_ptr<ALBuffer>> ALChannelSource::clearUnusedBuffers() {
    Lock guard(lock());
    std::vector<std::shared_ptr<ALBuffer>> cleared;
    for (const auto& member : sourcePool_->sources()) {
        auto* source = dynamic_cast<ALSource*>(member.get());
        if (!source || source->playing())
            continue;
        // The returned vector takes over a reference before the source drops its own, so the
        // buffer outlives the detaching. Two idle sources sharing one buffer put it in the list
        // twice.
        if (std::shared_ptr<ALBuffer> buffer = source->buffer()) {
            cleared.push_back(std::move(buffer));
            source->setBuffer(nullptr);
        }
    }
    return cleared;
}

// A name no source holds counts as success. If three sources hold "shot" and one is playing, the
// two idle ones are detached and the result is false; calling again after the sound has ended
// finishes the job.
bool ALChannelSource::removeBuffersNamed(const std::string& name) {
    Lock guard(lock());
    bool allRemoved = true;
    for (const auto& member : sourcePool_->sources()) {
        auto* source = dynamic_cast<ALSource*>(member.get());
        if (!source)
            continue;
        std::shared_ptr<ALBuffer> buffer = source->buffer();
        if (!buffer || buffer->name() != name)
            continue;
        if (source->playing())
            allRemoved = false;
        else
            source->setBuffer(nullptr);
    }
    return allRemoved;
}

// --- Properties.

bool ALChannelSource::playing() const {
    Lock guard(lock());
    for (const auto& source : sourcePool_->sources()) {
        if (source->playing())
            return true;
    }
    return false;
}

// Generates a locked getter and setter for each property. The getter returns the channel's stored
// value and does not ask the sources, so it also works on an empty pool. The setter stores first
// and then fans out under one lock, so two threads setting the same property cannot leave channel
// and sources with different values.
#define CHANNEL_PROPERTY(type, getter, setter, field)                                                        \
    type ALChannelSource::getter() const {                                                                   \
        Lock guard(lock());                                                                                  \
        return field;                                                                                        \
    }                                                                                                        \
    void ALChannelSource::setter(type value) {                                                               \
        Lock guard(lock());                                                                                  \
        field = value;                                                                                       \
        fanOut([value](ALSoundSource& s) { s.setter(value); });                                              \
    }

CHANNEL_PROPERTY(bool, interruptible, setInterruptible, interruptible_)
CHANNEL_PROPERTY(bool, paused, setPaused, paused_)
CHANNEL_PROPERTY(bool, muted, setMuted, muted_)
CHANNEL_PROPERTY(bool, looping, setLooping, current_.looping)
CHANNEL_PROPERTY(float, gain, setGain, current_.gain)
CHANNEL_PROPERTY(float, pitch, setPitch, current_.pitch)
CHANNEL_PROPERTY(float, coneInnerAngle, setConeInnerAngle, current_.coneInnerAngle)
CHANNEL_PROPERTY(float, coneOuterAngle, setConeOuterAngle, current_.coneOuterAngle)
CHANNEL_PROPERTY(float, coneOuterGain, setConeOuterGain, current_.coneOuterGain)
CHANNEL_PROPERTY(float, maxDistance, setMaxDistance, current_.maxDistance)
CHANNEL_PROPERTY(float, maxGain, setMaxGain, current_.maxGain)
CHANNEL_PROPERTY(float, minGain, setMinGain, current_.minGain)
CHANNEL_PROPERTY(float, referenceDistance, setReferenceDistance, current_.referenceDistance)
CHANNEL_PROPERTY(float, rolloffFactor, setRolloffFactor, current_.rolloffFactor)
CHANNEL_PROPERTY(float, reverbSendLevel, setReverbSendLevel, reverbSendLevel_)
CHANNEL_PROPERTY(float, reverbOcclusion, setReverbOcclusion, reverbOcclusion_)
CHANNEL_PROPERTY(float, reverbObstruction, setReverbObstruction, reverbObstruction_)
CHANNEL_PROPERTY(ALVector, position, setPosition, current_.position)
CHANNEL_PROPERTY(ALVector, velocity, setVelocity, current_.velocity)
CHANNEL_PROPERTY(ALVector, direction, setDirection, current_.direction)
CHANNEL_PROPERTY(int32_t, sourceRelative, setSourceRelative, current_.sourceRelative)

#undef CHANNEL_PROPERTY

float ALChannelSource::pan() const {
    return current_.position.x;
}

// Pan is the x coordinate of the position, so setting it replaces the whole vector. After
// setPosition({2, 5, 1}), setPan(0.5) leaves {0.5, 0, 0}.
void ALChannelSource::setPan(float value) {
    setPosition({value, 0.0f, 0.0f});
}

} // namespace audio
