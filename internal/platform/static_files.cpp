// The static file handler over the files built into the executable.
#include <charconv>
#include <map>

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
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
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

}  // namespace

HandlerFunc FileServer(std::span<const EmbeddedFile> files) {
  std::map<std::string, std::string_view, std::less<>> tree;
  for (const EmbeddedFile& f : files) tree.emplace("/" + std::string(f.name), f.data);
  return [tree = std::move(tree)](Response& w, Request& r) {
    std::string_view path = r.path();
    if (path.ends_with("/index.html")) {
      // The folder's own address is the one to use, so a page has one address only.
      w.header().Set("Location", "./");
      w.SetStatus(301);
      return;
    }
    std::string name(path);
    if (name.ends_with('/')) name += "index.html";
    auto it = tree.find(name);
    if (it == tree.end()) {
      PlainError(w, "404 page not found", 404);
      return;
    }
    std::string_view data = it->second;
    w.header().Set("Content-Type", contentType(name));
    w.header().Set("Accept-Ranges", "bytes");
    ByteRange part;
    switch (parseRange(r.Header("Range"), data.size(), part)) {
      case RangeAnswer::Whole:
        w.Write(data).IgnoreError();
        return;
      case RangeAnswer::Part:
        w.header().Set("Content-Range", Format("bytes %d-%d/%d", part.start,
                                               part.start + part.length - 1, data.size()));
        w.SetStatus(206);
        w.Write(data.substr(part.start, part.length)).IgnoreError();
        return;
      case RangeAnswer::Unsatisfiable:
        w.header().Set("Content-Range", Format("bytes */%d", data.size()));
        PlainError(w, "invalid range: failed to overlap", 416);
        return;
    }
  };
}

}  // namespace tarn::platform
