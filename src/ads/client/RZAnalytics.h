#pragma once
// What the host tells the ad network about its players after the install: purchases, revenue
// from other sources, custom events, scores, currency balances and level progress. Each call is
// checked and becomes one signed, retryable request under "/post-install-event/"; outcomes are
// only logged. RZIAPPaymentObserver reports the store's completed purchases by itself while
// purchase tracking is on: switched by the host, or by the server's configuration until the
// host has decided.
//
// Threads: the event calls run on the caller's thread; the payment observer's store work runs
// on the main thread (the store's own), its switches may come from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Store.h"
#include "platform/Value.h"

namespace ads {

class RZAnalytics {
public:
    using Str = std::optional<std::string>;
    using Bytes = std::optional<std::string>;

    static constexpr const char* kIAPPath = "/post-install-event/iap";
    static constexpr const char* kMiscRevenuePath = "/post-install-event/misc-revenue";
    static constexpr const char* kInGameEventPath = "/post-install-event/in-game-event";
    static constexpr const char* kGameScorePath = "/post-install-event/game-score";
    static constexpr const char* kCurrencyPath = "/post-install-event/in-game-currency";
    static constexpr const char* kLevelInfoPath = "/post-install-event/tracking";

    static constexpr const char* kNotStartedLog = "Post Install Tracker failed, session not started";
    static constexpr const char* kIAPInvalidLog = "IAP field invalid";
    static constexpr const char* kMiscRevenueInvalidLog = "Misc revenue event field invalid";
    static constexpr const char* kCustomEventInvalidLog = "Custom Event field invalid";
    static constexpr const char* kCurrencyInvalidLog = "Currency Balance field invalid";
    static constexpr const char* kLevelInfoInvalidLog = "Level info is invalid, invalid parameters";
    static constexpr const char* kSentLog = "PIA: Request Completed";
    static constexpr const char* kFailedLog = "Error:%s \n Tracking request failed, it will not be queued";
    static constexpr const char* kLevelInfoSentLog = "PIA: Tracking Request Completed";
    static constexpr const char* kLevelInfoFailedLog = "Error:%s \n PIA Tracking request failed";

    // Null (with the error line) until the client's session has started; made once it has.
    static RZAnalytics* shared();
    // Tests: forgets the instance.
    static void purgeSharedInstance();

    // The host's class calls: each checks that the client was started first.
    static void trackInAppPurchaseEvent(const Bytes& receipt, const std::optional<plat::Product>& product);
    static void trackInAppPurchaseEvent(const Bytes& receipt, const Str& title, const Str& description,
                                        std::optional<double> price, const Str& currency, const Str& productId);
    static void trackInAppPurchaseEventWithString(const Str& receipt, const Str& title, const Str& description,
                                                  std::optional<double> price, const Str& currency,
                                                  const Str& productId);
    static void trackLevelInfo(const Str& label, uint64_t eventField, uint64_t mainLevel, uint64_t subLevel,
                               const Str& description);
    static void trackLevelInfo(const Str& label, uint64_t eventField, uint64_t mainLevel, const Str& description);

    // Instance calls (through shared()).
    void trackMiscRevenueGeneratingEventOfType(int32_t type, double amount, const Str& currency, const Str& source);
    void trackCustomEventOfType(int32_t type, int64_t index, const Str& key);
    void trackCustomEventOfType(int32_t type, int64_t index) { trackCustomEventOfType(type, index, "default"); }
    void trackInGameScore(double score, int64_t index = 0);
    void trackPlayerCurrencyBalance(double balance, const Str& currency, int64_t index = 0);

    static Str miscRevenueGeneratingEventTypeToString(int32_t type);
    static Str customEventTypeToString(int32_t type);
    // Base64 without line breaks.
    static std::string encodeReceipt(const std::string& bytes);

private:
    RZAnalytics() = default;
    void sendTrackingRequest(const std::string& path, const plat::Value& event, const std::string& key);
    void trackPurchase(const Str& receipt, const Str& title, const Str& description, std::optional<double> price,
                       const Str& currency, const Str& productId);
};

// Reports the store's completed purchases while purchase tracking is on. Each purchased
// transaction is reported once, however often the store tells of it again.
class RZIAPPaymentObserver : public plat::PaymentTransactionObserver,
                             public std::enable_shared_from_this<RZIAPPaymentObserver> {
public:
    static constexpr const char* kCodeOnLog = "startTracking from code";
    static constexpr const char* kCodeOffLog = "stopTracking from code";
    static constexpr const char* kConfigOnLog = "startTracking from server config";
    static constexpr const char* kConfigOffLog = "stopTracking from server config";
    static constexpr const char* kOneProductLog = "RZIAPPaymentObserver: Expect to resolve one product per request";
    // The store's receipt, a resource of the application beside its product catalogue.
    static constexpr const char* kReceiptResource = "StoreReceipt";

    static RZIAPPaymentObserver& sharedPaymentObserver();
    static std::shared_ptr<RZIAPPaymentObserver> sharedPointer();
    // Tests: stops observing and forgets every decision, as a new process would.
    static void resetForTesting();

    void setCodePreference(bool on); // the host's decision, final
    void setConfigPreference(bool on);
    void startObservingTransactions();
    void stopObservingTransactions();
    bool observingTransactions() const { return observing_.load(); }
    bool codeSetValue() const { return codeSetValue_.load(); }

    void updatedTransactions(const std::vector<std::shared_ptr<plat::PaymentTransaction>>& transactions) override;
    void handleTransaction(const std::shared_ptr<plat::PaymentTransaction>& transaction);
    // Requestors waiting for the store's answer.
    static size_t pendingRequestors();
    // The receipt's bytes, nullopt when the application has none.
    static std::optional<std::string> storeReceipt();
    // Where the receipt is read from; nullopt: the bundle's resource.
    static void setReceiptPath(std::optional<std::string> path);

private:
    std::mutex mutex_;
    std::atomic<bool> observing_{false}, codeSetValue_{false};
    std::set<std::string> reported_; // main thread
};

} // namespace ads
