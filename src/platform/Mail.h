#pragma once
// Mail composed in the person's own mail program: the subject and the HTML body are handed to
// xdg-email, its own output kept out of ours. Sent means the mail program took them (xdg-email
// ended with status 0); failed means none could.
// Tests install a recorder instead, which sees every mail and decides its result.
// Main thread only.
#include <functional>
#include <string>
#include <vector>

namespace plat {

class Mail {
public:
    struct Message {
        std::string subject;
        std::string body;
        bool isHTML = false;
        std::vector<std::string> recipients;
    };
    enum class Result { Cancelled, Saved, Sent, Failed };
    using Recorder = std::function<Result(const Message&)>;

    // True when xdg-email is installed (or a recorder is set).
    static bool canSendMail();
    // `done` hears the result on the main queue; a recorder's at once.
    static void compose(const Message& message, std::function<void(Result)> done);
    // Empty: back to xdg-email.
    static void setRecorder(Recorder recorder);
    // The argument list handed to xdg-email, without the program name.
    static std::vector<std::string> arguments(const Message& message);
};

} // namespace plat
