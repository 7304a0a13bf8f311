/*
 * Turns a verb call into a running task and routes its outcome to one of two blocks. The URL
 * string is resolved, the request serializer builds the request, the base manager makes the task,
 * and the verb resumes it last, once the completion handler's holder has been filled with that
 * task. When no request can be built, the failure is queued instead and no task exists. The rest
 * copies a manager or moves it to and from an archive, where the serializers are stored with
 * enough information to recreate the right class.
 */
#include "ads/net/Roriziviva_NetHTTPSessionManager.h"

#include <cstdio>

#include "ads/net/NetClient.h"
#include "ads/net/Roriziviva_NetCompoundResponseSerializer.h"
#include "ads/net/Roriziviva_NetJSONRequestSerializer.h"
#include "ads/net/Roriziviva_NetJSONResponseSerializer.h"
#include "ads/net/Roriziviva_NetSecurityPolicy.h"
#include "platform/DispatchQueue.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"

namespace ads {

namespace {

// Adds the slash that relative resolution needs: against a path of /v1 the string "items" would
// replace the last segment and give /items, while against /v1/ it gives /v1/items. A string that
// does not parse is returned as it came, and resolve later ignores it as a base.
std::optional<std::string> normalizedBaseURL(std::optional<std::string> url) {
    if (!url)
        return url;
    const std::optional<plat::net::URL> parsed = plat::net::URL::parse(*url);
    if (!parsed)
        return url;
    const std::string path = parsed->path();
    std::string absolute = parsed->absoluteString();
    // An empty path or a bare "/" has no last segment to lose, so it is left alone.
    if (!path.empty() && path != "/" && absolute.back() != '/') {
        // The slash goes at the end of the path, before any query or fragment.
        const size_t found = absolute.find_first_of("?#", absolute.find("://") + 3);
        // With no query or fragment the slash goes at the very end; otherwise a URL ending in
        // /v1?x=1 becomes one ending in /v1/?x=1.
        const size_t end = found == std::string::npos ? absolute.size() : found;
        absolute = absolute.substr(0, end) + '/' + absolute.substr(end);
    }
    return absolute;
}

// Gives the tag stored in the archive. The specific classes are tested first, and whatever matches
// neither is tagged "http". makeRequestSerializer maps the tags back, so a new kind has to be
// added to both functions.
std::string requestSerializerKind(const Roriziviva_NetHTTPRequestSerializer& s) {
    if (dynamic_cast<const Roriziviva_NetJSONRequestSerializer*>(&s))
        return "json";
    if (dynamic_cast<const Roriziviva_NetPropertyListRequestSerializer*>(&s))
        return "plist";
    return "http";
}

std::shared_ptr<Roriziviva_NetHTTPRequestSerializer> makeRequestSerializer(const std::string& kind) {
    if (kind == "json")
        return Roriziviva_NetJSONRequestSerializer::serializer();
    if (kind == "plist")
        return Roriziviva_NetPropertyListRequestSerializer::serializer();
    // An unknown tag falls back to the plain HTTP serializer instead of failing.
    return Roriziviva_NetHTTPRequestSerializer::serializer();
}

} // namespace

std::shared_ptr<Roriziviva_NetHTTPSessionManager> Roriziviva_NetHTTPSessionManager::manager() {
    return std::make_shared<Roriziviva_NetHTTPSessionManager>();
}

Roriziviva_NetHTTPSessionManager::Roriziviva_NetHTTPSessionManager(
    std::optional<std::string> baseURL, std::optional<plat::net::URLSessionConfiguration> configuration)
    : Roriziviva_NetURLSessionManager(std::move(configuration)),
      baseURL_(normalizedBaseURL(std::move(baseURL))),
      requestSerializer_(Roriziviva_NetHTTPRequestSerializer::serializer()) {
    // Calls the base setter by its qualified name, which goes past the checks of the override
    // below; the JSON serializer made here does not need them.
    Roriziviva_NetURLSessionManager::setResponseSerializer(
        Roriziviva_NetJSONResponseSerializer::serializer());
}

std::shared_ptr<Roriziviva_NetHTTPRequestSerializer>
Roriziviva_NetHTTPSessionManager::requestSerializer() const {
    return requestSerializer_;
}

void Roriziviva_NetHTTPSessionManager::setRequestSerializer(
    std::shared_ptr<Roriziviva_NetHTTPRequestSerializer> requestSerializer) {
    RZNetParameterAssert(requestSerializer);
    requestSerializer_ = std::move(requestSerializer);
}

void Roriziviva_NetHTTPSessionManager::setResponseSerializer(
    std::shared_ptr<NetURLResponseSerialization> responseSerializer) {
    RZNetParameterAssert(responseSerializer);
    // The parameter type admits any implementation of the protocol, so the narrower requirement
    // can be tested only at run time. The cast result is used for nothing else.
    RZNetParameterAssert(dynamic_cast<Roriziviva_NetHTTPResponseSerializer*>(responseSerializer.get()));
    Roriziviva_NetURLSessionManager::setResponseSerializer(std::move(responseSerializer));
}

// With a usable base the string is resolved against it, and a failure there is final. The string
// is parsed on its own only when there is no base or the base itself does not parse.
std::optional<std::string> Roriziviva_NetHTTPSessionManager::resolve(const std::string& URLString) const {
    if (baseURL_) {
        if (const std::optional<plat::net::URL> base = plat::net::URL::parse(*baseURL_)) {
            if (const std::optional<plat::net::URL> url = plat::net::URL::resolve(URLString, *base))
                return url->absoluteString();
            return std::nullopt;
        }
    }
    if (const std::optional<plat::net::URL> url = plat::net::URL::parse(URLString))
        return url->absoluteString();
    return std::nullopt;
}

// Queues the failure block instead of calling it inline, so a caller gets it asynchronously here
// too, just as for a task that fails later. Without a block nothing is queued.
void Roriziviva_NetHTTPSessionManager::failLater(Failure failure, plat::Error error) const {
    if (!failure)
        return;
    // No completion queue set means the main queue, the same default the header states for
    // finished tasks.
    const std::shared_ptr<plat::DispatchQueue> queue = completionQueue();
    (queue ? *queue : plat::DispatchQueue::main())
        .async([failure = std::move(failure), error = std::move(error)] { failure(nullptr, error); });
}

// Builds the single handler the base manager calls and splits it into success and failure. The
// handler has to exist before the task it reports, so it receives a shared holder that the caller
// fills once the task has been made. It is meant to run once: the first run empties the holder,
// and a second would pass a null task.
Roriziviva_NetURLSessionManager::CompletionHandler
Roriziviva_NetHTTPSessionManager::completionFor(std::shared_ptr<TaskPtr> task, Success success,
                                                Failure failure) const {
    return [task, success = std::move(success),
            failure = std::move(failure)](std::shared_ptr<const plat::net::URLResponse>,
                                          const std::any& object, const std::optional<plat::Error>& error) {
        // The holder is filled before the task can run; dropping it here ends the cycle
        // task -> delegate -> handler -> task.
        const TaskPtr t = std::move(*task);
        // An error wins even when an object was decoded with it, as can happen for a refused
        // status with a readable body; the failure block gets only the error and the object is
        // dropped.
        if (error) {
            if (failure)
                failure(t, *error);
        } else if (success) {
            success(t, object);
        }
    };
}

Roriziviva_NetURLSessionManager::TaskPtr Roriziviva_NetHTTPSessionManager::dataTaskWithHTTPMethod(
    const std::string& method, const std::string& URLString, const plat::Value* parameters,
    ProgressBlock uploadProgress, ProgressBlock downloadProgress, Success success, Failure failure) {
    const std::optional<std::string> url = resolve(URLString);
    RZNetParameterAssert(url);
    plat::Error error;
    std::optional<plat::net::URLRequest> request =
        requestSerializer_->requestWithMethod(method, *url, parameters, &error);
    // Either sign counts as failure: no request, or an error whose domain has been filled in. An
    // empty domain stands for "no error" here.
    if (!request || !error.domain.empty()) {
        failLater(std::move(failure), std::move(error));
        return nullptr;
    }
    // The handler shares this holder, which must be filled before the task is resumed; otherwise a
    // quick completion could find it empty and hand the block a null task. That is why the task is
    // returned without being resumed and the verbs do it afterwards.
    auto holder = std::make_shared<TaskPtr>();
    TaskPtr task = dataTaskWithRequest(*request, std::move(uploadProgress), std::move(downloadProgress),
                                       completionFor(holder, std::move(success), std::move(failure)));
    *holder = task;
    return task;
}

Roriziviva_NetURLSessionManager::TaskPtr Roriziviva_NetHTTPSessionManager::GET(const std::string& URLString,
                                                                               const plat::Value* parameters,
                                                                               Success success,
                                                                               Failure failure) {
    return GET(URLString, parameters, nullptr, std::move(success), std::move(failure));
}

Roriziviva_NetURLSessionManager::TaskPtr
Roriziviva_NetHTTPSessionManager::GET(const std::string& URLString, const plat::Value* parameters,
                                      ProgressBlock downloadProgress, Success success, Failure failure) {
    TaskPtr task = dataTaskWithHTTPMethod("GET", URLString, parameters, nullptr, std::move(downloadProgress),
                                          std::move(success), std::move(failure));
    // The task is null when the request could not be built; the failure block has already been
    // queued by then.
    if (task)
        task->resume();
    return task;
}

Roriziviva_NetURLSessionManager::TaskPtr Roriziviva_NetHTTPSessionManager::HEAD(const std::string& URLString,
                                                                                const plat::Value* parameters,
                                                                                HeadSuccess success,
                                                                                Failure failure) {
    Success wrapped;
    // Wrapped only when there is a block, so that an empty one stays empty and completionFor skips
    // it. Wrapping regardless would make a non-empty function that throws when it calls the empty
    // one inside.
    if (success)
        wrapped = [success = std::move(success)](const TaskPtr& task, const std::any&) { success(task); };
    TaskPtr task = dataTaskWithHTTPMethod("HEAD", URLString, parameters, nullptr, nullptr, std::move(wrapped),
                                          std::move(failure));
    if (task)
        task->resume();
    return task;
}

Roriziviva_NetURLSessionManager::TaskPtr Roriziviva_NetHTTPSessionManager::POST(const std::string& URLString,
                                                                                const plat::Value* parameters,
                                                                                Success success,
                                                                                Failure failure) {
    // The empty ProgressBlock is spelled out because a bare nullptr would fit the overload taking
    // a BodyBlock equally well, and the call would be ambiguous.
    return POST(URLString, parameters, ProgressBlock(), std::move(success), std::move(failure));
}

Roriziviva_NetURLSessionManager::TaskPtr
Roriziviva_NetHTTPSessionManager::POST(const std::string& URLString, const plat::Value* parameters,
                                       ProgressBlock uploadProgress, Success success, Failure failure) {
    TaskPtr task = dataTaskWithHTTPMethod("POST", URLString, parameters, std::move(uploadProgress), nullptr,
                                          std::move(success), std::move(failure));
    if (task)
        task->resume();
    return task;
}

Roriziviva_NetURLSessionManager::TaskPtr
Roriziviva_NetHTTPSessionManager::POST(const std::string& URLString, const plat::Value* parameters,
                                       BodyBlock block, Success success, Failure failure) {
    return POST(URLString, parameters, std::move(block), nullptr, std::move(success), std::move(failure));
}

// Does the work of dataTaskWithHTTPMethod itself, because the body comes from `block` through the
// multipart builder and the task is a streamed upload instead of a data task. The order of steps
// is the same: build, make the holder, make the task, fill the holder, resume.
Roriziviva_NetURLSessionManager::TaskPtr
Roriziviva_NetHTTPSessionManager::POST(const std::string& URLString, const plat::Value* parameters,
                                       BodyBlock block, ProgressBlock uploadProgress, Success success,
                                       Failure failure) {
    const std::optional<std::string> url = resolve(URLString);
    RZNetParameterAssert(url);
    plat::Error error;
    std::optional<plat::net::URLRequest> request =
        requestSerializer_->multipartFormRequestWithMethod("POST", *url, parameters, block, &error);
    // The same test as in dataTaskWithHTTPMethod: on failure the block is queued and no upload is
    // made.
    if (!request || !error.domain.empty()) {
        failLater(std::move(failure), std::move(error));
        return nullptr;
    }
    auto holder = std::make_shared<TaskPtr>();
    TaskPtr task = uploadTaskWithStreamedRequest(
        *request, std::move(uploadProgress), completionFor(holder, std::move(success), std::move(failure)));
    *holder = task;
    if (task)
        task->resume();
    return task;
}

Roriziviva_NetURLSessionManager::TaskPtr Roriziviva_NetHTTPSessionManager::PUT(const std::string& URLString,
                                                                               const plat::Value* parameters,
                                                                               Success success,
                                                                               Failure failure) {
    TaskPtr task = dataTaskWithHTTPMethod("PUT", URLString, parameters, nullptr, nullptr, std::move(success),
                                          std::move(failure));
    if (task)
        task->resume();
    return task;
}

Roriziviva_NetURLSessionManager::TaskPtr
Roriziviva_NetHTTPSessionManager::PATCH(const std::string& URLString, const plat::Value* parameters,
                                        Success success, Failure failure) {
    TaskPtr task = dataTaskWithHTTPMethod("PATCH", URLString, parameters, nullptr, nullptr,
                                          std::move(success), std::move(failure));
    if (task)
        task->resume();
    return task;
}

Roriziviva_NetURLSessionManager::TaskPtr
Roriziviva_NetHTTPSessionManager::DELETE(const std::string& URLString, const plat::Value* parameters,
                                         Success success, Failure failure) {
    TaskPtr task = dataTaskWithHTTPMethod("DELETE", URLString, parameters, nullptr, nullptr,
                                          std::move(success), std::move(failure));
    if (task)
        task->resume();
    return task;
}

std::string Roriziviva_NetHTTPSessionManager::description() const {
    char text[512];
    // snprintf cuts the text at 511 characters and still terminates it, so a very long base URL
    // can push the pointers after it out of the result.
    std::snprintf(text, sizeof text,
                  "<Roriziviva_NetHTTPSessionManager: %p, baseURL: %s, session: %p, operationQueue: %p>",
                  static_cast<const void*>(this), baseURL_ ? baseURL_->c_str() : "(null)",
                  static_cast<const void*>(session().get()),
                  static_cast<const void*>(operationQueue().get()));
    return text;
}

// The serializers and the policy are copied instead of shared, so reconfiguring one manager does
// not reach the other. The completion queue is not carried over here.
std::shared_ptr<Roriziviva_NetURLSessionManager> Roriziviva_NetHTTPSessionManager::copy() const {
    auto copy = std::make_shared<Roriziviva_NetHTTPSessionManager>(baseURL_, session()->configuration());
    copy->setRequestSerializer(requestSerializer_->copy());
    copy->setResponseSerializer(responseSerializer()->copy());
    // Without a policy the setter is not called, and the new manager keeps the one it was
    // constructed with.
    if (const auto policy = securityPolicy())
        copy->setSecurityPolicy(policy->copy());
    return copy;
}

plat::Value Roriziviva_NetHTTPSessionManager::encodeWithCoder() const {
    // The base archive comes first because the entries below are added to it.
    plat::Value archive = Roriziviva_NetURLSessionManager::encodeWithCoder();
    if (baseURL_)
        archive["baseURL"] = *baseURL_;
    // The kind is stored beside the serializer's own archive because that archive is read into an
    // existing object: the reader has to know which class to create first.
    archive["requestSerializer"] = {{"kind", requestSerializerKind(*requestSerializer_)},
                                    {"archive", requestSerializer_->encodeWithCoder()}};
    // The compound serializer knows every kind of response serializer by its archive.
    archive["responseSerializer"] =
        Roriziviva_NetCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
            {responseSerializer()})
            ->encodeWithCoder()["responseSerializers"];
    if (const auto policy = securityPolicy())
        archive["securityPolicy"] = policy->encodeWithCoder();
    return archive;
}

// Rebuilds a manager by constructing one and then replacing its defaults with what the archive
// holds. A value that is not an object gives a plain default manager.
std::shared_ptr<Roriziviva_NetHTTPSessionManager>
Roriziviva_NetHTTPSessionManager::initWithCoder(const plat::Value& archive) {
    if (!archive.is_object())
        return std::make_shared<Roriziviva_NetHTTPSessionManager>();
    std::optional<std::string> baseURL;
    if (const auto it = archive.find("baseURL"); it != archive.end() && it->is_string())
        baseURL = it->get<std::string>();
    // Read before the manager is made, since the configuration can be given only to the
    // constructor here.
    std::optional<plat::net::URLSessionConfiguration> configuration;
    if (const auto it = archive.find("sessionConfiguration"); it != archive.end())
        configuration = decodeConfiguration(*it);
    auto manager = std::make_shared<Roriziviva_NetHTTPSessionManager>(baseURL, configuration);
    if (const auto it = archive.find("requestSerializer");
        it != archive.end() && it->is_object() && it->contains("kind") && (*it)["kind"].is_string()) {
        // The serializer is created from its kind, then filled from its archive, and only then
        // handed to the manager. Without an archive entry it keeps its own defaults.
        auto serializer = makeRequestSerializer((*it)["kind"].get<std::string>());
        if (it->contains("archive"))
            serializer->initWithCoder((*it)["archive"]);
        manager->setRequestSerializer(std::move(serializer));
    }
    if (const auto it = archive.find("responseSerializer"); it != archive.end() && it->is_array()) {
        // Reverses the wrapping done in encodeWithCoder: the stored array goes back under the
        // compound serializer's key, and that class recreates the element.
        Roriziviva_NetCompoundResponseSerializer reader;
        reader.initWithCoder(plat::Value{{"responseSerializers", *it}});
        // Exactly one serializer was written, so any other number read back means the entry is not
        // usable and the JSON default stays.
        if (reader.responseSerializers().size() == 1)
            manager->setResponseSerializer(reader.responseSerializers().front());
    }
    if (const auto it = archive.find("securityPolicy"); it != archive.end())
        manager->setSecurityPolicy(Roriziviva_NetSecurityPolicy::initWithCoder(*it));
    return manager;
}

} // namespace ads
