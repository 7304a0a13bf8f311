/*
 * Turns a flat byte string into plain structs by moving one cursor forward: FieldReader holds the
 * cursor and the bounds check, and the decode functions pull fields from it in wire order. The
 * layout carries no tags, so a read is right only if the reads before it took their exact widths,
 * and swapping two statements shifts what follows. Counts and flags met on the way decide which
 * loops and optional fields come next. Malformed input raises std::runtime_error, so a caller
 * never receives a half-filled struct. The overloads that take a view also insist that nothing is
 * left over.
 */
#pragma once
// Reads a session report body back into its fields, as the collection service would: every
// field in order, failing on a short or overlong body.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace analytics::test {

// Keeps a view, not a copy: the bytes must outlive the reader. The strings it returns are copies
// and may outlive both.
class FieldReader {
public:
    explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}
    // Big-endian: the bytes 01 2C give 1 * 256 + 44 = 300. n may be at most 8, since a ninth byte
    // would push the first out of the result.
    uint64_t unsignedOf(size_t n) {
        need(n);
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v = (v << 8) | uint8_t(bytes_[at_ + i]);
        at_ += n;
        return v;
    }
    uint16_t ushort() { return uint16_t(unsignedOf(2)); }
    // Going through the unsigned type of the same width keeps the sign bit: FF FF FF FF reads as
    // -1.
    int32_t int32() { return int32_t(uint32_t(unsignedOf(4))); }
    int64_t int64() { return int64_t(unsignedOf(8)); }
    uint8_t byte() { return uint8_t(unsignedOf(1)); }
    // Stricter than a plain byte: a value above 1 usually means the cursor has slipped, so it
    // throws here instead of counting as true.
    bool boolean() {
        uint8_t b = byte();
        if (b > 1)
            throw std::runtime_error("bool byte " + std::to_string(b));
        return b == 1;
    }
    double float64() {
        uint64_t v = unsignedOf(8);
        double d;
        // Copies the bit pattern without converting the number: 3F F0 and six zero bytes give 1.0.
        std::memcpy(&d, &v, 8);
        return d;
    }
    float float32() {
        uint32_t v = uint32_t(unsignedOf(4));
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    std::string bytes(size_t n) {
        need(n);
        std::string out(bytes_.substr(at_, n));
        at_ += n;
        return out;
    }
    // The length counts bytes, not characters, and reaches 65535 at most: 00 02 68 69 gives "hi"
    // and moves the cursor by 4. An empty string is just 00 00.
    std::string string() { return bytes(ushort()); }
    // For blobs that may outgrow a two-byte length. bytes() checks the length against what is left
    // before it copies, so a huge false length throws without allocating.
    std::string largeData() { return bytes(uint32_t(unsignedOf(4))); }
    bool atEnd() const { return at_ == bytes_.size(); }
    size_t offset() const { return at_; }

private:
    // Subtracts instead of testing at_ + n, which could wrap for a huge n. The difference cannot
    // wrap because at_ never passes the end.
    void need(size_t n) {
        if (bytes_.size() - at_ < n)
            throw std::runtime_error("report ends early at " + std::to_string(at_));
    }
    std::string_view bytes_;
    size_t at_ = 0;
};

struct DecodedEvent {
    uint16_t id = 0;
    std::string name;
    std::map<std::string, std::string> parameters;
    int64_t startOffset = 0, duration = 0;
};

struct DecodedError {
    uint16_t id = 0;
    int64_t time = 0;
    std::string errorId, message, exception;
    uint8_t type = 0;
    // Empty optional when the report flag is not 1; a report of length zero is a present, empty
    // string.
    std::optional<std::string> report;
};

struct DecodedBody {
    uint16_t version = 0;
    std::string appVersion;
    int64_t start = 0, length = 0, pauseTotal = 0;
    bool background = false;
    uint8_t appState = 0;
    std::optional<std::string> origin, deepLink;
    std::map<std::string, std::string> properties;
    // The value with the byte that follows it on the wire. As in the other maps here, a repeated
    // key keeps its last entry, so the map can be smaller than the count sent.
    std::map<std::string, std::pair<std::string, uint8_t>> facts;
    std::string locale, timeZone;
    uint8_t network = 0, orientation = 0;
    std::string userID;
    double latitude = 0, longitude = 0;
    float accuracy = 0;
    bool truncated = false;
    int32_t pageViews = 0;
    uint8_t gender = 0;
    std::optional<int64_t> birth;
    std::map<std::string, int32_t> counts;
    std::vector<DecodedEvent> events;
    bool complete = false;
    int32_t totalErrors = 0;
    std::vector<DecodedError> errors;
    std::vector<std::optional<std::string>> purchases;
};

// Leaves the reader just past the body and does not look at what follows, which suits a body
// embedded in a larger message.
inline DecodedBody decodeBody(FieldReader& r) {
    DecodedBody b;
    b.version = r.ushort();
    // The service reads the layout of archive version 9: a body of any other is not its own.
    if (b.version != 9)
        throw std::runtime_error("body of archive version " + std::to_string(b.version) + ", not 9");
    b.appVersion = r.string();
    b.start = r.int64();
    b.length = r.int64();
    b.pauseTotal = r.int64();
    b.background = r.boolean();
    b.appState = r.byte();
    if (r.boolean())
        b.origin = r.string();
    if (r.boolean())
        b.deepLink = r.string();
    for (int n = r.ushort(); n > 0; --n) {
        // The key needs its own statement: in an assignment the right side is evaluated first, so
        // reading both in one line would take the value before the key.
        auto k = r.string();
        b.properties[k] = r.string();
    }
    for (int n = r.ushort(); n > 0; --n) {
        auto k = r.string();
        auto v = r.string();
        b.facts[k] = {v, r.byte()};
    }
    b.locale = r.string();
    b.timeZone = r.string();
    b.network = r.byte();
    b.orientation = r.byte();
    b.userID = r.string();
    if (!r.boolean())
        throw std::runtime_error("location flag not 1");
    b.latitude = r.float64();
    b.longitude = r.float64();
    b.accuracy = r.float32();
    b.truncated = r.boolean();
    b.pageViews = r.int32();
    b.gender = r.byte();
    if (r.boolean())
        b.birth = r.int64();
    for (int n = r.ushort(); n > 0; --n) {
        auto k = r.string();
        b.counts[k] = r.int32();
    }
    for (int n = r.ushort(); n > 0; --n) {
        DecodedEvent e;
        e.id = r.ushort();
        e.name = r.string();
        for (int p = r.ushort(); p > 0; --p) {
            auto k = r.string();
            e.parameters[k] = r.string();
        }
        e.startOffset = r.int64();
        e.duration = r.int64();
        b.events.push_back(e);
    }
    b.complete = r.boolean();
    b.totalErrors = r.int32();
    for (int n = r.ushort(); n > 0; --n) {
        DecodedError e;
        e.id = r.ushort();
        e.time = r.int64();
        e.errorId = r.string();
        e.message = r.string();
        e.exception = r.string();
        e.type = r.byte();
        if (r.byte() == 1)
            e.report = r.largeData();
        b.errors.push_back(e);
    }
    // Ten bytes in all, 4 + 2 + 2 + 2. The && stops reading at the first nonzero field, which does
    // no harm because that path throws.
    if (r.int32() != 0 || r.ushort() != 0 || r.ushort() != 0 || r.ushort() != 0)
        throw std::runtime_error("reserved fields not zero");
    for (int n = r.ushort(); n > 0; --n) {
        bool sent = r.byte() == 1;
        // The receipt is read whatever the flag says, to bring the cursor to the next entry.
        // Without the flag it is dropped, but an empty optional still holds its place in the list.
        auto receipt = r.largeData();
        b.purchases.push_back(sent ? std::optional<std::string>(receipt) : std::nullopt);
    }
    return b;
}

inline DecodedBody decodeBody(std::string_view bytes) {
    FieldReader r(bytes);
    DecodedBody b = decodeBody(r);
    if (!r.atEnd())
        throw std::runtime_error("bytes after the body at " + std::to_string(r.offset()));
    return b;
}

// A watch extension's session body: the phone body's layout with fixed fields where the watch
// has nothing (no pause, origin, deep link, properties, age, errors or purchases). Throws on any
// fixed field that is not what the watch writes.
struct WatchBody {
    uint16_t version = 0;
    std::string appVersion, locale, timeZone, userID;
    int64_t start = 0, length = 0;
    std::map<std::string, std::string> params;
    uint8_t network = 0, gender = 0;
    std::map<std::string, int32_t> counts;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
    bool complete = false;
};

inline WatchBody decodeWatchBody(FieldReader& r) {
    auto expect = [](bool ok, const char* what) {
        if (!ok)
            throw std::runtime_error(std::string("watch body: ") + what);
    };
    WatchBody b;
    b.version = r.ushort();
    b.appVersion = r.string();
    b.start = r.int64();
    b.length = r.int64();
    expect(r.int64() == 0, "pause total");
    // The four reads run left to right, one byte each; a nonzero one ends the chain and throws.
    expect(r.byte() == 0 && r.byte() == 0 && r.byte() == 0 && r.byte() == 0,
           "background, state, origin, link");
    expect(r.ushort() == 0, "session properties");
    for (int n = r.ushort(); n > 0; --n) {
        auto k = r.string();
        b.params[k] = r.string();
        // Consumed and range-checked but not kept, unlike the byte stored with each of the phone
        // body's facts.
        expect(r.byte() <= 2, "changed flag");
    }
    b.locale = r.string();
    b.timeZone = r.string();
    b.network = r.byte();
    expect(b.network == 0 || b.network == 2 || b.network == 3, "network status");
    expect(r.byte() == 1, "fixed byte");
    b.userID = r.string();
    expect(r.boolean(), "location present");
    expect(r.float64() == 0 && r.float64() == 0 && r.float32() == 0, "location");
    expect(r.int32() == 0, "fixed int");
    b.gender = r.byte();
    expect(!r.boolean(), "age present");
    for (int n = r.ushort(); n > 0; --n) {
        auto k = r.string();
        b.counts[k] = r.int32();
    }
    for (int n = r.ushort(); n > 0; --n) {
        // The event's id, and below its two 64-bit times, are read just to step over them;
        // WatchBody keeps names and parameters.
        r.ushort();
        auto name = r.string();
        std::map<std::string, std::string> p;
        for (int m = r.ushort(); m > 0; --m) {
            auto k = r.string();
            p[k] = r.string();
        }
        r.int64();
        r.int64();
        b.events.emplace_back(name, p);
    }
    b.complete = r.boolean();
    // Sixteen zero bytes close the body: 4 + 2 + 4 + 2 + 2 + 2.
    expect(r.int32() == 0 && r.ushort() == 0 && r.int32() == 0 && r.ushort() == 0 && r.ushort() == 0 &&
               r.ushort() == 0,
           "fixed tail");
    return b;
}

inline WatchBody decodeWatchBody(std::string_view bytes) {
    FieldReader r(bytes);
    WatchBody b = decodeWatchBody(r);
    if (!r.atEnd())
        throw std::runtime_error("bytes after the watch body at " + std::to_string(r.offset()));
    return b;
}

} // namespace analytics::test
