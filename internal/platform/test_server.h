// A small blocking HTTP/1.1 server for tests: listens on 127.0.0.1 with a port the system
// picks, answers one request per connection with what the test's handler returns, and stops
// (joining its thread) when destroyed. Test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/format.h"

namespace tarn::platform::testing {

struct TestRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    return "";
  }
};

struct TestReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
};

class TestServer {
 public:
  using Handler = std::function<TestReply(const TestRequest&)>;

  explicit TestServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:<port>
  std::string url() const { return Format("http://127.0.0.1:%d", port_); }
  // Every request received so far.
  std::vector<TestRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Replaces the handler (for the requests that follow).
  void setHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Whether stop was asked for; handlers that wait check it.
  bool stopping() const { return stop_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  // Reads one request (bounded by a receive time-out) and answers it.
  void serve(int c) {
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    TestRequest req;
    std::string head = in.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon), v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(k, v);
      }
      pos = next;
    }
    if (std::string cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
    req.body = in.substr(end + 4);
    while (req.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.body.append(buf, static_cast<size_t>(n));
    }
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      h = handler_;
    }
    TestReply r = h(req);
    std::string out = Format("HTTP/1.1 %s\r\n", StatusText(r.status));
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += Format("Content-Length: %d\r\nConnection: close\r\n\r\n", r.body.size());
    out += r.body;
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<TestRequest> requests_;
  std::thread thread_;
};

// The value of one sample in a metrics scrape, by its whole series ("tarn_x_total" or
// `tarn_x_total{outcome="ok"}`); 0 when the scrape does not have it.
inline double SampleValue(std::string_view text, std::string_view series) {
  std::string key = "\n" + std::string(series) + " ";
  size_t at = text.find(key);
  if (at == std::string_view::npos) return 0;
  return std::stod(std::string(text.substr(at + key.size(), 40)));
}

// What is wrong with a scrape's text format, or "" when nothing is: every family has one HELP
// and then one TYPE line before its samples, and every sample line is a name of its family
// (histograms add _bucket, _sum, _count), optional {labels} and a number.
inline std::string MetricsTextProblem(std::string_view text) {
  size_t body = text.find("\r\n\r\n");  // a whole HTTP reply: the part after its head
  if (body != std::string_view::npos) text = text.substr(body + 4);
  std::map<std::string, std::string> types;
  std::string family, type;
  bool helped = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return "the last line has no line feed";
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl + 1);
    if (line.starts_with("# HELP ")) {
      family = line.substr(7, line.find(' ', 7) - 7);
      if (types.count(family)) return "a second HELP for " + family;
      helped = true;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      type = line.substr(line.find(' ', 7) + 1);
      if (!helped || name != family) return "TYPE without its HELP: " + line;
      if (type != "counter" && type != "gauge" && type != "histogram") return "type: " + line;
      types[family] = type;
      helped = false;
      continue;
    }
    size_t end = line.find_first_of("{ ");
    if (end == std::string::npos || end == 0) return "not a sample: " + line;
    std::string name = line.substr(0, end);
    bool ours = name == family ||
                (type == "histogram" && (name == family + "_bucket" || name == family + "_sum" ||
                                         name == family + "_count"));
    if (!types.count(family) || !ours) return "a sample outside its family: " + line;
    size_t space = line.rfind(' ');
    if (line[end] == '{' && line[space - 1] != '}') return "labels not closed: " + line;
    std::string value = line.substr(space + 1);
    char* stop = nullptr;
    std::strtod(value.c_str(), &stop);
    if (value.empty() || *stop != '\0') return "not a number: " + line;
  }
  return "";
}

}  // namespace tarn::platform::testing
