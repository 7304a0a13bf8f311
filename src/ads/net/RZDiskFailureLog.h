#pragma once
// Failures of the disk come in runs: a full disk fails every file the ad client writes (its
// stores, the preferences) until room is made. A run is said once, at the error flag
// (RZLogDiskFailure); its later failures at the verbose flag, until a write holds again. A run the
// host's stores are in already (a save of the preferences that failed and has not been written
// again) was said by them: all of it at the verbose flag. Any thread.
#include "ads/net/RZLog.h"

namespace ads {

// True for the first failure of a run.
bool RZStartsDiskFailureRun();
// A write that held: the run, if any, is over.
void RZDiskWriteHeld();

} // namespace ads

// A failure of the disk: at the error flag for the first of a run, else at the verbose flag.
#define RZLogDiskFailure(...)                                                                                \
    do {                                                                                                     \
        if (::ads::RZStartsDiskFailureRun())                                                                 \
            RZLogError(__VA_ARGS__);                                                                         \
        else                                                                                                 \
            RZLogVerbose(__VA_ARGS__);                                                                       \
    } while (0)
