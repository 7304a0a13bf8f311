#pragma once
// One process at a time uses the agent folder. The agent keeps its records (sessions, journal,
// saved reports, upload blocks and their indexes, callback attempts) in files that each process
// reads once and then writes whole: two processes on one folder would send each other's reports
// twice and write over each other's records. So the agent takes an advisory lock on a file of the
// folder (plat::InstanceLock's) before it reads or writes anything there, from the start of a
// session until its shutdown. Taking it is tried, never waited for, on a host's thread; the
// agent's start waits for another process in the background (ReduvoFolderLockWaiter), and only a
// program with nothing else to do (a tool) waits here. The lock is the process's: every holder
// of a handle shares it, and it goes with the last handle (or the process). Any thread.
#include <memory>
#include <string>

namespace plat {
class InstanceLock;
}

namespace analytics {

class ReduvoFolderLock {
public:
    // The lines a person sees (whatever the agent's log level) when the lock is not had at once.
    static constexpr const char* kWaitingLine =
        "Reduvo: another process%s is using the analytics folder '%s'; waiting for it to end";
    static constexpr const char* kShortLine =
        "Reduvo: the analytics folder's lock cannot be opened just now (%s); trying again";
    // How long a program waiting here lets a shortage of descriptors last before it gives up.
    static constexpr double kShortageSeconds = 10;

    enum class Outcome {
        Acquired,      // this process holds it (perhaps already did)
        HeldElsewhere, // another process holds it
        Short,         // no descriptor (or lock record) to be had, or the lock file's open
                       // failed (an I/O error, no permission), for the moment: try again
        Unusable,      // the folder cannot be made or written in: nothing can be kept there
    };
    struct Attempt {
        Outcome outcome = Outcome::Unusable;
        std::shared_ptr<ReduvoFolderLock> lock; // with Acquired
        long holder = 0;                        // with HeldElsewhere: its process id, when known
        std::string problem;                    // with Short and Unusable: the cause
        std::string folder;
    };

    // One try: never waits.
    static Attempt tryAcquire();
    // Waits until the lock is had: while another process holds it (in the kernel, until that
    // process lets it go) and while the lock is short (retried, at most `shortageSeconds`),
    // saying each once. Null when the folder cannot be used, or the shortage lasted: `problem`,
    // when given, names the cause for the caller to say; without it the agent says it in one
    // line. Never on a host's thread.
    static std::shared_ptr<ReduvoFolderLock> acquire(std::string* problem = nullptr,
                                                     double shortageSeconds = kShortageSeconds);
    // Whether this process holds the lock of the agent folder now.
    static bool held();
    // A handle on the lock this process holds now, or null; never waits.
    static std::shared_ptr<ReduvoFolderLock> current();
    // Says, in the line a person sees, why an attempt did not take the lock (Unusable: the
    // agent's own line at its log level).
    static void say(const Attempt& attempt);

    ~ReduvoFolderLock();
    ReduvoFolderLock(const ReduvoFolderLock&) = delete;
    ReduvoFolderLock& operator=(const ReduvoFolderLock&) = delete;

    const std::string& folder() const { return folder_; }

private:
    ReduvoFolderLock(std::string folder, std::unique_ptr<plat::InstanceLock> lock);
    std::string folder_;
    std::unique_ptr<plat::InstanceLock> lock_;
};

} // namespace analytics
