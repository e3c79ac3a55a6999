// The sign-in provider's replies. The first byte picks one: the ID token's claims (checked
// with verify), the discovery document, the token endpoint's reply, or the UserInfo answer
// after an ID token that carries the subject alone, served on 127.0.0.1 by a small responder
// in this process. Whatever comes back, a sign-in that succeeds has claims that passed every
// check (issuer, audience, nonce, expiry, subject), UserInfo never changes the subject, and a
// discovery that succeeds has this issuer and endpoints that are https or on this machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/check.h"
#include "internal/oidc/oidc.h"
#include "internal/platform/encoding.h"
#include "internal/platform/format.h"
#include "internal/platform/time.h"

using namespace tarn;

namespace {

void check(bool ok, const char* what) { fuzz::Check(ok, "oidc_fuzz", what); }

// Answers every request on 127.0.0.1 with the reply set last: the discovery document for
// /.well-known/openid-configuration, the UserInfo answer for /userinfo and the token reply for
// anything else.
class Responder {
 public:
  Responder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    check(::listen(fd_, 64) == 0, "listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { loop(); }).detach();
  }
  int port() const { return port_; }
  void set(std::string discovery, std::string token, std::string userinfo = "") {
    std::lock_guard lock(mu_);
    discovery_ = std::move(discovery);
    token_ = std::move(token);
    userinfo_ = std::move(userinfo);
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Read the head and, for a POST, its body (bounded: a request is small).
      size_t need = std::string::npos;
      while (req.size() < (1 << 20)) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t head = req.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        if (need == std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          need = head + 4 + (cl < head ? std::stoul(req.substr(cl + 16)) : 0);
        }
        if (req.size() >= need) break;
      }
      std::string body;
      {
        std::lock_guard lock(mu_);
        std::string_view line(req.data(), std::min(req.find("\r\n"), req.size()));
        body = line.find("/.well-known/openid-configuration") != std::string::npos ? discovery_
               : line.find("/userinfo") != std::string::npos                       ? userinfo_
                                                                                   : token_;
      }
      std::string reply = platform::Format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
          "Connection: close\r\n\r\n",
          static_cast<int>(body.size()));
      reply += body;
      for (size_t off = 0; off < reply.size();) {
        ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_;
  int port_;
  std::mutex mu_;
  std::string discovery_, token_, userinfo_;
};

Responder& responder() {
  static Responder* r = new Responder();  // lives as long as the process, like its thread
  return *r;
}

std::string issuer() { return platform::Format("http://127.0.0.1:%d/o/tarn", responder().port()); }

std::string goodDiscovery() {
  return platform::Format(
      "{\"issuer\":\"%s/\",\"authorization_endpoint\":\"http://127.0.0.1:%d/authorize\","
      "\"token_endpoint\":\"http://127.0.0.1:%d/token\"}",
      issuer(), responder().port(), responder().port());
}

// A discovery document that names a UserInfo endpoint, and a token reply whose ID token
// carries the subject alone, so that the client asks UserInfo for the rest.
std::string userinfoDiscovery() {
  return platform::Format(
      "{\"issuer\":\"%s/\",\"authorization_endpoint\":\"http://127.0.0.1:%d/authorize\","
      "\"token_endpoint\":\"http://127.0.0.1:%d/token\","
      "\"userinfo_endpoint\":\"http://127.0.0.1:%d/userinfo\"}",
      issuer(), responder().port(), responder().port(), responder().port());
}

std::string subjectOnlyTokenReply(std::string_view nonce) {
  int64_t now = platform::UnixSeconds(platform::Now());
  std::string claims = platform::Format(
      "{\"iss\":\"%s/\",\"aud\":\"tarn\",\"sub\":\"fuzz-sub\",\"nonce\":\"%s\","
      "\"iat\":%d,\"exp\":%d}",
      issuer(), nonce, now, now + 600);
  return "{\"id_token\":\"eyJhbGciOiJSUzI1NiJ9." + platform::Base64URL(claims) +
         ".c2ln\",\"access_token\":\"fuzz-access\",\"token_type\":\"Bearer\"}";
}

bool local(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://127.0.0.1:") ||
         url.starts_with("http://localhost:") || url.starts_with("http://[::1]:") ||
         url.starts_with("http://127.0.0.1/") || url.starts_with("http://localhost/");
}

void checkClaims(const oidc::Claims& c, std::string_view nonce) {
  std::string iss = c.Iss;
  while (iss.ends_with('/')) iss.pop_back();
  check(iss == issuer(), "claims from another issuer accepted");
  check(std::find(c.Aud.begin(), c.Aud.end(), "tarn") != c.Aud.end(), "another audience");
  check(c.Aud.size() == 1 || c.Azp == "tarn", "issued to another party");
  check(c.Nonce == nonce && !nonce.empty(), "another nonce accepted");
  check(!c.Sub.empty(), "no subject accepted");
  check(c.Exp != 0 && c.Exp + 60 >= static_cast<double>(platform::UnixSeconds(platform::Now())),
        "an expired token accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string nonce = "fuzz-nonce";
  auto client = oidc::New(issuer() + "/", "tarn", "secret", "http://127.0.0.1:8490/auth/callback");
  auto ctx = platform::Context::WithTimeout(std::chrono::seconds(5));
  switch (data[0] % 4) {
    case 0: {  // the ID token's claims
      std::string token = "eyJhbGciOiJSUzI1NiJ9." + platform::Base64URL(rest) + ".c2ln";
      auto c = client->verify(token, nonce, platform::Now());
      if (c) checkClaims(*c, nonce);
      break;
    }
    case 1: {  // the discovery document
      responder().set(rest, "");
      auto d = client->Discover(ctx);
      if (d) {
        std::string iss = d->Issuer;
        while (iss.ends_with('/')) iss.pop_back();
        check(iss == issuer(), "another issuer's metadata accepted");
        check(local(d->AuthorizationEndpoint) && local(d->TokenEndpoint),
              "plain remote endpoints accepted");
      }
      break;
    }
    case 2: {  // the token reply
      responder().set(goodDiscovery(), rest);
      auto c = client->Exchange(ctx, "code", "verifier", nonce);
      if (c) checkClaims(*c, nonce);
      break;
    }
    default: {  // the UserInfo answer
      responder().set(userinfoDiscovery(), subjectOnlyTokenReply(nonce), rest);
      auto c = client->Exchange(ctx, "code", "verifier", nonce);
      if (c) {
        checkClaims(*c, nonce);
        check(c->Sub == "fuzz-sub", "UserInfo changed the subject");
      }
      break;
    }
  }
  return 0;
}
