#include "platform/KeptFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/SaveFailure.h"
#include "platform/StoredFile.h"
#include "platform/Value.h"

namespace plat {
namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Where a save puts its link to the file it replaces until the new file is in place.
std::string pendingCopyPath(const std::string& copy) {
    return copy + ".new";
}

} // namespace

bool KeptFile::Identity::operator==(const Identity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
}

KeptFile::KeptFile(std::string path, std::string owner, std::string noun)
    : path_(std::move(path)), owner_(std::move(owner)), noun_(std::move(noun)) {}

std::optional<KeptFile::Identity> KeptFile::identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

std::optional<Value> KeptFile::read(const std::string& path, std::string* why, Outcome* outcome) const {
    *outcome = Outcome::Damaged;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxBytes) {
        *why = "is too large (" + std::to_string(static_cast<long long>(st.st_size)) +
               " bytes, more than the " + std::to_string(kMaxBytes) + " a " + noun_ + " may hold)";
        return std::nullopt;
    }
    std::string bytes;
    switch (StoredFile::read(path, bytes, why, static_cast<size_t>(kMaxBytes))) {
    case StoredFile::Status::Read:
        break;
    case StoredFile::Status::Failed:
        *outcome = Outcome::NotNow;
        return std::nullopt;
    case StoredFile::Status::Absent:
        *why = "is gone";
        *outcome = Outcome::Absent;
        return std::nullopt;
    case StoredFile::Status::Unreadable:
    case StoredFile::Status::TooLarge:
        return std::nullopt; // a FIFO, a folder, a link to nowhere: damage like any other
    }

    Error error;
    std::optional<Value> value = Plist::parse(bytes, &error);
    if (!value) {
        *why = "is corrupt (" + error.localizedDescription() + ")";
        return std::nullopt;
    }
    if (!value->is_object()) {
        *why = "is corrupt (its root is not a dictionary)";
        return std::nullopt;
    }
    *outcome = Outcome::Read;
    return value;
}

// A save stopped between linking the replaced file and putting the link in place leaves it
// under its temporary name. Once the main file is a new one, the link is the newer good copy;
// while it still is the main file itself, it is no copy at all.
void KeptFile::recoverInterruptedCopy() {
    const std::string pending = pendingCopyPath(goodCopyPath());
    const auto linked = identityOf(pending);
    if (!linked) {
        if (exists(pending))
            ::unlink(pending.c_str());
        return;
    }
    const auto main = identityOf(path_);
    if (main && main->device == linked->device && main->inode == linked->inode) {
        ::unlink(pending.c_str());
        return;
    }
    if (::rename(pending.c_str(), goodCopyPath().c_str()) != 0)
        ::unlink(pending.c_str());
}

KeptFile::Found KeptFile::notReadNow(const std::string& path, const std::string& why) {
    unread_ = true;
    if (why != lastUnread_)
        logf("%s: the %s '%s' %s just now; it is left as it is, and not written over until it can be read",
             owner_.c_str(), noun_.c_str(), path.c_str(), why.c_str());
    lastUnread_ = why;
    return Found::NotNow;
}

KeptFile::Found KeptFile::load(Value* dictionary) {
    recoverInterruptedCopy();
    std::string why;
    Outcome outcome = Outcome::Damaged;
    if (std::optional<Value> value = read(path_, &why, &outcome)) {
        known_ = identityOf(path_);
        unread_ = false;
        lastUnread_.clear();
        *dictionary = std::move(*value);
        return Found::File;
    }
    if (outcome == Outcome::NotNow)
        return notReadNow(path_, why);
    if (outcome == Outcome::Absent) {
        unread_ = false;
        lastUnread_.clear();
        return Found::Nothing;
    }
    // Keep the bad file for inspection and start from the last good copy, or afresh: damage must
    // not stop the game, and must not be overwritten in place either. The copy is read before
    // anything moves: one that cannot be read just now leaves both where they are.
    const std::string copy = goodCopyPath();
    std::string copyWhy;
    Outcome copyOutcome = Outcome::Damaged;
    std::optional<Value> good = read(copy, &copyWhy, &copyOutcome);
    if (copyOutcome == Outcome::NotNow)
        return notReadNow(copy, copyWhy);
    if (copyOutcome == Outcome::Absent)
        copyWhy = "there is none";
    unread_ = false;
    lastUnread_.clear();
    const std::string moved = StoredFile::moveAside(path_);
    if (good) {
        logf("%s: %s '%s' %s; %s and started from the last good copy '%s'", owner_.c_str(), noun_.c_str(),
             path_.c_str(), why.c_str(), moved.c_str(), copy.c_str());
        *dictionary = std::move(*good);
        return Found::GoodCopy;
    }
    if (copyOutcome != Outcome::Absent)
        StoredFile::moveAside(copy); // a fresh copy is made at the next save
    logf("%s: %s '%s' %s; %s and starting empty (no last good copy: %s)", owner_.c_str(), noun_.c_str(),
         path_.c_str(), why.c_str(), moved.c_str(), copyWhy.c_str());
    return Found::Nothing;
}

void KeptFile::copyFailed(const std::string& why) {
    if (why != lastCopyFailure_)
        logf("%s: cannot keep the last good copy '%s' of the %s: %s", owner_.c_str(), goodCopyPath().c_str(),
             noun_.c_str(), why.c_str());
    lastCopyFailure_ = why;
}

// The file about to be replaced was fsynced when it was written and decoded since: a hard link
// keeps it without writing its bytes again. The link waits under its temporary name until the
// new file is in place.
bool KeptFile::linkPrevious() {
    if (!known_ || identityOf(path_) != known_)
        return false; // not the file this store wrote or read: someone else changed it
    const std::string pending = pendingCopyPath(goodCopyPath());
    ::unlink(pending.c_str());
    if (::link(path_.c_str(), pending.c_str()) != 0) {
        copyFailed(std::string("cannot link '") + pending + "': " + std::strerror(errno));
        return false;
    }
    return true;
}

bool KeptFile::writeGoodCopy(const std::string& bytes) {
    std::string why;
    if (!Paths::writeFileAtomically(goodCopyPath(), bytes, &why)) {
        copyFailed(why);
        return false;
    }
    lastCopyFailure_.clear();
    copyLags_ = false;
    return true;
}

bool KeptFile::save(const Value& dictionary) {
    // The folder's own failure is the cause worth naming (permission denied, not a folder), not
    // the missing temporary file it leads to.
    const size_t slash = path_.find_last_of('/');
    std::string failure;
    if (slash != std::string::npos && slash > 0)
        Paths::createDirectories(path_.substr(0, slash), &failure);
    std::optional<std::string> bytes;
    if (failure.empty() && unread_)
        failure =
            "it " + lastUnread_ + " just now, and a save would put less in its place; it is left as it is";
    if (failure.empty()) {
        Error error;
        bytes = Plist::serialize(dictionary, Plist::Format::Binary, &error);
        if (!bytes)
            failure = error.localizedDescription();
        else if (static_cast<int64_t>(bytes->size()) > kMaxBytes)
            // Never write a file the next start would refuse to read.
            failure = std::to_string(bytes->size()) + " bytes, more than the " + std::to_string(kMaxBytes) +
                      " a " + noun_ + " may hold";
    }
    if (failure.empty()) {
        const bool linked = linkPrevious();
        const std::string pending = pendingCopyPath(goodCopyPath());
        if (Paths::writeFileAtomically(path_, *bytes, &failure)) {
            // Whichever store of this file failed (one made before this one, say), it is written.
            reportSaveRecovered(path_);
            lastFailure_.clear();
            known_ = identityOf(path_);
            if (linked) {
                if (::rename(pending.c_str(), goodCopyPath().c_str()) == 0) {
                    copyLags_ = true;
                    lastCopyFailure_.clear();
                } else {
                    copyFailed(std::string("cannot replace '") + goodCopyPath() +
                               "': " + std::strerror(errno));
                    ::unlink(pending.c_str());
                }
            }
            // The first save (or the first after a damaged copy) has nothing to link.
            if (!exists(goodCopyPath()))
                writeGoodCopy(*bytes);
            return true;
        }
        if (linked)
            ::unlink(pending.c_str());
    }
    if (failure != lastFailure_) {
        logf("%s: cannot write the %s '%s': %s", owner_.c_str(), noun_.c_str(), path_.c_str(),
             failure.c_str());
        reportSaveFailure(path_, failure);
    }
    lastFailure_ = failure;
    return false;
}

void KeptFile::close(const Value& dictionary) {
    if (!copyLags_ || !known_ || identityOf(path_) != known_)
        return;
    if (const auto bytes = Plist::serialize(dictionary))
        writeGoodCopy(*bytes);
}

} // namespace plat
