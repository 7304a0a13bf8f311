#pragma once
// The menu controller: the game's single owner of sound. This is its sound half: it opens the
// default audio device with a current context, sets the audio session's behaviour, makes the
// 28-voice effects channel and the music track, decodes the game's 17 effects once into
// GameGlobals, and plays effects, match music and anthems, honouring the player's "SFXOff" and
// "SoundOff" switches on every play. The sound objects live in GameGlobals until the controller
// goes.
//
// Without a sound device the game runs silently: initSoundEngine says so in one line, makes no
// effects channel or buffers, and every effect does nothing; the audio session still gets its
// behaviour and the music track is made, so the music queries answer. Main thread only.
#include <functional>
#include <memory>
#include <string>

namespace audio {
class ALBuffer;
class ALSource;
class SNDAudioTrack;
} // namespace audio

namespace menus {

class MenuViewController {
public:
    static constexpr int kEffectsChannelSources = 28;
    static constexpr int kMusicKindMatch = 1; // any other kind plays the player's anthem
    // The device music player's playback state that gives its music priority over ours.
    static constexpr int kPlaybackStatePlaying = 1;
    static constexpr const char* kSoundOffKey = "SoundOff";
    static constexpr const char* kSFXOffKey = "SFXOff";

    MenuViewController();
    // Releases the sound objects of GameGlobals.
    ~MenuViewController();
    MenuViewController(const MenuViewController&) = delete;
    MenuViewController& operator=(const MenuViewController&) = delete;

    // Builds the sound objects; once, from the controller's initialiser.
    void initSoundEngine();
    bool soundAvailable() const { return soundAvailable_; }

    // The effect on GameGlobals.effectsChannel unless "SFXOff" is set; the source that plays it,
    // or null (switched off, no free source, no sound).
    std::shared_ptr<audio::ALSource> playSound(const std::shared_ptr<audio::ALBuffer>& buffer);
    std::shared_ptr<audio::ALSource> playSound(const std::shared_ptr<audio::ALBuffer>& buffer, float gain,
                                               float pitch, float pan);

    // 1: the selected table's music, endlessly; otherwise the player's anthem once. Nothing when
    // "SoundOff" is set or the track already plays; the device music player, when it plays,
    // stops our track instead.
    void playMusic(int kind);
    void clearMusicTrack();
    void onBackgroundFadeOutComplete();
    void onBackgroundFadeInComplete() {}
    void handleMusicPlaying() {}

    // GameGlobals.musicTrack as the application delegate asks after it.
    bool musicPlaying() const;
    void stopMusic(); // stops the track when it plays

    // The device music player's playback state (the application delegate's player). Linux has
    // none, so by default it is never playing.
    void setMusicPlayerPlaybackState(std::function<int()> state);

    // The file playMusic(kind) plays with the current selections.
    static std::string musicFileForKind(int kind);

private:
    static bool switchedOff(const char* key);

    bool soundEngineStarted_ = false;
    bool soundAvailable_ = false;
    std::function<int()> musicPlayerPlaybackState_;
};

} // namespace menus
