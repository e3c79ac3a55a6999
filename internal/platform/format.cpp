/*
 * Builds message text from printf-style formats and typed arguments, and holds the quoting and
 * HTTP status wording that go with it. FormatList and ErrorfList share one formatting loop and
 * differ only in whether they give it a place to store a cause. That loop asks each FormatArg for
 * its text and sends %q through Quote, which walks the input one decoded character at a time.
 * StatusText builds on ReasonPhrase. The functions keep no state between calls.
 */
#include "internal/platform/format.h"

#include <cstdio>

#include "internal/platform/unicode.h"

namespace tarn::platform {

// Picks one overload for the alternative held in v_. Signed and unsigned numbers have separate
// overloads, so a large unsigned value does not print as negative. A new alternative in v_ needs
// to be accepted by an overload here, or the visit does not compile.
std::string FormatArg::text() const {
  struct {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(const Error& e) const { return e.message(); }
  } visitor;
  return std::visit(visitor, v_);
}

Error FormatArg::error() const {
  if (const Error* e = std::get_if<Error>(&v_)) return *e;
  return Error();
}

namespace {

// Arguments are used strictly from left to right and %% takes none; surplus arguments are ignored.
// With the format "%s-%d" and the single argument "a", the result is "a-%!d(MISSING)". A null
// cause means %w only writes text.
std::string format(std::string_view fmt, std::initializer_list<FormatArg> args, Error* cause) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A percent sign at the very end has no verb after it and is copied as it is, so "50%" stays
    // "50%".
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = *next++;
    switch (verb) {
      case 'q':
        out += Quote(arg.text());
        break;
      case 'w':
        // Only an empty slot is filled, so the first %w that holds a real error wins. One with an
        // empty error or a plain string leaves the slot open for a later %w.
        if (cause && !*cause) *cause = arg.error();
        out += arg.text();
        break;
      // Unlisted verbs land here too. There are no widths: "%5d" with 7 takes 5 as the verb and
      // gives "7d".
      default:  // s, v, d
        out += arg.text();
    }
  }
  return out;
}

}  // namespace

std::string FormatList(std::string_view fmt, std::initializer_list<FormatArg> args) {
  return format(fmt, args, nullptr);
}

Error ErrorfList(std::string_view fmt, std::initializer_list<FormatArg> args) {
  Error cause;
  std::string text = format(fmt, args, &cause);
  // The text already includes the cause's message where %w stood. Without a cause, a plain error
  // is made.
  if (cause) return Error::Wrap(std::move(text), cause);
  return Error::New(std::move(text));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The longest escape is \U with eight digits, ten characters and the terminator, which fits.
  char buf[16];
  // The index moves by the decoded length at the end of the body, so DecodeRune must report at
  // least one byte for the loop to advance.
  for (size_t i = 0; i < s.size();) {
    Rune d = DecodeRune(s, i);
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The length tells a bad byte from a real U+FFFD in the text, which takes three bytes in
    // UTF-8. A stray byte 0xFF is written as \xff.
    if (d.r == kReplacementChar && d.len == 1 && b >= 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else if (d.r == '"' || d.r == '\\') {
      out += '\\';
      out += static_cast<char>(d.r);
    } else if (IsPrint(d.r)) {
      out.append(s.substr(i, d.len));
    } else {
      switch (d.r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Control characters without a short escape get two hex digits, so 0x01 becomes \x01;
          // others get four digits below 0x10000 and eight from there on.
          if (d.r < 0x20 || d.r == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(d.r));
          } else if (d.r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(d.r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(d.r));
          }
          out += buf;
      }
    }
    i += d.len;
  }
  out += '"';
  return out;
}

// The views point at string literals and stay valid for the whole run.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string StatusText(int code) {
  std::string out = std::to_string(code);
  std::string_view reason = ReasonPhrase(code);
  // An unknown code gives the number alone, with no trailing space: 299 becomes "299".
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

}  // namespace tarn::platform
