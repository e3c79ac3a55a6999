#include "internal/platform/cores.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace tarn::platform {

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void FitAllocator() {
  if (!std::getenv("MALLOC_ARENA_MAX")) {
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::max<size_t>(2, UsableCores())));
  }
  // 1 MiB: the sidebar reply of 10,000 pages (about 700 KB) still comes from an arena, where
  // mapping it for every request cost a quarter of that route's speed; glibc would otherwise
  // raise the threshold after each large free, up to 32 MiB, and keep those blocks.
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

void ReturnFreedMemory() { ::malloc_trim(0); }

}  // namespace tarn::platform
