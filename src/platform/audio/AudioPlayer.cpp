/*
 * Plays one sound file. withContentsOfURL() checks the file and opens it twice, as a stream and as
 * a probe; play() goes through prepareToPlay(), which test-reads the probe at the position, and
 * updateMeters() reads the probe around the current position. The play state sits in the Impl
 * behind one mutex, and the methods with Locked in their name are called here with it held.
 * Session interruptions arrive as notifications, halt a playing player and are passed on to its
 * delegate.
 */
#include "platform/audio/AudioPlayer.h"
#include "platform/audio/detail/AudioPlayerImpl.h"
#include "platform/audio/detail/OutputDevice.h"

#include <filesystem>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Value.h"
#include "platform/audio/AudioSession.h"

namespace plat {

using detail::OutputDevice;
using detail::SndFilePtr;

namespace {

// Also the length of the test read in prepareToPlay(). At 44100 Hz it spans about 23 ms.
constexpr int kMeterWindowFrames = 1024;
constexpr float kSilenceDb = -160.0f;
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 384000;
// About 33 days of sound even at 384000 Hz; a header claiming more is refused.
constexpr int64_t kMaxFrames = int64_t(1) << 40;

std::string fileName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// "file:///a%20b.caf" and "/a b.caf" give "/a b.caf"; other schemes give "".
std::string pathFromURL(const std::string& url) {
    if (url.find("://") == std::string::npos)
        return url;
    return Paths::pathForFileURL(url).value_or(std::string());
}

float toDb(double amplitude) {
    // Written as a negation so that NaN counts as silence too.
    if (!(amplitude > 0))
        return kSilenceDb;
    // An amplitude of 0.5 gives about -6 dB and 1.0 gives 0. Anything louder stays at 0, and 1e-9,
    // which would be -180, stops at -160.
    return std::clamp(float(20.0 * std::log10(amplitude)), kSilenceDb, 0.0f);
}

} // namespace

namespace detail {

Error fileError(long code, const std::string& path, const std::string& what) {
    return Error(AudioPlayer::kErrorDomain, code, "sound file '" + fileName(path) + "': " + what);
}

} // namespace detail

using detail::fileError;

// Both branches change the state under the mutex and release it before deliver(): the mutex is not
// recursive, and a delegate may well call play() or pause(), which lock it.
void AudioPlayer::Impl::onInterruption(const Notification& n) {
    if (!n.userInfo || !n.userInfo->is_object())
        return;
    const Value& info = *n.userInfo;
    auto type = info.find(AudioSession::kInterruptionTypeKey);
    if (type == info.end() || !type->is_number_unsigned())
        return;
    if (type->get<unsigned>() == AudioSession::kInterruptionTypeBegan) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!playing)
                return;
            haltLocked(Clock::now());
            // Only a player that was playing is marked, so one that was paused or stopped hears
            // neither the beginning nor the end.
            interrupted = true;
        }
        deliver([](AudioPlayerDelegate& d, AudioPlayer& p) { d.audioPlayerBeginInterruption(p); });
    } else if (type->get<unsigned>() == AudioSession::kInterruptionTypeEnded) {
        unsigned options = 0;
        auto option = info.find(AudioSession::kInterruptionOptionKey);
        if (option != info.end() && option->is_number_unsigned())
            options = option->get<unsigned>();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!interrupted)
                return;
            // Cleared before the delegate is told, so a repeated end notification is dropped
            // above. Playing is not resumed here; the delegate gets the options and decides.
            interrupted = false;
        }
        deliver([options](AudioPlayerDelegate& d, AudioPlayer& p) {
            d.audioPlayerEndInterruption(p, options);
        });
    }
}

AudioPlayer::AudioPlayer() : impl_(std::make_unique<Impl>()) {}

AudioPlayer::~AudioPlayer() {
    // The observer goes first, before the state it works on is taken down.
    impl_->interruptionToken.reset();
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->cancelFinishLocked();
        impl_->quit = true;
        impl_->wake.notify_all();
    }
    // Joined after the lock is released, since the thread may need the mutex to notice quit. A
    // player that was never prepared may have no thread to join.
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::shared_ptr<AudioPlayer> AudioPlayer::withContentsOfURL(const std::string& url, Error* error) {
    const std::string path = pathFromURL(url);
    if (path.empty()) {
        setError(error, Error(kErrorDomain, kErrorCodeFileNotFound, "'" + url + "' is not a file URL"));
        return nullptr;
    }
    // With the error code, a failing file system query answers false instead of throwing.
    // Directories and FIFOs are turned away here as well, before sf_open() could block on one.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        setError(error, fileError(kErrorCodeFileNotFound, path, "no such file"));
        return nullptr;
    }
    SF_INFO info{};
    SndFilePtr stream(sf_open(path.c_str(), SFM_READ, &info));
    if (!stream) {
        setError(error, fileError(kErrorCodeUnsupportedFile, path, sf_strerror(nullptr)));
        return nullptr;
    }
    // The first check that fails names the problem. Later code relies on these bounds: at least
    // one frame makes frames - 1 a valid index, and a nonzero rate lets the duration be divided
    // out.
    std::string problem;
    if (info.channels < 1 || info.channels > 2)
        problem = std::to_string(info.channels) + " channels; only mono and stereo play";
    else if (info.samplerate < kMinSampleRate || info.samplerate > kMaxSampleRate)
        problem = "sample rate " + std::to_string(info.samplerate) + " Hz is out of range";
    else if (info.frames <= 0)
        problem = "holds no audio";
    else if (info.frames > kMaxFrames)
        problem = "header claims " + std::to_string(info.frames) + " frames";
    else if (!info.seekable)
        problem = "cannot be seeked";
    if (!problem.empty()) {
        setError(error, fileError(kErrorCodeInvalidFile, path, problem));
        return nullptr;
    }
    SF_INFO probeInfo{};
    // A second handle has its own read position, so test reads and metering do not move the
    // stream's. Comparing frames and channels catches a file replaced between the two opens.
    SndFilePtr probe(sf_open(path.c_str(), SFM_READ, &probeInfo));
    if (!probe || probeInfo.frames != info.frames || probeInfo.channels != info.channels) {
        setError(error, fileError(kErrorCodeInvalidFile, path, "changed while being opened"));
        return nullptr;
    }

    std::shared_ptr<AudioPlayer> player(new AudioPlayer());
    Impl& impl = *player->impl_;
    impl.url = url;
    impl.path = path;
    impl.frames = info.frames;
    impl.rate = info.samplerate;
    impl.channels = info.channels;
    // 441000 frames at 44100 Hz make 10 s. The value is not changed after this, so duration() and
    // setCurrentTime() read it without the lock.
    impl.duration = double(info.frames) / info.samplerate;
    impl.streamFile = std::move(stream);
    impl.probeFile = std::move(probe);
    impl.averageDb.assign(size_t(info.channels), kSilenceDb);
    impl.peakDb.assign(size_t(info.channels), kSilenceDb);
    impl.self = player;
    // The observer holds the player weakly: a shared pointer in the closure would keep the player
    // alive for as long as it is registered, and the registration ends only in the player's
    // destructor.
    std::weak_ptr<AudioPlayer> weak = player;
    impl.interruptionToken = NotificationCenter::defaultCenter().addObserver(
        AudioSession::kInterruptionNotification, &AudioSession::sharedInstance(),
        [weak](const Notification& n) {
            if (auto p = weak.lock())
                p->impl_->onInterruption(n);
        });
    return player;
}

const std::string& AudioPlayer::url() const {
    return impl_->url;
}

// Takes the position under the lock, reads the file without it, then locks again to set the flag,
// so a slow disk does not hold up other calls. A failed read leaves the player unprepared, and the
// next call tests again.
bool AudioPlayer::prepareToPlay() {
    double pos;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->prepared)
            return true;
        pos = impl_->currentTimeLocked(Clock::now());
    }
    // The file must still hold the audio where play would start.
    const int64_t frame = std::min(impl_->frames - 1, int64_t(pos * impl_->rate));
    std::vector<float> check;
    // A position at the very end would give a frame one past the last, hence the limit above. Near
    // the end the read shrinks: at frame 900 of 1000 it asks for 100.
    if (!impl_->probeRead(frame, std::min<int64_t>(kMeterWindowFrames, impl_->frames - frame), &check)) {
        log("AudioPlayer: " +
            fileError(kErrorCodeInvalidFile, impl_->path, "unreadable at " + std::to_string(pos) + " s")
                .localizedDescription());
        return false;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->prepared = true;
    impl_->ensureThreadLocked();
    return true;
}

bool AudioPlayer::play() {
    // Minus infinity is earlier than any clock reading, so the start counts as already due.
    return playAtTime(-std::numeric_limits<double>::infinity());
}

bool AudioPlayer::playAtTime(double deviceTime) {
    if (std::isnan(deviceTime))
        return false;
    {
        // This lock must be released before prepareToPlay(), which takes the same mutex.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->playing)
            return true;
    }
    if (!prepareToPlay())
        return false;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Another thread may have started the player while the lock was free; starting it again would
    // disturb that play.
    if (impl_->playing)
        return true;
    // A stop() in the same gap may have cleared the flag, so it is set again.
    impl_->prepared = true;
    impl_->ensureThreadLocked();
    impl_->startLocked(Clock::now(), deviceTime);
    return true;
}

// Keeps the preparation and the count of loops done, so a later play() skips the test read and
// goes on with the loops that are left.
void AudioPlayer::pause() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->playing)
        impl_->haltLocked(Clock::now());
}

void AudioPlayer::stop() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->playing)
        impl_->haltLocked(Clock::now());
    // Unlike after pause(), the next play() tests the file again and counts its loops from zero.
    impl_->prepared = false;
    impl_->loopsDone = 0;
}

bool AudioPlayer::isPlaying() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->playing;
}

double AudioPlayer::currentTime() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->currentTimeLocked(Clock::now());
}

void AudioPlayer::setCurrentTime(double seconds) {
    if (std::isnan(seconds))
        return;
    // Positions outside the file go to its nearest end: in a 10 s file, -1 becomes 0 and 12
    // becomes 10.
    seconds = std::clamp(seconds, 0.0, impl_->duration);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // With nothing playing there is no schedule to move; the stored position is enough for the
    // next start.
    if (!impl_->playing) {
        impl_->storedPos = seconds;
        return;
    }
    const double now = Clock::now();
    const double startClock = impl_->anchorClock; // a start still to come stays where it was
    // The running play is frozen before its position is replaced, and the new position must be
    // stored before startLocked(), which is not passed one.
    impl_->freezeLocked(now);
    impl_->storedPos = seconds;
    // setNumberOfLoops() can lower the limit below the loops already done: with 3 done and a limit
    // of 2, the count goes back to 2. A negative number sets no limit, so the count is left alone.
    if (impl_->numberOfLoops >= 0)
        impl_->loopsDone = std::min(impl_->loopsDone, impl_->numberOfLoops);
    impl_->startLocked(now, startClock);
}

double AudioPlayer::deviceCurrentTime() const {
    return Clock::now();
}

double AudioPlayer::duration() const {
    return impl_->duration;
}

unsigned AudioPlayer::numberOfChannels() const {
    return unsigned(impl_->channels);
}

float AudioPlayer::volume() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->volume;
}

void AudioPlayer::setVolume(float volume) {
    // std::clamp() would let NaN through, so it is refused first and the old volume stays.
    if (std::isnan(volume))
        return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->volume = std::clamp(volume, 0.0f, 1.0f);
}

float AudioPlayer::pan() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->pan;
}

void AudioPlayer::setPan(float pan) {
    if (std::isnan(pan))
        return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pan = std::clamp(pan, -1.0f, 1.0f);
}

int64_t AudioPlayer::numberOfLoops() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->numberOfLoops;
}

void AudioPlayer::setNumberOfLoops(int64_t loops) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->numberOfLoops = loops;
    // The plays already made still count; only the end moves.
    if (impl_->playing)
        impl_->scheduleFinishLocked(Clock::now());
}

bool AudioPlayer::isMeteringEnabled() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->metering;
}

void AudioPlayer::setMeteringEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->metering = enabled;
    // Old levels would otherwise still be answered after metering is switched off.
    if (!enabled) {
        std::fill(impl_->averageDb.begin(), impl_->averageDb.end(), kSilenceDb);
        std::fill(impl_->peakDb.begin(), impl_->peakDb.end(), kSilenceDb);
    }
}

// Copies what it needs under the lock, measures without it and stores the result under it again.
// When the player is not playing, or the read fails, the silence the vectors start with is stored.
void AudioPlayer::updateMeters() {
    const auto channels = size_t(impl_->channels);
    std::vector<float> average(channels, kSilenceDb);
    std::vector<float> peak(channels, kSilenceDb);
    double pos = 0;
    float volume = 0;
    bool measure;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // A player whose start lies in the future counts as playing but makes no sound yet, so it
        // is not measured.
        measure = impl_->metering && impl_->playing && Clock::now() >= impl_->anchorClock;
        pos = impl_->currentTimeLocked(Clock::now());
        volume = impl_->volume;
    }
    if (measure) {
        // The window of samples centred on the position, kept inside the file.
        const int64_t window = std::min<int64_t>(kMeterWindowFrames, impl_->frames);
        const int64_t centre = std::min(impl_->frames - 1, int64_t(pos * impl_->rate));
        // In a file of 10000 frames, centre 100 would start at -412 and is moved to 0, and centre
        // 9900 would start at 9388 and is moved to 8976. A file shorter than the window is
        // measured whole, from 0.
        const int64_t start = std::clamp<int64_t>(centre - window / 2, 0, impl_->frames - window);
        std::vector<float> samples;
        if (impl_->probeRead(start, window, &samples)) {
            for (size_t c = 0; c < channels; ++c) {
                double sumSquares = 0;
                double maxAbs = 0;
                for (int64_t i = 0; i < window; ++i) {
                    // Samples are interleaved: in stereo, frame 3 of channel 1 is at index 7. The
                    // volume is applied, so the meters follow it; the pan is not.
                    const double s = double(samples[size_t(i) * channels + c]) * volume;
                    sumSquares += s * s;
                    maxAbs = std::max(maxAbs, std::abs(s));
                }
                // The average is the root mean square: a full-scale sine gives about -3 dB here
                // and 0 dB as its peak.
                average[c] = toDb(std::sqrt(sumSquares / double(window)));
                peak[c] = toDb(maxAbs);
            }
        }
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Metering may have been switched off during the read; storing now would undo the reset to
    // silence.
    if (!impl_->metering)
        return;
    impl_->averageDb = std::move(average);
    impl_->peakDb = std::move(peak);
}

float AudioPlayer::averagePowerForChannel(unsigned channel) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A channel the file does not have reads as silence, not as an error.
    return channel < impl_->averageDb.size() ? impl_->averageDb[channel] : kSilenceDb;
}

float AudioPlayer::peakPowerForChannel(unsigned channel) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return channel < impl_->peakDb.size() ? impl_->peakDb[channel] : kSilenceDb;
}

std::shared_ptr<AudioPlayerDelegate> AudioPlayer::delegate() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The delegate is held weakly, so this is null once its owner has let it go.
    return impl_->delegate.lock();
}

void AudioPlayer::setDelegate(std::weak_ptr<AudioPlayerDelegate> delegate) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->delegate = std::move(delegate);
}

AudioPlayer::StreamStatus AudioPlayer::streamStatus() const {
    StreamStatus s;
    s.running = impl_->running;
    s.hasDevice = impl_->hasDevice;
    s.sourcePlaying = impl_->sourcePlaying;
    s.devicePaused = OutputDevice::pausedNow();
    // The three counts are copied together under a mutex of their own. The flags above are read
    // one by one before it, so they may describe a slightly earlier moment.
    std::lock_guard<std::mutex> lock(impl_->countsMutex);
    s.buffersQueued = impl_->counts.queued;
    s.buffersFed = impl_->counts.fed;
    s.buffersPlayed = impl_->counts.played;
    return s;
}

void AudioPlayer::setOutputDeviceName(const std::string& name) {
    // The name is handed to OutputDevice itself; nothing of a single player is touched.
    OutputDevice::setName(name);
}

} // namespace plat
