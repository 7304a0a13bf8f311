#pragma once
// The URL session manager with a base URL, a request serializer and one method per HTTP verb:
// each verb resolves the URL string against the base URL, has the request serializer build
// the request, makes a data task (or a streamed upload for multipart POST), resumes it and maps
// its completion to the success or the failure block. Both blocks run on the completion queue
// (main by default); a request that cannot be built reaches only the failure block, with no
// task, and the verb returns null.
// Verbs may be called from any thread.
#include "ads/net/Roriziviva_NetHTTPRequestSerializer.h"
#include "ads/net/Roriziviva_NetURLSessionManager.h"

namespace ads {

class Roriziviva_NetHTTPResponseSerializer;

class Roriziviva_NetHTTPSessionManager : public Roriziviva_NetURLSessionManager {
public:
    using Success = std::function<void(const TaskPtr& task, const std::any& responseObject)>;
    using HeadSuccess = std::function<void(const TaskPtr& task)>;
    using Failure =
        std::function<void(const TaskPtr& task, const plat::Error& error)>; // task null: not built
    using BodyBlock = Roriziviva_NetHTTPRequestSerializer::ConstructingBodyBlock;

    static std::shared_ptr<Roriziviva_NetHTTPSessionManager> manager();
    // A base URL with a non-empty path gets a trailing "/", so relative strings resolve below it.
    explicit Roriziviva_NetHTTPSessionManager(
        std::optional<std::string> baseURL = std::nullopt,
        std::optional<plat::net::URLSessionConfiguration> configuration = std::nullopt);

    const std::optional<std::string>& baseURL() const { return baseURL_; }
    void setBaseURL(std::optional<std::string> url) { baseURL_ = std::move(url); }
    std::shared_ptr<Roriziviva_NetHTTPRequestSerializer> requestSerializer() const;
    void setRequestSerializer(std::shared_ptr<Roriziviva_NetHTTPRequestSerializer> serializer); // null raises
    // Only HTTP response serializers (or their subclasses) are taken; null raises.
    void setResponseSerializer(std::shared_ptr<NetURLResponseSerialization> serializer) override;

    TaskPtr GET(const std::string& URLString, const plat::Value* parameters, Success success,
                Failure failure);
    TaskPtr GET(const std::string& URLString, const plat::Value* parameters, ProgressBlock downloadProgress,
                Success success, Failure failure);
    TaskPtr HEAD(const std::string& URLString, const plat::Value* parameters, HeadSuccess success,
                 Failure failure);
    TaskPtr POST(const std::string& URLString, const plat::Value* parameters, Success success,
                 Failure failure);
    TaskPtr POST(const std::string& URLString, const plat::Value* parameters, ProgressBlock uploadProgress,
                 Success success, Failure failure);
    TaskPtr POST(const std::string& URLString, const plat::Value* parameters, BodyBlock block,
                 Success success, Failure failure);
    TaskPtr POST(const std::string& URLString, const plat::Value* parameters, BodyBlock block,
                 ProgressBlock uploadProgress, Success success, Failure failure);
    TaskPtr PUT(const std::string& URLString, const plat::Value* parameters, Success success,
                Failure failure);
    TaskPtr PATCH(const std::string& URLString, const plat::Value* parameters, Success success,
                  Failure failure);
    TaskPtr DELETE(const std::string& URLString, const plat::Value* parameters, Success success,
                   Failure failure);

    // The common step of the verbs: the task comes back not yet resumed, or null.
    TaskPtr dataTaskWithHTTPMethod(const std::string& method, const std::string& URLString,
                                   const plat::Value* parameters, ProgressBlock uploadProgress,
                                   ProgressBlock downloadProgress, Success success, Failure failure);

    // The URL string resolved against the base URL; nullopt when it is no URL.
    std::optional<std::string> resolve(const std::string& URLString) const;

    std::string description() const;
    // Same base URL and configuration, with copies of both serializers and the policy.
    std::shared_ptr<Roriziviva_NetURLSessionManager> copy() const override;
    plat::Value encodeWithCoder() const;
    // Entries missing from the archive keep the defaults.
    static std::shared_ptr<Roriziviva_NetHTTPSessionManager> initWithCoder(const plat::Value& archive);

private:
    CompletionHandler completionFor(std::shared_ptr<TaskPtr> task, Success success, Failure failure) const;
    void failLater(Failure failure, plat::Error error) const;
    std::optional<std::string> baseURL_;
    std::shared_ptr<Roriziviva_NetHTTPRequestSerializer> requestSerializer_;
};

} // namespace ads
