/*
 * Turns the bytes of a saved crash report into an object that owns all its data. initWithData
 * checks the header, lets protobuf-c unpack the rest into a temporary message, and has
 * ReportDecoder copy that message section by section into the report. A missing required piece
 * throws DecodeFailure from any depth, which initWithData catches and turns into a null result
 * with an error, so callers get a whole report or none. The message is freed on return, which is
 * why strings, codes and UUIDs are copied and no pointer into it is kept.
 */
#include "crash/ReduvoCrashReport.h"

#include "crash/CrashReport.pb-c.h"
#include "crash/ReportFormat.h"

#include <cstdio>
#include <cstring>

namespace crash {

namespace {

// The count is compared with >=, so 255 codes is the most a report may carry.
constexpr size_t kMaxMachExceptionCodes = 256;

// Frees the message together with its nested messages, strings and arrays. The null allocator must
// match the one passed to unpack, so that memory is released by the allocator that provided it.
struct MessageDeleter {
    void operator()(Rvcrash__CrashReport* message) const {
        rvcrash__crash_report__free_unpacked(message, nullptr);
    }
};

// Raised inside the decoder only, turned into a ReporterError at its edge.
struct DecodeFailure {
    std::string message;
};

// Being noreturn matters to the callers: after a null check that ends in fail, they dereference
// the pointer without an else branch.
[[noreturn]] void fail(std::string message) {
    throw DecodeFailure{std::move(message)};
}

// Keeps an absent field apart from an empty one: null gives nullopt, while "" gives a present,
// empty string.
std::optional<std::string> optionalString(const char* value) {
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Only an absent field fails; an empty string is accepted and returned as it is. `missing` becomes
// the text of the caller's error.
std::string requiredString(const char* value, const char* missing) {
    if (value == nullptr)
        fail(missing);
    return value;
}

// protobuf-c keeps whatever number a file holds in an enumeration field; loading one outside the
// enumeration's range is undefined, so the field is read as the int it is stored as.
template <typename Enum> int enumValue(const Enum& field) {
    // The copy below takes sizeof(int) bytes from the field, so an enumeration of another width
    // must not compile.
    static_assert(sizeof(Enum) == sizeof(int));
    int value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

} // namespace

// Each step turns one unpacked message into its info object, or fails.
struct ReportDecoder {
    static ReduvoCrashReportSystemInfo extractSystemInfo(const Rvcrash__CrashReport__SystemInfo* info) {
        if (info == nullptr)
            fail("Crash report is missing System Information section");
        std::string version =
            requiredString(info->os_version, "Crash report is missing System Information OS version field");
        // The number is passed on even when it matches no known system; only an unset field
        // becomes RVCRASH_OS_UNKNOWN.
        int os = info->has_operating_system ? enumValue(info->operating_system) : RVCRASH_OS_UNKNOWN;
        std::optional<int64_t> timestamp;
        // The field has no presence flag tested here, so 0 stands for "no timestamp" and a report
        // stamped exactly 0 cannot be told from one without a time.
        if (info->timestamp != 0)
            timestamp = info->timestamp;
        return ReduvoCrashReportSystemInfo(os, std::move(version), optionalString(info->os_build),
                                           enumValue(info->architecture), timestamp);
    }

    // `info` must not be null. The processor is optional for both the machine and an image, so
    // those callers test the pointer first.
    static ReduvoCrashReportProcessorInfo extractProcessorInfo(const Rvcrash__CrashReport__Processor* info) {
        return ReduvoCrashReportProcessorInfo(info->has_encoding ? enumValue(info->encoding)
                                                                 : RVCRASH_TYPE_ENCODING_UNKNOWN,
                                              info->type, info->subtype);
    }

    static ReduvoCrashReportMachineInfo extractMachineInfo(const Rvcrash__CrashReport__MachineInfo* info) {
        std::optional<ReduvoCrashReportProcessorInfo> processor;
        if (info->processor != nullptr)
            processor = extractProcessorInfo(info->processor);
        return ReduvoCrashReportMachineInfo(optionalString(info->model), processor, info->processor_count,
                                            info->logical_processor_count);
    }

    static ReduvoCrashReportApplicationInfo
    extractApplicationInfo(const Rvcrash__CrashReport__ApplicationInfo* info) {
        if (info == nullptr)
            fail("Crash report is missing Application Information section");
        std::string identifier = requiredString(
            info->identifier, "Crash report is missing Application Information app identifier field");
        std::string version = requiredString(
            info->version, "Crash report is missing Application Information app version field");
        return ReduvoCrashReportApplicationInfo(std::move(identifier), std::move(version),
                                                optionalString(info->marketing_version));
    }

    static ReduvoCrashReportProcessInfo extractProcessInfo(const Rvcrash__CrashReport__ProcessInfo* info) {
        std::optional<int64_t> start;
        // Unlike the system timestamp, this field has a presence flag, so a start time of 0 is
        // kept as a real value.
        if (info->has_start_time)
            start = static_cast<int64_t>(info->start_time);
        return ReduvoCrashReportProcessInfo(
            optionalString(info->process_name), info->process_id, optionalString(info->process_path), start,
            optionalString(info->parent_process_name), info->parent_process_id, info->native != 0);
    }

    // A symbol without a recorded end gets end address 0, so readers must not take 0 for a real
    // end. The name is required, and its absence refuses the whole report, not just this frame.
    static ReduvoCrashReportSymbolInfo extractSymbolInfo(const Rvcrash__CrashReport__Symbol* symbol) {
        return ReduvoCrashReportSymbolInfo(
            requiredString(symbol->name, "Missing symbol name in symbol record"), symbol->start_address,
            symbol->has_end_address ? symbol->end_address : 0);
    }

    static ReduvoCrashReportStackFrameInfo
    extractStackFrameInfo(const Rvcrash__CrashReport__Thread__StackFrame* frame) {
        std::optional<ReduvoCrashReportSymbolInfo> symbol;
        if (frame->symbol != nullptr)
            symbol = extractSymbolInfo(frame->symbol);
        return ReduvoCrashReportStackFrameInfo(frame->pc, std::move(symbol));
    }

    // Shared by threads and the exception, whose frames have the same message type. Order is kept,
    // and a count of 0 gives an empty list without touching `frames`.
    static std::vector<ReduvoCrashReportStackFrameInfo>
    extractFrames(size_t count, Rvcrash__CrashReport__Thread__StackFrame* const* frames) {
        std::vector<ReduvoCrashReportStackFrameInfo> out;
        out.reserve(count);
        for (size_t i = 0; i < count; ++i)
            out.push_back(extractStackFrameInfo(frames[i]));
        return out;
    }

    static ReduvoCrashReportThreadInfo extractThreadInfo(const Rvcrash__CrashReport__Thread* thread) {
        std::vector<ReduvoCrashReportRegisterInfo> registers;
        registers.reserve(thread->n_registers);
        // Registers keep their order in the file; one without a name refuses the whole report.
        for (size_t i = 0; i < thread->n_registers; ++i) {
            const auto* value = thread->registers[i];
            registers.emplace_back(requiredString(value->name, "Missing register name in register value"),
                                   value->value);
        }
        return ReduvoCrashReportThreadInfo(thread->thread_number,
                                           extractFrames(thread->n_frames, thread->frames),
                                           thread->crashed != 0, std::move(registers));
    }

    static ReduvoCrashReportBinaryImageInfo extractImageInfo(const Rvcrash__CrashReport__BinaryImage* image) {
        std::string name = requiredString(image->name, "Missing image name in image record");
        std::optional<std::vector<uint8_t>> uuid;
        // A UUID of any length is taken here, unlike the report's own, which must have 16 bytes.
        if (image->has_uuid)
            uuid.emplace(image->uuid.data, image->uuid.data + image->uuid.len);
        std::optional<ReduvoCrashReportProcessorInfo> codeType;
        if (image->code_type != nullptr)
            codeType = extractProcessorInfo(image->code_type);
        return ReduvoCrashReportBinaryImageInfo(codeType, image->base_address, image->size, std::move(name),
                                                uuid);
    }

    static ReduvoCrashReportExceptionInfo
    extractExceptionInfo(const Rvcrash__CrashReport__Exception* exception) {
        std::string name = requiredString(exception->name, "Crash report is missing exception name field");
        std::string reason =
            requiredString(exception->reason, "Crash report is missing exception reason field");
        return ReduvoCrashReportExceptionInfo(std::move(name), std::move(reason),
                                              extractFrames(exception->n_frames, exception->frames));
    }

    // The null check here also protects decodeCrashData, which reads signal->mach_exception
    // straight after this call; moving that read ahead of it would dereference null in a report
    // without a signal.
    static ReduvoCrashReportSignalInfo extractSignalInfo(const Rvcrash__CrashReport__Signal* signal) {
        if (signal == nullptr)
            fail("Crash report is missing Signal Information section");
        std::string name = requiredString(signal->name, "Crash report is missing signal name field");
        std::string code = requiredString(signal->code, "Crash report is missing signal code field");
        return ReduvoCrashReportSignalInfo(std::move(name), std::move(code), signal->address);
    }

    static ReduvoCrashReportMachExceptionInfo
    extractMachExceptionInfo(const Rvcrash__CrashReport__Signal__MachException* exception) {
        // Tested before the codes are copied, so an oversized list is refused without allocating
        // for it.
        if (exception->n_codes >= kMaxMachExceptionCodes)
            fail("Crash report includes too many Mach Exception codes");
        return ReduvoCrashReportMachExceptionInfo(
            exception->type, std::vector<uint64_t>(exception->codes, exception->codes + exception->n_codes));
    }

    // The sections are taken in a fixed order, and the first failure decides which message the
    // caller sees. `report` may be partly filled by then, so it must be thrown away when this
    // throws. The system, application and signal sections are required, as are at least one thread
    // and one image; the others are skipped when absent.
    static void decodeCrashData(ReduvoCrashReport& report, const Rvcrash__CrashReport& message) {
        if (message.report_info != nullptr && message.report_info->has_uuid) {
            const ProtobufCBinaryData& uuid = message.report_info->uuid;
            // The copy below always reads 16 bytes, so a shorter value would be read past its end
            // and a longer one cut silently.
            if (uuid.len != 16)
                fail("Report UUID value is not a standard 16 bytes");
            std::array<uint8_t, 16> bytes{};
            std::memcpy(bytes.data(), uuid.data, 16);
            report.uuid_ = bytes;
        }
        if (message.report_info != nullptr && message.report_info->has_omitted_threads)
            report.omittedThreadCount_ = message.report_info->omitted_threads;
        report.systemInfo_ = extractSystemInfo(message.system_info);
        if (message.machine_info != nullptr)
            report.machineInfo_ = extractMachineInfo(message.machine_info);
        report.applicationInfo_ = extractApplicationInfo(message.application_info);
        if (message.process_info != nullptr)
            report.processInfo_ = extractProcessInfo(message.process_info);
        report.signalInfo_ = extractSignalInfo(message.signal);
        if (message.signal->mach_exception != nullptr)
            report.machExceptionInfo_ = extractMachExceptionInfo(message.signal->mach_exception);
        // The list is tested before the loop because a loop over no threads would quietly produce
        // a report without any.
        if (message.n_threads == 0)
            fail("Crash report is missing thread state information");
        for (size_t i = 0; i < message.n_threads; ++i)
            report.threads_.push_back(extractThreadInfo(message.threads[i]));
        if (message.n_binary_images == 0)
            fail("Crash report is missing binary image information");
        for (size_t i = 0; i < message.n_binary_images; ++i)
            report.images_.push_back(extractImageInfo(message.binary_images[i]));
        if (message.exception != nullptr)
            report.exceptionInfo_ = extractExceptionInfo(message.exception);
    }
};

ReduvoCrashReportBinaryImageInfo::ReduvoCrashReportBinaryImageInfo(
    std::optional<ReduvoCrashReportProcessorInfo> codeType, uint64_t baseAddress, uint64_t size,
    std::string name, const std::optional<std::vector<uint8_t>>& uuid)
    : codeType_(codeType), imageBaseAddress_(baseAddress), imageSize_(size), imageName_(std::move(name)) {
    // Each byte becomes two lowercase digits, high half first: 0x4f gives 4 and 15, hence "4f",
    // and 16 bytes give 32 digits without dashes. A UUID that is present but empty gives an empty
    // string, while an absent one leaves imageUUID_ unset.
    if (uuid) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (uint8_t byte : *uuid) {
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        imageUUID_ = std::move(text);
    }
}

std::unique_ptr<ReduvoCrashReport> ReduvoCrashReport::initWithData(std::span<const uint8_t> data,
                                                                   ReporterError* error) {
    // Every refusal goes through here, so null is returned with the same domain and code each time
    // and only the text differs. `error` may be null, in which case the text is lost.
    auto refuse = [error](std::string message) -> std::unique_ptr<ReduvoCrashReport> {
        if (error != nullptr)
            *error = ReporterError{kReporterErrorDomain, RVCrashReporterErrorCrashReportInvalid,
                                   std::move(message), "", 0};
        return nullptr;
    };
    // Must come first: the checks below read header bytes, and the unsigned subtraction of the
    // header length would wrap on shorter data. A bare header with nothing after it is refused
    // too.
    if (data.size() <= kReportHeaderLength)
        return refuse("Could not decode truncated crash log");
    if (std::memcmp(data.data(), kReportMagic, kReportMagicLength) != 0)
        return refuse("Could not decode invalid crash log header");
    if (data[kReportMagicLength] != kReportVersion) {
        char message[80];
        std::snprintf(message, sizeof message, "Could not decode unsupported crash report version: %d",
                      data[kReportMagicLength]);
        return refuse(message);
    }
    // Unpacking starts just past the header and returns null when the bytes do not form a valid
    // message. The owner frees the message on each way out, including a failed decode.
    std::unique_ptr<Rvcrash__CrashReport, MessageDeleter> message(rvcrash__crash_report__unpack(
        nullptr, data.size() - kReportHeaderLength, data.data() + kReportHeaderLength));
    if (message == nullptr)
        return refuse("An unknown error occured decoding the crash report");
    std::unique_ptr<ReduvoCrashReport> report(new ReduvoCrashReport);
    try {
        // Only DecodeFailure is turned into an error; other exceptions, such as a failed
        // allocation, pass on to the caller, with the report and message still released.
        ReportDecoder::decodeCrashData(*report, *message);
    } catch (const DecodeFailure& failure) {
        return refuse(failure.message);
    }
    return report;
}

// Images are searched in file order and the first match wins. Comparing the offset with the size
// avoids base + size, which could wrap for an image at the top of the address space. With base
// 0x1000 and size 0x200, 0x11ff has offset 0x1ff and matches, while 0x1200 does not; an image of
// size 0 matches nothing. The pointer leads into images_, so it must not outlive the report.
const ReduvoCrashReportBinaryImageInfo* ReduvoCrashReport::imageForAddress(uint64_t address) const {
    for (const ReduvoCrashReportBinaryImageInfo& image : images_)
        if (address >= image.imageBaseAddress() && address - image.imageBaseAddress() < image.imageSize())
            return &image;
    return nullptr;
}

} // namespace crash
