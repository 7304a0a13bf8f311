/*
 * Forwards template lookups, file copies and removals to the shared prefetcher, unless another
 * source has been installed through `setShared`. The forwarding methods keep no state of their
 * own, so the source can be swapped between calls without losing records.
 */
#include "ads/view/RZTemplateSource.h"

#include "ads/net/RZVideoPrefetcher.h"

namespace ads {
namespace {
std::shared_ptr<RZTemplateSource>& installedSource() {
    static std::shared_ptr<RZTemplateSource> source;
    return source;
}
} // namespace

// Makes the forwarding source when the slot is empty, both on first use and after a null was
// installed. Do not keep the reference across `setShared`, which may destroy the object.
RZTemplateSource& RZTemplateSource::shared() {
    auto& s = installedSource();
    if (!s)
        s = std::make_shared<RZTemplateSource>();
    return *s;
}

void RZTemplateSource::setShared(std::shared_ptr<RZTemplateSource> source) {
    installedSource() = std::move(source);
}

RZAdUnitData RZTemplateSource::createTemplateForAd(const std::string& templateID, const std::string& adId,
                                                   const plat::Value& data) {
    // The prefetcher may return no record; the caller then gets a default-constructed one instead
    // of a null.
    auto record = RZVideoPrefetcher::shared().createTemplateForAd(templateID, adId, data);
    return record ? *record : RZAdUnitData();
}
bool RZTemplateSource::isTemplateReady(const std::string& id) {
    return RZVideoPrefetcher::shared().isTemplateReady(id);
}
bool RZTemplateSource::isTemplateFailed(const std::string& id) {
    return RZVideoPrefetcher::shared().isTemplateFailed(id);
}
std::optional<std::string> RZTemplateSource::getTemplateHTML(const std::string& id) {
    return RZVideoPrefetcher::shared().getTemplateHTML(id);
}
std::string RZTemplateSource::getBaseURL() {
    return RZVideoPrefetcher::getBaseURL();
}
bool RZTemplateSource::copyTemplateFiles(const std::string& id, const std::string& path) {
    return RZVideoPrefetcher::shared().copyTemplateFiles(id, path);
}
void RZTemplateSource::removeAdTemplate(const RZAdUnitData& record) {
    RZVideoPrefetcher::shared().removeAdTemplate(record);
}

} // namespace ads
