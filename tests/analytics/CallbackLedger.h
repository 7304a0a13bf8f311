#pragma once
// What a partner received set against what the callback reports carried. Each callback of an
// invocation was fired some number of times, at one URL or, staged again (a session's end after a
// pause), at several (the tests' URLs name the callback and the moment of the staging); its
// attempts are to be reported once each, numbered from 1. An attempt that went out and whose process ended
// before its outcome was heard is reported without one (state 0, status 0): the partner may or may not have
// received it. A report with an outcome stands for a request the partner received. A session's
// end reaches the partner once for each time the session ended: a URL that names the event
// ("e="), the session ("s=", its start), the moment of staging ("t=") and the session's length
// ("d=") tells a second staging of one end, which never covers a later end than the one before
// it, from a pause followed by the end, which does.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "PulseTestSupport.h"
#include "analytics/ReduvoPulseCallbackAttemptInfo.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoPulseEventController.h"
#include "support/AnalyticsService.h"

namespace analytics::test {

struct CallbackLedger {
    struct Counts {
        size_t callbacks = 0;          // callbacks of invocations fired or reported
        size_t received = 0;           // requests the partner received
        size_t reported = 0;           // attempts reported, copies included
        size_t missing = 0;            // attempts no report carries
        size_t callbacksMissing = 0;   // callbacks with an attempt missing
        size_t duplicated = 0;         // copies of an attempt beyond its first report
        size_t answeredUnreceived = 0; // reported with an outcome, never received
        size_t withoutOutcome = 0;     // reported as gone out with no outcome heard
        size_t endsTwice = 0;          // a session's end staged again for an end already staged
    };

    // What `service` recorded: its partners' requests at `partnerPaths`, and every callback report.
    static CallbackLedger of(const testsupport::AnalyticsService& service,
                             const std::vector<std::string>& partnerPaths) {
        CallbackLedger ledger;
        for (const auto& path : partnerPaths)
            for (const auto& r : service.requests(path))
                ledger.addPartnerRequest(r.path, r.query);
        for (const auto& r : service.requests(testsupport::AnalyticsService::kCallbackReportPath))
            ledger.addReport(r.body, service.baseURL());
        return ledger;
    }

    // A request the partner received: its path and raw query.
    void addPartnerRequest(const std::string& path, const std::string& query) {
        ++received_[query.empty() ? path : path + "?" + query];
    }
    // One callback report body; `base` is cut from the front of its URLs. An invocation's block
    // that an earlier body carried byte for byte is that report posted again (the uploader sends
    // a stored block again when no acknowledgement of it was kept, in a body of its own time):
    // counted once. Anything else the block holds makes it a report of its own.
    void addReport(const std::string& body, const std::string& base) {
        std::set<std::string> blocks;
        for (auto a : reportedAttempts(body)) {
            blocks.insert(a.block);
            if (postedBlocks_.count(a.block))
                continue;
            if (a.url.rfind(base, 0) == 0)
                a.url = a.url.substr(base.size());
            reported_.push_back(std::move(a));
        }
        postedBlocks_.insert(blocks.begin(), blocks.end());
    }

    // Per callback of an invocation (its event, session, offset and occurrence, and the callback:
    // two events logged in one millisecond share an offset) the attempts
    // reported are numbered 1 to some n with no gap and no copy; the partner received, at the URLs
    // they carry, at least those answered (its status came back) and at most n. A URL the partner
    // received and no report carries is missing all its requests.
    Counts counts() const {
        Counts c;
        using Callback = std::tuple<std::string, int64_t, int64_t, int, int64_t>;
        struct Seen {
            std::map<int, std::vector<const ReportedAttempt*>> numbers;
            std::set<std::string> urls;
        };
        std::map<Callback, Seen> callbacks;
        std::set<std::string> reportedUrls;
        for (const auto& a : reported_) {
            auto& seen = callbacks[{a.eventName, a.sessionId, a.sessionOffset, a.occurrence, a.callbackId}];
            seen.numbers[a.attemptNumber].push_back(&a);
            seen.urls.insert(a.url);
            reportedUrls.insert(a.url);
        }
        for (const auto& [url, n] : received_) {
            c.received += size_t(n);
            if (!reportedUrls.count(url)) {
                c.missing += size_t(n);
                ++c.callbacksMissing;
            }
        }
        c.callbacks = callbacks.size() + c.callbacksMissing;
        for (const auto& [callback, seen] : callbacks) {
            size_t answered = 0, received = 0, missing = 0;
            for (const auto& url : seen.urls)
                received += size_t(this->received(url));
            for (const auto& [number, copies] : seen.numbers) {
                c.reported += copies.size();
                c.duplicated += copies.size() - 1;
                const bool withOutcome =
                    std::any_of(copies.begin(), copies.end(), [](const ReportedAttempt* a) {
                        return a->requestState != ReduvoPulseCallbackAttemptInfo::kNotEnded;
                    });
                // Answered by the partner, so received: an attempt that never reached it (no
                // socket, no connection) ends with an outcome but no status.
                const bool withStatus =
                    std::any_of(copies.begin(), copies.end(), [](const ReportedAttempt* a) {
                        return a->requestState != ReduvoPulseCallbackAttemptInfo::kNotEnded &&
                               a->httpStatus > 0;
                    });
                c.withoutOutcome += withOutcome ? 0 : 1;
                answered += withStatus ? 1 : 0;
            }
            const int top = seen.numbers.rbegin()->first;
            for (int number = 1; number <= top; ++number)
                missing += seen.numbers.count(number) ? 0 : 1;
            missing += received > seen.numbers.size() ? received - seen.numbers.size() : 0;
            c.missing += missing;
            c.callbacksMissing += missing ? 1 : 0;
            c.answeredUnreceived += answered > received ? answered - received : 0;
        }
        c.endsTwice = sessionEndsTwice();
        return c;
    }

    // The session ends the partner received staged more than once: per session, ordered by the
    // moment of staging, each must carry a longer session than the one before (a pause, then
    // the end). Tries of one staging share its URL.
    size_t sessionEndsTwice() const {
        std::map<std::string, std::map<int64_t, int64_t>> ends; // session: staged at, length
        for (const auto& [url, n] : received_) {
            const auto q = queryOf(url);
            const auto e = q.find("e"), s = q.find("s"), t = q.find("t"), d = q.find("d");
            if (e == q.end() || e->second != "reduvo.session_end" || s == q.end() || t == q.end() ||
                d == q.end())
                continue;
            ends[s->second][std::strtoll(t->second.c_str(), nullptr, 10)] =
                std::strtoll(d->second.c_str(), nullptr, 10);
        }
        size_t twice = 0;
        for (const auto& [session, stagings] : ends) {
            int64_t longest = -1;
            for (const auto& [at, length] : stagings) {
                twice += length <= longest ? 1 : 0;
                longest = std::max(longest, length);
            }
        }
        return twice;
    }

    // Every URL with what the partner received and the attempts reported, for a failure's log.
    std::string describe() const {
        std::ostringstream out;
        std::map<std::string, std::vector<std::string>> lines;
        for (const auto& [url, n] : received_)
            lines[url];
        for (const auto& a : reported_)
            lines[a.url].push_back(std::to_string(a.attemptNumber) + ":" + std::to_string(a.httpStatus) +
                                   "/" + std::to_string(a.requestState) + (a.finalAttempt ? "F" : "") + " (" +
                                   a.eventName + " " + std::to_string(a.sessionOffset) + ")");
        for (const auto& [url, attempts] : lines) {
            out << url << " received " << received(url) << ", reported";
            for (const auto& a : attempts)
                out << " " << a;
            out << "\n";
        }
        return out.str();
    }

    static std::string summary(const Counts& c) {
        std::ostringstream out;
        out << c.callbacks << " callbacks of invocations, " << c.received << " requests received, "
            << c.reported << " attempts reported: " << c.missing << " missing (of " << c.callbacksMissing
            << " callbacks), " << c.duplicated << " duplicated, " << c.answeredUnreceived
            << " answered though never received, " << c.withoutOutcome << " without an outcome, "
            << c.endsTwice << " session ends staged twice";
        return out.str();
    }

private:
    // The parameters of a URL's query, as they stand.
    static std::map<std::string, std::string> queryOf(const std::string& url) {
        std::map<std::string, std::string> out;
        const size_t mark = url.find('?');
        if (mark == std::string::npos)
            return out;
        std::istringstream pairs(url.substr(mark + 1));
        for (std::string pair; std::getline(pairs, pair, '&');) {
            const size_t eq = pair.find('=');
            if (eq != std::string::npos)
                out[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        return out;
    }
    int received(const std::string& url) const {
        const auto it = received_.find(url);
        return it == received_.end() ? 0 : it->second;
    }
    std::map<std::string, int> received_;
    std::vector<ReportedAttempt> reported_;
    std::set<std::string> postedBlocks_; // the invocations' blocks of the bodies added so far
};

// Nothing fired is still out and every attempt that ended has gone in an acknowledged report:
// what the report manager still holds waits to be fired.
inline bool onlyUnfiredAttemptsLeft() {
    if (!ReduvoPulseEventController::sharedInstance()->waitForFirings(0))
        return false;
    auto manager = ReduvoPulseCallbackReportManager::sharedInstance();
    manager->drain();
    for (const auto& t : manager->triggers())
        for (const auto& r : t->callbacks())
            for (const auto& a : r->attempts())
                if (a->step == ReduvoPulseCallbackAttemptInfo::kEnded ||
                    a->step == ReduvoPulseCallbackAttemptInfo::kFired)
                    return false;
    return true;
}

} // namespace analytics::test
