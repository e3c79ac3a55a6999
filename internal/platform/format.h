// Message formatting with printf-style verbs, the way every message of the system is made.
//
//   %s, %v  the value's text (an Error gives its message)
//   %d      a number
//   %q      the value in double quotes with escapes (see Quote)
//   %w      the text of an Error; with Errorf the error stays attached as the cause
//   %%      a percent sign
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "internal/platform/error.h"

namespace tarn::platform {

// One argument of Format; made implicitly from strings, numbers and errors.
class FormatArg {
 public:
  FormatArg(std::string_view s) : v_(s) {}
  FormatArg(const std::string& s) : v_(std::string_view(s)) {}
  FormatArg(const char* s) : v_(std::string_view(s)) {}
  FormatArg(int n) : v_(static_cast<int64_t>(n)) {}
  FormatArg(long n) : v_(static_cast<int64_t>(n)) {}
  FormatArg(long long n) : v_(static_cast<int64_t>(n)) {}
  FormatArg(unsigned n) : v_(static_cast<uint64_t>(n)) {}
  FormatArg(unsigned long n) : v_(static_cast<uint64_t>(n)) {}
  FormatArg(unsigned long long n) : v_(static_cast<uint64_t>(n)) {}
  FormatArg(const Error& e) : v_(e) {}

  // The value's plain text.
  std::string text() const;
  // The error, for %w; empty when the argument is not an error.
  Error error() const;

 private:
  std::variant<std::string_view, int64_t, uint64_t, Error> v_;
};

// Formats a message; see the verbs above.
std::string FormatList(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatList(format, {FormatArg(args)...});
}

// Makes an error from a format; the argument of the first %w becomes its cause.
Error ErrorfList(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfList(format, {FormatArg(args)...});
}

// Puts text in double quotes with escapes: \" and \\, \n \t \r and the other C escapes,
// \xNN for a byte that is not valid UTF-8, \uNNNN (or \UNNNNNNNN) for a character that is
// not printable; printable Unicode stays as it is.
std::string Quote(std::string_view s);

// The status line text for an HTTP status code: "404 Not Found".
std::string StatusText(int code);
// The standard reason phrase alone: "Not Found" (empty for an unknown code).
std::string_view ReasonPhrase(int code);

}  // namespace tarn::platform
