#include "platform/Mail.h"

#include "platform/Log.h"
#include "platform/QuietSpawn.h"

namespace plat {

namespace {

Mail::Recorder& recorder() {
    static Mail::Recorder r;
    return r;
}

} // namespace

bool Mail::canSendMail() {
    return recorder() || !findProgram("xdg-email").empty();
}

void Mail::setRecorder(Recorder r) {
    recorder() = std::move(r);
}

std::vector<std::string> Mail::arguments(const Message& message) {
    std::vector<std::string> args = {"--utf8", "--subject", message.subject, "--body", message.body};
    // Recipients are addresses, never options.
    for (const std::string& to : message.recipients)
        if (!to.empty() && to[0] != '-')
            args.push_back(to);
    return args;
}

void Mail::compose(const Message& message, std::function<void(Result)> done) {
    if (recorder()) {
        const Result result = recorder()(message);
        if (done)
            done(result);
        return;
    }
    if (findProgram("xdg-email").empty())
        logf("Mail: xdg-email is not installed");
    spawnQuietly("xdg-email", arguments(message), [done = std::move(done)](int status) {
        if (status > 0)
            logf("Mail: no mail program could take the mail (xdg-email status %d)", status);
        if (done)
            done(status == 0 ? Result::Sent : Result::Failed);
    });
}

} // namespace plat
