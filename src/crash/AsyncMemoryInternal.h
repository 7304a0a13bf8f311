#pragma once
// Switches for tests of the crash-time memory readers.

namespace crash {

// Reads of our own memory go through the pipe fallback, as where process_vm_readv is refused.
void rvcrash_async_memory_force_pipe_reads(bool force);

} // namespace crash
