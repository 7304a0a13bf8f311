// The prefetcher's downloads: each reserves its room in the cache's budget before it starts, a
// few at a time, into the temporary folder; checked against what the server announced and its
// room, then moved into place; one retry on failure, none for a file that passed its room.
#include "ads/net/RZVideoPrefetcher.h"

#include <algorithm>
#include <cinttypes>

#include "ads/net/RZCacheListing.h"
#include "ads/net/RZClientContext.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZThreadingHelper.h"
#include "ads/net/RZVideoPrefetcherInternal.h"
#include "ads/net/Roriziviva_NetURLSessionManagerTaskDelegate.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"
#include "platform/StoredFile.h"
#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"

namespace ads {

using namespace prefetch;

uint64_t RZVideoPrefetcher::writeAllowance() const {
    return budget() + share();
}

void RZVideoPrefetcher::downloadFile(const std::string& key, int64_t priority, bool counted) {
    std::lock_guard lock(lock_);
    auto* data = record(key);
    if (!data || !data->URLString)
        return;
    data->state = RZAdUnitFileData::Downloading;
    downloadDataFromURL(*data->URLString, data->ID, data->folder, priority, counted);
}

void RZVideoPrefetcher::downloadVideo(const plat::Value& entry) {
    downloadDataFromURL(stringOf(entry, "video"), stringOf(entry, "id"), "videos", -4);
}

void RZVideoPrefetcher::downloadDataFromURL(const std::string& url, const std::string& filename,
                                            const std::string& category, int64_t priority, bool counted) {
    std::lock_guard lock(lock_);
    if (!safeLocation(category, filename)) {
        // Counted as a failure so the cycle still ends.
        if (counted) {
            ++failedDownloads_;
            updateStateForDownload(true);
        }
        return;
    }
    const std::string finalPath = filePath(category, filename);
    if (RZCacheListing::exists(finalPath)) {
        RZLogVerbose("DOWNLOAD: Done. FinalPath aready exists: %s", RZLog::escapedExcerpt(finalPath).c_str());
        downloadSuccess(filename, category, counted);
        return;
    }
    auto pending = pendingDownloads.find(finalPath);
    if (pending != pendingDownloads.end()) {
        // The cycle waits for this file: whichever transfer of it ends the matter counts it, once.
        if (counted) {
            pending->second.counted = true;
            pending->second.cycle = cycle_;
        }
        if (pending->second.priority >= priority)
            return;
    } else {
        pending = pendingDownloads.emplace(finalPath, PendingDownload{priority, 0, counted, cycle_}).first;
    }
    pending->second.priority = priority;
    startTransfer(url, filename, category, priority);
}

void RZVideoPrefetcher::startTransfer(const std::string& url, const std::string& filename,
                                      const std::string& category, int64_t priority) {
    std::lock_guard lock(lock_);
    if (auto* data = record(filename))
        data->priority = priority;
    const std::string finalPath = filePath(category, filename);
    const auto waiting = std::find_if(waitingTransfers_.begin(), waitingTransfers_.end(), [&](const auto& w) {
        return filePath(w.category, w.filename) == finalPath;
    });
    if (waiting != waitingTransfers_.end()) {
        // A transfer of the file has not started yet: it goes at the higher priority, rather than a
        // second one that would fetch the file again once the first has put it in place.
        waiting->url = url;
        waiting->priority = std::max(waiting->priority, priority);
    } else if (const auto pending = pendingDownloads.find(finalPath);
               pending != pendingDownloads.end() && pending->second.transfers > 0) {
        // One is under way: it settles the file for whoever asked, and an ad that needs the file
        // now finds it by name once it lands. A second would fetch the same bytes again.
        return;
    } else {
        ++pendingDownloads[finalPath].transfers;
        waitingTransfers_.push_back({url, filename, category, priority, ++transferOrder_, 0});
    }
    startWaitingTransfers();
}

void RZVideoPrefetcher::startWaitingTransfers() {
    std::lock_guard lock(lock_);
    // A file refused here may end a cycle, whose observers may ask for files again: they are
    // looked at once this pass is over.
    if (startingTransfers_) {
        startAgain_ = true;
        return;
    }
    startingTransfers_ = true;
    do {
        startAgain_ = false;
        startWaitingTransfersOnce();
    } while (startAgain_);
    startingTransfers_ = false;
}

void RZVideoPrefetcher::startWaitingTransfersOnce() {
    // Highest priority first, then in the order asked.
    std::stable_sort(waitingTransfers_.begin(), waitingTransfers_.end(),
                     [](const WaitingTransfer& a, const WaitingTransfer& b) {
                         return a.priority != b.priority ? a.priority > b.priority : a.order < b.order;
                     });
    reportKept();
    // A transfer that waits for the room it found short goes before those behind it: none of them
    // takes that room first.
    bool listedHeld = false, neededHeld = false;
    for (size_t i = 0; i < waitingTransfers_.size();) {
        const WaitingTransfer transfer = waitingTransfers_[i];
        auto refuse = [&](const std::string& why, bool again = false) {
            waitingTransfers_.erase(waitingTransfers_.begin() + static_cast<std::ptrdiff_t>(i));
            noteGivenUp(transfer.category, transfer.filename, why, again);
            dropTransfer(transfer.filename, transfer.category);
        };
        const std::string finalPath = filePath(transfer.category, transfer.filename);
        // Whichever road names it again, a file that passed its limit is not fetched again.
        if (budget_->hasPassed(finalPath) || budget_->hasPassed(transfer.url)) {
            RZLogInfo(kPassedLimitLog, RZLog::escapedExcerpt(transfer.filename).c_str());
            refuse("it passed its limit earlier in this start", true);
            continue;
        }
        // A file an ad needs now has slots the listing's files cannot hold, and may take room
        // that only files of the listing hold. Transfers that gave their slot up hold none.
        const bool needed = neededByAd(transfer.filename);
        const auto standing = needed ? RZByteBudget::Standing::Needed : RZByteBudget::Standing::Listed;
        const int inFlight = budget_->transfers(standing);
        bool& held = needed ? neededHeld : listedHeld;
        if (held) {
            ++i;
            continue;
        }
        const auto [moving, slow] = slots_->counts();
        if (moving >= kTransfersInFlight + (needed ? kAdTransfers : 0) ||
            moving + slow >= (needed ? kMostTransfers : kTransfersInFlight + kSlowTransfers)) {
            ++i;
            continue;
        }
        const uint64_t limit = hardLimit(transfer.category, standing);
        const uint64_t room = budget_->room(standing);
        if (transfer.need > limit) {
            // What it needs can never fit beside what stays.
            RZLogInfo(kBudgetFullLog, RZLog::escapedExcerpt(transfer.filename).c_str());
            budget_->notePassed(finalPath);
            refuse("its " + std::to_string(transfer.need) + " bytes pass the " + std::to_string(limit) +
                   " bytes of room the cache has for it");
            continue;
        }
        // What it is known to need; else a share, or what room there is when no transfer under
        // way may give more back.
        uint64_t start = transfer.need > 0 ? transfer.need : std::min(limit, share());
        if (room < start && inFlight == 0 && transfer.need == 0)
            start = room;
        if (limit == 0 || (start == 0 && inFlight == 0) || (room < start && inFlight == 0)) {
            RZLogInfo(kBudgetFullLog, RZLog::escapedExcerpt(transfer.filename).c_str());
            refuse("the cache budget is full");
            continue;
        }
        // Nor may what the start's transfers may throw away pass its allowance: it waits for those
        // under way to end, and once they have, the start's downloads are spent.
        const auto& allowance = allowance_;
        bool spent = false;
        auto reservation = start > 0 ? allowance->reserve(*budget_, start, standing, spent) : nullptr;
        if (spent && allowance->inFlight() == 0) {
            RZLogInfo(kAllowanceSpentLog, RZLog::escapedExcerpt(transfer.filename).c_str(),
                      static_cast<unsigned long long>(allowance->bound()));
            refuse("the downloads of this start took their allowance of " +
                   std::to_string(allowance->bound()) + " bytes");
            continue;
        }
        if (!reservation) {
            held = held || (!spent && transfer.need > 0);
            ++i; // room comes back as the transfers under way end
            continue;
        }
        waitingTransfers_.erase(waitingTransfers_.begin() + static_cast<std::ptrdiff_t>(i));
        launchTransfer(transfer, limit, std::move(reservation));
    }
}

void RZVideoPrefetcher::dropTransfer(const std::string& filename, const std::string& category) {
    std::lock_guard lock(lock_);
    const std::string finalPath = filePath(category, filename);
    auto pending = pendingDownloads.find(finalPath);
    if (pending != pendingDownloads.end() && pending->second.transfers > 1) {
        --pending->second.transfers; // another transfer of the file settles it
        return;
    }
    const auto ended = settle(finalPath);
    refuseDownload(filename, ended && countsNow(*ended));
}

void RZVideoPrefetcher::noteGivenUp(const std::string& category, const std::string& name,
                                    const std::string& reason, bool again) {
    std::lock_guard lock(lock_);
    // The latest last; a file given up again for what it did before keeps that first reason.
    std::string why = reason;
    for (auto it = givenUp_.begin(); it != givenUp_.end(); ++it) {
        if (it->category == category && it->name == name) {
            if (again)
                why = it->reason;
            givenUp_.erase(it);
            break;
        }
    }
    givenUp_.push_back({category, name, why});
    if (givenUp_.size() > kGivenUpKept)
        givenUp_.erase(givenUp_.begin());
}

std::vector<std::pair<std::string, std::string>>
RZVideoPrefetcher::givenUp(const std::string& category) const {
    std::lock_guard lock(lock_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& g : givenUp_)
        if (g.category == category)
            out.emplace_back(g.name, g.reason);
    return out;
}

int RZVideoPrefetcher::transfersInFlight() const {
    return budget_->transfers();
}

int RZVideoPrefetcher::transfersHoldingSlots() const {
    return slots_->counts().first;
}

uint64_t RZVideoPrefetcher::reservedBytes() const {
    return budget_->reserved();
}

uint64_t RZVideoPrefetcher::cycleBytesWritten() const {
    return *cycleWritten_;
}

namespace {

// Room above what it brought that a slow transfer of unknown length keeps, so that its next
// bytes do not stop it for want of room.
constexpr uint64_t kUnannouncedHeadroom = 256 * 1024;
// What a transfer that answered without a length keeps of its share, at the least: it takes
// more as its bytes come, so the room it does not fill goes to the files behind it.
constexpr uint64_t kUnannouncedStart = 1024 * 1024;
// How far ahead of its bytes such a transfer grows, as a part of what it brought: a few asks of
// room for a large file, and never much more room than it fills, which a file beside it may need.
constexpr uint64_t kUnannouncedStep = 4;
// How often a transfer under way is looked at for whether it still earns its slot.
constexpr double kPaceCheck = 5;

} // namespace

// One transfer under way, as its progress (on the transport's thread), its pace checks (on a
// worker) and its end (on the main queue) all see it.
struct RZVideoPrefetcher::Flight {
    enum Stop { None, Room, Crowded, Deadline, Spent };
    std::mutex mutex;
    std::string filename;
    std::shared_ptr<RZByteBudget::Reservation> reservation;
    std::shared_ptr<Allowance> allowance;
    std::shared_ptr<Slots> slots;
    bool needed = false, gaveUpSlot = false;
    // Counts the bytes as they arrive against what the cycle writes.
    std::function<void(uint64_t)> spend;
    // Told when the transfer gave room or its slot back: waiting transfers may go.
    std::function<void()> roomBack;
    // `share`: what a transfer that announces no length took at its start. `limit`: the room it
    // may have at most. `need`: the room it found short, when it stopped for that.
    uint64_t limit = 0, counted = 0, share = 0, need = 0;
    int64_t announced = 0;
    bool answered = false;
    double launched = 0, begun = -1;
    Stop stop = None;

    // Whether the transfer may go on with `received` bytes of `response`.
    bool progress(int64_t received, const RZNetworkManager::Response& response) {
        std::lock_guard lock(mutex);
        if (stop != None || !reservation)
            return stop == None;
        const auto bytes = static_cast<uint64_t>(std::max<int64_t>(received, 0));
        if (bytes > counted) {
            if (spend)
                spend(bytes - counted);
            counted = bytes;
        }
        if (!response)
            return true;
        const double now = plat::Clock::now();
        if (!answered) {
            answered = true;
            begun = now;
            // The length a plain body announces is the file's; a compressed one announces its own.
            const auto encoding = RZResponseHelper::getHeaderValueForKey("Content-Encoding", response.get());
            if (!encoding || encoding->empty() || *encoding == "identity")
                announced =
                    std::max<long long>(0, RZResponseHelper::getContentLengthFromResponse(response.get()));
            if (announced <= 0) {
                const uint64_t held = reservation->bytes();
                const uint64_t keep = std::max(bytes + kUnannouncedHeadroom, kUnannouncedStart);
                if (keep < held && reservation->resize(keep) && roomBack)
                    roomBack();
            } else {
                // Room for what it announced, no more: the share's rest goes back at once.
                const auto length = static_cast<uint64_t>(announced);
                if (length > limit) {
                    passes(length);
                    return false;
                }
                const uint64_t held = reservation->bytes();
                const uint64_t want = std::max(bytes, length);
                if (want > held) {
                    // It gave its room back while it waited for its answer.
                    if (allowance->growUpTo(*reservation, want) < want)
                        return short_(want, want);
                } else if (want < held) {
                    reservation->resize(want);
                    if (roomBack)
                        roomBack();
                }
            }
        }
        const double elapsed = now - begun;
        if (announced <= 0 && !fitUnannounced(bytes, elapsed))
            return false;
        if (bytes > reservation->bytes()) {
            passes(bytes);
            return false;
        }
        const bool late = elapsed > RZVideoPrefetcher::kTransferDeadline ||
                          (announced > 0 && bytes > 0 && elapsed >= RZVideoPrefetcher::kPaceWindow &&
                           elapsed * static_cast<double>(announced) / static_cast<double>(bytes) >
                               RZVideoPrefetcher::kTransferDeadline);
        if (late) {
            RZLogWarn(RZVideoPrefetcher::kDeadlineLog, RZLog::escapedExcerpt(filename).c_str(),
                      static_cast<long long>(bytes), static_cast<long long>(announced), elapsed,
                      RZVideoPrefetcher::kTransferDeadline);
            stop = Deadline;
            return false;
        }
        return true;
    }
    // Stopped for passing the room it may have; the line names that limit.
    void passes(uint64_t bytes) {
        RZLogInfo(RZVideoPrefetcher::kRoomLog, RZLog::escapedExcerpt(filename).c_str(),
                  static_cast<long long>(bytes), static_cast<unsigned long long>(limit));
        stop = Room;
    }
    // Stopped for want of `want` bytes of room within its limit, having brought `bytes`: others
    // hold that room (it waits for it, and is asked again), or the start's allowance would not
    // leave it even what it brought.
    bool short_(uint64_t want, uint64_t bytes) {
        if (!allowance->couldHave(bytes)) {
            RZLogInfo(RZVideoPrefetcher::kAllowanceSpentLog, RZLog::escapedExcerpt(filename).c_str(),
                      static_cast<unsigned long long>(allowance->bound()));
            stop = Spent;
        } else {
            need = std::min(limit, want);
            stop = Crowded;
        }
        return false;
    }
    // A transfer that announced no length grows, as its bytes come, a step ahead of them, up to the
    // room it may have. While its pace could not fill what it holds before its deadline, a slow
    // one keeps what that pace would bring (twice, for a pace that varies), so the room it cannot
    // use goes to the files waiting behind it.
    bool fitUnannounced(uint64_t bytes, double elapsed) {
        const uint64_t held = reservation->bytes();
        if (bytes > held) {
            if (bytes > limit) {
                passes(bytes);
                return false;
            }
            // A step ahead, as room allows. Room it holds and does not fill would keep out a file
            // that fits beside it; when it is short, it waits for what it brought and a step, so
            // that a file asked again for want of room needs more each time.
            const uint64_t want =
                std::min(limit, bytes + std::max(kUnannouncedHeadroom, bytes / kUnannouncedStep));
            if (allowance->growUpTo(*reservation, want) < bytes)
                return short_(want, bytes);
            return true;
        }
        if (elapsed < RZVideoPrefetcher::kPaceWindow)
            return true;
        const double reach = static_cast<double>(bytes) * RZVideoPrefetcher::kTransferDeadline / elapsed;
        const uint64_t keep =
            std::max(bytes + kUnannouncedHeadroom, static_cast<uint64_t>(std::min(2 * reach, 1e18)));
        if (keep < held && reservation->resize(keep) && roomBack)
            roomBack();
        return true;
    }
    // Looked at now and then: one without an answer holds no room it does not fill, and one
    // without an answer or that moves slowly gives its slot up. What it did, for the log, or "".
    std::string checkPace(double now) {
        std::lock_guard lock(mutex);
        if (stop != None || !reservation)
            return {};
        std::string did;
        if (!answered && now - launched >= RZVideoPrefetcher::kAnswerWait) {
            const uint64_t held = reservation->bytes();
            if (held > RZVideoPrefetcher::kAnswerHold && reservation->resize(RZVideoPrefetcher::kAnswerHold))
                did = "no answer yet, its room goes back";
        }
        const bool slow =
            answered ? now - begun >= RZVideoPrefetcher::kPaceWindow &&
                           static_cast<double>(counted) / (now - begun) < RZVideoPrefetcher::kSlowPace
                     : now - launched >= RZVideoPrefetcher::kAnswerWait;
        if (slow && !gaveUpSlot && slots->giveUp(needed)) {
            gaveUpSlot = true;
            did = answered
                      ? "it moves at " + std::to_string(static_cast<long long>(counted / (now - begun))) +
                            " bytes a second"
                      : "no answer in " + std::to_string(static_cast<int>(now - launched)) + " s";
        }
        return did;
    }
    bool over() {
        std::lock_guard lock(mutex);
        return !reservation;
    }
    std::tuple<Stop, int64_t, uint64_t> stopped() {
        std::lock_guard lock(mutex);
        return {stop, announced, need};
    }
    // `kept`: its file landed in the cache, whose budget counts it from then on.
    void release(bool kept) {
        std::lock_guard lock(mutex);
        if (!reservation)
            return;
        allowance->settle(reservation, counted, kept);
        reservation.reset();
        slots->leave(needed, gaveUpSlot);
    }
};

void RZVideoPrefetcher::watchPace(const std::weak_ptr<Flight>& weak, double after) {
    plat::DispatchQueue::global().after(after, [weak] {
        auto flight = weak.lock();
        if (!flight || flight->over())
            return;
        const std::string did = flight->checkPace(plat::Clock::now());
        if (!did.empty()) {
            RZLogInfo(RZVideoPrefetcher::kSlowLog, RZLog::escapedExcerpt(flight->filename).c_str(),
                      did.c_str());
            if (flight->roomBack)
                flight->roomBack();
        }
        bool done;
        {
            std::lock_guard lock(flight->mutex);
            done = flight->gaveUpSlot && flight->answered;
        }
        if (!done)
            watchPace(weak, kPaceCheck);
    });
}

void RZVideoPrefetcher::launchTransfer(const WaitingTransfer& transfer, uint64_t limit,
                                       std::shared_ptr<RZByteBudget::Reservation> reservation) {
    std::lock_guard lock(lock_);
    const std::string& url = transfer.url;
    const std::string& filename = transfer.filename;
    const std::string& category = transfer.category;
    auto flight = std::make_shared<Flight>();
    flight->filename = filename;
    flight->share = reservation->bytes();
    flight->reservation = std::move(reservation);
    flight->allowance = allowance_;
    flight->limit = limit;
    flight->needed = neededByAd(filename);
    flight->slots = slots_;
    flight->launched = plat::Clock::now();
    slots_->take(flight->needed);
    std::weak_ptr<RZVideoPrefetcher> owner = self_;
    flight->spend = [written = cycleWritten_](uint64_t bytes) { *written += bytes; };
    flight->roomBack = [owner] {
        // Not on the transport's thread, which must not wait for the prefetcher's lock.
        plat::DispatchQueue::global().async([owner] {
            if (auto self = owner.lock())
                self->startWaitingTransfers();
        });
    };
    track("download_start", {{"url", url}, {"filename", filename}});
    RZLogInfo("download file: %s %s %s", RZLog::escapedExcerpt(url).c_str(),
              RZLog::escapedExcerpt(filename).c_str(), RZLog::escapedExcerpt(category).c_str());
    createFolder(temporaryFolder());
    // Each transfer lands in a file of its own, so that none finds another's leftovers.
    const std::string temporaryPath = temporaryFilePath(filename) + "." + std::to_string(++transferSerial_);
    plat::FileManager::removeItem(temporaryPath);

    plat::net::URLRequest request(url);
    request.cachePolicy = plat::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
    auto client = RZClientContext::shared();
    auto probe = RZHTTPAPIRequest::create("/");
    auto text = [](const RZHTTPAPIRequest::Fact& fact) {
        return fact && fact->is_string() ? fact->get<std::string>() : std::string();
    };
    if (auto appId = client->appId())
        request.setValue(*appId, "X-Roriziviva-App");
    request.setValue(text(probe->getAPIVersion()), "X-Roriziviva-API");
    if (client->isSandBoxed())
        if (auto guid = client->currentTemplateGUID(); guid && !guid->empty())
            request.setValue("{\"debugFilterTemplateId\":\"" + *guid + "\"}", "X-Roriziviva-Test");
    request.setValue(text(probe->getUserAgent()), "X-Roriziviva-Client");
    request.setValue(std::to_string(RZHTTPAPIRequest::getNetworkStatusNow()), "X-Roriziviva-Reachability");
    const double start = plat::Clock::now();
    std::weak_ptr<RZVideoPrefetcher> weak = self_;
    const auto hardLimit = static_cast<int64_t>(std::max<uint64_t>(1, limit));
    auto finish = [weak, transfer, limit, start, temporaryPath, flight](bool ok, bool overLimit,
                                                                        const std::string& error) {
        const std::string& url = transfer.url;
        const std::string& filename = transfer.filename;
        const std::string& category = transfer.category;
        auto self = weak.lock();
        if (!self) {
            flight->release(false);
            return;
        }
        const auto [stop, announced, need] = flight->stopped();
        {
            // The file lands (or fails) and its room goes back in one step: the budget counts
            // the landed file before the room it held is free for another transfer.
            std::lock_guard lock(self->lock_);
            // An ad came to need the file while it ran in the listing's room: passing that room
            // says nothing of the ad's, which is larger, and where it is asked again.
            const bool passedListingsRoom = (overLimit || stop == Flight::Room) &&
                                            self->neededByAd(filename) &&
                                            limit < self->hardLimit(category, RZByteBudget::Standing::Needed);
            if ((overLimit || stop == Flight::Room || stop == Flight::Deadline) && !passedListingsRoom) {
                // Stopped for its size (or whole just before the stop took) or its pace: no road
                // fetches it again in this start.
                self->budget_->notePassed(filePath(category, filename));
                self->budget_->notePassed(url);
            }
            if (ok) {
                self->fileDownloadSuccess(filename, category, temporaryPath);
            } else if ((stop == Flight::Crowded && need > transfer.need) || passedListingsRoom) {
                // The room it needs (what it announced, or more than it brought) is held by others
                // for now: it waits for that much. Asked again, it needs more each time, so that
                // a file that keeps outgrowing its room ends at its limit.
                if (!passedListingsRoom)
                    RZLogInfo(kCrowdedLog, RZLog::escapedExcerpt(filename).c_str(),
                              static_cast<long long>(need));
                plat::FileManager::removeItem(temporaryPath);
                const std::string finalPath = filePath(category, filename);
                auto& waiting = self->waitingTransfers_;
                const auto queued = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) {
                    return filePath(w.category, w.filename) == finalPath;
                });
                if (queued == waiting.end()) {
                    WaitingTransfer again = transfer;
                    again.need = passedListingsRoom ? 0 : need;
                    // An ad may have come to need it while it ran: it goes as the ad's.
                    if (auto pending = self->pendingDownloads.find(finalPath);
                        pending != self->pendingDownloads.end())
                        again.priority = std::max(again.priority, pending->second.priority);
                    waiting.push_back(again);
                } else {
                    // Asked for again meanwhile: that transfer waits for the room, this one ends.
                    queued->need = std::max(queued->need, passedListingsRoom ? 0 : need);
                    auto pending = self->pendingDownloads.find(finalPath);
                    if (pending != self->pendingDownloads.end() && pending->second.transfers > 1)
                        --pending->second.transfers;
                }
            } else {
                // Why, for whoever looks into a file that did not come.
                self->noteGivenUp(
                    category, filename,
                    overLimit || stop == Flight::Room
                        ? "it passes the " + std::to_string(limit) + " bytes of room the cache has for it"
                    : stop == Flight::Deadline ? std::string("it came too slowly to end in time")
                    : stop == Flight::Spent    ? "the downloads of this start took their allowance of " +
                                                  std::to_string(flight->allowance->bound()) + " bytes"
                                            : error);
                self->fileDownloadFail(filename, category, temporaryPath, !overLimit && stop == Flight::None);
            }
            self->reportKept();
            flight->release(ok && plat::FileManager::fileExists(filePath(category, filename)));
            self->startWaitingTransfers();
        }
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%f", plat::Clock::now() - start);
        if (ok) {
            RZLogInfo("prefetch file download was successful, %s", RZLog::escapedExcerpt(filename).c_str());
            self->track("download_success", {{"url", url}, {"filename", filename}, {"time", elapsed}});
        } else {
            RZLogWarn("WARNING: prefetch failed to download %s from url=%s",
                      RZLog::escapedExcerpt(filename).c_str(), RZLog::escapedExcerpt(url).c_str());
            self->track("download_failure",
                        {{"url", url}, {"filename", filename}, {"time", elapsed}, {"error", error}});
        }
    };
    // No file may be larger than the room it could ever have: the transport stops it as soon as it
    // announces or brings more, as decoded. Within that, its progress holds it to the room it
    // reserved and to its deadline.
    RZNetworkManager::shared().addDownloadURLRequest(
        request,
        [finish, temporaryPath, hardLimit](const RZNetworkManager::URLRequestPtr&,
                                           const RZNetworkManager::Response& response, const std::any&) {
            // A response without "Content-Length" is fine: what counts is that bytes arrived, and
            // as many as it announced when it announced a length. A compressed body announces its
            // compressed length, and the file holds it decoded: the transport itself refuses a
            // body cut short of its length, so only a plain body's file is measured against it.
            const long long announced = RZResponseHelper::getContentLengthFromResponse(response.get());
            const auto encoding = RZResponseHelper::getHeaderValueForKey("Content-Encoding", response.get());
            const bool plain = !encoding || encoding->empty() || *encoding == "identity";
            auto attributes = plat::FileManager::attributesOfItem(temporaryPath);
            const int64_t received = attributes ? attributes->size : 0;
            const bool over = received > hardLimit;
            const bool ok = received > 0 && (!plain || announced <= 0 || announced == received) && !over;
            finish(ok, over,
                   ok ? std::string() : "download of " + std::to_string(received) + " bytes refused");
        },
        [finish](const RZNetworkManager::URLRequestPtr&, const RZNetworkManager::Response&, const std::any&,
                 const plat::Error& error) {
            finish(false, error.code == plat::net::URLErrorDataLengthExceedsMaximum,
                   error.localizedDescription());
        },
        plat::Paths::fileURLForPath(temporaryPath), static_cast<int>(transfer.priority), hardLimit, nullptr,
        [flight](int64_t received, const RZNetworkManager::Response& response) {
            return flight->progress(received, response);
        });
    watchPace(flight, kAnswerWait);
}

std::optional<RZVideoPrefetcher::PendingDownload> RZVideoPrefetcher::settle(const std::string& finalPath) {
    std::lock_guard lock(lock_);
    auto pending = pendingDownloads.find(finalPath);
    if (pending == pendingDownloads.end())
        return std::nullopt; // another transfer of the file settled it already
    PendingDownload ended = pending->second;
    pendingDownloads.erase(pending);
    return ended;
}

void RZVideoPrefetcher::fileDownloadSuccess(const std::string& filename, const std::string& category,
                                            const std::string& temporaryPath) {
    std::lock_guard lock(lock_);
    const std::string finalPath = filePath(category, filename);
    if (!plat::FileManager::fileExists(finalPath)) {
        // Room for it beside what stays, made by removing unlisted files (and, for a file an ad
        // needs now, files of the listing); else it is not kept.
        const auto attributes = plat::FileManager::attributesOfItem(temporaryPath);
        const auto size = static_cast<uint64_t>(attributes ? std::max<int64_t>(attributes->size, 0) : 0);
        if (!makeRoom(size, neededByAd(filename))) {
            RZLogInfo("not kept, over the cache budget: %s", RZLog::escapedExcerpt(filename).c_str());
            noteGivenUp(category, filename,
                        "its " + std::to_string(size) + " bytes do not fit the cache budget");
            plat::FileManager::removeItem(temporaryPath);
            budget_->notePassed(finalPath); // it would not fit again in this start
            const auto ended = settle(finalPath);
            refuseDownload(filename, ended && countsNow(*ended));
            return;
        }
    }
    createFolder(cacheFolder(category));
    plat::Error error;
    if (!plat::FileManager::fileExists(finalPath) &&
        !plat::FileManager::moveItem(temporaryPath, finalPath, &error)) {
        // Without its file in place the download did not succeed.
        RZLogError("failed to move cached to final path:\n%s",
                   RZLog::escapedExcerpt(error.localizedDescription()).c_str());
        fileDownloadFail(filename, category, temporaryPath);
        return;
    }
    plat::FileManager::removeItem(temporaryPath); // a second transfer of a file already in place
    RZCacheListing::noteWritten(finalPath);
    const auto ended = settle(finalPath);
    downloadSuccess(filename, category, ended && countsNow(*ended));
}

void RZVideoPrefetcher::downloadSuccess(const std::string& filename, const std::string& category,
                                        bool counted) {
    {
        std::lock_guard lock(lock_);
        if (auto* data = record(filename)) {
            data->downloadSuccess();
            data->setAgeToLastModified();
            data->bytes = 0;
            data->setSize();
        } else if (RZCacheListing::exists(filePath(category, filename))) {
            // A listed video has no record of its own until now: the budget counts it from here.
            addRecord(filename, RZAdUnitFileData::initWithExistingFile(filename, category));
        }
        if (counted)
            ++completedDownloads_;
    }
    post("success");
    if (category == "videos")
        post("video-downloaded");
    updateStateForDownload(counted);
}

void RZVideoPrefetcher::fileDownloadFail(const std::string& filename, const std::string& category,
                                         const std::string& temporaryPath, bool mayRetry) {
    std::lock_guard lock(lock_);
    RZLogInfo("downloadFail: %s", RZLog::escapedExcerpt(filename).c_str());
    plat::FileManager::removeItem(temporaryPath);
    const std::string finalPath = filePath(category, filename);
    auto pending = pendingDownloads.find(finalPath);
    if (pending == pendingDownloads.end() || pending->second.transfers > 1) {
        // Another transfer of the file settled it, or is still under way and will.
        if (pending != pendingDownloads.end())
            --pending->second.transfers;
        updateStateForDownload(false);
        return;
    }
    auto* data = record(filename);
    if (data) {
        data->downloadFail();
        if (!mayRetry)
            data->failures = std::max<uint64_t>(data->failures, 2);
        if (data->failures == 1 && data->URLString) {
            RZLogInfo("downloadFail: retry download: %s failures=%lu",
                      RZLog::escapedExcerpt(filename).c_str(), static_cast<unsigned long>(data->failures));
            // The retry carries on the same request: whether the cycle counts it stays as it was.
            --pending->second.transfers;
            data->state = RZAdUnitFileData::Downloading;
            startTransfer(*data->URLString, data->ID, data->folder, data->priority);
            return;
        }
    }
    const auto ended = settle(finalPath);
    const bool counted = ended && countsNow(*ended);
    if (counted)
        ++failedDownloads_;
    updateStateForDownload(counted);
}

void RZVideoPrefetcher::refuseDownload(const std::string& filename, bool counted) {
    std::lock_guard lock(lock_);
    if (auto* data = record(filename)) {
        data->state = RZAdUnitFileData::Needed;
        data->failures = std::max<uint64_t>(data->failures, 2);
    }
    if (counted)
        ++failedDownloads_;
    updateStateForDownload(counted);
}

bool RZVideoPrefetcher::countsNow(const PendingDownload& ended) const {
    // A request of a cycle that has since ended is no longer waited for.
    return ended.counted && ended.cycle == cycle_;
}

void RZVideoPrefetcher::updateStateForDownload(bool counted) {
    {
        std::lock_guard lock(lock_);
        // Downloads the cycle does not wait for (a per-ad clone's) never move its state.
        if (counted && state_ != Idle) {
            if (completedDownloads_ + failedDownloads_ >= totalDownloads_)
                setState(NothingToDownload);
            else if (completedDownloads_ == 1)
                setState(OneDownloaded);
            else if (completedDownloads_ >= 2)
                setState(SomeDownloaded);
        }
    }
    RZThreadingHelper::executeBlockOnMainThread([] { post(RZDownloadCompleteNotification); });
}

std::optional<std::string> RZVideoPrefetcher::videoURLWithID(const std::string& assetId,
                                                             const std::optional<std::string>& localFile) {
    if (!localFile || !RZIsSafeCacheName(*localFile))
        return std::nullopt;
    const std::string path = filePath("videos", *localFile);
    // The decoder opens it as it is: a FIFO there would hold it, and the caller, for ever.
    if (!plat::StoredFile::readableOrSetAside(path, "RZVideoPrefetcher", "cached video"))
        return std::nullopt;
    RZLogInfo("prefetch video download cache hit");
    track("cache_event", {{"event", "cache"}, {"status", "hit"}, {"id", assetId}});
    return plat::Paths::fileURLForPath(path);
}

} // namespace ads
