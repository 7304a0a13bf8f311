/*
 * Loads the buffer synchronously on the thread that runs main(), then queues its delivery on the
 * main queue.
 */
#include "audio/SND_AsyncALBufferLoadOperation.h"

#include "audio/ALBuffer.h"
#include "audio/SNDAudioFile.h"
#include "platform/DispatchQueue.h"

namespace audio {

std::shared_ptr<SND_AsyncALBufferLoadOperation>
SND_AsyncALBufferLoadOperation::operationWithUrl(std::optional<std::string> url, bool reduceToMono,
                                                 Target target) {
    return std::make_shared<SND_AsyncALBufferLoadOperation>(std::move(url), reduceToMono, std::move(target));
}

SND_AsyncALBufferLoadOperation::SND_AsyncALBufferLoadOperation(std::optional<std::string> url,
                                                               bool reduceToMono, Target target)
    : url_(std::move(url)), reduceToMono_(reduceToMono), target_(std::move(target)) {}

void SND_AsyncALBufferLoadOperation::main() {
    std::shared_ptr<ALBuffer> buffer = SNDAudioFile::bufferFromUrl(url_, reduceToMono_);
    // The block captures a copy of the target and the buffer itself, not this, so it does not need
    // the operation to exist when it runs. A failed load still calls the target, with null.
    plat::DispatchQueue::main().async([target = target_, buffer = std::move(buffer)]() mutable {
        if (target)
            target(std::move(buffer));
    });
}

} // namespace audio
