#include "internal/web/imports.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/config/config.h"
#include "internal/importer/importer.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"
#include "internal/web/internal.h"
#include "internal/web/server.h"

namespace tarn::web {

namespace {

// Imports running at once in the whole server: each holds a thread and reads its spool.
constexpr size_t kMaxRunning = 4;
// How long a finished job's report stays readable, and how many of a person's are kept.
constexpr auto kKeep = std::chrono::hours(1);
constexpr size_t kKeepPerPerson = 8;
// How often a running job's record is written: it lists every page made so far, so writing it at
// each page would write the whole list again for every page.
constexpr auto kRecordEvery = std::chrono::seconds(1);
constexpr int64_t kRecordFormat = 1;

// Job IDs are 16 hexadecimal digits; any other name never reaches the folder.
bool validJobID(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The associated data a record is sealed with: it binds the record to its job.
std::string recordName(std::string_view id) { return "imports/" + std::string(id); }

// A job record's JSON: its status, and the upload's hash that keys what it made.
std::string recordJson(const ImportStatus& s, std::string_view archive) {
  std::string out;
  platform::JsonWriter j(out);
  j.BeginObject()
      .Field("format", kRecordFormat)
      .Field("state", s.state)
      .Field("stopped", s.stopped)
      .Field("done", s.done)
      .Field("total", s.total)
      .Field("dry_run", s.dryRun)
      .Field("archive", platform::Base64URL(archive))
      .Key("report");
  importer::WriteJson(j, s.report, true);
  j.Field("error", s.error).EndObject();
  return out;
}

// Reads a job record; nothing for a record that does not open or is of another form.
std::optional<std::pair<ImportStatus, std::string>> readRecord(const Imports::Records& rec,
                                                               std::string_view id) {
  auto v = readSealed(platform::JoinPath(rec.dir, id), *rec.box, recordName(id));
  if (!v || !*v) {
    if (!v) platform::Logf("could not read the import record %s: %v", id, v.error());
    return std::nullopt;
  }
  ImportStatus s;
  std::string archive;
  int64_t format = 0;
  platform::Error e =
      platform::JsonFields(**v, "import record")
          .Int("format", format)
          .Str("state", s.state)
          .Bool("stopped", s.stopped)
          .Int("done", s.done)
          .Int("total", s.total)
          .Bool("dry_run", s.dryRun)
          .Str("archive", archive)
          .Str("error", s.error)
          .Value("report",
                 [&](const boost::json::value& r) { return importer::ReadJson(r, s.report); })
          .error();
  auto raw = platform::DecodeBase64URL(archive);
  if (e || format != kRecordFormat || !raw) return std::nullopt;
  return std::pair{std::move(s), std::move(*raw)};
}

}  // namespace

const platform::Error ErrImportRunning = platform::Error::Fixed(
    "an import is already running; wait for it to finish before starting another");
const platform::Error ErrImportsBusy =
    platform::Error::Fixed("the server is busy with other imports; try again in a minute");

struct Imports::Job {
  std::string id;
  std::string sub;
  Records records;
  std::string archive;                               // the upload's SHA-256
  std::chrono::steady_clock::time_point written{};   // of the record; on the job's thread only
  importer::Report sofar;                            // for the record; guarded by mu
  // Fixed once the state leaves "running", so prune may then sort by it without the lock.
  std::chrono::steady_clock::time_point finished{};  // guarded by mu
  std::mutex mu;
  ImportStatus status;  // guarded by mu
  std::thread thread;   // guarded by Imports::mu_
};

Imports::~Imports() {
  // Set before the joins, which would otherwise last as long as the imports; the threads read
  // stop_ through a pointer, so they must end before it goes.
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

// Only an early answer: another job may start once mu_ is released, so Start checks again.
bool Imports::Running(std::string_view sub) {
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : jobs_) {
    std::lock_guard j(job->mu);
    if (job->sub == sub && job->status.state == "running") return true;
  }
  return false;
}

void Imports::prune(std::chrono::steady_clock::time_point now) {
  // A job's end time is read under its lock, with its state: its thread sets both at once.
  using Ended = std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<Job>>;
  std::map<std::string, std::vector<Ended>> finished;
  for (const auto& [id, job] : jobs_) {
    std::lock_guard j(job->mu);
    if (job->status.state != "running") finished[job->sub].emplace_back(job->finished, job);
  }
  for (auto& [sub, list] : finished) {
    std::sort(list.begin(), list.end(), [](const Ended& a, const Ended& b) {
      return a.first > b.first;  // newest first
    });
    for (size_t i = 0; i < list.size(); ++i) {
      auto& [ended, job] = list[i];
      if (i < kKeepPerPerson && now - ended < kKeep) continue;
      // Its thread has set the final state; at most its record is still being written.
      if (job->thread.joinable()) job->thread.join();
      jobs_.erase(job->id);
    }
  }
}

namespace {

// Writes a job's record whole; a failure is logged, and the import goes on. On the job's thread.
void writeRecord(Imports::Records& rec, const std::string& id, std::mutex& mu,
                 const ImportStatus& status, const importer::Report& sofar,
                 const std::string& archive) {
  std::string json;
  {
    std::lock_guard j(mu);
    ImportStatus s = status;
    if (s.state == "running") s.report = sofar;
    json = recordJson(s, archive);
  }
  if (platform::Error e =
          writeSealed(platform::JoinPath(rec.dir, id), *rec.box, recordName(id), json)) {
    platform::Logf("could not keep the record of import %s: %v", id, e);
  }
}

// Removes a person's oldest records past the last few.
void pruneRecords(const Imports::Records& rec) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> records;
  for (const fs::directory_entry& e : fs::directory_iterator(rec.dir, ec)) {
    if (!validJobID(e.path().filename().string())) continue;
    records.emplace_back(e.last_write_time(ec), e.path());
  }
  if (records.size() < kKeepPerPerson) return;
  std::sort(records.begin(), records.end(), std::greater<>());  // newest first
  for (size_t i = kKeepPerPerson - 1; i < records.size(); ++i) {
    // A record left behind is only ever read when its job is asked for.
    platform::RemoveFile(records[i].second.string()).IgnoreError();
  }
}

}  // namespace

platform::Result<std::string> Imports::Start(std::string_view sub, std::shared_ptr<store::Store> st,
                                             std::unique_ptr<importer::Source> upload,
                                             importer::Options o, bool dryRun, Records records) {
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
  job->records = std::move(records);
  job->archive = o.archive;
  // A dry run changes nothing, so losing its report to a restart loses nothing.
  bool recorded = !dryRun && job->records.box;
  o.stop = &stop_;
  o.progress = [job, recorded](int64_t done, int64_t total, const importer::Report& sofar) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard j(job->mu);
      job->status.done = done;
      job->status.total = total;
      // The first call, as the pages begin, records the plan: what was imported before.
      if (!recorded || (done > 0 && now - job->written < kRecordEvery)) return;
      job->sofar = sofar;
    }
    job->written = now;
    writeRecord(job->records, job->id, job->mu, job->status, job->sofar, job->archive);
  };
  if (recorded) {
    pruneRecords(job->records);
    job->written = std::chrono::steady_clock::now();
    writeRecord(job->records, job->id, job->mu, job->status, job->sofar, job->archive);
  }
  job->thread =
      std::thread([this, job, st = std::move(st), upload = std::move(upload), o, dryRun, recorded] {
        importer::Outcome out =
            dryRun ? importer::Plan(*upload, *st, o) : importer::Import(*upload, *st, o);
        if (out.err && !dryRun && !out.report.created.empty()) {
          platform::Logf("an import stopped half-way: %v", out.err);
        }
        {
          std::lock_guard j(job->mu);
          job->status.report = std::move(out.report);
          // A full disk is told in the words every other write uses, without the path it hit.
          if (out.err) {
            job->status.error = is(out.err, platform::ErrDiskFull) ? platform::ErrDiskFull.message()
                                                                   : out.err.message();
          }
          job->status.state = out.err ? "failed" : "done";
          job->status.stopped = out.err && stop_.load();
          job->finished = std::chrono::steady_clock::now();
        }
        if (recorded) {
          writeRecord(job->records, job->id, job->mu, job->status, job->sofar, job->archive);
        }
      });
  jobs_.emplace(job->id, job);
  return job->id;
}

std::optional<ImportStatus> Imports::Get(std::string_view sub, std::string_view id,
                                         const Records& records, const store::Store& st) {
  {
    std::lock_guard lock(mu_);
    prune(std::chrono::steady_clock::now());
    if (auto it = jobs_.find(id); it != jobs_.end()) {
      if (it->second->sub != sub) return std::nullopt;
      std::lock_guard j(it->second->mu);
      return it->second->status;
    }
  }
  if (!validJobID(id) || !records.box) return std::nullopt;
  auto record = readRecord(records, id);
  if (!record) return std::nullopt;
  auto& [s, archive] = *record;
  if (s.state != "running") return s;
  // No job of this server runs it: the server that ran it stopped. The record may lag behind
  // the last pages made; the notebook's pages keyed by the upload say what was made.
  s.state = "failed";
  s.stopped = true;
  std::set<std::string> listed, before;
  for (const importer::Made& m : s.report.created) listed.insert(m.id);
  for (const importer::Skipped& k : s.report.skipped) {
    if (k.reason == importer::kAlreadyImported) before.insert(importer::ImportKey(archive, k.name));
  }
  std::string upload = importer::ImportKey(archive, "");
  upload.resize(upload.find('-') + 1);
  // A record from before the pages began (nothing to make yet, total 0) lists nothing made.
  for (const auto& [key, page] : s.total > 0 ? st.Imported() : decltype(st.Imported()){}) {
    if (!key.starts_with(upload) || before.contains(key) || listed.contains(page)) continue;
    auto n = st.Get(page);
    s.report.created.push_back({page, n ? n->Name : std::string()});
  }
  s.error = platform::Format(
      "the import stopped before it was done, when the server stopped: it made %d of %d pages; "
      "import the same archive again to make the rest",
      s.report.created.size(), s.report.pages + s.report.days);
  return s;
}

// The routes.

namespace {

// Where the person's job records are kept; without a cipher (the settings give no key for
// them) the jobs keep no record.
Imports::Records importRecords(const config::Config& cfg, const Principal& p) {
  Imports::Records rec{platform::JoinPath(userDir(cfg, p.Sub), "imports"), nullptr};
  if (auto box = cipherOf(cfg, p.Sub)) {
    rec.box = std::make_shared<const vault::Cipher>(std::move(*box));
  } else {
    platform::Logf("import records of %s <%s> are not kept: %v", p.Name, p.Email, box.error());
  }
  return rec;
}

}  // namespace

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
  platform::Sha256Hash hash;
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
    hash.Add(std::string_view(buf.data(), *n));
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
  o.archive = hash.Sum();
  auto job = imports_.Start(p.Sub, p.st, std::move(*spool), std::move(o), r.Query("dry_run") == "1",
                            importRecords(cfg, p));
  if (!job && is(job.error(), ErrImportRunning)) return fail(w, 409, job.error().message());
  if (!job) {
    w.header().Set("Retry-After", "60");
    return fail(w, 503, job.error().message());
  }
  replyJSON(w, 202, [&](JsonWriter& j) { j.BeginObject().Field("job", *job).EndObject(); });
}

void Server::importStatus(Response& w, Request& r, const Principal& p) {
  std::optional<ImportStatus> s =
      imports_.Get(p.Sub, r.PathValue("job"), importRecords(cfg_->Get(), p), *p.st);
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
    if (s->stopped) j.Field("stopped", true);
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
