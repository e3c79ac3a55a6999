// The HTTP server's worker pool.
#include "internal/platform/http_worker_pool.h"

namespace tarn::platform::detail {

WorkerPool::WorkerPool(int n) {
  for (int i = 0; i < n; i++) threads_.emplace_back([this] { loop(); });
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::stop(bool detach) {
  {
    std::lock_guard lock(mu_);
    // The destructor calls stop again after an explicit stop; returning here keeps a thread from
    // being joined or detached twice.
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) detach ? t.detach() : t.join();
}

void WorkerPool::loop() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      // With an empty queue the wait ends only once stopped_ is set, so jobs still queued at stop
      // run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace tarn::platform::detail
