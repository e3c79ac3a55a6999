/*
 * Checks the log by what comes out of it. Two tests catch lines with a sink, and the last one
 * points file descriptor 2 at a temporary file to exercise the real write path. Sink and
 * descriptor belong to the whole process, so each test puts the old one back before it reads its
 * results.
 */
#include "internal/platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "internal/platform/files.h"

namespace tarn::platform {
namespace {

TEST(Log, WritesDateTimeAndMessage) {
  std::vector<std::string> lines;
  // The sink holds a reference to lines, so it must be replaced before lines goes out of scope.
  LogSink old = SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Logf("tarn %s: notes are kept in %s", "v0.2.0", "data");
  SetLogSink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tarn v0\.2\.0: notes are kept in data\n)")))
      << lines[0];
}

TEST(Log, EscapesControlCharactersSoEveryEventIsOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"refused: bad\nfake line", "refused: bad\\nfake line"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\x09here"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u2028par\\u2029"},
      {"Zoë \"quoted\" back\\slash", "Zoë \"quoted\" back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.in), c.want) << c.in;

  std::string got;
  LogSink old = SetLogSink([&](std::string_view l) { got = l; });
  Log("warning: x\ny");
  SetLogSink(old);
  // The first line feed found must be the last byte, so the one inside the message was escaped.
  EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
  EXPECT_TRUE(got.ends_with(" warning: x\\ny\n"));
}

// Lines from many threads reach standard error whole, one event per line.
TEST(Log, LinesFromManyThreadsStayWhole) {
  char path[] = "/tmp/tarn-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // A copy of the real standard error, needed to restore it later.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) Logf("thread %d line %d %s", t, i, payload);
    });
  }
  // Joining comes before the restore; a thread still running would log to the real standard error
  // and its lines would be missing from the file.
  for (auto& th : threads) th.join();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  auto text = ReadFile(path);
  ::unlink(path);
  ASSERT_TRUE(text);
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread \d line \d+ x{300})");
  size_t count = 0;
  for (size_t start = 0; start < text->size();) {
    size_t nl = text->find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string l = text->substr(start, nl - start);
    ASSERT_TRUE(std::regex_match(l, line)) << l;
    ++count;
    start = nl + 1;
  }
  // 8 threads times 200 lines: all 1600 must be there, so a lost line fails as well as a torn one.
  EXPECT_EQ(count, 8u * 200u);
}

}  // namespace
}  // namespace tarn::platform
