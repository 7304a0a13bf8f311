#pragma once
// The remote configuration request: one ConfigRequest record describing the application and the
// device, in Avro binary encoding under the schema kept in schemas/ConfigRequest.avsc (unions
// carry their branch index, so any Avro reader of that schema reads the body), posted with the
// CRC-32 of the body in "fm-checksum". At most one request is in flight: the settings store's
// pulseRequestPending flag is set from the send until its outcome.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace analytics {

class ReduvoPulseRequest {
public:
    static constexpr const char* kContentType = "application/vnd.reduvo.sdk-avrobin;version=2";
    static constexpr const char* kAccept = "application/vnd.reduvo.sdk-avrobin; version=2";
    static constexpr const char* kTaskTag = "pulseRequest";
    static constexpr int32_t kDeviceIdAdvertising = 7;
    static constexpr int32_t kDeviceIdVendor = 6;

    // What the record carries, gathered from the settings store and the device.
    struct Fields {
        std::string projectKey, bundleId, appVersion;
        int32_t sdkVersion = 0;
        int32_t platform = 2;
        std::string platformVersion;
        bool limitAdTracking = false;
        std::string hwMachine;
        std::optional<std::string> advertisingId;
        std::optional<std::string> vendorId; // without one no request is made
        double latitude = 0, longitude = 0;
        float accuracy = 0;
        std::optional<std::string> publisherUserId;
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;

    static Fields currentFields();
    // The body, or nullopt (with a log line) when the record cannot be built.
    static std::optional<std::string> encode(const Fields& fields);
    // "content-type", "accept" and "fm-checksum" (the body's CRC-32 as a signed decimal).
    static Headers headersForBody(const std::string& body);

    // Builds and posts a request on the request's serial queue unless one is in flight.
    static void makePulseRequest();
    // Waits for the install events under way and the queue, then cancels the request in flight.
    static void cleanUp();
    // A successful answer: the settings it decodes to replace the stored ones, and the first one
    // fires the install event. An answer that does not decode changes nothing.
    static void applyResponse(const std::string& body);
    // The install's callbacks, unless the install is noted done: staged, noted done (saved), then
    // fired, on a queue of their own. Run when an answer is stored, and at a start that finds a
    // stored configuration while the install is not done (a stop came between the two).
    static void installIfNotDone();
};

} // namespace analytics
