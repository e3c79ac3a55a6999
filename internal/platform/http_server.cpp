// The HTTP server's lifecycle on Asio: listening, the accept loop, the register of open connections
// with its bounds, and shutdown. Connections themselves are in http_conn.cpp.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

#include "internal/platform/cores.h"
#include "internal/platform/http.h"
#include "internal/platform/http_core.h"
#include "internal/platform/log.h"

namespace tarn::platform {

const Error ErrServerClosed = Error::Fixed("http: Server closed");
const Error ErrShutdownTimeout = Error::Fixed("shutdown timed out with requests still in progress");

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {

std::string EndpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

ServerCore::ServerCore(ServerOptions o) : opts(std::move(o)) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  int n = opts.ioThreads > 0 ? opts.ioThreads : static_cast<int>(std::clamp(cores / 2, 1u, 8u));
  for (int i = 0; i < n; i++) {
    iocs.push_back(std::make_unique<asio::io_context>(1));
    keep.push_back(asio::make_work_guard(*iocs.back()));
    // The reactor and timer services take descriptors of their own when first used; made now, they
    // cannot fail later when the process is out of descriptors.
    tcp::socket socketService(*iocs.back());
    asio::steady_timer timerService(*iocs.back());
  }
  returnTimer.emplace(acceptContext());
}

void ServerCore::stopContexts() {
  for (auto& c : iocs) c->stop();
  for (auto& t : ioThreads) t.join();
  ioThreads.clear();
}

asio::awaitable<void> ServerCore::acceptLoop() {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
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
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    StartConnection(*this, std::move(sock));
  }
}

void ServerCore::returnFreedMemorySoon() {
  lastLarge = Clock::now().time_since_epoch().count();
  if (returnArmed.exchange(true)) return;
  asio::post(acceptContext(), [this] { armReturn(Clock::now()); });
}

void ServerCore::armReturn(Clock::time_point since) {
  using std::chrono::seconds;
  returnTimer->expires_after(seconds(1));
  returnTimer->async_wait([this, since](const boost::system::error_code& ec) {
    if (ec) return;
    auto now = Clock::now();
    if (now - Clock::time_point(Clock::duration(lastLarge.load())) < seconds(1) &&
        now - since < seconds(5)) {
      return armReturn(since);
    }
    returnArmed = false;
    workers->post([] { ReturnFreedMemory(); });
  });
}

bool ServerCore::takeStreamSlot(const std::string& key) {
  int all = std::max(1, workerCount / 2);
  int each = opts.streamsPerKey > 0 ? opts.streamsPerKey : std::max(1, all / 4);
  std::lock_guard lock(slotsMu);
  auto at = streamsByKey.find(key);
  if (streaming >= all || (at != streamsByKey.end() && at->second >= each)) return false;
  streaming++;
  streamsByKey[key]++;
  return true;
}

void ServerCore::releaseStreamSlot(const std::string& key) {
  std::lock_guard lock(slotsMu);
  streaming--;
  if (auto at = streamsByKey.find(key); at != streamsByKey.end() && --at->second <= 0) {
    streamsByKey.erase(at);
  }
}

bool ServerCore::enlist(ConnBase* c) {
  std::vector<std::shared_ptr<ConnBase>> shed;  // closed after the lock, see Shutdown
  {
    std::lock_guard lock(mu);
    if (closing) return false;
    int& mine = perClient[c->client()];
    // Makes room under one bound by shedding the connection of that client (or any) that has waited
    // longest for its next request.
    auto makeRoom = [&](bool sameClient) {
      ConnBase* victim = nullptr;
      for (ConnBase* o : conns) {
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

void ServerCore::retire(ConnBase* c) {
  {
    std::lock_guard lock(mu);
    if (conns.erase(c) && !c->shed()) {
      counted--;
      if (--perClient[c->client()] <= 0) perClient.erase(c->client());
    }
  }
  cv.notify_all();
}

}  // namespace detail

struct HttpServer::Impl : detail::ServerCore {
  using ServerCore::ServerCore;
  // Read off the acceptor once it listens: Shutdown closes the acceptor on an I/O thread, and a
  // caller may still ask for the address then.
  std::string listening;
};

HttpServer::HttpServer(ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

HttpServer::~HttpServer() {
  if (!impl_) return;
  impl_->closing = true;
  bool clean;
  {
    std::unique_lock lock(impl_->mu);
    // A handler that outlived the shutdown may have ended since: its connection then goes, with
    // the I/O threads still running to take it down.
    if (!impl_->clean &&
        impl_->cv.wait_for(lock, std::chrono::seconds(1), [&] { return impl_->conns.empty(); })) {
      impl_->clean = true;
    }
    clean = impl_->clean;
  }
  impl_->stopContexts();
  if (impl_->workers) {
    if (clean) {
      impl_->workers->stop();
    } else {
      // A handler outlived the shutdown and may wait forever on its stopped connection; the
      // process is ending, so its threads and the state they use are left to it. They stay
      // reachable from here: left on purpose, they are not lost memory (a leak checker would
      // report them once the handler has returned and nothing else points at them).
      impl_->workers->stop(true);
      static std::mutex leftMu;
      static auto* left = new std::vector<Impl*>();
      std::lock_guard lock(leftMu);
      left->push_back(impl_.release());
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
  boost::system::error_code ec;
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
  if (err) {
    impl_->acceptor.reset();
    return err;
  }
  auto bound = impl_->acceptor->local_endpoint(ec);
  impl_->listening = ec ? "" : detail::EndpointText(bound);
  return {};
}

std::string HttpServer::Addr() const { return impl_->listening; }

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
  impl_->workerCount = workers;
  impl_->workers = std::make_unique<detail::WorkerPool>(workers);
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

Result<int> HttpServer::Shutdown(std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  Impl& s = *impl_;
  auto start = detail::Clock::now();
  auto deadline = start + limit;
  // Connections still in progress are cut off this long before the limit, which leaves their
  // handlers, whose reads and writes then fail, the time to return.
  auto cutAt = deadline - std::min<milliseconds>(limit / 10, milliseconds(500));
  auto drainEnd = std::min(start + s.opts.drainTime, cutAt);
  bool serving;
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
    s.stopped = true;
    serving = s.serving;
  }
  s.cv.notify_all();
  if (!serving) return 0;
  asio::post(s.acceptContext(), [&s] {
    boost::system::error_code ignored;
    if (s.acceptor) s.acceptor->close(ignored);
  });
  // The connections of the register, taken under the lock and told after it, since dropping the
  // last reference to one destroys it, and its destructor takes the lock. A connection whose last
  // reference is gone is in its destructor, waiting for the lock, and is left to it.
  auto each = [&s](auto&& pick, auto&& tell) {
    std::vector<std::shared_ptr<detail::ConnBase>> live;
    {
      std::lock_guard lock(s.mu);
      for (detail::ConnBase* c : s.conns) {
        if (!pick(*c)) continue;
        if (auto p = c->weak_from_this().lock()) live.push_back(std::move(p));
      }
    }
    for (auto& c : live) tell(*c);
    return static_cast<int>(live.size());
  };
  auto gone = [&s] { return s.conns.empty(); };
  // A held reply (an event stream) has no end to wait for: it ends now, and its client comes
  // back to whichever server answers next.
  each([](detail::ConnBase& c) { return c.feeding(); }, [](detail::ConnBase& c) { c.endFeed(); });
  // Every connection is answered for the drain time and while requests are in progress: since
  // closing is set, each reply closes its connection, and the register is told when it does.
  {
    std::unique_lock lock(s.mu);
    if (!s.cv.wait_until(lock, drainEnd, gone)) {
      s.cv.wait_until(lock, cutAt, [&s] {
        return std::ranges::all_of(s.conns, [](detail::ConnBase* c) { return c->idle(); });
      });
    }
  }
  each([](detail::ConnBase&) { return true; }, [](detail::ConnBase& c) { c.closeIfIdle(); });
  int cut = 0;
  {
    std::unique_lock lock(s.mu);
    if (!s.cv.wait_until(lock, cutAt, gone)) {
      lock.unlock();
      // A connection with no request in progress is closed, not cut off.
      cut =
          each([](detail::ConnBase& c) { return !c.idle(); }, [](detail::ConnBase& c) { c.cut(); });
      each([](detail::ConnBase& c) { return c.idle(); },
           [](detail::ConnBase& c) { c.closeIfIdle(); });
      lock.lock();
      if (!s.cv.wait_until(lock, deadline, gone)) {
        s.clean = false;
        return Fail(ErrShutdownTimeout);
      }
    }
  }
  s.stopContexts();
  return cut;
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace tarn::platform
