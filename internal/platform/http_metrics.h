// Counters of the HTTP server in the Prometheus text format: requests by route and status, a
// latency histogram per route, bytes in and out, open connections, and counters other modules
// add (saves, sign-ins), gauges read at each scrape and histograms of disk waits. Safe across
// threads. No Beast or Asio here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http.h"

namespace tarn::platform {

class Metrics {
 public:
  // Counts one answered request: its route pattern ("GET /api/notes/{id}", or "" when no route
  // took it), status, time from its first byte to its reply, and bytes read and written.
  void Observe(std::string_view route, int status, double seconds, uint64_t in, uint64_t out);
  // Adds to a counter of another module: name (tarn_..._total), its help text, and labels as
  // Prometheus writes them (`outcome="ok"`, or "").
  void Add(std::string_view name, std::string_view help, std::string_view labels, double v = 1);
  // Adds a gauge read at each scrape (open notebooks, memory): name, help and the reader, which
  // is called without the metrics' lock and may take locks of its own. A name added again
  // replaces its reader.
  void Gauge(std::string_view name, std::string_view help, std::function<double()> read);
  // Counts one duration of a histogram (tarn_..._seconds) whose buckets suit disk waits,
  // 100 us to 10 s.
  void Time(std::string_view name, std::string_view help, double seconds);
  // Open connections, kept by the server.
  void Opened() { open_++; }
  void Closed() { open_--; }
  // Everything in the Prometheus text format (version 0.0.4).
  std::string Render() const;

 private:
  struct Route {
    std::map<int, uint64_t> byStatus;
    std::vector<uint64_t> buckets;  // cumulative counts are made when rendering
    uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Route, std::less<>> routes_;  // guarded by mu_
  uint64_t in_ = 0, out_ = 0;                         // guarded by mu_
  // name -> (help, labels -> value); guarded by mu_
  std::map<std::string, std::pair<std::string, std::map<std::string, double>>, std::less<>> extra_;
  // name -> (help, reader); guarded by mu_
  std::map<std::string, std::pair<std::string, std::function<double()>>, std::less<>> gauges_;
  struct Timing {
    std::string help;
    std::vector<uint64_t> buckets;
    uint64_t count = 0;
    double sum = 0;
  };
  std::map<std::string, Timing, std::less<>> timings_;  // guarded by mu_
  std::atomic<int64_t> open_{0};
};

// Adds the process's gauges read from /proc/self at each scrape: process_resident_memory_bytes
// and process_open_fds.
void AddProcessGauges(Metrics& m);

// A handler that answers GET /metrics with m's counters (for the metrics listen address).
HandlerFunc MetricsHandler(std::shared_ptr<Metrics> m);

}  // namespace tarn::platform
