/*
 * Checks the client against servers on loopback. The tests start a TestServer with a handler, send
 * through HttpClient, then look at the result and, in some, at the requests the server recorded.
 * Failures come from a port whose server has ended, a plain server addressed as https and a
 * handler that stalls. The last test runs its own OpenSSL server on a thread, to present a
 * certificate the client has no reason to accept.
 */
#include "internal/platform/http_client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <thread>

#include "internal/platform/test_server.h"

namespace tarn::platform {
namespace {

using testing::TestReply;
using testing::TestRequest;
using testing::TestServer;
using namespace std::chrono_literals;

// The handler echoes the target, so the body shows that the query string arrived intact. Looking
// up x-test for X-Test covers the match without regard to case.
TEST(HttpClient, ReturnsTheAnswerWithItsStatusLine) {
  TestServer srv([](const TestRequest& r) {
    return TestReply{404, "no " + r.target, {{"X-Test", "yes"}}};
  });
  HttpClient c;
  auto resp = c.Get(Context{}, srv.url() + "/a?b=1", {{"Accept", "application/json"}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->statusText, "404 Not Found");
  EXPECT_EQ(resp->body, "no /a?b=1");
  EXPECT_EQ(resp->Header("x-test"), "yes");
  EXPECT_FALSE(resp->truncated);
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].method, "GET");
  EXPECT_EQ(srv.requests()[0].Header("Accept"), "application/json");
}

TEST(HttpClient, NeverFollowsRedirectsAndReturnsServerErrors) {
  TestServer srv([](const TestRequest& r) {
    if (r.target == "/moved") return TestReply{302, "", {{"Location", "/elsewhere"}}};
    return TestReply{502, "bad gateway", {}};
  });
  HttpClient c;
  auto moved = c.Get(Context{}, srv.url() + "/moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->statusText, "302 Found");
  EXPECT_EQ(moved->Header("Location"), "/elsewhere");
  auto bad = c.Get(Context{}, srv.url() + "/x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->statusText, "502 Bad Gateway");
  ASSERT_EQ(srv.requests().size(), 2u);  // the redirect's target was never asked for
}

// The reply is 100 letters and the 7-byte form, 107 bytes, against a cap of 64: only letters are
// kept, and the form is seen in the server's record.
TEST(HttpClient, PostsFormsAndCapsBodies) {
  TestServer srv([](const TestRequest& r) {
    return TestReply{200, std::string(100, 'a') + r.body, {}};
  });
  HttpClient c(10s, 64);
  auto resp =
      c.PostForm(Context{}, srv.url() + "/token", "a=1&b=2", {{"Accept", "application/json"}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, std::string(64, 'a'));
  EXPECT_TRUE(resp->truncated);
  auto req = srv.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "a=1&b=2");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.Header("Expect"), "");
}

// A body this size reaches onBody in many pieces, so the exact length shows that the room left is
// worked out anew for each and the last is cut to fit: 1048576 bytes kept of 1053576.
TEST(HttpClient, FullMebibyteCap) {
  TestServer srv([](const TestRequest&) {
    return TestReply{200, std::string(kMaxBody + 5000, 'z'), {}};
  });
  auto resp = HttpClient().Get(Context{}, srv.url());
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body.size(), kMaxBody);
  EXPECT_TRUE(resp->truncated);
}

TEST(HttpClient, TransportFailuresAreErrors) {
  int port;
  {
    // The inner scope ends the server while its port number is kept, giving an address where
    // nothing should be listening.
    TestServer gone([](const TestRequest&) { return TestReply{}; });
    port = gone.port();
  }
  auto refused = HttpClient().Get(Context{}, Format("http://127.0.0.1:%d/x", port));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message().starts_with(Format("GET \"http://127.0.0.1:%d/x\": ", port)))
      << refused.error().message();

  // Only http and https are spoken.
  EXPECT_FALSE(HttpClient().Get(Context{}, "file:///etc/passwd"));
  // A server that speaks plain HTTP fails the TLS handshake rather than being trusted.
  TestServer plain([](const TestRequest&) { return TestReply{}; });
  EXPECT_FALSE(HttpClient().Get(Context{}, Format("https://127.0.0.1:%d/", plain.port())));
}

TEST(HttpClient, EndsAtTheTimeOutTheDeadlineOrCancellation) {
  // The handler holds the answer back for up to two seconds (less once the server stops).
  TestServer slow([&](const TestRequest&) { return TestReply{}; });
  // Set after construction because the handler refers to the server itself, polling stopping()
  // between its steps of 50 ms.
  slow.setHandler([&slow](const TestRequest&) {
    for (int i = 0; i < 40 && !slow.stopping(); ++i) std::this_thread::sleep_for(50ms);
    return TestReply{};
  });
  auto timedOut = HttpClient(150ms).Get(Context{}, slow.url());
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().message().ends_with("request timed out"))
      << timedOut.error().message();

  // The context's 150 ms is less than the client's 10 s, so the text names the deadline; above,
  // with no deadline, the client's own limit was named.
  auto late = HttpClient(10s).Get(Context::WithTimeout(150ms), slow.url());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().ends_with("context deadline exceeded"))
      << late.error().message();

  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled = true;
  });
  auto gone = HttpClient(10s).Get(Context{Deadline::max(), &cancelled}, slow.url());
  // Joined before the ASSERT, which may return early: destroying a joinable thread ends the
  // process.
  canceller.join();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().ends_with("context canceled")) << gone.error().message();

  // A context that is already over sends nothing.
  auto over = HttpClient().Get(Context{std::chrono::steady_clock::now() - 1s, nullptr}, slow.url());
  ASSERT_FALSE(over);
}

// A TLS server on loopback with a self-signed certificate for 127.0.0.1: a client that
// verifies certificates must refuse it.
TEST(HttpClient, RefusesCertificatesItCannotVerify) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago for an hour, so that the dates give no ground for refusal.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // The address in the certificate matches the URL's host, which leaves the unknown issuer as the
  // reason to refuse.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate(tls, cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(tls, key), 1);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Set only once request bytes arrive over a finished handshake, so false means that no request
  // reached the server.
  std::atomic<bool> served{false};
  std::thread server([&] {
    // The waits of this thread have time-outs so that join returns even when the client never
    // connects or goes silent.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    int c = ::accept(fd, nullptr, nullptr);
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* s = SSL_new(tls);
    SSL_set_fd(s, c);
    if (SSL_accept(s) == 1) {
      char buf[1024];
      if (SSL_read(s, buf, sizeof buf) > 0) {
        served = true;
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(s, reply, sizeof reply - 1);
      }
    }
    SSL_free(s);
    ::close(c);
  });
  auto resp = HttpClient(5s).Get(Context{}, Format("https://127.0.0.1:%d/", ntohs(addr.sin_port)));
  // The thread uses fd and tls, so it has to finish before they are released. The checks follow
  // the clean-up because a failing ASSERT returns at once.
  server.join();
  ::close(fd);
  SSL_CTX_free(tls);
  X509_free(cert);
  EVP_PKEY_free(key);
  ASSERT_FALSE(resp) << "a self-signed certificate was trusted";
  EXPECT_FALSE(served);
  // Tells a refusal over the certificate from another failure, such as a time-out.
  EXPECT_NE(resp.error().message().find("certificate"), std::string::npos)
      << resp.error().message();
}

}  // namespace
}  // namespace tarn::platform
