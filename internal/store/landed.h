// What the page operations (ops.cpp, trash.cpp) share about a change's outcome on disk. Inside
// the store module only.
#pragma once

#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace tarn::store {

// Whether a write or removal took effect on disk: done, or done with its folder not yet
// flushed. Memory follows the disk in both cases; the second is still answered as an error.
inline bool landed(const platform::Error& e) { return !e || e.is(platform::ErrNotDurable); }

// Keeps the first error that a landed change reported.
inline void keep(platform::Error& first, const platform::Error& e) {
  if (e && !first) first = e;
}

}  // namespace tarn::store
