#pragma once
// Decodes a sound file into a buffer on an operation queue's worker and hands the buffer (or
// null) to its target on the main thread. The target is a plain callback: whatever it needs
// to outlive the load, it holds itself.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/OperationQueue.h"

namespace audio {

class ALBuffer;

class SND_AsyncALBufferLoadOperation : public plat::Operation {
public:
    using Target = std::function<void(std::shared_ptr<ALBuffer>)>;

    static std::shared_ptr<SND_AsyncALBufferLoadOperation> operationWithUrl(std::optional<std::string> url,
                                                                            bool reduceToMono, Target target);
    SND_AsyncALBufferLoadOperation(std::optional<std::string> url, bool reduceToMono, Target target);

    const std::optional<std::string>& url() const { return url_; }
    bool reduceToMono() const { return reduceToMono_; }

protected:
    void main() override;

private:
    std::optional<std::string> url_;
    bool reduceToMono_;
    Target target_;
};

} // namespace audio
