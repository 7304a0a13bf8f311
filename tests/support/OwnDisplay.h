#pragma once
// An X display of the test's own (Xvfb), for runs in a window; it goes with the object. Xvfb
// names the display once it takes connections.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class OwnDisplay {
public:
    OwnDisplay() {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            const std::string fd = std::to_string(ready[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        std::string number;
        for (char c; read(ready[0], &c, 1) == 1 && c != '\n';)
            number.push_back(c);
        close(ready[0]);
        if (!number.empty())
            name_ = ":" + number;
    }
    ~OwnDisplay() { stop(); }
    // Ends the server, as a desktop session's end does; its clients lose their connection.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;
    const std::string& name() const { return name_; } // empty when Xvfb did not start

private:
    pid_t pid_ = -1;
    std::string name_;
};

} // namespace testsupport
