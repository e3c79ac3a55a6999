// The processors this process may run on, and fitting the memory allocator to them.
#pragma once

#include <cstddef>

namespace tarn::platform {

// The processors the process may run on (its affinity mask, as set by taskset, cgroups' cpusets
// or a container), at least 1. The machine's total overstates it when the process is pinned.
size_t UsableCores();

// Fits glibc's allocator to a server with many more threads than cores: as many arenas as
// usable cores (at least 2), instead of eight per core of the machine, and a fixed threshold
// above which blocks are mapped on their own, so a large reply's memory goes back to the
// system when it is freed instead of raising the threshold and staying in an arena. Settings
// given in the environment (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_) are left as they are.
// Call first thing in main, before any thread starts.
void FitAllocator();

// Gives the pages the allocator holds free, in every arena, back to the system. It walks every
// arena under its lock, so it is for after large replies and closed notebooks, not every request.
void ReturnFreedMemory();

}  // namespace tarn::platform
