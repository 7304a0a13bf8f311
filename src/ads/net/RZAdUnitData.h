#pragma once
// A web template record: a stored template (from a listing, kept as a property list in the
// "templates" folder) or a per-ad clone carrying the ad's own values and files. It lists the
// keys of its files, the placeholder texts to substitute into the page and the metadata sent
// with tracking events. Guarded by the prefetcher.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace ads {

class RZAdUnitData {
public:
    enum State : uint64_t { NotReady = 0, Ready = 1, Unconfirmed = 3 };

    static RZAdUnitData initWithResponse(const plat::Value& entry);
    static RZAdUnitData initWithTemplate(const RZAdUnitData* stored);

    void setHTML(const std::string& name);
    void setPropertiesFromInjection();
    void setAgeToNow(); // stored templates only: also dates the property list
    // The page with every injection key replaced; "" when a "{{...}}" is left (each tracked).
    std::string injectHtml(const std::string& html) const;

    std::string ID;
    std::optional<std::string> fullPath; // present only for a stored template
    std::vector<std::string> fileIDs;
    uint64_t state = NotReady;
    double lastModified = 0;
    std::optional<std::string> htmlFilename;
    plat::Value injectionData = plat::Value::object();
    plat::Value metaData = plat::Value::object();
    long long rewardAmount = 0;
    std::string rewardCurrency = "none";
};

} // namespace ads
