/*
 * Sets up crash reporting for the process and manages the report a crash leaves behind. Enabling
 * makes the report folders, settles what earlier processes left half done, fills the context the
 * signal handlers use, and only then installs the handlers. The pending report lives at one fixed
 * path in a folder named after the application, where it can be looked for, loaded and purged.
 * Live reports take another way: they are written to a temporary file, read back and deleted,
 * without touching the pending report. Enabling is open to one attempt per process, whichever
 * instance makes it.
 */
#include "crash/ReduvoCrashReporter.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "crash/AsyncImageList.h"
#include "crash/CrashHandler.h"
#include "crash/Error.h"
#include "crash/ReduvoCrashProcessInfo.h"
#include "crash/ReduvoCrashReport.h"
#include "crash/ReduvoCrashSignalHandler.h"
#include "crash/ThreadList.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Value.h"

namespace crash {

namespace {

constexpr const char* kWarningNoIdentifier =
    "[RVCrashReporter] Warning -- bundle identifier, using process name %s";
constexpr const char* kWarningNoVersion = "[RVCrashReporter] Warning -- bundle version unavailable";
constexpr const char* kNoProcessName = "Can not determine process identifier or process name";
constexpr const char* kAlreadyEnabled = "A RVCrashReporter instance has already been enabled";
constexpr const char* kCallbacksAfterEnable = "The crash reporter has alread been enabled";
constexpr const char* kMachServerFailed = "Failed to instantiate the Mach exception server.";
constexpr const char* kTempPathFailed = "Failed to create temporary path";
constexpr const char* kWriteFailed = "Failed to write the crash report to disk";
constexpr const char* kLiveReadFailed = "Unable to open live crash report for reading";
constexpr const char* kLiveWriteFailedLog = "Write failed with error %s";
constexpr const char* kLiveDeleteFailedLog = "Failure occured deleting live crash report: %s";
constexpr const char* kSetAsideLog =
    "[RVCrashReporter] Set aside a pending report larger than any report: %s";

// Held only while the flag is tested and set. The rest of enabling runs without it, since no
// second caller gets past the flag.
std::mutex g_enable_lock;
bool g_enabled_once = false; // set by the first attempt and never cleared

// Does nothing for a null error, so callers need not test it. The struct is reset first, so no
// underlying error from an earlier use stays behind.
void fail(ReporterError* error, int code, std::string description, const char* underlyingDomain = nullptr,
          int underlyingCode = 0) {
    if (!error)
        return;
    *error = ReporterError{};
    error->code = code;
    error->description = std::move(description);
    if (underlyingDomain) {
        error->underlyingDomain = underlyingDomain;
        error->underlyingCode = underlyingCode;
    }
}

// The kernel's short name for the process, at most 15 characters and a newline, so the buffer has
// room to spare. Any failure gives an empty string.
std::string processName() {
    char name[64] = {};
    const int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t n = read(fd, name, sizeof(name) - 1);
    close(fd);
    // A failed read (-1) and an empty one both come out as an empty name.
    std::string result(name, n > 0 ? static_cast<size_t>(n) : 0);
    while (!result.empty() && result.back() == '\n')
        result.pop_back();
    return result;
}

// A missing or non-string entry becomes an empty string, which the callers below treat as
// unavailable.
std::string stringValue(const plat::Value& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Creates the folder and its parents, private (0700) whatever the umask: reports hold the
// process's memory.
bool makeDirectories(const std::string& path, ReporterError* error) {
    std::string message;
    if (!plat::Paths::createDirectories(path, &message)) {
        // Taken right after the call, before building strings or anything else can change it.
        const int saved = errno;
        fail(error, RVCrashReporterErrorOperatingSystem, message, kPosixErrorDomain, saved);
        return false;
    }
    return true;
}

// The whole report file, or nullopt with the file system's error. No report the writer makes
// is larger than kReportByteLimit: a larger file is refused unread (EFBIG).
std::optional<std::vector<uint8_t>> readFile(const std::string& path, ReporterError* error,
                                             const char* description) {
    std::string bytes, message;
    if (!plat::Paths::readFile(path, bytes, &message, kReportByteLimit)) {
        const int saved = errno;
        // A given description replaces the file system's message and turns the error into an
        // unknown one; without it the message is passed on as an operating system error. The errno
        // is kept as the underlying code either way.
        fail(error, description ? RVCrashReporterErrorUnknown : RVCrashReporterErrorOperatingSystem,
             description ? description : message, kPosixErrorDomain, saved);
        return std::nullopt;
    }
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A whole report of this format: a file cut short (its last, required section missing) is not.
bool isCompleteReport(const std::string& path) {
    // A file that cannot be read, or is over the size limit, counts as incomplete.
    std::string bytes;
    if (!plat::Paths::readFile(path, bytes, nullptr, kReportByteLimit))
        return false;
    // Decoding is the test itself: the decoder refuses incomplete reports, and the decoded object
    // is dropped at once.
    return ReduvoCrashReport::initWithData(
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
               nullptr) != nullptr;
}

// A file that cannot be examined gets the smallest value, so any file that exists counts as newer.
int64_t modificationTimeNs(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return INT64_MIN;
    // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
}

// Whether process `pid` may still be writing the temporary report `path`: it lives and started
// before the file's last change. A process that started later only took the pid of a writer that
// ended (after a restart, say). The start time is never later than the true one.
bool mayBeWriting(pid_t pid, const std::string& path) {
    // Signal 0 sends nothing and only checks that the process exists. Failures other than ESRCH,
    // such as EPERM for another user's process, mean it lives. A file with our own pid is from an
    // earlier process, as this one has not set up its handlers yet.
    if (pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH))
        return false;
    const auto process = ReduvoCrashProcessInfo::initWithProcessID(pid);
    if (!process)
        return true; // cannot tell: left for a later start
    // Seconds and microseconds are brought to the nanoseconds of the file time: 10 s and 500000 µs
    // become 10500000000.
    const int64_t startNs =
        process->startTime().seconds * 1000000000 + int64_t{process->startTime().microseconds} * 1000;
    // Equal times count as possibly writing, so in a tie the file is left alone.
    return startNs <= modificationTimeNs(path);
}

// Settles the temporary reports ("<report>.<pid>.tmp") of processes that ended while writing one:
// nothing else ever would. A complete one (its process ended between the last write and the
// rename) is the newest crash and becomes the report, unless the report is newer still; a partial
// one is removed. A file that a live process may still be writing is its report in the making and
// stays.
void settleTemporaryReports(const std::string& folder, const std::string& reportName) {
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    const std::string prefix = reportName + ".";
    const std::string suffix = ".tmp";
    const std::string report = folder + "/" + reportName;
    // Paths are only collected while the folder is being read. Renaming and removing wait until it
    // is closed, because changing entries during readdir leaves open what it returns.
    std::vector<std::string> ended;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The length must exceed prefix and suffix together, so at least one character lies
        // between them and the two cannot overlap.
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // At most nine digits, so the largest value, 999999999, fits a 32-bit pid and std::stol
        // cannot throw.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        if (!mayBeWriting(pid, folder + "/" + name))
            ended.push_back(folder + "/" + name);
    }
    closedir(dir);

    std::string newest;
    // The existing report sets the mark to beat. If there is none the mark is INT64_MIN, and any
    // complete temporary report beats it.
    int64_t newestTime = modificationTimeNs(report);
    for (const std::string& path : ended) {
        const int64_t time = modificationTimeNs(path);
        // The cheap time test comes first, so only candidates that could win are read and decoded.
        // With the report at 100, complete files at 90 and 120 and a partial one at 150, the file
        // at 120 wins.
        if (time > newestTime && isCompleteReport(path)) {
            newest = path;
            newestTime = time;
        }
    }
    if (!newest.empty()) {
        // Both names are in the same folder, so the rename replaces an older report in one step,
        // and the path never shows half a file.
        if (rename(newest.c_str(), report.c_str()) == 0)
            plat::logf("[RVCrashReporter] Took up the complete report %s left before its rename",
                       newest.substr(folder.size() + 1).c_str());
        else
            plat::logf("[RVCrashReporter] Could not take up report %s: %s", newest.c_str(), strerror(errno));
    }
    for (const std::string& path : ended) {
        // The chosen file is skipped even when its rename failed, so a later start can try again.
        // ENOENT is no failure, since the file is gone already.
        if (path != newest && unlink(path.c_str()) != 0 && errno != ENOENT)
            plat::logf("[RVCrashReporter] Could not remove stale report %s: %s", path.c_str(),
                       strerror(errno));
    }
}

// Fills a fixed array of the handler context. A longer path is cut to size - 1 bytes and always
// terminated; size must not be 0, or size - 1 would wrap around.
void copyPath(char* dest, size_t size, const std::string& path) {
    const size_t n = path.size() < size - 1 ? path.size() : size - 1;
    memcpy(dest, path.data(), n);
    dest[n] = '\0';
}

} // namespace

ReduvoCrashReporter::ReduvoCrashReporter(std::string applicationIdentifier, std::string appVersion,
                                         std::optional<std::string> appMarketingVersion,
                                         ReduvoCrashReporterConfig configuration)
    : config_(configuration), applicationIdentifier_(std::move(applicationIdentifier)),
      applicationVersion_(std::move(appVersion)),
      applicationMarketingVersion_(std::move(appMarketingVersion)) {
    // Slashes become underscores so the identifier names one folder, not a nested path: "a/b"
    // gives "a_b". The identifier written into reports keeps its slashes.
    std::string folder = applicationIdentifier_;
    for (char& c : folder)
        if (c == '/')
            c = '_';
    crashReportDirectory_ = plat::Paths::caches() + "/" + kCrashReporterFolder + "/" + folder;
}

namespace {

// Falls back to the process name with a warning. If that is empty too it throws, because the
// identifier also names the report folder.
std::string identifierOf(const plat::Bundle& bundle) {
    std::string identifier = bundle.bundleIdentifier();
    if (identifier.empty()) {
        identifier = processName();
        if (identifier.empty())
            throw ReduvoCrashReporterException(kNoProcessName);
        plat::logf(kWarningNoIdentifier, identifier.c_str());
    }
    return identifier;
}

// An empty version is allowed and only logged, unlike an empty identifier.
std::string versionOf(const plat::Bundle& bundle) {
    std::string version = stringValue(bundle.objectForInfoDictionaryKey("CFBundleVersion"));
    if (version.empty())
        plat::log(kWarningNoVersion);
    return version;
}

std::optional<std::string> marketingVersionOf(const plat::Bundle& bundle) {
    std::string marketing = stringValue(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"));
    // Empty becomes nullopt, so that the log writer is given a null pointer and not an empty
    // version.
    if (marketing.empty())
        return std::nullopt;
    return marketing;
}

} // namespace

// The three values are worked out before the main constructor runs, so an exception from
// identifierOf leaves here with no reporter made.
ReduvoCrashReporter::ReduvoCrashReporter(const plat::Bundle& bundle, ReduvoCrashReporterConfig configuration)
    : ReduvoCrashReporter(identifierOf(bundle), versionOf(bundle), marketingVersionOf(bundle),
                          configuration) {}

ReduvoCrashReporter::ReduvoCrashReporter(ReduvoCrashReporterConfig configuration)
    : ReduvoCrashReporter(plat::Bundle::mainBundle(), configuration) {}

ReduvoCrashReporter& ReduvoCrashReporter::sharedReporter() {
    // Initialised once even when threads race for the first call, and never deleted, so the
    // reference stays good while static objects are destroyed at exit. If the constructor throws,
    // the next call tries again.
    static ReduvoCrashReporter* const shared =
        new ReduvoCrashReporter(ReduvoCrashReporterConfig::defaultConfiguration());
    return *shared;
}

std::string ReduvoCrashReporter::queuedCrashReportDirectory() const {
    return crashReportDirectory_ + "/" + kQueuedReportsFolder;
}

std::string ReduvoCrashReporter::crashReportPath() const {
    return crashReportDirectory_ + "/" + kCrashReportFileName;
}

bool ReduvoCrashReporter::hasPendingCrashReport() const {
    // Tests only that the file exists. Whether it can be read and decoded shows when it is loaded.
    return access(crashReportPath().c_str(), F_OK) == 0;
}

std::optional<std::vector<uint8_t>>
ReduvoCrashReporter::loadPendingCrashReportData(ReporterError* error) const {
    // A local error is used so that the cause can be examined below even when the caller passed
    // null.
    ReporterError failure;
    auto bytes = readFile(crashReportPath(), &failure, nullptr);
    if (!bytes && failure.underlyingCode == EFBIG) {
        // Damage from outside, not a report: set aside, out of the way of every later start, and
        // kept for whoever looks into it.
        const std::string aside = crashReportPath() + kOversizedReportSuffix;
        // The caller still gets the "too large" error for this call. After the rename the path is
        // free, so later calls find no pending report.
        if (rename(crashReportPath().c_str(), aside.c_str()) == 0)
            plat::logf(kSetAsideLog, failure.description.c_str());
    }
    if (!bytes && error)
        *error = failure;
    return bytes;
}

bool ReduvoCrashReporter::purgePendingCrashReport(ReporterError* error) {
    // A report that does not exist is a failure too, with ENOENT as the underlying code.
    if (unlink(crashReportPath().c_str()) != 0) {
        // Saved first, as building the description could change errno before it is stored.
        const int saved = errno;
        fail(error, RVCrashReporterErrorOperatingSystem, strerror(saved), kPosixErrorDomain, saved);
        return false;
    }
    return true;
}

// The order matters: folders first, then leftovers, then the context and lists, and the handlers
// last, because a crash may call them as soon as they are registered.
bool ReduvoCrashReporter::enableCrashReporter(ReporterError* error) {
    {
        std::lock_guard<std::mutex> lock(g_enable_lock);
        // This also refuses a retry after a failed attempt, and attempts by other instances, as
        // the flag belongs to the process.
        if (g_enabled_once) {
            fail(error, RVCrashReporterErrorResourceBusy, kAlreadyEnabled);
            return false;
        }
        g_enabled_once = true;
    }
    if (!makeDirectories(crashReportDirectory_, error) ||
        !makeDirectories(queuedCrashReportDirectory(), error))
        return false;
    // Must come before the handlers are installed: a temporary report with our own pid is taken
    // for a leftover here, so none of ours may exist yet.
    settleTemporaryReports(crashReportDirectory_, kCrashReportFileName);

    rvcrash_handler_context* context = rvcrash_handler_context_shared();
    copyPath(context->report_path, sizeof(context->report_path), crashReportPath());
    // The temporary file lies beside the final one, so it can be renamed into place, and its pid
    // tells a later start whose it was. This is the name pattern that settleTemporaryReports looks
    // for.
    copyPath(context->temp_path, sizeof(context->temp_path),
             crashReportPath() + "." + std::to_string(getpid()) + ".tmp");
    context->temp_pid = getpid();
    // The mask keeps the low two bits of the strategy. The last argument is false here and true
    // for live reports.
    rvcrash_log_writer_init(&context->writer, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                            applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                            static_cast<int32_t>(config_.symbolicationStrategy() & 3), false);
    // Everything the handlers read is made now, outside any signal handler.
    rvcrash_async_image_list_refresh(rvcrash_async_image_list_shared());
    rvcrash_async_thread_list_install_handler();

    ReduvoCrashSignalHandler& handler = ReduvoCrashSignalHandler::sharedHandler();
    // Signals are registered one at a time, and the first failure ends the attempt with the error
    // set by the handler.
    if (config_.signalHandlerType() == ReduvoCrashReporterConfig::SignalHandlerTypeBSD) {
        for (int signo : kCrashSignals)
            if (!handler.registerHandlerForSignal(signo, rvcrash_signal_callback, context, error))
                return false;
    } else if (config_.signalHandlerType() == ReduvoCrashReporterConfig::SignalHandlerTypeMach) {
        if (!handler.registerHandlerForSignal(SIGABRT, rvcrash_signal_callback, context, error))
            return false;
        // There is no Mach exception server on this platform.
        fail(error, RVCrashReporterErrorOperatingSystem, kMachServerFailed, kPosixErrorDomain, ENOTSUP);
        return false;
    }
    // Reached only when the registrations succeeded. From here on an uncaught C++ exception goes
    // to this function before the process ends.
    std::set_terminate(rvcrash_uncaught_exception_handler);
    // Set last, so setCrashCallbacks accepts callbacks until this instance is fully enabled.
    enabled_ = true;
    return true;
}

void ReduvoCrashReporter::setCrashCallbacks(const RVCrashReporterCallbacks& callbacks) {
    // Checked before the version, so on an enabled reporter the callbacks are not looked at.
    if (enabled_)
        throw ReduvoCrashReporterException(kCallbacksAfterEnable);
    // Version 0 is the only layout accepted. Any other is refused before the callbacks are passed
    // on.
    if (callbacks.version != 0)
        throw ReduvoCrashReporterException("Unsupported crash callbacks version " +
                                           std::to_string(callbacks.version));
    rvcrash_set_crash_callbacks(callbacks);
}

std::optional<std::vector<uint8_t>> ReduvoCrashReporter::generateLiveReport(ReporterError* error) {
    // Reports on the calling thread, so its captured state is what gets written.
    return liveReport(rvcrash_async_gettid(), error);
}

std::optional<std::vector<uint8_t>> ReduvoCrashReporter::generateLiveReportWithThread(pid_t thread,
                                                                                      ReporterError* error) {
    return liveReport(thread, error);
}

namespace {

// Carries the arguments through the callback's single void pointer and brings the writer's result
// back.
struct LiveWrite {
    rvcrash_log_writer* writer;
    rvcrash_async_file* file;
    pid_t thread;
    int result;
};

int writeLive(rvcrash_async_thread_state* state, void* context) {
    auto* live = static_cast<LiveWrite*>(context);
    // A trace trap: what a person asked for, not a crash.
    const rvcrash_crash_record record{SIGTRAP, TRAP_TRACE, 0};
    // The captured state belongs to the calling thread. For another thread null is passed instead,
    // or that thread would be shown with the caller's registers.
    const bool self = live->thread == rvcrash_async_gettid();
    live->result = rvcrash_log_writer_write(live->writer, live->thread, rvcrash_async_image_list_shared(),
                                            live->file, &record, self ? state : nullptr);
    // The outcome travels in live->result; the return value does not carry it.
    return 0;
}

} // namespace

// Writes a report to a temporary file and reads it back. It makes its own writer and refreshes the
// lists, so the reporter need not be enabled. Once the file exists there is a single exit, so the
// writer is freed and the file removed on success and failure alike.
std::optional<std::vector<uint8_t>> ReduvoCrashReporter::liveReport(pid_t thread, ReporterError* error) {
    std::string path = plat::Paths::tmp() + "/live_crash_report.XXXXXX";
    // mkstemp replaces the X's in place, so path then holds the real name that the read and the
    // unlink below need.
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        const int saved = errno;
        fail(error, RVCrashReporterErrorOperatingSystem, kTempPathFailed, kPosixErrorDomain, saved);
        return std::nullopt;
    }
    auto writer = std::make_unique<rvcrash_log_writer>();
    rvcrash_log_writer_init(writer.get(), applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                            applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                            static_cast<int32_t>(config_.symbolicationStrategy() & 3), true);
    rvcrash_async_image_list_refresh(rvcrash_async_image_list_shared());
    rvcrash_async_thread_list_install_handler();
    rvcrash_async_file file;
    // The same limit that readFile applies when the report is read back.
    rvcrash_async_file_init(&file, fd, kReportByteLimit);
    // Starts as an error, so if writeLive never ran, that would count as a failed write.
    LiveWrite live{writer.get(), &file, thread, RVCRASH_EUNKNOWN};
    rvcrash_thread_state_current(writeLive, &live);
    rvcrash_log_writer_close(writer.get());
    // The result is kept because a failed close makes the report unusable, just as a failed write
    // does.
    const bool closed = rvcrash_async_file_close(&file);
    std::optional<std::vector<uint8_t>> result;
    if (live.result != RVCRASH_ESUCCESS || !closed) {
        // The writer's own error comes first; RVCRASH_EOUTPUT stands for a failure seen only on
        // closing. The log gets this detail, while the caller gets the general message.
        const int code = live.result != RVCRASH_ESUCCESS ? live.result : RVCRASH_EOUTPUT;
        plat::logf(kLiveWriteFailedLog, rvcrash_async_strerror(code));
        fail(error, RVCrashReporterErrorUnknown, kWriteFailed);
    } else {
        // Read only after the file is closed, when the whole report has been written out.
        result = readFile(path, error, kLiveReadFailed);
    }
    rvcrash_log_writer_free(writer.get());
    // The bytes are in memory by now, so a failed delete is only logged and does not change the
    // result.
    if (unlink(path.c_str()) != 0)
        plat::logf(kLiveDeleteFailedLog, strerror(errno));
    return result;
}

} // namespace crash
