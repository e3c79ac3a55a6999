// Tests of the metrics the HTTP server keeps and the scrape that shows them.
#include "internal/platform/http_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/http.h"
#include "internal/platform/test_loopback.h"
#include "internal/platform/test_server.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(HttpServer, CountsRequestsForTheMetricsScrape) {
  // Two servers share this object: s counts into it and scrape renders it. Metrics are not set in
  // the scrape server's options, so its own connections and requests do not disturb the expected
  // numbers.
  auto metrics = std::make_shared<Metrics>();
  Router r;
  r.Handle("GET /x/{id}", [](Response& w, Request&) { w.Write("hello").IgnoreError(); });
  // A route registered with Run::Quick must be counted like the ordinary one above.
  r.Handle(
      "GET /q", [](Response& w, Request&) { w.Write("q").IgnoreError(); }, Run::Quick);
  ServerOptions o = testOptions(r);
  o.metrics = metrics;
  Running s(std::move(o));
  ServerOptions mo;
  mo.handler = Handler{MetricsHandler(metrics), nullptr, nullptr, nullptr, nullptr};
  Running scrape(std::move(mo));
  auto scrapeText = [&] {
    // A new client for each scrape, which asks the server to close the connection after the reply.
    Client c(scrape.addr());
    c.send("GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    return c.read(2s);
  };
  std::string before = scrapeText();
  EXPECT_NE(before.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
            std::string::npos)
      << before;
  // The leading line feed ties the match to the start of a line, so the HELP and TYPE lines, which
  // also carry the name, cannot match.
  EXPECT_NE(before.find("\ntarn_http_open_connections 0\n"), std::string::npos) << before;
  // The HELP and TYPE lines are written even before the first request; the brace limits the search
  // to samples.
  EXPECT_EQ(before.find("tarn_http_requests_total{"), std::string::npos) << before;

  Client c(s.addr());
  // Four requests sent at once on one connection. The unknown path comes last, so its 404 text
  // shows that the replies before it have arrived as well.
  c.send(
      "GET /x/1 HTTP/1.1\r\nHost: a\r\n\r\nGET /x/2 HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /q HTTP/1.1\r\nHost: a\r\n\r\nGET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(c.read(2s, "404 page not found\n").find("404 page not found\n"), std::string::npos);
  // A request is counted once its reply is written, which the client can see first: scrape
  // until the last one is counted (bounded).
  std::string after = scrapeText();
  for (auto end = std::chrono::steady_clock::now() + 5s;
       after.find("status=\"404\"} 1\n") == std::string::npos &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    after = scrapeText();
  }
  // The two /x/ requests add up under their route pattern, not their paths, and the unmatched one
  // has an empty route. The client c is still connected, hence one open connection.
  for (std::string line : {
           "tarn_http_requests_total{route=\"GET /x/{id}\",status=\"200\"} 2\n",
           "tarn_http_requests_total{route=\"GET /q\",status=\"200\"} 1\n",
           "tarn_http_requests_total{route=\"\",status=\"404\"} 1\n",
           "tarn_http_request_duration_seconds_count{route=\"GET /x/{id}\"} 2\n",
           "tarn_http_request_duration_seconds_bucket{route=\"GET /x/{id}\",le=\"+Inf\"} 2\n",
           "tarn_http_open_connections 1\n",
       }) {
    EXPECT_NE(after.find(line), std::string::npos) << line << after;
  }
  // Bytes: four requests of at least 30 bytes read, four replies of at least 40 written.
  auto value = [&](std::string_view name) {
    size_t at = after.find("\n" + std::string(name) + " ");
    // The 2 skips the line feed before the name and the space after it; stoll stops at the end of
    // the line. A missing series gives -1, which fails the checks below.
    return at == std::string::npos ? -1 : std::stoll(after.substr(at + name.size() + 2));
  };
  // The requests are 30, 30, 28 and 34 bytes long, 122 together, so the bound of 120 is met by the
  // sum.
  EXPECT_GE(value("tarn_http_request_bytes_total"), 4 * 30);
  EXPECT_GE(value("tarn_http_response_bytes_total"), 4 * 40);
  // Counters of other modules.
  metrics->Add("tarn_saves_total", "Saves.", "outcome=\"ok\"");
  // The same name and labels again must add to the one series, giving 2 under a single TYPE line.
  metrics->Add("tarn_saves_total", "Saves.", "outcome=\"ok\"");
  std::string last = scrapeText();
  EXPECT_NE(last.find("# TYPE tarn_saves_total counter\ntarn_saves_total{outcome=\"ok\"} 2\n"),
            std::string::npos);
  EXPECT_EQ(testing::MetricsTextProblem(last), "") << last;
}

TEST(Metrics, GaugesDiskTimesAndProcessSeriesAreReadAtEachScrape) {
  using testing::SampleValue;
  Metrics m;
  std::atomic<int> open{2};
  // The reader captures open by reference, so the value stored later shows in the second rendering
  // without registering the gauge again.
  m.Gauge("tarn_notebooks_open", "Notebooks held in memory.", [&] { return open.load(); });
  AddProcessGauges(m);
  // 50 us, 3 ms and 20 s: the first bucket, the 5 ms one, and only +Inf.
  for (double s : {0.00005, 0.003, 20.0}) m.Time("tarn_fsync_seconds", "Fsync times.", s);
  std::string first = m.Render();
  EXPECT_EQ(testing::MetricsTextProblem(first), "") << first;
  EXPECT_EQ(SampleValue(first, "tarn_notebooks_open"), 2);
  // Buckets are cumulative: the 50 us wait counts from 0.0001 up, the 3 ms one joins it from 0.005
  // up, and the 20 s one appears just in +Inf and the count.
  for (auto [series, want] : std::initializer_list<std::pair<const char*, double>>{
           {"tarn_fsync_seconds_bucket{le=\"0.0001\"}", 1},
           {"tarn_fsync_seconds_bucket{le=\"0.0025\"}", 1},
           {"tarn_fsync_seconds_bucket{le=\"0.005\"}", 2},
           {"tarn_fsync_seconds_bucket{le=\"10\"}", 2},
           {"tarn_fsync_seconds_bucket{le=\"+Inf\"}", 3},
           {"tarn_fsync_seconds_count", 3}}) {
    EXPECT_EQ(SampleValue(first, series), want) << series << "\n" << first;
  }
  // 0.00005 + 0.003 + 20 is 20.00305; the tolerance covers rounding in the sum and in its nine
  // printed digits.
  EXPECT_NEAR(SampleValue(first, "tarn_fsync_seconds_sum"), 20.00305, 1e-6);
  // This test's process holds megabytes, not bytes and not terabytes.
  double rss = SampleValue(first, "process_resident_memory_bytes");
  EXPECT_GT(rss, 1 << 20);
  // The factor is a double because 64 times 1 << 30 would overflow an int.
  EXPECT_LT(rss, 64.0 * (1 << 30));
  double fds = SampleValue(first, "process_open_fds");
  EXPECT_GE(fds, 3);  // standard input, output and error

  open = 5;
  int extra[3];
  // These stay open across the second rendering and are closed after it, so the gauge must rise by
  // exactly three. Closing them earlier would leave the count unchanged.
  for (int& fd : extra) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string second = m.Render();
  for (int fd : extra) ::close(fd);
  EXPECT_EQ(SampleValue(second, "tarn_notebooks_open"), 5);
  EXPECT_EQ(SampleValue(second, "process_open_fds"), fds + 3) << second;
}

}  // namespace
}  // namespace tarn::platform
