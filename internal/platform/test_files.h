// Watching and failing the file layer's steps from tests. Test code only.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace tarn::platform::testing {

// Records every step of the file layer while it lives; the steps for which fails(step, path)
// holds report an error instead of being done. One at a time: it owns the process's seam.
class FileWatch {
 public:
  using Fails = std::function<bool(FileStep, const std::string&)>;
  explicit FileWatch(Fails fails = nullptr) : fails_(std::move(fails)) {
    SetFileSeamForTest([this](FileStep s, const std::string& path) {
      std::lock_guard lock(mu_);
      steps_.emplace_back(s, path);
      if (fails_ && fails_(s, path)) return ErrnoError("injected", path, EIO);
      return Error();
    });
  }
  ~FileWatch() { SetFileSeamForTest(nullptr); }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  std::vector<std::pair<FileStep, std::string>> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }
  // The position of the first step s on path at or after from, or -1.
  int find(FileStep s, const std::string& path, int from = 0) const {
    std::lock_guard lock(mu_);
    for (size_t i = static_cast<size_t>(from); i < steps_.size(); ++i) {
      if (steps_[i].first == s && steps_[i].second == path) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  Fails fails_;
  mutable std::mutex mu_;
  std::vector<std::pair<FileStep, std::string>> steps_;
};

}  // namespace tarn::platform::testing
