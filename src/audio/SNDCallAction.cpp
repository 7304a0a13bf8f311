#include "audio/SNDCallAction.h"

namespace audio {

std::shared_ptr<SNDCallAction> SNDCallAction::actionWithCallTarget(std::function<void()> call) {
    return std::make_shared<SNDCallAction>(std::move(call));
}

SNDCallAction::SNDCallAction(std::function<void()> call) : SNDAction(0.0f), call_(std::move(call)) {}

void SNDCallAction::startAction() {
    SNDAction::startAction();
    if (call_) {
        // A copy: the call may end the life of whatever owns this action.
        std::function<void()> call = call_;
        call();
    }
}

} // namespace audio
