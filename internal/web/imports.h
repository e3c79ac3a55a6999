// Import jobs: an upload, once spooled by its request, is planned and imported on a thread of its
// own, off the request's worker, and its progress is read by polling. Each person has at most one
// job running, and sees only their own jobs; finished jobs are kept for an hour (the last few
// per person) so that their report can still be read.
//
// Imports is safe across threads: mu_ guards the table, each job's own mutex its progress and
// outcome. Destroying it asks running jobs to stop between two pages and waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/importer/importer.h"
#include "internal/platform/error.h"

namespace tarn::store {
class Store;
}  // namespace tarn::store

namespace tarn::web {

// What a poll sees of a job.
struct ImportStatus {
  std::string state;  // "running", "done" or "failed"
  int64_t done = 0;
  int64_t total = 0;
  bool dryRun = false;
  importer::Report report;
  std::string error;
};

// Refused when the person already has a job running.
extern const platform::Error ErrImportRunning;  // "an import is already running; ..."
// Refused when the server runs as many imports as it takes at once.
extern const platform::Error ErrImportsBusy;

class Imports {
 public:
  Imports() = default;
  ~Imports();
  Imports(const Imports&) = delete;
  Imports& operator=(const Imports&) = delete;

  // Reports whether the person has a job running (checked before an upload is read).
  bool Running(std::string_view sub);
  // Starts a job over the spooled upload: a plan only when dryRun, else the import; returns its
  // ID.
  [[nodiscard]] platform::Result<std::string> Start(std::string_view sub,
                                                    std::shared_ptr<store::Store> st,
                                                    std::unique_ptr<importer::Source> upload,
                                                    importer::Options o, bool dryRun);
  // Returns the person's job, or nothing for an ID that is not theirs.
  std::optional<ImportStatus> Get(std::string_view sub, std::string_view id);

 private:
  struct Job;
  // Drops finished jobs past their hour, and the oldest past the last few of a person. Caller
  // holds mu_.
  void prune(std::chrono::steady_clock::time_point now);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;  // guarded by mu_; by ID
  std::atomic<bool> stop_{false};
};

}  // namespace tarn::web
