// Import jobs: an upload, once spooled by its request, is planned and imported on a thread of its
// own, off the request's worker, and its progress is read by polling. Each person has at most one
// job running, and sees only their own jobs; finished jobs are kept in memory for an hour (the
// last few per person). Each job's record is also kept, sealed, in the person's folder
// (imports/<job>), written as the import goes, so that after a restart the job still says what
// it made and that it stopped.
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
namespace tarn::vault {
class Cipher;
}  // namespace tarn::vault

namespace tarn::web {

// What a poll sees of a job.
struct ImportStatus {
  std::string state;     // "running", "done" or "failed"
  bool stopped = false;  // failed because the server stopped before it was done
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
  // Where a person's job records are kept: their imports folder, and the cipher of their files.
  struct Records {
    std::string dir;
    std::shared_ptr<const vault::Cipher> box;
  };
  // Starts a job over the spooled upload: a plan only when dryRun, else the import; returns its
  // ID.
  [[nodiscard]] platform::Result<std::string> Start(std::string_view sub,
                                                    std::shared_ptr<store::Store> st,
                                                    std::unique_ptr<importer::Source> upload,
                                                    importer::Options o, bool dryRun,
                                                    Records records);
  // Returns the person's job, from memory or else from its record, or nothing for an ID that is
  // not theirs. A record of a job that was running when the server stopped reads as failed and
  // stopped, listing what the notebook st holds of it.
  std::optional<ImportStatus> Get(std::string_view sub, std::string_view id, const Records& records,
                                  const store::Store& st);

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
