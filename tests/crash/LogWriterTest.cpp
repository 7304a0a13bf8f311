// The report writer: the hand-written field encoder, the buffered output, and whole reports of
// this process read back by the decoder, within and beyond the size budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "crash/AsyncImageList.h"
#include "crash/Error.h"
#include "crash/LogWriter.h"
#include "crash/ReduvoCrashProcessInfo.h"
#include "crash/ReduvoCrashReport.h"
#include "platform/Device.h"
#include "platform/Sanitizers.h"

using namespace crash;

namespace {

// Everything written to a descriptor, read back.
std::vector<uint8_t> contents(int fd) {
    // Seeking to the end yields the size. The pread below names its own offset, so the data is
    // read from the start although the file position stays at the end.
    std::vector<uint8_t> bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
    if (!bytes.empty()) {
        EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    return bytes;
}

// Encodes one field twice: with a null file, where the call only counts, and then into a memory
// file. The two counts and the bytes that arrive must agree. The value is untyped, so it has to
// point to the kind of object that type names.
std::vector<uint8_t> pack(uint32_t field, int type, const void* value) {
    const int fd = memfd_create("pack", 0);
    rvcrash_async_file file;
    rvcrash_async_file_init(&file, fd, 0);
    const size_t counted = rvcrash_writer_pack(nullptr, field, type, value);
    const size_t written = rvcrash_writer_pack(&file, field, type, value);
    EXPECT_EQ(counted, written);
    // Short fields are still in the file's buffer at this point; without the flush the descriptor
    // would read back empty.
    rvcrash_async_file_flush(&file);
    std::vector<uint8_t> bytes = contents(fd);
    EXPECT_EQ(bytes.size(), written);
    close(fd);
    return bytes;
}

} // namespace

TEST(LogWriterTest, FieldEncodingMatchesTheWireFormat) {
    const int32_t minus_one = -1;
    const uint64_t big = 300;
    const uint8_t yes = 1;
    struct Case {
        const char* what;
        uint32_t field;
        int type;
        const void* value;
        std::vector<uint8_t> bytes;
    };
    // A key is the field number shifted left by three, plus the wire type: field 1 gives 0x08 as a
    // varint and 0x0a as a string. Varints carry seven bits a byte, lowest first: 300 is 2 * 128 +
    // 44, so 0x2c with the continuation bit (0xac), then 0x02. An int32 of -1 is first widened to
    // 64 bits, hence ten bytes. Field 2^29 has the key 2^32, which no longer fits 32 bits: four
    // empty groups cover 28 bits, and 0x10 sets the remaining 2^4.
    const std::vector<Case> cases = {
        {"int32 -1 takes ten bytes",
         1,
         RVCRASH_PROTOBUF_INT32,
         &minus_one,
         {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"sint32 -1 zigzags to 1", 1, RVCRASH_PROTOBUF_SINT32, &minus_one, {0x08, 0x01}},
        {"uint64 300", 2, RVCRASH_PROTOBUF_UINT64, &big, {0x10, 0xac, 0x02}},
        {"bool", 3, RVCRASH_PROTOBUF_BOOL, &yes, {0x18, 0x01}},
        {"string without its NUL", 1, RVCRASH_PROTOBUF_STRING, "ab", {0x0a, 0x02, 'a', 'b'}},
        {"field 2^29 keyed with a 64-bit varint",
         1u << 29,
         RVCRASH_PROTOBUF_BOOL,
         &yes,
         {0x80, 0x80, 0x80, 0x80, 0x10, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pack(c.field, c.type, c.value), c.bytes);
    }
}

TEST(LogWriterTest, LargeWritesBypassTheBufferAfterFlushingIt) {
    const int fd = memfd_create("file", 0);
    rvcrash_async_file file;
    rvcrash_async_file_init(&file, fd, 0);
    // Different letters make the order visible: if the 300 bytes went out ahead of the ten
    // buffered ones, the file would begin with 'b'.
    const std::vector<uint8_t> small(10, 'a'), large(300, 'b');
    ASSERT_TRUE(rvcrash_async_file_write(&file, small.data(), small.size()));
    ASSERT_TRUE(rvcrash_async_file_write(&file, large.data(), large.size()));
    // Both are out without a flush, in order.
    std::vector<uint8_t> expected(small.size() + large.size(), 'b');
    std::fill_n(expected.begin(), small.size(), 'a');
    // Read before the close, which could otherwise push out bytes still held in the buffer and
    // hide a missing flush.
    EXPECT_EQ(contents(fd), expected);
    EXPECT_TRUE(rvcrash_async_file_close(&file));
}

TEST(LogWriterTest, TheLimitRefusesAWriteThatWouldPassIt) {
    const int fd = memfd_create("limit", 0);
    rvcrash_async_file file;
    rvcrash_async_file_init(&file, fd, 262144);
    // Four bytes short of the limit, so that the next writes can probe both sides of it.
    std::vector<uint8_t> block(262140, 'x');
    ASSERT_TRUE(rvcrash_async_file_write(&file, block.data(), block.size()));
    // 262140 + 5 is 262145, one byte too many. The write is refused whole, not cut to the four
    // bytes that would fit.
    EXPECT_FALSE(rvcrash_async_file_write(&file, block.data(), 5));
    EXPECT_TRUE(file.failed); // the output is no longer complete: the caller must not keep it
    // The refused write did not count towards the total, so four bytes still fit and land exactly
    // on 262144. The limit itself is allowed, and an earlier failure does not block a later write
    // that fits.
    EXPECT_TRUE(rvcrash_async_file_write(&file, block.data(), 4));
    EXPECT_EQ(file.total, 262144u);
    rvcrash_async_file_close(&file);
}

// ---- Whole reports ----

namespace {

// A failed init is reported by the EXPECT but does not stop the test; the writer is returned
// either way.
std::unique_ptr<rvcrash_log_writer> prepared_writer() {
    auto writer = std::make_unique<rvcrash_log_writer>();
    EXPECT_EQ(rvcrash_log_writer_init(writer.get(), "net.pingpong.test", "7", nullptr, 1, true),
              RVCRASH_ESUCCESS);
    return writer;
}

// Carries data both ways: on the way in, the capacity of bytes is the size limit for the report;
// on the way out, bytes holds the report itself and result the writer's answer.
struct Written {
    int result;
    std::vector<uint8_t> bytes;
};

// Runs as the callback of rvcrash_thread_state_current, with the registers just captured. The
// context is the pair built in writer_test_report. The calling thread's id is handed to the
// writer, so this is the thread the report marks as crashed.
int write_here(rvcrash_async_thread_state* state, void* context) {
    auto* args = static_cast<std::pair<rvcrash_log_writer*, Written*>*>(context);
    const int fd = memfd_create("report", 0);
    rvcrash_async_file file;
    rvcrash_async_file_init(&file, fd, 0);
    // Made up, as no signal was raised. The tests look for these three values in the decoded
    // report.
    const rvcrash_crash_record record{SIGSEGV, SEGV_MAPERR, 0x10};
    rvcrash_async_image_list* images = rvcrash_async_image_list_shared();
    rvcrash_async_image_list_refresh(images);
    // The capacity has to be read here, before the assignment below replaces the vector and with
    // it the limit.
    args->second->result = rvcrash_log_writer_write(args->first, rvcrash_async_gettid(), images, &file,
                                                    &record, state, args->second->bytes.capacity());
    rvcrash_async_file_flush(&file);
    args->second->bytes = contents(fd);
    close(fd);
    return 0;
}

// The tests expect this function by name as the first frame of the crashed thread. C linkage keeps
// the name unmangled, noinline gives it a frame of its own, and the asm after the call keeps that
// call from becoming a tail call, which would drop the frame.
extern "C" __attribute__((noinline)) void writer_test_report(rvcrash_log_writer* writer, Written* written) {
    std::pair<rvcrash_log_writer*, Written*> args{writer, written};
    rvcrash_thread_state_current(write_here, &args);
    asm volatile("" ::: "memory");
}

// Threads that spin until the test ends.
struct Spinners {
    // The threads capture this, so the object has to stay where it was built until they are
    // joined.
    explicit Spinners(int count) {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this] {
                while (!stop)
                    asm volatile("" ::: "memory");
            });
    }
    ~Spinners() {
        // Has to come before the joins: the threads leave their loop only once stop is set, and
        // join would wait forever.
        stop = true;
        for (std::thread& t : threads)
            t.join();
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

// Takes one report of the calling process, with the calling thread as the crashed one. The
// callback has finished by the time writer_test_report returns, so written is complete here.
Written report(rvcrash_log_writer* writer, uint64_t limit) {
    Written written;
    written.bytes.reserve(limit); // the capacity carries the limit into the callback
    writer_test_report(writer, &written);
    return written;
}

} // namespace

// The machine's cores (not its hardware threads) and the system version the analytics session of
// the crash tells, not the kernel's release.
TEST(LogWriterTest, MachineAndSystemFactsAreTheOnesTheOtherClientsTell) {
    // Core ids repeat from one package to the next, so a core is known only by both ids. Two
    // hardware threads of one core give the same pair, which the set keeps once.
    std::set<std::pair<std::string, std::string>> cores; // (physical id, core id) of each processor
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string package;
    for (std::string line; std::getline(cpuinfo, line);) {
        // The value keeps its colon, which does no harm as it is only compared with others cut the
        // same way. A line without a colon gives an empty value.
        const std::string value =
            line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':'));
        // The package id is remembered because it stands on an earlier line than the core id of
        // the same processor.
        if (line.rfind("physical id", 0) == 0)
            package = value;
        else if (line.rfind("core id", 0) == 0)
            cores.emplace(package, value);
    }
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    const char* configured = getenv(plat::Device::kSystemVersionVariable);
    // Copied, since changing the environment below may invalidate the pointer getenv returned.
    const std::string saved = configured ? configured : "";
    struct Case {
        const char* what;
        const char* variable; // nullptr: unset
    };
    for (const Case& c : {Case{"a configured version", "7.1.2"}, Case{"the distribution's", nullptr}}) {
        SCOPED_TRACE(c.what);
        if (c.variable)
            setenv(plat::Device::kSystemVersionVariable, c.variable, 1);
        else
            unsetenv(plat::Device::kSystemVersionVariable);
        // Prepared anew for each case, after the variable is changed, because the version is
        // expected to be the one in force when the writer is set up.
        auto writer = prepared_writer();
        EXPECT_EQ(std::string(writer->os_version),
                  c.variable ? c.variable : plat::Device::operatingSystemVersion());
        EXPECT_NE(std::string(writer->os_version), names.release);
        // The kernel's release belongs in the build string, while the version must differ from it.
        EXPECT_NE(std::string(writer->os_build).find(names.release), std::string::npos) << writer->os_build;
        EXPECT_EQ(writer->logical_processor_count, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_CONF)));
        // Some machines list no core ids in /proc/cpuinfo; there is then nothing to compare with.
        if (!cores.empty()) {
            EXPECT_EQ(writer->processor_count, cores.size());
        }
    }
    if (configured)
        setenv(plat::Device::kSystemVersionVariable, saved.c_str(), 1);
    else
        unsetenv(plat::Device::kSystemVersionVariable);
}

TEST(LogWriterTest, ReportOfThisProcessDecodesWithEveryThreadWalked) {
    // The other threads are walked by way of a stop signal, so its handler has to be in place
    // before a report is taken.
    ASSERT_TRUE(rvcrash_async_thread_list_install_handler());
    Spinners spinners(3);
    auto writer = prepared_writer();
    const char* reason = "widget count went negative";
    // One byte past the function's start, so that the address still falls inside the function if
    // the lookup steps back by one, as is usual for return addresses.
    const uint64_t frames[] = {reinterpret_cast<uint64_t>(&writer_test_report) + 1};
    ASSERT_TRUE(rvcrash_log_writer_set_exception(writer.get(), "std::logic_error", reason, frames, 1));
    // The first exception wins: a second is refused, and the decoded report below must still show
    // the first.
    EXPECT_FALSE(rvcrash_log_writer_set_exception(writer.get(), "again", "", nullptr, 0));
    // A reason longer than the writer keeps is cut, never inside a UTF-8 sequence.
    auto long_reason_writer = prepared_writer();
    // 2046 letters and two characters of two bytes each, 2050 bytes in all. A cut at 2047 would
    // leave a lone 0xc3, so the whole character has to go and 2046 bytes remain.
    const std::string long_reason = std::string(2046, 'r') + "\xc3\xa9\xc3\xa9";
    ASSERT_TRUE(
        rvcrash_log_writer_set_exception(long_reason_writer.get(), "e", long_reason.c_str(), nullptr, 0));
    EXPECT_EQ(std::string(long_reason_writer->uncaught_exception.reason), std::string(2046, 'r'));
#if defined(PINGPONG_THREAD_SANITIZER)
    const int unwalkable = 1; // ThreadSanitizer's own background thread never takes the stop signal
#else
    const int unwalkable = 0;
#endif
    // Counts threads listed without frames. The crashed thread is left out, as its frames are
    // checked separately.
    const auto unwalked = [](const ReduvoCrashReport& r) {
        int n = 0;
        for (const auto& thread : r.threads())
            n += !thread.crashed() && thread.stackFrames().empty() ? 1 : 0;
        return n;
    };
    // A thread answers the stop signal once the scheduler runs it. On a machine loaded far past
    // its cores that can take longer than the writer waits (a bound that keeps a crash short),
    // and the thread is listed without frames: such a report is taken again, twice at most. A
    // thread the writer cannot walk stays unwalked in every one.
    Written written;
    std::unique_ptr<ReduvoCrashReport> decoded;
    ReporterError error;
    // The first round runs because decoded is still null. Only missing frames lead to another
    // round; a failed write, an oversized report or one that does not decode ends the test at
    // once.
    for (int attempt = 0; attempt < 3 && (!decoded || unwalked(*decoded) > unwalkable); ++attempt) {
        written = report(writer.get(), kReportByteLimit);
        ASSERT_EQ(written.result, RVCRASH_ESUCCESS);
        ASSERT_LE(written.bytes.size(), kReportByteLimit);
        decoded = ReduvoCrashReport::initWithData(written.bytes, &error);
        ASSERT_NE(decoded, nullptr) << error.description;
    }
    EXPECT_EQ(decoded->applicationInfo().applicationIdentifier(), "net.pingpong.test");
    // prepared_writer passes a null pointer for this, which has to come back as no value rather
    // than as an empty string.
    EXPECT_FALSE(decoded->applicationInfo().applicationMarketingVersion().has_value());
    EXPECT_EQ(decoded->signalInfo().name(), "SIGSEGV");
    EXPECT_EQ(decoded->signalInfo().code(), "SEGV_MAPERR");
    EXPECT_EQ(decoded->signalInfo().address(), 0x10u);
    ASSERT_TRUE(decoded->hasExceptionInfo());
    EXPECT_EQ(decoded->exceptionInfo()->exceptionName(), "std::logic_error");
    EXPECT_EQ(decoded->exceptionInfo()->exceptionReason(), reason);
    ASSERT_EQ(decoded->exceptionInfo()->stackFrames().size(), 1u);
    ASSERT_TRUE(decoded->exceptionInfo()->stackFrames()[0].symbolInfo().has_value());
    EXPECT_EQ(decoded->exceptionInfo()->stackFrames()[0].symbolInfo()->symbolName(), "writer_test_report");

    // Four threads or more (this one and the workers), exactly one crashed: this one, with
    // registers and frames that start in the caller of the capture.
    ASSERT_GE(decoded->threads().size(), 4u);
    int crashed = 0;
    for (const auto& thread : decoded->threads()) {
        if (!thread.crashed()) {
            // Registers are stored for the crashed thread alone.
            EXPECT_TRUE(thread.registers().empty());
            continue;
        }
        ++crashed;
        EXPECT_FALSE(thread.registers().empty());
        ASSERT_GE(thread.stackFrames().size(), 3u);
        ASSERT_TRUE(thread.stackFrames()[0].symbolInfo().has_value());
        EXPECT_EQ(thread.stackFrames()[0].symbolInfo()->symbolName(), "writer_test_report");
    }
    EXPECT_EQ(crashed, 1);
    // The loop above can also end by running out of attempts; this is the check that then fails.
    EXPECT_LE(unwalked(*decoded), unwalkable) << "threads that were not walked";
    EXPECT_FALSE(decoded->images().empty());
    EXPECT_NE(decoded->imageForAddress(reinterpret_cast<uint64_t>(&writer_test_report)), nullptr);
}

TEST(LogWriterTest, AReportOverTheBudgetDropsFramesAndThreadsAndStillDecodes) {
    ASSERT_TRUE(rvcrash_async_thread_list_install_handler());
    auto writer = prepared_writer();
    // Must outlive both reports, so that the two describe the same set of threads and their sizes
    // and frame counts can be compared.
    Spinners spinners(4);
    const Written full = report(writer.get(), kReportByteLimit);
    ASSERT_EQ(full.result, RVCRASH_ESUCCESS);
    // Half the full report's size: the essential sections must still fit.
    const uint64_t budget = full.bytes.size() / 2;
    const Written small = report(writer.get(), budget);
    // Dropping frames to stay within the budget counts as success, not as an error.
    EXPECT_EQ(small.result, RVCRASH_ESUCCESS);
    EXPECT_LE(small.bytes.size(), budget);
    ReporterError error;
    auto decoded = ReduvoCrashReport::initWithData(small.bytes, &error);
    ASSERT_NE(decoded, nullptr) << error.description;
    EXPECT_EQ(decoded->signalInfo().name(), "SIGSEGV");
    auto frame_count = [](const ReduvoCrashReport& r) {
        size_t n = 0;
        for (const auto& thread : r.threads())
            n += thread.stackFrames().size();
        return n;
    };
    auto decoded_full = ReduvoCrashReport::initWithData(full.bytes, &error);
    ASSERT_NE(decoded_full, nullptr);
    // Shows that the space was saved on stack frames, and that the smaller report is not merely a
    // shorter encoding of the same content.
    EXPECT_LT(frame_count(*decoded), frame_count(*decoded_full));
    bool has_crashed = false;
    for (const auto& thread : decoded->threads())
        has_crashed |= thread.crashed();
    // Whatever else is dropped, the crashed thread has to stay in the report.
    EXPECT_TRUE(has_crashed);
}

// A child forked after the writer was prepared writes a report of its own process: its id, name,
// parent and start, not those the writer was prepared with.
TEST(LogWriterTest, AForkedChildsReportTellsItsOwnProcessParentAndStart) {
    // Installed before the fork, so the child inherits the handler along with the prepared writer.
    ASSERT_TRUE(rvcrash_async_thread_list_install_handler());
    auto writer = prepared_writer();
    // This process may have started in the second the child does: a start of 1970 stands out.
    writer->start_time = 1;
    // PINGPONG_HOME has to be set, as its value goes straight into a std::string. The path is
    // fixed before the fork so that parent and child agree on it.
    const std::string path = std::string(getenv("PINGPONG_HOME")) + "/forked-child.rvcrash";
    const pid_t pid = fork();
    if (pid == 0) {
        // Renames only the child, so its report cannot pass by repeating the name the writer saw
        // in the parent.
        prctl(PR_SET_NAME, "forked-child");
        const Written written = report(writer.get(), kReportByteLimit);
        // The stream is a temporary: it is flushed and closed at the end of this statement, ahead
        // of the _exit below, which would not do it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(written.bytes.data()),
                   static_cast<std::streamsize>(written.bytes.size()));
        // Ends the child here, without running the exit handlers it shares with the parent or
        // going on into the parent's half of the test.
        _exit(written.result == RVCRASH_ESUCCESS ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    // The child's record stays readable until it is reaped.
    siginfo_t ended{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so the lookup by process id below
    // still finds it. The waitpid further down then reaps it.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT), 0);
    const auto child = ReduvoCrashProcessInfo::initWithProcessID(pid);
    const auto self = ReduvoCrashProcessInfo::currentProcessInfo();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_TRUE(child && self);

    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ReporterError error;
    const auto decoded = ReduvoCrashReport::initWithData(bytes, &error);
    ASSERT_NE(decoded, nullptr) << error.description;
    ASSERT_NE(decoded->processInfo(), nullptr);
    const ReduvoCrashReportProcessInfo& process = *decoded->processInfo();
    EXPECT_EQ(process.processID(), static_cast<uint64_t>(pid));
    EXPECT_EQ(process.processName(), std::optional<std::string>("forked-child"));
    EXPECT_EQ(process.parentProcessID(), static_cast<uint64_t>(getpid()));
    EXPECT_EQ(process.parentProcessName(), self->processName());
    // The child's own start as read from outside, in whole seconds; the 1 planted in the writer
    // would show here if it were carried over.
    EXPECT_EQ(process.processStartTime(), std::optional<int64_t>(child->startTime().seconds));
}
