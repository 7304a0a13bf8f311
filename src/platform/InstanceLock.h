#pragma once
// One running copy of the game per data folder. Each copy keeps its preferences in memory and
// writes them whole on every change, so two copies at once would write over each other's
// purchases and progress: the second one is turned away before it reads or writes anything.
// The lock is an advisory lock on a file of the folder, dropped by the kernel when the holder
// ends however it ends. Only a lock that a running copy holds means another copy: whatever else
// than a file stands where the lock file goes (a socket, a FIFO, a folder, a link) is set aside
// with one line and a lock file made in its place; a lock file that cannot be opened is left as
// it is (a running copy may hold it), and the lock cannot be had for now.
#include <memory>
#include <string>

namespace plat {

class InstanceLock {
public:
    static constexpr const char* kFileName = "pingpong.lock";

    enum class Result { Acquired, HeldElsewhere, Unopened, Failed };
    // Takes the lock of `folder`. HeldElsewhere: another process holds it (`holderPid` gets its
    // process id when it wrote one); Unopened: the lock file is there but its open failed (no
    // descriptor or memory, an I/O error, no permission): it stays as it is and a later try may
    // open it (a file of another user that cannot be opened is set aside instead); Failed: no lock file could
    // be had (the folder cannot be written in, usually). `error` says why; `errorNumber` gets the call's
    // errno, where EMFILE, ENFILE, ENOMEM, ENOLCK or EINTR tell a shortage of the moment, not the folder's
    // fault.
    static Result acquire(const std::string& folder, std::unique_ptr<InstanceLock>* lock,
                          long* holderPid = nullptr, std::string* error = nullptr,
                          int* errorNumber = nullptr);
    ~InstanceLock(); // releases it
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace plat
