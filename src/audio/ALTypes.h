#pragma once
// Value types of the engine's 3-D properties, and OpenAL's device and context handle types
// declared exactly as <AL/alc.h> declares them, so that headers can hold handles without
// including OpenAL.

typedef struct ALCdevice_struct ALCdevice;
typedef struct ALCcontext_struct ALCcontext;

namespace audio {

struct ALVector {
    float x = 0, y = 0, z = 0;
};

// The facing direction, then the up direction; OpenAL takes them as six floats in that order.
struct ALOrientation {
    ALVector at;
    ALVector up;
};

} // namespace audio
