// The socket steps of a connection: reading a request's body (whole, or piece by piece for a
// streamed route), writing the reply's head and body, and closing so that the reply arrives.
#include <algorithm>
#include <array>
#include <boost/beast/core/buffers_to_string.hpp>
#include <tuple>

#include "internal/platform/format.h"
#include "internal/platform/http_conn.h"

namespace tarn::platform::detail {
namespace {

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

}  // namespace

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
// readTimeout, and after its first window the body must bring minBodyRate in each window of the
// time spent waiting for it, so a trickling client cannot hold its worker for long whatever the
// limit, while a handler slow to take the bytes costs the client nothing.
asio::awaitable<Result<size_t>> Conn::readBodySome(std::span<char> into, size_t limit) {
  auto& p = *streamParser_;
  if (p.is_done()) co_return 0;
  auto cut = [this](std::string_view why) {
    closeAfter_ = true;
    return Fail(Error::Wrap(Format("request body cut off: %s", why), ErrBodyCut));
  };
  const Clock::duration window = srv_.opts.bodyRateWindow;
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
    // The first window owes nothing.
    windowLeft_ = window;
    windowOwed_ = 0;
  }
  while (true) {
    auto& body = p.get().body();
    body.data = into.data();
    body.size = into.size();
    Clock::time_point start = Clock::now();
    // A window whose bytes are all in lets the wait run into the next one.
    Clock::time_point rateDue =
        start + windowLeft_ + (windowOwed_ > 0 ? Clock::duration() : window);
    Clock::time_point idleDue = start + srv_.opts.readTimeout;
    stream_.expires_at(std::min(rateDue, idleDue));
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
    if (ec == beast::error::timeout) {
      co_return cut(rateDue <= idleDue ? "the client sends too slowly"
                                       : "the client stopped sending");
    }
    if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
      co_return cut("the connection ended before the body did");
    }
    if (ec) co_return cut(ec.message());
    if (p.is_done()) co_return got;
    // The bytes came at the end of the wait: they pay for the window that ended then.
    Clock::duration waited = Clock::now() - start;
    uint64_t fresh = got;
    while (waited >= windowLeft_) {
      uint64_t paid = std::min(windowOwed_, fresh);
      windowOwed_ -= paid;
      fresh -= paid;
      if (windowOwed_ > 0) co_return cut("the client sends too slowly");
      waited -= windowLeft_;
      windowLeft_ = window;
      windowOwed_ = srv_.opts.minBodyRate *
                    std::chrono::duration_cast<std::chrono::milliseconds>(window).count() / 1000;
    }
    windowLeft_ -= waited;
    windowOwed_ -= std::min(windowOwed_, fresh);
    if (got > 0) co_return got;
  }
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

// Says, after the framing fields, whether the connection stays open, and holds the connection to
// it: a reply that said it stays open is followed by the next request even when the server begins
// to stop meanwhile, which is then answered (and closes it).
void Conn::setConnection(Reply& res) {
  if (!keepAlive()) {
    closeAfter_ = true;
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

}  // namespace tarn::platform::detail
