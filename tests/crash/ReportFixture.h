/*
 * The constructor fills each section and links them by pointer into one message tree, and bytes()
 * serialises whatever that tree holds at the moment of the call. Because the sections, pointer
 * arrays and byte buffers are members, a test edits them in place between the two, with nothing to
 * allocate or free. In the generated structures an optional scalar counts only when its has_ flag
 * is set, a null section pointer means the section is absent, and a repeated field is a count plus
 * an array of pointers, so an edit must keep both halves in step.
 */
#pragma once
// A complete crash report built from the schema's generated structures, for decoder and formatter
// tests: change any section, then pack it into the bytes of a report file.
#include "crash/CrashReport.pb-c.h"
#include "crash/ReportFormat.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace crash::testing_fixture {

// The tree points at members and string literals, none of them from the protobuf-c allocator, so
// report must not be handed to the generated free function.
struct SampleReport {
    Rvcrash__CrashReport report = RVCRASH__CRASH_REPORT__INIT;
    Rvcrash__CrashReport__ReportInfo reportInfo = RVCRASH__CRASH_REPORT__REPORT_INFO__INIT;
    Rvcrash__CrashReport__SystemInfo system = RVCRASH__CRASH_REPORT__SYSTEM_INFO__INIT;
    Rvcrash__CrashReport__MachineInfo machine = RVCRASH__CRASH_REPORT__MACHINE_INFO__INIT;
    Rvcrash__CrashReport__Processor processor = RVCRASH__CRASH_REPORT__PROCESSOR__INIT;
    Rvcrash__CrashReport__ApplicationInfo application = RVCRASH__CRASH_REPORT__APPLICATION_INFO__INIT;
    Rvcrash__CrashReport__ProcessInfo process = RVCRASH__CRASH_REPORT__PROCESS_INFO__INIT;
    Rvcrash__CrashReport__Signal signal = RVCRASH__CRASH_REPORT__SIGNAL__INIT;
    Rvcrash__CrashReport__Thread threads[2] = {RVCRASH__CRASH_REPORT__THREAD__INIT,
                                               RVCRASH__CRASH_REPORT__THREAD__INIT};
    // Repeated messages are packed through an array of pointers, so each element array has a list
    // beside it; reordering this list changes the packed order without touching the elements.
    Rvcrash__CrashReport__Thread* threadList[2] = {&threads[0], &threads[1]};
    Rvcrash__CrashReport__Thread__StackFrame frames[3] = {RVCRASH__CRASH_REPORT__THREAD__STACK_FRAME__INIT,
                                                          RVCRASH__CRASH_REPORT__THREAD__STACK_FRAME__INIT,
                                                          RVCRASH__CRASH_REPORT__THREAD__STACK_FRAME__INIT};
    Rvcrash__CrashReport__Thread__StackFrame* crashedFrames[2] = {&frames[0], &frames[1]};
    Rvcrash__CrashReport__Thread__StackFrame* otherFrames[1] = {&frames[2]};
    Rvcrash__CrashReport__Symbol symbol = RVCRASH__CRASH_REPORT__SYMBOL__INIT;
    Rvcrash__CrashReport__Thread__RegisterValue registers[5] = {
        RVCRASH__CRASH_REPORT__THREAD__REGISTER_VALUE__INIT,
        RVCRASH__CRASH_REPORT__THREAD__REGISTER_VALUE__INIT,
        RVCRASH__CRASH_REPORT__THREAD__REGISTER_VALUE__INIT,
        RVCRASH__CRASH_REPORT__THREAD__REGISTER_VALUE__INIT,
        RVCRASH__CRASH_REPORT__THREAD__REGISTER_VALUE__INIT};
    Rvcrash__CrashReport__Thread__RegisterValue* registerList[5] = {
        &registers[0], &registers[1], &registers[2], &registers[3], &registers[4]};
    Rvcrash__CrashReport__BinaryImage images[2] = {RVCRASH__CRASH_REPORT__BINARY_IMAGE__INIT,
                                                   RVCRASH__CRASH_REPORT__BINARY_IMAGE__INIT};
    Rvcrash__CrashReport__BinaryImage* imageList[2] = {&images[0], &images[1]};
    Rvcrash__CrashReport__Processor imageTypes[2] = {RVCRASH__CRASH_REPORT__PROCESSOR__INIT,
                                                     RVCRASH__CRASH_REPORT__PROCESSOR__INIT};
    uint8_t reportUuid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    uint8_t buildId[2] = {0x01, 0xab};
    // Writable storage, unlike the literals used for other strings; each name has room for seven
    // characters and its terminator.
    char registerNames[5][8] = {"rip", "rbp", "rsp", "rax", "rbx"};

    // Declaring the copy operations also suppresses the implicit moves, so a sample has to be
    // passed by reference.
    SampleReport(const SampleReport&) = delete; // its sections point into itself
    SampleReport& operator=(const SampleReport&) = delete;
    SampleReport() {
        reportInfo.user_requested = 0;
        reportInfo.has_uuid = 1;
        // Length first, then data: the bytes stay in the member array, so changing reportUuid
        // later changes the packed report.
        reportInfo.uuid = {16, reportUuid};
        report.report_info = &reportInfo;

        system.has_operating_system = 1;
        system.operating_system = RVCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__LINUX;
        // The generated string fields are plain char*, hence the casts. To change a string, point
        // the field at another one, since writing through it would modify a literal.
        system.os_version = const_cast<char*>("6.1.0");
        system.os_build = const_cast<char*>("#1 SMP Debian 6.1.55-1");
        system.architecture = RVCRASH__ARCHITECTURE__X86_64;
        system.timestamp = 1700000000; // 2023-11-14 22:13:20 UTC
        report.system_info = &system;

        processor.has_encoding = 1;
        processor.encoding = RVCRASH__CRASH_REPORT__PROCESSOR__TYPE_ENCODING__TYPE_ENCODING_ELF;
        processor.type = 62;
        processor.subtype = 0;
        machine.model = const_cast<char*>("x86_64");
        machine.processor = &processor;
        machine.processor_count = 4;
        machine.logical_processor_count = 8;
        report.machine_info = &machine;

        application.identifier = const_cast<char*>("org.example.pingpong");
        application.version = const_cast<char*>("1.0.3");
        application.marketing_version = const_cast<char*>("1.0");
        report.application_info = &application;

        process.process_name = const_cast<char*>("pingpong");
        process.process_id = 4242;
        process.process_path = const_cast<char*>("/usr/games/pingpong");
        process.parent_process_name = const_cast<char*>("bash");
        process.parent_process_id = 100;
        process.native = 1;
        process.has_start_time = 1;
        // Ten seconds before the report's own timestamp of 1700000000.
        process.start_time = 1699999990;
        report.process_info = &process;

        symbol.name = const_cast<char*>("paddle_hit");
        symbol.start_address = 0x555555555100;
        // The addresses cover three lookups: 0x555555555123 is 0x23 past the symbol's start and
        // 0x1123 into the second image, 0x7ffff7a00010 is 0x10 into the first image and has no
        // symbol, and 0x1234 lies in neither image.
        frames[0].pc = 0x555555555123;
        frames[0].symbol = &symbol;
        frames[1].pc = 0x7ffff7a00010;
        frames[2].pc = 0x1234;
        threads[0].thread_number = 0;
        threads[0].crashed = 1;
        threads[0].n_frames = 2;
        threads[0].frames = crashedFrames;
        // Distinct values show up a mix-up between registers: rip gets 0x1000, rbp 0x2000, and so
        // on to 0x5000 for rbx.
        for (int i = 0; i < 5; ++i) {
            registers[i].name = registerNames[i];
            registers[i].value = 0x1000u * (i + 1);
        }
        threads[0].n_registers = 5;
        threads[0].registers = registerList;
        threads[1].thread_number = 1;
        threads[1].n_frames = 1;
        threads[1].frames = otherFrames;
        report.n_threads = 2;
        report.threads = threadList;

        for (auto& type : imageTypes) {
            type.has_encoding = 1;
            type.encoding = RVCRASH__CRASH_REPORT__PROCESSOR__TYPE_ENCODING__TYPE_ENCODING_ELF;
            type.type = 62;
        }
        // Listed in load order, not by address: the formatter sorts them.
        images[0].base_address = 0x7ffff7a00000;
        images[0].size = 0x180000;
        images[0].name = const_cast<char*>("/lib/x86_64-linux-gnu/libc.so.6");
        images[0].code_type = &imageTypes[0];
        images[1].base_address = 0x555555554000;
        images[1].size = 0x3000;
        images[1].name = const_cast<char*>("/usr/games/pingpong");
        // The first image leaves has_uuid unset, so the report holds one image with a build ID and
        // one without.
        images[1].has_uuid = 1;
        images[1].uuid = {2, buildId};
        images[1].code_type = &imageTypes[1];
        report.n_binary_images = 2;
        report.binary_images = imageList;

        signal.name = const_cast<char*>("SIGSEGV");
        signal.code = const_cast<char*>("SEGV_MAPERR");
        signal.address = 0x10;
        report.signal = &signal;
    }

    std::vector<uint8_t> bytes() const {
        // The size comes from the same message that is packed below, as the pack call writes
        // without a bounds check. The vector starts zeroed, so a header byte not set here would be
        // 0.
        std::vector<uint8_t> out(kReportHeaderLength + rvcrash__crash_report__get_packed_size(&report));
        std::memcpy(out.data(), kReportMagic, kReportMagicLength);
        out[kReportMagicLength] = kReportVersion;
        rvcrash__crash_report__pack(&report, out.data() + kReportHeaderLength);
        return out;
    }
};

} // namespace crash::testing_fixture
