// Stored sessions come back from files that may be damaged: any bytes end in a record or an
// error, never a crash or a record that writes differently after another trip through the
// archive. The first byte chooses what the rest is fed to: the record decoders, the field
// writers (as text) or the integer readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "analytics/Exception.h"
#include "analytics/ReduvoAutoIncrement.h"
#include "analytics/ReduvoError.h"
#include "analytics/ReduvoEvent.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoTransaction.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/Utf8.h"
#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace {

using analytics::ReduvoProtocolData;

// Gives a record a comparable text or byte form. It has no general definition, so a record type
// passed to roundTrip needs its own specialization or the program won't link.
template <typename Record> std::string written(const Record& record);
template <> std::string written(const analytics::ReduvoEvent& event) {
    // The session start is arbitrary but must be the same for both records compared, as the output
    // is relative to it.
    return event.dataRelativeToSessionStart(1000.0);
}
template <> std::string written(const analytics::ReduvoError& error) {
    std::string data;
    error.appendToData(data);
    return data;
}
template <> std::string written(const analytics::ReduvoTransaction& t) {
    return t.description();
}
template <> std::string written(const analytics::ReduvoAutoIncrement& counters) {
    return counters.encodeWithCoder().dump();
}

// A record that decodes must archive, decode again and write the same bytes.
template <typename Record> void roundTrip(const plat::Value& archive) {
    plat::Error error;
    const auto record = Record::initWithCoder(archive, &error);
    if (!record) {
        // Most archives are refused by at least some of the four decoders, so a refusal is normal;
        // one with a different error code is a failure.
        if (error.code != plat::kKeyedArchiveReadCorruptError)
            std::abort(); // a refusal always says why
        return;
    }
    const auto bytes = plat::KeyedArchiver::archivedData(record->encodeWithCoder());
    if (!bytes)
        std::abort();
    const auto again = plat::KeyedUnarchiver::unarchiveObjectWithData(*bytes);
    const auto back = again ? Record::initWithCoder(*again) : nullptr;
    // Compares the two decoded records, not the input archive, which may hold things a decoder
    // ignores. The null test comes first and also covers bytes that failed to unarchive.
    if (!back || written(*back) != written(*record))
        std::abort();
}

// Checks the text helpers on arbitrary bytes, including invalid UTF-8.
void checkText(std::string_view text) {
    std::string data;
    ReduvoProtocolData::appendString(text, data);
    const size_t count = (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]);
    const std::string_view body = std::string_view(data).substr(2);
    size_t units = 0;
    // The prefix limit of 1000 lies well above the allowed 255, so an overlong body is measured
    // and caught by the last test. The two-byte count is in bytes and may itself exceed 255.
    if (count != body.size() || !analytics::utf8::isValid(body) ||
        analytics::utf8::prefixOfUnits(body, 1000, &units).size() != body.size() || units > 255)
        std::abort();
    const std::string valid = analytics::utf8::sanitized(text);
    const std::string escaped = analytics::ReduvoUtil::encodeToPercentEscapeString(text);
    // Compared with the sanitized text, since invalid input bytes cannot be expected to come back.
    if (analytics::ReduvoUtil::decodeFromPercentEscapeString(escaped) != valid)
        std::abort();
    (void)analytics::ReduvoUtil::decodeFromPercentEscapeString(text);
    std::string templ(text);
    // The replacement contains its own placeholder twice, so a substitution that rescanned its
    // output would keep growing. Returning at all is the check.
    analytics::ReduvoUtil::substituteParamsInString(templ, plat::Value{{"%{a}", "%{a}%{a}"}}, "%\\{[^}]*\\}");
}

void checkReaders(std::string_view bytes) {
    if (bytes.empty())
        return;
    // Signed on purpose: the index runs from -128 to 127, so negative offsets are tried too.
    const int32_t index = static_cast<int8_t>(bytes[0]);
    const std::string_view data = bytes.substr(1);
    for (int width : {2, 4}) {
        // With 5 data bytes and index 3, width 2 fits (3 + 2 = 5) and width 4 does not (7). The
        // sign test must precede the cast, which would turn a negative index into a huge one.
        const bool fits = index >= 0 && static_cast<size_t>(index) + width <= data.size();
        try {
            if (width == 2)
                ReduvoProtocolData::getInt16FromData(data, index);
            else
                ReduvoProtocolData::getInt32FromData(data, index);
            // Reached when the reader returned normally, which is wrong for a range outside the
            // data; the handler checks the reverse, a refusal of a range that fits.
            if (!fits)
                std::abort();
        } catch (const analytics::Exception&) {
            if (fits)
                std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // A first byte of 7 gives 1 and goes to the text checks. The remainder keeps every byte value
    // useful to the fuzzer.
    switch (data[0] % 3) {
    case 0: {
        const auto archive = plat::KeyedUnarchiver::unarchiveObjectWithData(std::string(rest));
        if (!archive)
            return 0;
        // One archive goes to all four decoders, so each also meets archives shaped for another
        // record.
        roundTrip<analytics::ReduvoEvent>(*archive);
        roundTrip<analytics::ReduvoError>(*archive);
        roundTrip<analytics::ReduvoTransaction>(*archive);
        roundTrip<analytics::ReduvoAutoIncrement>(*archive);
        break;
    }
    case 1:
        checkText(rest);
        break;
    default:
        checkReaders(rest);
        break;
    }
    return 0;
}
