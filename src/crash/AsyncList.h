#pragma once
// A doubly linked list that signal handlers can walk without locks while ordinary threads change
// it. Writers (any thread, never a handler) serialise on a spin lock; readers hold the reader count
// from their first `next` until they are done. An entry that leaves the list is never freed while
// the list lives: it is parked on the free list, and reused by a later writer only when no reader
// is walking, because a reader may still stand on it or on a neighbour that leads to it.
#include <atomic>
#include <memory>
#include <vector>

namespace crash {

template <typename T> class rvcrash_async_list {
public:
    struct node {
        T value{};
        std::atomic<node*> prev{nullptr};
        std::atomic<node*> next{nullptr};
    };

    rvcrash_async_list() = default;
    rvcrash_async_list(const rvcrash_async_list&) = delete;
    rvcrash_async_list& operator=(const rvcrash_async_list&) = delete;

    // Writers. Not async-signal-safe: they may allocate.
    node* append(const T& value) {
        Lock lock(*this);
        node* entry = obtain(value);
        node* tail = tail_.load();
        if (tail != nullptr) {
            entry->prev.store(tail);
            tail->next.store(entry);
        } else {
            head_.store(entry);
        }
        tail_.store(entry);
        return entry;
    }

    node* prepend(const T& value) {
        Lock lock(*this);
        node* entry = obtain(value);
        node* head = head_.load();
        if (head != nullptr) {
            entry->next.store(head);
            head->prev.store(entry);
        } else {
            tail_.store(entry);
        }
        head_.store(entry);
        return entry;
    }

    // Unlinks the entry; false when it is not in the list. The entry stays valid memory.
    bool remove(node* entry) {
        Lock lock(*this);
        node* prev = nullptr;
        node* cursor = head_.load();
        while (cursor != nullptr && cursor != entry) {
            prev = cursor;
            cursor = cursor->next.load();
        }
        if (cursor == nullptr)
            return false;
        node* next = entry->next.load();
        (prev != nullptr ? prev->next : head_).store(next);
        if (next != nullptr)
            next->prev.store(prev);
        else
            tail_.store(prev);
        // The entry keeps its own next pointer, so a reader standing on it walks on into the list.
        retire(entry);
        return true;
    }

    void removeAll() {
        while (node* entry = head_.load())
            remove(entry);
    }

    // Readers: async-signal-safe and lock-free.
    void setReading(bool reading) { readers_.fetch_add(reading ? 1 : -1); }
    node* next(node* current) const { return current == nullptr ? head_.load() : current->next.load(); }
    int readerCount() const { return readers_.load(); }
    size_t freeCount() const { return freeCount_.load(); }

    // Holds the reader count for a scope.
    class Reading {
    public:
        explicit Reading(rvcrash_async_list& list) : list_(list) { list_.setReading(true); }
        ~Reading() { list_.setReading(false); }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        rvcrash_async_list& list_;
    };

private:
    class Lock {
    public:
        explicit Lock(rvcrash_async_list& list) : list_(list) {
            while (list_.lock_.test_and_set(std::memory_order_acquire)) {
            }
        }
        ~Lock() { list_.lock_.clear(std::memory_order_release); }

    private:
        rvcrash_async_list& list_;
    };

    node* obtain(const T& value) {
        node* entry = nullptr;
        // A parked entry is safe to reuse only when nobody walks: a reader that starts later begins
        // at the head, where parked entries cannot be reached.
        if (readers_.load() == 0 && freeList_ != nullptr) {
            entry = freeList_;
            freeList_ = entry->prev.load();
            freeCount_.fetch_sub(1);
        } else {
            storage_.push_back(std::make_unique<node>());
            entry = storage_.back().get();
        }
        entry->value = value;
        entry->prev.store(nullptr);
        entry->next.store(nullptr);
        // Linking the entry is a sequentially consistent store, which publishes all of this.
        return entry;
    }

    void retire(node* entry) {
        // The parked entry's next still leads into the list until it is reused, so the free list
        // is chained through prev, which readers never follow.
        entry->prev.store(freeList_);
        freeList_ = entry;
        freeCount_.fetch_add(1);
    }

    std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
    std::atomic<node*> head_{nullptr};
    std::atomic<node*> tail_{nullptr};
    std::atomic<int> readers_{0};
    node* freeList_ = nullptr;
    std::atomic<size_t> freeCount_{0};
    std::vector<std::unique_ptr<node>> storage_; // owns every entry ever made
};

} // namespace crash
