/*
 * Carries one-line requests between processes on one machine over a Unix stream socket. Listen
 * takes over a path and returns a server whose single thread handles one connection at a time: it
 * reads up to a newline, passes the line to the handler and writes back what that returns.
 * AskControl is the other end: it sends a line, then reads until the server closes the connection,
 * which is what marks the end of an answer. Both use dial, Listen to find out whether another
 * server already answers at the path.
 */
#include "internal/platform/control.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "internal/platform/format.h"
#include "internal/platform/log.h"

namespace tarn::platform {

const Error ErrNoAnswer = Error::Fixed("no Tarn server answers there");
const Error ErrAnswered = Error::Fixed("another Tarn server answers there");

namespace {

// A request is one short line; anything longer is no request of ours.
constexpr size_t kMaxRequest = 4096;

// Owns a file descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
  Fd(Fd&& o) noexcept : fd(o.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte stays free for the terminating zero, which the zeroed struct supplies: with Linux's
  // 108-byte sun_path, a path of 107 bytes fits and one of 108 is refused.
  if (path.size() >= sizeof a.sun_path) {
    return Fail(Errorf("%s: the path is too long for a socket (at most %d bytes)", path,
                       sizeof a.sun_path - 1));
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Connects to path; ErrNoAnswer when nobody listens there.
Result<Fd> dial(const std::string& path) {
  auto a = addressOf(path);
  if (!a) return Fail(a.error());
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return Fail(ErrnoError("socket", path, errno));
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) {
    int e = errno;
    // ENOENT means there is no file, ECONNREFUSED that a file is there but nobody listens on it.
    if (e == ENOENT || e == ECONNREFUSED)
      return Fail(Error::Mark(ErrNoAnswer, ErrnoError("connect", path, e)));
    return Fail(ErrnoError("connect", path, e));
  }
  return Fd(s.release());
}

// The limit applies to each recv or send on its own, not to the whole exchange; 0 seconds sets no
// limit.
void setTimeout(int fd, std::chrono::seconds t) {
  timeval tv{static_cast<time_t>(t.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a closed
// peer into a false return instead of a SIGPIPE that would end the process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::Listen(const std::string& path,
                                                             Handle handle) {
  auto a = addressOf(path);
  if (!a) return Fail(a.error());
  // This probe closes without sending a line, which a running server drops as no request.
  if (auto other = dial(path); other)
    return Fail(Error::Mark(ErrAnswered, Errorf("%s: %w", path, ErrAnswered)));
  // A socket file left by a server that is gone answers nobody; anything else is not ours.
  struct stat st;
  // bind fails while the file exists. lstat does not follow links, so a symbolic link to a socket
  // is refused too.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Errorf("%s is there and is no socket", path));
    if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove", path, errno));
  }
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return Fail(ErrnoError("socket", path, errno));
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) {
    return Fail(ErrnoError("bind", path, errno));
  }
  // Connecting needs write permission on the file; every peer's user is checked as well.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(s.fd, 8) != 0) {
    Error e = ErrnoError("listen", path, errno);
    ::unlink(path.c_str());
    return Fail(e);
  }
  return std::unique_ptr<ControlServer>(new ControlServer(path, s.release(), std::move(handle)));
}

ControlServer::ControlServer(std::string path, int fd, Handle handle)
    : path_(std::move(path)), fd_(fd), handle_(std::move(handle)) {
  // Started in the body, when the path, descriptor and handler that serve uses are already set.
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

ControlServer::~ControlServer() {
  // The thread must have ended before the descriptor it polls is closed; the wait includes any
  // request in progress.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void ControlServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // A short wait, so a stop is seen soon without waking anyone to end the poll.
    if (::poll(&p, 1, 200) <= 0) continue;
    Fd c(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (c.fd < 0) continue;
    ucred who{};
    socklen_t len = sizeof who;
    if (::getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &who, &len) != 0 ||
        (who.uid != ::getuid() && who.uid != 0)) {
      Logf("control: refused a request from user %d at %s", who.uid, path_);
      continue;
    }
    // With one thread for everyone, a silent client would hold up the rest; after 5 seconds recv
    // fails and its turn ends.
    setTimeout(c.fd, std::chrono::seconds(5));
    std::string request;
    char buf[512];
    // The size is checked before each recv, so request can grow to 4096 + 512 = 4608 bytes.
    while (request.size() <= kMaxRequest && request.find('\n') == std::string::npos) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    size_t end = request.find('\n');
    if (end == std::string::npos) continue;  // cut off, or too long: no request
    request.resize(end);
    writeAll(c.fd, handle_(request));
  }
}

Result<std::string> AskControl(const std::string& path, std::string_view request,
                               std::chrono::seconds timeout) {
  auto c = dial(path);
  if (!c) return Fail(c.error());
  setTimeout(c->fd, timeout);
  std::string line(request);
  // The server cuts at the first newline, so a request "a\nb" reaches its handler as "a".
  line += '\n';
  if (!writeAll(c->fd, line)) return Fail(ErrnoError("send", path, errno));
  ::shutdown(c->fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // An expired SO_RCVTIMEO shows up as EAGAIN; the wait starts anew with each piece received.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Fail(Errorf("%s: no answer within %d seconds", path, timeout.count()));
    }
    if (n < 0) return Fail(ErrnoError("receive", path, errno));
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

}  // namespace tarn::platform
