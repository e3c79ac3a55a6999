// A process killed with SIGKILL while it saves pages from several threads, to the same page
// and to pages of their own, then the notebook opened again: every save that was answered is
// there, and every page is whole.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/format.h"
#include "internal/platform/test_dir.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"

namespace tarn::store {
namespace {

using platform::Format;
using platform::Result;

constexpr int kOwnPages = 6;       // one writer each
constexpr int kSharedWriters = 4;  // all on the shared page, each save based on what it read

// The body of the n-th version of a page by one writer: long enough to span several blocks,
// with its number and writer at both ends, so a torn or mixed file cannot pass for a whole
// one, and two writers never send the same text (which would be no conflict).
std::string version(const std::string& page, int n, int writer = 0) {
  std::string b = Format("%s v%d w%d\n", page, n, writer);
  while (b.size() < 6000) b += "The quick brown fox jumps over the lazy dog again and again. ";
  return b + Format("\nend %s v%d w%d", page, n, writer);
}

// Reads the version number back; -1 when the body is not exactly a version of that page.
int versionOf(const std::string& page, const std::string& body) {
  int n = -1, writer = -1;
  if (std::sscanf(body.c_str(), (page + " v%d w%d").c_str(), &n, &writer) != 2) return -1;
  return body == version(page, n, writer) ? n : -1;
}

std::shared_ptr<const vault::Cipher> cipher() {
  return std::make_shared<const vault::Cipher>(
      *vault::Cipher::New(std::string(32, 'c'), "https://id.example", "crash"));
}

// In the child: saves until killed, writing "<page> <version>\n" to out after each answer.
[[noreturn]] void saveForever(const std::string& dir, int out) {
  auto st = Store::Open(dir, cipher());
  if (!st) _exit(3);
  Store& s = **st;
  auto ack = [out](const std::string& page, int n) {
    std::string line = Format("%s %d\n", page, n);
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  };
  std::vector<std::jthread> pool;
  for (int w = 0; w < kOwnPages; ++w) {
    pool.emplace_back([&, w] {
      std::string id = Format("own-%d", w);
      Result<Note> now = s.Get(id);
      int n = now ? versionOf(id, now->Body) : 0;
      for (;;) {
        ++n;
        UpdateResult r = s.Update(id, {.Body = version(id, n)});
        if (r.err) _exit(5);
        ack(id, n);
      }
    });
  }
  for (int w = 0; w < kSharedWriters; ++w) {
    pool.emplace_back([&, w] {
      for (;;) {
        Result<Note> now = s.Get("shared");
        if (!now) _exit(6);
        int n = versionOf("shared", now->Body) + 1;
        if (n == 0) _exit(8);  // the page read is not whole
        UpdateResult r =
            s.Update("shared", {.Body = version("shared", n, w), .Base = now->Updated});
        if (is(r.err, ErrConflict)) continue;  // another writer got there first: read again
        if (r.err) _exit(7);
        ack("shared", n);
      }
    });
  }
  for (;;) ::pause();
}

TEST(Crash, EveryAnsweredSaveOutlivesAKill) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  std::string dir = tmp.path() + "/nb";
  {
    auto st = Store::Open(dir, cipher());
    ASSERT_TRUE(st);
    // The pages exist before the first kill, under fixed IDs.
    std::vector<std::string> ids = {"shared"};
    for (int w = 0; w < kOwnPages; ++w) ids.push_back(Format("own-%d", w));
    for (const std::string& id : ids) {
      std::string f = dir + "/notes/" + id + ".md";
      FILE* out = std::fopen(f.c_str(), "w");
      ASSERT_NE(out, nullptr);
      std::fputs(version(id, 0).c_str(), out);
      std::fclose(out);
    }
  }
  std::map<std::string, int> answered;  // the highest version answered for each page
  std::map<int, int> sharedAnswers;     // how often each version of the shared page was answered
  for (int round = 0; round < 5; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      saveForever(dir, fds[1]);
    }
    ::close(fds[1]);
    // Read answers until enough have come (a different number each round), then kill.
    int want = 40 + 37 * round, got = 0;
    std::string pending;
    auto take = [&](bool block) {
      char buf[4096];
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, block ? 100 : 0) <= 0) return false;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        size_t sp = line.find(' ');
        int v = std::stoi(line.substr(sp + 1));
        int& best = answered[line.substr(0, sp)];
        best = std::max(best, v);
        if (line.substr(0, sp) == "shared") ++sharedAnswers[v];
        ++got;
      }
      return true;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got < want && std::chrono::steady_clock::now() < until) take(true);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process stopped by itself: " << status;
    while (take(false)) {
    }  // answers written before the kill count too
    ::close(fds[0]);
    ASSERT_GE(got, want) << "round " << round;
    // Each shared save was based on the version it read: two answered for one version means
    // one overwrote the other without a conflict.
    for (const auto& [v, count] : sharedAnswers) {
      EXPECT_EQ(count, 1) << "version " << v << " of the shared page was answered " << count
                          << " times";
    }

    auto st = Store::Open(dir, cipher());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE((*st)->Damaged().empty()) << "round " << round;
    for (const auto& [id, best] : answered) {
      Result<Note> n = (*st)->Get(id);
      ASSERT_TRUE(n) << id;
      int v = versionOf(id, n->Body);
      EXPECT_GE(v, best) << id << " lost an answered save in round " << round;
    }
  }
}

}  // namespace
}  // namespace tarn::store
