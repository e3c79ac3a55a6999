#include "internal/platform/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/test_server.h"

namespace tarn::platform {
namespace {

using testing::TestReply;
using testing::TestRequest;
using testing::TestServer;
using namespace std::chrono_literals;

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

TEST(HttpClient, PostsFormsAndCapsBodies) {
  TestServer srv([](const TestRequest& r) { return TestReply{200, std::string(100, 'a') + r.body, {}}; });
  HttpClient c(10s, 64);
  auto resp = c.PostForm(Context{}, srv.url() + "/token", "a=1&b=2", {{"Accept", "application/json"}});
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

TEST(HttpClient, FullMebibyteCap) {
  TestServer srv([](const TestRequest&) { return TestReply{200, std::string(kMaxBody + 5000, 'z'), {}}; });
  auto resp = HttpClient().Get(Context{}, srv.url());
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body.size(), kMaxBody);
  EXPECT_TRUE(resp->truncated);
}

TEST(HttpClient, TransportFailuresAreErrors) {
  int port;
  {
    TestServer gone([](const TestRequest&) { return TestReply{}; });
    port = gone.port();
  }
  auto refused = HttpClient().Get(Context{}, Format("http://127.0.0.1:%d/x", port));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      Format("GET \"http://127.0.0.1:%d/x\": ", port)))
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
  slow.setHandler([&slow](const TestRequest&) {
    for (int i = 0; i < 40 && !slow.stopping(); ++i) std::this_thread::sleep_for(50ms);
    return TestReply{};
  });
  auto timedOut = HttpClient(150ms).Get(Context{}, slow.url());
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().message().ends_with("request timed out")) << timedOut.error().message();

  auto late = HttpClient(10s).Get(Context::WithTimeout(150ms), slow.url());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().ends_with("context deadline exceeded")) << late.error().message();

  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled = true;
  });
  auto gone = HttpClient(10s).Get(Context{Deadline::max(), &cancelled}, slow.url());
  canceller.join();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().ends_with("context canceled")) << gone.error().message();

  // A context that is already over sends nothing.
  auto over = HttpClient().Get(Context{std::chrono::steady_clock::now() - 1s, nullptr}, slow.url());
  ASSERT_FALSE(over);
}

}  // namespace
}  // namespace tarn::platform
