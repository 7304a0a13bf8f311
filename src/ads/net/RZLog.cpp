#include "ads/net/RZLog.h"
#include "ads/net/RZDiskFailureLog.h"
#include "platform/Thread.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SaveFailure.h"
#include "platform/Semaphore.h"
#include "platform/StandardStreams.h"
#include "platform/Value.h"

namespace ads {

std::atomic<int> RZLogLevel{0};

void RZLoadLogLevelFromEnvironment() {
    const char* value = std::getenv("RZ_LOG_LEVEL");
    if (!value)
        return;
    static const std::pair<const char*, int> kLevels[] = {{"off", RZLogLevelOff},
                                                          {"verbose", RZLogLevelVerbose},
                                                          {"info", RZLogLevelInfo},
                                                          {"error", RZLogLevelError},
                                                          {"warn", RZLogLevelWarning}};
    for (const auto& [name, mask] : kLevels)
        if (std::strcmp(value, name) == 0) {
            RZLogLevel = mask;
            return;
        }
}

namespace {

// The log queue is a thread of its own, not a queue on the shared worker pool: callers wait
// for a free place when 1000 texts are outstanding, and waiting workers must never be what the
// writer needs to run.
struct Logger {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<std::string, std::shared_ptr<std::promise<void>>>> texts;
    plat::Semaphore slots{1000};
    plat::NotificationCenter::Token terminate;

    Logger() {
        plat::startThread([this] {
            for (;;) {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&] { return !texts.empty(); });
                auto [text, done] = std::move(texts.front());
                texts.pop_front();
                lock.unlock();
                if (!text.empty())
                    RZLog::printLogMessage(text);
                if (done)
                    done->set_value();
                else
                    slots.signal();
            }
        }).detach();
    }
    void enqueue(std::string text, std::shared_ptr<std::promise<void>> done) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            texts.emplace_back(std::move(text), std::move(done));
        }
        cv.notify_one();
    }
};

Logger& logger() {
    // Never torn down: lines may be logged while the process exits.
    static Logger* l = [] {
        auto* made = new Logger();
        made->terminate = plat::NotificationCenter::defaultCenter().addObserver(
            plat::Application::WillTerminateNotification, nullptr,
            [](const plat::Notification&) { RZLog::applicationWillTerminate(); });
        return made;
    }();
    return *l;
}

// Lines split as the platform's line enumeration does: "\r\n", "\n", "\r", U+0085, U+2028 and
// U+2029 each end a line and are not part of it.
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> lines;
    std::string current;
    bool pending = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t terminator = 0;
        if (c == '\n' || c == '\r')
            terminator = (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85)
            terminator = 2;
        else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9))
            terminator = 3;
        if (terminator) {
            lines.push_back(std::move(current));
            current.clear();
            pending = false;
            i += terminator - 1;
        } else {
            current.push_back(s[i]);
            pending = true;
        }
    }
    if (pending)
        lines.push_back(std::move(current));
    return lines;
}

// UTF-16 code units of the UTF-8 sequence starting with `lead`.
size_t unitsOf(unsigned char lead) {
    return lead >= 0xF0 ? 2 : 1;
}
size_t bytesOf(unsigned char lead) {
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

} // namespace

void RZLog::log(bool asynchronous, int, int flag, int, const char*, const char*, int, const void*,
                const char* format, ...) {
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    std::string message = plat::vformat(format, args);
    va_end(args);
    queueLogMessage(formatLogMessage(message, flag), asynchronous);
}

void RZLog::setLogLevel(int level) {
    RZLogLevel = level;
}

int RZLog::wrapWidth() {
    winsize ws{};
    if (::ioctl(0, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 5 && ws.ws_col <= 200)
        return ws.ws_col - 4;
    // No terminal, an implausibly wide one, or one too narrow to hold any text after the
    // four columns kept free.
    return 96;
}

std::string RZLog::formatLogMessage(const std::string& message, int flag) {
    const size_t width = static_cast<size_t>(wrapWidth());
    std::string wrapped;
    for (const std::string& line : splitLines(message)) {
        // Pieces of `width` UTF-16 code units; a character is never cut in two.
        size_t units = 0;
        size_t start = 0;
        size_t i = 0;
        while (i < line.size()) {
            const unsigned char lead = static_cast<unsigned char>(line[i]);
            const size_t u = unitsOf(lead);
            const size_t b = std::min(bytesOf(lead), line.size() - i);
            if (units + u > width && units > 0) {
                wrapped.append(line, start, i - start);
                wrapped.push_back('\n');
                start = i;
                units = 0;
            }
            units += u;
            i += b;
        }
        wrapped.append(line, start, std::string::npos);
        wrapped.push_back('\n');
    }
    if (!wrapped.empty())
        wrapped.pop_back();
    std::string body;
    body.reserve(wrapped.size() + 16);
    for (char c : wrapped) {
        if (c == '\n')
            body += kContinuation;
        else
            body.push_back(c);
    }
    const char* letter = flag == RZLogFlagError     ? "E"
                         : flag == RZLogFlagWarning ? "W"
                         : flag == RZLogFlagInfo    ? "I"
                                                    : "V";
    std::string text = std::string(kLineFormatPrefix) + letter + ") | " + body + "\n";
    addColor(text, flag);
    return text;
}

void RZLog::addColor(std::string& text, int flag) {
    const char* colors = std::getenv("XcodeColors");
    if (!colors || std::strcmp(colors, "YES") != 0)
        return;
    const char* code = flag == RZLogFlagError     ? "fg219,43,55;"
                       : flag == RZLogFlagWarning ? "fg240,198,116;"
                       : flag == RZLogFlagInfo    ? "fg65,182,68;"
                                                  : "fg0,157,190;";
    text = std::string("\x1b[") + code + text + "\x1b[;";
}

void RZLog::queueLogMessage(std::string text, bool asynchronously) {
    Logger& l = logger();
    if (asynchronously) {
        l.slots.wait();
        l.enqueue(std::move(text), nullptr);
        return;
    }
    // A synchronous text holds no place: its caller waits for it anyway.
    auto done = std::make_shared<std::promise<void>>();
    auto written = done->get_future();
    l.enqueue(std::move(text), std::move(done));
    plat::Clock::IdleScope idle;
    written.wait();
}

void RZLog::printLogMessage(const std::string& text) {
    // The log thread must never wait for a reader that stopped: the application's end waits for
    // this thread (flushLog).
    std::string_view line = text;
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    plat::writeLine(plat::StandardStream::Error, line);
}

namespace {
std::atomic<bool> gDiskFailing{false};
} // namespace

bool RZStartsDiskFailureRun() {
    // The host's stores say a disk that fails them first, naming the file and the cause (the
    // preferences, which the ad client shares, fail before its own files at a start): while such
    // a failure is outstanding, the ad client's are the same run, and a later one of its own
    // after the stores wrote again is said.
    if (plat::outstandingSaveFailure())
        return false;
    return !gDiskFailing.exchange(true);
}

void RZDiskWriteHeld() {
    gDiskFailing.store(false);
}

void RZLog::flushLog() {
    // Texts are written in queue order: once this marker is reached, everything queued before
    // it is written, and what is queued after it cannot hold the flush up.
    queueLogMessage(std::string(), false);
}

void RZLog::applicationWillTerminate() {
    flushLog();
}

std::string RZLog::escapedExcerpt(const std::string& bytes, size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const size_t shown = bytes.size() < limit ? bytes.size() : limit;
    std::string out;
    out.reserve(shown + 32);
    for (size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    if (shown < bytes.size())
        out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

std::string RZLog::escapedJSON(const plat::Value& value, size_t limit) {
    return escapedExcerpt(value.dump(-1, ' ', false, plat::Value::error_handler_t::replace), limit);
}

} // namespace ads
