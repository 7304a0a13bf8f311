#pragma once
// Calls something when it starts: at once when run on its own (its duration is 0), or, inside
// a sequence, when the sequence reaches it. A fade's completion is one of these.
#include <functional>
#include <memory>

#include "audio/SNDAction.h"

namespace audio {

class SNDCallAction : public SNDAction {
public:
    // The call with its target and arguments bound; an empty function calls nothing (a nil
    // target).
    static std::shared_ptr<SNDCallAction> actionWithCallTarget(std::function<void()> call);
    explicit SNDCallAction(std::function<void()> call);

    void startAction() override;

private:
    std::function<void()> call_;
};

} // namespace audio
