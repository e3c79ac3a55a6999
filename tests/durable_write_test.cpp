// The durable write as the kernel sees it: the first start of `tarn serve` writes its settings
// file, and strace shows the system calls in the order that survives a power cut. The unit
// tests watch the file layer's own steps; this one sees the calls themselves, so dropping an
// fsync, the fchmod or the folder's flush cannot pass unnoticed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/test_dir.h"

namespace tarn {
namespace {

// One traced call: its name, its arguments as written and its result.
struct Call {
  std::string name, args;
  long result = -1;
};

std::vector<Call> readTrace(const std::string& path) {
  std::vector<Call> calls;
  std::ifstream in(path);
  std::string line;
  // "1234  openat(AT_FDCWD, "/x/.tarn.json.1a2b.tmp", O_WRONLY|O_CREAT|O_EXCL..., 0600) = 3"
  const std::regex call(R"(^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+))");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, call)) calls.push_back({m[1], m[2], std::stol(m[3])});
  }
  return calls;
}

TEST(DurableWrite, FlushesTheFileRenamesItThenFlushesTheFolder) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is needed (install-deps)";
  platform::testing::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string settings = dir + "/tarn.json";
  const std::string trace = dir + "/trace.txt";
  // LeakSanitizer cannot run under ptrace: a sanitized build checks leaks in the other tests.
  std::string cmd = "cd '" + dir + "' && env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=0 " +
                    "timeout 60 strace -f -qq -o '" + trace +
                    "' -e trace=openat,fchmod,fsync,fdatasync,rename,renameat,renameat2 '" +
                    TARN_BIN + "' serve -config '" + settings + "' >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << cmd;
  // The first start writes the settings and stops with status 2 (sign-in settings missing).
  ASSERT_EQ(WEXITSTATUS(status), 2) << cmd;
  ASSERT_TRUE(platform::IsRegularFile(settings));

  std::vector<Call> calls = readTrace(trace);
  ASSERT_FALSE(calls.empty()) << "nothing traced: " << platform::ReadFile(trace).value_or("");
  // The temporary file beside the settings file, made new (the key file's comes before it).
  int open = -1;
  std::string temp;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (c.name == "openat" && c.args.find("O_CREAT") != std::string::npos &&
        c.args.find("\"" + dir + "/.tarn.json.") != std::string::npos &&
        c.args.find(".tmp\"") != std::string::npos && c.result >= 0) {
      open = static_cast<int>(i);
      temp = c.args.substr(c.args.find('"') + 1);
      temp = temp.substr(0, temp.find('"'));
      break;
    }
  }
  ASSERT_GE(open, 0) << "no temporary file was made in " << dir;
  const std::string fd = std::to_string(calls[open].result);
  auto find = [&](size_t from, auto pred) {
    for (size_t i = from; i < calls.size(); ++i) {
      if (pred(calls[i])) return static_cast<int>(i);
    }
    return -1;
  };
  int chmod = find(open, [&](const Call& c) {
    return c.name == "fchmod" && c.args == fd + ", 0600" && c.result == 0;
  });
  int sync = find(open, [&](const Call& c) {
    return (c.name == "fsync" || c.name == "fdatasync") && c.args == fd && c.result == 0;
  });
  int rename = find(open, [&](const Call& c) {
    return c.name.starts_with("rename") && c.args.find("\"" + temp + "\"") != std::string::npos &&
           c.args.find("\"" + settings + "\"") != std::string::npos && c.result == 0;
  });
  ASSERT_GE(chmod, 0) << "the temporary file's mode is not set to 0600";
  ASSERT_GE(sync, 0) << "the temporary file is not flushed";
  ASSERT_GE(rename, 0) << "the temporary file is not renamed into place";
  EXPECT_LT(chmod, rename);
  EXPECT_LT(sync, rename) << "the file must be flushed before the rename";

  // After the rename the folder is opened and flushed.
  int folder = find(rename, [&](const Call& c) {
    return c.name == "openat" && c.args.find("\"" + dir + "\"") != std::string::npos &&
           c.args.find("O_DIRECTORY") != std::string::npos && c.result >= 0;
  });
  ASSERT_GE(folder, 0) << "the folder is not opened after the rename";
  const std::string dirFd = std::to_string(calls[folder].result);
  int dirSync = find(folder, [&](const Call& c) {
    return (c.name == "fsync" || c.name == "fdatasync") && c.args == dirFd && c.result == 0;
  });
  EXPECT_GE(dirSync, 0) << "the folder is not flushed after the rename";
}

}  // namespace
}  // namespace tarn
