// The front door: the Server, its route table, the security headers, the health check and
// the JSON reply helpers every handler uses.
#include "internal/web/server.h"

#include <cstdlib>

#include "internal/config/config.h"
#include "internal/oidc/oidc.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/web/internal.h"

namespace tarn::web {

namespace {

constexpr std::string_view kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; media-src 'self'; frame-src 'self'; connect-src 'self'; "
    "manifest-src 'self'; worker-src 'self'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// The service worker's address; its text is the embedded sw.js after two constants.
constexpr std::string_view kWorker = "sw.js";

// Gives the service worker's text: BUILD, the client's build hash (with stamp, when there is
// one, mixed in), and FILES, the addresses of the client's files that it keeps, then sw.js. The
// worker keys its cache by BUILD, so a browser drops its copy of the client exactly when the
// files change.
std::string workerScript(std::string_view stamp) {
  std::string build(staticBuild());
  if (!stamp.empty()) build = platform::Hex(platform::Sha256(build + "\n" + std::string(stamp)));
  std::string_view source;
  std::vector<std::string> files{"/"};
  for (const platform::EmbeddedFile& f : staticFiles()) {
    if (f.name == kWorker) {
      source = f.data;
    } else if (f.name != "index.html") {
      files.push_back("/" + std::string(f.name));
    }
  }
  std::string text = "const BUILD = ";
  platform::JsonWriter(text).String(build.substr(0, 32));
  text += ";\nconst FILES = ";
  platform::JsonWriter(text).Strings(files);
  text += ";\n";
  text += source;
  return text;
}

void healthz(platform::Response& w, platform::Request&) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write("ok\n").IgnoreError();  // a client that went away needs no answer
}

}  // namespace

Server::Server(std::shared_ptr<config::Holder> holder, std::shared_ptr<oidc::Client> client,
               std::string version)
    : cfg_(std::move(holder)), oidc_(std::move(client)), version_(std::move(version)) {
  // The files the notebooks share (the token index in users/, the data folder's own) have no
  // notebook's lock, and another server on the same folder may be writing one now: only a
  // temporary file that has not changed for an hour is one whose write was cut short.
  std::string data = cfg_->Get().DataDir;
  for (const std::string& dir : {data, platform::JoinPath(data, "users")}) {
    platform::RemoveTempFiles(dir, 0, std::chrono::hours(1));
  }
}

Server::~Server() = default;

platform::Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<config::Holder> holder,
                                                      std::string version) {
  config::Config cfg = holder->Get();
  if (platform::Error e = cfg.Check()) return platform::Fail(e);
  auto client = oidc::New(cfg.OIDC.Issuer, cfg.OIDC.ClientID, cfg.OIDC.ClientSecret,
                          cfg.RedirectURL(), std::chrono::seconds(cfg.Leeway()));
  return std::make_unique<Server>(std::move(holder), std::move(client), std::move(version));
}

platform::Handler Server::Handler() {
  if (config::Config cfg = cfg_->Get(); cfg.Secure()) {
    // Recorded before the first request is served, so every session issued over https is
    // issued after it. Without the record no plain-named session is read, which only asks
    // people who signed in before https to sign in again.
    auto since = httpsSince(cfg, platform::UnixSeconds(platform::Now()));
    if (since) {
      plainBefore_ = *since;
    } else {
      platform::Logf("sessions from before https will not be read: %v", since.error());
    }
  }
  platform::Router r;
  r.Handle("GET /healthz", healthz, platform::Run::Quick);
  r.Handle(
      "GET /readyz",
      [this](platform::Response& w, platform::Request&) {
        if (stopping_) return platform::PlainError(w, "shutting down", 503);
        w.header().Set("Content-Type", "text/plain; charset=utf-8");
        w.Write("ready\n").IgnoreError();  // a client that went away needs no answer
      },
      platform::Run::Quick);
  registerAuth(r);
  registerAPI(r);
  // TARN_CLIENT_STAMP stands for a new build of the client without building one: the tests of
  // the update path set it; left unset, the build hash is the files' own.
  const char* stamp = std::getenv("TARN_CLIENT_STAMP");
  r.Handle(
      "GET /" + std::string(kWorker),
      [text = workerScript(stamp ? stamp : "")](platform::Response& w, platform::Request&) {
        w.header().Set("Content-Type", "text/javascript; charset=utf-8");
        // Each start asks for it anew, so a new build is seen at once.
        w.header().Set("Cache-Control", "no-cache");
        w.Write(text).IgnoreError();  // a client that went away needs no answer
      },
      platform::Run::Quick);
  r.Handle("GET /", platform::FileServer(staticFiles()), platform::Run::Quick);
  return secure(r.handler());
}

platform::Handler Server::secure(platform::Handler inner) {
  // Fixed when the handler is built: a running server never changes its public address.
  bool hsts = cfg_->Get().Secure();
  auto protect = [hsts](platform::Response& w, const platform::Request& r) {
    platform::Headers& h = w.header();
    h.Set("Content-Security-Policy", kCSP);
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
    if (hsts) h.Set("Strict-Transport-Security", "max-age=31536000");
    const std::string& path = r.path();
    if (path.starts_with("/api/") || path.starts_with("/auth/")) h.Set("Cache-Control", "no-store");
    // What a shared link shows is kept by no cache and found by no search engine.
    if (path.starts_with("/s/")) {
      h.Set("Cache-Control", "no-store");
      h.Set("X-Robots-Tag", "noindex, nofollow");
    }
  };
  platform::HandlerFunc serve = [protect, next = inner.serve](platform::Response& w,
                                                              platform::Request& r) {
    protect(w, r);
    next(w, r);
  };
  // Too many uploads at once: an error like every other of the API, which the client shows.
  platform::HandlerFunc busy = [protect](platform::Response& w, platform::Request& r) {
    protect(w, r);
    w.header().Set("Retry-After", "5");
    fail(w, 503, "the server is busy with other uploads; try again in a moment");
  };
  // Each person's uploads count against their own share of the upload slots, so one person's
  // slow imports never hold everyone's.
  auto key = [this](const platform::Request& r) { return uploader(r); };
  return platform::Handler{std::move(serve), std::move(inner.quick), std::move(inner.streams),
                           std::move(busy), std::move(key)};
}

void writeJSONLine(platform::Response& w, int status, std::string_view line) {
  w.header().Set("Content-Type", "application/json");
  w.SetStatus(status);
  w.Write(line).IgnoreError();  // a client that went away needs no answer
}

void writeJSONStatus(platform::Response& w, int status, std::string_view json) {
  writeJSONLine(w, status, json);
  w.Write("\n").IgnoreError();  // a client that went away needs no answer
}

void writeJSON(platform::Response& w, std::string_view json) { writeJSONStatus(w, 200, json); }

void failCode(platform::Response& w, int status, std::string_view message, std::string_view code) {
  std::string text;
  if (!message.empty()) {
    platform::Rune first = platform::DecodeRune(message, 0);
    platform::AppendRune(text, platform::SimpleUpper(first.r));
    text.append(message.substr(first.len));
  }
  std::string out;
  platform::JsonWriter(out).BeginObject().Field("code", code).Field("error", text).EndObject();
  writeJSONStatus(w, status, out);
}

void fail(platform::Response& w, int status, std::string_view message) {
  failCode(w, status, message, "");
}

void failServer(platform::Response& w, const platform::Error& err, std::string_view what) {
  if (is(err, platform::ErrDiskFull)) {
    return failCode(w, 507, platform::ErrDiskFull.message(), "disk_full");
  }
  fail(w, 500, what);
}

bool decode(platform::Response& w, platform::Request& r, boost::json::value& dst) {
  platform::Result<std::string> body = r.ReadBody();
  platform::Result<boost::json::value> v =
      body ? platform::ParseJson(*body)
           : platform::Result<boost::json::value>(platform::Fail(body.error()));
  if (v) {
    dst = std::move(*v);
    return true;
  }
  if (v.error().is(platform::ErrTooLarge)) {
    fail(w, 413, "request too large");
  } else {
    fail(w, 400, "bad request: " + v.error().message());
  }
  return false;
}

}  // namespace tarn::web
