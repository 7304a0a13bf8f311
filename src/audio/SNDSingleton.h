#pragma once
// The audio engine's singleton scheme, shared by OpenALManager, SNDAudioSession and the later
// engine singletons: the instance is created on first use under a lock of its class, later
// calls return it without locking, and purgeSharedInstance() destroys it so that the next
// sharedInstance() creates a fresh one. A class T opts in by giving itself a public
// constructor that takes SNDSingleton<T>::Key, which only this template can make. An instance
// that is never purged lives until the process ends: it is not destroyed at exit, where the
// order of static tear-downs would let one singleton outlive another it points to.
#include <atomic>
#include <memory>
#include <mutex>

namespace audio {

template <class T> class SNDSingleton {
public:
    class Key {
        friend class SNDSingleton<T>;
        Key() = default;
    };

    static T& sharedInstance() {
        if (T* p = instance_.load(std::memory_order_acquire))
            return *p;
        std::lock_guard<std::mutex> lock(classLock_);
        T* p = instance_.load(std::memory_order_relaxed);
        if (!p) {
            p = std::make_unique<T>(Key{}).release();
            instance_.store(p, std::memory_order_release);
        }
        return *p;
    }

    // The instance when one exists; never creates one (for tear-downs that must not
    // resurrect a purged singleton).
    static T* existingInstance() { return instance_.load(std::memory_order_acquire); }

    // The tear-down runs outside the class lock, so it may reach other singletons.
    static void purgeSharedInstance() {
        std::unique_ptr<T> old;
        {
            std::lock_guard<std::mutex> lock(classLock_);
            old.reset(instance_.exchange(nullptr, std::memory_order_acq_rel));
        }
    }

private:
    static inline std::mutex classLock_;
    static inline std::atomic<T*> instance_{nullptr};
};

} // namespace audio
