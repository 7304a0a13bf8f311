/*
 * Builds template records and fills a template's page with an ad's values. A record from a listing
 * gets a path on disk, while a clone copies the stored template's files and values but gets no
 * path, and that difference decides whether ageing touches the disk. The injection values serve
 * twice: as the reward's amount and currency, and as replacements in the page. A page is handed
 * back only if no opening "{{" remains after the replacements.
 */
#include "ads/net/RZAdUnitData.h"

#include "ads/net/RZAdUnitFileData.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "platform/Clock.h"

namespace ads {

// An entry without a string "template" still gives a record, with an empty ID.
RZAdUnitData RZAdUnitData::initWithResponse(const plat::Value& entry) {
    RZAdUnitData data;
    if (entry.is_object() && entry.contains("template") && entry["template"].is_string())
        data.ID = entry["template"].get<std::string>();
    data.fullPath = RZVideoPrefetcher::cacheFolder("templates") + "/" + data.ID;
    data.lastModified = plat::Clock::wallTime();
    return data;
}

// State, path and HTML file name are not copied, so a clone starts as NotReady with no page
// chosen. A null template gives the same clone with default values, such as the currency "none".
RZAdUnitData RZAdUnitData::initWithTemplate(const RZAdUnitData* stored) {
    RZAdUnitData data;
    if (stored) {
        data.fileIDs = stored->fileIDs;
        data.injectionData = stored->injectionData;
        data.metaData = stored->metaData;
        data.rewardAmount = stored->rewardAmount;
        data.rewardCurrency = stored->rewardCurrency;
    }
    data.ID = "clone";
    data.lastModified = plat::Clock::wallTime();
    return data;
}

void RZAdUnitData::setHTML(const std::string& name) {
    RZLogInfo("setting html for %s to %s", RZLog::escapedExcerpt(ID).c_str(),
              RZLog::escapedExcerpt(name).c_str());
    htmlFilename = name;
}

void RZAdUnitData::setPropertiesFromInjection() {
    const auto amount = injectionData.find("{% reward_amount %}");
    // Reset before reading, so a missing or non-numeric amount gives 0; the currency below instead
    // keeps its earlier value when none is injected.
    rewardAmount = 0;
    if (amount != injectionData.end()) {
        if (amount->is_number())
            rewardAmount = amount->get<long long>();
        else if (amount->is_string())
            rewardAmount = std::strtoll(amount->get<std::string>().c_str(), nullptr, 10);
    }
    const auto currency = injectionData.find("{% reward_currency %}");
    if (currency != injectionData.end() && currency->is_string())
        rewardCurrency = currency->get<std::string>();
}

// A clone returns before its date changes, so it keeps the time it was created.
void RZAdUnitData::setAgeToNow() {
    if (!fullPath)
        return;
    lastModified = plat::Clock::wallTime();
    RZSetModificationDate(*fullPath, lastModified);
}

// Keys are applied one after another to the same text, so a value put in by one key can itself be
// changed by a later key.
std::string RZAdUnitData::injectHtml(const std::string& input) const {
    RZLogVerbose("inject variables into HTML for %s", RZLog::escapedExcerpt(ID).c_str());
    std::string html = input;
    for (const auto& [key, value] : injectionData.items()) {
        // An empty key would match at every position and the loop below would never end. A value
        // that is not a string is passed over, which leaves its placeholder in the page.
        if (key.empty() || !value.is_string())
            continue;
        const std::string replacement = value.get<std::string>();
        RZLogVerbose("replacing %s with %s from template", RZLog::escapedExcerpt(key).c_str(),
                     RZLog::escapedExcerpt(replacement).c_str());
        // The search resumes behind the inserted text, so a value containing its own key is not
        // expanded again: with "a" replaced by "aa", the next search starts two characters on.
        for (size_t at = html.find(key); at != std::string::npos;
             at = html.find(key, at + replacement.size())) {
            html.replace(at, key.size(), replacement);
        }
    }
    size_t b = html.find("{{");
    if (b == std::string::npos)
        return html;
    const size_t length = html.size();
    auto tracker = RZVideoPrefetcher::context();
    while (b != std::string::npos) {
        // The page's last character is never searched for the end.
        const size_t searchEnd = length - 1;
        const size_t d = b < searchEnd ? html.substr(0, searchEnd).find("}}", b) : std::string::npos;
        if (d == std::string::npos) {
            tracker->track("injection", {{"event", "missing end"}, {"meta", metaData}, {"adUnit", ID}});
            RZLogWarn("Webview couldn't find the end of the key");
            break;
        }
        // Both brace pairs are included: for "{{x}}" at b = 0 the end is found at d = 3, and the
        // length is 3 + 2 - 0 = 5.
        const std::string placeholder = html.substr(b, d + 2 - b);
        RZLogInfo("Webview is missing mustache parameter: %s", RZLog::escapedExcerpt(placeholder).c_str());
        tracker->track(
            "injection",
            {{"event", "missing param"}, {"data", placeholder}, {"meta", metaData}, {"adUnit", ID}});
        b = d + 1 < searchEnd ? html.substr(0, searchEnd).find("{{", d + 1) : std::string::npos;
    }
    RZLogInfo("Missing mustache parameters");
    return {};
}

} // namespace ads
