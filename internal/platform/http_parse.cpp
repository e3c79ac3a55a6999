// The framing rules of a request read from its bytes, apart from the socket: the connection and
// ParseRequest (for tests and fuzzing) both go through them, so both read a request alike.
#include "internal/platform/http_parse.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <vector>

#include "internal/platform/http_framing.h"

namespace tarn::platform::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Reports whether the message's framing is one a server must refuse (with the status to send): a
// transfer coding other than chunked alone, or more than one Host. A coding that does not end in
// chunked leaves the body's end unknown, and taking it as no body would serve the body's bytes as
// the next request.
bool framingIsBad(const bhttp::request<bhttp::string_body>& msg, int& status) {
  int hosts = 0;
  std::vector<std::string_view> codings;
  for (const auto& f : msg) {
    hosts += f.name() == bhttp::field::host;
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view v = f.value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (!part.empty()) codings.push_back(part);
    }
  }
  if (hosts > 1) {
    status = 400;
    return true;
  }
  if (codings.empty()) return false;
  int chunked = 0;
  for (std::string_view c : codings) chunked += beast::iequals(c, "chunked");
  if (!beast::iequals(codings.back(), "chunked") || chunked != 1) {
    status = 400;
    return true;
  }
  if (codings.size() > 1) {
    status = 501;  // a coding under chunked that the server cannot undo
    return true;
  }
  return false;
}

}  // namespace

beast::error_code HeaderScanner::feed(std::string_view data, size_t maxHeaderBytes) {
  constexpr size_t kMaxLine = 65000;
  for (size_t i = scanned_; i < data.size(); i++) {
    if (data[i] != '\n') continue;
    if (i - lineStart_ > kMaxLine) return bhttp::error::header_limit;
    // An empty line (CRLF or LF alone) ends the header.
    if (i == lineStart_ || (i == lineStart_ + 1 && data[lineStart_] == '\r')) {
      if (i + 1 > maxHeaderBytes) return bhttp::error::header_limit;
      for (size_t at = data.find('\n'); at < i; at = data.find('\n', at + 1)) {
        if (data[at + 1] == ' ' || data[at + 1] == '\t') return bhttp::error::bad_field;
      }
      return {};
    }
    lineStart_ = i + 1;
  }
  scanned_ = data.size();
  if (scanned_ - lineStart_ > kMaxLine || scanned_ > maxHeaderBytes) {
    return bhttp::error::header_limit;
  }
  return bhttp::error::need_more;
}

int checkHead(const bhttp::request<bhttp::string_body>& msg, std::string& target) {
  target = std::string(msg.target());
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string::npos ? "/" : target.substr(slash);
      break;
    }
  }
  if (target.empty() || target[0] != '/') return 400;
  if (msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end()) return 400;
  if (int status = 0; framingIsBad(msg, status)) return status;
  return 0;
}

// The status for a Beast error while reading a request's head: 431 past the limits, 400 for a
// malformed head, 0 when the connection just ends (closed, cut short, timed out).
int headErrorStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == asio::error::no_buffer_space) return 503;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
      ec != bhttp::error::need_more) {
    return 400;
  }
  return 0;
}

}  // namespace tarn::platform::detail

namespace tarn::platform {

ParsedRequest ParseRequest(std::string_view bytes, const ServerOptions& opts) {
  namespace bhttp = boost::beast::http;
  using detail::headErrorStatus;
  ParsedRequest out;
  detail::HeaderScanner scan;
  boost::beast::error_code ec = scan.feed(bytes, opts.maxHeaderBytes);
  if (ec == bhttp::error::need_more) return out;
  if (ec) {
    out.refusal = headErrorStatus(ec);
    return out;
  }
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
  parser.body_limit(boost::none);
  // Feeds the parser the bytes it has not taken yet, as the socket would hand them over, until
  // it has what it is after.
  size_t used = 0;
  auto feed = [&](auto done) {
    while (!ec && !done() && used < bytes.size()) {
      size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (n == 0 && !ec) break;
    }
  };
  feed([&] { return parser.is_header_done(); });
  if (ec == bhttp::error::need_more || (!ec && !parser.is_header_done())) return out;
  if (ec) {
    out.refusal = headErrorStatus(ec);
    return out;
  }
  auto& msg = parser.get();
  std::string target;
  if (int status = detail::checkHead(msg, target)) {
    out.refusal = status;
    return out;
  }
  if (!parser.is_done()) {
    auto length = parser.content_length();
    if (length && *length > opts.maxBodyBytes) {
      out.bodyTooLarge = true;
    } else {
      parser.body_limit(opts.maxBodyBytes);
      feed([&] { return parser.is_done(); });
      if (ec == bhttp::error::body_limit) {
        out.bodyTooLarge = true;
      } else if (ec == bhttp::error::need_more || (!ec && !parser.is_done())) {
        return out;
      } else if (ec) {
        out.refusal = 400;
        return out;
      }
    }
  }
  Headers headers;
  for (const auto& f : msg) headers.Add(f.name_string(), f.value());
  out.complete = true;
  out.request.emplace(std::string(msg.method_string()), std::move(target), std::move(headers),
                      out.bodyTooLarge ? std::string() : std::move(msg.body()));
  out.request->attach("", out.bodyTooLarge);
  return out;
}

}  // namespace tarn::platform
