// The log: one line per event on standard error, each starting with the local date and time
// as YYYY/MM/DD HH:MM:SS and a space. Log texts often carry outside text (a provider's error
// description, names from an ID token), so control characters in a message are escaped and
// no message can forge a second line. Safe to call from any thread: every line is written
// whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/format.h"

namespace tarn::platform {

// Receives each finished log line, its line feed included.
using LogSink = std::function<void(std::string_view line)>;

// Writes one log line with the message; see above.
void Log(std::string_view message);

// Formats the message as Format does, then logs it.
template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  Log(FormatList(format, {FormatArg(args)...}));
}

// Sends log lines to sink instead of standard error (an empty sink restores standard error);
// returns the sink that was in place. Lets tests read what was logged.
LogSink SetLogSink(LogSink sink);

// Escapes line feeds as \n, carriage returns as \r and other control characters as \xNN
// (C1 controls and the Unicode line and paragraph separators as \uNNNN), so text stays one
// line.
std::string EscapeLogText(std::string_view s);

}  // namespace tarn::platform
