// A local control socket: a Unix-domain stream socket through which a command run on this
// machine asks the serving process to do something for it (tarn revoke). Each connection
// carries one request line and gets one answer, then closes. Only a process of the same user
// (or root) is heard: the socket file is made 0600 and each peer's user is checked.
//
// A ControlServer answers on a thread of its own, one connection at a time; it is stopped and
// its socket file removed when it is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/error.h"

namespace tarn::platform {

// Reported when no process answers at the socket's path (none listens, or none is there).
extern const Error ErrNoAnswer;
// Reported when another process already answers at the socket's path.
extern const Error ErrAnswered;

class ControlServer {
 public:
  // Gives the answer to one request line (without its line feed).
  using Handle = std::function<std::string(std::string_view request)>;

  // Listens at path, replacing a socket file nobody answers at; ErrAnswered when a process
  // already answers there.
  [[nodiscard]] static Result<std::unique_ptr<ControlServer>> Listen(const std::string& path,
                                                                     Handle handle);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  ControlServer(std::string path, int fd, Handle handle);
  void serve(std::stop_token stop);

  std::string path_;
  int fd_;
  Handle handle_;
  std::jthread thread_;  // last: it stops before the members it uses go
};

// Sends one request line to the process answering at path and gives its answer, waiting at
// most timeout for it. ErrNoAnswer when nobody listens there.
[[nodiscard]] Result<std::string> AskControl(const std::string& path, std::string_view request,
                                             std::chrono::seconds timeout);

}  // namespace tarn::platform
