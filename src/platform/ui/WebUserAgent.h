#pragma once
// The user agent the web engine's pages send, without the engine in this process: a small
// program beside the engine's module (pingpong-web-user-agent) reads it from the engine's own
// settings, prints it and ends. Making a web view to ask its page would load WebKit and GTK into
// the program for good and start the engine's processes, which a program at its menu does not
// otherwise need. Without a display the engine cannot start, and neither can the program: no
// answer then. Any thread.
#include <functional>
#include <optional>
#include <string>

namespace plat::ui {

class WebUserAgent {
public:
    using Answer = std::function<void(std::optional<std::string> agent)>;
    // The longest the program may take (real seconds): GTK's start on a slow or loaded display.
    static constexpr double kHelperBound = 30;
    // The longest text taken for a user agent.
    static constexpr size_t kMaxLength = 512;

    // Runs the program and hands its answer to `answer` on the main queue, once, never before this
    // returns: the user agent, or nullopt (no display, no program, it failed, its answer is none,
    // or `boundSeconds` passed and it was ended), said in one line of the log but for the missing
    // display. Each call runs the program once.
    static void request(Answer answer, double boundSeconds = kHelperBound);

    // Whether text is a user agent as a page sends it: one line of printable ASCII, at most
    // kMaxLength characters, not empty and not blank at either end.
    static bool isUserAgent(const std::string& text);

    // The program: PINGPONG_WEB_USER_AGENT_HELPER when set, else its build path, else beside the
    // executable (or in its lib folder).
    static std::string helperPath();
};

} // namespace plat::ui
