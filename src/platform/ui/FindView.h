#pragma once
// The first view of type T in a view tree, depth first and the root itself first: how tools and
// tests find what a library put on screen without holding it. Kept apart from View.h so that
// only its users rebuild when it changes. Main thread, as the tree is.
#include <memory>

#include "platform/ui/View.h"

namespace plat::ui {

template <typename T> std::shared_ptr<T> findView(const std::shared_ptr<View>& root) {
    if (auto hit = std::dynamic_pointer_cast<T>(root))
        return hit;
    for (const auto& child : root->subviews())
        if (auto hit = findView<T>(child))
            return hit;
    return nullptr;
}

} // namespace plat::ui
