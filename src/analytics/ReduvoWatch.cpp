/*
 * Checks what a watch extension asks for on the calling thread and moves the real work to the
 * watch session queue. Events and errors pass a row of checks, are copied into a closure and are
 * recorded later by whatever session is current when the closure runs. The user-info calls need an
 * answer, so they wait for the queue instead. At start-up the connectivity bridge is made, then
 * disabled if the Info.plist says so, and only then set up. The API key in the Info.plist gates
 * events and errors.
 */
#include "analytics/ReduvoWatch.h"

#include "analytics/ReduvoError.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoSessionInfo.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoWatchConnectivity.h"
#include "analytics/ReduvoWatchSession.h"
#include "analytics/ReduvoiOSUtil.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/DispatchQueue.h"
#include "platform/Plist.h"
#include "platform/Value.h"

namespace analytics {

// The key is read from the Info.plist on each call, but only the first call in the process stores
// it or logs that it is missing. call_once lets several threads log events at the same time
// without storing or complaining twice.
std::optional<std::string> ReduvoWatch::apiKey() {
    auto key = ReduvoWatchSession::infoApiKey();
    static std::once_flag once;
    std::call_once(once, [&] {
        if (key)
            ReduvoGlobalVariableStorage::sharedInstance()->setApiKey(*key);
        else
            ReduvoUtil::log(1, "API Key not provided in plist with key %s, unable to create watch session",
                            ReduvoWatchSession::kApiKeyEntry);
    });
    return key;
}

// A return of 1 means the event was queued, not that it was recorded: the status of
// recordWatchEvent is not passed back. 0 means a check failed, 3 that there were too many
// parameters. The checks need no session, so a refused event never reaches the queue.
int32_t ReduvoWatch::logWatchEvent(const std::optional<std::string>& name, const plat::Value* parameters) {
    if (!apiKey()) {
        ReduvoUtil::log(2, "No API key provided in plist, unable to log event");
        return 0;
    }
    if (!ReduvoiOSUtil::isInWatchExtension()) {
        ReduvoUtil::log(2, "Reduvo: Event not logged -- this method can only be used in watch extension.");
        return 0;
    }
    if (!name) {
        ReduvoUtil::log(2, "Reduvo: Event not logged -- eventName must be of NSString type.");
        return 0;
    }
    if (name->empty()) {
        ReduvoUtil::log(2, "Reduvo: Event not logged -- eventName may not be empty.");
        return 0;
    }
    if (parameters && parameters->size() > size_t(ReduvoSessionInfo::kMaxParameters)) {
        ReduvoUtil::log(2, "Reduvo: Event not logged -- parameters may not contain more than %d elements.",
                        ReduvoSessionInfo::kMaxParameters);
        return 3;
    }
    // The caller's pointer need not outlive this call, while the recording runs later. The closure
    // therefore owns its own copy, and an empty optional stands for no parameters.
    std::optional<plat::Value> copy;
    if (parameters)
        copy = plat::Plist::withValidText(*parameters); // kept as the watch session's archive can hold it
    return ReduvoUtil::guarded(
        [&] {
            ReduvoWatchSession::queue().async([n = plat::Plist::validText(*name), copy] {
                if (auto s = ReduvoWatchSession::currentWatchSession())
                    s->recordWatchEvent(n, copy ? &*copy : nullptr);
            });
            return int32_t(1);
        },
        int32_t(0));
}

// An empty error id or message is accepted here, only a missing one is refused. Nothing is
// returned, so a refusal shows up only in the log.
void ReduvoWatch::logWatchError(const std::optional<std::string>& errorId,
                                const std::optional<std::string>& message,
                                const std::optional<std::string>& exceptionText, bool isException) {
    if (!apiKey()) {
        ReduvoUtil::log(2, "No API key provided in plist, unable to log error");
        return;
    }
    if (!ReduvoiOSUtil::isInWatchExtension()) {
        ReduvoUtil::log(2, "Reduvo: Error not logged -- this method can only be used in watch extension.");
        return;
    }
    if (!errorId) {
        ReduvoUtil::log(2, "Reduvo: Error not logged -- errorId must be of NSString type.");
        return;
    }
    if (!message) {
        ReduvoUtil::log(2, "Reduvo: Error not logged -- message must be of NSString type.");
        return;
    }
    // The three texts are built before queueing, so the closure refers to nothing of the caller's.
    // A missing exception text is recorded as the word "nil".
    ReduvoWatchSession::queue().async(
        [id = plat::Plist::validText(*errorId), m = plat::Plist::validText(*message),
         text = plat::Plist::validText(exceptionText.value_or("nil")), isException] {
            if (auto s = ReduvoWatchSession::currentWatchSession())
                s->recordWatchError(id, m, text,
                                    isException ? ReduvoError::WithException : ReduvoError::WithErrorObject);
        });
}

void ReduvoWatch::disableWatchConnectivity() {
    ReduvoWatchSession::queue().async([] {
        if (auto s = ReduvoWatchSession::currentWatchSession())
            s->disableWatchConnectivity();
    });
}

namespace {
// The current session is created, ended and recorded into on the watch session queue; a caller
// on another thread waits for its turn there instead of racing the recording.
template <typename F> bool onWatchQueue(F&& work) {
    auto& queue = ReduvoWatchSession::queue();
    // Waiting with sync from the queue's own work would wait for itself forever, so work already
    // on the queue runs directly.
    if (plat::DispatchQueue::current() == &queue)
        return work();
    bool answer = false;
    // The capture by reference is sound because sync returns only after the work has run.
    queue.sync([&] { answer = work(); });
    return answer;
}
} // namespace

// Asking can restore or create the current session as a side effect. Without an API key there is
// no session and the answer is false.
bool ReduvoWatch::isReduvoUserInfo(const plat::Value& userInfo) {
    return onWatchQueue([&] {
        auto s = ReduvoWatchSession::currentWatchSession();
        return s && s->isReduvoUserInfo(userInfo);
    });
}

bool ReduvoWatch::reduvoUserInfo(const plat::Value& userInfo) {
    return onWatchQueue([&] {
        auto s = ReduvoWatchSession::currentWatchSession();
        return s && s->didReceiveUserInfo(userInfo);
    });
}

void ReduvoWatch::setServerURL(const std::string& url) {
    ReduvoUtil::guarded([&] { ReduvoNetworkUtil::setServerURL(url); });
}

void ReduvoWatch::load() {
    ReduvoUtil::guarded([] {
        auto bridge = ReduvoWatchConnectivity::defaultConnectivity();
        // Queued in this order on the bridge's queue: a disabled bridge never installs itself.
        ReduvoWatchSession::loadWatchDisableWatchConnectivity();
        if (ReduvoiOSUtil::isInWatchExtension())
            bridge->setup();
    });
}

} // namespace analytics
