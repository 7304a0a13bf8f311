/*
 * Runs a block on the main thread; called there, it finishes before returning. An empty block is
 * ignored.
 */
#include "ads/net/RZThreadingHelper.h"

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace ads {

void RZThreadingHelper::executeBlockOnMainThread(const std::function<void()>& block) {
    if (!block)
        return;
    if (plat::RunLoop::isMainThread())
        block();
    else
        plat::DispatchQueue::main().async(block);
}

} // namespace ads
