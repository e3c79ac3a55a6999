#include "internal/platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "internal/platform/time.h"
#include "internal/platform/unicode.h"

namespace tarn::platform {

namespace {

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}

// Guarded by logMu().
LogSink& logSink() {
  static LogSink sink;
  return sink;
}

// Writes the whole line with as few write calls as the kernel allows, so lines from
// several processes sharing the same standard error do not interleave either.
void writeStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string EscapeLogText(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    Rune d = DecodeRune(s, i);
    // C1 controls (NEL among them) and the line and paragraph separators end a line in
    // some log viewers.
    if ((d.r >= 0x80 && d.r <= 0x9f) || d.r == 0x2028 || d.r == 0x2029) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(d.r));
      out += buf;
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

void Log(std::string_view message) {
  std::string line = FormatLocal(Now(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += EscapeLogText(message);
  line += '\n';
  std::lock_guard lock(logMu());
  if (logSink()) {
    logSink()(line);
  } else {
    writeStderr(line);
  }
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(logMu());
  LogSink old = std::move(logSink());
  logSink() = std::move(sink);
  return old;
}

}  // namespace tarn::platform
