/*
 * Feeds ReduvoCrashReport::initWithData with crash reports as raw bytes and checks what comes out:
 * a decoded object whose accessors give back the encoded values, or a null pointer with a filled
 * ReporterError. The bytes come from two sources. Wire and minimalReport spell them out by hand,
 * which allows leaving out a required field or writing any enumeration number. SampleReport fills
 * the message structs and serialises them, which suits changes to one section of a full report. A
 * struct hung into a SampleReport must live until bytes() has run.
 */
#include "crash/ReduvoCrashReport.h"

#include "crash/ReportFixture.h"
#include "crash/ReportFormat.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace crash {
namespace {

using testing_fixture::SampleReport;

// Protocol Buffers wire encoding written out by hand, so the field numbers the writer uses
// (ReportFormat.h) are checked against the schema the decoder reads with.
struct Wire {
    // The message body alone. The magic and version are put in front by file(), so a Wire can also
    // serve as a nested message.
    std::vector<uint8_t> bytes;
    // Writes seven bits per byte, lowest first, with the high bit set while more bytes follow. 300
    // gives 0xac 0x02: the low seven bits 0x2c with 0x80 added, then 300 >> 7 = 2. Zero skips the
    // loop and still writes one byte.
    void varint(uint64_t v) {
        while (v >= 0x80) {
            bytes.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        bytes.push_back(static_cast<uint8_t>(v));
    }
    // The key is the field number shifted by three; the low three bits stay 0, the wire type for a
    // varint. Field 1 with value 5 becomes 0x08 0x05. Zero values are written too, so a required
    // field holding 0 is present. Returning *this lets calls be chained.
    Wire& number(uint32_t field, uint64_t v) {
        varint(uint64_t{field} << 3);
        varint(v);
        return *this;
    }
    // Wire type 2 is length-delimited: key, byte count, then the bytes as they are, without a
    // closing NUL. Field 1 with "id" becomes 0x0a 0x02 0x69 0x64.
    Wire& string(uint32_t field, const std::string& s) {
        varint((uint64_t{field} << 3) | 2);
        varint(s.size());
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // A nested message has the same wire form as a string. The bytes of m are copied at this call,
    // so m has to be complete by then; fields added to it later do not reach this message.
    Wire& message(uint32_t field, const Wire& m) {
        return string(field, std::string(m.bytes.begin(), m.bytes.end()));
    }
    // Lays out a whole report file: magic, one version byte, message body. It builds a new vector
    // and leaves bytes alone, so the Wire can go on being used.
    std::vector<uint8_t> file() const {
        std::vector<uint8_t> out(kReportMagic, kReportMagic + kReportMagicLength);
        out.push_back(kReportVersion);
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }
};

// The smallest report that decodes, with one required field left out when skip names it.
std::vector<uint8_t> minimalReport(const std::string& skip = "") {
    namespace f = report_field;
    // Hands the wire back untouched when name is the one to skip, so a chain of calls goes on
    // either way. The names are labels of this function, not schema names: "image name" and
    // "signal name" tell apart two fields that are both called name.
    auto string = [&skip](Wire& wire, uint32_t field, const std::string& name,
                          const std::string& value) -> Wire& {
        return skip == name ? wire : wire.string(field, value);
    };
    // No operating system is written here; TheMinimalReportDecodes counts on that to see the
    // default.
    Wire system;
    string(system, f::SystemInfo::os_version, "os_version", "6.1")
        .number(f::SystemInfo::architecture, 1)
        .number(f::SystemInfo::timestamp, 1);
    Wire application;
    string(application, f::ApplicationInfo::identifier, "identifier", "id");
    string(application, f::ApplicationInfo::version, "version", "1");
    Wire image;
    image.number(f::BinaryImage::base_address, 0).number(f::BinaryImage::size, 1);
    string(image, f::BinaryImage::name, "image name", "/a");
    Wire signal;
    string(signal, f::Signal::name, "signal name", "SIGSEGV").number(f::Signal::address, 0);
    string(signal, f::Signal::code, "signal code", "SEGV_MAPERR");
    Wire report;
    // The signal section has to stay last. The truncation test expects each shorter prefix to be
    // refused, which holds because the end of the file belongs to a required section.
    report.message(f::CrashReport::system_info, system)
        .message(f::CrashReport::application_info, application)
        .message(f::CrashReport::threads,
                 Wire().number(f::Thread::thread_number, 0).number(f::Thread::crashed, 1))
        .message(f::CrashReport::binary_images, image)
        .message(f::CrashReport::signal, signal);
    return report.file();
}

TEST(ReduvoCrashReportTest, AHandEncodedReportDecodesFieldByField) {
    namespace f = report_field;
    Wire frame;
    frame.number(f::StackFrame::pc, 0x401000)
        .message(f::StackFrame::symbol,
                 Wire().string(f::Symbol::name, "main").number(f::Symbol::start_address, 0x400ff0));
    // The report info carries no UUID, the symbol no end address, the image no UUID, and there are
    // no machine or process sections; the checks below expect each of these to read as absent or
    // 0. The image gives its size before its base address, the reverse of minimalReport, as fields
    // are matched by number and not by position.
    Wire report;
    report.message(f::CrashReport::report_info, Wire().number(f::ReportInfo::user_requested, 1))
        .message(f::CrashReport::system_info, Wire()
                                                  .number(f::SystemInfo::operating_system, RVCRASH_OS_LINUX)
                                                  .string(f::SystemInfo::os_version, "6.1.0")
                                                  .number(f::SystemInfo::architecture, RVCRASH_ARCH_X86_64)
                                                  .number(f::SystemInfo::timestamp, 0))
        .message(f::CrashReport::application_info,
                 Wire().string(f::ApplicationInfo::identifier, "id").string(f::ApplicationInfo::version, "2"))
        .message(f::CrashReport::threads,
                 Wire()
                     .number(f::Thread::thread_number, 0)
                     .number(f::Thread::crashed, 1)
                     .message(f::Thread::registers,
                              Wire().string(f::RegisterValue::name, "rip").number(f::RegisterValue::value, 7))
                     .message(f::Thread::frames, frame))
        .message(f::CrashReport::binary_images,
                 Wire()
                     .number(f::BinaryImage::size, 0x2000)
                     .number(f::BinaryImage::base_address, 0x400000)
                     .string(f::BinaryImage::name, "/bin/app")
                     .message(f::BinaryImage::code_type,
                              Wire()
                                  .number(f::Processor::encoding, RVCRASH_TYPE_ENCODING_ELF)
                                  .number(f::Processor::type, 62)
                                  .number(f::Processor::subtype, 0)))
        .message(f::CrashReport::exception, Wire()
                                                .string(f::Exception::name, "E")
                                                .string(f::Exception::reason, "R")
                                                .message(f::Exception::frames, frame))
        .message(f::CrashReport::signal,
                 Wire()
                     .string(f::Signal::name, "SIGTRAP")
                     .string(f::Signal::code, "TRAP_TRACE")
                     .number(f::Signal::address, 0)
                     .message(f::Signal::mach_exception, Wire()
                                                             .number(f::MachException::type, 1)
                                                             .number(f::MachException::codes, 2)
                                                             .number(f::MachException::codes, 3)));

    ReporterError error;
    std::vector<uint8_t> bytes = report.file();
    auto decoded = ReduvoCrashReport::initWithData(bytes, &error);
    ASSERT_NE(decoded, nullptr) << error.description;
    EXPECT_FALSE(decoded->uuidRef().has_value());
    EXPECT_EQ(decoded->systemInfo().operatingSystem(), RVCRASH_OS_LINUX);
    EXPECT_EQ(decoded->systemInfo().architecture(), RVCRASH_ARCH_X86_64);
    EXPECT_FALSE(decoded->systemInfo().timestamp().has_value()); // 0 is no date
    EXPECT_FALSE(decoded->systemInfo().operatingSystemBuild().has_value());
    EXPECT_FALSE(decoded->hasMachineInfo());
    EXPECT_FALSE(decoded->hasProcessInfo());
    EXPECT_FALSE(decoded->applicationInfo().applicationMarketingVersion().has_value());
    ASSERT_EQ(decoded->threads().size(), 1u);
    const ReduvoCrashReportThreadInfo& thread = decoded->threads()[0];
    EXPECT_TRUE(thread.crashed());
    ASSERT_EQ(thread.registers().size(), 1u);
    EXPECT_EQ(thread.registers()[0].registerName(), "rip");
    EXPECT_EQ(thread.registers()[0].registerValue(), 7u);
    ASSERT_EQ(thread.stackFrames().size(), 1u);
    EXPECT_EQ(thread.stackFrames()[0].instructionPointer(), 0x401000u);
    ASSERT_TRUE(thread.stackFrames()[0].symbolInfo().has_value());
    EXPECT_EQ(thread.stackFrames()[0].symbolInfo()->symbolName(), "main");
    EXPECT_EQ(thread.stackFrames()[0].symbolInfo()->startAddress(), 0x400ff0u);
    EXPECT_EQ(thread.stackFrames()[0].symbolInfo()->endAddress(), 0u);
    ASSERT_EQ(decoded->images().size(), 1u);
    EXPECT_EQ(decoded->images()[0].imageBaseAddress(), 0x400000u);
    EXPECT_EQ(decoded->images()[0].imageSize(), 0x2000u);
    EXPECT_FALSE(decoded->images()[0].hasImageUUID());
    ASSERT_TRUE(decoded->images()[0].codeType().has_value());
    EXPECT_EQ(decoded->images()[0].codeType()->typeEncoding(), RVCRASH_TYPE_ENCODING_ELF);
    EXPECT_EQ(decoded->images()[0].codeType()->type(), 62u);
    ASSERT_TRUE(decoded->hasExceptionInfo());
    EXPECT_EQ(decoded->exceptionInfo()->exceptionName(), "E");
    EXPECT_EQ(decoded->exceptionInfo()->exceptionReason(), "R");
    EXPECT_EQ(decoded->exceptionInfo()->stackFrames().size(), 1u);
    EXPECT_EQ(decoded->signalInfo().name(), "SIGTRAP");
    EXPECT_EQ(decoded->signalInfo().code(), "TRAP_TRACE");
    ASSERT_NE(decoded->machExceptionInfo(), nullptr);
    EXPECT_EQ(decoded->machExceptionInfo()->type(), 1u);
    // The two codes were written as separate fields with the same number, which is how an unpacked
    // repeated field travels; the decoder gathers them in the order written.
    EXPECT_EQ(decoded->machExceptionInfo()->codes(), (std::vector<uint64_t>{2, 3}));
}

TEST(ReduvoCrashReportTest, AFullReportRoundTripsEverySection) {
    SampleReport sample;
    std::vector<uint8_t> bytes = sample.bytes();
    auto report = ReduvoCrashReport::initWithData(bytes, nullptr);
    ASSERT_NE(report, nullptr);

    ASSERT_TRUE(report->uuidRef().has_value());
    EXPECT_EQ(std::vector<uint8_t>(report->uuidRef()->begin(), report->uuidRef()->end()),
              std::vector<uint8_t>(sample.reportUuid, sample.reportUuid + 16));
    EXPECT_EQ(report->systemInfo().operatingSystemVersion(), "6.1.0");
    EXPECT_EQ(report->systemInfo().operatingSystemBuild(), "#1 SMP Debian 6.1.55-1");
    EXPECT_EQ(report->systemInfo().timestamp(), 1700000000);
    ASSERT_TRUE(report->hasMachineInfo());
    EXPECT_EQ(report->machineInfo()->modelName(), "x86_64");
    EXPECT_EQ(report->machineInfo()->processorCount(), 4u);
    EXPECT_EQ(report->machineInfo()->logicalProcessorCount(), 8u);
    ASSERT_TRUE(report->machineInfo()->processorInfo().has_value());
    EXPECT_EQ(report->machineInfo()->processorInfo()->type(), 62u);
    EXPECT_EQ(report->applicationInfo().applicationIdentifier(), "org.example.pingpong");
    EXPECT_EQ(report->applicationInfo().applicationVersion(), "1.0.3");
    EXPECT_EQ(report->applicationInfo().applicationMarketingVersion(), "1.0");
    ASSERT_TRUE(report->hasProcessInfo());
    const ReduvoCrashReportProcessInfo& process = *report->processInfo();
    EXPECT_EQ(process.processName(), "pingpong");
    EXPECT_EQ(process.processID(), 4242u);
    EXPECT_EQ(process.processPath(), "/usr/games/pingpong");
    EXPECT_EQ(process.parentProcessName(), "bash");
    EXPECT_EQ(process.parentProcessID(), 100u);
    EXPECT_TRUE(process.native());
    EXPECT_EQ(process.processStartTime(), 1699999990);
    EXPECT_EQ(report->signalInfo().address(), 0x10u);
    EXPECT_EQ(report->machExceptionInfo(), nullptr);
    EXPECT_FALSE(report->hasExceptionInfo());
    ASSERT_EQ(report->threads().size(), 2u);
    EXPECT_EQ(report->threads()[1].threadNumber(), 1);
    EXPECT_FALSE(report->threads()[1].crashed());
    EXPECT_TRUE(report->threads()[1].registers().empty());
    EXPECT_EQ(report->threads()[0].registers().size(), 5u);
    ASSERT_EQ(report->images().size(), 2u);
    EXPECT_EQ(report->images()[1].imageUUID(), "01ab");
    EXPECT_TRUE(report->images()[1].hasImageUUID());

    // Addresses match from the base up to, but not including, base plus size. This image starts at
    // 0x555555554000 and is 0x3000 long, so 0x555555556fff is its last byte and 0x555555557000
    // lies in no image. The result is compared by address: it points at the element in images()
    // and is not a copy.
    EXPECT_EQ(report->imageForAddress(0x555555554000), &report->images()[1]);
    EXPECT_EQ(report->imageForAddress(0x555555556fff), &report->images()[1]);
    EXPECT_EQ(report->imageForAddress(0x555555557000), nullptr);
    EXPECT_EQ(report->imageForAddress(0x7ffff7a00010), &report->images()[0]);
}

TEST(ReduvoCrashReportTest, BadFilesAreRefusedWithTheirErrors) {
    const std::string unknown = "An unknown error occured decoding the crash report";
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>()> bytes;
        std::string message;
    };
    // Makes an input from a fresh full sample with one change applied before it is serialised. The
    // returned lambda captures change by value, because the parameter is a reference to a
    // temporary that is gone by the time the loop calls it.
    auto sampleWith = [](const std::function<void(SampleReport&)>& change) {
        return [change] {
            SampleReport sample;
            change(sample);
            return sample.bytes();
        };
    };
    // Puts valid magic and version in front of rest, so a refusal comes from the body and not from
    // the header checks.
    auto header = [](std::vector<uint8_t> rest) {
        std::vector<uint8_t> out(kReportMagic, kReportMagic + kReportMagicLength);
        out.push_back(kReportVersion);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    // Declared before cases since a lambda there keeps a reference to it; it must still exist when
    // the loop runs that lambda.
    uint64_t codes[256] = {};
    // A file with nothing after the header counts as truncated, just like an empty one.
    std::vector<Case> cases = {
        {"empty", [] { return std::vector<uint8_t>{}; }, "Could not decode truncated crash log"},
        {"header alone", [&] { return header({}); }, "Could not decode truncated crash log"},
        {"wrong magic",
         [] {
             SampleReport sample;
             auto bytes = sample.bytes();
             bytes[0] = 'R';
             return bytes;
         },
         "Could not decode invalid crash log header"},
        {"version 2",
         [] {
             SampleReport sample;
             auto bytes = sample.bytes();
             // The version is the byte right after the seven bytes of magic, so index 7. The error
             // text repeats the number found.
             bytes[7] = 2;
             return bytes;
         },
         "Could not decode unsupported crash report version: 2"},
        {"truncated message",
         [] {
             SampleReport sample;
             auto bytes = sample.bytes();
             bytes.resize(bytes.size() / 2);
             return bytes;
         },
         unknown},
        {"absurd length",
         [&] {
             // 0x0a opens field 1 as length-delimited. The five length bytes decode to 0xffffffff,
             // about 4 GiB, with a single byte behind them; the length has to be checked against
             // what is left before it is used.
             return header({0x0a, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00});
         },
         unknown},
        {"over-long varint",
         [&] {
             // Field 1 as a varint of eleven bytes: ten with the high bit set, then 0x01. A 64-bit
             // value never needs more than ten, as ten times seven bits make 70.
             return header({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
         },
         unknown},
        {"missing signal section", sampleWith([](SampleReport& s) { s.report.signal = nullptr; }), unknown},
        {"missing system info", sampleWith([](SampleReport& s) { s.report.system_info = nullptr; }), unknown},
        // Required fields left out: protobuf-c itself refuses the message.
        {"missing os version", [] { return minimalReport("os_version"); }, unknown},
        {"missing app identifier", [] { return minimalReport("identifier"); }, unknown},
        {"missing app version", [] { return minimalReport("version"); }, unknown},
        {"missing image name", [] { return minimalReport("image name"); }, unknown},
        {"missing signal name", [] { return minimalReport("signal name"); }, unknown},
        {"missing signal code", [] { return minimalReport("signal code"); }, unknown},
        {"no threads", sampleWith([](SampleReport& s) { s.report.n_threads = 0; }),
         "Crash report is missing thread state information"},
        {"no images", sampleWith([](SampleReport& s) { s.report.n_binary_images = 0; }),
         "Crash report is missing binary image information"},
        {"report uuid of 15 bytes", sampleWith([](SampleReport& s) { s.reportInfo.uuid.len = 15; }),
         "Report UUID value is not a standard 16 bytes"},
        {"256 mach exception codes", sampleWith([&codes](SampleReport& s) {
             // Static, since sampleWith serialises the sample after this lambda has returned, and
             // s.signal keeps only a pointer to mach.
             static Rvcrash__CrashReport__Signal__MachException mach =
                 RVCRASH__CRASH_REPORT__SIGNAL__MACH_EXCEPTION__INIT;
             // One more than the 255 that ExactlyTwoHundredFiftyFiveMachCodesAreAccepted shows to
             // be allowed.
             mach.n_codes = 256;
             mach.codes = codes;
             s.signal.mach_exception = &mach;
         }),
         "Crash report includes too many Mach Exception codes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReporterError error;
        std::vector<uint8_t> bytes = c.bytes();
        EXPECT_EQ(ReduvoCrashReport::initWithData(bytes, &error), nullptr);
        // Domain and code are the same for each refusal; only the description tells the causes
        // apart.
        EXPECT_EQ(error.domain, "RVCrashReporterErrorDomain");
        EXPECT_EQ(error.code, RVCrashReporterErrorCrashReportInvalid);
        EXPECT_EQ(error.description, c.message);
    }
}

// Control for the missing-field cases: since the same report decodes when nothing is skipped,
// their refusals come from the one field left out.
TEST(ReduvoCrashReportTest, TheMinimalReportDecodes) {
    std::vector<uint8_t> bytes = minimalReport();
    ReporterError error;
    auto report = ReduvoCrashReport::initWithData(bytes, &error);
    ASSERT_NE(report, nullptr) << error.description;
    EXPECT_EQ(report->systemInfo().operatingSystem(), RVCRASH_OS_UNKNOWN); // the schema's default
    EXPECT_EQ(report->signalInfo().code(), "SEGV_MAPERR");
}

// The library keeps any number in an enumeration field; the decoder hands it on as that number,
// which the formatter names as unknown.
TEST(ReduvoCrashReportTest, EnumerationNumbersOutsideTheSchemaAreKeptAsNumbers) {
    namespace f = report_field;
    struct Case {
        // The number as it goes into the varint. For -1 that is 0xffffffffffffffff, ten bytes on
        // the wire, and value is the signed int that must come back.
        uint64_t wire;
        int value;
    };
    // Negative numbers travel sign-extended to 64 bits.
    for (const Case& c :
         {Case{static_cast<uint64_t>(int64_t{-447496094}), -447496094},
          Case{static_cast<uint64_t>(int64_t{-1}), -1}, Case{0x7fffffff, 0x7fffffff}, Case{99, 99}}) {
        SCOPED_TRACE(c.wire);
        // The same number goes into three enumeration fields: the image's type encoding, the
        // operating system and the architecture. The other fields hold ordinary values, so a
        // refusal would point to these three.
        Wire image;
        image.number(f::BinaryImage::base_address, 0)
            .number(f::BinaryImage::size, 1)
            .string(f::BinaryImage::name, "/a")
            .message(f::BinaryImage::code_type, Wire()
                                                    .number(f::Processor::encoding, c.wire)
                                                    .number(f::Processor::type, 62)
                                                    .number(f::Processor::subtype, 0));
        Wire report;
        report
            .message(f::CrashReport::system_info, Wire()
                                                      .number(f::SystemInfo::operating_system, c.wire)
                                                      .string(f::SystemInfo::os_version, "6.1")
                                                      .number(f::SystemInfo::architecture, c.wire)
                                                      .number(f::SystemInfo::timestamp, 1))
            .message(
                f::CrashReport::application_info,
                Wire().string(f::ApplicationInfo::identifier, "id").string(f::ApplicationInfo::version, "1"))
            .message(f::CrashReport::threads,
                     Wire().number(f::Thread::thread_number, 0).number(f::Thread::crashed, 1))
            .message(f::CrashReport::binary_images, image)
            .message(f::CrashReport::signal, Wire()
                                                 .string(f::Signal::name, "SIGSEGV")
                                                 .string(f::Signal::code, "SEGV_MAPERR")
                                                 .number(f::Signal::address, 0));
        std::vector<uint8_t> bytes = report.file();
        ReporterError error;
        auto decoded = ReduvoCrashReport::initWithData(bytes, &error);
        ASSERT_NE(decoded, nullptr) << error.description;
        EXPECT_EQ(decoded->systemInfo().operatingSystem(), c.value);
        EXPECT_EQ(decoded->systemInfo().architecture(), c.value);
        ASSERT_EQ(decoded->images().size(), 1u);
        ASSERT_TRUE(decoded->images()[0].codeType());
        EXPECT_EQ(decoded->images()[0].codeType()->typeEncoding(), c.value);
    }
}

TEST(ReduvoCrashReportTest, ExactlyTwoHundredFiftyFiveMachCodesAreAccepted) {
    SampleReport sample;
    uint64_t codes[255];
    // Each code has its own value, so the check of the last one, 254 * 3 = 762, would notice a
    // list that is shifted or cut.
    for (uint64_t i = 0; i < 255; ++i)
        codes[i] = i * 3;
    Rvcrash__CrashReport__Signal__MachException mach = RVCRASH__CRASH_REPORT__SIGNAL__MACH_EXCEPTION__INIT;
    mach.type = 1;
    mach.n_codes = 255;
    mach.codes = codes;
    // Only the pointer is stored, so mach and codes must live until bytes() has serialised them;
    // as locals of this test they do.
    sample.signal.mach_exception = &mach;
    std::vector<uint8_t> bytes = sample.bytes();
    auto report = ReduvoCrashReport::initWithData(bytes, nullptr);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->machExceptionInfo()->codes().size(), 255u);
    EXPECT_EQ(report->machExceptionInfo()->codes()[254], 254u * 3);
}

TEST(ReduvoCrashReportTest, RandomBytesAndEveryTruncationAreRefusedWithoutACrash) {
    // The minimal report ends with its required signal section, so every strict prefix lacks part of it.
    std::vector<uint8_t> minimal = minimalReport();
    // Stops one short of the full size, because the complete report decodes. Length 0 is the empty
    // file.
    for (size_t length = 0; length < minimal.size(); ++length) {
        std::vector<uint8_t> cut(minimal.begin(), minimal.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(ReduvoCrashReport::initWithData(cut, nullptr), nullptr) << "length " << length;
    }
    // Cuts of a full report may end on a field boundary and decode; none may crash.
    SampleReport sample;
    const std::vector<uint8_t> good = sample.bytes();
    for (size_t length = 0; length < good.size(); ++length) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
        ReporterError error;
        if (ReduvoCrashReport::initWithData(cut, &error) == nullptr) {
            EXPECT_EQ(error.code, RVCrashReporterErrorCrashReportInvalid);
        }
    }
    // A fixed seed gives the same numbers on each run, so a round that fails can be repeated.
    std::mt19937 random(1234);
    for (int round = 0; round < 200; ++round) {
        // Starts from the intact report again, so damage does not add up over the rounds.
        std::vector<uint8_t> bytes = good;
        // Positions start behind the header, so the magic and version stay valid and the damage
        // reaches the message decoder. At most four bytes change: a position may come up twice, or
        // the new byte may equal the old one.
        for (int flips = 0; flips < 4; ++flips)
            bytes[kReportHeaderLength + random() % (bytes.size() - kReportHeaderLength)] =
                static_cast<uint8_t>(random());
        ReporterError error;
        // Damaged bytes may still decode, for example when they fall inside a string, so both
        // results are accepted and only the code of a refusal is checked.
        auto report = ReduvoCrashReport::initWithData(bytes, &error);
        if (report == nullptr) {
            EXPECT_EQ(error.code, RVCrashReporterErrorCrashReportInvalid);
        }
    }
}

} // namespace
} // namespace crash
