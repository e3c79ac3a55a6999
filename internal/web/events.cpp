// GET /api/events: the signed-in person's stream of their notebook's changes, as Server-Sent
// Events. Each change is one message with its number as the event's id and
// {"seq","kind","id","updated"} as its data, never any text of a page. A stream that comes back
// with Last-Event-ID (or ?after=) gets what it missed from the notebook's window, or a "reload"
// event when the window no longer reaches back that far; a new one starts with a "hello" event
// whose id is where it begins.
//
// The stream ends when the session or token it was opened with ends (within Streams::kTick),
// when the notebook closes (the client comes back and opens it again) and at shutdown.
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/web/internal.h"
#include "internal/web/server.h"
#include "internal/web/sessions.h"
#include "internal/web/tokens.h"

namespace tarn::web {

using platform::Request;
using platform::Response;

namespace {

// What a stream may have queued for a reader that does not keep up before it is cut off: some
// thousands of events, more than a big import makes before its client catches up or reloads.
constexpr size_t kQueueBytes = 512 << 10;

// The event's message as the stream sends it.
std::string frame(const store::Event& e) {
  std::string out = "id: " + std::to_string(e.Seq) + "\n";
  if (e.Kind == "reload") return out + "event: reload\ndata: {}\n\n";
  return out + "data: " + store::EventJSON(e) + "\n\n";
}

// The number a returning stream follows on from: Last-Event-ID, else ?after=. A value that is
// no number cannot be followed on from, which earns a reload.
std::optional<uint64_t> resumeFrom(const Request& r) {
  std::string text(r.Header("Last-Event-ID"));
  if (text.empty()) text = r.Query("after");
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

}  // namespace

void Server::events(Response& w, Request& r, const Principal& p) {
  auto stream = std::make_shared<Streams::Stream>();
  stream->person = p.Sub;
  std::weak_ptr<Kept> kept = p.kept;
  if (p.ViaToken) {
    std::string token(platform::TrimSpace(r.Header("Authorization").substr(7)));
    stream->inForce = [this, kept, sub = p.Sub, token] {
      auto k = kept.lock();
      if (!k) return false;
      int64_t now = platform::UnixSeconds(platform::Now());
      return CheckToken(cfg_->Get(), *k, sub, token, now).has_value();
    };
  } else {
    stream->inForce = [kept, epoch = p.Who.Epoch, tag = p.SessionTag, exp = p.SessionExp] {
      auto k = kept.lock();
      if (!k || platform::UnixSeconds(platform::Now()) >= exp) return false;
      auto in = SessionInForce(*k, epoch, tag);
      return in && *in;
    };
  }
  auto feed = std::make_shared<platform::Feed>(kQueueBytes);
  stream->feed = feed;
  if (!streams_.Add(stream)) return fail(w, 503, "the server has too many open event streams");

  w.header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  // nginx passes the stream on as it comes instead of buffering it.
  w.header().Set("X-Accel-Buffering", "no");
  store::EventLog& log = p.st->Events();
  std::optional<uint64_t> after = resumeFrom(r);
  if (!after) {
    // Anything after this number reaches the stream, even what comes before it listens.
    after = log.Last();
    feed->Push("retry: 2000\nid: " + std::to_string(*after) + "\nevent: hello\ndata: {}\n\n");
  } else {
    feed->Push("retry: 2000\n\n");
  }
  std::weak_ptr<platform::Feed> weakFeed = feed;
  uint64_t key = log.Listen(
      [weakFeed, stream](const store::Event& e) {
        if (auto f = weakFeed.lock()) {
          f->Push(frame(e));
          stream->justSent();
        }
      },
      after);
  std::weak_ptr<store::Store> st = p.st;
  feed->OnDone([this, st, key, stream] {
    if (auto s = st.lock()) s->Events().Unlisten(key);
    streams_.Remove(stream.get());
  });
  w.Hold(feed);
}

void Server::registerEvents(platform::Router& r) {
  r.Handle("GET /api/events",
           api([this](Response& w, Request& req, const Principal& p) { events(w, req, p); }));
}

}  // namespace tarn::web
