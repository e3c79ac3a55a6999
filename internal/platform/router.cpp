// The router: method and path patterns with one-segment wildcards, most specific first.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal/platform/http.h"

namespace tarn::platform {
namespace {

// Keeps a table of parsed route patterns and picks the most specific one that fits each request.
// Handle parses a pattern, refuses malformed or duplicate ones and appends a route; Serve
// redirects an unclean path, then looks the route up, sets the path values and runs its handler,
// or answers 404 or 405. IsQuick and StreamsBody repeat that lookup only to report how the request
// would run. The table is held by a shared pointer and has no lock, so Handle must not run while
// another thread looks up a route.
struct Segment {
  std::string text;  // the literal, or the wildcard's name
  bool wildcard = false;
};

struct Route {
  std::string method;  // empty: every method
  std::vector<Segment> segments;
  bool subtree = false;  // the pattern ends in a slash and takes every path below it
  HandlerFunc handler;
  Run run = Run::Workers;
  std::string pattern;
};

// Ends the process, so the code after a check in Handle can rely on the check having held.
[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "tarn: bad route pattern \"%.*s\": %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// Splits a path after its leading slash: "/" gives {""}, "/a/" gives {"a", ""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  // The result has at least one element, even for an empty path, so Handle can call back() on it.
  // The views point into the caller's characters and must not outlive them.
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool pathMatches(const Route& rt, const std::vector<std::string>& segs) {
  // For the pattern "/a/", the path "/a/" splits into two segments against one and passes, while
  // "/a" gives one and is refused. Both size checks also keep segs[i] in range below.
  if (rt.subtree) {
    // "/a/" takes "/a/" and everything below it; "/" takes every path.
    if (segs.size() <= rt.segments.size()) return false;
  } else if (segs.size() != rt.segments.size()) {
    return false;
  }
  for (size_t i = 0; i < rt.segments.size(); i++) {
    const Segment& s = rt.segments[i];
    // The request's segments are already decoded but pattern text is kept as written, so literals
    // must be registered in decoded form.
    if (s.wildcard ? segs[i].empty() : s.text != segs[i]) return false;
  }
  return true;
}

bool methodMatches(const Route& rt, std::string_view method) {
  return rt.method.empty() || rt.method == method || (method == "HEAD" && rt.method == "GET");
}

// Reports whether a is more specific than b; both match the same request.
bool moreSpecific(const Route& a, const Route& b, std::string_view method) {
  // The first position where only one side is a wildcard decides: for "/a/b", the pattern "/a/{x}"
  // beats "/{y}/b".
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; i++) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  // With equal kinds so far, the longer pattern wins: "/a/b/" beats "/a/" for "/a/b/c".
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  if (a.subtree != b.subtree) return !a.subtree;
  // A pattern for the exact method beats GET answering a HEAD, which beats one for any method.
  auto rank = [&](const Route& r) { return r.method == method ? 2 : r.method.empty() ? 0 : 1; };
  // A tie would need two routes of the same shape and method, which Handle refuses, so
  // registration order does not affect the choice.
  return rank(a) > rank(b);
}

std::string unescapeSegment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // A malformed or cut-off escape is kept as it stands. Decoding is a single pass, so "%2541"
    // becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

struct Router::Routes {
  std::vector<Route> list;

  // The best route for the request, or null; allowed collects the methods of routes whose path
  // matches when none takes the method.
  const Route* find(const Request& r, std::vector<std::string>& segs,
                    std::set<std::string>* allowed) const {
    segs.clear();
    // Splitting comes before decoding, so "/a%2Fb" stays one segment, "a/b".
    for (std::string_view s : splitPath(r.rawPath())) segs.push_back(unescapeSegment(s));
    const Route* best = nullptr;
    for (const Route& rt : list) {
      if (!pathMatches(rt, segs)) continue;
      if (!methodMatches(rt, r.method())) {
        if (allowed != nullptr) {
          allowed->insert(rt.method);
          if (rt.method == "GET") allowed->insert("HEAD");
        }
        continue;
      }
      // The pointer leads into list, so it is valid only until the next route is added.
      if (best == nullptr || moreSpecific(rt, *best, r.method())) best = &rt;
    }
    return best;
  }
};

Router::Router() : routes_(std::make_shared<Routes>()) {}

void Router::Handle(std::string_view pattern, HandlerFunc h, Run run) {
  Route rt;
  std::string_view path = pattern;
  size_t space = pattern.find(' ');
  if (space != std::string_view::npos) {
    rt.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
  }
  if (path.empty() || path[0] != '/') badPattern(pattern, "the path must begin with a slash");
  std::vector<std::string_view> parts = splitPath(path);
  // For "/" this leaves no segments at all, which makes the route a match for every path.
  if (parts.back().empty()) {
    rt.subtree = true;
    parts.pop_back();
  }
  for (std::string_view p : parts) {
    if (p.empty()) badPattern(pattern, "empty segment");
    Segment s;
    if (p.front() == '{') {
      // The shortest wildcard is three characters, as in "{x}".
      if (p.size() < 3 || p.back() != '}') badPattern(pattern, "bad wildcard");
      s.wildcard = true;
      s.text = std::string(p.substr(1, p.size() - 2));
    } else {
      s.text = std::string(p);
    }
    rt.segments.push_back(std::move(s));
  }
  // Wildcard names are ignored here: "/a/{x}" and "/a/{y}" clash, while "GET /a" and "/a" may
  // coexist.
  for (const Route& other : routes_->list) {
    bool same = other.method == rt.method && other.subtree == rt.subtree &&
                other.segments.size() == rt.segments.size();
    for (size_t i = 0; same && i < rt.segments.size(); i++) {
      same = other.segments[i].wildcard == rt.segments[i].wildcard &&
             (rt.segments[i].wildcard || other.segments[i].text == rt.segments[i].text);
    }
    if (same) badPattern(pattern, "registered twice");
  }
  rt.handler = std::move(h);
  rt.run = run;
  rt.pattern = std::string(pattern);
  routes_->list.push_back(std::move(rt));
}

void Router::Serve(Response& w, Request& r) const {
  std::string_view raw = r.rawPath();
  if (r.method() != "CONNECT") {
    std::string clean = CleanPath(raw);
    if (clean != raw) {
      std::string_view q = r.rawQuery();
      if (!q.empty()) clean += "?" + std::string(q);
      Redirect(w, r, clean, 301);
      return;
    }
  }
  std::vector<std::string> segs;
  std::set<std::string> allowed;
  const Route* rt = routes_->find(r, segs, &allowed);
  if (rt == nullptr) {
    allowed.erase("");
    if (allowed.empty()) {
      PlainError(w, "404 page not found", 404);
      return;
    }
    std::string allow;
    // The set is ordered and free of duplicates, so the header reads the same each time, such as
    // "GET, HEAD, POST".
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.header().Set("Allow", allow);
    PlainError(w, "Method Not Allowed", 405);
    return;
  }
  // Segment i of the pattern lines up with segs[i]; what a subtree matches beyond its pattern is
  // not stored as a path value.
  for (size_t i = 0; i < rt->segments.size(); i++) {
    if (rt->segments[i].wildcard) r.SetPathValue(rt->segments[i].text, segs[i]);
  }
  r.SetRoute(rt->pattern);
  rt->handler(w, r);
}

bool Router::IsQuick(const Request& r) const {
  // Redirects and error answers run no handler, so they count as quick.
  if (CleanPath(r.rawPath()) != r.rawPath()) return true;
  std::vector<std::string> segs;
  const Route* rt = routes_->find(r, segs, nullptr);
  return rt == nullptr || rt->run == Run::Quick;
}

bool Router::StreamsBody(const Request& r) const {
  if (CleanPath(r.rawPath()) != r.rawPath()) return false;
  std::vector<std::string> segs;
  const Route* rt = routes_->find(r, segs, nullptr);
  return rt != nullptr && rt->run == Run::Stream;
}

Handler Router::handler() const {
  // The copy shares the route table, keeping it alive for the three callbacks and letting them see
  // routes added later.
  Router self = *this;
  return Handler{[self](Response& w, Request& r) { self.Serve(w, r); },
                 [self](const Request& r) { return self.IsQuick(r); },
                 [self](const Request& r) { return self.StreamsBody(r); }, nullptr, nullptr};
}

}  // namespace tarn::platform
