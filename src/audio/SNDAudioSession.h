#pragma once
// The root of the audio engine's suspend tree: the OpenAL manager (and later the music-track
// registry) register here, and a manual suspend or an interruption of the session reaches
// every device, context, listener and source below it. The platform audio-session side
// (category, activation, interruption notifications, the error reset) builds on this node.
// Any thread.
#include "audio/SNDSingleton.h"
#include "audio/SNDSuspendHandler.h"

namespace audio {

class SNDAudioSession final : public SNDSuspendManager {
public:
    static SNDAudioSession& sharedInstance() { return SNDSingleton<SNDAudioSession>::sharedInstance(); }
    static void purgeSharedInstance() { SNDSingleton<SNDAudioSession>::purgeSharedInstance(); }
    static SNDAudioSession* existingInstance() { return SNDSingleton<SNDAudioSession>::existingInstance(); }

    explicit SNDAudioSession(SNDSingleton<SNDAudioSession>::Key);
    SNDAudioSession(const SNDAudioSession&) = delete;
    SNDAudioSession& operator=(const SNDAudioSession&) = delete;

    void addSuspendListener(SNDSuspendListener* listener) override;
    void removeSuspendListener(SNDSuspendListener* listener) override;
    bool manuallySuspended() const override;
    void setManuallySuspended(bool value) override;
    bool interrupted() const override;
    void setInterrupted(bool value) override;
    bool suspended() const override;

private:
    SNDSuspendHandler suspendHandler;
};

} // namespace audio
