#pragma once
// The crash report file: the 7 bytes "rvcrash", the version byte 1, then the fields of one
// rvcrash.CrashReport message in Protocol Buffers wire format (CrashReport.proto). The writer emits
// the fields by hand inside the crashed process, so the numbers and name tables it needs live here,
// free of any protobuf code. Signal numbers and codes are Linux's own.
#include <cstddef>
#include <cstdint>

namespace crash {

inline constexpr char kReportMagic[] = "rvcrash"; // written without its NUL
inline constexpr size_t kReportMagicLength = 7;
inline constexpr uint8_t kReportVersion = 1;
inline constexpr size_t kReportHeaderLength = kReportMagicLength + 1;
inline constexpr const char* kReportFileName = "live_report.rvcrash";

// rvcrash.CrashReport.SystemInfo.OperatingSystem
enum rvcrash_operating_system : int {
    RVCRASH_OS_MAC_OS_X = 0,
    RVCRASH_OS_IPHONE_OS = 1,
    RVCRASH_OS_IPHONE_SIMULATOR = 2,
    RVCRASH_OS_UNKNOWN = 3,
    RVCRASH_OS_LINUX = 4,
};

// rvcrash.Architecture
enum rvcrash_architecture : int {
    RVCRASH_ARCH_X86_32 = 0,
    RVCRASH_ARCH_X86_64 = 1,
    RVCRASH_ARCH_ARMV6 = 2,
    RVCRASH_ARCH_PPC = 3,
    RVCRASH_ARCH_PPC64 = 4,
    RVCRASH_ARCH_ARMV7 = 5,
    RVCRASH_ARCH_UNKNOWN = 6,
    RVCRASH_ARCH_ARM64 = 7,
};

// rvcrash.CrashReport.Processor.TypeEncoding. With ELF, type is the header's e_machine and
// subtype its e_flags.
enum rvcrash_type_encoding : int {
    RVCRASH_TYPE_ENCODING_UNKNOWN = 0,
    RVCRASH_TYPE_ENCODING_MACH = 1,
    RVCRASH_TYPE_ENCODING_ELF = 2,
};

// Field numbers, by message.
namespace report_field {
struct CrashReport {
    static constexpr uint32_t system_info = 1, application_info = 2, threads = 3, binary_images = 4,
                              exception = 5, signal = 6, process_info = 7, machine_info = 8, report_info = 9;
};
struct SystemInfo {
    static constexpr uint32_t operating_system = 1, os_version = 2, architecture = 3, timestamp = 4,
                              os_build = 5;
};
struct ApplicationInfo {
    static constexpr uint32_t identifier = 1, version = 2, marketing_version = 3;
};
struct Thread {
    static constexpr uint32_t thread_number = 1, frames = 2, crashed = 3, registers = 4;
};
struct StackFrame {
    static constexpr uint32_t pc = 3, symbol = 6;
};
struct RegisterValue {
    static constexpr uint32_t name = 1, value = 2;
};
struct Symbol {
    static constexpr uint32_t name = 1, start_address = 2, end_address = 3;
};
struct BinaryImage {
    static constexpr uint32_t base_address = 1, size = 2, name = 3, uuid = 4, code_type = 5;
};
struct Processor {
    static constexpr uint32_t encoding = 1, type = 2, subtype = 3;
};
struct Exception {
    static constexpr uint32_t name = 1, reason = 2, frames = 3;
};
struct Signal {
    static constexpr uint32_t name = 1, code = 2, address = 3, mach_exception = 4;
};
struct MachException {
    static constexpr uint32_t type = 1, codes = 2;
};
struct ProcessInfo {
    static constexpr uint32_t process_name = 1, process_id = 2, process_path = 3, parent_process_name = 4,
                              parent_process_id = 5, native = 6, start_time = 7;
};
struct MachineInfo {
    static constexpr uint32_t model = 1, processor = 2, processor_count = 3, logical_processor_count = 4;
};
struct ReportInfo {
    static constexpr uint32_t user_requested = 1, uuid = 2, omitted_threads = 3;
};
} // namespace report_field

// At most this many frames per thread and per exception.
inline constexpr size_t kReportMaxFrames = 512;

// Async-signal-safe names of a signal and of a signal's code, as reports carry them: the table's
// name, or "#" and the decimal number written into buffer (kSignalNameBufferSize bytes always suffice).
inline constexpr size_t kSignalNameBufferSize = 16;
const char* rvcrash_async_signal_name(int signo, char* buffer, size_t size);
const char* rvcrash_async_signal_code_name(int signo, int code, char* buffer, size_t size);

} // namespace crash
