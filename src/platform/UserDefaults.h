#pragma once
// The preferences store: a dictionary kept as a property-list file, written atomically a short
// moment after each change (coalesced) and at synchronize(), on application termination and at
// process exit, with the last good copy beside it (KeptFile.h): a file that does not decode, or
// is implausibly large, is moved aside with one log line and the store starts from that copy, or
// empty without one. A save that fails is logged and reported for the player (SaveFailure.h),
// and stays pending: the next change or synchronize() tries again. A file the system cannot read
// just now (no descriptors, no memory) is left as it is: every later use reads it again, and
// once it reads, the changes made meanwhile are laid over what it holds; until then nothing is
// written over it, and synchronize() answers false. A key answered meanwhile (a default, not what
// the file holds) may not be changed until it has been answered from the file: such a change may
// be made from the default, so it is refused (one line per key): the setter answers false, and so
// does the batch it was made in (Batch::refused()); nobody else's save hears of it.
// Calls are serialized by a lock, so the ad and analytics clients may use it from their queues;
// the coalesced write runs on the main run loop. The standard store is
// Paths::preferences() + "/pingpong.plist".
#include <memory>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {

class UserDefaults {
public:
    static UserDefaults& standardUserDefaults();
    // Drops the shared instance (after flushing), so a test can reopen the file as a new
    // process would.
    static void resetStandardUserDefaults();

    explicit UserDefaults(std::string path);
    ~UserDefaults(); // flushes
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& path() const;

    // Null Value (is_null()) when absent.
    Value objectForKey(const std::string& key) const;
    bool hasKey(const std::string& key) const;
    std::string stringForKey(const std::string& key) const; // "" when absent or not a string
    long long integerForKey(const std::string& key) const;  // numbers and numeric strings, else 0
    float floatForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    Value arrayForKey(const std::string& key) const;      // null unless an array
    Value dictionaryForKey(const std::string& key) const; // null unless a dictionary

    // Each change answers whether the store took it (to be written with the next save): false
    // for a value a property list cannot hold and for a change refused as made from a guess (see
    // above).
    bool setObject(const std::string& key, const Value& value); // a null value removes the key
    bool setString(const std::string& key, const std::string& value);
    bool setInteger(const std::string& key, long long value);
    bool setUnsigned(const std::string& key, unsigned long long value);
    bool setFloat(const std::string& key, float value);
    bool setDouble(const std::string& key, double value);
    bool setBool(const std::string& key, bool value);
    bool removeObjectForKey(const std::string& key);
    // Values returned for keys that are absent from the store, not written to it.
    void registerDefaults(const Value& dictionary);

    Value dictionaryRepresentation() const;
    // Writes pending changes now. False (and a log line) when the file cannot be written, or
    // cannot be read yet (it is then not written over). While a batch is open the write waits
    // for its end, and this answers true. A change refused earlier is its own caller's answer,
    // not this one's.
    bool synchronize();

    // The changes made while a batch is open reach the file together, in one write as the last
    // open batch closes: every save asked for meanwhile (synchronize(), the coalesced write,
    // another thread's) waits for it, so a process killed in between keeps all of them or none.
    // Keep it short: one step of the main thread.
    class Batch {
    public:
        explicit Batch(UserDefaults& defaults);
        ~Batch(); // writes what changed, when it is the last one open
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        // Some change made in it (on the thread that opened it, while it was open) was refused:
        // what the batch was to keep is not all there. Changes of other threads meanwhile are
        // theirs.
        bool refused() const { return refused_; }

    private:
        friend class UserDefaults;
        UserDefaults& defaults_;
        Batch* outer_; // the batch this thread had open before this one
        bool refused_ = false;
    };

private:
    // A change was refused: the batches this thread has open on this store hear of it. False.
    bool refuse();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
