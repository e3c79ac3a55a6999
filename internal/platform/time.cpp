/*
 * Turns times into text or whole seconds and back. The formatters first floor a time to a whole
 * second, then pass it to strftime or split it with the calendar types. ParseRFC3339 runs the
 * other way: it checks the layout, then the ranges, the fraction and the offset, and last whether
 * the result can be held. It shares its digit and date checks with ValidDate.
 */
#include "internal/platform/time.h"

#include <cstdio>
#include <ctime>

namespace tarn::platform {

using namespace std::chrono;

Time Now() { return time_point_cast<nanoseconds>(system_clock::now()); }

// The floor goes towards the past, so half a second before the epoch gives -1, not 0.
int64_t UnixSeconds(Time t) { return floor<seconds>(t).time_since_epoch().count(); }

// The count is multiplied by 1,000,000,000 here, so s must stay within about 9.2 billion of zero.
Time FromUnixSeconds(int64_t s) { return Time(seconds(s)); }

std::string FormatUTC(Time t, const char* pattern) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit in buf, so an over-long result comes out as an
  // empty string.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string FormatLocal(Time t, const char* pattern) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string FormatRFC3339(Time t) {
  auto secs = floor<seconds>(t);
  // Because secs is floored, this is 0 to 999,999,999 before the epoch too.
  int64_t nanos = (t - secs).count();
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (nanos > 0) {
    char frac[24];
    // Leading zeros must stay: 250,000,000 becomes "25" after trimming, but 5 becomes "000000005".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

namespace {

// Reads exactly n ASCII digits, with no sign or space; out is written only on success.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool realDate(int y, int m, int d) {
  return year_month_day{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))}
      .ok();
}

}  // namespace

bool ValidDate(std::string_view s) {
  int y, m, d;
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && digits(s, 0, 4, y) && digits(s, 5, 2, m) &&
         digits(s, 8, 2, d) && realDate(y, m, d);
}

std::string UTCDate(Time t) { return FormatUTC(t, "%Y-%m-%d"); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail(Error::New("parsing time \"" + std::string(s) + "\": not RFC 3339"));
  };
  int y, mo, d, h, mi, se;
  // Twenty characters is the shortest form (19 for date and time, then Z), so testing the size
  // first keeps the fixed indexes in bounds.
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  // A leap second written as :60 is refused.
  if (!realDate(y, mo, d) || h > 23 || mi > 59 || se > 59) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // A tenth digit is an error; it is not rounded away.
      if (i - start >= 9) return bad();
      // For ".25" this adds 200,000,000 and then 50,000,000.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  if (i >= s.size()) return bad();
  int64_t offset = 0;
  if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    // UTC
  } else if ((s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 60 + om) * 60;
    if (s[i] == '-') offset = -offset;
  } else {
    return bad();
  }
  sys_days day = year_month_day{year(y), month(static_cast<unsigned>(mo)),
                                std::chrono::day(static_cast<unsigned>(d))};
  // Local time is ahead of UTC by the offset, so it is subtracted: 09:30+02:00 becomes 07:30Z.
  sys_seconds secs = day + hours(h) + minutes(mi) + seconds(se) - seconds(offset);
  // A nanosecond count reaches only from 1677 to 2262; a time outside that cannot be held
  // (converting it would overflow), so it is refused like any other bad time.
  constexpr sys_seconds lo = floor<seconds>(Time::min()) + seconds(1);
  // The spare second leaves room for the fraction added after this check.
  constexpr sys_seconds hi = floor<seconds>(Time::max()) - seconds(1);
  if (secs < lo || secs > hi) return bad();
  return time_point_cast<nanoseconds>(secs) + nanoseconds(nanos);
}

}  // namespace tarn::platform
