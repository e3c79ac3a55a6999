// Connecting to a server under test on 127.0.0.1. Test and benchmark code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace tarn::platform::testing {

// Connects a new socket to the port of addr (host:port) on 127.0.0.1; the descriptor, which the
// caller closes, and whether the connection was made.
inline std::pair<int, bool> ConnectLoopback(const std::string& addr) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  return {fd, ok};
}

}  // namespace tarn::platform::testing
