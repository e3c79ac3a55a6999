// The backup, verify and restore commands, and the snapshots a serving process makes. A snapshot
// asked for on the command line is made by the serving process when one answers on the control
// socket, since it holds the open notebooks' changes back while each is copied; with no server
// answering, the command takes each notebook's lock itself.
#include "cmd/tarn/backup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "cmd/tarn/revoke.h"
#include "cmd/tarn/serve.h"
#include "internal/platform/control.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/web/notebooks.h"
#include "internal/web/people.h"
#include "internal/web/verify.h"

namespace tarn::cmd {

namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Errorf;

constexpr std::string_view kRequest = "backup ";
constexpr std::string_view kOK = "ok\n";
constexpr std::string_view kFailed = "failed\n";

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Holds each notebook with its lock, outside a server.
Error stillHeld(const std::string& dir, const std::function<Error()>& copy) {
  auto held = platform::LockFile(platform::JoinPath(dir, "lock"));
  if (!held) {
    if (is(held.error(), platform::ErrLocked)) {
      return Error::Mark(backup::ErrHeld, held.error());
    }
    return held.error();
  }
  return copy();
}

// What a snapshot says of a notebook another server had open while it was taken.
std::string heldLine(const backup::Held& h) {
  if (h.from.empty()) {
    return platform::Format(
        "held elsewhere: %s: open on another Tarn server, which does not answer here, and in no "
        "snapshot before: it is not in this one (run tarn backup on that server's machine)",
        h.path);
  }
  return platform::Format(
      "held elsewhere: %s: open on another Tarn server, which does not answer here: its files are "
      "those of the snapshot %s",
      h.path, h.from);
}

// A number with one decimal, as the summary shows sizes and times.
std::string decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string mib(int64_t bytes) { return decimal(static_cast<double>(bytes) / 1048576.0) + " MiB"; }

// Takes a snapshot and thins the folder by backup_keep when it is backup_dir; the line that
// says what it took.
platform::Result<std::string> snapshot(const config::Config& cfg, const std::string& to,
                                       const backup::Still& still,
                                       const std::atomic<bool>* stopping) {
  auto keep = backup::ParseKeep(cfg.BackupKeep);
  if (!keep) return platform::Fail(keep.error());
  platform::Time now = platform::Now();
  // A notebook another server has open is taken as the previous snapshot has it.
  backup::Still holding = [&still](const std::string& dir, const std::function<Error()>& copy) {
    Error e = still(dir, copy);
    if (e && is(e, web::ErrOpenElsewhere)) return Error::Mark(backup::ErrHeld, e);
    return e;
  };
  auto t = backup::Take(cfg.DataDir, to, holding, now, stopping);
  if (!t) return platform::Fail(t.error());
  std::string line = platform::Format(
      "snapshot %s: %d files, %s, %d of them links to the previous snapshot, %s copied, in %s s",
      t->dir, t->files, mib(t->bytes), t->linked, mib(t->copiedBytes), decimal(t->seconds));
  for (const backup::Held& h : t->held) line += "\n" + heldLine(h);
  std::error_code same;
  if (!cfg.BackupDir.empty() && fs::equivalent(to, cfg.BackupDir, same)) {
    for (const std::string& name : backup::Thin(backup::Snapshots(to), *keep, now)) {
      std::error_code ec;
      fs::remove_all(platform::JoinPath(to, name), ec);
      if (ec) platform::Logf("could not remove the snapshot %s: %s", name, ec.message());
    }
  }
  return line;
}

// Loads the settings with -data applied, checking only the key (verify and restore need no
// sign-in provider).
platform::Result<config::Config> settings(const std::string& path, const std::string& data) {
  if (!data.empty()) ::setenv("TARN_DATA", data.c_str(), 1);
  auto holder = config::Load(path);
  if (!holder) return platform::Fail(asConfigError(holder.error()));
  return (*holder)->Get();
}

// The arguments with a leading folder moved after the flags, so that both "restore DIR -person
// x" and "restore -person x DIR" read.
std::vector<std::string> folderLast(std::vector<std::string> args) {
  if (!args.empty() && !args[0].starts_with("-")) {
    std::string first = args[0];
    args.erase(args.begin());
    args.push_back(first);
  }
  return args;
}

}  // namespace

bool isBackupRequest(std::string_view request) { return request.starts_with(kRequest); }

std::string backupAnswer(const config::Config& cfg, std::string_view request,
                         const backup::Still& still, const std::atomic<bool>* stopping) {
  std::string to(request.substr(kRequest.size()));
  // One snapshot at a time: the scheduled one and one asked for may meet.
  static std::mutex one;
  std::lock_guard lock(one);
  auto line = snapshot(cfg, to, still, stopping);
  if (!line && is(line.error(), backup::ErrStopped)) {
    platform::Logf(
        "backup: the snapshot into %s was stopped, as the server stops; the next one "
        "starts afresh",
        to);
    return std::string(kFailed) + line.error().message() + "\n";
  }
  if (!line) {
    platform::Logf("backup: the snapshot into %s failed: %v", to, line.error());
    return std::string(kFailed) + line.error().message() + "\n";
  }
  platform::Logf("backup: %s", *line);
  return std::string(kOK) + *line + "\n";
}

Error backup(const std::vector<std::string>& args) {
  platform::FlagSet fs("backup", platform::ErrorHandling::ExitOnError);
  std::string* path = configFlag(fs);
  std::string* data = fs.String("data", "", "override the folder the notes are kept in");
  std::string* to = fs.String("to", "", "the folder to make the snapshot in (default backup_dir)");
  (void)fs.Parse(args);  // exits on a bad flag or -h
  auto cfg = settings(*path, *data);
  if (!cfg) return cfg.error();
  std::string into = to->empty() ? cfg->BackupDir : *to;
  if (into.empty()) {
    return asConfigError(Error::New(
        "tarn backup needs a folder to make the snapshot in: -to DIR, or the backup_dir setting"));
  }
  into = fs::absolute(into).lexically_normal().string();
  // The server takes a long while for a large data folder when nothing links to before.
  auto answer =
      platform::AskControl(controlPath(*cfg), std::string(kRequest) + into, std::chrono::hours(2));
  if (!answer && !is(answer.error(), platform::ErrNoAnswer)) return answer.error();
  if (!answer) {
    answer = backupAnswer(*cfg, std::string(kRequest) + into, stillHeld);
  }
  std::string text = answer->substr(answer->find('\n') + 1);
  while (text.ends_with('\n')) text.pop_back();
  if (!answer->starts_with(kOK)) return Error::New(text);
  print(text + "\n");
  return Error();
}

Error verify(const std::vector<std::string>& args) {
  platform::FlagSet fs("verify", platform::ErrorHandling::ExitOnError);
  std::string* path = configFlag(fs);
  (void)fs.Parse(folderLast(args));  // exits on a bad flag or -h
  if (fs.Args().size() != 1) {
    return asConfigError(Error::New("verify takes one snapshot's folder: tarn verify DIR"));
  }
  std::string dir = fs.Args()[0];
  auto cfg = settings(*path, "");
  if (!cfg) return cfg.error();
  if (Error e = cfg->Check(); e && cfg->Key.size() < 32) return asConfigError(e);
  auto damaged = backup::CheckFiles(dir);
  if (!damaged) return damaged.error();
  std::string lines;
  for (const backup::Damage& d : *damaged) lines += "damaged: " + d.path + ": " + d.what + "\n";
  config::Config in = *cfg;
  in.DataDir = dir;
  auto opened = web::OpenEverything(in);
  if (!opened) return opened.error();
  std::set<std::string> named;
  for (const backup::Damage& d : *damaged) named.insert(d.path);
  size_t wrong = damaged->size();
  for (const web::Unopened& u : opened->failed) {
    if (named.contains(u.path)) continue;  // already said
    lines += "does not open: " + u.path + ": " + u.what + "\n";
    wrong++;
  }
  for (const std::string& rel : opened->unknown) {
    lines += "not opened: " + rel +
             ": no person file says whose notebook it is yet (the server writes one at the "
             "person's next visit), so its sealed files were not tried\n";
  }
  for (const backup::Held& h : backup::ReadHeld(dir).value_or(std::vector<backup::Held>{})) {
    lines += heldLine(h) + "\n";
  }
  print(lines);
  if (wrong > 0) {
    return Errorf("the snapshot %s has %d damaged files (listed above)", dir, wrong);
  }
  auto listed = backup::ReadManifest(dir);
  print(platform::Format(
      "the snapshot %s is whole: %d files match its manifest, and %d sealed files of %d notebooks "
      "open with the key\n",
      dir, listed ? listed->size() : 0, opened->files, opened->notebooks));
  return Error();
}

Error restore(const std::vector<std::string>& args) {
  platform::FlagSet fs("restore", platform::ErrorHandling::ExitOnError);
  std::string* path = configFlag(fs);
  std::string* data = fs.String("data", "", "override the folder the notes are kept in");
  std::string* person = fs.String(
      "person", "", "restore only this person's notebook (e-mail address, user name or subject)");
  (void)fs.Parse(folderLast(args));  // exits on a bad flag or -h
  if (fs.Args().size() != 1) {
    return asConfigError(
        Error::New("restore takes one snapshot's folder: tarn restore DIR [-person who]"));
  }
  std::string from = fs.Args()[0];
  auto cfg = settings(*path, *data);
  if (!cfg) return cfg.error();
  auto damaged = backup::CheckFiles(from);
  if (!damaged) return damaged.error();
  if (!damaged->empty()) {
    return Errorf("the snapshot %s is damaged (tarn verify %s says where); nothing was restored",
                  from, from);
  }
  // The notebook folders to put back, by their names under users/.
  std::vector<std::string> folders;
  if (!person->empty()) {
    config::Config in = *cfg;
    in.DataDir = from;
    auto people = web::FindPeople(in, *person);
    if (!people) return people.error();
    if (people->empty()) {
      return Errorf("nobody found by %q in the snapshot %s", *person, from);
    }
    for (const web::SessionData& s : *people) folders.push_back(web::userKey(*cfg, s.Sub));
  } else {
    for (const std::string& name : platform::ListDir(platform::JoinPath(from, "users"))
                                       .value_or(std::vector<std::string>{})) {
      if (!platform::IsRegularFile(platform::JoinPath(from, "users/" + name))) {
        folders.push_back(name);
      }
    }
  }
  // Every notebook's lock first: a notebook a server has open is refused before anything moves.
  std::vector<platform::FileLock> locks;
  for (const std::string& name : folders) {
    std::string dir = web::folderOf(*cfg, name);
    if (!fs::exists(dir)) continue;
    auto held = platform::LockFile(platform::JoinPath(dir, "lock"));
    if (!held) {
      if (is(held.error(), platform::ErrLocked)) {
        return Errorf(
            "the notebook in %s is open on a Tarn server; stop that server (or wait until it "
            "closes the notebook, after notebook_idle_minutes) and restore again; nothing was "
            "restored",
            dir);
      }
      return held.error();
    }
    locks.push_back(std::move(*held));
  }
  // The files beside the notebooks (who is who, the tokens, the certificate's state) are read by
  // a running server only as it starts, and written over by it: they go back only with none here.
  if (person->empty()) {
    auto running = platform::AskControl(controlPath(*cfg), "running?", std::chrono::seconds(5));
    if (running || !is(running.error(), platform::ErrNoAnswer)) {
      return Errorf(
          "a Tarn server runs on %s; stop it and restore again (or restore one notebook with "
          "-person); nothing was restored",
          cfg->DataDir);
    }
  }
  auto entries = backup::ReadManifest(from);
  if (!entries) return entries.error();
  std::map<std::string, std::string> held;  // notebook folder to the snapshot its copy is from
  for (backup::Held& h : backup::ReadHeld(from).value_or(std::vector<backup::Held>{})) {
    held.emplace(h.path, std::move(h.from));
  }
  std::string aside = platform::JoinPath(platform::JoinPath(cfg->DataDir, "replaced"),
                                         platform::FormatUTC(platform::Now(), "%Y%m%dT%H%M%SZ"));
  std::string lines;
  for (const std::string& name : folders) {
    std::string prefix = "users/" + name + "/";
    std::string target = web::folderOf(*cfg, name);
    std::string making =
        platform::JoinPath(platform::JoinPath(cfg->DataDir, "users"), "." + name + ".restoring");
    std::error_code ec;
    fs::remove_all(making, ec);  // what a restore cut short left
    for (const backup::Entry& e : *entries) {
      if (!e.path.starts_with(prefix)) continue;
      std::string to = platform::JoinPath(making, e.path.substr(prefix.size()));
      if (Error err = platform::MakeDirs(platform::DirName(to), 0700)) return err;
      auto bytes = platform::ReadFile(platform::JoinPath(from, e.path));
      if (!bytes) return bytes.error();
      if (Error err = platform::WriteFileAtomic(to, *bytes, 0600)) return err;
    }
    if (Error err = platform::MakeDirs(making, 0700)) return err;
    std::string kept;
    if (fs::exists(target)) {
      kept = platform::JoinPath(aside, "users/" + name);
      if (Error err = platform::MakeDirs(platform::DirName(kept), 0700)) return err;
      fs::rename(target, kept, ec);
      if (ec) return Errorf("could not move %s aside to %s: %s", target, kept, ec.message());
    }
    fs::rename(making, target, ec);
    if (ec) return Errorf("could not put %s in place: %s", target, ec.message());
    platform::SyncDir(platform::DirName(target)).IgnoreError();  // the rename stands either way
    lines += kept.empty()
                 ? platform::Format("restored the notebook in %s", target)
                 : platform::Format("restored the notebook in %s; the one it replaced is in %s",
                                    target, kept);
    if (auto it = held.find("users/" + name); it != held.end() && !it->second.empty()) {
      lines += platform::Format(
          " (as the snapshot %s had it: another Tarn server had it open at this one)", it->second);
    }
    lines += "\n";
  }
  if (person->empty()) {
    for (const auto& [folder, copy] : held) {
      if (copy.empty()) {
        lines += platform::Format(
            "kept the notebook in %s as it is: another Tarn server had it open when the snapshot "
            "was taken, and no snapshot before had it\n",
            platform::JoinPath(cfg->DataDir, folder));
      }
    }
    for (const backup::Entry& e : *entries) {
      // The data folder's own files, and those of users/ that are no notebook.
      size_t slash = e.path.find('/');
      bool top = slash == std::string::npos ||
                 (e.path.starts_with("users/") && e.path.find('/', slash + 1) == std::string::npos);
      if (!top) continue;
      std::string to = platform::JoinPath(cfg->DataDir, e.path);
      auto bytes = platform::ReadFile(platform::JoinPath(from, e.path));
      if (!bytes) return bytes.error();
      std::string kept;
      if (platform::IsRegularFile(to)) {
        kept = platform::JoinPath(aside, e.path);
        if (Error err = platform::MakeDirs(platform::DirName(kept), 0700)) return err;
        std::error_code ec;
        fs::rename(to, kept, ec);
        if (ec) return Errorf("could not move %s aside to %s: %s", to, kept, ec.message());
      }
      if (Error err = platform::MakeDirs(platform::DirName(to), 0700)) return err;
      if (Error err = platform::WriteFileAtomic(to, *bytes, 0600)) return err;
      lines += kept.empty()
                   ? platform::Format("restored %s\n", to)
                   : platform::Format("restored %s; the one it replaced is in %s\n", to, kept);
    }
  }
  print(lines);
  return Error();
}

Scheduler::Scheduler(std::shared_ptr<config::Holder> holder, backup::Still still,
                     std::shared_ptr<platform::Metrics> metrics)
    : holder_(std::move(holder)), still_(std::move(still)) {
  if (metrics) {
    metrics->Gauge("tarn_backup_last_time_seconds",
                   "When the last snapshot ended, in seconds since 1970.",
                   [this] { return at_.load(); });
    metrics->Gauge("tarn_backup_last_duration_seconds", "How long the last snapshot took.",
                   [this] { return seconds_.load(); });
    metrics->Gauge("tarn_backup_last_bytes", "The bytes of the files of the last snapshot.",
                   [this] { return bytes_.load(); });
    metrics->Gauge("tarn_backup_last_success",
                   "1 when the last snapshot was made, 0 when it failed.",
                   [this] { return ok_.load(); });
  }
  thread_ = std::thread([this] { run(); });
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    stopping_ = true;  // a snapshot under way stops at its next file
  }
  cv_.notify_all();
  thread_.join();
}

void Scheduler::run() {
  using namespace std::chrono;
  config::Config cfg = holder_->Get();
  std::string to = fs::absolute(cfg.BackupDir).lexically_normal().string();
  backup::RemoveUnfinished(to);  // what a snapshot stopped by the end of a process left
  // The first one is due backup_every_hours after the last complete one.
  auto due = system_clock::now();
  if (auto names = backup::Snapshots(to); !names.empty()) {
    if (auto t = backup::TimeOf(names.back())) due = *t + hours(cfg.BackupHours());
  }
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (cv_.wait_until(lock, due, [this] { return stop_; })) break;
    lock.unlock();
    auto started = steady_clock::now();
    std::string answer = backupAnswer(cfg, std::string(kRequest) + to, still_, &stopping_);
    if (stopping_) break;  // stopped at shutdown: no outcome to count
    bool ok = answer.starts_with(kOK);
    at_ = static_cast<double>(platform::UnixSeconds(platform::Now()));
    seconds_ = duration<double>(steady_clock::now() - started).count();
    ok_ = ok ? 1 : 0;
    if (ok) {
      if (auto names = backup::Snapshots(to); !names.empty()) {
        if (auto listed = backup::ReadManifest(platform::JoinPath(to, names.back()))) {
          double bytes = 0;
          for (const backup::Entry& e : *listed) bytes += static_cast<double>(e.size);
          bytes_ = bytes;
        }
      }
    }
    // A failed one is tried again soon; the older ones stay as they are meanwhile.
    due =
        system_clock::now() + (ok ? duration_cast<system_clock::duration>(hours(cfg.BackupHours()))
                                  : duration_cast<system_clock::duration>(minutes(10)));
    lock.lock();
  }
}

}  // namespace tarn::cmd
