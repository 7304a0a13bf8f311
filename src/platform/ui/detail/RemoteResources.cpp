/*
 * Fetches http and https resources for held pages, within bounds on bytes, requests, time and
 * transfers at once. A fetch joins a queue; pump starts it when a turn, a share of its page's
 * bytes and room in the keeper's budget are all to be had, and finished settles what was used and
 * pumps again. Answers are posted to the main queue, never given inside the call that caused them,
 * and an answer without a body means refused or failed. No lock guards the shared state, so calls
 * belong on the main thread, where timers and transfer ends arrive.
 */
#include "platform/ui/detail/RemoteResources.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/OperationQueue.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionTask.h"
#include "platform/ui/detail/PictureSize.h"

namespace plat::ui::detail {
namespace {

// Bounds a log line: at most 200 bytes of the address, then three dots.
std::string excerpt(const std::string& url) {
    return url.size() > 200 ? url.substr(0, 200) + "..." : url;
}

} // namespace

RemoteResources& RemoteResources::shared() {
    static RemoteResources& resources = *new RemoteResources(); // for the process, as its transfers may be
    return resources;
}

// An open account keeps the byte allowance it was opened with, and a waiting fetch its deadline;
// the request count and the number at once are read afresh from the new bounds.
void RemoteResources::setBounds(const Bounds& bounds) {
    bounds_ = bounds;
    // The next fetch makes a session of the new bounds; the running ones end in the old.
    if (session_)
        session_->finishTasksAndInvalidate();
    session_.reset();
}

std::shared_ptr<RemoteResources::Account> RemoteResources::open(std::shared_ptr<ResourceRoom> room) {
    auto account = std::make_shared<Account>();
    account->left_ = bounds_.pageBytes;
    account->room_ = std::move(room);
    return account;
}

void RemoteResources::close(const std::shared_ptr<Account>& account) {
    // The flag is set in the same step as it is tested, so a second close answers nothing twice.
    if (!account || std::exchange(account->closed_, true))
        return;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if ((*it)->account.lock() == account) {
            answerLater(std::move((*it)->answer));
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    // A cancelled transfer still holds its turn until its end comes back (finished).
    for (auto& [id, fetch] : running_) {
        if (fetch->account.lock() != account || !fetch->answer)
            continue;
        // Emptying the answer marks the fetch as already answered: finished then settles the bytes
        // but neither weighs nor delivers a body. The entry stays in running_ for it to find.
        answerLater(std::exchange(fetch->answer, nullptr));
        fetch->task->cancel();
    }
}

void RemoteResources::fetch(const std::shared_ptr<Account>& account, const std::string& url,
                            RemoteAnswer answer) {
    if (!account || account->closed_) {
        answerLater(std::move(answer));
        return;
    }
    const auto parsed = net::URL::parse(url);
    const std::string scheme = parsed ? parsed->scheme() : "";
    // An address that did not parse leaves the scheme empty, so the first test stops before parsed
    // is dereferenced.
    if ((scheme != "http" && scheme != "https") || parsed->host().empty()) {
        logf(LogLevel::Info, "web view: a held page named %s, which is no server's resource: refused",
             excerpt(url).c_str());
        answerLater(std::move(answer));
        return;
    }
    // Refused requests go on counting, which makes the log line come once: with a bound of 100 the
    // 101st request logs and the 102nd is refused silently. Addresses refused above are not
    // counted.
    if (++account->requests_ > bounds_.pageRequests) {
        if (account->requests_ == bounds_.pageRequests + 1)
            logf("web view: a held page asked for more than %d resources of servers; the rest are refused",
                 bounds_.pageRequests);
        answerLater(std::move(answer));
        return;
    }
    auto waiting = std::make_shared<Fetch>();
    waiting->account = account;
    waiting->url = url;
    waiting->answer = std::move(answer);
    waiting->waitsUntil = Clock::now() + bounds_.seconds;
    waiting_.push_back(std::move(waiting));
    // Without this timer a fetch would outstay its deadline whenever no transfer ended to cause a
    // pump.
    DispatchQueue::main().after(bounds_.seconds, [] { shared().pump(); });
    pump();
}

void RemoteResources::pump() {
    // A fetch waits for its turn no longer than it may run: a page whose hosts stall holds the
    // turns it has, never the others' for longer.
    const double now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if ((*it)->waitsUntil > now) {
            ++it;
            continue;
        }
        logf(LogLevel::Info, "web view: a held page's resource %s not taken (no turn within %g s)",
             excerpt((*it)->url).c_str(), bounds_.seconds);
        answerLater(std::move((*it)->answer));
        it = waiting_.erase(it);
    }
    // Fetches whose page's share is all set aside by its running fetches are passed over: what
    // those do not take comes back to the page as they end.
    size_t passed = 0;
    // passed is the index of the first fetch not yet looked at. Erasing there brings the next one
    // to the same index, so only a fetch left in the queue moves it on.
    while (running() < bounds_.atOnce && passed < waiting_.size()) {
        std::shared_ptr<Fetch> next = waiting_[passed];
        auto account = next->account.lock();
        if (!account || account->closed_) {
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(passed));
            answerLater(std::move(next->answer));
            continue;
        }
        // Its share of what the page may still take, set aside before a byte moves.
        next->reserved = std::min(bounds_.resourceBytes, account->left_);
        // With 10 bytes left, a first fetch sets aside all 10 and a second finds 0 but waits. If
        // the first takes 4, the second can have the other 6. With nothing running no bytes can
        // come back, so the fetch is refused below.
        if (next->reserved <= 0 && account->running_ > 0) {
            ++passed;
            continue;
        }
        if (next->reserved <= 0) {
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(passed));
            if (!std::exchange(account->spentSaid_, true))
                logf("web view: a held page took the %lld bytes its resources on servers may have; the rest "
                     "are refused",
                     static_cast<long long>(bounds_.pageBytes));
            answerLater(std::move(next->answer));
            continue;
        }
        if (!reserveRoom(*next)) {
            // A hold on this room means a release, and so another pump, is still to come. Without
            // one nothing would wake the fetch, hence the refusal. The break also keeps later
            // fetches, other pages' included, from going ahead.
            if (holds_.count(account->room_.get()))
                break; // its turn comes when a fetch gives its room back
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(passed));
            if (!std::exchange(account->roomSaid_, true))
                logf("web view: no room left in the budget of a held page's keeper; its resources on "
                     "servers are refused");
            answerLater(std::move(next->answer));
            continue;
        }
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(passed));
        // Taken only after reserveRoom, which may have lowered the reserved amount.
        account->left_ -= next->reserved;
        ++account->running_;
        start(std::move(next));
    }
}

// Lowers the fetch's share to what the keeper's budget has room for and holds that much. A share
// of 8 with room for 3 becomes 3, which is then also the transfer's limit. An account without a
// room has no such budget and passes unchanged.
bool RemoteResources::reserveRoom(Fetch& next) {
    auto account = next.account.lock();
    if (!account || !account->room_)
        return true;
    const uint64_t room = account->room_->room();
    next.reserved =
        std::min<int64_t>(next.reserved, static_cast<int64_t>(std::min<uint64_t>(room, INT64_MAX)));
    std::shared_ptr<void> held =
        next.reserved > 0 ? account->room_->reserve(static_cast<uint64_t>(next.reserved)) : nullptr;
    if (!held)
        return false;
    // Given back wherever the last holder lets go (the answer, or a transfer that ended unanswered);
    // a fetch waiting for room then has its turn.
    std::shared_ptr<ResourceRoom> from = account->room_;
    ++holds_[from.get()];
    // The deleter owns both the reservation and the room, so the raw pointer used as key in holds_
    // stays valid until its count is dropped. The pump is posted because the last holder may let
    // go while pump is itself walking the queue.
    next.room = std::shared_ptr<void>(held.get(), [held, from](void*) mutable {
        held.reset();
        auto& resources = shared();
        if (--resources.holds_[from.get()] == 0)
            resources.holds_.erase(from.get());
        DispatchQueue::main().async([] { shared().pump(); });
    });
    return true;
}

void RemoteResources::start(std::shared_ptr<Fetch> fetch) {
    if (!session_) {
        auto configuration = net::URLSessionConfiguration::ephemeralSessionConfiguration();
        configuration.timeoutIntervalForRequest = bounds_.seconds;
        configuration.timeoutIntervalForResource = bounds_.seconds;
        configuration.maximumDataTaskBodyBytes = bounds_.resourceBytes;
        configuration.HTTPShouldSetCookies = false;
        configuration.usesURLCache = false;
        // The main operation queue lives for the process; the session only needs to reach it.
        std::shared_ptr<OperationQueue> main(std::shared_ptr<void>(), &OperationQueue::mainQueue());
        session_ = net::URLSession::sessionWithConfiguration(configuration, nullptr, main);
    }
    const uint64_t id = ++lastId_;
    net::URLRequest request(fetch->url, bounds_.seconds);
    request.httpShouldHandleCookies = false;
    // The handler carries only the id and looks the fetch up in running_, so it keeps neither
    // fetch nor page alive.
    auto task = session_->dataTaskWithRequest(request, [id](const std::string& data,
                                                            std::shared_ptr<const net::URLResponse> response,
                                                            const std::optional<Error>& error) {
        shared().finished(id, data, response ? response->statusCode : 0, response ? response->mimeType : "",
                          error ? error->localizedDescription() : "");
    });
    if (!task) {
        // No transfer will end to settle this fetch, so its share and its place in the page's
        // count are given back here.
        if (auto account = fetch->account.lock()) {
            account->left_ += fetch->reserved;
            --account->running_;
        }
        answerLater(std::move(fetch->answer));
        return;
    }
    task->setMaximumBodyBytes(fetch->reserved);
    fetch->task = task;
    // Entered before resume, since finished ignores an id it does not find.
    running_[id] = std::move(fetch);
    task->resume();
}

void RemoteResources::finished(uint64_t id, const std::string& data, int status, const std::string& type,
                               const std::string& error) {
    auto it = running_.find(id);
    if (it == running_.end())
        return;
    std::shared_ptr<Fetch> done = std::move(it->second);
    running_.erase(it);
    // What it took of its share stays spent, what it left goes back to the page.
    const int64_t taken = std::clamp<int64_t>(
        std::max<int64_t>(static_cast<int64_t>(data.size()), done->task->countOfBytesReceived()), 0,
        done->reserved);
    if (auto account = done->account.lock()) {
        account->left_ += done->reserved - taken;
        --account->running_;
    }
    std::optional<RemoteBody> body;
    if (error.empty() && status >= 200 && status < 300)
        body = RemoteBody{data, type};
    else if (done->answer)
        logf(LogLevel::Info, "web view: a held page's resource %s not taken (%s)", excerpt(done->url).c_str(),
             error.empty() ? ("status " + std::to_string(status)).c_str() : error.c_str());
    if (body && done->answer && !weighPicture(*done, body->bytes))
        body.reset();
    pump();
    // The room travels with the answer even when there is no body. For a closed page it is
    // released as the fetch itself goes.
    if (done->answer)
        answerLater(std::move(done->answer), std::move(body), std::move(done->room));
}

// Adds an accepted picture's decoded size to the page's total. At 4096 x 2560 pixels, 40 MiB each,
// four fill the 160 MiB a page may have and a fifth is refused. Anything that is no picture passes
// and adds 0.
bool RemoteResources::weighPicture(const Fetch& fetch, const std::string& bytes) {
    const PictureSize picture =
        readPictureSize(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), Given::WholeFile);
    auto account = fetch.account.lock();
    const uint64_t taken = account ? account->pictures_ : 0;
    if (const std::string why = pictureRefusal(picture, taken); !why.empty()) {
        logf("web view: a held page's resource %s refused: %s", excerpt(fetch.url).c_str(), why.c_str());
        return false;
    }
    if (account)
        account->pictures_ += picture.decodedBytes();
    return true;
}

void RemoteResources::answerLater(RemoteAnswer answer, std::optional<RemoteBody> body,
                                  std::shared_ptr<void> room) {
    if (!answer)
        return;
    // The shared holder lets the body be moved out although the lambda's captures are const, and
    // copying the lambda does not copy the bytes.
    auto given = std::make_shared<std::optional<RemoteBody>>(std::move(body));
    DispatchQueue::main().async([answer = std::move(answer), given, room = std::move(room)] {
        answer(std::move(*given));
        (void)room; // held until the body was handed on
    });
}

} // namespace plat::ui::detail
