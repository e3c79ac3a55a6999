/*
 * Runs each HTTP request as one blocking libcurl transfer and turns the outcome into a response or
 * an error. Get and PostForm build a request for Do, which works out the time limit, sets up a new
 * handle and performs the transfer on the calling thread. Meanwhile curl calls the callbacks with
 * a pointer to a Transfer on Do's stack, where they gather headers and body and watch for
 * cancellation. Do then turns curl's result code into an error text, or adds the status and hands
 * the response over.
 */
#include "internal/platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "internal/platform/format.h"
#include "internal/platform/unicode.h"

namespace tarn::platform {

namespace {

// Concurrent first callers wait in call_once until the set-up is done, so none of them goes on to
// make a handle too early.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one transfer fill in.
struct Transfer {
  HttpResponse resp;
  size_t maxBody;
  bool capped = false;  // stopped reading because the body reached the cap
  const Context* ctx;
};

// The body never grows past maxBody, so the subtraction for room cannot wrap. A body that exactly
// fills the cap is complete; one more byte makes it truncated. With a cap of 64 and 60 bytes held,
// a piece of 10 adds 4 and ends the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->maxBody - t->resp.body.size();
  if (len > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    t->capped = true;
    return 0;  // ends the transfer; the rest of the body is not wanted
  }
  t->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts a new set of headers.
    t->resp.headers.clear();
    return size * n;
  }
  // Lines without a colon, such as the blank one that ends the block, are passed over but still
  // reported as consumed: a smaller count would make curl fail the transfer.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;  // non-zero aborts the transfer
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, size_t maxBody)
    : timeout_(timeout), maxBody_(maxBody) {
  globalInit();
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  using namespace std::chrono;
  // The request ends at the client's time-out or the caller's deadline, whichever is first.
  milliseconds limit = timeout_;
  bool byDeadline = false;  // the caller's deadline comes before the client's time-out
  if (ctx.deadline != Deadline::max()) {
    auto left = duration_cast<milliseconds>(ctx.deadline - steady_clock::now());
    if (left < limit) {
      limit = left;
      byDeadline = true;
    }
  }
  // The cast above drops fractions, so 0.4 ms left counts as 0 and ends here. A limit of zero must
  // not reach curl, which takes it as no time-out at all.
  if (ctx.Done() || limit <= milliseconds(0)) {
    return Fail(Errorf("%s %q: context deadline exceeded", req.method, req.url));
  }

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail(Error::New("curl: could not make a handle"));
  CURL* c = curl.get();
  Transfer t{HttpResponse{}, maxBody_, false, &ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for name look-ups
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Ask for an uncompressed body so the cap counts the bytes that are read.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // curl keeps the pointer without copying, so req.body has to outlive the transfer. The explicit
  // size lets the body hold NUL bytes. An empty POST sets both as well, since curl would otherwise
  // ask its read callback for the data.
  if (req.method == "POST" || !req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl adds "Expect: 100-continue" to larger bodies; providers need not understand it.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    // The list is released first because append returns the same head again, and reset would free
    // that head if the pointer still owned it.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  // A write error that onBody caused at the cap counts as success, with the shortened body kept.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
    std::string why;
    // Either curl's timer or onProgress may notice the end first, so both codes are treated alike.
    // Cancellation is tested last and so overrides the other two texts.
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
      why = byDeadline || ctx.Done() ? "context deadline exceeded" : "request timed out";
      if (ctx.cancelled != nullptr && ctx.cancelled->load()) why = "context canceled";
    } else {
      why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    }
    return Fail(Errorf("%s %q: %s", req.method, req.url, why));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  t.resp.statusText = StatusText(t.resp.status);
  return std::move(t.resp);
}

Result<HttpResponse> HttpClient::Get(const Context& ctx, const std::string& url,
                                     HttpHeaders headers) const {
  return Do(ctx, HttpRequest{"GET", url, std::move(headers), ""});
}

Result<HttpResponse> HttpClient::PostForm(const Context& ctx, const std::string& url,
                                          std::string form, HttpHeaders headers) const {
  headers.insert(headers.begin(), {"Content-Type", "application/x-www-form-urlencoded"});
  return Do(ctx, HttpRequest{"POST", url, std::move(headers), std::move(form)});
}

}  // namespace tarn::platform
