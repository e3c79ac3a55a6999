#include "internal/web/imports.h"

#include <algorithm>

#include "internal/config/config.h"
#include "internal/importer/importer.h"
#include "internal/platform/encoding.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/store/store.h"
#include "internal/web/internal.h"
#include "internal/web/server.h"

namespace tarn::web {

namespace {

// Imports running at once in the whole server: each holds a thread and reads its spool.
constexpr size_t kMaxRunning = 4;
// How long a finished job's report stays readable, and how many of a person's are kept.
constexpr auto kKeep = std::chrono::hours(1);
constexpr size_t kKeepPerPerson = 8;

}  // namespace

const platform::Error ErrImportRunning = platform::Error::Fixed(
    "an import is already running; wait for it to finish before starting another");
const platform::Error ErrImportsBusy =
    platform::Error::Fixed("the server is busy with other imports; try again in a minute");

struct Imports::Job {
  std::string id;
  std::string sub;
  std::chrono::steady_clock::time_point finished{};  // guarded by mu
  std::mutex mu;
  ImportStatus status;  // guarded by mu
  std::thread thread;   // guarded by Imports::mu_
};

Imports::~Imports() {
  stop_ = true;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs;
  {
    std::lock_guard lock(mu_);
    jobs.swap(jobs_);
  }
  for (auto& [id, job] : jobs) {
    if (job->thread.joinable()) job->thread.join();
  }
}

bool Imports::Running(std::string_view sub) {
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : jobs_) {
    std::lock_guard j(job->mu);
    if (job->sub == sub && job->status.state == "running") return true;
  }
  return false;
}

void Imports::prune(std::chrono::steady_clock::time_point now) {
  std::map<std::string, std::vector<std::shared_ptr<Job>>> finished;
  for (const auto& [id, job] : jobs_) {
    std::lock_guard j(job->mu);
    if (job->status.state != "running") finished[job->sub].push_back(job);
  }
  for (auto& [sub, list] : finished) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a->finished > b->finished;  // newest first
    });
    for (size_t i = 0; i < list.size(); ++i) {
      if (i < kKeepPerPerson && now - list[i]->finished < kKeep) continue;
      // Its thread has set the final state and has nothing left but to return.
      if (list[i]->thread.joinable()) list[i]->thread.join();
      jobs_.erase(list[i]->id);
    }
  }
}

platform::Result<std::string> Imports::Start(std::string_view sub, std::shared_ptr<store::Store> st,
                                             std::unique_ptr<importer::Source> upload,
                                             importer::Options o, bool dryRun) {
  std::lock_guard lock(mu_);
  prune(std::chrono::steady_clock::now());
  size_t running = 0;
  for (const auto& [id, job] : jobs_) {
    std::lock_guard j(job->mu);
    if (job->status.state != "running") continue;
    if (job->sub == sub) return platform::Fail(ErrImportRunning);
    ++running;
  }
  if (running >= kMaxRunning) return platform::Fail(ErrImportsBusy);
  auto job = std::make_shared<Job>();
  job->id = platform::Hex(platform::RandomBytes(8));
  job->sub = std::string(sub);
  job->status.state = "running";
  job->status.dryRun = dryRun;
  o.stop = &stop_;
  o.progress = [job](int64_t done, int64_t total) {
    std::lock_guard j(job->mu);
    job->status.done = done;
    job->status.total = total;
  };
  job->thread = std::thread([job, st = std::move(st), upload = std::move(upload), o, dryRun] {
    importer::Outcome out =
        dryRun ? importer::Plan(*upload, *st, o) : importer::Import(*upload, *st, o);
    if (out.err && !dryRun && !out.report.created.empty()) {
      platform::Logf("an import stopped half-way: %v", out.err);
    }
    std::lock_guard j(job->mu);
    job->status.report = std::move(out.report);
    // A full disk is told in the words every other write uses, without the path it hit.
    if (out.err) {
      job->status.error =
          is(out.err, platform::ErrDiskFull) ? platform::ErrDiskFull.message() : out.err.message();
    }
    job->status.state = out.err ? "failed" : "done";
    job->finished = std::chrono::steady_clock::now();
  });
  jobs_.emplace(job->id, job);
  return job->id;
}

std::optional<ImportStatus> Imports::Get(std::string_view sub, std::string_view id) {
  std::lock_guard lock(mu_);
  prune(std::chrono::steady_clock::now());
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second->sub != sub) return std::nullopt;
  std::lock_guard j(it->second->mu);
  return it->second->status;
}

// The routes.

using platform::JsonWriter;
using platform::Request;
using platform::Response;

void Server::startImport(Response& w, Request& r, const Principal& p) {
  config::Config cfg = cfg_->Get();
  // Refused before a byte of the upload is read.
  if (imports_.Running(p.Sub)) return fail(w, 409, ErrImportRunning.message());
  r.SetBodyLimit(static_cast<size_t>(cfg.ImportLimit()));
  // The upload is read once here, into a spool sealed under a key of its own, and read twice by
  // the job from there: the archive's directory is at its end, and the pages are planned before
  // any is made.
  auto spool = importer::Spool::Create(userDir(cfg, p.Sub));
  if (!spool) {
    platform::Logf("could not keep the import of %s <%s>: %v", p.Name, p.Email, spool.error());
    return failServer(w, spool.error(), "could not keep the upload");
  }
  std::vector<char> buf(64 << 10);
  size_t got = 0;
  for (;;) {
    platform::Result<size_t> n = r.ReadSome(buf);
    if (!n && is(n.error(), platform::ErrTooLarge)) {
      return fail(w, 413,
                  platform::Format("the upload is larger than an import may be (%d MB)",
                                   cfg.ImportLimit() / 1'000'000));
    }
    if (!n) return fail(w, 400, n.error().message());
    if (*n == 0) break;
    got += *n;
    if (platform::Error e = (*spool)->Append(std::string_view(buf.data(), *n))) {
      platform::Logf("could not keep the import of %s <%s>: %v", p.Name, p.Email, e);
      return failServer(w, e, "could not keep the upload");
    }
  }
  // Nothing sent is no note to make (an empty Markdown file inside an archive still is one).
  if (got == 0) return fail(w, 400, "the upload is empty: choose a ZIP archive or Markdown files");
  if (platform::Error e = (*spool)->Finish()) {
    platform::Logf("could not keep the import of %s <%s>: %v", p.Name, p.Email, e);
    return failServer(w, e, "could not keep the upload");
  }
  importer::Options o;
  o.limits.bytes = cfg.ImportLimit();
  o.fileBytes = cfg.FileLimit();
  o.name = r.Query("name");
  auto job =
      imports_.Start(p.Sub, p.st, std::move(*spool), std::move(o), r.Query("dry_run") == "1");
  if (!job && is(job.error(), ErrImportRunning)) return fail(w, 409, job.error().message());
  if (!job) {
    w.header().Set("Retry-After", "60");
    return fail(w, 503, job.error().message());
  }
  replyJSON(w, 202, [&](JsonWriter& j) { j.BeginObject().Field("job", *job).EndObject(); });
}

void Server::importStatus(Response& w, Request& r, const Principal& p) {
  std::optional<ImportStatus> s = imports_.Get(p.Sub, r.PathValue("job"));
  if (!s) return fail(w, 404, "no such import");
  replyJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject()
        .Field("state", s->state)
        .Field("done", s->done)
        .Field("total", s->total)
        .Field("dry_run", s->dryRun)
        .Key("report");
    // What was made is listed once the job has ended, also when it stopped half-way.
    importer::WriteJson(j, s->report, !s->dryRun && s->state != "running");
    if (!s->error.empty()) j.Field("error", s->error);
    j.EndObject();
  });
}

void Server::registerImports(platform::Router& r) {
  r.Handle("POST /api/import",
           api([this](Response& w, Request& req, const Principal& p) { startImport(w, req, p); }),
           platform::Run::Stream);
  r.Handle("GET /api/import/{job}",
           api([this](Response& w, Request& req, const Principal& p) { importStatus(w, req, p); }));
}

}  // namespace tarn::web
