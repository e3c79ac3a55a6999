// The local control socket: one request line, one answer, and who may ask.
#include "internal/platform/control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "internal/platform/files.h"
#include "internal/platform/test_dir.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;

TEST(Control, AnswersEachRequestLineAndOnlyOneServerListens) {
  testing::TempDir tmp;
  std::string path = tmp.path() + "/control";
  std::atomic<int> asked{0};
  auto srv = ControlServer::Listen(path, [&](std::string_view req) {
    ++asked;
    return "you said " + std::string(req) + "\n";
  });
  ASSERT_TRUE(srv) << srv.error().message();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(AskControl(path, "revoke ann", 5s).value_or("failed"), "you said revoke ann\n");
  EXPECT_EQ(AskControl(path, "again", 5s).value_or("failed"), "you said again\n");
  EXPECT_EQ(asked, 2);
  // A second server on the same path is refused and leaves the first answering.
  auto second = ControlServer::Listen(path, [](std::string_view) { return std::string("2"); });
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), ErrAnswered)) << second.error().message();
  EXPECT_EQ(AskControl(path, "x", 5s).value_or("failed"), "you said x\n");

  // A stopped server removes its socket; asking then finds nobody.
  srv->reset();
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  auto none = AskControl(path, "x", 5s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrNoAnswer)) << none.error().message();
}

TEST(Control, ReplacesASocketLeftBehindButNothingElse) {
  testing::TempDir tmp;
  std::string path = tmp.path() + "/control";
  // A socket bound and closed without removing its file, as a killed server leaves it.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);
  auto none = AskControl(path, "x", 5s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrNoAnswer)) << none.error().message();
  auto srv = ControlServer::Listen(path, [](std::string_view) { return std::string("ok\n"); });
  ASSERT_TRUE(srv) << srv.error().message();
  EXPECT_EQ(AskControl(path, "x", 5s).value_or("failed"), "ok\n");
  srv->reset();

  // A file of another kind at the path is left alone.
  ASSERT_FALSE(WriteFileAtomic(path, "mine", 0600));
  auto refused = ControlServer::Listen(path, [](std::string_view) { return std::string(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), path + " is there and is no socket");
  EXPECT_EQ(ReadFile(path).value_or(""), "mine");

  // A path too long for a socket is said to be so.
  std::string longPath = tmp.path() + "/" + std::string(120, 'x');
  auto tooLong = ControlServer::Listen(longPath, [](std::string_view) { return std::string(); });
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(),
            longPath + ": the path is too long for a socket (at most 107 bytes)");
}

}  // namespace
}  // namespace tarn::platform
