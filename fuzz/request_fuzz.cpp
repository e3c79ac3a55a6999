// Request parsing up to the handler, as the server does it but without a socket: the header
// block, Beast's parser, the target, Host and Transfer-Encoding rules and the body bound
// (ParseRequest), then the query and cookie readers, path cleaning and the router. Properties:
// a refusal is one of the server's refusal statuses; a cleaned path is clean (no . or ..
// segment, no doubled slash, one leading slash) and cleaning it again changes nothing; the
// router's answer is one of its own or a route's, the same every time, redirects only to a
// path on this site, and the quick/worker split agrees with who answered.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/platform/http.h"
#include "internal/platform/http_parse.h"

using namespace tarn;
using platform::Request;
using platform::Response;

namespace {

void check(bool ok, const char* what) { fuzz::Check(ok, "request_fuzz", what); }

// Which handler answered the last Serve: 0 the router itself, 1 a quick route, 2 a worker one.
thread_local int answeredBy = 0;

const platform::Router& router() {
  static const platform::Router r = [] {
    platform::Router r;
    auto quick = [](Response& w, Request&) {
      answeredBy = 1;
      w.Write("q").IgnoreError();
    };
    auto worker = [](Response& w, Request& req) {
      answeredBy = 2;
      w.Write(std::string(req.PathValue("id"))).IgnoreError();
    };
    r.Handle("GET /healthz", quick, platform::Run::Quick);
    r.Handle("GET /api/notes/{id}", worker);
    r.Handle("PUT /api/notes/{id}", worker);
    r.Handle("POST /api/notes/{id}/restore", worker);
    r.Handle("GET /api/notes", worker);
    r.Handle("GET /auth/", worker);
    r.Handle("GET /", quick, platform::Run::Quick);
    return r;
  }();
  return r;
}

bool cleanForm(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  size_t start = 1;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(start, slash - start);
    if (seg == "." || seg == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::ServerOptions opts;
  opts.maxHeaderBytes = 8 << 10;
  opts.maxBodyBytes = 4 << 10;
  platform::ParsedRequest parsed = platform::ParseRequest(bytes, opts);
  if (parsed.refusal != 0) {
    int s = parsed.refusal;
    check(s == 400 || s == 431 || s == 501 || s == 503, "a refusal the server never sends");
    check(!parsed.request, "a refused request was handed on");
    return 0;
  }
  if (!parsed.complete) {
    check(!parsed.request, "a partial request was handed on");
    return 0;
  }
  check(parsed.request.has_value(), "a complete request was not handed on");
  Request& req = *parsed.request;
  check(req.target().starts_with('/'), "a target not in origin form");

  // The readers of the query and the cookies.
  for (std::string_view key : {"q", "a", "", "limit"}) {
    std::string v = req.Query(key);
    check(req.HasQuery(key) || v.empty(), "a value for a parameter that is not there");
  }
  (void)req.Cookie("tarn_session");
  auto body = req.ReadBody();
  check(!parsed.bodyTooLarge || !body, "a body past the bound was read");
  check(!body || body->size() <= opts.maxBodyBytes, "a body past the bound");

  // Cleaning.
  std::string clean = platform::CleanPath(req.rawPath());
  check(cleanForm(clean), "a cleaned path that is not clean");
  check(platform::CleanPath(clean) == clean, "cleaning a clean path changed it");

  // The router, twice, on equal requests.
  int status[2];
  std::string out[2];
  int who[2];
  for (int i = 0; i < 2; i++) {
    Request copy(req.method(), req.target(), req.headers());
    Response w;
    answeredBy = 0;
    router().Serve(w, copy);
    status[i] = w.status();
    out[i] = w.body() + "|" + std::string(w.header().Get("Location"));
    who[i] = answeredBy;
    if (i > 0) continue;
    int s = w.status();
    check(s == 200 || s == 301 || s == 404 || s == 405, "an answer the router never gives");
    check((who[0] == 0) == (s != 200), "the router's own answer came from a handler");
    check(router().IsQuick(copy) == (who[0] != 2), "the quick/worker split disagrees");
    if (s == 301) {
      std::string_view loc = w.header().Get("Location");
      check(loc.starts_with('/') && !loc.starts_with("//"), "a redirect off the site");
      check(loc.find('\\') == std::string_view::npos, "a backslash in a redirect");
      std::string_view path = loc.substr(0, loc.find('?'));
      check(cleanForm(path) || path.find("%5C") != std::string_view::npos,
            "a redirect to an unclean path");
    }
  }
  check(status[0] == status[1] && out[0] == out[1] && who[0] == who[1],
        "the router answered one request two ways");
  return 0;
}
