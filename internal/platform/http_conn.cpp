// One HTTP connection: the coroutine that reads its requests and hands each to the handler.
//
// Each connection is a coroutine on its own strand of a small I/O pool, so an idle keep-alive
// connection costs a socket and a coroutine frame, never a thread. The coroutine reads the
// request's header and its whole body under the connection's deadlines, then hands the request to
// the bounded worker pool (the handler may block); while the handler runs, the coroutine waits for
// its steps (send the head, send a chunk, read body bytes, done) and does the writing and reading
// itself. Quick routes (health check, static files) run on the I/O thread without the hop. Stream
// routes get their body in the handler's own buffer as it arrives, read by this coroutine when
// the handler asks (so the client waits while the handler writes what it got).
#include "internal/platform/http_conn.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>

#include "internal/platform/http_framing.h"
#include "internal/platform/log.h"

namespace tarn::platform::detail {

// Waits for the first bytes of the next request; false when the connection should end.
asio::awaitable<bool> Conn::waitForRequest(bool first) {
  setIdle(true);
  if (srv_.closing) {
    // A stop waiting for every connection to be idle learns of this one (under the lock, so the
    // news cannot fall between its look and its wait).
    { std::lock_guard lock(srv_.mu); }
    srv_.cv.notify_all();
  }
  // While the server stops, a connection already open is still answered (each reply then closes
  // it), until Shutdown closes it as idle.
  if (shed()) co_return false;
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
    setIdle(false);
    version_ = parser_->get().version();
    readDeadline_ = start + srv_.opts.readTimeout;
    writeDeadline_ = Clock::now() + srv_.opts.writeTimeout;
    streamed_ = writeFailed_ = closeAfter_ = continued_ = false;
    owed_.reset();
    co_await exchange();
    if (bodyIn_ + bytesOut_ >= kLargeExchange) srv_.returnFreedMemorySoon();
    if (!staysOpen()) {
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

// g++ 12 takes Asio's coroutine frame, allocated by aligned_alloc and freed by the frame's own
// operator delete (which calls free), for a mismatched pair once this coroutine inlines the frame's
// allocation: a false report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
    ServerCore* srv = nullptr;
    std::string key;
    void release() {
      if (srv != nullptr) srv->releaseStreamSlot(key);
      srv = nullptr;
    }
    ~Slot() { release(); }
  } slot;
  if (streamed) {
    std::string key = h.streamKey ? h.streamKey(req) : std::string();
    // Keys of the site and addresses cannot meet: an address has no key's prefix.
    key = key.empty() ? "address " + client_ : "key " + key;
    if (!srv_.takeStreamSlot(key)) {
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
    slot.srv = &srv_;
    slot.key = std::move(key);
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
    // The connection answers Done with no error; the wait only keeps the job until it is taken.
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
      if (w.held() && !w.aborted()) {
        // Not observed: a held reply lasts as long as its reader stays, which is no latency.
        co_await serveFeed(w);
        co_return;
      }
      co_await finish(w);
      observe(req, w);
      co_return;
    }
    op->result.set_value(co_await perform(*op));
  }
}
#pragma GCC diagnostic pop

// Serves a held reply: its head, then what its feed is given, as it comes, until the feed ends,
// the client goes or a write passes its deadline; then the connection closes. The coroutine
// waits on the connection's timer between pieces, so the feed holds no thread. A second
// coroutine reads the socket meanwhile: a client that closes (or sends anything, which a reader
// of such a reply never does) ends the feed at once, not at the next write.
asio::awaitable<void> Conn::serveFeed(Response& w) {
  std::shared_ptr<Feed> feed = w.held();
  closeAfter_ = true;
  setFeeding(true);
  writeDeadline_ = Clock::now() + srv_.opts.writeTimeout;
  Error sent = co_await sendHead(w.status(), w.header(), std::nullopt);
  if (!sent && !head_ && srv_.closing) {
    // The stop began while the head was on its way, before this feed could be told to end: the
    // reply still ends properly, so its client knows it finished rather than broke off.
    stream_.expires_after(std::chrono::seconds(5));
    co_await asio::async_write(stream_, bhttp::make_chunk_last(), kTuple);
  } else if (!sent && !head_) {
    feed->attach([weak = std::weak_ptr<Conn>(self())] {
      if (auto c = weak.lock()) {
        asio::post(c->executor(), [c] {
          // An ended feed closes the connection whatever it is doing, a write to a slow
          // reader included.
          beast::error_code ignored;
          if (c->stream_.socket().is_open() && c->feed_ && c->feed_->ended()) {
            c->stream_.socket().close(ignored);
          }
          c->wake_.cancel();
        });
      }
    });
    feed_ = feed;
    asio::co_spawn(
        executor(),
        [self = self(), feed]() -> asio::awaitable<void> {
          std::array<char, 64> scratch;
          co_await self->stream_.socket().async_read_some(asio::buffer(scratch), kTuple);
          feed->End();
        },
        asio::detached);
    while (!feed->ended()) {
      std::string data = feed->take();
      if (data.empty()) {
        if (feed->closing()) break;
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(kTuple);
        continue;
      }
      writeDeadline_ = Clock::now() + srv_.opts.writeTimeout;
      if (co_await sendChunk(data)) break;
    }
    // A feed ended after its last piece finishes the reply properly.
    if (!writeFailed_ && feed->closing() && !feed->ended()) {
      stream_.expires_after(std::chrono::seconds(5));
      co_await asio::async_write(stream_, bhttp::make_chunk_last(), kTuple);
    }
  }
  // The reply ends with the connection: no lingering for more requests.
  writeFailed_ = true;
  beast::error_code ignored;
  stream_.socket().close(ignored);
  feed_.reset();
  setFeeding(false);
  feed->finish();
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
