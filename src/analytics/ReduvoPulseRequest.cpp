#include "analytics/ReduvoPulseRequest.h"

#include <avro.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "analytics/PulseSchemas.h"
#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoImpl.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoPulseEventController.h"
#include "analytics/ReduvoPulseResponse.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "analytics/upload/ReduvoHttpAsyncTask.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"

namespace analytics {

namespace {

// The parsed schema and its value class, made once and kept for the process.
struct RequestSchema {
    avro_schema_t schema = nullptr;
    avro_value_iface_t* iface = nullptr;
};

const RequestSchema* requestSchema() {
    static RequestSchema made;
    static std::once_flag once;
    std::call_once(once, [] {
        const char* text = configRequestSchemaJson();
        if (avro_schema_from_json_length(text, std::strlen(text), &made.schema)) {
            made.schema = nullptr;
            ReduvoUtil::log(2, "Unable to parse pulse request schema");
            return;
        }
        made.iface = avro_generic_class_from_schema(made.schema);
        ReduvoUtil::log(2, "Successfully parsed pulse request schema");
    });
    return made.iface ? &made : nullptr;
}

struct Builder {
    avro_value_t* record;
    bool ok = true;
    avro_value_t field(avro_value_t* parent, const char* name) {
        avro_value_t v{};
        if (ok && avro_value_get_by_name(parent, name, &v, nullptr))
            ok = false;
        return v;
    }
    void string(avro_value_t* parent, const char* name, const std::string& text) {
        avro_value_t v = field(parent, name);
        if (ok && avro_value_set_string_len(&v, text.c_str(), text.size() + 1))
            ok = false;
    }
    void integer(avro_value_t* parent, const char* name, int32_t n) {
        avro_value_t v = field(parent, name);
        if (ok && avro_value_set_int(&v, n))
            ok = false;
    }
    // Selects `index` of the union field and answers the branch value.
    avro_value_t branch(avro_value_t* parent, const char* name, int index) {
        avro_value_t u = field(parent, name), b{};
        if (ok && avro_value_set_branch(&u, index, &b))
            ok = false;
        return b;
    }
};

plat::DispatchQueue& accessQueue() {
    static plat::DispatchQueue queue("net.reduvo.agent.ReduvoPulseRequest");
    return queue;
}

// The install events an answer set off: clean-up waits for them, since one can ask for a
// configuration of its own. Never destroyed: a worker may still leave it at exit.
plat::DispatchGroup& installEvents() {
    static auto* group = new plat::DispatchGroup;
    return *group;
}

std::mutex gTasksMutex;
std::vector<std::shared_ptr<IReduvoHttpAsyncTask>> gRunningTasks;

void unregisterTask(const IReduvoHttpAsyncTask& task) {
    std::lock_guard lock(gTasksMutex);
    std::erase_if(gRunningTasks, [&](const auto& t) { return t.get() == &task; });
}

struct RequestOutcome : ReduvoHttpAsyncTaskDelegate {
    void requestSuccessful(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse& response) override {
        unregisterTask(task);
        if (!response.isSuccess()) {
            ReduvoUtil::log(2, "pulseRequst: bad response from server");
        } else if (response.body() && !response.body()->empty()) {
            ReduvoUtil::log(2, "This is a pulse response of len %lu",
                            static_cast<unsigned long>(response.body()->size()));
            ReduvoUtil::guarded([&] { ReduvoPulseRequest::applyResponse(*response.body()); });
        }
        // Only once the answer is stored: a request asked for in between would find neither a
        // request under way nor settings, and ask the service a second time.
        ReduvoGlobalVariableStorage::sharedInstance()->pulseRequestPending = false;
    }
    void requestDidFail(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse& response) override {
        ReduvoUtil::log(2, "pulseRequest: Could not connect to server: %s",
                        response.error() ? response.error()->localizedDescription().c_str()
                                         : std::to_string(response.statusCode()).c_str());
        ReduvoGlobalVariableStorage::sharedInstance()->pulseRequestPending = false;
        unregisterTask(task);
    }
    void requestDidCancel(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse&) override {
        ReduvoGlobalVariableStorage::sharedInstance()->pulseRequestPending = false;
        unregisterTask(task);
        ReduvoUtil::log(2, "pulseRequst: Request was cancelled");
    }
};

// The current session's start and end (its start while it has none), read on the session queue.
std::optional<std::pair<double, double>> currentSessionTimes() {
    std::optional<std::pair<double, double>> out;
    ReduvoImpl::instance()->withSession([&](ReduvoSession* session) {
        if (session)
            out.emplace(session->startTime(), session->endTime().value_or(session->startTime()));
    });
    return out;
}

void sendPulseRequest() {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    if (store->pulseRequestPending)
        return;
    const auto fields = ReduvoPulseRequest::currentFields();
    const auto body = ReduvoPulseRequest::encode(fields);
    if (!body)
        return;
    store->pulseRequestPending = true;
    // The configuration asked for now answers this tracking setting: only a later change of it
    // makes the answer stale.
    store->setLastAdTrackingEnabledSetting(!fields.limitAdTracking);
    ReduvoUtil::log(2, "Sending pulse Request of size %lu....", static_cast<unsigned long>(body->size()));
    ReduvoHeaderFields headers;
    for (const auto& [name, value] : ReduvoPulseRequest::headersForBody(*body))
        headers[name] = value;
    auto task =
        ReduvoHttpAsyncTask::taskClass()->sendMethod("POST", ReduvoNetworkUtil::pulseServerUrl(), *body,
                                                     headers, std::make_shared<RequestOutcome>(), false);
    if (!task) {
        ReduvoUtil::log(2, "pulseRequest: Could not connect to server: %s",
                        "the configuration URL does not parse");
        store->pulseRequestPending = false;
        return;
    }
    task->setTag(ReduvoPulseRequest::kTaskTag);
    {
        std::lock_guard lock(gTasksMutex);
        gRunningTasks.push_back(task);
    }
    task->startInRunLoop();
}

} // namespace

void ReduvoPulseRequest::makePulseRequest() {
    // Recorded as it is asked for, not when the queue gets to it: the session start checks the
    // setting right after asking, and a check that raced the queue took it for changed, asked a
    // second time and dropped an answer that had arrived meanwhile.
    ReduvoGlobalVariableStorage::sharedInstance()->setLastAdTrackingEnabledSetting(
        ReduvoUtil::isAdTrackingEnabled());
    accessQueue().async([] { ReduvoUtil::guarded(sendPulseRequest); });
}

void ReduvoPulseRequest::cleanUp() {
    installEvents().wait();
    accessQueue().sync([] {});
    std::vector<std::shared_ptr<IReduvoHttpAsyncTask>> running;
    {
        std::lock_guard lock(gTasksMutex);
        running.swap(gRunningTasks);
    }
    for (const auto& task : running)
        task->cancelTask();
    // A cancelled request reports nothing further: without this the next one could never start.
    if (!running.empty())
        ReduvoGlobalVariableStorage::sharedInstance()->pulseRequestPending = false;
}

void ReduvoPulseRequest::applyResponse(const std::string& body) {
    ReduvoPulseResponse parser;
    const auto settings =
        parser.parsePulseResponse(body, ReduvoProtocolData::milliseconds(plat::Clock::wallTime()));
    if (!settings)
        return; // nothing stored changes, and the install event waits for an answer that decodes
    ReduvoPulseSettings::store(settings);
    ReduvoGlobalPersistentManager::sharedInstance()->save(ReduvoGlobalPersistentManager::Map::Globals);
    // Events that came while the stored configuration could not be read are matched now.
    if (const auto controller = ReduvoPulseEventController::existingInstance())
        controller->stageHeld();
    installIfNotDone();
}

void ReduvoPulseRequest::installIfNotDone() {
    // "Install done" is only known from a globals file that could be read: one that cannot be read
    // just now leaves the install for a start that can tell. Nor is it reported before the
    // install's first start is kept: one made later would ask for the install again.
    if (!ReduvoGlobalVariableStorage::sharedInstance()->installFirstStartKept ||
        !ReduvoGlobalPersistentManager::sharedInstance()->ensureLoaded(
            ReduvoGlobalPersistentManager::Map::Globals) ||
        !ReduvoPulseSettings::stored() ||
        ReduvoGlobalVariableStorage::sharedInstance()->appInstallProcessDone())
        return;
    plat::DispatchQueue::global().async(installEvents(), [] {
        ReduvoUtil::guarded([] {
            // One install block at a time: the global queue runs several at once (an answer and
            // the first start's keeping both ask), and each would stage the install before any
            // noted it done. Only these blocks take the lock.
            static std::mutex installing;
            std::lock_guard lock(installing);
            auto store = ReduvoGlobalVariableStorage::sharedInstance();
            if (!store->installFirstStartKept || store->appInstallProcessDone())
                return;
            const double now = plat::Clock::wallTime();
            plat::Value params{{ReduvoPulseEventController::kSessionStartKey, plat::makeDate(now)},
                               {ReduvoPulseEventController::kSessionEndKey, plat::makeDate(now)}};
            if (const auto current = currentSessionTimes()) {
                params[ReduvoPulseEventController::kSessionStartKey] = plat::makeDate(current->first);
                params[ReduvoPulseEventController::kSessionEndKey] = plat::makeDate(current->second);
            }
            // "Install done" is saved right after the install's callbacks are staged and before this
            // fires them: a stop in between finds the install invocation held (and notes the
            // install done), a stop after the save finds it done; neither stages it again, so the
            // partner hears of the install once.
            auto controller = ReduvoPulseEventController::sharedInstance();
            if (!ReduvoPulseCallbackReportManager::sharedInstance()->holdsInstall() &&
                !controller->processEvent(ReduvoPulseEventController::pulseEventEnumToString(
                                              ReduvoPulseEventController::kAppInstall),
                                          params, false)) {
                // Staged in memory only: done is noted once a write holds the install.
                ReduvoUtil::log(
                    1, "ReduvoPulseRequest: the install's callbacks could not be stored; the install "
                       "is not noted done");
                return;
            }
            store->setAppInstallProcessDone(true);
            if (!ReduvoGlobalPersistentManager::sharedInstance()->saveSync(
                    ReduvoGlobalPersistentManager::Map::Globals))
                ReduvoUtil::log(
                    1, "ReduvoPulseRequest: the install could not be noted as done; it is noted at the "
                       "next save or start");
            controller->fireAllConfigUrls();
        });
    });
}

ReduvoPulseRequest::Fields ReduvoPulseRequest::currentFields() {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    Fields f;
    f.projectKey = store->apiKey().value_or("");
    f.bundleId = plat::Bundle::mainBundle().bundleIdentifier();
    f.appVersion = store->appVersion().value_or("");
    f.sdkVersion = std::stoi(ReduvoSession::getAgentVersion());
    f.platform = ReduvoiOSUtil::isIPad() ? 8 : 2;
    f.platformVersion = plat::Device::systemVersion();
    f.limitAdTracking = !ReduvoUtil::isAdTrackingEnabled();
    f.hwMachine = ReduvoiOSUtil::devicePlatform();
    f.advertisingId = ReduvoUtil::getReduvoId();
    f.vendorId = ReduvoiOSUtil::getIdentifierForVendor();
    if (const auto where = store->location()) {
        f.latitude = where->latitude;
        f.longitude = where->longitude;
        f.accuracy = static_cast<float>(where->horizontalAccuracy);
    }
    f.publisherUserId = store->userID();
    return f;
}

std::optional<std::string> ReduvoPulseRequest::encode(const Fields& f) {
    if (!f.vendorId) {
        ReduvoUtil::log(2, "IDFV is nil %s", "");
        return std::nullopt;
    }
    const RequestSchema* rs = requestSchema();
    if (!rs)
        return std::nullopt;
    avro_value_t record;
    if (avro_generic_value_new(rs->iface, &record))
        return std::nullopt;
    Builder b{&record};
    b.string(&record, "project_key", f.projectKey);
    b.string(&record, "bundle_id", f.bundleId);
    b.string(&record, "app_version", f.appVersion);
    b.integer(&record, "sdk_version", f.sdkVersion);
    b.integer(&record, "platform", f.platform);
    b.string(&record, "platform_version", f.platformVersion);
    avro_value_t limit = b.field(&record, "limit_ad_tracking");
    if (b.ok && avro_value_set_boolean(&limit, f.limitAdTracking))
        b.ok = false;
    avro_value_t tags = b.branch(&record, "device_tags", 0);
    b.string(&tags, "hw_machine", f.hwMachine);
    if (!b.ok)
        ReduvoUtil::log(2, "Unable to create Ios Tags datum structure: %s", avro_strerror());
    avro_value_t ids = b.field(&record, "device_ids");
    auto addId = [&](int32_t type, const std::string& id) {
        avro_value_t item{};
        if (b.ok && avro_value_append(&ids, &item, nullptr))
            b.ok = false;
        b.integer(&item, "type", type);
        avro_value_t bytes = b.field(&item, "id");
        if (b.ok && avro_value_set_bytes(&bytes, const_cast<char*>(id.data()), id.size()))
            b.ok = false;
    };
    if (f.advertisingId)
        addId(kDeviceIdAdvertising, *f.advertisingId);
    addId(kDeviceIdVendor, *f.vendorId);
    avro_value_t geo = b.branch(&record, "geo", 1);
    avro_value_t lat = b.field(&geo, "latitude"), lon = b.field(&geo, "longitude"),
                 acc = b.field(&geo, "accuracy");
    if (b.ok && (avro_value_set_double(&lat, f.latitude) || avro_value_set_double(&lon, f.longitude) ||
                 avro_value_set_float(&acc, f.accuracy)))
        b.ok = false;
    if (f.publisherUserId) {
        avro_value_t user = b.branch(&record, "publisher_user_id", 1);
        if (b.ok &&
            avro_value_set_string_len(&user, f.publisherUserId->c_str(), f.publisherUserId->size() + 1))
            b.ok = false;
    } else {
        avro_value_t none = b.branch(&record, "publisher_user_id", 0);
        if (b.ok && avro_value_set_null(&none))
            b.ok = false;
    }
    std::optional<std::string> body;
    if (!b.ok) {
        ReduvoUtil::log(2, "Unable to create pulse Request datum structure: %s", avro_strerror());
    } else {
        size_t size = 0;
        if (avro_value_sizeof(&record, &size) == 0) {
            std::string out(size, '\0');
            avro_writer_t writer = avro_writer_memory(out.data(), int64_t(out.size()));
            if (avro_value_write(writer, &record) == 0) {
                out.resize(size_t(avro_writer_tell(writer)));
                body = std::move(out);
            } else {
                ReduvoUtil::log(2, "Unable to validate= %s\n", avro_strerror());
            }
            avro_writer_free(writer);
        }
    }
    avro_value_decref(&record);
    if (body)
        ReduvoUtil::log(2, "Successfully created pulse request.");
    return body;
}

ReduvoPulseRequest::Headers ReduvoPulseRequest::headersForBody(const std::string& body) {
    return {{"content-type", kContentType},
            {"accept", kAccept},
            {"fm-checksum", std::to_string(ReduvoUtil::dataChecksum(body))}};
}

} // namespace analytics
