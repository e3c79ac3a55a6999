// The HTTP server's worker pool: a fixed number of threads that run handlers, which may block. No
// Beast or Asio here.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::platform::detail {

// A fixed number of threads taking jobs in order; the queue has no bound, the threads do.
class WorkerPool {
 public:
  explicit WorkerPool(int n);
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job for the next free thread.
  void post(std::function<void()> job);
  // Ends the threads once the queue is empty; joins them unless detach is set.
  void stop(bool detach = false);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace tarn::platform::detail
