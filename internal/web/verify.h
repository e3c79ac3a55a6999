// Opening every sealed file of a data folder (or of a snapshot of one) with the key, to find what
// no longer opens before it is needed: pages, their trash and kept versions, attachments, and a
// person's small files.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace tarn::config {
struct Config;
}  // namespace tarn::config

namespace tarn::web {

// A sealed file that does not open, by its path under the data folder, and why.
struct Unopened {
  std::string path, what;
};
// What opening found: the notebooks and the files opened, those that did not open, and the
// notebooks whose owner no person file names (written at the person's next request), whose
// pages therefore could not be tried.
struct Opened {
  int64_t notebooks = 0, files = 0;
  std::vector<Unopened> failed;
  std::vector<std::string> unknown;
};

// Opens every sealed file of every notebook under cfg.DataDir with cfg's key.
[[nodiscard]] platform::Result<Opened> OpenEverything(const config::Config& cfg);

}  // namespace tarn::web
