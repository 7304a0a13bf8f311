/*
 * Delivers named posts to registered blocks. An entry is shared by the center's list and the
 * observer's token; post() copies the matching entries under the mutex, releases it, then calls or
 * queues each block. Removal therefore takes two steps: a flag on the entry stops posts that have
 * already copied it, and erasing it from the list hides it from later ones.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace plat {

// Apart from active, the fields are set before the entry joins the list and stay fixed, so a post
// can read them after unlocking.
struct NotificationCenter::Token::Entry {
    std::string name;
    const void* object;
    Block block;
    // Not owned: the queue must outlive the observation.
    DispatchQueue* queue;
    // Weak, so a token may outlive its center; reset() then only clears the flag.
    std::weak_ptr<NotificationCenter::Impl> center;
    // Cleared on removal and checked right before each delivery, so a removed observer is not
    // called by a post that reaches it later. No lock is held across the block: observers may
    // take their own locks and post in turn.
    std::atomic<bool> active{true};

    void deliver(const Notification& n) {
        if (active.load(std::memory_order_acquire))
            block(n);
    }
};

struct NotificationCenter::Impl {
    std::mutex mutex;
    std::vector<std::shared_ptr<Token::Entry>> entries;

    void remove(const std::shared_ptr<Token::Entry>& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase(entries, entry);
    }
};

NotificationCenter::Token::Token(Token&& other) noexcept : entry_(std::move(other.entry_)) {}

NotificationCenter::Token& NotificationCenter::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        // Ends the observation held so far; without the check above, a self-move would end its
        // own.
        reset();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

NotificationCenter::Token::~Token() {
    reset();
}

void NotificationCenter::Token::reset() {
    if (!entry_)
        return;
    auto entry = std::move(entry_);
    entry->active.store(false, std::memory_order_release);
    if (auto center = entry->center.lock())
        center->remove(entry);
    // The entry (and its block) lives on in any post that is delivering it right now.
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter& center = *new NotificationCenter(); // lives for the process
    return center;
}

NotificationCenter::NotificationCenter() : impl_(std::make_shared<Impl>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, Block block,
                                                          DispatchQueue* queue) {
    auto entry = std::make_shared<Token::Entry>();
    entry->name = std::move(name);
    entry->object = object;
    entry->block = std::move(block);
    entry->queue = queue;
    entry->center = impl_;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->entries.push_back(entry);
    }
    Token token;
    token.entry_ = std::move(entry);
    return token;
}

void NotificationCenter::post(const std::string& name, const void* object) {
    post(Notification{name, object, nullptr});
}

void NotificationCenter::post(const std::string& name, const void* object, const Value& userInfo) {
    post(Notification{name, object, std::make_shared<const Value>(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
    // Working on a copy lets blocks post, add or remove observers without deadlock; an observer
    // added meanwhile misses this post.
    std::vector<std::shared_ptr<Token::Entry>> matching;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // A post with a null sender matches only observers that named none, since a set e->object
        // differs from null.
        for (const auto& e : impl_->entries)
            if ((e->name.empty() || e->name == notification.name) &&
                (!e->object || e->object == notification.object))
                matching.push_back(e);
    }
    for (const auto& e : matching) {
        DispatchQueue* q = e->queue;
        const bool inline_ = !q || (q->isMain() ? RunLoop::isMainThread() : DispatchQueue::current() == q);
        if (inline_) {
            e->deliver(notification);
        } else {
            // The copied notification shares userInfo, but object is a bare pointer whose target
            // may be gone when the block runs.
            q->async([e, notification] { e->deliver(notification); });
        }
    }
}

} // namespace plat
