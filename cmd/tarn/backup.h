// Snapshots from the command line (tarn backup, verify, restore) and the ones the server makes
// while it runs, every backup_every_hours into backup_dir.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/backup/backup.h"
#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/platform/http_metrics.h"

namespace tarn::cmd {

// Takes one snapshot of the data folder now into the folder given by -to or backup_dir.
[[nodiscard]] platform::Error backup(const std::vector<std::string>& args);
// Checks a snapshot against its manifest and opens each of its sealed files with the key.
[[nodiscard]] platform::Error verify(const std::vector<std::string>& args);
// Puts a snapshot, or one person's notebook of it, back into the data folder.
[[nodiscard]] platform::Error restore(const std::vector<std::string>& args);

// Re-seals every notebook's data key under the key in the file given by -new.
[[nodiscard]] platform::Error rotateKey(const std::vector<std::string>& args);

// Whether a control request asks for a snapshot ("backup <folder>").
bool isBackupRequest(std::string_view request);
// Answers one: "ok" and what it took, or "failed" and why, each notebook held with still; it
// stops early once *stopping holds.
std::string backupAnswer(const config::Config& cfg, std::string_view request,
                         const backup::Still& still, const std::atomic<bool>* stopping = nullptr);

// Makes a snapshot every backup_every_hours while the server runs, the first one that many hours
// after the last complete one (or at once); a failed one is logged and tried again in ten
// minutes, and never removes an older one. The series of the last one go into the metrics.
class Scheduler {
 public:
  Scheduler(std::shared_ptr<config::Holder> holder, backup::Still still,
            std::shared_ptr<platform::Metrics> metrics);
  ~Scheduler();

 private:
  void run();
  std::shared_ptr<config::Holder> holder_;
  backup::Still still_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::atomic<bool> stopping_{false};
  // The last snapshot's outcome, for the metrics.
  std::atomic<double> at_{0}, seconds_{0}, bytes_{0}, ok_{0};
  std::thread thread_;  // last: it stops before the members it uses go
};

}  // namespace tarn::cmd
