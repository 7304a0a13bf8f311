// Text the host hands in that is not UTF-8 (a Latin-1 byte and a NUL), by every road it takes
// into the agent: each keeps it repaired, U+FFFD for each bad byte, with the debug log lines on
// (they show what was handed in), and none can end the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "AgentChildShared.h"
#include "FacadeFixture.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace analytics {
namespace {

using Body = test::DecodedBody;

// Supplies the unrepaired text and the form it must take, and raises the log level so that the
// code which logs the raw text runs too.
class HostTextTest : public FacadeFixture {
protected:
    void SetUp() override {
        FacadeFixture::SetUp();
        // Follows the base set-up, so nothing done there can put the level back.
        ReduvoUtil::setLogLevel(2);
    }
    const std::string bad = agentchild::kBadText;
    const std::string fixed = agentchild::kRepairedText;
};

TEST_F(HostTextTest, EveryRoadIntoTheSessionKeepsTheTextRepaired) {
    // One way of handing text in, with the check that finds its trace in a decoded report. The
    // name appears in the failure message.
    struct Road {
        const char* name;
        std::function<void()> handIn; // with the session started
        std::function<bool(const Body&)> carries;
    };
    // Matches the whole parameter map, not just one entry, so a bad value kept beside the repaired
    // one would fail the check.
    const auto event = [&](const Body& b, const std::string& name,
                           const std::map<std::string, std::string>& parameters) {
        for (const auto& e : b.events)
            if (e.name == name && e.parameters == parameters)
                return true;
        return false;
    };
    // The roads share one session, so each uses its own event name or report field; otherwise one
    // road's text could satisfy another road's check.
    const std::vector<Road> roads = {
        {"event name", [&] { Reduvo::logEvent(bad); },
         [&](const Body& b) { return b.counts.count(fixed) == 1; }},
        {"parameter value",
         [&] {
             const plat::Value p = {{"k", bad}};
             Reduvo::logEvent("value", &p);
         },
         [&](const Body& b) {
             return event(b, "value", {{"k", fixed}});
         }},
        {"parameter name",
         [&] {
             // Here the bad text is the key, so repairing the values alone would not be enough.
             const plat::Value p = {{bad, "v"}};
             Reduvo::logEvent("name", &p);
         },
         [&](const Body& b) {
             return event(b, "name", {{fixed, "v"}});
         }},
        {"timed event's end",
         [&] {
             // The event starts without parameters, so the "k" found in the report can only have
             // come from the call that ends it.
             Reduvo::logEvent("timed", nullptr, true);
             const plat::Value p = {{"k", bad}};
             Reduvo::endTimedEvent("timed", &p);
         },
         [&](const Body& b) {
             return event(b, "timed", {{"k", fixed}});
         }},
        {"syndication id", [&] { Reduvo::logEventSyndicationID(3, bad, nullptr); },
         [&](const Body& b) {
             return event(b, "Like", {{"\xEE\xA3\xBFsid+Tumblr", fixed}});
         }},
        {"user id", [&] { Reduvo::setUserID(bad); }, [&](const Body& b) { return b.userID == fixed; }},
        {"session origin and deep link", [&] { Reduvo::addSessionOrigin(bad, bad); },
         [&](const Body& b) { return b.origin == fixed && b.deepLink == fixed; }},
        {"session properties",
         [&] {
             Reduvo::sessionProperties({{bad, bad}});
         },
         [&](const Body& b) {
             // Both the name and the value are bad, and the report must hold this one pair and
             // nothing else.
             return b.properties == std::map<std::string, std::string>{{fixed, fixed}};
         }},
        {"error with an exception",
         [&] {
             // The exception is built from the full string, but its text is read back as a C
             // string, so less of it reaches the report than of the ID and the message.
             const std::runtime_error thrown(bad);
             Reduvo::logError(bad, bad, &thrown);
         },
         [&](const Body& b) {
             return std::any_of(b.errors.begin(), b.errors.end(), [&](const test::DecodedError& e) {
                 // what() ends at the NUL
                 return e.errorId == fixed && e.message == fixed &&
                        e.exception == "std::runtime_error: caf\xEF\xBF\xBD";
             });
         }},
        {"error with an error object",
         [&] {
             plat::Error error("domain", 7, bad);
             Reduvo::logError(bad, bad, error);
         },
         [&](const Body& b) {
             return std::any_of(b.errors.begin(), b.errors.end(), [&](const test::DecodedError& e) {
                 // Only part of the exception text is compared, because the error object's
                 // description may hold more than the repaired text; the type of 1 tells this
                 // entry from one of another type.
                 return e.errorId == fixed && e.type == 1 && e.exception.find(fixed) != std::string::npos;
             });
         }},
    };
    // One session takes every road: each leaves its own mark in the ended session's report.
    Reduvo::startSession("HOSTTEXTKEY");
    for (const Road& road : roads)
        road.handIn();
    // The session has to end before reports() is called, as the checks look at the ended session's
    // report.
    Reduvo::endSession();
    const auto r = reports();
    ASSERT_FALSE(r.empty());
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // A mark may be in any of the reports, so each road passes if one of them carries it.
        EXPECT_TRUE(std::any_of(r.begin(), r.end(), road.carries)) << "not kept repaired";
    }
}

// Launch options, by each way they come in; the host's application goes on whatever they hold.
TEST_F(HostTextTest, LaunchOptionsAreKeptRepaired) {
    // The sound prefix shows that repairing changes only the bad part and leaves the rest of the
    // URL as it was.
    const std::string url = "app://open?" + bad;
    const std::string fixedUrl = "app://open?" + fixed;
    struct Road {
        const char* name;
        std::function<void(const plat::Value& options)> handIn;
    };
    const std::vector<Road> roads = {
        {"set", [](const plat::Value& o) { Reduvo::setLaunchOptions(&o); }},
        {"start with options",
         [](const plat::Value& o) { Reduvo::startSessionWithOptions("HOSTTEXTKEY", &o); }},
        {"launch finished in the background",
         [](const plat::Value& o) { Reduvo::didFinishLaunchingWithOptionsInBackground(&o); }},
    };
    struct Options {
        plat::Value options;
        plat::Value kept;
    };
    // The expected forms show how options are reshaped as well as repaired. A single string
    // becomes a list of one, the entries of the annotation dictionary take the place of the
    // annotation key itself, and in {bad, 7} the number becomes the string "7".
    const std::vector<Options> options = {
        {{{"UIApplicationLaunchOptionsURLKey", url}, {"UIApplicationLaunchOptionsSourceApplicationKey", bad}},
         {{"UIApplicationLaunchOptionsURLKey", {fixedUrl}},
          {"UIApplicationLaunchOptionsSourceApplicationKey", {fixed}}}},
        {{{"UIApplicationLaunchOptionsAnnotationKey", {{bad, bad}}}}, {{fixed, {fixed}}}},
        {{{bad, {bad, 7}}}, {{fixed, {fixed, "7"}}}},
    };
    for (const Road& road : roads)
        for (const Options& o : options) {
            // The dump is asked for in ASCII, so the replacement characters show up as escapes in
            // the trace.
            SCOPED_TRACE(std::string(road.name) + " " + o.kept.dump(-1, ' ', true));
            // Every pairing of road and options starts from a reset agent, so options kept from
            // the previous pairing cannot make this one pass.
            resetAgent();
            reset();
            // Set again after the two resets, so the debug log lines are on for this pairing
            // whatever the resets did to the level.
            ReduvoUtil::setLogLevel(2);
            road.handIn(o.options);
            EXPECT_EQ(ReduvoGlobalVariableStorage::sharedInstance()->launchOptions(), o.kept);
        }
}

// What the host names before or beside the session: its key, version and origins.
TEST_F(HostTextTest, TheApplicationsOwnNamesAreKeptRepaired) {
    // The version and the origins are handed in before the session starts, so the repair cannot
    // depend on a running session.
    Reduvo::setAppVersion(bad);
    Reduvo::addOrigin(bad, bad, nullptr);
    const plat::Value parameters = {{bad, bad}};
    Reduvo::addOrigin("second", "1", &parameters);
    Reduvo::startSession(bad);
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    EXPECT_EQ(store->apiKey(), fixed);
    EXPECT_EQ(store->appVersion(), fixed);
    const plat::Value origins = store->originSets();
    ASSERT_EQ(origins.size(), 2u);
    EXPECT_EQ(origins[0][ReduvoGlobalVariableStorage::kOriginNameKey], fixed);
    // The version is kept among the origin's parameters, even for an origin that was added with
    // none.
    EXPECT_EQ(origins[0][ReduvoGlobalVariableStorage::kOriginParametersKey]
                     [ReduvoGlobalVariableStorage::kOriginVersionKey],
              fixed);
    EXPECT_EQ(origins[1][ReduvoGlobalVariableStorage::kOriginParametersKey][fixed], fixed);
}

} // namespace
} // namespace analytics
