#pragma once
// Where the web ad view gets its template: the prefetch cache's template records, HTML and files.
// The default forwards to the shared prefetcher; tests and tools install their own. Main thread.
#include <memory>
#include <optional>
#include <string>

#include "ads/net/RZAdUnitData.h"
#include "platform/Value.h"

namespace ads {

class RZTemplateSource {
public:
    virtual ~RZTemplateSource() = default;
    static RZTemplateSource& shared();
    static void setShared(std::shared_ptr<RZTemplateSource> source); // null: the prefetcher

    virtual RZAdUnitData createTemplateForAd(const std::string& templateID, const std::string& adId,
                                             const plat::Value& data);
    virtual bool isTemplateReady(const std::string& id);
    virtual bool isTemplateFailed(const std::string& id);
    virtual std::optional<std::string> getTemplateHTML(const std::string& id);
    virtual std::string getBaseURL();
    virtual bool copyTemplateFiles(const std::string& id, const std::string& path);
    virtual void removeAdTemplate(const RZAdUnitData& record);
};

} // namespace ads
