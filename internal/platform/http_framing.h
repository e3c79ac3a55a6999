// The framing rules of a request, from its bytes: where the header block ends, whether the parsed
// head may be served, and the status a malformed head is answered with. Shared by the connection
// and by ParseRequest; Beast types, so only the HTTP layer's Beast files include it.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace tarn::platform::detail {

// Finds the end of a request's header block as bytes arrive, before Beast parses it. Beast's
// parser cannot hold a single line of 64 KiB or more (it throws from deep inside a read), so such
// a line is refused here as too large, and it would take obsolete line folding as a continued
// value, which a server must refuse rather than guess at.
class HeaderScanner {
 public:
  // Looks at the bytes so far (each call with the same bytes and more): need_more until the
  // block ends; then success, header_limit past the limits, or bad_field for folded lines.
  boost::beast::error_code feed(std::string_view data, size_t maxHeaderBytes);

 private:
  size_t scanned_ = 0, lineStart_ = 0;
};

// Checks a parsed request head and takes its target in origin form (the absolute form, as sent
// to proxies, names the same resource by its path); returns the status to refuse it with, or 0.
int checkHead(const boost::beast::http::request<boost::beast::http::string_body>& msg,
              std::string& target);

// The status for a Beast error while reading a request's head: 431 past the limits, 400 for a
// malformed head, 0 when the connection just ends (closed, cut short, timed out).
int headErrorStatus(const boost::beast::error_code& ec);

}  // namespace tarn::platform::detail
