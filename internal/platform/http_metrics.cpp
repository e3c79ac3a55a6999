// Counters of the HTTP server in the Prometheus text format.
#include "internal/platform/http_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "internal/platform/format.h"

namespace tarn::platform {
namespace {

// Upper bounds of the latency histogram, in seconds.
constexpr double kBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                              0.25,  0.5,    1,     2.5,  5,     10};

// Upper bounds of the disk-wait histograms, in seconds.
constexpr double kDiskBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                  0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

// Counts seconds in the first bucket whose upper bound holds it (none: only +Inf, the count).
template <size_t N>
void countInBucket(std::vector<uint64_t>& buckets, const double (&bounds)[N], double seconds) {
  // The bounds ascend and are inclusive, so the first match is the narrowest bucket that fits:
  // with kDiskBounds, 0.003 s passes 0.0025 and is counted at index 5, the 0.005 bucket. The
  // caller must have sized buckets to at least N.
  for (size_t i = 0; i < N; i++) {
    if (seconds <= bounds[i]) {
      buckets[i]++;
      return;
    }
  }
}

// A label value with \, " and line feeds escaped, as the text format asks.
std::string labelValue(std::string_view v) {
  // A line feed becomes a backslash and an n, which keeps the sample on one line; a quote left
  // bare would end the label value early.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double v) {
  // Whole values print without a fraction (10 gives 10), others with up to nine significant digits
  // (0.0025 stays 0.0025). The 1e15 bound keeps the cast within int64_t; an infinity fails it and
  // a NaN fails the floor comparison, so neither is cast.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

}  // namespace

void Metrics::Observe(std::string_view route, int status, double seconds, uint64_t in,
                      uint64_t out) {
  std::lock_guard lock(mu_);
  // The map's transparent comparison looks the string_view up without building a string, so a key
  // is allocated just for a route's first request.
  auto it = routes_.find(route);
  if (it == routes_.end()) it = routes_.emplace(std::string(route), Route{}).first;
  Route& r = it->second;
  // A new route starts with no buckets; they must be sized before countInBucket indexes them.
  if (r.buckets.empty()) r.buckets.assign(std::size(kBounds), 0);
  r.byStatus[status]++;
  // A time over 10 s changes no bucket, but count and sum still take it in, so Render can show it
  // under +Inf.
  countInBucket(r.buckets, kBounds, seconds);
  r.count++;
  r.sum += seconds;
  in_ += in;
  out_ += out;
}

void Metrics::Add(std::string_view name, std::string_view help, std::string_view labels, double v) {
  std::lock_guard lock(mu_);
  auto it = extra_.find(name);
  // The help text is stored with the first call for a name; later calls leave it as it is.
  if (it == extra_.end())
    it = extra_
             .emplace(std::string(name),
                      std::pair{std::string(help), std::map<std::string, double>{}})
             .first;
  // A new label set starts at 0. The labels text is the key and is rendered unescaped, so callers
  // must escape values and keep one order: the same labels in another order make a second series.
  it->second.second[std::string(labels)] += v;
}

void Metrics::Gauge(std::string_view name, std::string_view help, std::function<double()> read) {
  std::lock_guard lock(mu_);
  // The reader runs later, on whichever thread calls Render, so what it captures must outlive its
  // use. Render works on a copy, so a replaced reader may still run once for a scrape already
  // under way.
  gauges_.insert_or_assign(std::string(name), std::pair{std::string(help), std::move(read)});
}

void Metrics::Time(std::string_view name, std::string_view help, double seconds) {
  std::lock_guard lock(mu_);
  auto it = timings_.find(name);
  if (it == timings_.end()) {
    it = timings_.emplace(std::string(name), Timing{std::string(help), {}, 0, 0}).first;
    // Render indexes the buckets by kDiskBounds, so a timing must have its full set before the
    // lock is released.
    it->second.buckets.assign(std::size(kDiskBounds), 0);
  }
  Timing& t = it->second;
  countInBucket(t.buckets, kDiskBounds, seconds);
  t.count++;
  t.sum += seconds;
}

std::string Metrics::Render() const {
  // The gauges are read first and outside the lock: their readers take locks of their own
  // (a notebook's), under which a save may be waiting to count its fsync here.
  decltype(gauges_) gauges;
  {
    std::lock_guard lock(mu_);
    // Copying the readers lets them run after the lock is released; one that calls Add or Time on
    // this object then does not deadlock.
    gauges = gauges_;
  }
  std::string out;
  for (const auto& [name, g] : gauges) {
    out += "# HELP " + name + " " + g.first + "\n# TYPE " + name + " gauge\n";
    out += name + " " + number(g.second()) + "\n";
  }
  // Held to the end, so a histogram's buckets, sum and count agree with each other. Observe, Add
  // and Time wait meanwhile.
  std::lock_guard lock(mu_);
  out += "# HELP tarn_http_requests_total Requests answered, by route and status.\n";
  out += "# TYPE tarn_http_requests_total counter\n";
  for (const auto& [route, r] : routes_) {
    for (const auto& [status, n] : r.byStatus) {
      out += Format("tarn_http_requests_total{route=\"%s\",status=\"%d\"} %d\n", labelValue(route),
                    status, n);
    }
  }
  out +=
      "# HELP tarn_http_request_duration_seconds Time from a request's first byte to its reply.\n";
  out += "# TYPE tarn_http_request_duration_seconds histogram\n";
  for (const auto& [route, r] : routes_) {
    std::string l = labelValue(route);
    // The format wants each bucket to include the smaller ones, while the stored counts are
    // separate: stored 1, 0, 2 is written as 1, 1, 3.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < std::size(kBounds); i++) {
      cumulative += r.buckets[i];
      out += Format("tarn_http_request_duration_seconds_bucket{route=\"%s\",le=\"%s\"} %d\n", l,
                    number(kBounds[i]), cumulative);
    }
    // Taken from count rather than cumulative, which lacks the requests slower than the last
    // bound.
    out += Format("tarn_http_request_duration_seconds_bucket{route=\"%s\",le=\"+Inf\"} %d\n", l,
                  r.count);
    out += Format("tarn_http_request_duration_seconds_sum{route=\"%s\"} %s\n", l, number(r.sum));
    out += Format("tarn_http_request_duration_seconds_count{route=\"%s\"} %d\n", l, r.count);
  }
  out += "# HELP tarn_http_request_bytes_total Bytes of requests read.\n";
  out += "# TYPE tarn_http_request_bytes_total counter\n";
  out += Format("tarn_http_request_bytes_total %d\n", in_);
  out += "# HELP tarn_http_response_bytes_total Bytes of replies written.\n";
  out += "# TYPE tarn_http_response_bytes_total counter\n";
  out += Format("tarn_http_response_bytes_total %d\n", out_);
  out += "# HELP tarn_http_open_connections Connections open now.\n";
  out += "# TYPE tarn_http_open_connections gauge\n";
  // Opened and Closed change this without the lock, so it may be slightly newer than the counters
  // around it.
  out += Format("tarn_http_open_connections %d\n", open_.load());
  for (const auto& [name, e] : extra_) {
    out += "# HELP " + name + " " + e.first + "\n# TYPE " + name + " counter\n";
    for (const auto& [labels, v] : e.second) {
      // Without labels the braces are left out too: name 2 rather than name{} 2.
      out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + number(v) + "\n";
    }
  }
  for (const auto& [name, t] : timings_) {
    out += "# HELP " + name + " " + t.help + "\n# TYPE " + name + " histogram\n";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < std::size(kDiskBounds); i++) {
      cumulative += t.buckets[i];
      out += Format("%s_bucket{le=\"%s\"} %d\n", name, number(kDiskBounds[i]), cumulative);
    }
    out += Format("%s_bucket{le=\"+Inf\"} %d\n", name, t.count);
    out += Format("%s_sum %s\n%s_count %d\n", name, number(t.sum), name, t.count);
  }
  return out;
}

void AddProcessGauges(Metrics& m) {
  // Both readers capture nothing and open /proc afresh on each call, so they hold no descriptor
  // between scrapes and stay valid as long as m does.
  m.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", [] {
    // statm gives sizes in pages: the whole program, then the resident part.
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    // A file that cannot be opened or parsed gives 0 rather than failing the scrape.
    if (!(statm >> size >> resident)) return 0.0;
    // With 4096-byte pages, 2560 resident pages give 10485760 bytes.
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
  });
  m.Gauge("process_open_fds", "Number of open file descriptors.", [] {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 0.0;
    double n = 0;
    while (dirent* e = ::readdir(d)) {
      // Skips the . and .. entries; the rest are named by descriptor number. With descriptors 0, 1
      // and 2 open, the listing adds its own, n reaches 4 and the result is 3.
      if (e->d_name[0] != '.') n++;
    }
    ::closedir(d);
    return n - 1;  // the listing's own descriptor
  });
}

HandlerFunc MetricsHandler(std::shared_ptr<Metrics> m) {
  // The lambda shares ownership of m, so the counters live at least as long as the handler.
  return [m](Response& w, Request& r) {
    // The path is checked before the method, so a POST to another path gets 404, and 405 is kept
    // for /metrics itself.
    if (r.path() != "/metrics") return PlainError(w, "404 page not found", 404);
    if (r.method() != "GET" && r.method() != "HEAD") {
      w.header().Set("Allow", "GET, HEAD");
      return PlainError(w, "Method Not Allowed", 405);
    }
    w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.Write(m->Render()).IgnoreError();  // a scraper that went away needs no answer
  };
}

}  // namespace tarn::platform
