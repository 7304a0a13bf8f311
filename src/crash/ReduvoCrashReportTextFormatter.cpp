/*
 * Builds the crash log as one string, top to bottom: process and system header, exception,
 * backtraces, registers of crashed threads, and the sorted image list. The code type is settled
 * first, since whether it is 64-bit sets the width of the addresses in frames, registers and
 * images. Optional data that the report lacks prints as a placeholder, so one missing value does
 * not stop the rest. Small helpers turn numeric platform, processor and time values into text and
 * fall back to the raw number or the placeholder when they do not know a value. No state is kept
 * between calls except constants.
 */
#include "crash/ReduvoCrashReportTextFormatter.h"

#include "crash/ReportFormat.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <memory>

namespace crash {

// Linux reports name their system LINUX (printed "Linux", symbols without an underscore prefix)
// and describe images with the ELF encoding: type is e_machine, mapped below beside the Mach-O
// CPU types of the other platforms.
namespace {

// Printed for optional values the report lacks, and as the image name of a frame whose address
// lies in no image.
constexpr const char* kUnknown = "???";
constexpr const char* kUnknownPrefixRules = "Symbol prefix rules are unknown for this OS!";
// The pattern takes an unsigned long long, so the 32-bit count must be widened at the call.
constexpr const char* kOmittedThreads = "%llu more threads are not in this report.\n\n";

// Mach-O CPU types.
constexpr uint64_t kMachX86 = 7;
constexpr uint64_t kMachArm = 12;
constexpr uint64_t kMachPpc = 18;
// The 64-bit types are the 32-bit numbers with 0x01000000 added: 7 becomes 0x01000007 here, and 12
// (0x0C) becomes 0x0100000C for ARM.
constexpr uint64_t kMachX86_64 = 0x01000007;
constexpr uint64_t kMachArm64 = 0x0100000C;
// ELF machines (e_machine).
constexpr uint64_t kElf386 = 3;
constexpr uint64_t kElfArm = 40;
constexpr uint64_t kElfX86_64 = 62;
constexpr uint64_t kElfAarch64 = 183;

// The attribute lets the compiler check the arguments against the pattern, as it does for printf
// itself.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first only measures, the second writes into a string of exactly that
// size. A formatting error (negative size) gives an empty string.
std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list copy;
    // The measuring pass uses up the list it is given, so it works on a copy and leaves args fresh
    // for the second pass.
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, pattern, copy);
    va_end(copy);
    std::string out(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    // The size passed is one more than the string's length because vsnprintf also writes a
    // terminator, which lands on the null that std::string already keeps at its end.
    if (size > 0)
        std::vsnprintf(out.data(), out.size() + 1, pattern, args);
    va_end(args);
    return out;
}

// Returns a reference, either into the optional or to the static placeholder. With a temporary
// optional it is good only until the end of the full expression.
const std::string& orUnknown(const std::optional<std::string>& value) {
    static const std::string unknown = kUnknown;
    return value ? *value : unknown;
}

// Trailing slashes are ignored: for "/usr/lib/" end is 7 and slash is 4, so the three characters
// from 5 on, "lib", come back.
std::string lastPathComponent(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    // Nothing but slashes gives "/", and an empty path stays empty.
    if (end == std::string::npos)
        return path.empty() ? path : "/";
    size_t slash = path.rfind('/', end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1,
                       end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// Left-justified in a field of width characters (code points, not bytes).
std::string padded(const std::string& text, size_t width) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "é" (two
    // bytes) counts as one. The field width of printf counts bytes and would misalign such names.
    size_t characters = 0;
    for (unsigned char c : text)
        characters += (c & 0xC0) != 0x80;
    // Text that is already wide enough is returned whole, never cut.
    return characters >= width ? text : text + std::string(width - characters, ' ');
}

std::string operatingSystemName(int os) {
    switch (os) {
    case RVCRASH_OS_MAC_OS_X:
    case RVCRASH_OS_IPHONE_SIMULATOR:
        return "Mac OS X";
    case RVCRASH_OS_IPHONE_OS:
        return "iPhone OS";
    case RVCRASH_OS_LINUX:
        return "Linux";
    }
    // The number stays visible, so a report from a system not listed here can still be told apart.
    return format("Unknown (%d)", os);
}

// Name for the "Code Type" line, with the flag that selects 16 hex digits for an address instead
// of 8.
struct CodeType {
    std::string name;
    bool lp64 = false;
};

// An empty result means the processor is not known here, which lets codeTypeOfReport go on to its
// next source.
std::optional<CodeType> codeTypeOfProcessor(const ReduvoCrashReportProcessorInfo& processor) {
    // The encoding decides which table the type number belongs to, so it has to be looked at
    // before the number.
    if (processor.typeEncoding() == RVCRASH_TYPE_ENCODING_MACH) {
        switch (processor.type()) {
        case kMachX86:
            return CodeType{"X86", false};
        case kMachArm:
            return CodeType{"ARM", false};
        case kMachPpc:
            return CodeType{"PPC", false};
        case kMachX86_64:
            return CodeType{"X86-64", true};
        case kMachArm64:
            return CodeType{"ARM-64", true};
        }
    } else if (processor.typeEncoding() == RVCRASH_TYPE_ENCODING_ELF) {
        switch (processor.type()) {
        case kElf386:
            return CodeType{"X86", false};
        case kElfArm:
            return CodeType{"ARM", false};
        case kElfX86_64:
            return CodeType{"X86-64", true};
        case kElfAarch64:
            return CodeType{"ARM-64", true};
        }
    }
    return std::nullopt;
}

// The images are asked first, in report order, and the first one with a known processor decides.
// The architecture in the system info counts only when no image gives an answer.
CodeType codeTypeOfReport(const ReduvoCrashReport& report) {
    for (const ReduvoCrashReportBinaryImageInfo& image : report.images())
        if (image.codeType())
            if (std::optional<CodeType> type = codeTypeOfProcessor(*image.codeType()))
                return *type;
    int architecture = report.systemInfo().architecture();
    switch (architecture) {
    case RVCRASH_ARCH_X86_32:
        return {"X86", false};
    case RVCRASH_ARCH_X86_64:
        return {"X86-64", true};
    case RVCRASH_ARCH_ARMV6:
    case RVCRASH_ARCH_ARMV7:
        return {"ARM", false};
    case RVCRASH_ARCH_PPC:
        return {"PPC", false};
    case RVCRASH_ARCH_ARM64:
        return {"ARM-64", true};
    }
    // An unknown architecture is laid out as 64-bit, so its addresses get the wide columns.
    return {format("Unknown (%d)", architecture), true};
}

// Finer than the code type for Mach-O ARM, where the subtype counts: type 12 with subtype 9 gives
// "armv7", while the "Code Type" line says just "ARM". For ELF only the type is looked at.
std::string imageArchitectureName(const std::optional<ReduvoCrashReportProcessorInfo>& codeType) {
    if (!codeType)
        return kUnknown;
    uint64_t type = codeType->type();
    uint64_t subtype = codeType->subtype();
    if (codeType->typeEncoding() == RVCRASH_TYPE_ENCODING_MACH) {
        switch (type) {
        case kMachX86:
            return "i386";
        case kMachArm:
            return subtype == 6 ? "armv6" : subtype == 9 ? "armv7" : subtype == 11 ? "armv7s" : "arm-unknown";
        case kMachPpc:
            return "powerpc";
        case kMachX86_64:
            return "x86_64";
        case kMachArm64:
            return subtype == 0 ? "arm64" : subtype == 13 ? "armv8" : "arm64-unknown";
        }
    } else if (codeType->typeEncoding() == RVCRASH_TYPE_ENCODING_ELF) {
        switch (type) {
        case kElf386:
            return "i386";
        case kElfArm:
            return "arm";
        case kElfX86_64:
            return "x86_64";
        case kElfAarch64:
            return "arm64";
        }
    }
    return kUnknown;
}

// Judged by the processor in the machine info, not by the images that codeTypeOfReport prefers.
// Without that processor the answer is false, and registers keep their recorded names.
bool is32BitArm(const ReduvoCrashReport& report) {
    const ReduvoCrashReportMachineInfo* machine = report.machineInfo();
    if (machine == nullptr || !machine->processorInfo())
        return false;
    const ReduvoCrashReportProcessorInfo& processor = *machine->processorInfo();
    return (processor.typeEncoding() == RVCRASH_TYPE_ENCODING_MACH && processor.type() == kMachArm) ||
           (processor.typeEncoding() == RVCRASH_TYPE_ENCODING_ELF && processor.type() == kElfArm);
}

std::string uuidString(const std::array<uint8_t, 16>& uuid) {
    std::string out;
    for (size_t i = 0; i < uuid.size(); ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 gives the usual grouping of 8-4-4-4-12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += format("%02X", uuid[i]);
    }
    return out;
}

// The time is broken down in UTC, which is why the offset in the pattern can be the fixed text
// +0000. A value of 0 gives "1970-01-01 00:00:00 +0000".
std::string dateString(int64_t seconds) {
    time_t time = static_cast<time_t>(seconds);
    tm parts{};
    char text[64];
    // gmtime_r fails when the year does not fit its int field. The bare number of seconds is
    // printed then.
    if (gmtime_r(&time, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts) == 0)
        return format("%" PRId64, seconds);
    return text;
}

// A C++ symbol as its source spells it; any other name (or one that does not demangle) as it is.
// Reports carry the linker's names: demangling allocates, so it happens here, never at crash time.
std::string demangled(const std::string& name) {
    // The prefix test matters because __cxa_demangle also decodes bare type codes: a C function
    // named "i" would come out as "int". Names shorter than two characters simply do not match.
    if (name.compare(0, 2, "_Z") != 0)
        return name;
    int status = 0;
    // The demangler returns a malloc'd buffer that the caller owns, hence std::free as the
    // deleter.
    std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

// The platforms whose C symbols carry a leading underscore; Linux's do not.
std::string displaySymbolName(const std::string& name, int os) {
    switch (os) {
    case RVCRASH_OS_MAC_OS_X:
    case RVCRASH_OS_IPHONE_OS:
    case RVCRASH_OS_IPHONE_SIMULATOR:
        // Just one underscore is removed, before demangling: "__ZN3foo3barEv" becomes
        // "_ZN3foo3barEv" and then "foo::bar()". A name that is only "_" is kept, as removing it
        // would leave nothing.
        return demangled(name.size() > 1 && name[0] == '_' ? name.substr(1) : name);
    case RVCRASH_OS_LINUX:
        return demangled(name);
    }
    // The name goes out untouched and not demangled, since it is not known whether an underscore
    // belongs to it. The message is written for each such symbol.
    std::fprintf(stderr, "%s\n", kUnknownPrefixRules);
    return name;
}

} // namespace

// Makes one line: index, image name padded to 35 characters, address, then the location. The
// location is symbol plus offset, or image base plus offset when the frame has no symbol. Offsets
// are decimal.
std::string ReduvoCrashReportTextFormatter::formatStackFrame(const ReduvoCrashReportStackFrameInfo& frame,
                                                             int64_t frameIndex,
                                                             const ReduvoCrashReport& report, bool lp64) {
    const uint64_t pc = frame.instructionPointer();
    const ReduvoCrashReportBinaryImageInfo* image = report.imageForAddress(pc);
    std::string imageName = image != nullptr ? lastPathComponent(image->imageName()) : kUnknown;
    std::string symbol;
    if (frame.symbolInfo()) {
        const ReduvoCrashReportSymbolInfo& info = *frame.symbolInfo();
        // The offset counts from the symbol's start: address 0x1010 in a symbol starting at 0x1000
        // prints as "+ 16".
        symbol = format("%s + %lld",
                        displaySymbolName(info.symbolName(), report.systemInfo().operatingSystem()).c_str(),
                        static_cast<long long>(pc - info.startAddress()));
    } else {
        // With base 0x400000 and address 0x4011a0 this gives "0x400000 + 4512". A frame outside
        // the images gives "0x0 + 0"; its address still shows in the column before.
        uint64_t base = image != nullptr ? image->imageBaseAddress() : 0;
        uint64_t offset = image != nullptr ? pc - base : 0;
        symbol =
            format("0x%llx + %lld", static_cast<unsigned long long>(base), static_cast<long long>(offset));
    }
    // The star takes the digit count from the arguments. It is a minimum, so a larger address
    // widens the column and loses no digits.
    return format("%-4lld%s 0x%0*llx %s\n", static_cast<long long>(frameIndex), padded(imageName, 35).c_str(),
                  lp64 ? 16 : 8, static_cast<unsigned long long>(pc), symbol.c_str());
}

std::string ReduvoCrashReportTextFormatter::stringValueForCrashReport(const ReduvoCrashReport& report, int) {
    std::string text;
    // Settled once and passed on to every frame, so that frames, registers and images agree on the
    // address width.
    const CodeType codeType = codeTypeOfReport(report);
    const bool lp64 = codeType.lp64;
    // Null when the report has no process info, so each use below has to test it first.
    const ReduvoCrashReportProcessInfo* process = report.processInfo();
    const ReduvoCrashReportApplicationInfo& application = report.applicationInfo();
    const ReduvoCrashReportSystemInfo& system = report.systemInfo();

    text += format("Incident Identifier: %s\n",
                   report.uuidRef() ? uuidString(*report.uuidRef()).c_str() : kUnknown);
    text += "CrashReporter Key:   TODO\n";
    text += format("Hardware Model:      %s\n", report.machineInfo() != nullptr
                                                    ? orUnknown(report.machineInfo()->modelName()).c_str()
                                                    : kUnknown);

    // Two things may be missing, the process info as a whole or just this field. Both end in the
    // same placeholder.
    std::string processName = process != nullptr ? orUnknown(process->processName()) : kUnknown;
    std::string processId =
        process != nullptr ? format("%llu", static_cast<unsigned long long>(process->processID())) : kUnknown;
    std::string processPath = process != nullptr ? orUnknown(process->processPath()) : kUnknown;
    std::string parentName = process != nullptr ? orUnknown(process->parentProcessName()) : kUnknown;
    std::string parentId = process != nullptr
                               ? format("%llu", static_cast<unsigned long long>(process->parentProcessID()))
                               : kUnknown;
    // A marketing version of 2.1 with version 345 prints "2.1 (345)"; without a marketing version
    // the line is just "345".
    std::string version = application.applicationMarketingVersion()
                              ? format("%s (%s)", application.applicationMarketingVersion()->c_str(),
                                       application.applicationVersion().c_str())
                              : application.applicationVersion();
    text += format("Process:         %s [%s]\n", processName.c_str(), processId.c_str());
    text += format("Path:            %s\n", processPath.c_str());
    text += format("Identifier:      %s\n", application.applicationIdentifier().c_str());
    text += format("Version:         %s\n", version.c_str());
    text += format("Code Type:       %s\n", codeType.name.c_str());
    text += format("Parent Process:  %s [%s]\n", parentName.c_str(), parentId.c_str());
    text += "\n";

    text += format("Date/Time:       %s\n",
                   system.timestamp() ? dateString(*system.timestamp()).c_str() : kUnknown);
    text += format("OS Version:      %s %s (%s)\n", operatingSystemName(system.operatingSystem()).c_str(),
                   system.operatingSystemVersion().c_str(), orUnknown(system.operatingSystemBuild()).c_str());
    text += "Report Version:  104\n";
    text += "\n";

    const ReduvoCrashReportSignalInfo& signal = report.signalInfo();
    text += format("Exception Type:  %s\n", signal.name().c_str());
    text += format("Exception Codes: %s at 0x%llx\n", signal.code().c_str(),
                   static_cast<unsigned long long>(signal.address()));
    // Only the first crashed thread is named in the header, and the line is left out when no
    // thread is marked as crashed.
    for (const ReduvoCrashReportThreadInfo& thread : report.threads()) {
        if (thread.crashed()) {
            text += format("Crashed Thread:  %lld\n", static_cast<long long>(thread.threadNumber()));
            break;
        }
    }
    text += "\n";

    // Present only for reports with an uncaught exception. Its backtrace is separate from those of
    // the threads, and its heading is left out when there are no frames.
    if (const ReduvoCrashReportExceptionInfo* exception = report.exceptionInfo()) {
        text += "Application Specific Information:\n";
        text += format("*** Terminating app due to uncaught exception '%s', reason: '%s'\n",
                       exception->exceptionName().c_str(), exception->exceptionReason().c_str());
        text += "\n";
        if (!exception->stackFrames().empty()) {
            text += "Last Exception Backtrace:\n";
            for (size_t i = 0; i < exception->stackFrames().size(); ++i)
                text += formatStackFrame(exception->stackFrames()[i], static_cast<int64_t>(i), report, lp64);
            text += "\n";
        }
    }

    for (const ReduvoCrashReportThreadInfo& thread : report.threads()) {
        // Both patterns take the same single argument, so the choice between them needs no second
        // call.
        text += format(thread.crashed() ? "Thread %lld Crashed:\n" : "Thread %lld:\n",
                       static_cast<long long>(thread.threadNumber()));
        for (size_t i = 0; i < thread.stackFrames().size(); ++i)
            text += formatStackFrame(thread.stackFrames()[i], static_cast<int64_t>(i), report, lp64);
        text += "\n";
    }
    if (report.omittedThreadCount() > 0)
        text += format(kOmittedThreads, static_cast<unsigned long long>(report.omittedThreadCount()));

    const bool arm32 = is32BitArm(report);
    // Goes over all threads again, unlike the header line, so each thread marked as crashed gets
    // its own register block.
    for (const ReduvoCrashReportThreadInfo& thread : report.threads()) {
        if (!thread.crashed())
            continue;
        text += format("Thread %lld crashed with %s Thread State:\n",
                       static_cast<long long>(thread.threadNumber()), codeType.name.c_str());
        size_t column = 0;
        for (const ReduvoCrashReportRegisterInfo& reg : thread.registers()) {
            // The conditional yields a new string, and binding it to the reference keeps it alive
            // to the end of this pass of the loop.
            const std::string& name =
                arm32 && reg.registerName() == "r12" ? std::string("ip") : reg.registerName();
            // The name is right-aligned in six columns. The value is zero-filled to 16 or 8
            // digits.
            text += format(lp64 ? "%6s: 0x%016llx " : "%6s: 0x%08llx ", name.c_str(),
                           static_cast<unsigned long long>(reg.registerValue()));
            // Four registers go on a row. With 17 registers there are four full rows and a last
            // one holding a single register, which the check after the loop ends with a newline.
            if (++column == 4) {
                text += "\n";
                column = 0;
            }
        }
        if (column != 0)
            text += "\n";
        text += "\n";
    }

    text += "Binary Images:\n";
    // The report is const and keeps its own order, so pointers to its images are sorted instead.
    // They are valid as long as the report is.
    std::vector<const ReduvoCrashReportBinaryImageInfo*> images;
    for (const ReduvoCrashReportBinaryImageInfo& image : report.images())
        images.push_back(&image);
    // Stable, so images with the same base address stay in report order and the output is
    // repeatable.
    std::stable_sort(images.begin(), images.end(), [](const auto* a, const auto* b) {
        return a->imageBaseAddress() < b->imageBaseAddress();
    });
    for (const ReduvoCrashReportBinaryImageInfo* image : images) {
        // The printed end address is inclusive: base 0x1000 with size 0x200 ends at 0x11ff. An
        // empty image counts as one byte, or its end would lie before its base.
        uint64_t size = image->imageSize() == 0 ? 1 : image->imageSize();
        // A plus sign marks the image whose path is exactly the process path, the program's own
        // executable.
        const char* main =
            process != nullptr && process->processPath() && *process->processPath() == image->imageName()
                ? "+"
                : " ";
        // The # flag adds the 0x, which counts toward the width: 18 columns hold 0x and 16 digits,
        // 10 hold 0x and 8. Shorter addresses are padded with spaces on the left.
        text += format(lp64 ? "%#18llx - %#18llx %s%s %s  <%s> %s\n" : "%#10llx - %#10llx %s%s %s  <%s> %s\n",
                       static_cast<unsigned long long>(image->imageBaseAddress()),
                       static_cast<unsigned long long>(image->imageBaseAddress() + size - 1), main,
                       lastPathComponent(image->imageName()).c_str(),
                       imageArchitectureName(image->codeType()).c_str(),
                       orUnknown(image->imageUUID()).c_str(), image->imageName().c_str());
    }
    return text;
}

// A value is returned in every case, and the error argument is left untouched.
std::optional<std::string> ReduvoCrashReportTextFormatter::formatReport(const ReduvoCrashReport& report,
                                                                        ReporterError*) const {
    return stringValueForCrashReport(report, textFormat_);
}

} // namespace crash
