#pragma once
// What code in a watch extension calls: events and errors go to the extension's current watch
// session on its queue, and the identifiers the phone sends are handed to it. Every call
// outside a watch extension, or without "Reduvo Watch API Key" in the Info.plist, does nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace analytics {

class ReduvoWatch {
public:
    static std::optional<std::string> apiKey();
    static int32_t logWatchEvent(const std::optional<std::string>& name, const plat::Value* parameters = nullptr);
    // `exceptionText` is the "name: reason" of an exception or error; nullopt for none.
    static void logWatchError(const std::optional<std::string>& errorId, const std::optional<std::string>& message,
                              const std::optional<std::string>& exceptionText, bool isException = true);
    static void disableWatchConnectivity();
    static bool isReduvoUserInfo(const plat::Value& userInfo);
    // The extension's own watch delegate passes every dictionary it receives; true when the
    // identifiers were taken and stored.
    static bool reduvoUserInfo(const plat::Value& userInfo);
    // The report upload address, as the phone's facade sets it.
    static void setServerURL(const std::string& url);
    // Called once at start-up by any process that links the client: looks up the platform's
    // watch session (a platform without one says so once in the log and costs nothing more) and
    // sets up the bridge when running in a watch extension, unless the Info.plist disables it.
    static void load();
};

} // namespace analytics
