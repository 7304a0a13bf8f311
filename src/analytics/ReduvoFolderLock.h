#pragma once
// One process at a time uses the agent folder. The agent keeps its records (sessions, journal,
// saved reports, upload blocks and their indexes, callback attempts) in files that each process
// reads once and then writes whole: two processes on one folder would send each other's reports
// twice and write over each other's records. So the agent takes an advisory lock on a file of the
// folder (plat::InstanceLock's) before it reads or writes anything there, from the start of a
// session until its shutdown; a second process waits for the first to end, saying so in one line.
// The lock is the process's: every holder of a handle shares it, and it goes with the last handle
// (or the process). Any thread.
#include <memory>
#include <string>

namespace plat {
class InstanceLock;
}

namespace analytics {

class ReduvoFolderLock {
public:
    static constexpr const char* kWaitingLine =
        "Reduvo: another process%s is using the analytics folder '%s'; waiting for it to end";

    // A handle on the lock of the agent folder, taken when this process holds none, waiting
    // (with one line) while another process holds it. Null when the folder cannot be used at all
    // (it cannot be made or written in): `problem`, when given, names the cause for the caller to
    // say; without it the agent says it in one line. Nothing the agent makes can be kept there.
    static std::shared_ptr<ReduvoFolderLock> acquire(std::string* problem = nullptr);
    // Whether this process holds the lock of the agent folder now.
    static bool held();
    // A handle on the lock this process holds now, or null; never waits.
    static std::shared_ptr<ReduvoFolderLock> current();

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
