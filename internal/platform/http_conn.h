// One HTTP connection on Beast, shared by the two files that hold its steps: http_conn.cpp (the
// coroutine that reads requests and hands them to the handler) and http_conn_io.cpp (reading
// bodies, writing replies, closing). Only those two include it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "internal/platform/http.h"
#include "internal/platform/http_core.h"
#include "internal/platform/http_exchange.h"
#include "internal/platform/http_metrics.h"

namespace tarn::platform::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What one read of a request header asks for: small, so a connection holds little memory.
constexpr size_t kReadStep = 4096;
// An exchange of this many bytes in and out, after which the allocator's free pages go back.
constexpr uint64_t kLargeExchange = 64 << 10;
// What one read of a streamed body asks for.
constexpr size_t kStreamStep = 64 << 10;
// A reply's head; Beast's serializer writes it out as text (headBytes).
using Reply = bhttp::response<bhttp::empty_body>;

// A connection: its socket, its buffer and parsers, and the state of the request in progress.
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
      if (self->idle()) self->stream_.close();
    });
  }
  void cut() override {
    asio::post(stream_.get_executor(), [self = self()] { self->stream_.close(); });
  }
  void endFeed() override {
    asio::post(stream_.get_executor(), [self = self()] {
      if (self->feed_) self->feed_->EndAfter("");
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
  asio::awaitable<void> serveFeed(Response& w);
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
  // Whether a reply's head may say the connection stays open.
  bool keepAlive() const {
    return active().keep_alive() && !closeAfter_ && !srv_.closing && active().is_done();
  }
  // Whether the connection serves another request after this one: what its reply's head said.
  bool staysOpen() const {
    return active().keep_alive() && !closeAfter_ && !writeFailed_ && active().is_done();
  }
  void fillHead(Reply& res, int status, const Headers& headers) const;
  void setConnection(Reply& res);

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
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // A Stream route's body goes straight into the handler's buffer.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> streamParser_;
  unsigned version_ = 11;  // of the request in progress
  bool streamStarted_ = false;
  // A streamed body's rate, counted in the time spent waiting for its bytes (not the time the
  // handler takes between reads): what is left of the window being counted, and the bytes still
  // owed in it.
  Clock::duration windowLeft_{};
  uint64_t windowOwed_ = 0;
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
  // The feed of the held reply being served, if any.
  std::shared_ptr<Feed> feed_;
};

}  // namespace tarn::platform::detail
