// An HTTP client on libcurl for calls to outside services (the sign-in provider).
//
// TLS certificates and host names are always verified; redirects are never followed (a
// redirect answer comes back as the response); every request has an overall time-out and
// also ends at the caller's deadline or cancellation; bodies are read up to a cap and the
// rest is dropped. A client is safe to use from many threads at once: each request has its
// own curl handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace tarn::platform {

using Deadline = std::chrono::steady_clock::time_point;

// What a caller hands an operation that may wait: when to give up, and an optional flag
// that another thread sets to cancel (such as a browser request that went away).
struct Context {
  Deadline deadline = Deadline::max();
  const std::atomic<bool>* cancelled = nullptr;

  // Makes a context that ends after d.
  static Context WithTimeout(std::chrono::milliseconds d) {
    return Context{std::chrono::steady_clock::now() + d, nullptr};
  }
  // Whether the deadline has passed or the caller cancelled.
  bool Done() const {
    return (cancelled != nullptr && cancelled->load()) ||
           std::chrono::steady_clock::now() >= deadline;
  }
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent as given
  std::string body;     // sent when not empty, or always for POST
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // "404 Not Found"
  HttpHeaders headers;     // names as the server sent them
  std::string body;        // at most the client's body cap
  bool truncated = false;  // the body was longer than the cap

  // The first header of that name (without regard to case), or empty.
  std::string Header(std::string_view name) const;
};

inline constexpr size_t kMaxBody = 1 << 20;  // 1 MiB

class HttpClient {
 public:
  // Makes a client whose requests end after timeout and keep at most maxBody body bytes.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      size_t maxBody = kMaxBody);

  // Sends one request. A transport failure (no connection, TLS, time-out, cancellation) is
  // an error; any answer, a redirect or 5xx included, is a response.
  [[nodiscard]] Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;
  // Sends a GET with the given headers.
  [[nodiscard]] Result<HttpResponse> Get(const Context& ctx, const std::string& url,
                                         HttpHeaders headers = {}) const;
  // Sends a POST of a form (application/x-www-form-urlencoded) with the given extra headers.
  [[nodiscard]] Result<HttpResponse> PostForm(const Context& ctx, const std::string& url,
                                              std::string form, HttpHeaders headers = {}) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  size_t maxBody_;
};

}  // namespace tarn::platform
