// The HTTP server on Beast and Asio: the one translation unit of the system that includes them.
//
// Each connection is a coroutine on its own strand of a small I/O pool, so an idle keep-alive
// connection costs a socket and a coroutine frame, never a thread. A request's handler runs on
// the bounded worker pool (it may block); while it runs, the connection's coroutine waits for
// the handler's messages (read the body, send the head, send a chunk, done) and does the I/O
// itself, under the connection's deadlines. Quick routes (health check, static files) run on
// the I/O thread without the hop.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal/platform/format.h"
#include "internal/platform/http.h"
#include "internal/platform/log.h"

namespace tarn::platform {

const Error ErrServerClosed = Error::Fixed("http: Server closed");
const Error ErrShutdownTimeout = Error::Fixed("shutdown timed out with requests still in progress");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What one read of a request header asks for: small, so a connection holds little memory.
constexpr size_t kReadStep = 4096;

std::string endpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// A fixed number of threads taking jobs in order; the queue has no bound, the threads do.
class WorkerPool {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; i++) threads_.emplace_back([this] { loop(); });
  }
  ~WorkerPool() { stop(); }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Ends the threads once the queue is empty; joins them unless detach is set.
  void stop(bool detach = false) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) detach ? t.detach() : t.join();
  }

 private:
  void loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

class Conn;

// One message from a handler on a worker thread to its connection's coroutine.
struct Op {
  enum Kind { SendHead, SendChunk, Done } kind = Done;
  int status = 0;
  const Headers* headers = nullptr;
  std::string_view data;
  std::promise<Result<std::string>> result;
};

// The server's shared state, reached by every connection.
struct ServerCore {
  ServerOptions opts;
  // One context per I/O thread: a connection lives on one thread, with no locking between
  // its steps. The acceptor lives on the first.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  size_t next = 0;  // the context of the next connection; accept loop only
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<WorkerPool> workers;
  std::vector<std::thread> ioThreads;
  std::atomic<bool> closing{false};

  // Bytes held by partial headers and bodies being read, across every connection.
  std::atomic<size_t> held{0};
  // The bound on open connections in all (by the setting and the open-file limit).
  int connLimit = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<Conn*> conns;                 // guarded by mu
  int counted = 0;                                 // guarded by mu: conns less the shed ones
  std::unordered_map<std::string, int> perClient;  // guarded by mu: the same by address
  bool serving = false;                            // guarded by mu
  bool stopped = false;             // guarded by mu: Shutdown was called
  bool clean = true;                // guarded by mu: no handler may still be running

  explicit ServerCore(ServerOptions o) : opts(std::move(o)) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    int n = opts.ioThreads > 0 ? opts.ioThreads : static_cast<int>(std::clamp(cores / 2, 1u, 8u));
    for (int i = 0; i < n; i++) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      keep.push_back(asio::make_work_guard(*iocs.back()));
      // The reactor and timer services take descriptors of their own when first used; made
      // now, they cannot fail later when the process is out of descriptors.
      tcp::socket socketService(*iocs.back());
      asio::steady_timer timerService(*iocs.back());
    }
  }
  asio::io_context& acceptContext() { return *iocs.front(); }
  void stopContexts() {
    for (auto& c : iocs) c->stop();
    for (auto& t : ioThreads) t.join();
    ioThreads.clear();
  }
  asio::awaitable<void> acceptLoop();
  // Registers a new connection within the bounds, closing an idle one to make room when needed;
  // false when the connection is to be closed at once.
  bool enlist(Conn* c);
};

// The connection side of an exchange handled on a worker thread: every operation is handed to
// the connection's coroutine and waited for.
Result<std::string> submitAndWait(Conn& c, Op& op);

class WorkerExchange : public detail::Exchange {
 public:
  explicit WorkerExchange(Conn& c) : conn_(c) {}
  Error sendHead(int status, const Headers& headers) override {
    Op op;
    op.kind = Op::SendHead;
    op.status = status;
    op.headers = &headers;
    auto r = run(op);
    return r ? Error() : r.error();
  }
  Error sendChunk(std::string_view data) override {
    Op op;
    op.kind = Op::SendChunk;
    op.data = data;
    auto r = run(op);
    return r ? Error() : r.error();
  }
  Result<std::string> run(Op& op) { return submitAndWait(conn_, op); }

 private:
  Conn& conn_;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerCore& srv, tcp::socket s)
      : srv_(srv), stream_(std::move(s)), wake_(stream_.get_executor()) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = endpointText(ep);
      client_ = ep.address().to_string();
    }
  }

  ~Conn() {
    srv_.held -= held_;
    {
      std::lock_guard lock(srv_.mu);
      if (srv_.conns.erase(this) && !shed_) {
        srv_.counted--;
        if (--srv_.perClient[client_] <= 0) srv_.perClient.erase(client_);
      }
    }
    srv_.cv.notify_all();
  }

  // The client's address without the port.
  const std::string& client() const { return client_; }
  // Whether the connection waits for a request, and since when (any thread).
  bool waiting() const { return waiting_; }
  Clock::rep waitingSince() const { return waitingSince_; }
  // Marks the connection as shed: it no longer counts against the bounds (under srv.mu).
  void markShed() { shed_ = true; }

  // Hands an operation to the coroutine (from a worker thread).
  void submit(Op* op) {
    {
      std::lock_guard lock(opsMu_);
      ops_.push_back(op);
    }
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
  }

  // Closes the connection if it is waiting for a request (any thread, never under srv.mu: the
  // caller's reference may be the last, and the destructor takes mu).
  void closeIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->stream_.close();
    });
  }

  // The connection's strand.
  auto executor() { return stream_.get_executor(); }

  asio::awaitable<void> run();

 private:
  asio::awaitable<void> serveRequests();
  asio::awaitable<bool> waitForRequest(bool first);
  asio::awaitable<beast::error_code> readHeaderBlock();
  asio::awaitable<void> exchange();
  asio::awaitable<Result<std::string>> perform(Op& op);
  asio::awaitable<Error> sendHead(int status, const Headers& headers);
  asio::awaitable<Error> sendChunk(std::string_view data);
  asio::awaitable<void> finish(Response& w);
  asio::awaitable<void> replyError(std::string_view statusLine);
  asio::awaitable<void> lingerClose();
  asio::awaitable<bool> readWholeBody();
  bool framingIsBad(std::string_view& status) const;
  bool account();
  bool keepAlive() const {
    return parser_->get().keep_alive() && !closeAfter_ && !srv_.closing && parser_->is_done();
  }
  std::string headText(int status, const Headers& headers, std::string_view framing) const;

  ServerCore& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  asio::steady_timer wake_;
  std::string remote_;
  std::string client_;
  std::atomic<bool> waiting_{true};
  std::atomic<Clock::rep> waitingSince_{Clock::now().time_since_epoch().count()};
  std::atomic<bool> shed_{false};  // set under srv.mu
  size_t held_ = 0;                // this connection's part of srv.held
  std::mutex opsMu_;
  std::deque<Op*> ops_;  // guarded by opsMu_
  // The rest belongs to the coroutine's strand.
  bool idle_ = true;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  bool head_ = false;
  bool streamed_ = false;
  bool writeFailed_ = false;
  bool closeAfter_ = false;
  bool continued_ = false;
  bool bodyTooLarge_ = false;
};

// Hands op to the connection's coroutine and waits for its answer (on a worker thread).
Result<std::string> submitAndWait(Conn& c, Op& op) {
  auto fut = op.result.get_future();
  c.submit(&op);
  return fut.get();
}

// Waits for the first bytes of the next request; false when the connection should end.
asio::awaitable<bool> Conn::waitForRequest(bool first) {
  idle_ = true;
  if (srv_.closing || shed_) co_return false;
  if (buf_.size() == 0) {
    // What the last request grew the buffer to is given back while the connection waits.
    buf_.shrink_to_fit();
    parser_.reset();
    (void)account();
    waitingSince_ = Clock::now().time_since_epoch().count();
    waiting_ = true;
    stream_.expires_after(first ? srv_.opts.readHeaderTimeout : srv_.opts.idleTimeout);
    auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(kReadStep), kTuple);
    waiting_ = false;
    if (ec) co_return false;
    buf_.commit(n);
  }
  waiting_ = false;
  co_return true;
}

// Brings this connection's part of the held bytes up to date; false when the server as a whole
// holds more than it may.
bool Conn::account() {
  size_t now = buf_.capacity() + (parser_ ? parser_->get().body().capacity() : 0);
  if (now >= held_) {
    srv_.held += now - held_;
  } else {
    srv_.held -= held_ - now;
  }
  held_ = now;
  return srv_.held <= srv_.opts.maxRequestMemory;
}

asio::awaitable<void> Conn::run() {
  try {
    co_await serveRequests();
  } catch (const std::exception& e) {
    // Nothing of one connection may end the server.
    Logf("http: connection from %s failed: %s", remote_, e.what());
  }
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

asio::awaitable<void> Conn::serveRequests() {
  Clock::time_point accepted = Clock::now();
  for (bool first = true;; first = false) {
    if (!co_await waitForRequest(first)) break;
    // The whole header has its deadline from the start of the request (from the accept for
    // the first one, so a client that connects and then trickles is cut off as well).
    Clock::time_point start = first ? accepted : Clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.maxHeaderBytes));
    // The handler sets the body's limit; no limit applies to the announced length until then.
    parser_->body_limit(boost::none);
    stream_.expires_at(start + srv_.opts.readHeaderTimeout);
    beast::error_code ec = co_await readHeaderBlock();
    if (!ec) {
      auto [rec, n] = co_await bhttp::async_read_header(stream_, buf_, *parser_, kTuple);
      ec = rec;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await replyError("431 Request Header Fields Too Large");
      } else if (ec == asio::error::no_buffer_space) {
        co_await replyError("503 Service Unavailable");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await replyError("400 Bad Request");
      }
      break;
    }
    idle_ = false;
    readDeadline_ = start + srv_.opts.readTimeout;
    writeDeadline_ = Clock::now() + srv_.opts.writeTimeout;
    streamed_ = writeFailed_ = closeAfter_ = continued_ = false;
    co_await exchange();
    if (!keepAlive() || writeFailed_) {
      co_await lingerClose();
      break;
    }
  }
}

// Reads until the buffer holds the whole request header, within the header limit. The parser
// cannot hold a single line of 64 KiB or more (it throws from deep inside a read), so such a
// line is refused here as too large.
asio::awaitable<beast::error_code> Conn::readHeaderBlock() {
  constexpr size_t kMaxLine = 65000;
  size_t scanned = 0, lineStart = 0;
  while (true) {
    std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
    for (size_t i = scanned; i < data.size(); i++) {
      if (data[i] != '\n') continue;
      if (i - lineStart > kMaxLine) co_return bhttp::error::header_limit;
      // An empty line (CRLF or LF alone) ends the header.
      if (i == lineStart || (i == lineStart + 1 && data[lineStart] == '\r')) {
        if (i + 1 > srv_.opts.maxHeaderBytes) co_return bhttp::error::header_limit;
        // A field line that begins with white space continues the one before (obsolete line
        // folding), which a server must refuse rather than guess at.
        for (size_t at = data.find('\n'); at < i; at = data.find('\n', at + 1)) {
          if (data[at + 1] == ' ' || data[at + 1] == '\t') co_return bhttp::error::bad_field;
        }
        co_return beast::error_code();
      }
      lineStart = i + 1;
    }
    scanned = data.size();
    if (scanned - lineStart > kMaxLine || scanned > srv_.opts.maxHeaderBytes) {
      co_return bhttp::error::header_limit;
    }
    size_t room = std::min(kReadStep, srv_.opts.maxHeaderBytes + 1 - scanned);
    auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(room), kTuple);
    if (ec) co_return ec == asio::error::eof&& scanned > 0 ? bhttp::error::partial_message : ec;
    buf_.commit(n);
    if (!account()) co_return asio::error::no_buffer_space;
  }
}

// Reports whether the message's framing is one a server must refuse (with the status to send): a
// transfer coding other than chunked alone, or more than one Host. A coding that does not end in
// chunked leaves the body's end unknown, and taking it as no body would serve the body's bytes as
// the next request.
bool Conn::framingIsBad(std::string_view& status) const {
  const auto& msg = parser_->get();
  int hosts = 0;
  std::vector<std::string_view> codings;
  for (const auto& f : msg) {
    hosts += f.name() == bhttp::field::host;
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view v = f.value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (!part.empty()) codings.push_back(part);
    }
  }
  if (hosts > 1) {
    status = "400 Bad Request";
    return true;
  }
  if (codings.empty()) return false;
  int chunked = 0;
  for (std::string_view c : codings) chunked += beast::iequals(c, "chunked");
  if (!beast::iequals(codings.back(), "chunked") || chunked != 1) {
    status = "400 Bad Request";
    return true;
  }
  if (codings.size() > 1) {
    status = "501 Not Implemented";  // a coding under chunked that the server cannot undo
    return true;
  }
  return false;
}

// Reads the whole body before the handler runs, on this task, so that no worker waits for a slow
// client. False when the handler is not to be called (any reply has been sent). A body past the
// server's bound is left unread: the handler's ReadBody fails and the connection ends.
asio::awaitable<bool> Conn::readWholeBody() {
  if (parser_->is_done()) co_return true;
  size_t limit = srv_.opts.maxBodyBytes;
  auto length = parser_->content_length();
  if (length && *length > limit) {
    bodyTooLarge_ = closeAfter_ = true;
    co_return true;
  }
  auto& msg = parser_->get();
  auto expect = msg.find(bhttp::field::expect);
  if (expect != msg.end() && beast::iequals(expect->value(), "100-continue")) {
    continued_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_at(writeDeadline_);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
    if (ec) {
      writeFailed_ = true;
      co_return false;
    }
  }
  parser_->body_limit(limit);
  stream_.expires_at(readDeadline_);
  while (!parser_->is_done()) {
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buf_, *parser_, kTuple);
    if (ec == bhttp::error::body_limit) {
      bodyTooLarge_ = closeAfter_ = true;
      co_return true;
    }
    if (ec == beast::error::timeout) {
      co_await replyError("408 Request Timeout");
      co_return false;
    }
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::partial_message) {
      co_await replyError("400 Bad Request");
      co_return false;
    }
    if (ec) {
      writeFailed_ = true;  // the client is gone
      co_return false;
    }
    if (!account()) {
      co_await replyError("503 Service Unavailable");
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> Conn::exchange() {
  auto& msg = parser_->get();
  std::string target(msg.target());
  // The absolute form (as sent to proxies) names the same resource by its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string::npos ? "/" : target.substr(slash);
      break;
    }
  }
  if (target.empty() || target[0] != '/') {
    closeAfter_ = true;
    co_await replyError("400 Bad Request");
    co_return;
  }
  if (msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end()) {
    closeAfter_ = true;
    co_await replyError("400 Bad Request");
    co_return;
  }
  if (std::string_view status; framingIsBad(status)) {
    closeAfter_ = true;
    co_await replyError(status);
    co_return;
  }
  if (!co_await readWholeBody()) {
    closeAfter_ = true;
    co_return;
  }
  Headers headers;
  for (const auto& f : msg) headers.Add(f.name_string(), f.value());
  Request req(std::string(msg.method_string()), std::move(target), std::move(headers),
              bodyTooLarge_ ? std::string() : std::move(msg.body()));
  req.attach(remote_, bodyTooLarge_);
  (void)account();
  Response w;
  head_ = req.method() == "HEAD";
  const Handler& h = srv_.opts.handler;

  auto call = [&h, &w, &req, this]() {
    try {
      h(w, req);
    } catch (const std::exception& e) {
      Logf("http: handler of %s %s failed: %s", req.method(), req.path(), e.what());
      w.Abort();
    }
  };

  // A quick handler runs here; the body, if any, is already read.
  if (h.isQuick(req)) {
    call();
    if (req.bodyRefused()) closeAfter_ = true;
    co_await finish(w);
    co_return;
  }

  WorkerExchange ex(*this);
  w.attach(&ex);
  Op done;
  done.kind = Op::Done;
  // The last thing the job does is hand over done: after that, this frame may be gone.
  srv_.workers->post([call, self = shared_from_this(), &done]() {
    call();
    submitAndWait(*self, done).IgnoreError();
  });
  for (;;) {
    Op* op = nullptr;
    {
      std::lock_guard lock(opsMu_);
      if (!ops_.empty()) {
        op = ops_.front();
        ops_.pop_front();
      }
    }
    if (op == nullptr) {
      // A submit between the check above and this wait is not lost: its wake-up is posted to
      // this strand and so runs after the wait has begun.
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(kTuple);
      continue;
    }
    if (op->kind == Op::Done) {
      // The worker is let go before the reply is written, so a client slow to read it holds only
      // this task.
      if (req.bodyRefused()) closeAfter_ = true;
      op->result.set_value(std::string());
      co_await finish(w);
      co_return;
    }
    op->result.set_value(co_await perform(*op));
  }
}

asio::awaitable<Result<std::string>> Conn::perform(Op& op) {
  switch (op.kind) {
    case Op::SendHead: {
      Error e = co_await sendHead(op.status, *op.headers);
      if (e) co_return Fail(e);
      co_return std::string();
    }
    case Op::SendChunk: {
      Error e = co_await sendChunk(op.data);
      if (e) co_return Fail(e);
      co_return std::string();
    }
    case Op::Done:
      break;
  }
  co_return std::string();
}

// The status line and header block of a reply. The framing fields are the server's own; a
// field whose name or value holds a line break is dropped, so no value can add fields.
std::string Conn::headText(int status, const Headers& headers, std::string_view framing) const {
  std::string out = "HTTP/1.1 " + StatusText(status) + "\r\n";
  for (const auto& [name, value] : headers.all()) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    auto breaks = [](std::string_view t, bool colon) {
      for (char c : t) {
        if (c == '\r' || c == '\n' || (colon && c == ':')) return true;
      }
      return false;
    };
    if (breaks(name, true) || breaks(value, false)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += framing;
  if (!keepAlive()) {
    out += "Connection: close\r\n";
  } else if (parser_->get().version() < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

asio::awaitable<Error> Conn::sendHead(int status, const Headers& headers) {
  // An unread body cannot be drained once the reply has started, so the connection ends.
  if (!parser_->is_done()) closeAfter_ = true;
  std::string head = headText(status, headers, "Transfer-Encoding: chunked\r\n");
  stream_.expires_at(writeDeadline_);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head), kTuple);
  streamed_ = true;
  if (ec) {
    writeFailed_ = true;
    co_return Errorf("write: %s", ec.message());
  }
  co_return Error();
}

asio::awaitable<Error> Conn::sendChunk(std::string_view data) {
  if (writeFailed_) co_return Error::New("write: connection closed");
  if (head_) co_return Error();
  stream_.expires_at(writeDeadline_);
  auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(data)), kTuple);
  if (ec) {
    writeFailed_ = true;
    co_return Errorf("write: %s", ec == beast::error::timeout ? "i/o timeout" : ec.message());
  }
  co_return Error();
}

asio::awaitable<void> Conn::finish(Response& w) {
  if (w.aborted()) {
    writeFailed_ = true;  // ends the connection without a finished reply
    co_return;
  }
  if (streamed_) {
    if (!writeFailed_ && !head_) {
      stream_.expires_at(writeDeadline_);
      auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk_last(), kTuple);
      if (ec) writeFailed_ = true;
    }
    co_return;
  }
  int status = w.status();
  bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
  std::string body = w.takeBody();
  std::string head =
      headText(status, w.header(),
               bodyless ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n");
  std::array<asio::const_buffer, 2> bufs = {
      asio::buffer(head), head_ || bodyless ? asio::const_buffer() : asio::buffer(body)};
  stream_.expires_at(writeDeadline_);
  auto [ec, n] = co_await asio::async_write(stream_, bufs, kTuple);
  if (ec) writeFailed_ = true;
}

asio::awaitable<void> Conn::replyError(std::string_view statusLine) {
  std::string reply = "HTTP/1.1 " + std::string(statusLine) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                      std::string(statusLine);
  stream_.expires_after(std::chrono::seconds(5));
  co_await asio::async_write(stream_, asio::buffer(reply), kTuple);
  closeAfter_ = true;
  co_await lingerClose();
}

// Ends the connection so that a reply just sent reaches the client even when it has not sent
// everything yet: closing with unread input would reset the connection and lose the reply.
asio::awaitable<void> Conn::lingerClose() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec || writeFailed_) co_return;
  stream_.expires_after(std::chrono::milliseconds(500));
  std::array<char, 4096> scratch;
  for (int i = 0; i < 256; i++) {
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
  }
}

asio::awaitable<void> ServerCore::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  while (!closing) {
    asio::io_context& home = *iocs[next++ % iocs.size()];
    auto [ec, sock] = co_await acceptor->async_accept(home, kTuple);
    if (closing || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of file descriptors (or another passing failure): wait a moment and go on, so the
      // server recovers once connections close. Said once for each run of failures.
      if (backoff == std::chrono::milliseconds(5)) {
        Logf("http: could not accept a connection: %s; trying again", ec.message());
      }
      asio::steady_timer t(acceptContext(), backoff);
      co_await t.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(*this, std::move(sock));
    if (!enlist(conn.get())) continue;
    asio::co_spawn(
        conn->executor(), [conn]() { return conn->run(); }, asio::detached);
  }
}

bool ServerCore::enlist(Conn* c) {
  std::vector<std::shared_ptr<Conn>> shed;  // closed after the lock, see Shutdown
  {
    std::lock_guard lock(mu);
    if (closing) return false;
    int& mine = perClient[c->client()];
    // Makes room under one bound by shedding the connection of that client (or any) that has waited
    // longest for its next request.
    auto makeRoom = [&](bool sameClient) {
      Conn* victim = nullptr;
      for (Conn* o : conns) {
        if (!o->waiting() || (sameClient && o->client() != c->client())) continue;
        if (victim == nullptr || o->waitingSince() < victim->waitingSince()) victim = o;
      }
      if (victim == nullptr) return false;
      auto p = victim->weak_from_this().lock();
      if (!p) return false;
      victim->markShed();
      counted--;
      if (--perClient[victim->client()] <= 0 && victim->client() != c->client()) {
        perClient.erase(victim->client());
      }
      shed.push_back(std::move(p));
      return true;
    };
    bool room = true;
    if (opts.maxConnectionsPerClient > 0 && mine >= opts.maxConnectionsPerClient) {
      room = makeRoom(true);
    }
    if (room && connLimit > 0 && counted >= connLimit) room = makeRoom(false);
    if (!room) {
      if (mine <= 0) perClient.erase(c->client());
      return false;
    }
    conns.insert(c);
    counted++;
    perClient[c->client()]++;
  }
  for (auto& o : shed) o->closeIfIdle();
  return true;
}

}  // namespace

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

HttpServer::HttpServer(ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

HttpServer::~HttpServer() {
  if (!impl_) return;
  impl_->closing = true;
  impl_->stopContexts();
  bool clean;
  {
    std::lock_guard lock(impl_->mu);
    clean = impl_->clean;
  }
  if (impl_->workers) {
    if (clean) {
      impl_->workers->stop();
    } else {
      // A handler outlived the shutdown and may wait forever on its stopped connection; the
      // process is ending, so its threads and the state they use are left to it.
      impl_->workers->stop(true);
      (void)impl_.release();
    }
  }
}

Error HttpServer::Listen() {
  RaiseOpenFileLimit();
  const std::string& addr = impl_->opts.addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp %s: missing port in address", addr);
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(impl_->acceptContext());
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return Errorf("listen tcp %s: lookup %s: %s", addr, host,
                    ec ? ec.message() : std::string("no such host"));
    }
    ep = results.begin()->endpoint();
  }
  unsigned long portNum = 0;
  try {
    portNum = std::stoul(port);
  } catch (...) {
    portNum = 65536;
  }
  if (portNum > 65535) return Errorf("listen tcp %s: unknown port", addr);
  ep.port(static_cast<unsigned short>(portNum));

  auto open = [&](const tcp::endpoint& e) -> Error {
    impl_->acceptor.emplace(impl_->acceptContext());
    auto& a = *impl_->acceptor;
    a.open(e.protocol(), ec);
    if (ec) return Errorf("listen tcp %s: socket: %s", addr, ec.message());
    if (e.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(e, ec);
    if (ec) return Errorf("listen tcp %s: bind: %s", addr, ec.message());
    a.listen(tcp::socket::max_listen_connections, ec);
    if (ec) return Errorf("listen tcp %s: listen: %s", addr, ec.message());
    return {};
  };
  Error err = open(ep);
  if (err && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    err = open(tcp::endpoint(tcp::v4(), ep.port()));
  }
  if (err) impl_->acceptor.reset();
  return err;
}

std::string HttpServer::Addr() const {
  if (!impl_->acceptor) return "";
  beast::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? "" : endpointText(ep);
}

Error HttpServer::Serve() {
  if (!impl_->acceptor) {
    if (Error e = Listen()) return e;
  }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  int workers =
      impl_->opts.workers > 0 ? impl_->opts.workers : static_cast<int>(std::max(16u, 4 * cores));
  // Each connection takes a descriptor; a few are kept for the notebooks' files.
  impl_->connLimit = impl_->opts.maxConnections;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    rlim_t room = lim.rlim_cur > 128 ? lim.rlim_cur - 64 : lim.rlim_cur / 2;
    if (impl_->connLimit <= 0 || static_cast<rlim_t>(impl_->connLimit) > room) {
      impl_->connLimit = static_cast<int>(std::min<rlim_t>(room, 1 << 30));
    }
  }
  std::unique_lock lock(impl_->mu);
  if (impl_->stopped) return ErrServerClosed;
  // The threads start under the lock and serving is published with them, so a Shutdown from another
  // thread sees either no server at all or every thread it has to stop.
  impl_->serving = true;
  impl_->workers = std::make_unique<WorkerPool>(workers);
  asio::co_spawn(impl_->acceptContext(), impl_->acceptLoop(), asio::detached);
  for (auto& c : impl_->iocs) {
    impl_->ioThreads.emplace_back([ctx = c.get()] {
      // A failure inside one operation must not end the thread and every connection on it.
      while (true) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          Logf("http: %s", e.what());
        }
      }
    });
  }
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
  return ErrServerClosed;
}

Error HttpServer::Shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  auto deadline = Clock::now() + limit;
  bool serving;
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
    s.stopped = true;
    serving = s.serving;
  }
  s.cv.notify_all();
  if (!serving) return {};
  asio::post(s.acceptContext(), [&s] {
    beast::error_code ignored;
    if (s.acceptor) s.acceptor->close(ignored);
  });
  // Idle connections close now; busy ones close after their reply, since closing is set. The
  // connections are taken out of the set under the lock and closed after it, since dropping the
  // last reference to one destroys it, and its destructor takes the lock.
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(s.mu);
    live.reserve(s.conns.size());
    for (Conn* c : s.conns) {
      // A connection whose last reference is gone is in its destructor, waiting for the lock.
      if (auto p = c->weak_from_this().lock()) live.push_back(std::move(p));
    }
  }
  for (auto& c : live) c->closeIfIdle();
  live.clear();
  std::unique_lock lock(s.mu);
  bool done = s.cv.wait_until(lock, deadline, [&] { return s.conns.empty(); });
  if (!done) {
    s.clean = false;
    return ErrShutdownTimeout;
  }
  lock.unlock();
  s.stopContexts();
  return {};
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace tarn::platform
