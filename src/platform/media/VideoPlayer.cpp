/*
 * Plays one clip by pulling decoded samples out of a GStreamer pipeline and choosing among them by
 * plat::Clock. Opening builds the pipeline and pauses it; the bus handler, on a streaming thread,
 * posts the outcome to the main run loop, where prerolled or fail settles the status. After that,
 * start runs a timer whose tick pulls samples, presents the newest due one and notices the end.
 * Playback state belongs to the main thread: the bus handler touches only the pipeline pointer,
 * the atomic busy flag and the mutex-guarded hooks.
 */
#include "platform/media/VideoPlayer.h"

// The unref calls as functions of the library, not inline in the headers: every call then goes
// through the table below.
#define GST_DISABLE_MINIOBJECT_INLINE_FUNCTIONS
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/SharedLibrary.h"
#include "platform/Timer.h"

namespace plat::media {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// On virtual time a due frame is waited for this long (real seconds) before the player shows
// what it has: a decoder that stalls must not hang the process.
constexpr GstClockTime kDueFrameWait = 2 * GST_SECOND;
// Frames decoded ahead of the presentation.
constexpr unsigned kQueuedFrames = 8;

// GStreamer is opened by the first clip, not at the start: a game that plays none never maps
// its libraries. Every function the player calls comes from this table.
#define PINGPONG_GST_FUNCTIONS(X)                                                                            \
    X(gst_app_sink_is_eos)                                                                                   \
    X(gst_app_sink_try_pull_preroll)                                                                         \
    X(gst_app_sink_try_pull_sample)                                                                          \
    X(gst_buffer_map)                                                                                        \
    X(gst_buffer_unmap)                                                                                      \
    X(gst_bus_set_sync_handler)                                                                              \
    X(gst_caps_from_string)                                                                                  \
    X(gst_caps_get_structure)                                                                                \
    X(gst_caps_unref)                                                                                        \
    X(gst_element_factory_make)                                                                              \
    X(gst_element_get_bus)                                                                                   \
    X(gst_element_query_duration)                                                                            \
    X(gst_element_seek_simple)                                                                               \
    X(gst_element_set_state)                                                                                 \
    X(gst_filename_to_uri)                                                                                   \
    X(gst_init_check)                                                                                        \
    X(gst_message_parse_error)                                                                               \
    X(gst_object_unref)                                                                                      \
    X(gst_sample_get_buffer)                                                                                 \
    X(gst_sample_get_caps)                                                                                   \
    X(gst_sample_get_segment)                                                                                \
    X(gst_sample_unref)                                                                                      \
    X(gst_segment_to_stream_time)                                                                            \
    X(gst_structure_get_int)                                                                                 \
    X(gst_uri_is_valid)

// One pointer per listed function, typed from the header's own declaration so that calls through
// the table are still checked by the compiler. A new GStreamer call needs its name added to the
// list above; GLib's g_ functions are called directly.
struct Gst {
#define PINGPONG_GST_MEMBER(name) decltype(::name)* name = nullptr;
    PINGPONG_GST_FUNCTIONS(PINGPONG_GST_MEMBER)
#undef PINGPONG_GST_MEMBER
};

const Gst* gst = nullptr; // set by initGStreamer, before any pipeline exists

// Loads and initialises once per process. The outcome and its reason are kept, so later clips get
// the same answer without another try.
bool initGStreamer(std::string* failure) {
    static std::once_flag once;
    static bool ok = false;
    static std::string why;
    std::call_once(once, [] {
        // The app sink's library pulls in GStreamer's own: one handle finds both.
        static SharedLibrary library(PINGPONG_GSTREAMER_SONAME, "video playback");
        static Gst table;
        bool complete = true;
// One missing function fails the whole load and leaves gst null, so no caller meets a half-filled
// table.
#define PINGPONG_GST_LOOK_UP(name)                                                                           \
    table.name = library.function<decltype(::name)>(#name);                                                  \
    complete = complete && table.name;
        PINGPONG_GST_FUNCTIONS(PINGPONG_GST_LOOK_UP)
#undef PINGPONG_GST_LOOK_UP
        if (!complete) {
            why = "GStreamer is not installed";
            return;
        }
        // Set before the check below, whose callers reach GStreamer through this pointer. The
        // table is static, so the pointer stays good after this lambda returns.
        gst = &table;
        GError* err = nullptr;
        ok = gst->gst_init_check(nullptr, nullptr, &err);
        if (!ok) {
            why = err ? err->message : "GStreamer could not be initialised";
            if (err)
                g_error_free(err);
        }
    });
    if (!ok && failure)
        *failure = why;
    return ok;
}

std::string toURI(const std::string& pathOrURI) {
    if (gst->gst_uri_is_valid(pathOrURI.c_str()))
        return pathOrURI;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(pathOrURI, ec);
    gchar* uri = gst->gst_filename_to_uri(ec ? pathOrURI.c_str() : p.c_str(), nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

std::mutex hooksMutex;
std::function<void()> busMessageHook, teardownHook;

// Copies the hook under the lock and calls it after letting go, so a hook that itself calls
// setTestHooks does not deadlock.
void runHook(const std::function<void()>& hook) {
    std::function<void()> copy;
    {
        std::lock_guard lock(hooksMutex);
        copy = hook;
    }
    if (copy)
        copy();
}

bool audioWanted() {
    const char* env = std::getenv("PINGPONG_VIDEO_AUDIO");
    if (env && std::strcmp(env, "none") == 0)
        return false;
    return !Clock::isVirtual();
}

} // namespace

// Held by shared_ptr so that the bus handler, the timer and posted tasks can keep weak references
// and find out whether the player still exists.
struct VideoPlayer::Impl : std::enable_shared_from_this<Impl> {
    GstElement* pipeline = nullptr;
    GstElement* appsink = nullptr;
    GstSample* pending = nullptr; // pulled, not yet due
    Status status = Status::Unknown;
    Error error;
    std::function<void(Status)> onStatus;
    std::function<void()> onEnd, onFrame;
    bool playing = false, wantsPlay = false, ended = false;
    // With a real audio sink the pipeline pauses with the player, so the sound stops. Without
    // one it keeps running once started: the decoder waits on the full frame queue anyway.
    bool realAudio = false;
    // The position is basePosition plus the clock time since startedAt while playing, and
    // basePosition alone otherwise. The duration stays NaN when the clip does not tell it.
    double basePosition = 0, startedAt = 0, durationSeconds = kNaN;
    Frame frame;
    uint64_t serial = 0;
    std::shared_ptr<Timer> frameTimer;
    // Atomic because a streaming thread usually releases what open took on the main thread.
    std::atomic<bool> busyHeld{false};

    // Stopping the pipeline first ends its streaming threads; only then is the bus handler
    // removed, which also frees the weak pointer it was given. The pipeline owns the app sink, so
    // the sink gets no unref of its own.
    ~Impl() {
        runHook(teardownHook);
        if (frameTimer)
            frameTimer->invalidate();
        if (pipeline) {
            gst->gst_element_set_state(pipeline, GST_STATE_NULL);
            GstBus* bus = gst->gst_element_get_bus(pipeline);
            gst->gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst->gst_object_unref(bus);
            gst->gst_object_unref(pipeline);
        }
        if (pending)
            gst->gst_sample_unref(pending);
        releaseBusy();
    }

    // The exchange lets exactly one caller end the busy period, however many of the bus handler,
    // open and the destructor get here.
    void releaseBusy() {
        if (busyHeld.exchange(false))
            Clock::endBusy();
    }

    // Runs inside the player's constructor, before a status callback can be set. A failure
    // reported directly from here is therefore seen through status() and error(), not through the
    // callback.
    void open(const std::string& pathOrURI) {
        std::string why;
        if (!initGStreamer(&why))
            return fail(why);
        const std::string uri = toURI(pathOrURI);
        pipeline = gst->gst_element_factory_make("playbin", nullptr);
        appsink = gst->gst_element_factory_make("appsink", nullptr);
        if (!pipeline || !appsink || uri.empty()) {
            if (appsink && !pipeline)
                gst->gst_object_unref(appsink);
            appsink = nullptr;
            return fail(uri.empty() ? "cannot make a URI of '" + pathOrURI + "'"
                                    : "GStreamer's playbin or appsink is not installed");
        }
        GstCaps* caps = gst->gst_caps_from_string("video/x-raw,format=RGBA");
        // With sync off the sink hands frames over as soon as they are decoded, and tick alone
        // decides when each is shown. A full queue blocks the decoder instead of dropping frames,
        // which bounds memory and loses nothing. The RGBA caps let present count on 4 bytes a
        // pixel.
        g_object_set(appsink, "caps", caps, "sync", FALSE, "max-buffers", kQueuedFrames, "drop", FALSE,
                     "emit-signals", FALSE, nullptr);
        gst->gst_caps_unref(caps);
        GstElement* audio = audioWanted() ? gst->gst_element_factory_make("autoaudiosink", nullptr) : nullptr;
        realAudio = audio != nullptr;
        // Also taken when the desktop's audio sink cannot be made: the clip then plays silently
        // instead of failing.
        if (!audio) {
            audio = gst->gst_element_factory_make("fakesink", nullptr);
            g_object_set(audio, "sync", FALSE, nullptr);
        }
        g_object_set(pipeline, "uri", uri.c_str(), "video-sink", appsink, "audio-sink", audio, nullptr);

        GstBus* bus = gst->gst_element_get_bus(pipeline);
        // The handler gets a weak pointer on the heap, deleted by the last argument when the
        // handler is removed. A strong one would form a cycle through pipeline and bus, and the
        // player would never be destroyed.
        gst->gst_bus_set_sync_handler(bus, &Impl::onBusMessage, new std::weak_ptr<Impl>(weak_from_this()),
                                      [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
        gst->gst_object_unref(bus);

        // Until the clip is open or has failed, virtual time waits for it.
        busyHeld = true;
        Clock::beginBusy();
        if (gst->gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE &&
            status == Status::Unknown) {
            // The bus normally says why; this covers a failure that posts nothing.
            std::weak_ptr<Impl> weak = weak_from_this();
            // Posted rather than called, so that the owner can set its status callback first. The
            // status is checked again inside because an error from the bus may have been handled
            // by then.
            RunLoop::main().perform([weak] {
                if (auto self = weak.lock(); self && self->status == Status::Unknown)
                    self->fail("the clip could not be opened");
            });
            releaseBusy();
        }
    }

    // Streaming threads: hand what matters to the main run loop.
    static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
        // The other messages are of no use here; even the end of the stream is left to tick, which
        // asks the sink.
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_ASYNC_DONE)
            return GST_BUS_DROP;
        auto weak = *static_cast<std::weak_ptr<Impl>*>(data);
        auto self = weak.lock();
        if (!self)
            return GST_BUS_DROP;
        // The owner may let the player go while this runs: the last reference must not end here,
        // for tearing the pipeline down on its own streaming thread deadlocks. The main thread
        // drops it.
        struct ReleaseOnMain {
            std::shared_ptr<Impl>& self;
            ~ReleaseOnMain() {
                RunLoop::main().perform([last = std::move(self)]() mutable { last.reset(); });
            }
        } releaseOnMain{self};
        runHook(busMessageHook);
        switch (type) {
        case GST_MESSAGE_ERROR: {
            GError* err = nullptr;
            gchar* debug = nullptr;
            // Both strings are handed over to the caller, so they are freed below once their text
            // is copied.
            gst->gst_message_parse_error(message, &err, &debug);
            std::string text = err ? err->message : "unknown error";
            if (debug && *debug)
                text += std::string(" (") + debug + ")";
            if (err)
                g_error_free(err);
            g_free(debug);
            RunLoop::main().perform([weak, text] {
                if (auto s = weak.lock())
                    s->fail(text);
            });
            // Released only after the failure is queued, so virtual time is still held when the
            // main run loop gets the news. The success case below keeps the same order.
            self->releaseBusy();
            break;
        }
        case GST_MESSAGE_ASYNC_DONE:
            // Elements inside the pipeline can be the source of messages too; only the pipeline's
            // own means that the whole clip is ready.
            if (GST_MESSAGE_SRC(message) == GST_OBJECT_CAST(self->pipeline)) {
                RunLoop::main().perform([weak] {
                    if (auto s = weak.lock())
                        s->prerolled();
                });
                self->releaseBusy();
            }
            break;
        default:
            break;
        }
        return GST_BUS_DROP;
    }

    // The first failure stands and later ones are ignored. It may also come after the clip was
    // ready, which stops playback and makes the times NaN.
    void fail(const std::string& text) {
        if (status == Status::Failed)
            return;
        stopFrameClock();
        playing = false;
        status = Status::Failed;
        error = Error(kErrorDomain, 1, text);
        logf("VideoPlayer: %s", text.c_str());
        // Calls a copy, so a callback that replaces itself does not destroy the function being
        // run. The other callbacks are called the same way.
        if (auto cb = onStatus)
            cb(status);
    }

    void prerolled() {
        // A flushing seek ends in the same message, so only the first one may make the player
        // ready.
        if (status != Status::Unknown)
            return;
        gint64 nanos = 0;
        if (gst->gst_element_query_duration(pipeline, GST_FORMAT_TIME, &nanos) && nanos > 0)
            durationSeconds = static_cast<double>(nanos) / GST_SECOND;
        // Presented before the status changes, so the status callback already finds a frame. The
        // sink delivers this picture again as its first ordinary sample, so it can be presented a
        // second time under a new serial.
        if (GstSample* first =
                gst->gst_app_sink_try_pull_preroll(reinterpret_cast<GstAppSink*>(appsink), 0)) {
            present(first);
            gst->gst_sample_unref(first);
        }
        status = Status::ReadyToPlay;
        if (auto cb = onStatus)
            cb(status);
        // Carries out a play() made before the clip was ready. The status callback may itself have
        // called play or pause, hence the fresh look; start does nothing if already playing.
        if (wantsPlay && status == Status::ReadyToPlay)
            start();
    }

    // Started from 2.5 at clock time 10, the position at 11.5 is 4.0; with a duration of 3.2 it is
    // held at 3.2.
    double position() const {
        double p = playing ? basePosition + (Clock::now() - startedAt) : basePosition;
        if (std::isfinite(durationSeconds))
            p = std::min(p, durationSeconds);
        return p;
    }

    // Gives the sample's place in the clip in seconds. A sample without a timestamp counts as 0
    // and so is due at once.
    static double sampleTime(GstSample* sample) {
        GstBuffer* buffer = gst->gst_sample_get_buffer(sample);
        if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
            return 0;
        guint64 t = GST_BUFFER_PTS(buffer);
        if (const GstSegment* segment = gst->gst_sample_get_segment(sample)) {
            // Timestamps need not begin at 0: with a segment that starts at 1 s and maps to clip
            // time 0, a stamp of 1.04 s becomes 0.04 s. Outside the segment there is no such time,
            // and the raw stamp is kept.
            guint64 stream = gst->gst_segment_to_stream_time(segment, GST_FORMAT_TIME, t);
            if (stream != GST_CLOCK_TIME_NONE)
                t = stream;
        }
        return static_cast<double>(t) / GST_SECOND;
    }

    // Makes the sample the current frame; the caller keeps its reference and must release it. A
    // sample without usable caps, size or mapping leaves the previous frame in place.
    void present(GstSample* sample) {
        GstCaps* caps = gst->gst_sample_get_caps(sample);
        GstBuffer* buffer = gst->gst_sample_get_buffer(sample);
        if (!caps || !buffer)
            return;
        const GstStructure* s = gst->gst_caps_get_structure(caps, 0);
        int width = 0, height = 0;
        if (!gst->gst_structure_get_int(s, "width", &width) ||
            !gst->gst_structure_get_int(s, "height", &height) || width <= 0 || height <= 0)
            return;
        GstMapInfo map;
        if (!gst->gst_buffer_map(buffer, &map, GST_MAP_READ))
            return;
        const size_t bytes = static_cast<size_t>(width) * height * 4;
        if (map.size >= bytes) {
            // The pixels are copied because the mapping ends below, and into a new vector because
            // earlier Frame copies may still share the old one.
            auto pixels = std::make_shared<std::vector<uint8_t>>(map.data, map.data + bytes);
            frame = Frame{std::move(pixels), width, height, sampleTime(sample), ++serial};
        }
        gst->gst_buffer_unmap(buffer, &map);
        if (auto cb = onFrame)
            cb();
    }

    void tick() {
        if (status != Status::ReadyToPlay || !playing)
            return;
        const double now = position();
        const bool exact = Clock::isVirtual();
        GstAppSink* sink = reinterpret_cast<GstAppSink*>(appsink);
        GstSample* due = nullptr;
        // Takes every sample due by now and keeps only the newest. With frames 1/30 s apart and a
        // position of 0.1, those at 0, 0.033, 0.067 and 0.1 are taken, the last is shown, and
        // 0.133 waits in pending, since a pulled sample cannot be put back.
        for (;;) {
            if (!pending) {
                if (gst->gst_app_sink_is_eos(sink))
                    break;
                // On the real clock this does not wait, so a slow decoder leaves the old frame up
                // instead of blocking the main thread.
                pending = gst->gst_app_sink_try_pull_sample(sink, exact ? kDueFrameWait : 0);
                if (!pending)
                    break;
            }
            // The microsecond of slack absorbs rounding: a frame stamped 0.1 is due at 0.0999999.
            if (sampleTime(pending) > now + 1e-6)
                break;
            if (due)
                gst->gst_sample_unref(due);
            due = pending;
            pending = nullptr;
        }
        if (due) {
            present(due);
            gst->gst_sample_unref(due);
        }
        // A known duration lets the clock alone set the end, so the last frame keeps its full
        // time. Otherwise the end is when the sink has run dry and nothing is pending.
        const bool atEnd = std::isfinite(durationSeconds) ? now >= durationSeconds
                                                          : (!pending && gst->gst_app_sink_is_eos(sink));
        if (atEnd)
            reachEnd();
    }

    void reachEnd() {
        // Must come before playing is cleared, for position() adds the running time only while
        // playing.
        basePosition = std::isfinite(durationSeconds) ? durationSeconds : position();
        playing = false;
        ended = true;
        stopFrameClock();
        if (realAudio)
            gst->gst_element_set_state(pipeline, GST_STATE_PAUSED);
        std::weak_ptr<Impl> weak = weak_from_this();
        // Posted so that the end callback runs outside tick. A seekToStart made in between clears
        // ended and thereby cancels it.
        RunLoop::main().perform([weak] {
            if (auto s = weak.lock(); s && s->ended)
                if (auto cb = s->onEnd)
                    cb();
        });
    }

    // Does nothing after the end: seekToStart has to clear ended before the clip can play again.
    void start() {
        if (playing || ended)
            return;
        playing = true;
        startedAt = Clock::now();
        gst->gst_element_set_state(pipeline, GST_STATE_PLAYING);
        std::weak_ptr<Impl> weak = weak_from_this();
        frameTimer = Timer::scheduled(
            kFrameInterval, true,
            [weak](Timer&) {
                if (auto s = weak.lock())
                    s->tick();
            },
            &RunLoop::main());
    }

    // May run inside the timer's own callback, when tick reaches the end, and also when no timer
    // exists.
    void stopFrameClock() {
        if (frameTimer)
            frameTimer->invalidate();
        frameTimer.reset();
    }
};

// Opening is a separate step because weak_from_this gives an empty pointer until a shared_ptr owns
// the Impl.
VideoPlayer::VideoPlayer(const std::string& pathOrURI) : impl_(std::make_shared<Impl>()) {
    impl_->open(pathOrURI);
}

// Drops the owner's reference. If the bus handler holds another at that moment, the pipeline is
// torn down later, by the task it posts to the main run loop.
VideoPlayer::~VideoPlayer() = default;

void VideoPlayer::setTestHooks(std::function<void()> busMessage, std::function<void()> teardown) {
    std::lock_guard lock(hooksMutex);
    busMessageHook = std::move(busMessage);
    teardownHook = std::move(teardown);
}

VideoPlayer::Status VideoPlayer::status() const {
    return impl_->status;
}
const Error& VideoPlayer::error() const {
    return impl_->error;
}
void VideoPlayer::setStatusCallback(std::function<void(Status)> callback) {
    impl_->onStatus = std::move(callback);
}
void VideoPlayer::setEndCallback(std::function<void()> callback) {
    impl_->onEnd = std::move(callback);
}
void VideoPlayer::setFrameCallback(std::function<void()> callback) {
    impl_->onFrame = std::move(callback);
}

// Before the clip is ready this only records the wish, which prerolled then carries out.
void VideoPlayer::play() {
    impl_->wantsPlay = true;
    if (impl_->status == Status::ReadyToPlay)
        impl_->start();
}

void VideoPlayer::pause() {
    Impl& p = *impl_;
    p.wantsPlay = false;
    if (!p.playing)
        return;
    // Freezes the position while playing is still true; after the next line position() would
    // return the old base.
    p.basePosition = p.position();
    p.playing = false;
    p.stopFrameClock();
    if (p.realAudio)
        gst->gst_element_set_state(p.pipeline, GST_STATE_PAUSED);
}

void VideoPlayer::seekToStart() {
    Impl& p = *impl_;
    if (p.status != Status::ReadyToPlay)
        return;
    // This sample belongs to the place being left and would otherwise be compared with the
    // restarted position.
    if (p.pending) {
        gst->gst_sample_unref(p.pending);
        p.pending = nullptr;
    }
    const bool wasPlaying = p.playing;
    // The flush empties the sink's queue as well, so tick cannot take frames decoded before the
    // seek.
    gst->gst_element_seek_simple(p.pipeline, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 0);
    p.basePosition = 0;
    p.startedAt = Clock::now();
    // Lets start run again after the end. The clip does not restart by itself then, since reachEnd
    // cleared playing; it needs a play().
    p.ended = false;
    if (wasPlaying)
        gst->gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
}

double VideoPlayer::rate() const {
    return impl_->playing ? 1.0 : 0.0;
}

double VideoPlayer::currentTime() const {
    return impl_->status == Status::ReadyToPlay ? impl_->position() : kNaN;
}

double VideoPlayer::duration() const {
    return impl_->status == Status::ReadyToPlay ? impl_->durationSeconds : kNaN;
}

bool VideoPlayer::ended() const {
    return impl_->ended;
}
// The copy shares the pixels, which present replaces and never overwrites, so a caller may keep it
// across later frames.
VideoPlayer::Frame VideoPlayer::currentFrame() const {
    return impl_->frame;
}
void VideoPlayer::tick() {
    impl_->tick();
}

} // namespace plat::media
