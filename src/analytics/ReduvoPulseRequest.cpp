#include "analytics/ReduvoPulseRequest.h"

#include <avro.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "analytics/PulseSchemas.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "platform/Bundle.h"
#include "platform/Device.h"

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

} // namespace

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
    avro_value_t lat = b.field(&geo, "latitude"), lon = b.field(&geo, "longitude"), acc = b.field(&geo, "accuracy");
    if (b.ok && (avro_value_set_double(&lat, f.latitude) || avro_value_set_double(&lon, f.longitude) ||
                 avro_value_set_float(&acc, f.accuracy)))
        b.ok = false;
    if (f.publisherUserId) {
        avro_value_t user = b.branch(&record, "publisher_user_id", 1);
        if (b.ok && avro_value_set_string_len(&user, f.publisherUserId->c_str(), f.publisherUserId->size() + 1))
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
