// The HTTP layer: plain request and response types, the router, the static file handler and
// the server. Nothing here exposes Beast or Asio: the server's lifecycle (http_server.cpp) uses
// Asio, and only the connection (http_conn*.cpp) and the framing rules (http_parse.cpp) use Beast.
//
// A handler is called once per request, on a worker thread, and may block (store locks, fsync,
// calls to the sign-in provider, a download to a slow client). Routes marked Quick (the health
// check, the static files) run on the I/O threads instead and must never block.
//
// Response model: handlers set headers, a status and write the body. The body is buffered and
// sent with Content-Length when the handler returns, unless the handler calls Flush, after which
// the response is streamed with chunked encoding and every Write goes out at once. Abort drops
// the connection without a finished reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace tarn::platform {

// Header fields in the order they were added; names compare without regard to case.
class Headers {
 public:
  // Returns the first value of the field, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // Returns every value of the field, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Reports whether the field is present.
  bool Has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value for the field.
  void Add(std::string_view name, std::string_view value);
  // Removes the field.
  void Del(std::string_view name);
  // Returns every field as name and value, in order.
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A cookie to set with Set-Cookie. No Domain and no Expires are ever written.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;               // omitted when empty
  std::optional<int64_t> maxAge;  // seconds; 0 removes the cookie; absent: a session cookie
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "Lax", "Strict", "None", or empty to omit
};

// Formats a cookie as the value of a Set-Cookie header.
std::string FormatCookie(const Cookie& c);

namespace detail {
// The connection side of one exchange; the server implements it, tests use none.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Sends the status line and headers of a streamed (chunked) response.
  virtual Error sendHead(int status, const Headers& headers) = 0;
  // Sends one chunk of a streamed response.
  virtual Error sendChunk(std::string_view data) = 0;
  // Sends the head of a streamed response whose body is exactly length bytes, with
  // Content-Length instead of chunked encoding. Without its own way, as chunked.
  virtual Error sendHeadWithLength(int status, const Headers& headers, uint64_t /*length*/) {
    return sendHead(status, headers);
  }
  // Reads the next bytes of a streamed request body into buf (not empty), under limit bytes in
  // all: how many, 0 at the body's end. An exchange without a body to stream has none.
  virtual Result<size_t> readBody(std::span<char>, size_t) { return size_t{0}; }
};
}  // namespace detail

// One request. Not safe across threads; it belongs to the handler that got it.
class Request {
 public:
  // Makes a request as a client sends it; the body is used when no connection is attached.
  Request(std::string method, std::string target, Headers headers = {}, std::string body = {});

  // The method as sent: "GET".
  const std::string& method() const { return method_; }
  // The request target as sent: path and query.
  const std::string& target() const { return target_; }
  // The path, percent-decoded.
  const std::string& path() const { return path_; }
  // The path as sent, not decoded.
  std::string_view rawPath() const;
  // The query as sent, without the "?".
  std::string_view rawQuery() const;
  // Returns the first value of a query parameter, decoded, or "" when absent.
  std::string Query(std::string_view key) const;
  // Reports whether the query has the parameter.
  bool HasQuery(std::string_view key) const;
  // The request's header fields.
  const Headers& headers() const { return headers_; }
  // Returns the first value of a header field, or "".
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  // Returns the value of the first cookie with this name, or nothing.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Returns the values of every cookie with this name, in the order sent.
  std::vector<std::string> Cookies(std::string_view name) const;
  // Returns a wildcard of the matched route pattern ("id" of /api/notes/{id}), or "".
  std::string_view PathValue(std::string_view name) const;
  // Sets a wildcard value; the router does this.
  void SetPathValue(std::string_view name, std::string value);
  // The client's address as host:port ("" for a made-up request).
  const std::string& remoteAddr() const { return remoteAddr_; }
  // The pattern of the route that took the request ("" until the router finds one).
  const std::string& route() const { return route_; }
  void SetRoute(std::string pattern) { route_ = std::move(pattern); }

  // Limits the body that ReadBody accepts; a longer one gives ErrTooLarge, after which the
  // connection is closed once the reply is sent. The limit is 1 MiB until a handler sets one.
  void SetBodyLimit(size_t limit) { bodyLimit_ = limit; }
  // The body limit in force.
  size_t bodyLimit() const { return bodyLimit_; }
  // Returns the whole body (the server has read it before the handler runs, except on a
  // Run::Stream route), or ErrTooLarge past the limit; later calls return what the first one gave.
  [[nodiscard]] Result<std::string> ReadBody();
  // Reads the next bytes of the body into buf (not empty): how many, 0 once it has ended. On a
  // Run::Stream route they come from the connection as the client sends them, so memory stays
  // bounded by buf whatever the body's size; elsewhere from the body read beforehand. Fails with
  // ErrTooLarge once the body passes the limit (announced or sent; the connection ends after the
  // reply), and with ErrBodyCut when it ends early, is malformed or stops arriving; a failure is
  // final.
  [[nodiscard]] Result<size_t> ReadSome(std::span<char> buf);
  // Reports whether ReadBody or ReadSome refused the body as too large.
  bool bodyRefused() const { return bodyRefused_; }

  // For the server: the client's address, and whether the body was longer than the server reads
  // (ReadBody then fails whatever the limit).
  void attach(std::string remoteAddr, bool bodyTooLarge);
  // For the server: the body read before the handler runs.
  void setBody(std::string body) { body_ = std::move(body); }
  // For the server: the connection the body of a Run::Stream route is read from.
  void attachStream(detail::Exchange* ex) { stream_ = ex; }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  Headers headers_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::string remoteAddr_;
  std::string route_;
  size_t bodyLimit_ = 1 << 20;
  std::optional<Result<std::string>> read_;
  size_t bodyPos_ = 0;  // what ReadSome has handed out of body_
  Error readErr_;       // the failure ReadSome keeps giving
  detail::Exchange* stream_ = nullptr;
  bool bodyTooLarge_ = false;
  bool bodyRefused_ = false;
};

// A reply that stays open after its handler returns, such as an event stream. Other threads
// queue pieces of its body; the connection writes them out on its own task, so an open feed
// holds no worker thread. A reader that lets more than the bound pile up is cut off instead of
// letting memory grow. Safe across threads.
class Feed {
 public:
  explicit Feed(size_t maxQueued = 256 << 10) : max_(maxQueued) {}
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Queues data for the client; false once the feed has ended, or when data would pass the
  // bound, which ends it.
  bool Push(std::string_view data);
  // Ends the feed: the connection closes at once, dropping what is still queued.
  void End();
  // Ends the feed once data, queued last, has been written (a farewell the reader should see).
  void EndAfter(std::string_view data);
  // Whether EndAfter was called: the feed ends when its queue is empty.
  bool closing() const;
  // Whether the feed has ended, from either side.
  bool ended() const;
  // Sets what runs once the connection is done with the feed (on its I/O thread, after the
  // connection has closed); set it before the handler returns.
  void OnDone(std::function<void()> f) { done_ = std::move(f); }

  // For the connection: wake runs (on the pushing thread, never under the feed's lock) after
  // each Push and at End, and must make the connection look at the feed again.
  void attach(std::function<void()> wake);
  // For the connection: everything queued, taken out.
  std::string take();
  // For the connection (and tests): ends the feed and runs what OnDone set, once.
  void finish();

 private:
  const size_t max_;
  mutable std::mutex mu_;
  std::string queued_;          // guarded by mu_
  bool ended_ = false;          // guarded by mu_
  bool closing_ = false;        // guarded by mu_
  std::function<void()> wake_;  // guarded by mu_
  std::function<void()> done_;
};

// One response under construction. Not safe across threads; it belongs to its handler.
// Made without a connection it records everything (tests read status(), header() and body()).
class Response {
 public:
  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;

  // The header fields to send; changes after Flush have no effect.
  Headers& header() { return headers_; }
  const Headers& header() const { return headers_; }
  // Adds a Set-Cookie header (several may be set).
  void SetCookie(const Cookie& c);
  // Sets the status (200 until set); changes after Flush have no effect.
  void SetStatus(int status) { status_ = status; }
  // Appends to the body; once streaming, sends it as one chunk. Fails when the client is gone
  // or the write deadline has passed.
  Error Write(std::string_view data);
  // Switches to streaming: sends the status, the headers and what was written so far, with
  // chunked transfer encoding. Later writes go out as they come.
  Error Flush();
  // Says, before Flush, that the streamed body will be exactly length bytes: it is sent with
  // Content-Length instead of chunked encoding (so a client knows the size), and a reply that
  // ends shorter closes the connection, a write past it fails.
  void SetStreamLength(uint64_t length) { streamLength_ = length; }
  // Drops the connection without a finished reply (for a stream broken off half way).
  void Abort() { aborted_ = true; }
  // Keeps the reply open after the handler returns: the status and headers go out with chunked
  // encoding, then whatever is pushed to feed, until it ends or the client goes; the connection
  // then closes. Nothing written before is sent.
  void Hold(std::shared_ptr<Feed> feed) { feed_ = std::move(feed); }
  // The feed Hold set, or null.
  const std::shared_ptr<Feed>& held() const { return feed_; }
  // Makes data the whole body without copying it, replacing what was written; data must stay as it
  // is until the reply is sent: bytes built into the program, or bytes that owner keeps.
  void SetBodyView(std::string_view data, std::shared_ptr<const void> owner = nullptr);

  // The status set.
  int status() const { return status_; }
  // The buffered body (for a recording response, everything written or the view set).
  const std::string& body() const;
  // The body to send, without a copy.
  std::string_view bodyView() const { return viewSet_ ? view_ : std::string_view(body_); }
  // Reports whether the response is being streamed.
  bool streaming() const { return streaming_; }
  // Reports whether the handler aborted the response.
  bool aborted() const { return aborted_; }

  // For the server: attaches the connection.
  void attach(detail::Exchange* ex) { ex_ = ex; }

 private:
  Headers headers_;
  int status_ = 200;
  mutable std::string body_;
  std::string_view view_;
  std::shared_ptr<const void> owner_;
  bool viewSet_ = false;
  bool streaming_ = false;
  bool aborted_ = false;
  Error streamErr_;
  std::optional<uint64_t> streamLength_;
  std::shared_ptr<Feed> feed_;
  detail::Exchange* ex_ = nullptr;
};

// A handler of requests.
using HandlerFunc = std::function<void(Response&, Request&)>;

// The handler of a whole site: the function, and which requests it answers without blocking
// (those run on the I/O threads; all others on the worker pool).
struct Handler {
  HandlerFunc serve;
  std::function<bool(const Request&)> quick;    // null: every request goes to the workers
  std::function<bool(const Request&)> streams;  // null: every body is read before the handler
  // Writes the 503 reply to a streamed request the server has no room for, on the I/O threads,
  // without blocking and before the body is read; null: a plain-text 503.
  HandlerFunc busy;
  // Whose share of the streamed-body slots a request counts against (such as the notebook it
  // names), on the I/O threads, without blocking and before the body is read; null or empty:
  // the client's address. The key need not be proven: the handler checks the request before it
  // reads a byte of the body, so a request that is not what its key says holds a slot only that
  // long.
  std::function<std::string(const Request&)> streamKey;

  // Serves one request.
  void operator()(Response& w, Request& r) const { serve(w, r); }
  // Reports whether the request is answered on the I/O threads.
  bool isQuick(const Request& r) const { return quick && quick(r); }
  // Reports whether the handler takes the request's body as a stream (Request::ReadSome).
  bool streamsBody(const Request& r) const { return streams && streams(r); }
};

// Where a route's handler runs. Workers: on the worker pool, with the body read beforehand (up to
// maxBodyBytes) by the connection, so a slow client never holds a worker. Quick: on the I/O
// threads, never blocking. Stream: on the worker pool, taking the body as the client sends it
// (Request::ReadSome), for bodies too large to hold; the worker waits for the client, so the
// server holds at most half its workers in such handlers, one key (Handler::streamKey) at most a
// share of those, and answers 503 past either.
enum class Run { Workers, Quick, Stream };

// Writes a plain-text reply: the text and a line feed, text/plain; charset=utf-8, nosniff.
void PlainError(Response& w, std::string_view text, int status);
// Writes a redirect to location (relative to the request path when it has no leading slash)
// with a tiny body. A backslash in the location is sent as %5C: browsers read it as a slash, so
// "/\host" would lead to another site.
void Redirect(Response& w, const Request& r, std::string_view location, int status);
// Reports whether the client takes gzip-coded replies (Accept-Encoding names gzip, or *, without
// q=0).
bool AcceptsGzip(const Request& r);
// Compresses data in the gzip format, at zlib's level (9, the best, for what is made once and sent
// many times; 6 for what is made again at each change).
std::string Gzip(std::string_view data, int level = 9);
// Sends a body that has a gzip-coded form made beforehand: that form, with Content-Encoding, when
// the client takes it, else the plain one; both with Vary: Accept-Encoding. Neither is copied:
// owner keeps them until the reply is sent.
void WriteCompressed(Response& w, const Request& r, std::string_view plain,
                     std::string_view gzipped, std::shared_ptr<const void> owner);

// Returns the clean form of a path: doubled slashes collapsed, . and .. resolved, a trailing
// slash kept.
std::string CleanPath(std::string_view path);

// Routes requests by method and path pattern. Patterns are "METHOD /path": literal segments,
// one-segment wildcards {name}, and a trailing slash for a whole subtree ("GET /" matches every
// path). The most specific pattern wins whatever the registration order; a GET pattern also
// answers HEAD; a path matched only under other methods gets 405 with an Allow header; a path
// with . or .. segments or doubled slashes is redirected (301) to its clean form; nothing at
// all gets 404 "404 page not found". Register every route before serving; serving is then safe
// across threads. Copies share the same routes.
class Router {
 public:
  Router();
  // Registers a handler: router.Handle("GET /api/notes/{id}", getNote). A malformed or
  // duplicate pattern is a programming error and aborts at start.
  void Handle(std::string_view pattern, HandlerFunc h, Run run = Run::Workers);
  // Serves one request.
  void Serve(Response& w, Request& r) const;
  // Reports whether the request's answer comes without blocking (Quick routes and the router's
  // own 301, 404 and 405 answers).
  bool IsQuick(const Request& r) const;
  // Reports whether the request goes to a Stream route.
  bool StreamsBody(const Request& r) const;
  // Returns the router as a site handler.
  Handler handler() const;

 private:
  struct Routes;
  std::shared_ptr<Routes> routes_;
};

// One file built into the executable.
struct EmbeddedFile {
  std::string_view name;  // relative path, such as "app.js"
  std::string_view data;
};

// Returns a handler that serves the files at /<name>: / serves index.html, /index.html
// redirects to ./, content type by extension (with charset utf-8 for text), single byte ranges
// (206, or 416 when unsatisfiable), no Last-Modified; anything else is "404 page not found".
HandlerFunc FileServer(std::span<const EmbeddedFile> files);

// The limits and handler of an HTTP server.
struct ServerOptions {
  std::string addr;  // host:port; an empty host listens on every interface
  Handler handler;
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);   // whole request
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);  // whole response
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  size_t maxHeaderBytes = 64 << 10;
  // Bodies are read whole, on the connection's own task, before the handler runs, so no worker ever
  // waits for a slow client. A body longer than this is not read: ReadBody fails with ErrTooLarge
  // and the connection ends after the reply. Keep it above every handler's limit. Run::Stream
  // routes are not bound by it, only by their handler's limit, readTimeout for each read and
  // minBodyRate.
  size_t maxBodyBytes = 2 << 20;
  // A streamed body must bring at least this many bytes a second, counted over each window of
  // bodyRateWindow after its first one (its first seconds are free): a client that trickles is
  // cut off, so an upload holds its slot for a time that follows its size, never for hours.
  size_t minBodyRate = 16 << 10;
  std::chrono::milliseconds bodyRateWindow = std::chrono::seconds(10);
  // The streamed-body slots one key may hold; 0: a quarter of them, at least one.
  int streamsPerKey = 0;
  // What partial headers and bodies being read may hold across all connections; a request that
  // would pass it is answered 503 and its connection closed.
  size_t maxRequestMemory = 256 << 20;
  // Open connections in all and from one client address; past either bound an idle keep-alive
  // connection is closed to make room, and without one the new connection is closed at once. 0: no
  // bound (in all, the open-file limit still bounds them).
  int maxConnections = 4096;
  int maxConnectionsPerClient = 256;
  // Counts requests, latencies, bytes and connections when set (see http_metrics.h).
  std::shared_ptr<class Metrics> metrics;
  int ioThreads = 0;  // 0: a small number by the cores
  int workers = 0;    // 0: 4 x cores, at least 16
  // Once Shutdown begins, the connections already open are still answered, each reply then
  // closing its connection: for at least this long, and while requests are in progress. So a
  // request already on its way, such as a proxy's readiness check on a kept-alive connection,
  // gets an answer rather than a closed connection. 0: idle connections close at once.
  std::chrono::milliseconds drainTime = std::chrono::seconds(1);
};

// Returned by Serve once Shutdown has been called.
extern const Error ErrServerClosed;
// Returned by Shutdown when a handler was still running at its limit.
extern const Error ErrShutdownTimeout;

// A plain-HTTP server: coroutine connections on a small I/O pool, handlers on a bounded worker
// pool. Listen, Addr and Serve are called from one thread; Shutdown from any other.
class HttpServer {
 public:
  explicit HttpServer(ServerOptions opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listen address.
  [[nodiscard]] Error Listen();
  // Returns the bound address as host:port (the real port when 0 was asked for).
  std::string Addr() const;
  // Serves until Shutdown (listening first if needed); returns ErrServerClosed then.
  [[nodiscard]] Error Serve();
  // Stops accepting, answers the connections already open (see drainTime) and lets the requests
  // in progress finish; near limit it cuts off the connections whose requests have not finished
  // (a client that stopped sending or reading). Returns how many it cut off, or
  // ErrShutdownTimeout when a handler still runs at limit.
  [[nodiscard]] Result<int> Shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit on open files to the hard limit.
void RaiseOpenFileLimit();

}  // namespace tarn::platform
