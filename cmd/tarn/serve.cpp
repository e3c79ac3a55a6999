// The serve command: loads and completes the settings, checks them and runs the server until
// an interrupt or termination signal, then shuts it down within 5 seconds.
#include "cmd/tarn/serve.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/tarn/backup.h"
#include "cmd/tarn/revoke.h"
#include "internal/config/config.h"
#include "internal/oidc/oidc.h"
#include "internal/platform/control.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/http.h"
#include "internal/platform/http_metrics.h"
#include "internal/platform/log.h"
#include "internal/web/server.h"

namespace tarn::cmd {

namespace {

using namespace std::chrono_literals;

// What ends the wait of serve: the serving task's result or a signal, whichever comes first.
class Outcome {
 public:
  void served(platform::Error e) {
    std::lock_guard lock(mu_);
    if (!served_) served_ = std::move(e);
    cv_.notify_all();
  }
  void signalled() {
    std::lock_guard lock(mu_);
    signalled_ = true;
    cv_.notify_all();
  }
  // Waits for either; returns the serving error when serving ended first.
  std::optional<platform::Error> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return served_.has_value() || signalled_; });
    if (signalled_) return std::nullopt;
    return served_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<platform::Error> served_;  // guarded by mu_
  bool signalled_ = false;                 // guarded by mu_
};

// Watches SIGINT and SIGTERM (blocked in every thread, so only this one takes them) until
// destroyed; each one that arrives is passed on, so a second interrupt during the shutdown is
// taken here and cannot cut it short.
class SignalWatch {
 public:
  explicit SignalWatch(Outcome& out) : out_(out) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] {
      timespec tick{0, 100'000'000};
      while (!stop_) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) out_.signalled();
      }
    });
  }
  ~SignalWatch() {
    stop_ = true;
    thread_.join();
  }

 private:
  Outcome& out_;
  sigset_t set_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Fetches the provider's metadata once, so a wrong or unreachable provider shows in the log
// at start; the client keeps a good answer for the first sign-in. Nothing waits for it while
// serving; when serve ends first, it is cancelled (quietly, since nothing is logged on the way
// out), so it cannot outlive what it uses while the process exits.
class WarmUp {
 public:
  WarmUp(std::shared_ptr<web::Server> srv, std::string provider)
      : thread_([this, srv, provider = std::move(provider)] {
          platform::Context ctx = platform::Context::WithTimeout(15s);
          ctx.cancelled = &cancelled_;
          auto d = srv->OIDC().Discover(ctx);
          if (!d && !cancelled_) {
            platform::Logf("warning: %v (sign-in will work once %s is reachable)", d.error(),
                           provider);
          }
        }) {}
  ~WarmUp() {
    cancelled_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

}  // namespace

platform::Error serve(const std::vector<std::string>& args) {
  platform::FlagSet fs("serve", platform::ErrorHandling::ExitOnError);
  std::string* path = configFlag(fs);
  std::string* listen = fs.String("listen", "", "override the listen address");
  std::string* data = fs.String("data", "", "override the folder the notes are kept in");
  fs.Parse(args).IgnoreError();  // exits on a bad flag or -h

  // The flags work through the environment, which outranks the file, so a flag never
  // changes the settings file.
  if (!listen->empty()) ::setenv("TARN_LISTEN", listen->c_str(), 1);
  if (!data->empty()) ::setenv("TARN_DATA", data->c_str(), 1);

  auto holder = config::Load(*path);
  if (!holder) return asConfigError(holder.error());
  // Saved before the check, so a first start leaves a settings file with its generated
  // secrets to fill in.
  if ((*holder)->NeedsSave()) {
    if (platform::Error e = (*holder)->Save()) {
      return platform::Errorf("could not write %s: %w", *path, e);
    }
  }
  config::Config cfg = (*holder)->Get();
  if (auto keep = backup::ParseKeep(cfg.BackupKeep); !keep) return asConfigError(keep.error());
  auto made = web::Server::New(*holder, kVersion);
  if (!made) return asConfigError(made.error());
  std::shared_ptr<web::Server> srv = std::move(*made);

  platform::ServerOptions opts;
  opts.addr = cfg.Listen;
  opts.handler = srv->Handler();
  // The time-outs and limits are the HTTP server's defaults; the settings may bound the
  // connections.
  if (cfg.MaxConnections > 0) opts.maxConnections = static_cast<int>(cfg.MaxConnections);
  if (cfg.MaxConnectionsPerClient > 0) {
    opts.maxConnectionsPerClient = static_cast<int>(cfg.MaxConnectionsPerClient);
  }
  // The metrics, when asked for, on an address of their own, so the main one never shows them.
  std::optional<platform::HttpServer> metricsServer;
  if (!cfg.MetricsListen.empty()) {
    opts.metrics = std::make_shared<platform::Metrics>();
    srv->Measure(opts.metrics);
    platform::AddProcessGauges(*opts.metrics);
    platform::SetSyncWatch([m = opts.metrics](double seconds) {
      m->Time("tarn_fsync_seconds", "Time each fsync of a file or folder took.", seconds);
    });
    platform::ServerOptions mopts;
    mopts.addr = cfg.MetricsListen;
    mopts.handler = platform::Handler{platform::MetricsHandler(opts.metrics), nullptr, nullptr,
                                      nullptr, nullptr};
    mopts.workers = 1;
    mopts.ioThreads = 1;
    mopts.drainTime = 0ms;  // no readiness to tell there
    metricsServer.emplace(std::move(mopts));
    if (platform::Error e = metricsServer->Listen()) return e;
  }
  std::shared_ptr<platform::Metrics> metrics = opts.metrics;
  platform::HttpServer http(std::move(opts));

  // A client that goes away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  Outcome outcome;
  // Signals are blocked before any other thread starts, so every thread inherits the mask.
  SignalWatch watch(outcome);
  // tarn revoke run on this machine asks this process, which has the notebooks open.
  platform::MakeDirs(cfg.DataDir, 0700).IgnoreError();  // if it fails, Listen says why
  std::atomic<bool> stopping{false};  // stops a snapshot asked for here at shutdown
  auto control = platform::ControlServer::Listen(
      controlPath(cfg), [&srv, &holder, &stopping](std::string_view request) {
        if (isBackupRequest(request)) {
          return backupAnswer(
              (*holder)->Get(), request,
              [&](const std::string& dir, const std::function<platform::Error()>& copy) {
                return srv->Still(dir, copy);
              },
              &stopping);
        }
        return revokeAnswer(
            (*holder)->Get(), request,
            [&](const std::vector<web::SessionData>& people) { return srv->Revoke(people); });
      });
  if (!control) {
    platform::Logf(
        "warning: tarn revoke cannot ask this server (%v); it refuses the notebooks "
        "this server has open",
        control.error());
  }
  std::thread serving([&] { outcome.served(http.Serve()); });
  std::thread metricsServing([&] {
    if (metricsServer) metricsServer->Serve().IgnoreError();  // ends with ErrServerClosed
  });
  // The metrics address closes when serve ends, whichever way.
  struct StopMetrics {
    std::optional<platform::HttpServer>& srv;
    std::thread& serving;
    ~StopMetrics() {
      if (srv) srv->Shutdown(1s).IgnoreError();  // a scrape in progress may be cut off
      serving.join();
    }
  } stopMetrics{metricsServer, metricsServing};

  platform::Logf("tarn %s: notes are kept in %s; open %s", kVersion, cfg.DataDir, cfg.PublicURL);
  platform::Logf("sign-in goes through %s; the redirect URI to allow there is %s", cfg.OIDC.Issuer,
                 cfg.RedirectURL());
  if (cfg.Allowed.empty() && cfg.AllowedGroups.empty()) {
    platform::Logf(
        "anyone %s lets into this application gets a notebook of their own; set \"allowed\" to "
        "limit it",
        cfg.ProviderName());
  }
  WarmUp warm(srv, cfg.ProviderName());
  std::optional<Scheduler> snapshots;
  if (!cfg.BackupDir.empty()) {
    snapshots.emplace(
        *holder,
        [srv](const std::string& dir, const std::function<platform::Error()>& copy) {
          return srv->Still(dir, copy);
        },
        metrics);
  }

  std::optional<platform::Error> failed = outcome.wait();
  if (failed) {
    serving.join();
    return *failed;
  }
  // A snapshot under way stops at its next file rather than holding the stop back.
  stopping = true;
  snapshots.reset();
  srv->Stopping();
  platform::Result<int> stopped = http.Shutdown(5s);
  serving.join();
  if (!stopped) return stopped.error();
  // Clients that stopped sending or reading do not make a stop fail: the stop ended in its time.
  if (*stopped == 1) {
    platform::Log("stopped: 1 connection that had not finished in 5 s was cut off");
  } else if (*stopped > 1) {
    platform::Logf("stopped: %d connections that had not finished in 5 s were cut off", *stopped);
  }
  return {};
}

}  // namespace tarn::cmd
