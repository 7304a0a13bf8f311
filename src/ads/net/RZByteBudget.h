#pragma once
// The room of one of the ad client's caches (the prefetch cache, the image folder), and the one
// place every road that fills it asks before it fetches. What the cache keeps is counted by
// standing: a file of the listing may take only the room that files kept (those the listing names
// and those ads need) and every transfer under way leave; a file an ad needs now may push out
// files of the listing, so its room is what the files ads need and the transfers of such files
// leave. A transfer reserves its room before it starts and holds it until its file landed or
// failed: files kept plus room reserved stay within the bound, and within twice the bound only
// while an ad's files arrive beside the listing's (which give way to them as they land).
//
// It also remembers, for the life of the process, the files (by path and by address) that passed
// their limit: none is fetched again in this start, whichever road names it.
//
// Any thread. Its lock is a leaf: nothing is called while it is held, so a transfer's progress on
// the transport's thread may ask it while its keeper holds locks of its own.
#include <cstdint>
#include <memory>
#include <string>

namespace ads {

class RZByteBudget {
public:
    enum class Standing {
        Listed, // a file the cache fetches ahead: it may take only room nothing firm holds
        Needed  // a file an ad needs now: it may take room files of no ad hold
    };
    struct State;

    // A negative bound is no bound at all, as the eviction walk reads it.
    explicit RZByteBudget(int64_t bound);
    ~RZByteBudget();
    RZByteBudget(const RZByteBudget&) = delete;
    RZByteBudget& operator=(const RZByteBudget&) = delete;

    uint64_t bound() const;
    // Its keeper tells it the bound (a server's configuration may change it) and what the cache
    // keeps: `firm`, the bytes no file of the listing may push out; `needed`, the bytes no file an
    // ad needs may push out (a part of `firm`).
    void setBound(int64_t bound);
    void setKept(uint64_t firm, uint64_t needed);
    // The room a transfer of that standing may still reserve.
    uint64_t room(Standing standing) const;
    // Bytes reserved by transfers under way, and how many hold a reservation.
    uint64_t reserved() const;
    int transfers() const;
    // Those that take from the room of that standing: every one for the listing's, those of
    // files ads need for theirs.
    int transfers(Standing standing) const;

    // Room held by one transfer; given back when the last holder lets go of it.
    class Reservation {
    public:
        ~Reservation();
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        uint64_t bytes() const;
        // Grows or shrinks the reservation to `bytes`; false, and unchanged, when the room is short.
        bool resize(uint64_t bytes);
        // Grows it towards `bytes` as far as the room goes (never shrinks it); its size after.
        uint64_t growUpTo(uint64_t bytes);

    private:
        friend class RZByteBudget;
        Reservation(std::shared_ptr<State> state, Standing standing, uint64_t bytes);
        std::shared_ptr<State> state_;
        Standing standing_;
        uint64_t bytes_;
    };
    // Null when the room is short of `bytes`.
    std::shared_ptr<Reservation> reserve(uint64_t bytes, Standing standing);

    // Files that passed their limit or their deadline in this start, by path or by address.
    void notePassed(const std::string& key);
    bool hasPassed(const std::string& key) const;

private:
    std::shared_ptr<State> state_;
};

} // namespace ads
