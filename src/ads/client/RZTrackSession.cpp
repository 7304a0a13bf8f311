// Sessions: the id, its start and last activity kept beside the batches, the count in the
// preferences, and the application's activity that starts, ends and resumes them.
#include "ads/client/RZTrack.h"
#include "ads/client/RZTrackInternal.h"
#include "ads/client/Roriziviva.h"
#include "ads/net/RZCrypto.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZPersistenceStore.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/UserDefaults.h"

namespace ads {

using track::nowSeconds;

namespace {

// Tolerates what a stored file may hold: 12 stays 12, 12.9 is cut to 12, and a value that is not a
// number counts as 0 instead of throwing.
int64_t integerOf(const plat::Value& v) {
    if (v.is_number_integer())
        return v.get<int64_t>();
    if (v.is_number())
        return static_cast<int64_t>(v.get<double>());
    return 0;
}

} // namespace

// Returns a copy taken under the lock, so its id and times belong together. The single getters
// below each take their own copy; two calls in a row can straddle a session change.
RZTrack::Session RZTrack::session() const {
    std::lock_guard lock(sessionMutex_);
    return session_;
}

RZTrack::Str RZTrack::sessionID() const {
    return session().id;
}
int64_t RZTrack::sessionStartTime() const {
    return session().start;
}
int64_t RZTrack::sessionLastTime() const {
    return session().last;
}
int64_t RZTrack::sessionCurrentTime() const {
    return session().current;
}

RZTrack::Str RZTrack::getSessionID() {
    return shared().sessionID();
}

// Decides whether the stored session goes on. No usable file starts a new one, an idle time beyond
// kSessionTimeout ends the old one first, and otherwise it is resumed under its old id and start
// time.
void RZTrack::loadOrCreateSessionID() {
    bool readLater = false;
    std::optional<plat::Value> file =
        RZPersistenceStore::loadObjectInDirectory(kTrackDirectory, kSessionFile, &readLater);
    {
        std::lock_guard lock(sessionFileMutex_);
        // Warns only when the flag goes from false to true, so repeated failed reads do not repeat
        // the message.
        if (readLater && !sessionFileUnread_)
            RZLogWarn("RZTrack could not read the session file just now: a new session starts, and the file "
                      "is kept until it reads");
        sessionFileUnread_ = readLater;
    }
    if (!file || !file->is_object()) {
        startNewSession();
        return;
    }
    const int64_t now = nowSeconds();
    Session loaded;
    loaded.current = now;
    // A missing timestamp counts as 0, which makes the idle time below equal to the whole of now.
    loaded.last = file->contains("timestamp") ? integerOf((*file)["timestamp"]) : 0;
    loaded.start = file->contains("start_timestamp") ? integerOf((*file)["start_timestamp"]) : 0;
    if (file->contains("session_id") && (*file)["session_id"].is_string())
        loaded.id = (*file)["session_id"].get<std::string>();
    {
        std::lock_guard lock(sessionMutex_);
        session_ = loaded;
    }
    // The comparison is strict: a gap of exactly kSessionTimeout still resumes. The end is
    // recorded from the loaded copy before startNewSession overwrites session_, so it carries the
    // old id and times.
    if (now - loaded.last > kSessionTimeout) {
        endSessionSnapshot(loaded, true);
        startNewSession();
    } else if (loaded.id) {
        saveLatestSessionInfo();
    } else {
        // Recent enough but without an id: there is no session to name as ended, so a new one
        // starts without an end record.
        startNewSession();
    }
}

void RZTrack::startNewSession() {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    const plat::Value stored = defaults.objectForKey(kSessionCountKey);
    // The first session counts as 1 when nothing is stored; after that a stored 4 becomes 5.
    const long long count = stored.is_null() ? 1 : defaults.integerForKey(kSessionCountKey) + 1;
    defaults.setObject(kSessionCountKey, static_cast<int32_t>(count));
    defaults.synchronize();
    const int64_t now = nowSeconds();
    {
        // The block must close before saveSessionInfo, which takes sessionMutex_ again through
        // sessionID(). Id and times change under one lock, so no reader sees the new id with old
        // times.
        std::lock_guard lock(sessionMutex_);
        session_.current = session_.start = session_.last = now;
        session_.id = generateSessionID();
    }
    saveSessionInfo(now, now);
}

// Moves only the last activity and keeps the start. A session begun at 1000 and saved at 1300 is
// written with start_timestamp 1000 and timestamp 1300.
void RZTrack::saveLatestSessionInfo() {
    const int64_t now = nowSeconds();
    int64_t start = 0;
    {
        std::lock_guard lock(sessionMutex_);
        session_.last = now;
        start = session_.start;
    }
    saveSessionInfo(start, now);
}

void RZTrack::saveSessionInfo(int64_t start, int64_t current) {
    plat::Value info = {{"start_timestamp", start}, {"timestamp", current}};
    // Read before sessionFileMutex_ is taken, so the session lock is not held together with the
    // file lock here.
    const Str id = sessionID();
    if (id)
        info["session_id"] = *id;
    std::lock_guard lock(sessionFileMutex_);
    // An earlier read failed, so the file may still name a session whose end was not recorded. It
    // is read again before the write below would replace it.
    if (sessionFileUnread_) {
        bool readLater = false;
        auto file = RZPersistenceStore::loadObjectInDirectory(kTrackDirectory, kSessionFile, &readLater);
        if (readLater)
            return; // still unread: the former session's file stays as it is
        // Cleared once the read is settled, so later saves write straight away and the former
        // session is not ended twice.
        sessionFileUnread_ = false;
        endFormerSessionIn(file, id);
    }
    RZPersistenceStore::persistDictionary(info, kTrackDirectory, kSessionFile);
}

// Called with sessionFileMutex_ held by saveSessionInfo. Without a string id in the file there is
// no session to end, and nothing is recorded.
void RZTrack::endFormerSessionIn(const std::optional<plat::Value>& file, const Str& current) {
    if (!file || !file->is_object() || !file->contains("session_id") || !(*file)["session_id"].is_string())
        return;
    Session former;
    former.id = (*file)["session_id"].get<std::string>();
    // The file already names the running session, so ending it would close a session still in use.
    if (former.id == current)
        return;
    former.current = nowSeconds();
    former.last = file->contains("timestamp") ? integerOf((*file)["timestamp"]) : 0;
    former.start = file->contains("start_timestamp") ? integerOf((*file)["start_timestamp"]) : 0;
    // A new session began while the file was unread: the one it names has ended.
    endSessionSnapshot(former, true);
}

void RZTrack::endSession(bool complete) {
    endSessionSnapshot(session(), complete);
}

// Takes the session as an argument instead of reading session_, because the one being ended may
// already have been replaced.
void RZTrack::endSessionSnapshot(const Session& ended, bool complete) {
    trackWithoutReactivating("session", "end", plat::Value{{"complete", complete}}, "session", ended);
}

// Builds the pending record directly, with the four middle taxonomy slots empty. An optional
// session pins the record to that snapshot.
void RZTrack::trackWithoutReactivating(Str event, Str kingdom, std::optional<plat::Value> meta, Str level,
                                       std::optional<Session> s) {
    record(Pending{std::move(event), std::move(kingdom), std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, std::move(meta), std::move(level), std::move(s), false});
}

std::string RZTrack::createUUID() {
    return plat::Device::makeUUID();
}

// The id is the SHA-1 text of a UUID made for this call, not the UUID itself.
std::string RZTrack::generateSessionID() {
    return RZCrypto::SHA1StringWithData(createUUID());
}

void RZTrack::listenForSystemEvents() {
    // The observers hold the tracker weakly, so registering does not keep it alive. The tracker
    // must already be owned by a shared_ptr when this is called; otherwise the weak pointer is
    // empty and the callbacks do nothing.
    std::weak_ptr<RZTrack> weak = weak_from_this();
    plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
    becameActive_ = center.addObserver(plat::Application::DidBecomeActiveNotification, nullptr,
                                       [weak](const plat::Notification&) {
                                           if (auto self = weak.lock())
                                               self->appDidBecomeActive();
                                       });
    // Going idle is tied to resigning active, although the handler is named for the background.
    resignedActive_ = center.addObserver(plat::Application::WillResignActiveNotification, nullptr,
                                         [weak](const plat::Notification&) {
                                             if (auto self = weak.lock())
                                                 self->appDidEnterBackground();
                                         });
    willTerminate_ = center.addObserver(plat::Application::WillTerminateNotification, nullptr,
                                        [weak](const plat::Notification&) {
                                            if (auto self = weak.lock())
                                                self->applicationWillTerminate();
                                        });
}

void RZTrack::appDidBecomeActive() {
    // The work, including the file read, leaves the notifying thread. The captured shared pointer
    // keeps the tracker alive until the block has run.
    plat::DispatchQueue::global().async([self = shared_from_this()] {
        // The session is loaded only on the change from idle to active. If the SDK session has not
        // started, that step is skipped, but the flush and the record below still happen.
        if (Roriziviva::isSessionStarted() && !self->active_.load()) {
            self->active_ = true;
            self->loadOrCreateSessionID();
        }
        self->flush();
        self->trackEventInternal("session", "did-become-active", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, "session");
    });
}

void RZTrack::appDidEnterBackground() {
    // These records stay with the session going idle: they do not wake the tracker again.
    trackWithoutReactivating("session", "did-enter-background", plat::Value::object(), "session",
                             std::nullopt);
    // The snapshot is taken before saveLatestSessionInfo moves the last activity, so this end
    // record carries the earlier time. Complete is false because the session may resume.
    endSessionSnapshot(session(), false);
    flush();
    // Lets the next activation call loadOrCreateSessionID again. The save that follows writes the
    // time from which the idle gap is then measured.
    active_ = false;
    saveLatestSessionInfo();
}

} // namespace ads
