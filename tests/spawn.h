// Starting the built tarn binary from process-level tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::testing {

// A started tarn process and the read ends of its captured streams (-1 when not captured).
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts TARN_BIN with args in dir, with only PATH, TZ=UTC and the given variables set, so the
// tests never depend on the caller's environment; the sanitizers' settings are passed on, so a
// sanitized server stops at its first report as the tests do. Standard error is always
// captured, standard output only when asked. pid is -1 when the process could not be started.
inline Spawned SpawnTarn(const std::vector<std::string>& args, const std::string& dir,
                         const std::map<std::string, std::string>& env, bool captureOut) {
  std::vector<std::string> argv = {TARN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "TZ=UTC"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) envs.push_back(std::string(name) + "=" + v);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  for (auto& e : envs) ev.push_back(e.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  Spawned s;
  if ((captureOut && ::pipe2(outPipe, O_CLOEXEC) != 0) || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    return s;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (captureOut) posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  int rc = ::posix_spawn(&s.pid, TARN_BIN, &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (captureOut) ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    if (captureOut) ::close(outPipe[0]);
    ::close(errPipe[0]);
    s.pid = -1;
    return s;
  }
  s.out = outPipe[0];
  s.err = errPipe[0];
  return s;
}

// True when a process's standard error holds a sanitizer's report.
inline bool HasSanitizerReport(std::string_view err) {
  for (std::string_view mark :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "ThreadSanitizer:", "runtime error: "}) {
    if (err.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace tarn::testing
