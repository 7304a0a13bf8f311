#include "audio/SNDAudioSession.h"

namespace audio {

SNDAudioSession::SNDAudioSession(SNDSingleton<SNDAudioSession>::Key) {}

void SNDAudioSession::addSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.addSuspendListener(listener);
}
void SNDAudioSession::removeSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.removeSuspendListener(listener);
}
bool SNDAudioSession::manuallySuspended() const {
    return suspendHandler.manuallySuspended();
}
void SNDAudioSession::setManuallySuspended(bool value) {
    suspendHandler.setManuallySuspended(value);
}
bool SNDAudioSession::interrupted() const {
    return suspendHandler.interrupted();
}
void SNDAudioSession::setInterrupted(bool value) {
    suspendHandler.setInterrupted(value);
}
bool SNDAudioSession::suspended() const {
    return suspendHandler.suspended();
}

} // namespace audio
