/*
 * Keeps the remote configuration in memory, answers which callbacks an event fires, and turns the
 * whole into an archive and back. addEventCallback builds the event map, callbackIdsForEvent looks
 * an event up in it, and callback turns an id found there into its template. initWithCoder reads
 * the keys that encodeWithCoder writes, so a key changed in one must be changed in the other. No
 * method here takes a lock, so settings must be filled before threads share them.
 */
#include "analytics/ReduvoPulseSettings.h"

#include <algorithm>
#include <limits>

#include "analytics/RecordCoding.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics {

namespace {
constexpr int64_t kLeast64 = std::numeric_limits<int64_t>::min(),
                  kMost64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kLeast32 = std::numeric_limits<int32_t>::min(),
                  kMost32 = std::numeric_limits<int32_t>::max();
} // namespace

// A plain name and a trigger for that same name stay separate entries, since plainName is part of
// the comparison. Filing A with 1, B with 2, then A with 3 leaves A holding 1, 3 and B holding 2.
// A repeated id is kept here; callbackIdsForEvent drops it.
void ReduvoPulseSettings::addEventCallback(const EventKey& key, int64_t callbackId) {
    for (auto& entry : callbackEventsMap)
        if (entry.key == key) {
            entry.callbackIds.push_back(callbackId);
            return;
        }
    callbackEventsMap.push_back({key, {callbackId}});
}

std::vector<int64_t> ReduvoPulseSettings::callbackIdsForEvent(const std::string& name,
                                                              const plat::Value* parameters) const {
    std::vector<int64_t> ids;
    for (const auto& entry : callbackEventsMap) {
        // A plain key looks at the name alone and ignores the parameters.
        const bool match = entry.key.plainName ? entry.key.trigger.eventName == name
                                               : entry.key.trigger.matches(name, parameters);
        if (!match)
            continue;
        // An event can match several keys. If one holds 1, 2 and the next 2, 3, the answer is 1,
        // 2, 3, with 2 kept at its first place.
        for (int64_t id : entry.callbackIds)
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
    }
    return ids;
}

// Decoding does not check the ids of the event map against the callbacks, so an id from
// callbackIdsForEvent can still give null here.
std::shared_ptr<const ReduvoPulseCallback> ReduvoPulseSettings::callback(int64_t id) const {
    const auto it = callbacks.find(id);
    return it == callbacks.end() ? nullptr : it->second;
}

plat::Value ReduvoPulseSettings::encodeWithCoder() const {
    plat::Value a{{plat::kClassTag, kClassName},
                  {"lastResponseTime", lastResponseTime},
                  {"nextRefreshTTL", nextRefreshTTL},
                  {"expirationTTL", expirationTTL},
                  {"maxCallbackRetries", maxCallbackRetries},
                  {"maxCallbackAttemptsPerReport", maxCallbackAttemptsPerReport},
                  {"maxReportDelaySecs", maxReportDelaySecs}};
    // Events are written only together with callbacks; event entries without any callback are not
    // archived.
    if (!callbacks.empty()) {
        plat::Value list = plat::Value::array();
        for (const auto& [id, c] : callbacks)
            list.push_back(c->encodeWithCoder());
        a["callbacks"] = std::move(list);
        // The type of "key" tells the two kinds apart on reading: a string is a plain name,
        // anything else is decoded as a trigger.
        plat::Value events = plat::Value::array();
        for (const auto& entry : callbackEventsMap)
            events.push_back(
                plat::Value{{"key", entry.key.plainName ? plat::Value(entry.key.trigger.eventName)
                                                        : entry.key.trigger.encodeWithCoder()},
                            {"ids", entry.callbackIds}});
        a["callbackEventsMap"] = std::move(events);
    }
    if (agentReportUrl)
        a["agentReportUrl"] = *agentReportUrl;
    a["globalSettings"] = plat::Value::object();
    if (logLevel)
        a["globalSettings"]["logLevel"] = *logLevel;
    a[ReduvoGlobalVariableStorage::kPulseAnalyticsKey] =
        plat::Value{{"analytics_enabled", analyticsEnabled},
                    {ReduvoGlobalVariableStorage::kMaxSessionPropertiesKey, maxSessionProperties}};
    return a;
}

std::shared_ptr<ReduvoPulseSettings> ReduvoPulseSettings::initWithCoder(const plat::Value& archive,
                                                                        plat::Error* error) {
    coding::Reader in(archive, kClassName, error);
    auto s = std::make_shared<ReduvoPulseSettings>();
    s->lastResponseTime = in.integer("lastResponseTime", false, kLeast64, kMost64).value_or(0);
    s->nextRefreshTTL = in.integer("nextRefreshTTL", true, kLeast64, kMost64).value_or(0);
    s->expirationTTL = in.integer("expirationTTL", true, kLeast64, kMost64).value_or(0);
    s->maxCallbackRetries = int32_t(
        in.integer("maxCallbackRetries", false, kLeast32, kMost32).value_or(kDefaultMaxCallbackRetries));
    s->maxCallbackAttemptsPerReport =
        int32_t(in.integer("maxCallbackAttemptsPerReport", false, kLeast32, kMost32)
                    .value_or(kDefaultMaxCallbackAttemptsPerReport));
    s->maxReportDelaySecs =
        in.integer("maxReportDelaySecs", false, kLeast64, kMost64).value_or(kDefaultMaxReportDelaySecs);
    s->agentReportUrl = in.string("agentReportUrl", false);
    if (const plat::Value* g = in.dictionary("globalSettings", false)) {
        const auto it = g->find("logLevel");
        if (it != g->end() && it->is_string())
            s->logLevel = it->get<std::string>();
    }
    if (const plat::Value* an = in.dictionary(ReduvoGlobalVariableStorage::kPulseAnalyticsKey, false)) {
        const auto e = an->find("analytics_enabled");
        // Only a stored boolean false turns analytics off; a missing or non-boolean value leaves
        // it on.
        s->analyticsEnabled = e == an->end() || !e->is_boolean() || e->get<bool>();
        const auto m = an->find(ReduvoGlobalVariableStorage::kMaxSessionPropertiesKey);
        // A number outside the 32-bit range goes to the nearest limit instead of being cut by the
        // cast: 3000000000 becomes 2147483647.
        if (m != an->end() && m->is_number_integer())
            s->maxSessionProperties = int32_t(std::clamp<int64_t>(m->get<int64_t>(), kLeast32, kMost32));
    }
    const auto list = archive.find("callbacks");
    if (in.ok() && list != archive.end() && list->is_array())
        for (const auto& item : *list) {
            plat::Error inner;
            auto c = ReduvoPulseCallback::initWithCoder(item, &inner);
            if (!c) {
                in.fail("callback: " + inner.localizedDescription());
                break;
            }
            // The pointer is taken by the assignment itself, after c->callbackId has been read. A
            // later callback with the same id replaces the earlier one.
            s->callbacks[c->callbackId] = std::move(c);
        }
    const auto events = archive.find("callbackEventsMap");
    if (in.ok() && events != archive.end() && events->is_array())
        for (const auto& item : *events) {
            const auto key = item.is_object() ? item.find("key") : item.end();
            const auto ids = item.is_object() ? item.find("ids") : item.end();
            if (key == item.end() || ids == item.end() || !ids->is_array()) {
                in.fail("an event entry lacks its key or ids");
                break;
            }
            EventKey k;
            if (key->is_string()) {
                k.trigger.eventName = key->get<std::string>();
            } else {
                plat::Error inner;
                auto t = ReduvoPulseEventTrigger::initWithCoder(*key, &inner);
                if (!t) {
                    in.fail("trigger: " + inner.localizedDescription());
                    break;
                }
                k.plainName = false;
                k.trigger = std::move(*t);
            }
            // Ids that are not integers are skipped, and an entry with none left adds no key.
            // Entries with equal keys merge into one.
            for (const auto& id : *ids)
                if (id.is_number_integer())
                    s->addEventCallback(k, id.get<int64_t>());
        }
    // One callback or trigger that cannot be decoded rejects the whole archive, so partly filled
    // settings are not handed out.
    return in.ok() ? s : nullptr;
}

} // namespace analytics
