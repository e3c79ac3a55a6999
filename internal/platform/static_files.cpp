// The static file handler over the files built into the executable.
#include <charconv>
#include <map>
#include <memory>

#include "internal/platform/encoding.h"
#include "internal/platform/format.h"
#include "internal/platform/http.h"

namespace tarn::platform {
namespace {

std::string_view contentType(std::string_view name) {
  static const std::map<std::string_view, std::string_view> types = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = types.find(name.substr(dot));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t n = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeAnswer { Whole, Part, Unsatisfiable };

// Reads a Range header for a file of size bytes. Only a single range is answered with a part;
// several ranges get the whole file, which a client must accept.
RangeAnswer parseRange(std::string_view header, uint64_t size, ByteRange& out) {
  if (header.empty()) return RangeAnswer::Whole;
  if (!header.starts_with("bytes=")) return RangeAnswer::Unsatisfiable;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeAnswer::Whole;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::Unsatisfiable;
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  if (first.empty()) {
    // A suffix: the last n bytes.
    auto n = parseNumber(last);
    if (!n || *n == 0 || size == 0) return RangeAnswer::Unsatisfiable;
    if (*n > size) *n = size;
    out = {size - *n, *n};
    return RangeAnswer::Part;
  }
  auto start = parseNumber(first);
  if (!start || *start >= size) return RangeAnswer::Unsatisfiable;
  uint64_t end = size - 1;
  if (!last.empty()) {
    auto e = parseNumber(last);
    if (!e || *e < *start) return RangeAnswer::Unsatisfiable;
    if (*e < end) end = *e;
  }
  out = {*start, end - *start + 1};
  return RangeAnswer::Part;
}

// One file as it is served: both forms made once, when the handler is made.
struct ServedFile {
  std::string_view data;
  std::string_view type;
  std::string gzip;  // empty when coding does not make it smaller
  std::string etag, etagGzip;
};

// Reports whether an If-None-Match value names etag (or is *); tags compare without W/, as a
// cache's weak comparison does.
bool noneMatch(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view tag = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

}  // namespace

HandlerFunc FileServer(std::span<const EmbeddedFile> files) {
  auto tree = std::make_shared<std::map<std::string, ServedFile, std::less<>>>();
  for (const EmbeddedFile& f : files) {
    ServedFile sf;
    sf.data = f.data;
    sf.type = contentType(f.name);
    // A strong tag from the bytes themselves, so it changes exactly when the file does.
    std::string hash = Hex(Sha256(f.data)).substr(0, 32);
    sf.etag = "\"" + hash + "\"";
    std::string coded = Gzip(f.data);
    if (!coded.empty() && coded.size() < f.data.size()) {
      sf.gzip = std::move(coded);
      sf.etagGzip = "\"" + hash + "-gzip\"";
    }
    tree->emplace("/" + std::string(f.name), std::move(sf));
  }
  return [tree](Response& w, Request& r) {
    std::string_view path = r.path();
    if (path.ends_with("/index.html")) {
      // The folder's own address is the one to use, so a page has one address only.
      w.header().Set("Location", "./");
      w.SetStatus(301);
      return;
    }
    auto it = path.ends_with('/') ? tree->find(std::string(path) + "index.html") : tree->find(path);
    if (it == tree->end()) {
      PlainError(w, "404 page not found", 404);
      return;
    }
    const ServedFile& f = it->second;
    std::string_view range = r.Header("Range");
    // A part is cut from the plain bytes; a whole file goes coded when the client takes it.
    bool coded = !f.gzip.empty() && range.empty() && AcceptsGzip(r);
    const std::string& etag = coded ? f.etagGzip : f.etag;
    Headers& h = w.header();
    h.Set("Content-Type", f.type);
    h.Set("Accept-Ranges", "bytes");
    h.Set("ETag", etag);
    if (!f.gzip.empty()) h.Set("Vary", "Accept-Encoding");
    if (std::string_view inm = r.Header("If-None-Match"); !inm.empty() && noneMatch(inm, etag)) {
      w.SetStatus(304);
      return;
    }
    if (coded) {
      h.Set("Content-Encoding", "gzip");
      w.SetBodyView(f.gzip, tree);
      return;
    }
    std::string_view data = f.data;
    ByteRange part;
    switch (parseRange(range, data.size(), part)) {
      case RangeAnswer::Whole:
        w.SetBodyView(data, tree);
        return;
      case RangeAnswer::Part:
        h.Set("Content-Range",
              Format("bytes %d-%d/%d", part.start, part.start + part.length - 1, data.size()));
        w.SetStatus(206);
        w.SetBodyView(data.substr(part.start, part.length), tree);
        return;
      case RangeAnswer::Unsatisfiable:
        h.Set("Content-Range", Format("bytes */%d", data.size()));
        PlainError(w, "invalid range: failed to overlap", 416);
        return;
    }
  };
}

}  // namespace tarn::platform
