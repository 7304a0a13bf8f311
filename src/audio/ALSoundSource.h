#pragma once
// What every sound source of the engine answers, single sources and channels alike. The pool
// picks free sources through it and a context stops and clears its sources through it.
namespace audio {

class ALSoundSource {
public:
    virtual ~ALSoundSource() = default;

    virtual bool playing() const = 0; // paused counts as playing
    virtual bool interruptible() const = 0;
    virtual void setInterruptible(bool value) = 0;
    virtual void stop() = 0;
    virtual void clear() = 0; // resume, stop and detach the buffer
};

} // namespace audio
