// Times are held in UTC with nanosecond precision. RFC 3339 text carries up to nine
// fractional-second digits with trailing zeros dropped and the suffix Z.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tarn::platform {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time in UTC.
Time Now();
// RFC 3339 in UTC: 2024-05-01T09:30:00.25Z.
std::string FormatRFC3339(Time t);
// Parses RFC 3339 with Z or a numeric offset (+02:00) and up to nine fractional digits.
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view s);
// Whether s is a real calendar date written YYYY-MM-DD.
bool ValidDate(std::string_view s);
// The UTC calendar day of t as YYYY-MM-DD.
std::string UTCDate(Time t);
// Formats t in UTC with a strftime pattern ("%Y%m%d-%H%M%S").
std::string FormatUTC(Time t, const char* pattern);
// Formats t in the machine's local time with a strftime pattern ("%Y/%m/%d %H:%M:%S").
std::string FormatLocal(Time t, const char* pattern);
// Seconds since the Unix epoch.
int64_t UnixSeconds(Time t);
// The time of a count of seconds since the Unix epoch.
Time FromUnixSeconds(int64_t s);

}  // namespace tarn::platform
