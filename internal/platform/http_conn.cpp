// One HTTP connection on Beast: the one translation unit of the system that includes it.
//
// Each connection is a coroutine on its own strand of a small I/O pool, so an idle keep-alive
// connection costs a socket and a coroutine frame, never a thread. The coroutine reads the
// request's header and its whole body under the connection's deadlines, then hands the request to
// the bounded worker pool (the handler may block); while the handler runs, the coroutine waits for
// its steps (send the head, send a chunk, read body bytes, done) and does the writing and reading
// itself. Quick routes (health check, static files) run on the I/O thread without the hop. Stream
// routes get their body in the handler's own buffer as it arrives, read by this coroutine when
// the handler asks (so the client waits while the handler writes what it got).
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <tuple>

#include "internal/platform/format.h"
#include "internal/platform/http.h"
#include "internal/platform/http_core.h"
#include "internal/platform/http_exchange.h"
#include "internal/platform/http_metrics.h"
#include "internal/platform/http_parse.h"
#include "internal/platform/log.h"

namespace tarn::platform::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What one read of a request header asks for: small, so a connection holds little memory.
constexpr size_t kReadStep = 4096;
// What one read of a streamed body asks for.
constexpr size_t kStreamStep = 64 << 10;
// A reply's head; Beast's serializer writes it out as text (headBytes).
using Reply = bhttp::response<bhttp::empty_body>;

// The status line and fields of res as Beast's serializer writes them. The head is taken as bytes
// and sent with the body in one plain write: Beast's own composed write would compile once more for
// every kind of body and buffer, for nothing the plain write does not do.
std::string headBytes(Reply& res) {
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  sr.split(true);
  std::string out;
  beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// Finds the end of a request's header block as bytes arrive, before Beast parses it. Beast's
// parser cannot hold a single line of 64 KiB or more (it throws from deep inside a read), so such
// a line is refused here as too large, and it would take obsolete line folding as a continued
// value, which a server must refuse rather than guess at.
class HeaderScanner {
 public:
  // Looks at the bytes so far (each call with the same bytes and more): need_more until the
  // block ends; then success, header_limit past the limits, or bad_field for folded lines.
  beast::error_code feed(std::string_view data, size_t maxHeaderBytes) {
    constexpr size_t kMaxLine = 65000;
    for (size_t i = scanned_; i < data.size(); i++) {
      if (data[i] != '\n') continue;
      if (i - lineStart_ > kMaxLine) return bhttp::error::header_limit;
      // An empty line (CRLF or LF alone) ends the header.
      if (i == lineStart_ || (i == lineStart_ + 1 && data[lineStart_] == '\r')) {
        if (i + 1 > maxHeaderBytes) return bhttp::error::header_limit;
        for (size_t at = data.find('\n'); at < i; at = data.find('\n', at + 1)) {
          if (data[at + 1] == ' ' || data[at + 1] == '\t') return bhttp::error::bad_field;
        }
        return {};
      }
      lineStart_ = i + 1;
    }
    scanned_ = data.size();
    if (scanned_ - lineStart_ > kMaxLine || scanned_ > maxHeaderBytes) {
      return bhttp::error::header_limit;
    }
    return bhttp::error::need_more;
  }

 private:
  size_t scanned_ = 0, lineStart_ = 0;
};

bool framingIsBad(const bhttp::request<bhttp::string_body>& msg, int& status);

// Checks a parsed request head and takes its target in origin form (the absolute form, as sent
// to proxies, names the same resource by its path); returns the status to refuse it with, or 0.
int checkHead(const bhttp::request<bhttp::string_body>& msg, std::string& target) {
  target = std::string(msg.target());
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string::npos ? "/" : target.substr(slash);
      break;
    }
  }
  if (target.empty() || target[0] != '/') return 400;
  if (msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end()) return 400;
  if (int status = 0; framingIsBad(msg, status)) return status;
  return 0;
}

// The status for a Beast error while reading a request's head: 431 past the limits, 400 for a
// malformed head, 0 when the connection just ends (closed, cut short, timed out).
int headErrorStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == asio::error::no_buffer_space) return 503;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
      ec != bhttp::error::need_more) {
    return 400;
  }
  return 0;
}

class Conn final : public ConnBase {
 public:
  Conn(ServerCore& srv, tcp::socket s)
      : srv_(srv),
        stream_(std::move(s)),
        wake_(stream_.get_executor()),
        // A hand-over from the worker wakes the coroutine on its own strand.
        ops_([this] {
          asio::post(stream_.get_executor(), [self = self()] { self->wake_.cancel(); });
        }) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = EndpointText(ep);
      client_ = ep.address().to_string();
    }
  }

  ~Conn() override {
    if (srv_.opts.metrics && counted_) srv_.opts.metrics->Closed();
    srv_.held -= held_;
    srv_.retire(this);
  }

  void closeIfIdle() override {
    asio::post(stream_.get_executor(), [self = self()] {
      if (self->idle_) self->stream_.close();
    });
  }

  bool counted_ = false;  // counted as open in the metrics
  std::shared_ptr<Conn> self() { return std::static_pointer_cast<Conn>(shared_from_this()); }

  // The connection's strand.
  auto executor() { return stream_.get_executor(); }

  asio::awaitable<void> run();

 private:
  asio::awaitable<void> serveRequests();
  asio::awaitable<bool> waitForRequest(bool first);
  asio::awaitable<beast::error_code> readHeaderBlock();
  asio::awaitable<void> exchange();
  asio::awaitable<Error> perform(Op& op);
  asio::awaitable<Error> readInto(Op& op);
  asio::awaitable<Error> sendHead(int status, const Headers& headers,
                                  std::optional<uint64_t> length);
  asio::awaitable<Error> sendChunk(std::string_view data);
  asio::awaitable<void> finish(Response& w);
  asio::awaitable<void> replyError(int status);
  asio::awaitable<void> lingerClose();
  asio::awaitable<bool> readWholeBody();
  asio::awaitable<bool> sendContinue();
  asio::awaitable<Result<size_t>> readBodySome(std::span<char> into, size_t limit);
  bool account();
  // Counts the finished exchange in the server's metrics, when it keeps them.
  void observe(const Request& req, const Response& w) {
    Metrics* m = srv_.opts.metrics.get();
    if (m == nullptr) return;
    // The head as sent: "METHOD target HTTP/1.1\r\n", "Name: value\r\n" each, "\r\n".
    uint64_t in = req.method().size() + 1 + req.target().size() + 11 + 2 + bodyIn_;
    for (const auto& [k, v] : req.headers().all()) in += k.size() + v.size() + 4;
    m->Observe(req.route(), w.status(),
               std::chrono::duration<double>(Clock::now() - requestStart_).count(), in, bytesOut_);
  }
  // The parser in use: the one of a streamed body once it has taken over.
  const bhttp::basic_parser<true>& active() const {
    if (streamParser_) return *streamParser_;
    return *parser_;
  }
  bool keepAlive() const {
    return active().keep_alive() && !closeAfter_ && !srv_.closing && active().is_done();
  }
  void fillHead(Reply& res, int status, const Headers& headers) const;
  void setConnection(Reply& res) const;

  ServerCore& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  asio::steady_timer wake_;
  std::string remote_;
  size_t held_ = 0;  // this connection's part of srv.held
  Clock::time_point requestStart_;
  uint64_t bodyIn_ = 0, bytesOut_ = 0;  // of the request in progress
  OpQueue ops_;
  // The rest belongs to the coroutine's strand.
  bool idle_ = true;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // A Stream route's body goes straight into the handler's buffer.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> streamParser_;
  unsigned version_ = 11;  // of the request in progress
  bool streamStarted_ = false;
  Clock::time_point streamDeadline_;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  bool head_ = false;
  bool streamed_ = false;
  // A streamed reply with a Content-Length: the bytes it still owes.
  std::optional<uint64_t> owed_;
  bool writeFailed_ = false;
  bool closeAfter_ = false;
  bool continued_ = false;
  bool wantsContinue_ = false;
  bool bodyTooLarge_ = false;
};

// Waits for the first bytes of the next request; false when the connection should end.
asio::awaitable<bool> Conn::waitForRequest(bool first) {
  idle_ = true;
  if (srv_.closing || shed()) co_return false;
  if (buf_.size() == 0) {
    // What the last request grew the buffer to is given back while the connection waits.
    buf_.shrink_to_fit();
    streamParser_.reset();
    parser_.reset();
    (void)account();
    setWaiting(true);
    stream_.expires_after(first ? srv_.opts.readHeaderTimeout : srv_.opts.idleTimeout);
    auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(kReadStep), kTuple);
    setWaiting(false);
    if (ec) co_return false;
    buf_.commit(n);
  }
  setWaiting(false);
  co_return true;
}

// Brings this connection's part of the held bytes up to date; false when the server as a whole
// holds more than it may.
bool Conn::account() {
  size_t now = buf_.capacity() + (parser_ && !streamParser_ ? parser_->get().body().capacity() : 0);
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
    // The whole header has its deadline from the start of the request (from the accept for the
    // first one, so a client that connects and then trickles is cut off as well).
    Clock::time_point start = first ? accepted : Clock::now();
    requestStart_ = Clock::now();
    bodyIn_ = bytesOut_ = 0;
    streamParser_.reset();
    streamStarted_ = false;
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
      if (int status = headErrorStatus(ec)) co_await replyError(status);
      break;
    }
    idle_ = false;
    version_ = parser_->get().version();
    readDeadline_ = start + srv_.opts.readTimeout;
    writeDeadline_ = Clock::now() + srv_.opts.writeTimeout;
    streamed_ = writeFailed_ = closeAfter_ = continued_ = false;
    owed_.reset();
    co_await exchange();
    if (!keepAlive() || writeFailed_) {
      co_await lingerClose();
      break;
    }
  }
}

// Reads until the buffer holds the whole request header, within the header limit. The parser cannot
// hold a single line of 64 KiB or more (it throws from deep inside a read), so such a line is
// refused here as too large.
asio::awaitable<beast::error_code> Conn::readHeaderBlock() {
  HeaderScanner scan;
  while (true) {
    std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (beast::error_code ec = scan.feed(data, srv_.opts.maxHeaderBytes);
        ec != bhttp::error::need_more) {
      co_return ec;
    }
    size_t scanned = data.size();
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
bool framingIsBad(const bhttp::request<bhttp::string_body>& msg, int& status) {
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
    status = 400;
    return true;
  }
  if (codings.empty()) return false;
  int chunked = 0;
  for (std::string_view c : codings) chunked += beast::iequals(c, "chunked");
  if (!beast::iequals(codings.back(), "chunked") || chunked != 1) {
    status = 400;
    return true;
  }
  if (codings.size() > 1) {
    status = 501;  // a coding under chunked that the server cannot undo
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
  if (!co_await sendContinue()) co_return false;
  parser_->body_limit(limit);
  stream_.expires_at(readDeadline_);
  while (!parser_->is_done()) {
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buf_, *parser_, kTuple);
    if (ec == bhttp::error::body_limit) {
      bodyTooLarge_ = closeAfter_ = true;
      co_return true;
    }
    if (ec == beast::error::timeout) {
      co_await replyError(408);
      co_return false;
    }
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::partial_message) {
      co_await replyError(400);
      co_return false;
    }
    if (ec) {
      writeFailed_ = true;  // the client is gone
      co_return false;
    }
    if (!account()) {
      co_await replyError(503);
      co_return false;
    }
  }
  co_return true;
}

// Answers a client that waits for 100 Continue before sending its body; false when the write
// failed.
asio::awaitable<bool> Conn::sendContinue() {
  if (continued_ || !wantsContinue_) co_return true;
  continued_ = true;
  Reply cont{bhttp::status::continue_, 11};
  std::string head = headBytes(cont);
  stream_.expires_at(writeDeadline_);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head), kTuple);
  if (ec) {
    writeFailed_ = true;
    co_return false;
  }
  co_return true;
}

// Reads the next bytes of a streamed body into the handler's buffer. A body announced past the
// limit is refused before any of it is read (and before 100 Continue). Each read waits at most
// readTimeout, and the whole body gets readTimeout and a second per 64 KiB of its limit, so a
// trickling client cannot hold its worker for long.
asio::awaitable<Result<size_t>> Conn::readBodySome(std::span<char> into, size_t limit) {
  auto& p = *streamParser_;
  if (p.is_done()) co_return 0;
  auto cut = [this](std::string_view why) {
    closeAfter_ = true;
    return Fail(Error::Wrap(Format("request body cut off: %s", why), ErrBodyCut));
  };
  if (!streamStarted_) {
    streamStarted_ = true;
    auto length = p.content_length();
    if (length && *length > limit) {
      closeAfter_ = true;
      co_return Fail(ErrTooLarge);
    }
    if (!co_await sendContinue()) co_return cut("the client is gone");
    p.body_limit(limit);
    // Room for a good piece at each read (the header's reads left the buffer small).
    buf_.reserve(kStreamStep);
    streamDeadline_ =
        Clock::now() + srv_.opts.readTimeout + std::chrono::seconds(limit / (64 << 10));
  }
  while (true) {
    auto& body = p.get().body();
    body.data = into.data();
    body.size = into.size();
    stream_.expires_at(std::min(streamDeadline_, Clock::now() + srv_.opts.readTimeout));
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buf_, p, kTuple);
    size_t got = into.size() - body.size;
    body.data = nullptr;
    bodyIn_ += got;
    (void)account();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::body_limit) {
      closeAfter_ = true;
      co_return Fail(ErrTooLarge);
    }
    if (ec == beast::error::timeout) co_return cut("the client stopped sending");
    if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
      co_return cut("the connection ended before the body did");
    }
    if (ec) co_return cut(ec.message());
    if (got > 0 || p.is_done()) co_return got;
  }
}

asio::awaitable<void> Conn::exchange() {
  auto& msg = parser_->get();
  std::string target;
  if (int status = checkHead(msg, target)) {
    closeAfter_ = true;
    co_await replyError(status);
    co_return;
  }
  auto expect = msg.find(bhttp::field::expect);
  wantsContinue_ = expect != msg.end() && beast::iequals(expect->value(), "100-continue");
  Headers headers;
  for (const auto& f : msg) headers.Add(f.name_string(), f.value());
  Request req(std::string(msg.method_string()), std::move(target), std::move(headers));
  const Handler& h = srv_.opts.handler;
  bool streamed = !parser_->is_done() && h.streamsBody(req);
  // Gives the place back when the exchange ends, whichever way.
  struct Slot {
    std::atomic<int>* n = nullptr;
    void release() {
      if (n != nullptr) --*n;
      n = nullptr;
    }
    ~Slot() { release(); }
  } slot;
  if (streamed) {
    if (++srv_.streaming > std::max(1, srv_.workerCount / 2)) {
      --srv_.streaming;
      closeAfter_ = true;
      if (!h.busy) {
        co_await replyError(503);
        co_return;
      }
      // The site's own refusal, so its callers read it as they read its other errors; the body
      // is left unread and the connection closes after it.
      Response w;
      w.SetStatus(503);
      head_ = req.method() == "HEAD";
      try {
        h.busy(w, req);
      } catch (const std::exception& e) {
        Logf("http: busy reply of %s %s failed: %s", req.method(), req.path(), e.what());
        w.Abort();
      }
      co_await finish(w);
      observe(req, w);
      co_return;
    }
    slot.n = &srv_.streaming;
    streamParser_.emplace(std::move(*parser_));
  } else {
    if (!co_await readWholeBody()) {
      closeAfter_ = true;
      co_return;
    }
    bodyIn_ = msg.body().size();
    if (!bodyTooLarge_) req.setBody(std::move(msg.body()));
  }
  req.attach(remote_, bodyTooLarge_);
  (void)account();
  Response w;
  head_ = req.method() == "HEAD";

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
    observe(req, w);
    co_return;
  }

  WorkerExchange ex(ops_);
  w.attach(&ex);
  if (streamed) req.attachStream(&ex);
  Op done;
  done.kind = Op::Done;
  // The last thing the job does is hand over done: after that, this frame may be gone.
  srv_.workers->post([call, self = self(), &done]() {
    call();
    self->ops_.submitAndWait(done).IgnoreError();
  });
  for (;;) {
    Op* op = ops_.take();
    if (op == nullptr) {
      // A submit between the check above and this wait is not lost: its wake-up is posted to this
      // strand and so runs after the wait has begun.
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(kTuple);
      continue;
    }
    if (op->kind == Op::Done) {
      // The worker is let go before the reply is written, so a client slow to read it holds only
      // this task.
      if (req.bodyRefused()) closeAfter_ = true;
      op->result.set_value(Error());
      // The worker is free before the client can read the reply.
      slot.release();
      co_await finish(w);
      observe(req, w);
      co_return;
    }
    op->result.set_value(co_await perform(*op));
  }
}

// Reads the next bytes of a streamed body into the worker's buffer of op.
asio::awaitable<Error> Conn::readInto(Op& op) {
  if (!streamParser_) co_return Error::New("the body was read before the handler");
  Result<size_t> n = co_await readBodySome(op.into, op.limit);
  if (!n) co_return n.error();
  op.got = *n;
  co_return Error();
}

asio::awaitable<Error> Conn::perform(Op& op) {
  switch (op.kind) {
    case Op::SendHead:
      co_return co_await sendHead(op.status, *op.headers, op.length);
    case Op::SendChunk:
      co_return co_await sendChunk(op.data);
    case Op::ReadBody:
      co_return co_await readInto(op);
    case Op::Done:
      break;
  }
  co_return Error();
}

// The head of a reply: the status with our reason phrase and the handler's fields. The framing
// fields are the server's own; a field whose name or value holds a line break is dropped, so no
// value can add fields.
void Conn::fillHead(Reply& res, int status, const Headers& headers) const {
  res.version(11);
  res.result(static_cast<unsigned>(status));
  if (std::string_view reason = ReasonPhrase(status); !reason.empty()) res.reason(reason);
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
    res.insert(name, value);
  }
}

// Says, after the framing fields, whether the connection stays open.
void Conn::setConnection(Reply& res) const {
  if (!keepAlive()) {
    res.set(bhttp::field::connection, "close");
  } else if (version_ < 11) {
    res.set(bhttp::field::connection, "keep-alive");
  }
}

asio::awaitable<Error> Conn::sendHead(int status, const Headers& headers,
                                      std::optional<uint64_t> length) {
  // An unread body cannot be drained once the reply has started, so the connection ends.
  if (!active().is_done()) closeAfter_ = true;
  Reply res;
  fillHead(res, status, headers);
  if (length) {
    res.content_length(*length);
    owed_ = *length;
  } else {
    res.chunked(true);
  }
  setConnection(res);
  std::string head = headBytes(res);
  stream_.expires_at(writeDeadline_);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head), kTuple);
  bytesOut_ += n;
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
  beast::error_code ec;
  size_t n = 0;
  if (owed_) {
    if (data.size() > *owed_) co_return Error::New("write: more than the reply's length");
    std::tie(ec, n) = co_await asio::async_write(stream_, asio::buffer(data), kTuple);
    *owed_ -= n;
  } else {
    std::tie(ec, n) =
        co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(data)), kTuple);
  }
  bytesOut_ += n;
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
    // A reply shorter than its length cannot be finished: the client learns it from the close.
    if (owed_ && *owed_ > 0 && !head_) writeFailed_ = true;
    if (owed_) co_return;
    if (!writeFailed_ && !head_) {
      stream_.expires_at(writeDeadline_);
      auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk_last(), kTuple);
      if (ec) writeFailed_ = true;
    }
    co_return;
  }
  int status = w.status();
  bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
  std::string_view body = w.bodyView();
  Reply res;
  fillHead(res, status, w.header());
  // A HEAD reply has the length of the body it leaves out.
  if (!bodyless) res.content_length(body.size());
  setConnection(res);
  std::string head = headBytes(res);
  std::array<asio::const_buffer, 2> bufs = {
      asio::buffer(head), head_ || bodyless ? asio::const_buffer() : asio::buffer(body)};
  stream_.expires_at(writeDeadline_);
  auto [ec, n] = co_await asio::async_write(stream_, bufs, kTuple);
  bytesOut_ += n;
  if (ec) writeFailed_ = true;
}

// Answers a request the handler never sees, and ends the connection: the body runs to the close.
asio::awaitable<void> Conn::replyError(int status) {
  std::string text = StatusText(status);
  Reply res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  res.reason(ReasonPhrase(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  std::string head = headBytes(res);
  std::array<asio::const_buffer, 2> bufs = {asio::buffer(head), asio::buffer(text)};
  stream_.expires_after(std::chrono::seconds(5));
  co_await asio::async_write(stream_, bufs, kTuple);
  closeAfter_ = true;
  co_await lingerClose();
}

// Ends the connection so that a reply just sent reaches the client even when it has not sent
// everything yet: closing with unread input would reset the connection and lose the reply.
// A client still sending (an upload refused at its start, by its length) is read and dropped for
// a while, so that it gets to read the reply instead of a reset: up to 64 MiB in 5 s, and no
// longer than half a second without a byte.
asio::awaitable<void> Conn::lingerClose() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec || writeFailed_) co_return;
  constexpr size_t kMaxDrain = 64 << 20;
  auto end = Clock::now() + std::chrono::seconds(5);
  std::array<char, 64 << 10> scratch;
  for (size_t drained = 0; drained < kMaxDrain && Clock::now() < end;) {
    stream_.expires_at(std::min(end, Clock::now() + std::chrono::milliseconds(500)));
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    drained += n;
  }
}

}  // namespace

void StartConnection(ServerCore& srv, tcp::socket s) {
  auto conn = std::make_shared<Conn>(srv, std::move(s));
  if (!srv.enlist(conn.get())) return;
  if (srv.opts.metrics) {
    srv.opts.metrics->Opened();
    conn->counted_ = true;
  }
  asio::co_spawn(
      conn->executor(), [conn]() { return conn->run(); }, asio::detached);
}

}  // namespace tarn::platform::detail

namespace tarn::platform {

ParsedRequest ParseRequest(std::string_view bytes, const ServerOptions& opts) {
  namespace bhttp = boost::beast::http;
  using detail::headErrorStatus;
  ParsedRequest out;
  detail::HeaderScanner scan;
  boost::beast::error_code ec = scan.feed(bytes, opts.maxHeaderBytes);
  if (ec == bhttp::error::need_more) return out;
  if (ec) {
    out.refusal = headErrorStatus(ec);
    return out;
  }
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
  parser.body_limit(boost::none);
  // Feeds the parser the bytes it has not taken yet, as the socket would hand them over, until
  // it has what it is after.
  size_t used = 0;
  auto feed = [&](auto done) {
    while (!ec && !done() && used < bytes.size()) {
      size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (n == 0 && !ec) break;
    }
  };
  feed([&] { return parser.is_header_done(); });
  if (ec == bhttp::error::need_more || (!ec && !parser.is_header_done())) return out;
  if (ec) {
    out.refusal = headErrorStatus(ec);
    return out;
  }
  auto& msg = parser.get();
  std::string target;
  if (int status = detail::checkHead(msg, target)) {
    out.refusal = status;
    return out;
  }
  if (!parser.is_done()) {
    auto length = parser.content_length();
    if (length && *length > opts.maxBodyBytes) {
      out.bodyTooLarge = true;
    } else {
      parser.body_limit(opts.maxBodyBytes);
      feed([&] { return parser.is_done(); });
      if (ec == bhttp::error::body_limit) {
        out.bodyTooLarge = true;
      } else if (ec == bhttp::error::need_more || (!ec && !parser.is_done())) {
        return out;
      } else if (ec) {
        out.refusal = 400;
        return out;
      }
    }
  }
  Headers headers;
  for (const auto& f : msg) headers.Add(f.name_string(), f.value());
  out.complete = true;
  out.request.emplace(std::string(msg.method_string()), std::move(target), std::move(headers),
                      out.bodyTooLarge ? std::string() : std::move(msg.body()));
  out.request->attach("", out.bodyTooLarge);
  return out;
}

}  // namespace tarn::platform
