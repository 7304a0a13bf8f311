#pragma once
// The ad client's one way onto the main thread: at once when already there, otherwise queued
// on the main queue without waiting.
#include <functional>

namespace ads {

class RZThreadingHelper {
public:
    static void executeBlockOnMainThread(const std::function<void()>& block);
};

} // namespace ads
