// Request and response types of the HTTP layer and the small replies every handler uses.
#include "internal/platform/http.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "internal/platform/format.h"
#include "internal/platform/unicode.h"

namespace tarn::platform {
namespace {

// Decodes %XX escapes (and + as space in queries); nothing when an escape is malformed.
std::optional<std::string> unescape(std::string_view s, bool plusAsSpace) {
  // Only checks the escapes here, so a cut-off "%4" or a "%G1" stops before anything is decoded.
  // An escaped plus, "%2B", stays a plus even when a bare one becomes a space.
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plusAsSpace;
  std::string out;
  pct->decode(opts, boost::urls::string_token::assign_to(out));
  return out;
}

// Trims spaces and tabs only. The result still points into the caller's text.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn with each decoded key and value of a query, skipping malformed pairs.
template <class F>
void eachQuery(std::string_view q, F&& fn) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The rest is cut off before the checks below, so a skipped pair still moves the loop on. The
    // query "a=1&&b" gives ("a", "1") and then ("b", "").
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first equals sign splits the pair: "a=b=c" has the value "b=c".
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    // fn returns true to stop the walk; Query and HasQuery do so at their first match.
    if (fn(*key, *value)) return;
  }
}

}  // namespace

// The view points into the stored field, so it must not be kept across a change to the headers. An
// absent field and one with an empty value look the same here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The old values go before the new one is copied in, so value must not be a view that Get
  // returned for this same field. The field also moves to the end of the order.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

std::string FormatCookie(const Cookie& c) {
  std::string out = c.name + "=" + c.value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  // Zero and negative ages both come out as Max-Age=0, which tells the browser to drop the cookie.
  if (c.maxAge) out += "; Max-Age=" + std::to_string(*c.maxAge > 0 ? *c.maxAge : 0);
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.sameSite.empty()) out += "; SameSite=" + c.sameSite;
  return out;
}

Request::Request(std::string method, std::string target, Headers headers, std::string body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)) {
  std::string_view raw = rawPath();
  // A plus in a path stays a plus. When an escape is malformed the path is kept as sent, so path()
  // is not empty merely because decoding failed. "/a%2Fb" becomes "/a/b" here, while rawPath still
  // shows the difference.
  path_ = unescape(raw, false).value_or(std::string(raw));
}

std::string_view Request::rawPath() const {
  std::string_view t = target_;
  return t.substr(0, t.find('?'));
}

std::string_view Request::rawQuery() const {
  std::string_view t = target_;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string Request::Query(std::string_view key) const {
  std::string found;
  eachQuery(rawQuery(), [&](const std::string& k, std::string& v) {
    if (k != key) return false;
    // The value is a local of eachQuery that is not used after this call, so it can be moved out.
    found = std::move(v);
    return true;
  });
  return found;
}

bool Request::HasQuery(std::string_view key) const {
  bool found = false;
  eachQuery(rawQuery(), [&](const std::string& k, const std::string&) {
    found = k == key;
    return found;
  });
  return found;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  std::vector<std::string> all = Cookies(name);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

std::vector<std::string> Request::Cookies(std::string_view name) const {
  std::vector<std::string> out;
  for (std::string_view line : headers_.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      // A part without an equals sign is skipped, and names compare with regard to case, unlike
      // header names. From "a=1; b; a=2" the name "a" gives "1" and "2".
      if (eq == std::string_view::npos || trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(part.substr(eq + 1));
      // Browsers may quote a value; the quotes are not part of it.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out.emplace_back(value);
    }
  }
  return out;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::string(name), std::move(value));
}

Result<std::string> Request::ReadBody() {
  // The outcome, body or error, is kept in read_, so the stream is drained at most once. A failure
  // half way drops the bytes gathered so far and is what later calls return.
  if (!read_ && stream_ != nullptr) {
    std::string all;
    std::array<char, 64 << 10> buf;
    while (true) {
      Result<size_t> n = ReadSome(buf);
      if (!n) {
        read_ = Fail(n.error());
        break;
      }
      if (*n == 0) {
        read_ = std::move(all);
        break;
      }
      all.append(buf.data(), *n);
    }
  }
  // Reached with read_ empty only when there is no stream. The size is checked at this first call,
  // so a limit set after it changes nothing.
  if (!read_) {
    if (bodyTooLarge_ || body_.size() > bodyLimit_) {
      bodyRefused_ = true;
      read_ = Fail(ErrTooLarge);
    } else {
      read_ = std::move(body_);
    }
  }
  // Returns a copy, so that read_ can answer the next call too.
  return *read_;
}

Result<size_t> Request::ReadSome(std::span<char> buf) {
  if (readErr_) return Fail(readErr_);
  // A read into an empty buffer would return 0, which callers take for the end of the body. This
  // error is not stored in readErr_, so a later call with room still works.
  if (buf.empty()) return Fail(Error::New("ReadSome needs room to read into"));
  Result<size_t> n = size_t{0};
  if (stream_ != nullptr) {
    n = stream_->readBody(buf, bodyLimit_);
  } else if (bodyTooLarge_ || body_.size() > bodyLimit_) {
    n = Fail(ErrTooLarge);
  } else {
    // With a body of 10 bytes and room for 4, successive calls give 4, 4, 2 and then 0.
    n = std::min(buf.size(), body_.size() - bodyPos_);
    std::copy_n(body_.data() + bodyPos_, *n, buf.data());
    bodyPos_ += *n;
  }
  if (!n) {
    readErr_ = n.error();
    if (readErr_.is(ErrTooLarge)) bodyRefused_ = true;
  }
  return n;
}

void Request::attach(std::string remoteAddr, bool bodyTooLarge) {
  remoteAddr_ = std::move(remoteAddr);
  bodyTooLarge_ = bodyTooLarge;
}

void Response::SetCookie(const platform::Cookie& c) { headers_.Add("Set-Cookie", FormatCookie(c)); }

void Response::SetBodyView(std::string_view data, std::shared_ptr<const void> owner) {
  // body() copies the view only while body_ is empty, so text written earlier has to go or it
  // would be returned instead of the view.
  body_.clear();
  view_ = data;
  owner_ = std::move(owner);
  viewSet_ = true;
}

const std::string& Response::body() const {
  if (viewSet_ && body_.empty()) body_.assign(view_);
  return body_;
}

Error Response::Write(std::string_view data) {
  if (aborted_) return Error::New("response aborted");
  if (viewSet_) {
    // Writing after a view: the view becomes the start of a written body.
    body_.assign(view_);
    viewSet_ = false;
    // Let go only after the copy above, since the owner may be what keeps the viewed bytes alive.
    owner_.reset();
  }
  // A response without a connection keeps recording into body_ even after Flush.
  if (!streaming_ || ex_ == nullptr) {
    body_.append(data);
    return {};
  }
  if (streamErr_) return streamErr_;
  // An empty chunk marks the end of a chunked body, so empty data is not sent. The first failure
  // is kept and returned by every later Write that is not aborted.
  if (!data.empty()) streamErr_ = ex_->sendChunk(data);
  return streamErr_;
}

Error Response::Flush() {
  if (aborted_) return Error::New("response aborted");
  if (streaming_) return streamErr_;
  // Set before anything is sent: if the head fails, later writes return that error instead of
  // being buffered.
  streaming_ = true;
  if (ex_ == nullptr) return {};
  streamErr_ = streamLength_ ? ex_->sendHeadWithLength(status_, headers_, *streamLength_)
                             : ex_->sendHead(status_, headers_);
  // What was buffered or set as a view goes out as the first piece, then is cleared so it cannot
  // count as still unsent.
  if (!streamErr_ && !bodyView().empty()) {
    streamErr_ = ex_->sendChunk(bodyView());
    body_.clear();
    viewSet_ = false;
  }
  return streamErr_;
}

bool Feed::Push(std::string_view data) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return false;
    // Reaching the bound exactly is allowed. With max_ at 100 and 90 bytes queued, 10 more fit,
    // while 11 end the feed and drop the queue.
    if (queued_.size() + data.size() > max_) {
      ended_ = true;
      queued_.clear();
    } else {
      queued_.append(data);
    }
    wake = wake_;
  }
  // Called on a copy after the lock is released, because wake may lead back into take or ended,
  // which lock the same mutex. ended() is then read afresh, so an end that came meanwhile is
  // reported too.
  if (wake) wake();
  return !ended();
}

void Feed::End() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    queued_.clear();
    wake = wake_;
  }
  if (wake) wake();
}

void Feed::EndAfter(std::string_view data) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return;
    // Later pushes are refused from here on, but ended_ stays false so that the queue survives
    // until it is written. The bound is not applied, so the last data gets in even when the queue
    // is nearly full.
    closing_ = true;
    queued_.append(data);
    wake = wake_;
  }
  if (wake) wake();
}

bool Feed::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

bool Feed::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void Feed::attach(std::function<void()> wake) {
  // Attaching does not call wake, so data pushed earlier waits in the queue until the connection
  // takes it.
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

std::string Feed::take() {
  std::lock_guard lock(mu_);
  return std::exchange(queued_, std::string());
}

void Feed::finish() {
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    queued_.clear();
    wake_ = nullptr;
    // Taking done_ out under the lock makes a second finish find nothing to run. It is called
    // unlocked, so it may use the feed.
    done = std::exchange(done_, nullptr);
  }
  if (done) done();
}

bool AcceptsGzip(const Request& r) {
  bool gzip = false, star = false, gzipNamed = false;
  for (std::string_view line : r.headers().Values("Accept-Encoding")) {
    while (!line.empty()) {
      size_t comma = line.find(',');
      std::string_view item = line.substr(0, comma);
      line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
      size_t semi = item.find(';');
      std::string_view coding = trimSpace(item.substr(0, semi));
      // Only a weight of zero matters here: it refuses the coding.
      bool refused = false;
      if (semi != std::string_view::npos) {
        std::string_view params = item.substr(semi + 1);
        size_t q = params.find_first_of("qQ");
        if (q != std::string_view::npos) {
          std::string_view v = trimSpace(params.substr(q + 1));
          if (v.starts_with('=')) {
            v = trimSpace(v.substr(1));
            // True for weights made only of zeros and dots, such as "0" or "0.000"; "0.5" contains
            // another digit and is accepted.
            refused = !v.empty() && v.find_first_not_of("0.") == std::string_view::npos;
          }
        }
      }
      if (EqualFoldASCII(coding, "gzip") || EqualFoldASCII(coding, "x-gzip")) {
        gzipNamed = true;
        gzip = !refused;
      } else if (coding == "*") {
        star = !refused;
      }
    }
  }
  // A coding named outright outranks the star: "gzip;q=0, *" gives false, and "br, *" gives true.
  // Without the header both flags stay false.
  return gzipNamed ? gzip : star;
}

std::string Gzip(std::string_view data, int level) {
  z_stream z{};
  // 15 window bits, plus 16 for the gzip wrapper instead of zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  // deflateBound gives room for the worst case, so one deflate call with Z_FINISH can complete the
  // stream. Any other outcome returns an empty string, which WriteCompressed takes as having no
  // gzip form.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

void WriteCompressed(Response& w, const Request& r, std::string_view plain,
                     std::string_view gzipped, std::shared_ptr<const void> owner) {
  // Set for both forms, since a cache must know that the plain reply also depends on what the
  // client accepts.
  w.header().Set("Vary", "Accept-Encoding");
  if (!gzipped.empty() && AcceptsGzip(r)) {
    w.header().Set("Content-Encoding", "gzip");
    w.SetBodyView(gzipped, std::move(owner));
  } else {
    w.SetBodyView(plain, std::move(owner));
  }
}

void PlainError(Response& w, std::string_view text, int status) {
  // A length set for the intended body would not fit this one. Write appends, so text already
  // buffered stays in front of the message.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.SetStatus(status);
  w.Write(std::string(text) + "\n").IgnoreError();  // a client that went away needs no answer
}

void Redirect(Response& w, const Request& r, std::string_view location, int status) {
  std::string url;
  for (char c : location) {
    if (c == '\\') {
      url += "%5C";
    } else {
      url += c;
    }
  }
  if (!url.empty() && url[0] != '/' && url.find("://") == std::string::npos) {
    // Relative to the request's folder, made absolute as browsers would resolve it.
    std::string_view dir = r.rawPath();
    // From "/notes/list" the folder is "/notes/", so "edit" becomes "/notes/edit" and "../x"
    // becomes "/x". The raw path is used so that its escapes reach the Location header intact.
    dir = dir.substr(0, dir.rfind('/') + 1);
    url = CleanPath(std::string(dir) + url);
  }
  w.header().Set("Location", url);
  w.SetStatus(status);
  if (r.method() == "GET" || r.method() == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    std::string escaped;
    // The address goes into a quoted HTML attribute, so characters that could end it or start a
    // tag are replaced.
    for (char c : url) {
      switch (c) {
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '&':
          escaped += "&amp;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped += c;
      }
    }
    // A client that went away needs no answer.
    w.Write("<a href=\"" + escaped + "\">" + std::string(ReasonPhrase(status)) + "</a>.\n")
        .IgnoreError();
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The last segment sets i to one past the size, which ends the loop. "/a//b/../c/" leaves the
  // parts "a" and "c" and gives "/a/c/".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  // Segments hold no slash, so this cannot double one. The second test turns "/a/.." into "/"
  // rather than an empty path.
  if (path.ends_with('/') || out.empty()) out += '/';
  return out;
}

}  // namespace tarn::platform
