#include "menus/MenuViewController.h"

#include <cstdio>
#include <iterator>
#include <memory>

#include "audio/ALBuffer.h"
#include "audio/ALChannelSource.h"
#include "audio/ALContext.h"
#include "audio/ALDevice.h"
#include "audio/ALSource.h"
#include "audio/OpenALManager.h"
#include "audio/SNDAudioSession.h"
#include "audio/SNDAudioTrack.h"
#include "game/GameGlobals.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace menus {

namespace {

using game::GameGlobals;

constexpr const char* kNoSoundDevice = "Sound: no audio device could be opened; the game runs without sound";
constexpr const char* kMatchMusicFile = "live_wire.caf";
constexpr const char* kThemedMusicFormat = "music_%d.caf";
constexpr const char* kAnthemFormat = "anthem%d.mp3";

// The effects in the order they are decoded, with the GameGlobals field each goes to.
struct EffectFile {
    std::shared_ptr<audio::ALBuffer> game::Globals::*field;
    const char* file;
};
constexpr EffectFile kEffects[] = {
    {&game::Globals::buttonSound, "menu_button.caf"},
    {&game::Globals::applauseHeavySound, "applause_heavy.caf"},
    {&game::Globals::applauseMedSound, "applause_med.caf"},
    {&game::Globals::applauseLightSound, "applause_light.caf"},
    {&game::Globals::ballBounceSound, "ball_bounce.caf"},
    {&game::Globals::netSound, "net.caf"},
    {&game::Globals::paddleSound, "paddle.caf"},
    {&game::Globals::paddleHardSound, "paddle_hard.caf"},
    {&game::Globals::pointPlayerSound, "point_player.caf"},
    {&game::Globals::pointOpponentSound, "point_opponent.caf"},
    {&game::Globals::redRingSound, "red_ring.caf"},
    {&game::Globals::greenRingSound, "green_ring.caf"},
    {&game::Globals::yellowRingSound, "yellow_ring.caf"},
    {&game::Globals::awwSound, "aww.caf"},
    {&game::Globals::unlockSound, "unlock.caf"},
    {&game::Globals::addCogsSound, "addcogs.caf"},
    {&game::Globals::wooshSound, "woosh.caf"},
};
static_assert(std::size(kEffects) == 17);

std::string format(const char* pattern, int value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

} // namespace

MenuViewController::MenuViewController() : musicPlayerPlaybackState_([] { return 0; }) {}

MenuViewController::~MenuViewController() {
    game::Globals& globals = GameGlobals;
    for (const EffectFile& effect : kEffects)
        (globals.*effect.field).reset();
    globals.musicTrack.reset();
    globals.effectsChannel.reset();
    if (globals.audioContext && audio::OpenALManager::existingInstance() &&
        audio::OpenALManager::existingInstance()->currentContext() == globals.audioContext.get())
        audio::OpenALManager::existingInstance()->setCurrentContext(nullptr);
    globals.audioContext.reset();
    globals.audioDevice.reset();
}

void MenuViewController::initSoundEngine() {
    if (soundEngineStarted_)
        return;
    soundEngineStarted_ = true;
    game::Globals& globals = GameGlobals;
    globals.audioDevice = audio::ALDevice::deviceWithDeviceSpecifier();
    if (globals.audioDevice) {
        globals.audioContext = audio::ALContext::contextOnDevice(globals.audioDevice);
        if (!globals.audioContext)
            globals.audioDevice.reset();
    }
    if (globals.audioContext)
        audio::OpenALManager::sharedInstance().setCurrentContext(globals.audioContext.get());
    else
        plat::log(kNoSoundDevice);

    // The session's behaviour and the music track do not need an OpenAL device: without one the
    // music queries still get their answers.
    audio::SNDAudioSession& session = audio::SNDAudioSession::sharedInstance();
    session.setHandleInterruptions(true);
    session.setHonorSilentSwitch(true);
    session.setIpodDucking(false);
    session.setAllowIpod(true);
    session.setUseHardwareIfAvailable(false);

    if (globals.audioContext)
        globals.effectsChannel = audio::ALChannelSource::channelWithSources(kEffectsChannelSources);
    globals.musicTrack = audio::SNDAudioTrack::track();
    if (!globals.audioContext)
        return;
    audio::OpenALManager& manager = audio::OpenALManager::sharedInstance();
    for (const EffectFile& effect : kEffects)
        globals.*effect.field = manager.bufferFromFile(effect.file);
    soundAvailable_ = true;
}

bool MenuViewController::switchedOff(const char* key) {
    return plat::UserDefaults::standardUserDefaults().integerForKey(key) != 0;
}

std::shared_ptr<audio::ALSource>
MenuViewController::playSound(const std::shared_ptr<audio::ALBuffer>& buffer) {
    const std::shared_ptr<audio::ALChannelSource>& channel = GameGlobals.effectsChannel;
    if (switchedOff(kSFXOffKey) || !channel || !buffer)
        return nullptr;
    return channel->play(buffer);
}

std::shared_ptr<audio::ALSource> MenuViewController::playSound(const std::shared_ptr<audio::ALBuffer>& buffer,
                                                               float gain, float pitch, float pan) {
    const std::shared_ptr<audio::ALChannelSource>& channel = GameGlobals.effectsChannel;
    if (switchedOff(kSFXOffKey) || !channel || !buffer)
        return nullptr;
    return channel->play(buffer, gain, pitch, pan, false);
}

std::string MenuViewController::musicFileForKind(int kind) {
    const game::Globals& globals = GameGlobals;
    if (kind == kMusicKindMatch) {
        return globals.isThemedTable(globals.selectedTable)
                   ? format(kThemedMusicFormat, globals.selectedTable)
                   : std::string(kMatchMusicFile);
    }
    return format(kAnthemFormat, globals.playerCountry);
}

void MenuViewController::playMusic(int kind) {
    if (switchedOff(kSoundOffKey))
        return;
    const std::shared_ptr<audio::SNDAudioTrack>& track = GameGlobals.musicTrack;
    if (musicPlayerPlaybackState_ && musicPlayerPlaybackState_() == kPlaybackStatePlaying) {
        if (track && track->playing())
            track->stop();
        return;
    }
    if (!track || track->playing())
        return;
    if (kind == kMusicKindMatch)
        track->playFile(musicFileForKind(kind), -1);
    else
        track->playFile(musicFileForKind(kind));
}

void MenuViewController::clearMusicTrack() {
    if (GameGlobals.musicTrack)
        GameGlobals.musicTrack->clear();
}

void MenuViewController::onBackgroundFadeOutComplete() {
    clearMusicTrack();
}

bool MenuViewController::musicPlaying() const {
    return GameGlobals.musicTrack && GameGlobals.musicTrack->playing();
}

void MenuViewController::stopMusic() {
    if (musicPlaying())
        GameGlobals.musicTrack->stop();
}

void MenuViewController::setMusicPlayerPlaybackState(std::function<int()> state) {
    musicPlayerPlaybackState_ = std::move(state);
}

} // namespace menus
