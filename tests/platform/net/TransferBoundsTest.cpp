// What a hostile or failing server can hold of the transport: a body trickling in, connections
// whose set-up never ends.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "platform/net/URLError.h"
#include "platform/net/detail/URLSessionInternal.h"
#include "support/Gate.h"
#include "support/LoopbackServer.h"
#include "support/RunMainUntil.h"
#include "support/VirtualTime.h"

using namespace plat::net;
using testsupport::LoopbackServer;

namespace {

// Completions of many tasks, by error code.
struct Outcomes {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::optional<plat::Error>> errors;
    URLSession::DataCompletion handler() {
        return [this](const std::string&, std::shared_ptr<const URLResponse>,
                      const std::optional<plat::Error>& e) {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(e);
            cv.notify_all();
        };
    }
    bool waitFor(size_t n, double seconds = 20) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return errors.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return errors.size();
    }
};

// Listening sockets that take connections and never say a word: a TLS handshake with them never
// ends. Counts the connections made to them. Listener i is on the loopback host firstHost + i
// (127.0.0.1 is 0x7f000001), or all on firstHost when `oneHost`.
class SilentListeners {
public:
    explicit SilentListeners(int count, uint32_t firstHost = 0x7f000010, bool oneHost = false) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            const uint32_t host = oneHost ? firstHost : firstHost + static_cast<uint32_t>(i);
            hosts_.push_back("127.0.0." + std::to_string(host & 0xff));
            a.sin_addr.s_addr = htonl(host);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(fd, 64);
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            listeners_.push_back(fd);
            ports_.push_back(ntohs(a.sin_port));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~SilentListeners() {
        stop_ = true;
        thread_.join();
        for (int fd : listeners_)
            ::close(fd);
        for (int fd : accepted_)
            ::close(fd);
    }
    const std::vector<int>& ports() const { return ports_; }
    // "https://<host>:<port>/" of listener i.
    std::string url(size_t i) const { return "https://" + hosts_[i] + ":" + std::to_string(ports_[i]) + "/"; }
    int connections() const { return connections_.load(); }
    bool waitForConnections(int n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (connections_.load() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return connections_.load() >= n;
    }

private:
    void run() {
        std::vector<pollfd> fds;
        for (int fd : listeners_)
            fds.push_back(pollfd{fd, POLLIN, 0});
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (const pollfd& p : fds)
                if (p.revents & POLLIN) {
                    const int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        accepted_.push_back(c);
                        ++connections_;
                    }
                }
        }
    }
    std::vector<int> listeners_, ports_, accepted_;
    std::vector<std::string> hosts_;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

// A body that arrives, but slower than the session accepts, ends the transfer at the low-speed
// bound, long before the request's own time-out (which any byte restarts) would.
TEST(TransferBoundsTest, ATransferSlowerThanItsSessionAcceptsFailsAndAFastOneDoesNot) {
    LoopbackServer server;
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    config.lowSpeedLimit = 64 * 1024;
    config.lowSpeedTime = 1;
    struct Case {
        const char* path;
        bool download;
        std::optional<long> code;
    };
    const Case cases[] = {
        {"/bytes/20000000?trickleMs=1000", true, URLErrorTimedOut}, // 16 KiB a second
        {"/bytes/20000000?trickleMs=1000", false, URLErrorTimedOut},
        {"/bytes/3000000", true, std::nullopt},
        {"/bytes/3000000", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.download ? " download" : " data"));
        nettest::SessionFixture s(config);
        const URLRequest request(server.url(c.path));
        auto task = c.download ? s.session->downloadTaskWithRequest(request)
                               : s.session->dataTaskWithRequest(request);
        task->resume();
        ASSERT_TRUE(s.delegate->waitForCompletions(1, 30));
        EXPECT_EQ(s.errorCode(), c.code);
        if (c.code) {
            std::lock_guard<std::mutex> lock(s.delegate->mutex);
            EXPECT_NE(s.delegate->error->localizedDescription().find("slower than 65536 bytes a second"),
                      std::string::npos)
                << s.delegate->error->localizedDescription();
        }
    }
}

// Connections whose TLS handshake never ends, each on a host of its own: only so many are set up
// at once, each for a bounded time, and a host that has answered before is not held back behind
// them.
TEST(TransferBoundsTest, ConnectionSetUpsAreBoundedInNumberAndTimeAndHoldNoKnownHostBack) {
    constexpr int kSilent = 40;
    constexpr int kBound = detail::Transport::kMaxSettingUp;
    static_assert(kSilent > 2 * kBound);
    LoopbackServer good;
    SilentListeners silent(kSilent);
    nettest::SessionFixture s;
    s.run(good.url("/ok")); // a host that has set up a connection before
    ASSERT_EQ(s.errorCode(), std::nullopt);

    testsupport::VirtualTime time;
    Outcomes stalled;
    for (size_t i = 0; i < silent.ports().size(); ++i)
        s.session->dataTaskWithRequest(URLRequest(silent.url(i)), stalled.handler())->resume();
    ASSERT_TRUE(silent.waitForConnections(kBound));

    Outcomes ordinary;
    s.session->dataTaskWithRequest(URLRequest(good.url("/ok")), ordinary.handler())->resume();
    ASSERT_TRUE(ordinary.waitFor(1));
    EXPECT_EQ(ordinary.errors[0], std::nullopt);
    EXPECT_EQ(stalled.count(), 0u) << "the known host waited for the silent ones";
    EXPECT_EQ(silent.connections(), kBound) << "more set-ups than the bound at once";

    // Each round of set-ups ends at its time limit, and the next round begins.
    int rounds = 0;
    while (stalled.count() < size_t(kSilent) && rounds < 5) {
        time.runFor(detail::Transport::kSetUpTimeout + 1);
        ++rounds;
        ASSERT_TRUE(stalled.waitFor(std::min<size_t>(kSilent, size_t(rounds) * kBound)));
        EXPECT_LE(silent.connections(), std::min(kSilent, (rounds + 1) * kBound));
    }
    EXPECT_EQ(rounds, (kSilent + kBound - 1) / kBound);
    std::lock_guard<std::mutex> lock(stalled.mutex);
    for (const auto& e : stalled.errors) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, URLErrorTimedOut);
        EXPECT_NE(e->localizedDescription().find("no connection was set up"), std::string::npos)
            << e->localizedDescription();
    }
}

// One host whose handshakes never end, asked many times on several of its ports: it sets up no
// more than its own share at once, and the first request to another host starts at once: it is
// answered long before any of those set-ups reaches its time limit.
TEST(TransferBoundsTest, OneHostsStalledSetUpsHoldNoOtherHostsFirstRequest) {
    constexpr int kPorts = 4, kPerPort = 10;
    constexpr int kPerHost = detail::Transport::kMaxSettingUpPerHost;
    static_assert(kPorts * kPerPort > detail::Transport::kMaxSettingUp);
    SilentListeners hostile(kPorts, 0x7f000002, true); // 127.0.0.2
    LoopbackServer other;                              // 127.0.0.1, never asked before
    // Kept by the tasks' completions: the session's end completes those still waiting later.
    auto kept = std::make_shared<Outcomes>();
    Outcomes& stalled = *kept;
    Outcomes first;
    nettest::SessionFixture s;
    for (int round = 0; round < kPerPort; ++round)
        for (size_t i = 0; i < hostile.ports().size(); ++i)
            s.session
                ->dataTaskWithRequest(URLRequest(hostile.url(i)),
                                      [kept, handler = kept->handler()](const std::string& data,
                                                                        std::shared_ptr<const URLResponse> r,
                                                                        const std::optional<plat::Error>& e) {
                                          handler(data, std::move(r), e);
                                      })
                ->resume();
    ASSERT_TRUE(hostile.waitForConnections(kPerHost));

    s.session->dataTaskWithRequest(URLRequest(other.url("/ok")), first.handler())->resume();
    ASSERT_TRUE(first.waitFor(1)) << "a new host's first request waited behind another host's set-ups";
    EXPECT_EQ(first.errors[0], std::nullopt);
    EXPECT_EQ(stalled.count(), 0u);
    EXPECT_EQ(hostile.connections(), kPerHost) << "one host set up more than its share at once";

    // Its set-ups end at their time limit, a share at a time.
    testsupport::VirtualTime time;
    time.runFor(detail::Transport::kSetUpTimeout + 1);
    ASSERT_TRUE(stalled.waitFor(kPerHost));
    ASSERT_TRUE(hostile.waitForConnections(2 * kPerHost));
    EXPECT_EQ(stalled.count(), size_t(kPerHost));
    EXPECT_EQ(hostile.connections(), 2 * kPerHost);
}

// Requests to a host that has answered before, more than its connections at once: those waiting
// in line for a connection are not setting one up, and the set-up's time limit is not theirs.
TEST(TransferBoundsTest, RequestsWaitingForAKnownHostsConnectionAreNotTimedAsSetUps) {
    constexpr int kRequests = 10; // more than the session's connections to one host
    LoopbackServer server;
    auto gate = std::make_shared<testsupport::Gate>();
    testsupport::OpenAtEnd opened{gate};
    server.on("GET", "/held", [gate](const testsupport::HttpRequest&) {
        gate->wait(std::chrono::seconds(60));
        return testsupport::HttpReply{200, "text/plain", "held", {}};
    });
    nettest::SessionFixture s;
    s.run(server.url("/ok"));
    ASSERT_EQ(s.errorCode(), std::nullopt);

    testsupport::VirtualTime time;
    Outcomes held;
    for (int i = 0; i < kRequests; ++i)
        s.session->dataTaskWithRequest(URLRequest(server.url("/held?n=" + std::to_string(i))), held.handler())
            ->resume();
    ASSERT_TRUE(testsupport::runMainUntil([&] { return server.requestCount() >= 7; }));
    time.runFor(detail::Transport::kSetUpTimeout + 5);
    EXPECT_EQ(held.count(), 0u) << "a request waiting for a connection timed out as a set-up";
    gate->release();
    ASSERT_TRUE(held.waitFor(kRequests));
    std::lock_guard<std::mutex> lock(held.mutex);
    for (const auto& e : held.errors)
        EXPECT_EQ(e, std::nullopt) << e->localizedDescription();
}
