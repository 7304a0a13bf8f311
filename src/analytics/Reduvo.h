#pragma once
// The analytics client's public face: class methods only. The game starts the agent once with
// its API key, logs events through it and lets the application's life-cycle notifications pause,
// resume, replace and end the session. Every call catches what the agent throws; event calls
// answer a status: 0 not recorded, 1 recorded, 2 distinct names exhausted, 3 too many
// parameters, 4 log full, 5 kept until the first session, 6 switched off remotely.
// Call from the main thread (the notifications arrive there). A start beside another process that
// holds the agent folder returns at once: the start and every call with an effect after it wait
// in memory (event calls answer 5) and run on the main run loop, in order, once that process has
// let the folder go (ReduvoFolderLockWaiter).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {
struct Error;
struct PaymentTransaction;
namespace ui {
class ViewController;
}
} // namespace plat

namespace analytics {

class ReduvoSessionBuilder;

// Told when a session has been created: {"apiKey", "sessionId"}. A null function is never called.
struct ReduvoDelegate {
    std::function<void(const plat::Value& info)> reduvoSessionDidCreateWithInfo;
};

class Reduvo {
public:
    static void startSession(const std::string& apiKey);
    // Launch options are copied into the next session's report first; a builder's settings are
    // applied before the start.
    static void startSessionWithOptions(const std::string& apiKey, const plat::Value* options);
    static void startSessionWithOptionsWithSessionBuilder(const std::string& apiKey,
                                                          const plat::Value* options,
                                                          ReduvoSessionBuilder* builder);
    static void startSessionWithSessionBuilder(const std::string& apiKey, ReduvoSessionBuilder* builder);
    // A start made before the launch finished, run when it has; paused at once unless active.
    static void didFinishLaunchingWithOptionsInBackground(const plat::Value* launchOptions);
    static void setDelegate(std::shared_ptr<ReduvoDelegate> delegate);
    static void setLaunchOptions(const plat::Value* options);
    static void parsePropertyList(const plat::Value& list);
    static void parseDictionary(const plat::Value& dictionary);
    static bool sendUsageInfo() { return true; }
    static void pauseBackgroundSession();
    static void endSession(); // waits until the session has ended (or waits with a start that waits)
    static void pauseSession();
    static void applicationWillResignActive();
    static void applicationWillEnterForeground();
    static void applicationDidBecomeActive();
    static bool activeSessionExists();
    static std::string getSessionID(); // the session's start in ms since 1970, "" without one
    static std::string getReduvoAgentVersion();
    static void setReduvoOptOut(bool optOut);
    static bool hasUserOptedOut();
    // Drops the agent's singletons and observers; a later start begins afresh. Running uploads
    // are cancelled; what they carry stays stored for the next start.
    static void shutdown();
    // The host's exit: ends the session, stops the partner callbacks, lets the uploads that run
    // finish within `graceSeconds` of real time (with no grace, none starts), then shuts down.
    // Uploads still running then are left to finish while the process lives: an answer heard
    // before it ends removes what it acknowledged; the rest stay stored for the next start. No
    // other agent work runs once this returns, and no upload starts. A start still waiting for
    // another process's folder has the same grace for it; what waited with it is said lost when
    // the folder is not had by then. True when every upload finished in time.
    static bool finishForExit(double graceSeconds);

    static int32_t logEvent(const std::string& name);
    static int32_t logEvent(const std::string& name, const plat::Value* parameters);
    static int32_t logEvent(const std::string& name, const plat::Value* parameters, bool timed);
    static int32_t logEventTimed(const std::string& name, bool timed); // no pre-session cache
    static void endTimedEvent(const std::string& name, const plat::Value* parameters);
    static void logError(const std::string& errorId, const std::string& message,
                         const std::exception* exception);
    static void logError(const std::string& errorId, const std::string& message, const plat::Error& error);
    // Syndication events by index: 0 "Reblog", 1 "FastReblog", 2 "SourceClick", 3 "Like",
    // 4 "ShareClick", 5 "PostSend"; "iurl", "aurl" and "wurl" values are sent as SHA-1 digests.
    static int32_t logEventSyndicationID(int32_t syndicationEvent,
                                         const std::optional<std::string>& syndicationID,
                                         const plat::Value* parameters);
    static void logPageView();
    // Page views counted from a navigation or tab-bar controller (anything else is ignored). The
    // first form can be undone with stopLogPageViewsForTarget; logAllPageViews stays.
    static void logAllPageViews(const std::shared_ptr<plat::ui::ViewController>& target);
    static void logAllPageViewsForTarget(const std::shared_ptr<plat::ui::ViewController>& target);
    static void stopLogPageViewsForTarget(const std::shared_ptr<plat::ui::ViewController>& target);
    // A purchase handed in by the game; the callback hears 1 recorded, 2 event table full, 0 else.
    static void logPaymentTransaction(std::shared_ptr<plat::PaymentTransaction> transaction,
                                      std::function<void(int32_t status)> statusCallback);
    static void setLatitude(double latitude, double longitude, double horizontalAccuracy,
                            double verticalAccuracy);
    static void setUserID(const std::optional<std::string>& userID);
    static void setGender(const std::string& gender);
    static void setAge(int32_t age);
    static void setAppVersion(const std::string& version);
    static void addSessionOrigin(const std::string& name);
    static void addSessionOrigin(const std::string& name, const std::string& deepLink);
    static void addOrigin(const std::string& name, const std::string& version,
                          const plat::Value* parameters = nullptr);
    static void sessionProperties(const plat::Value& properties);

    static void setEventLoggingEnabled(bool enabled);
    static void setSessionReportsOnCloseEnabled(bool enabled);
    static void setSessionReportsOnPauseEnabled(bool enabled);
    // Takes effect for crash capture when set before startSession.
    static void setCrashReportingEnabled(bool enabled);
    // Remote configuration and partner callbacks (off by default). Switching off also lifts a
    // remote switch-off of analytics.
    static void setPulseEnabled(bool enabled);
    static void setBackgroundSessionEnabled(bool enabled);
    static void setSessionContinueSeconds(int32_t seconds);
    static int32_t sessionContinueSeconds();
    static void setMaxSessionsSaved(int32_t count);
    static void setLogLevel(int level);
    // The service addresses: report upload, remote configuration and callback reports. Set
    // before startSession.
    static void setServerURL(const std::string& url);
    static void setPulseServerURL(const std::string& url);
    static void setPulseCBServerURL(const std::string& url);
    static void setDebugLogEnabled(bool enabled);
    static void setShowErrorInLogEnabled(bool enabled);
    // Purchases observed on the store's payment queue and reported without help.
    static void setIAPReportingEnabled(bool enabled);
    static void removeInstallationIDFromKeychain();

    // A paired watch (none on Linux): the session offers it the install's identifiers at every
    // send unless these switch that off; they hold for the rest of the process.
    static void disableWatchConnectivity();
    static void disableTransferOfReduvoInfo();
    // Whether a dictionary from the watch session is the client's own (false without a session).
    static bool isReduvoUserInfo(const plat::Value& userInfo);
    static bool reduvoUserInfo(const plat::Value& userInfo);

    // Game events: each checks its mandatory arguments (0 and a log line when one is missing),
    // sends its "fl." core parameters (numbers as plain decimals) merged with the optional ones,
    // which win on a shared key, under a reserved "Reduvo." name. Level results: 0 "True",
    // 1 "False"; currency reasons: 0 "Earn", 1 "Trade", 2 "Bought", 3 "Ad Rewarded", 4 "Other".
    using Text = std::optional<std::string>;
    using Number = std::optional<double>;
    static int32_t logGameLevelStart(const Text& levelID, const plat::Value* optional = nullptr);
    static int32_t logGameLevelEnd(const Text& levelID, int32_t levelEvent, Number score = {},
                                   const plat::Value* optional = nullptr);
    static int32_t logGamePlayerLevel(Number level, const plat::Value* optional = nullptr);
    static int32_t logGamePlayerAchievement(const Text& achievementID, const plat::Value* optional = nullptr);
    static int32_t logGameCharacter(const Text& characterID, Number level,
                                    const plat::Value* optional = nullptr);
    static int32_t logGameCharacterDeath(const Text& characterID, const plat::Value* optional = nullptr);
    static int32_t logGameCurrencyAcquired(Number amount, const Text& currencyType, int32_t reason,
                                           Number balance = {}, const plat::Value* optional = nullptr);
    static int32_t logGameCurrencySpent(Number amount, const Text& currencyType, Number balance = {},
                                        const plat::Value* optional = nullptr);
    static int32_t logGameItemAcquired(const Text& itemID, Number amount, Number balance = {},
                                       Number cost = {}, const Text& currencyType = {},
                                       const plat::Value* optional = nullptr);
    static int32_t logGameItemDisposed(const Text& itemID, Number amount, Number balance = {},
                                       Number cost = {}, const Text& currencyType = {},
                                       const plat::Value* optional = nullptr);
    static Text convertedStringFromDecimal(Number value);
    static int32_t logGameEvent(const std::string& name, const plat::Value& core,
                                const plat::Value* optional);
    static bool checkReduvoGamingLevelEvent(int32_t levelEvent);
    static bool checkReduvoGamingCurrencyEvent(int32_t reason);

private:
    static int32_t logGameItem(const char* name, const char* refusal, const Text& itemID, Number amount,
                               Number balance, Number cost, const Text& currencyType,
                               const plat::Value* optional);
    static int32_t p_logEvent(const std::string& name, const plat::Value* parameters, bool timed);
    static void startupNetworkAndSendSession();
    static void createAndSendSession();
    static void shutdown(bool cancelUploads);
};

} // namespace analytics
