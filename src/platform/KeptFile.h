#pragma once
// A property-list file that keeps the player's progress (the preferences, the game service's
// scores and achievements). Saves are atomic, and the file a save replaces is kept beside it as
// the last good copy ("<name>.last-good"): a hard link, no second write, made under a temporary
// name and put in place only once the new file is, so the copy never shares the main file's
// inode (damage done to one in place cannot reach the other). Reading refuses a file larger than
// kMaxBytes before a byte is read; a file that cannot be decoded (torn, emptied) or is no file
// (a folder in its place) is moved aside for inspection and the copy stands in for it. A file
// the system cannot read just now (no descriptors, an I/O error, no permission: any failing call)
// is no damage: nothing is moved, and no save writes over it until a later load has read it, so
// a failure of the moment never puts less in its place. Each failure to write the file or its copy is logged
// once until it changes, and a failure of the file itself is reported for the player (SaveFailure.h). Not
// locked: the owner serializes its calls.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <time.h>

#include "platform/ValueFwd.h"

namespace plat {

class KeptFile {
public:
    // Far beyond what the game keeps; a larger file is damage or mischief.
    static constexpr int64_t kMaxBytes = int64_t(16) << 20;

    // `owner` starts each log line ("UserDefaults"); `noun` names the file in it ("preferences
    // file").
    KeptFile(std::string path, std::string owner, std::string noun);

    const std::string& path() const { return path_; }
    std::string goodCopyPath() const { return path_ + ".last-good"; }

    enum class Found {
        File,     // the file's dictionary
        GoodCopy, // the file was damaged (set aside, logged) and the last good copy stands in:
                  // the owner should save again at once
        Nothing,  // no file, or a damaged one with no good copy (set aside, logged): start empty
        NotNow,   // the file (or the copy that would stand in) could not be read just now:
                  // nothing was moved, and save() refuses until a later load() reads it
    };
    // The stored dictionary goes to `dictionary` (File, GoodCopy). The owner of a store that
    // was NotNow loads again before it saves, and lays what changed meanwhile over what it finds.
    Found load(Value* dictionary);
    // The last load() could not read the file: saves are refused.
    bool unread() const { return unread_; }
    // False (logged once per distinct failure) when the file could not be written, or could
    // not be read just now and so is not written over.
    bool save(const Value& dictionary);
    // At the owner's end: the copy catches up with the last save, so damage between runs costs
    // nothing. During a run each save's link keeps it one save behind.
    void close(const Value& dictionary);

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        bool operator==(const Identity& o) const;
    };
    static std::optional<Identity> identityOf(const std::string& path);
    enum class Outcome {
        Read,
        Absent,  // nothing stands there
        NotNow,  // the system could not read it just now, which says nothing of the file
        Damaged, // what stands there is no dictionary (`why` says what is wrong)
    };
    // The dictionary in a file, or nullopt and why not.
    std::optional<Value> read(const std::string& path, std::string* why, Outcome* outcome) const;
    Found notReadNow(const std::string& path, const std::string& why);
    void recoverInterruptedCopy();
    bool linkPrevious();
    bool writeGoodCopy(const std::string& bytes);
    void copyFailed(const std::string& why);

    std::string path_, owner_, noun_;
    // The main file as last read or written here: only that file, unchanged since, may become
    // the good copy (a file another hand changed is never kept).
    std::optional<Identity> known_;
    bool copyLags_ = false; // the copy is older than the main file
    bool unread_ = false;   // the last load could not read what stands there
    std::string lastFailure_, lastCopyFailure_, lastUnread_;
};

} // namespace plat
