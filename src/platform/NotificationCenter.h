#pragma once
// Named notifications. Observers register for a name (empty: every name) and optionally one
// sender (null: any); a post reaches them synchronously on the posting thread, or on the queue
// the observer chose. An observer removed during a post (by itself or another observer) is not
// called after its removal; removal on another thread does not wait for a call already running.
// Observations end when their token is destroyed. Any thread.
#include <functional>
#include <memory>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {

class DispatchQueue;

struct Notification {
    std::string name;
    const void* object = nullptr;          // the sender, compared by identity only
    std::shared_ptr<const Value> userInfo; // may be null
};

class NotificationCenter {
public:
    using Block = std::function<void(const Notification&)>;

    class Token {
    public:
        Token() = default;
        Token(Token&&) noexcept;
        Token& operator=(Token&&) noexcept;
        ~Token();
        void reset(); // ends the observation now
        explicit operator bool() const { return entry_ != nullptr; }

    private:
        friend class NotificationCenter;
        struct Entry;
        std::shared_ptr<Entry> entry_;
    };

    static NotificationCenter& defaultCenter();
    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // With a queue, the block runs there: at once when the poster is already on that serial
    // queue or on the main thread for the main queue, otherwise asynchronously.
    [[nodiscard]] Token addObserver(std::string name, const void* object, Block block,
                                    DispatchQueue* queue = nullptr);
    void post(const std::string& name, const void* object = nullptr);
    void post(const std::string& name, const void* object, const Value& userInfo);
    void post(const Notification& notification);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace plat
