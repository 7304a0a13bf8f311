// Downloads, uploads, suspension, timeouts on the virtual clock and session invalidation.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "NetTestSupport.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/net/InputStream.h"
#include "platform/net/URLError.h"
#include "support/ChildEnvironment.h"
#include "support/LoopbackServer.h"
#include "support/VirtualTime.h"

using namespace plat::net;
using nettest::RecordingDelegate;
using testsupport::LoopbackServer;

namespace {

// Byte i is (from + i) % 251, so pattern(3, 250) holds 250, 0, 1. Because 251 shares no factor
// with power-of-two block sizes, a lost, repeated or swapped block changes the values: skipping
// 4096 bytes shifts them by 80. The tests compare received bodies with it, so it has to agree with
// what the server sends for /bytes.
std::string pattern(size_t n, size_t from = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((from + i) % 251);
    return s;
}

// Counts the direct entries of the folder, subfolders included, without descending. The iterator
// throws if the folder does not exist, so a missing folder fails the test instead of counting as
// empty.
size_t filesIn(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

} // namespace

using Session = nettest::SessionFixture;

TEST(TransferTest, ADownloadLandsWhereTheDelegateMovesItAndTheTemporaryFileGoes) {
    LoopbackServer server;
    Session s;
    const std::string destination = plat::Paths::documents() + "/landed.bin";
    std::string location;
    // The file is claimed inside the callback, by renaming it away. The ASSERT leaves only the
    // lambda, not the test; if the rename fails, the comparison of the bytes further down fails as
    // well. A rename works only within one filesystem, so the temporary folder and the documents
    // folder must share one.
    s.delegate->onDownloaded = [&](const std::string& from) {
        location = from;
        ASSERT_EQ(::rename(from.c_str(), destination.c_str()), 0);
    };
    auto task = s.session->downloadTaskWithRequest(URLRequest(server.url("/bytes/200000")));
    EXPECT_EQ(task->kind(), URLSessionTask::Kind::Download);
    task->resume();
    ASSERT_TRUE(s.delegate->waitForCompletions());
    EXPECT_EQ(s.errorCode(), std::nullopt);
    std::ifstream in(destination, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, pattern(200000));
    EXPECT_EQ(task->countOfBytesReceived(), 200000);
    EXPECT_EQ(task->countOfBytesExpectedToReceive(), 200000);
    // The delegate's fields are written while its mutex is held, so the test takes it before
    // looking at the events.
    std::lock_guard<std::mutex> lock(s.delegate->mutex);
    EXPECT_EQ(s.delegate->events.back(), "complete ok");
    EXPECT_FALSE(location.empty());
    struct stat st {};
    // The rename took the file from its first location, and nothing may have been put back there
    // by the time the task is complete.
    EXPECT_NE(::stat(location.c_str(), &st), 0);
}

TEST(TransferTest, AFailedOrUnclaimedDownloadLeavesNothingBehind) {
    LoopbackServer server;
    const std::string tmp = plat::Paths::tmp();
    // Only the difference matters: whatever the folder already held is counted here and again at
    // the end.
    const size_t before = filesIn(tmp);
    for (const char* path : {"/fault/truncated", "/bytes/5000"}) {
        SCOPED_TRACE(path);
        Session s;
        // The task pointer is dropped as soon as the task is resumed, so the running download
        // depends on the session to stay alive.
        s.session->downloadTaskWithRequest(URLRequest(server.url(path)))->resume();
        ASSERT_TRUE(s.delegate->waitForCompletions());
        // Declared after the session fixture, so it is released before the fixture is destroyed at
        // the end of the pass.
        std::lock_guard<std::mutex> lock(s.delegate->mutex);
        if (std::string(path) == "/bytes/5000")
            EXPECT_EQ(s.delegate->downloadedBytes, pattern(5000)); // delivered, then removed
        else
            EXPECT_EQ(s.delegate->error->code, URLErrorNetworkConnectionLost);
    }
    // Counted after each pass has destroyed its session, so both the failed and the unclaimed
    // download have had their chance to clean up.
    EXPECT_EQ(filesIn(tmp), before);
}

// A gibibyte of zeros is a megabyte on the wire: the limit counts the body as it is decoded, and
// stops it there, before the rest is decoded or written.
TEST(TransferTest, ACompressedBodyStopsAtItsLimitAsItIsDecoded) {
    LoopbackServer server;
    // 1048576 bytes. The same value serves as the session's cap and, in some cases, as the task's
    // own limit.
    constexpr int64_t kLimit = 1 << 20;
    struct Case {
        const char* encoding;
        URLSessionTask::Kind kind;
        int64_t taskLimit; // 0: the session's cap, which downloads do not have
        // The size after decoding, which is what the limit is compared with.
        int mebibytes;
        bool stopped;
    };
    // The last two cases guard against stopping too early. A data task under the session's cap of
    // 1 MiB gets a body of exactly 1 MiB and must succeed, so the limit itself is still allowed;
    // the download there has twice the room it needs.
    const Case cases[] = {
        {"gzip", URLSessionTask::Kind::Download, kLimit, 1024, true},
        {"deflate", URLSessionTask::Kind::Download, kLimit, 1024, true},
        {"gzip", URLSessionTask::Kind::Data, 0, 1024, true},
        {"deflate", URLSessionTask::Kind::Data, kLimit, 1024, true},
        {"gzip", URLSessionTask::Kind::Download, 2 * kLimit, 1, false},
        {"deflate", URLSessionTask::Kind::Data, 0, 1, false},
    };
    const std::string tmp = plat::Paths::tmp();
    const size_t before = filesIn(tmp);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encoding) +
                     (c.kind == URLSessionTask::Kind::Data ? " data " : " download ") +
                     std::to_string(c.mebibytes));
        auto config = URLSessionConfiguration::defaultSessionConfiguration();
        // Set for the download cases too. The one with a limit of 2 MiB shows that a task's own
        // limit is accepted above this value.
        config.maximumDataTaskBodyBytes = kLimit;
        Session s(config);
        const URLRequest request(
            server.url("/fault/bomb?mebibytes=" + std::to_string(c.mebibytes) + "&encoding=" + c.encoding));
        auto task = c.kind == URLSessionTask::Kind::Data ? s.session->dataTaskWithRequest(request)
                                                         : s.session->downloadTaskWithRequest(request);
        // Set before the task is resumed, so that the limit holds from the first byte.
        task->setMaximumBodyBytes(c.taskLimit);
        const auto start = std::chrono::steady_clock::now();
        task->resume();
        ASSERT_TRUE(s.delegate->waitForCompletions());
        // Measured in real time: a task that reported the right error only after working through
        // the whole gibibyte could miss this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        if (c.stopped) {
            EXPECT_EQ(s.errorCode(), URLErrorDataLengthExceedsMaximum);
            // Bytes past the limit must not even be counted, so the chunk that crosses it may not
            // be added first and checked afterwards.
            EXPECT_LE(task->countOfBytesReceived(), kLimit);
        } else {
            EXPECT_EQ(s.errorCode(), std::nullopt);
            // The counter follows decoded bytes, not those on the wire. The cast comes before the
            // shift so that the arithmetic is done in 64 bits: 1 << 20 gives 1048576.
            EXPECT_EQ(task->countOfBytesReceived(), int64_t(c.mebibytes) << 20);
            std::lock_guard<std::mutex> lock(s.delegate->mutex);
            // Data tasks collect their body in one field of the delegate and downloads in another,
            // so the kind decides which is checked.
            const std::string& got =
                c.kind == URLSessionTask::Kind::Data ? s.delegate->body : s.delegate->downloadedBytes;
            EXPECT_EQ(got.size(), size_t(c.mebibytes) << 20);
            EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos) << "zeros, as sent";
        }
    }
    EXPECT_EQ(filesIn(tmp), before) << "no partial download is left";
}

namespace {

// Lists names that begin with "Download_"; rfind with position 0 can match only at the start. A
// folder that cannot be opened yields an empty list, not an exception, because of the error code.
// Directory order is unspecified, so the names are sorted to let two listings be compared
// directly.
std::vector<std::string> partialDownloadsIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind("Download_", 0) == 0)
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Marks the one line of the child's output that the parent looks for. Both sides use this
// constant, and the trailing space belongs to it, so the path begins right after it.
constexpr const char* kChildSays = "PARTIAL-DOWNLOAD-FOLDER ";

} // namespace

// Run only as a child of the test below: a download stalls half-way; the child says where
// downloads are written, then waits to be killed, or exits when told on its standard input, as
// PARTIAL_DOWNLOAD_END says.
TEST(PartialDownloadChild, DISABLED_StallsMidDownload) {
    LoopbackServer server;
    auto session =
        URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    // The server stops after a quarter of the body, so the download stays unfinished for as long
    // as the child lives.
    auto task = session->downloadTaskWithRequest(URLRequest(server.url("/bytes/4000000?stallAfter=1000000")));
    task->resume();
    // The wait is bounded by real time. If the bytes never come, the assertion below ends the
    // child's test without the marker line, and the parent fails with the child's output as its
    // message.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (task->countOfBytesReceived() < 1000000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(task->countOfBytesReceived(), 1000000);
    std::printf("%s%s\n", kChildSays, plat::Paths::tmp().c_str());
    // Standard output is a pipe here and therefore buffered in full. Without the flush the line
    // would stay in the child while the parent waits for it.
    std::fflush(stdout);
    if (std::string(std::getenv("PARTIAL_DOWNLOAD_END")) == "exit") {
        char go = 0;
        // Blocks until the parent writes a byte or the pipe closes. The result is ignored because
        // both mean that it is time to go.
        [[maybe_unused]] const ssize_t n = ::read(0, &go, 1);
        // exit() runs the exit handlers and the destructors of static objects but does not unwind
        // this function, so the session and the task are not destroyed. The removal of the partial
        // file has to come from exit-time work.
        std::exit(0);
    }
    // pause() returns after a handled signal, hence the loop; only a signal that ends the process
    // gets out of it.
    for (;;)
        ::pause();
}

// A process killed mid-download leaves its partial file, which a later process removes; one that
// exits mid-download takes its own along. Partial files of live processes are never touched.
TEST(TransferTest, APartialDownloadDoesNotOutliveItsProcess) {
    for (const std::string end : {"kill", "exit"}) {
        SCOPED_TRACE(end);
        // "out" carries the child's standard output to the parent, "in" carries the parent's byte
        // to the child's standard input. Index 0 is the reading end and index 1 the writing end of
        // each.
        int out[2], in[2];
        ASSERT_EQ(::pipe(out), 0);
        ASSERT_EQ(::pipe(in), 0);
        // The environment and the arguments are built before the fork. The parent may have several
        // threads, and in such a child only async-signal-safe calls are allowed until exec, which
        // rules out allocating memory.
        testsupport::ChildEnvironment environment;
        environment.set("PARTIAL_DOWNLOAD_END", end);
        // Names the running test binary itself. The strings are arrays because execve takes
        // pointers to non-const characters.
        char exe[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=PartialDownloadChild.*";
        // The child's test is disabled so that ordinary runs pass over it, and this flag is what
        // lets it run here. The filter keeps the child from running the present test and forking
        // again.
        char disabled[] = "--gtest_also_run_disabled_tests";
        char* argv[] = {exe, filter, disabled, nullptr};
        char** envp = environment.envp();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The pipe ends become descriptors 1 and 0, which survive the exec. Code after execve runs
        // only if it failed, and _exit then leaves without running the parent's exit handlers or
        // flushing its copied buffers a second time.
        if (child == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            ::execve(exe, argv, envp);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        // Whatever fails below, the child does not outlive the test.
        struct Reaper {
            pid_t pid;
            int input;
            // Set once waitpid has collected the child. From then on the system may give the pid
            // to another process, so the destructor must not signal it.
            bool reaped = false;
            // Runs on each way out of the pass, a failed ASSERT included. The waitpid after the
            // kill keeps a zombie from being left behind.
            ~Reaper() {
                if (input >= 0)
                    ::close(input);
                if (!reaped) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        } reaper{child, in[1]};
        // The child's own output comes first; the folder is on the line that says so.
        std::string said;
        std::string folder;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (folder.empty() && std::chrono::steady_clock::now() < until) {
            // Polling in slices of 100 ms lets the loop check its deadline even when the child
            // says nothing. A timeout or an interrupted call just tries again.
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            // End of file means that the child has gone. It can be seen only because the parent
            // closed its own copy of the writing end after the fork.
            if (n <= 0)
                break;
            // One read may end in the middle of the line, so the text is gathered and searched
            // afresh each time.
            said.append(buffer, static_cast<size_t>(n));
            // The path is taken only once its newline has arrived, so it cannot be cut short. The
            // marker has 24 characters: with the marker at 0 and "/tmp/x" after it, the newline is
            // at 30 and the length is 30 - 0 - 24 = 6.
            const size_t at = said.find(kChildSays);
            if (at != std::string::npos && said.find('\n', at) != std::string::npos)
                folder = said.substr(at + std::strlen(kChildSays),
                                     said.find('\n', at) - at - std::strlen(kChildSays));
        }
        ::close(out[0]);
        ASSERT_FALSE(folder.empty()) << said;
        // A partial file's name carries the pid of the process that writes it. The closing
        // underscore keeps pid 12 from matching a file of pid 123.
        const std::string mine = "Download_" + std::to_string(child) + "_";
        const auto during = partialDownloadsIn(folder);
        // Also a condition for the rest of the pass: the exact lists compared below hold only if
        // no other process's partial files are in this folder.
        ASSERT_EQ(during.size(), 1u);
        EXPECT_EQ(during[0].rfind(mine, 0), 0u) << during[0];
        if (end == "kill")
            ::kill(child, SIGKILL);
        else
            EXPECT_EQ(::write(in[1], "x", 1), 1);
        int status = 0;
        // The folder is looked at only after the child has been collected, so its exit-time
        // cleaning is finished. It also matters for the removal below, since a killed child keeps
        // its pid until it is waited for.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        reaper.reaped = true;
        if (end == "exit") {
            // A normal end with status 0 rules out an empty folder that merely follows a crash or
            // a failed exec.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(partialDownloadsIn(folder), std::vector<std::string>{});
        } else {
            EXPECT_EQ(partialDownloadsIn(folder), during) << "a killed process cleans nothing";
            // What the next process finds as it starts: the dead child's, an older naming's, and
            // those of live processes (this one's parent, and this one).
            const std::string live = "Download_" + std::to_string(::getppid()) + "_aaaaaa.tmp";
            const std::string own = "Download_" + std::to_string(::getpid()) + "_bbbbbb.tmp";
            // The first two names carry the pids of running processes and must stay. The third has
            // no pid at all, so no live owner can be found for it, and it must go along with the
            // dead child's file.
            for (const std::string& name : {live, own, std::string("Download_cccccc.tmp")})
                std::ofstream(folder + "/" + name) << "partial";
            URLSession::removeDownloadsOfEndedProcesses(folder);
            std::vector<std::string> kept{live, own};
            // The names sort as text, not by number: pid 1000 comes before pid 999. Which of the
            // two is first therefore varies from run to run.
            std::sort(kept.begin(), kept.end());
            EXPECT_EQ(partialDownloadsIn(folder), kept);
        }
        std::error_code ec;
        // Removes the folder's parent with everything in it, the files planted above included. A
        // failure is left in the error code and does not fail the test.
        std::filesystem::remove_all(std::filesystem::path(folder).parent_path(), ec);
    }
}

TEST(TransferTest, ACancelledDownloadResumesFromItsResumeDataWhereItStopped) {
    LoopbackServer server;
    Session s;
    auto task = s.session->downloadTaskWithRequest(URLRequest(server.url("/bytes/100000?stallAfter=40000")));
    task->resume();
    // Waiting for an exact count works because the server stalls there: the counter reaches 40000
    // and stays.
    ASSERT_TRUE(s.delegate->waitFor([&] { return task->countOfBytesReceived() == 40000; }));
    std::mutex m;
    std::condition_variable cv;
    // The outer optional says whether the handler has been called, the inner one is its answer.
    // The wait needs only the first; an empty answer is caught separately, before the data is
    // used.
    std::optional<std::optional<std::string>> resume;
    task->cancelByProducingResumeData([&](std::optional<std::string> data) {
        std::lock_guard<std::mutex> lock(m);
        resume = std::move(data);
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return resume.has_value(); }));
    }
    // Cancelling for resume data still completes the task in the ordinary way, with the cancelled
    // error, besides calling the handler.
    ASSERT_TRUE(s.delegate->waitForCompletions());
    EXPECT_EQ(s.errorCode(), URLErrorCancelled);
    ASSERT_TRUE(resume->has_value());

    // Records the one extra callback that a resumed download gets, under the mutex it inherits, as
    // it runs outside the test's thread.
    struct Resumed : RecordingDelegate {
        int64_t offset = -1, expected = -1;
        void didResumeAtOffset(URLSession&, URLSessionTask&, int64_t o, int64_t e) override {
            std::lock_guard<std::mutex> lock(mutex);
            offset = o;
            expected = e;
        }
    };
    auto delegate = std::make_shared<Resumed>();
    // A separate session with its own delegate, so whatever the resumption needs must come from
    // the resume data.
    auto session = URLSession::sessionWithConfiguration(
        URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    session->downloadTaskWithResumeData(**resume)->resume();
    ASSERT_TRUE(delegate->waitForCompletions());
    session->finishTasksAndInvalidate();
    std::lock_guard<std::mutex> lock(delegate->mutex);
    EXPECT_FALSE(delegate->error);
    EXPECT_EQ(delegate->offset, 40000);
    EXPECT_EQ(delegate->expected, 100000);
    // All 100000 bytes, though only the last 60000 were asked for: the 40000 from the cancelled
    // task must have been kept and joined in front.
    EXPECT_EQ(delegate->downloadedBytes, pattern(100000));
    auto ranged = server.lastRequest();
    ASSERT_TRUE(ranged);
    // An open-ended range from the first missing byte; bytes 0 to 39999 are already there.
    EXPECT_EQ(ranged->header("Range"), "bytes=40000-");
}

TEST(TransferTest, ResumeDataThatIsNotOursFailsTheTaskCleanly) {
    Session s;
    // An empty text, one that is not JSON, and JSON that has a kind and an address but nothing
    // about how far a download got.
    for (const char* data :
         {"", "garbage", "{\"kind\":\"plat.net.resume\",\"url\":\"http://127.0.0.1:1/\"}"}) {
        // Bad data still yields a task. The failure is reported on completion, after resume(),
        // like other failures.
        auto task = s.session->downloadTaskWithResumeData(data);
        ASSERT_TRUE(task);
        task->resume();
    }
    ASSERT_TRUE(s.delegate->waitForCompletions(3));
    std::lock_guard<std::mutex> lock(s.delegate->mutex);
    // Each event must be a completion with this code, so no response or downloaded file may be
    // reported. A connection error instead would mean that the address in the third text had been
    // tried.
    for (const std::string& e : s.delegate->events)
        EXPECT_EQ(e, "complete " + std::to_string(URLErrorCannotOpenFile));
}

TEST(TransferTest, UploadsSendTheirBodyAndReportProgress) {
    LoopbackServer server;
    const std::string body = pattern(150000);
    const std::string file = plat::Paths::documents() + "/upload.bin";
    ASSERT_TRUE(plat::Paths::writeFileAtomically(file, body));
    // Checks that the running total grows with each report; a repeated total or a report of
    // nothing sent fails. Each kind of upload gets a new delegate, so the total starts from 0
    // again.
    struct Progress : RecordingDelegate {
        int64_t lastTotal = 0, expected = 0;
        void didSendBodyData(URLSession&, URLSessionTask&, int64_t, int64_t total, int64_t exp) override {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_GT(total, lastTotal);
            lastTotal = total;
            expected = exp;
        }
    };
    // 0 uploads from a file, 1 from memory, 2 from a stream set on the request. The same checks
    // follow for all three.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        auto delegate = std::make_shared<Progress>();
        auto session = URLSession::sessionWithConfiguration(
            URLSessionConfiguration::defaultSessionConfiguration(), delegate);
        URLRequest request(server.url("/echo"));
        request.httpMethod = kind == 2 ? "PUT" : "POST";
        request.setValue("application/octet-stream", "Content-Type");
        URLSession::TaskPtr task;
        if (kind == 0)
            task = session->uploadTaskWithRequest(request, file);
        else if (kind == 1)
            task = session->uploadTaskWithRequestFromData(request, body);
        else {
            request.httpBodyStream = std::make_shared<DataInputStream>(body);
            task = session->uploadTaskWithStreamedRequest(request);
        }
        // The size must be known before the task is resumed, for the stream as well.
        EXPECT_EQ(task->countOfBytesExpectedToSend(), 150000);
        task->resume();
        ASSERT_TRUE(delegate->waitForCompletions());
        session->finishTasksAndInvalidate();
        auto received = server.lastRequest();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->method, request.httpMethod);
        EXPECT_EQ(received->body, body);
        std::lock_guard<std::mutex> lock(delegate->mutex);
        EXPECT_FALSE(delegate->error);
        EXPECT_EQ(delegate->lastTotal, 150000);
        EXPECT_EQ(delegate->expected, 150000);
        EXPECT_EQ(task->countOfBytesSent(), 150000);
    }
    // A missing file does not prevent the task from being made; the error arrives with its
    // completion.
    Session s;
    s.session->uploadTaskWithRequest(URLRequest(server.url("/echo")), "/no/such/file")->resume();
    ASSERT_TRUE(s.delegate->waitForCompletions());
    EXPECT_EQ(s.errorCode(), URLErrorFileDoesNotExist);
}

TEST(TransferTest, AStalledServerTimesOutOnTheVirtualClockInMilliseconds) {
    LoopbackServer server;
    for (const char* path : {"/fault/stall", "/fault/slow-headers"}) {
        SCOPED_TRACE(path);
        // Declared before the session so that it is destroyed after it, and made anew for each
        // path.
        testsupport::VirtualTime time;
        Session s;
        URLRequest request(server.url(path), 30);
        auto task = s.session->dataTaskWithRequest(request);
        const auto realStart = std::chrono::steady_clock::now();
        task->resume();
        // The stall answers with its headers first; on a loaded machine they may come later than
        // the transport's settle window, and their arrival restarts the request's clock.
        if (std::string(path) == "/fault/stall") {
            ASSERT_TRUE(s.delegate->waitFor([&] { return !s.delegate->events.empty(); }));
        }
        // With a timeout of 30 seconds, 29 must leave the task running and 2 more, 31 in all, must
        // end it. This catches a timeout that comes early as well as one that never comes.
        time.runFor(29);
        EXPECT_EQ(task->state(), URLSessionTaskState::Running);
        time.runFor(2);
        ASSERT_TRUE(s.delegate->waitForCompletions());
        EXPECT_EQ(s.errorCode(), URLErrorTimedOut);
        // Half a minute of virtual time has to fit into less than 10 real seconds, so a timeout
        // that followed the real clock would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(10));
    }
}

TEST(TransferTest, ASuspendedTaskMovesNoBytesAndDoesNotTimeOut) {
    LoopbackServer server;
    testsupport::VirtualTime time;
    Session s;
    auto task = s.session->dataTaskWithRequest(URLRequest(server.url("/fault/stall"), 5));
    task->resume();
    // The response must have arrived first, so that the suspension falls in the middle of the
    // body.
    ASSERT_TRUE(s.delegate->waitFor([&] { return !s.delegate->events.empty(); }));
    task->suspend();
    EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
    // Twelve times the 5-second timeout passes while the task is suspended, and its state must not
    // change.
    time.runFor(60);
    EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
    task->resume();
    // Once resumed, the timeout counts again. Six seconds exceed the whole 5-second limit, so the
    // test holds whether the clock restarts or carries on.
    time.runFor(6);
    ASSERT_TRUE(s.delegate->waitForCompletions());
    EXPECT_EQ(s.errorCode(), URLErrorTimedOut);
}

TEST(TransferTest, BecomeDownloadHandsTheBodyToANewDownloadTask) {
    LoopbackServer server;
    struct Converter : RecordingDelegate {
        std::shared_ptr<URLSessionTask> download;
        void didBecomeDownloadTask(URLSession&, URLSessionTask&, URLSessionTask& dl) override {
            std::lock_guard<std::mutex> lock(mutex);
            // The callback gets a plain reference; taking shared ownership keeps the new task
            // available for the checks after the session has finished.
            download = dl.shared_from_this();
            events.push_back("became download");
        }
    };
    auto delegate = std::make_shared<Converter>();
    delegate->responseAnswer = ResponseDisposition::BecomeDownload;
    auto session = URLSession::sessionWithConfiguration(
        URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    auto task = session->dataTaskWithRequest(URLRequest(server.url("/bytes/70000")));
    task->resume();
    ASSERT_TRUE(delegate->waitForCompletions());
    session->finishTasksAndInvalidate();
    std::lock_guard<std::mutex> lock(delegate->mutex);
    // Guards the slice below, which would run past the end of a shorter list. Only the first four
    // events are compared, because the invalidation may add another at any moment.
    ASSERT_GE(delegate->events.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(delegate->events.begin(), delegate->events.begin() + 4),
              (std::vector<std::string>{"response 200", "became download", "downloaded", "complete ok"}));
    EXPECT_EQ(delegate->downloadedBytes, pattern(70000));
    ASSERT_TRUE(delegate->download);
    EXPECT_NE(delegate->download->taskIdentifier(), task->taskIdentifier());
    EXPECT_EQ(delegate->download->kind(), URLSessionTask::Kind::Download);
}

TEST(TransferTest, SessionsListTheirTasksAndInvalidateOnceTheyAreDone) {
    LoopbackServer server;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::sessionWithConfiguration(
        URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    // None of the tasks is resumed yet, so the listing below shows that tasks count from their
    // creation.
    auto data = session->dataTaskWithRequest(URLRequest(server.url("/ok")));
    auto dl1 = session->downloadTaskWithRequest(URLRequest(server.url("/bytes/10")));
    auto dl2 = session->downloadTaskWithRequest(URLRequest(server.url("/bytes/10")));
    EXPECT_LT(data->taskIdentifier(), dl1->taskIdentifier());
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::array<size_t, 3>> counts;
    // The three lists are data, upload and download tasks, in that order, hence the expected
    // counts 1, 0 and 2.
    session->getTasksWithCompletionHandler([&](auto d, auto u, auto dl) {
        std::lock_guard<std::mutex> lock(m);
        counts = std::array<size_t, 3>{d.size(), u.size(), dl.size()};
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return counts.has_value(); }));
        EXPECT_EQ(*counts, (std::array<size_t, 3>{1, 0, 2}));
    }
    for (auto& t : {data, dl1, dl2})
        t->resume();
    // Called while the tasks may still be running: they are allowed to finish, but from here on
    // the session makes no new ones and returns null instead.
    session->finishTasksAndInvalidate();
    EXPECT_FALSE(session->dataTaskWithRequest(URLRequest(server.url("/ok"))));
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->invalidated; }));
    std::lock_guard<std::mutex> lock(delegate->mutex);
    // All three tasks complete before the invalidation is reported, and that report is the last
    // event. The session then lets go of its delegate.
    EXPECT_EQ(delegate->completions, 3);
    EXPECT_EQ(delegate->events.back(), "invalid");
    EXPECT_FALSE(session->delegate());
}

TEST(TransferTest, CounterObserversHearEveryChangeOnTheTransportThread) {
    LoopbackServer server;
    Session s;
    auto task = s.session->dataTaskWithRequest(URLRequest(server.url("/bytes/50000")));
    std::mutex m;
    // Starting at -1 lets a first report of 0 pass the "greater than" check; after that each
    // report must be higher than the last. The observer runs on another thread, so both values are
    // guarded by the mutex.
    int64_t lastReceived = -1, expected = -2;
    task->addCounterObserver([&](URLSessionTask&, URLSessionTask::Counter c, int64_t v) {
        std::lock_guard<std::mutex> lock(m);
        if (c == URLSessionTask::Counter::BytesReceived) {
            EXPECT_GT(v, lastReceived);
            lastReceived = v;
        } else if (c == URLSessionTask::Counter::BytesExpectedToReceive) {
            expected = v;
        }
    });
    task->resume();
    ASSERT_TRUE(s.delegate->waitForCompletions());
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(lastReceived, 50000);
    EXPECT_EQ(expected, 50000);
}

TEST(TransferTest, ADelegateThatFallsBehindPausesTheAnswerInsteadOfQueueingIt) {
    // The delegate holds its first chunk until released: what the transport reads meanwhile can
    // only go into queued calls. It must stop at a bounded amount and go on once released.
    struct Held : RecordingDelegate {
        // Only the first chunk is held; later ones pass straight through. All three flags are
        // guarded by the inherited mutex.
        bool first = true;
        bool released = false;
        bool holding = false;
        void didReceiveData(URLSession& s, URLSessionTask& t, const std::string& bytes) override {
            {
                // Waiting gives the mutex up, so the test can see "holding" and release() can set
                // its flag. The inner block ends the lock before the base method is called, which
                // would deadlock if it locked the same mutex.
                std::unique_lock<std::mutex> lock(mutex);
                if (first) {
                    first = false;
                    holding = true;
                    cv.notify_all();
                    cv.wait(lock, [&] { return released; });
                }
            }
            RecordingDelegate::didReceiveData(s, t, bytes);
        }
        void release() {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
            cv.notify_all();
        }
    };
    constexpr size_t kBody = 6 << 20;
    LoopbackServer server;
    testsupport::VirtualTime time;
    auto delegate = std::make_shared<Held>();
    // Holds a plain reference, so it must come after the shared pointer that keeps the delegate
    // alive.
    struct Release {
        Held& held;
        ~Release() { held.release(); } // also when an assertion ends the test early
    } release{*delegate};
    auto session = URLSession::sessionWithConfiguration(
        URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    auto task =
        session->dataTaskWithRequest(URLRequest(server.url("/fault/chunked?bytes=" + std::to_string(kBody))));
    // The counter belongs to the class, not to one session, so only its growth since this point
    // says anything. It is read before the task starts so that no pause is missed.
    const uint64_t pausesBefore = URLSession::slowDelegatePauseCount();
    task->resume();
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->holding; }));
    // The transport stops reading once a bounded amount waits for the delegate (without the
    // bound it would read the whole answer into queued calls, and never pause).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (URLSession::slowDelegatePauseCount() == pausesBefore &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GT(URLSession::slowDelegatePauseCount(), pausesBefore)
        << task->countOfBytesReceived() << " bytes read";
    // 1048576 + 65536 = 1114112 bytes, less than a fifth of the 6291456 in the body.
    EXPECT_LT(task->countOfBytesReceived(), (int64_t(1) << 20) + (int64_t(64) << 10));
    // This pause is the transport's own affair: the task must not show up as suspended.
    EXPECT_EQ(task->state(), URLSessionTaskState::Running);
    delegate->release();
    ASSERT_TRUE(delegate->waitForCompletions(1, 60));
    std::lock_guard<std::mutex> lock(delegate->mutex);
    EXPECT_FALSE(delegate->error) << delegate->error->localizedDescription();
    // The whole body in order, so no chunk was dropped or doubled when reading stopped and went
    // on.
    EXPECT_EQ(delegate->body, pattern(kBody));
    session->finishTasksAndInvalidate();
}

// A redirect's body is not the answer: whatever it holds (a gibibyte that compresses to a
// megabyte, a stream without end) it is neither decoded nor waited for, the redirect is followed,
// and a download beside it goes on. Refused, the redirect is the answer, held to the cap of any.
TEST(TransferTest, ARedirectsBodyIsNeitherDecodedNorWaitedForAndHoldsUpNoOtherTransfer) {
    LoopbackServer server;
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    config.maximumDataTaskBodyBytes = 1 << 20;
    Session s(config);
    s.delegate->onRedirect = [](const URLResponse& r, URLRequest&, bool& follow) {
        // Follows unless the address of the redirecting response contains "refuse", so the cases
        // choose the outcome through their query alone.
        follow = r.url.find("refuse") == std::string::npos;
    };
    const std::string endless = "/fault/chunked?bytes=1000000000000000";
    struct Case {
        std::string path;
        // The expected error; empty when the task is to succeed.
        std::optional<long> code;
        int status; // of the answer the task ends with
        std::string body;
    };
    const std::string ok = "{\"ok\":true}";
    // The first four are followed and end with the target's status and body. The next two are
    // refused with bodies above the 1 MiB cap, so they fail but keep the redirect's status. The
    // last is refused with 3000 bytes, within the cap, and that body is delivered as the answer.
    const Case cases[] = {
        {"/fault/bomb?encoding=gzip&redirect=302", std::nullopt, 200, ok},
        {"/fault/bomb?encoding=deflate&redirect=307", std::nullopt, 200, ok},
        {endless + "&redirect=302", std::nullopt, 200, ok},
        {endless + "&redirect=301&to=/bytes/3000", std::nullopt, 200, pattern(3000)},
        {"/fault/bomb?encoding=gzip&redirect=302&refuse=1", URLErrorDataLengthExceedsMaximum, 302, ""},
        {endless + "&redirect=303&refuse=1", URLErrorDataLengthExceedsMaximum, 303, ""},
        {"/fault/chunked?bytes=3000&redirect=302&refuse=1", std::nullopt, 302, pattern(3000)},
    };
    struct Result {
        bool done = false;
        std::string body;
        std::shared_ptr<const URLResponse> response;
        std::optional<plat::Error> error;
    };
    // Shared with the handlers, which a failed wait leaves running.
    struct Results {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Result> of;
    };
    auto results = std::make_shared<Results>();
    // One slot for each case plus a last one for the download: 7 cases make 8 slots, and the
    // download has index 7.
    results->of.resize(std::size(cases) + 1);
    // Holds the results by shared pointer and is itself copied into each handler, so a handler
    // that runs after the test has given up still writes to live memory.
    auto record = [results](size_t i, Result r) {
        std::lock_guard<std::mutex> lock(results->mutex);
        results->of[i] = std::move(r);
        results->cv.notify_all();
    };
    const uint64_t readBefore = URLSession::redirectBodyBytesRead();
    // Beside them, a download of 8 MB.
    s.session
        ->downloadTaskWithRequest(URLRequest(server.url("/bytes/8000000")),
                                  [record, i = std::size(cases)](const std::string& location,
                                                                 std::shared_ptr<const URLResponse> response,
                                                                 const std::optional<plat::Error>& error) {
                                      // The size is checked inside the handler, because a download
                                      // that nobody moves is not kept afterwards. Only "whole" or
                                      // an empty text is recorded.
                                      struct stat st {};
                                      const bool whole =
                                          ::stat(location.c_str(), &st) == 0 && st.st_size == 8000000;
                                      record(i, {true, whole ? "whole" : "", response, error});
                                  })
        ->resume();
    for (size_t i = 0; i < std::size(cases); ++i)
        s.session
            ->dataTaskWithRequest(URLRequest(server.url(cases[i].path)),
                                  [record, i](const std::string& body,
                                              std::shared_ptr<const URLResponse> response,
                                              const std::optional<plat::Error>& error) {
                                      record(i, {true, body, response, error});
                                  })
            ->resume();
    std::unique_lock<std::mutex> lock(results->mutex);
    // One wait covers all the transfers, which run side by side; an endless body that was waited
    // for would use up the 30 seconds.
    ASSERT_TRUE(results->cv.wait_for(lock, std::chrono::seconds(30), [&] {
        return std::all_of(results->of.begin(), results->of.end(), [](const Result& r) { return r.done; });
    })) << "a transfer never ended";
    // At most the cap of a refused one each and the write that passes it (a followed one's is left
    // as soon as it is followed).
    EXPECT_LE(URLSession::redirectBodyBytesRead() - readBefore, std::size(cases) * (uint64_t(2) << 20))
        << "a redirect's body was decoded";
    EXPECT_EQ(results->of.back().body, "whole");
    EXPECT_FALSE(results->of.back().error);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Result& r = results->of[i];
        SCOPED_TRACE(c.path);
        // Turns "no error" into an empty optional, so success and failure are compared in one
        // line.
        EXPECT_EQ(r.error ? std::optional<long>(r.error->code) : std::nullopt, c.code);
        // Needed even where an error is expected: a refused redirect that is too large must still
        // hand over its response.
        ASSERT_TRUE(r.response);
        EXPECT_EQ(r.response->statusCode, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

// A transfer holds virtual time still while its bytes move, but it is no work for an exit to
// wait for: with a slow download in flight, nothing is left to drain.
TEST(TransferTest, ASlowDownloadInFlightIsNoWorkForAnExitToDrain) {
    LoopbackServer server;
    Session s;
    auto task = s.session->downloadTaskWithRequest(URLRequest(server.url("/bytes/20000000?trickleMs=20")));
    task->resume();
    // Makes sure that body bytes are really moving before the drain is tried.
    ASSERT_TRUE(s.delegate->waitFor([&] { return task->countOfBytesReceived() > 32768; }));
    EXPECT_TRUE(plat::Clock::drainBusy(2.0)) << "the exit waited for the download";
    // Shows that the drain succeeded beside the download and not because the download had ended.
    EXPECT_EQ(task->state(), URLSessionTaskState::Running);
    task->cancel();
    ASSERT_TRUE(s.delegate->waitForCompletions());
    EXPECT_EQ(s.errorCode(), URLErrorCancelled);
}

// A body that decodes to a thousand times what arrives takes its turn on the transport and no
// more: a request made while a download without a cap inflates such a body ends before it does.
TEST(TransferTest, ABodyThatInflatesHugelyTakesItsTurnAndNoMore) {
    LoopbackServer server;
    // Flags set from the callbacks and awaited by the test. They are never cleared, so a wait that
    // begins after the event still sees it. The member pointer picks the flag, so both share one
    // mutex and one condition.
    struct Downloading {
        std::mutex mutex;
        std::condition_variable cv;
        bool wrote = false, done = false;
        void set(bool Downloading::*flag) {
            std::lock_guard<std::mutex> lock(mutex);
            this->*flag = true;
            cv.notify_all();
        }
        bool waitFor(bool Downloading::*flag, int seconds) {
            std::unique_lock<std::mutex> lock(mutex);
            return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return this->*flag; });
        }
    };
    // Shared with the callbacks, which may still run if an assertion ends the test early.
    auto downloading = std::make_shared<Downloading>();
    Session s;
    auto bomb = s.session->downloadTaskWithRequest(
        URLRequest(server.url("/fault/bomb?mebibytes=32")),
        [downloading](const std::string&, std::shared_ptr<const URLResponse>,
                      const std::optional<plat::Error>&) { downloading->set(&Downloading::done); });
    // The first decoded bytes show that inflation has begun, so the small request below is sure to
    // be made after its start.
    bomb->addCounterObserver([downloading](URLSessionTask&, URLSessionTask::Counter counter, int64_t value) {
        if (counter == URLSessionTask::Counter::BytesReceived && value > 0)
            downloading->set(&Downloading::wrote);
    });
    bomb->resume();
    ASSERT_TRUE(downloading->waitFor(&Downloading::wrote, 20));
    std::atomic<bool> bombStillRunning{false};
    auto small = s.session->dataTaskWithRequest(
        URLRequest(server.url("/ok")),
        [&](const std::string&, std::shared_ptr<const URLResponse>, const std::optional<plat::Error>&) {
            // Stored before the event is recorded, so the test, which waits for that event, reads
            // the finished answer.
            bombStillRunning = bomb->state() == URLSessionTaskState::Running;
            s.delegate->record("small done");
        });
    small->resume();
    ASSERT_TRUE(s.delegate->waitFor([&] { return !s.delegate->events.empty(); }));
    EXPECT_TRUE(bombStillRunning) << "the small request waited for the whole body to be inflated";
    ASSERT_TRUE(downloading->waitFor(&Downloading::done, 60));
    // 32 << 20 = 33554432 bytes: taking turns must not cut the large body short.
    EXPECT_EQ(bomb->countOfBytesReceived(), int64_t(32) << 20);
}
