// How many processors this process may run on.
#pragma once

#include <cstddef>

namespace tarn::platform {

// The processors the process may run on (its affinity mask, as set by taskset, cgroups' cpusets
// or a container), at least 1. The machine's total overstates it when the process is pinned.
size_t UsableCores();

}  // namespace tarn::platform
