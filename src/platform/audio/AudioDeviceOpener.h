#pragma once
// Opening an OpenAL output device without letting it hold the caller. An open can block for as
// long as the device likes (a sound server that never answers, the wave writer pointed at a FIFO
// nobody reads), and the game opens its devices while it starts, on the main thread. So each
// open runs on a thread of its own, and the caller waits for it a bounded while, on real time
// (the device does not follow the virtual clock), then goes on without a device. The thread stays
// with its open: a device that opens after all is closed there, and while the open of a device
// hangs, later opens of that device fail at once rather than hang beside it. Any thread.
#include <AL/alc.h>

#include <string>

namespace plat {

class AudioDeviceOpener {
public:
    // How long an open may take before the game goes on without sound (real seconds): a sound
    // server started on demand answers well within it.
    static constexpr double kOpenWait = 2.0;

    // The device named (null or empty: the default), or null when it did not open, or did not
    // open within `waitSeconds`; `why` then says which.
    static ALCdevice* open(const char* name, std::string* why = nullptr, double waitSeconds = kOpenWait);
};

} // namespace plat
