#pragma once
// Collections that hold the engine's back-references without owning them: devices in the
// manager, contexts in a device, sources in a context, listeners in a suspend handler.
// Adding keeps a plain pointer, removing and destroying release nothing. Every user removes
// an element before the element is destroyed, and guards the collection with its own lock.
#include <algorithm>
#include <cstddef>
#include <map>
#include <vector>

namespace audio {

template <class T> class WeakMutableArray {
public:
    WeakMutableArray() = default;
    explicit WeakMutableArray(size_t capacity) { items_.reserve(capacity); } // a hint only

    void addObject(T* object) { items_.push_back(object); }
    // Removes every occurrence, compared by identity.
    void removeObject(const T* object) {
        items_.erase(std::remove(items_.begin(), items_.end(), object), items_.end());
    }
    void removeObjectAtIndex(size_t index) { items_.erase(items_.begin() + index); }
    bool containsObject(const T* object) const { return indexOfObject(object) != npos; }
    size_t indexOfObject(const T* object) const {
        auto it = std::find(items_.begin(), items_.end(), object);
        return it == items_.end() ? npos : static_cast<size_t>(it - items_.begin());
    }
    T* objectAtIndex(size_t index) const { return items_[index]; }
    size_t count() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    // A copy to walk while the collection may change underneath.
    std::vector<T*> snapshot() const { return items_; }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    std::vector<T*> items_;
};

// Keys are held like an ordinary dictionary's; values are not owned.
template <class Key, class T> class WeakMutableDictionary {
public:
    WeakMutableDictionary() = default;
    explicit WeakMutableDictionary(size_t /*capacity*/) {} // a hint only

    void setObject(T* object, const Key& key) { items_[key] = object; }
    void removeObjectForKey(const Key& key) { items_.erase(key); }
    T* objectForKey(const Key& key) const {
        auto it = items_.find(key);
        return it == items_.end() ? nullptr : it->second;
    }
    size_t count() const { return items_.size(); }

private:
    std::map<Key, T*> items_;
};

template <class T> WeakMutableArray<T> mutableArrayUsingWeakReferencesWithCapacity(size_t capacity) {
    return WeakMutableArray<T>(capacity);
}
template <class T> WeakMutableArray<T> mutableArrayUsingWeakReferences() {
    return WeakMutableArray<T>();
}
template <class Key, class T>
WeakMutableDictionary<Key, T> mutableDictionaryUsingWeakReferencesWithCapacity(size_t capacity) {
    return WeakMutableDictionary<Key, T>(capacity);
}
template <class Key, class T> WeakMutableDictionary<Key, T> mutableDictionaryUsingWeakReferences() {
    return WeakMutableDictionary<Key, T>();
}

} // namespace audio
