#include "internal/web/notebooks.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/cores.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"
#include "internal/web/internal.h"

namespace tarn::web {

std::string userKey(const config::Config& cfg, std::string_view sub) {
  std::string data;
  data.append(cfg.OIDC.Issuer).append("|").append(sub);
  return platform::Hex(platform::Sha256(data).substr(0, 16));
}

std::string userDir(const config::Config& cfg, std::string_view sub) {
  return folderOf(cfg, userKey(cfg, sub));
}

std::string folderOf(const config::Config& cfg, std::string_view key) {
  return platform::JoinPath(platform::JoinPath(cfg.DataDir, "users"), key);
}

namespace {

platform::Result<std::shared_ptr<store::Store>> openStore(const config::Config& cfg,
                                                          std::string_view sub,
                                                          const std::string& dir) {
  auto box = cipherOf(cfg, sub);  // from the notebook's data key
  if (!box) return platform::Fail(box.error());
  auto st = store::Store::Open(dir, std::make_shared<const vault::Cipher>(std::move(*box)));
  if (!st) return platform::Fail(st.error());
  // Only a key that opened something is recorded: a page, or nothing sealed there yet (a new
  // notebook). A notebook of small files alone opens with any key, and recording a wrong one
  // would keep those files from opening once the right key is back.
  const char* small[] = {"person", "tokens", "preferences", "shares", "imports"};
  bool proven = (*st)->Used().pages > 0 ||
                std::none_of(std::begin(small), std::end(small), [&](const char* name) {
                  return std::filesystem::exists(platform::JoinPath(dir, name));
                });
  if (platform::Error e = proven ? recordDataKey(cfg, dir) : platform::Error()) {
    platform::Logf("could not write the data key file of the notebook in %s: %v", dir, e);
  }
  return std::shared_ptr<store::Store>(std::move(*st));
}

// The file in a notebook's folder by which another server asks for the notebook. It is no part
// of the notebook: written without the lock by the server that asks, removed by the next server
// that takes the lock.
constexpr std::string_view kRequestFile = "handover";
constexpr auto kWatchPeriod = std::chrono::milliseconds(500);

// Names this server in the request files it leaves, for the holder's log.
std::string asker() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return platform::Format("%s, process %d", host[0] ? host : "an unnamed host",
                          static_cast<int64_t>(::getpid()));
}

}  // namespace

const platform::Error ErrOpenElsewhere =
    platform::Error::Fixed("This notebook is open on another Tarn server");

Notebooks::Notebooks() : open_(openStore) {}

void Notebooks::startSweeper() {
  // Started with the first notebook rather than with the server, so the thread comes from a
  // request's thread and shares its signal mask (serve leaves signals to one thread of its own).
  std::call_once(started_, [this] {
    sweeper_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lock(m);
      auto nextSweep = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        // Requests for a notebook are looked for twice a second, the idle ones closed every
        // quarter of the idle time, so a notebook closes at most a quarter late.
        if (wake_.wait_for(lock, stop, kWatchPeriod, [] { return false; })) break;
        if (stop.stop_requested()) break;
        auto now = std::chrono::steady_clock::now();
        handOver(now);
        if (now >= nextSweep) {
          sweep(now);
          nextSweep = now + std::chrono::minutes(std::max<int64_t>(1, idleMinutes_ / 4));
        }
      }
    });
  });
}

void Notebooks::sweep(std::chrono::steady_clock::time_point now) {
  auto idle = std::chrono::minutes(idleMinutes_.load());
  bool closed = false;
  std::unique_lock lock(mu_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& slot = *it->second;
    std::unique_lock latch(slot.latch, std::try_to_lock);
    // A slot whose latch is held is opening or being handed out: it is in use.
    if (latch.owns_lock() && slot.st && now - slot.used >= idle && slot.st.use_count() == 1 &&
        slot.kept.use_count() == 1) {
      close(slot);
      closed = true;
    }
    // A failed opening is remembered only for its pause: after that the next request tries
    // again anyway, so a slot of a notebook that is open elsewhere does not stay for good.
    bool empty = latch.owns_lock() && !slot.st &&
                 (!slot.failed || now - slot.failedAt >= pauseAfter(slot.failed));
    if (latch.owns_lock()) latch.unlock();
    it = empty ? slots_.erase(it) : std::next(it);
  }
  lock.unlock();
  // A closed notebook's pages were freed across the threads' arenas; without this they stay
  // resident.
  if (closed) platform::ReturnFreedMemory();
}

std::chrono::steady_clock::duration Notebooks::pauseAfter(const platform::Error& failed) const {
  return is(failed, ErrOpenElsewhere) ? elsewhereRetry_ : retry_;
}

void Notebooks::close(Slot& slot) {
  // Nobody else holds the notebook (copies are only made under the latch), so no request can
  // still write through it once the lock is released.
  slot.st.reset();
  slot.sidebar.reset();
  slot.kept.reset();
  slot.lock = platform::FileLock();
}

void Notebooks::handOver(std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<std::string, std::shared_ptr<Slot>>> open;
  {
    // At most looksPerTick_ folders a tick, going round from where the last tick stopped, so
    // a server holding many notebooks does not flood a network file system with look-ups: it
    // finds a request a little later instead.
    std::lock_guard lock(mu_);
    auto it = slots_.upper_bound(lookedLast_);
    for (size_t seen = 0; seen < slots_.size() && open.size() < looksPerTick_; seen++) {
      if (it == slots_.end()) it = slots_.begin();
      if (!it->second->seen.expired()) open.emplace_back(it->first, it->second);
      lookedLast_ = it->first;
      ++it;
    }
  }
  // The folders are looked at without mu_: on a network file system each look is a round trip.
  struct Asked {
    std::shared_ptr<Slot> slot;
    std::string dir, by;
  };
  std::vector<Asked> asked;
  for (auto& [dir, slot] : open) {
    auto by = platform::ReadFile(platform::JoinPath(dir, kRequestFile));
    // Its first line names the asker, for the log.
    if (by) asked.push_back({std::move(slot), dir, by->substr(0, by->find('\n'))});
  }
  if (asked.empty()) return;
  int handed = 0;
  {
    std::lock_guard lock(mu_);
    for (Asked& a : asked) {
      Slot& slot = *a.slot;
      std::unique_lock latch(slot.latch, std::try_to_lock);
      // Opening, handed out to a request, or used lately: it stays, and the request with it.
      if (!latch.owns_lock() || !slot.st || now - slot.used < handoverIdle_ ||
          slot.st.use_count() != 1 || slot.kept.use_count() != 1) {
        continue;
      }
      close(slot);
      platform::Logf("handed over the notebook in %s to %s", a.dir, a.by);
      handed++;
    }
  }
  for (int i = 0; i < handed; i++) {
    if (onHandOver_) onHandOver_();
  }
  if (handed) platform::ReturnFreedMemory();
}

platform::Result<platform::FileLock> Notebooks::take(const std::string& dir,
                                                     const std::string& named) {
  std::string path = platform::JoinPath(dir, "lock");
  auto held = platform::LockFile(path);
  if (held || !is(held.error(), platform::ErrLocked)) return held;
  // The holder hands the notebook over once it is idle; the request stays until the next
  // server that takes the lock removes it, so a holder busy now lets go once it is not.
  if (platform::Error e =
          platform::WriteFileAtomic(platform::JoinPath(dir, kRequestFile), asker(), 0600)) {
    platform::Logf("could not ask for the notebook %s: %v", named, e);
    return held;
  }
  auto until = std::chrono::steady_clock::now() + askWait_;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = platform::LockFile(path);
    if (held) {
      platform::Logf("took over the notebook %s from another server", named);
      return held;
    }
    if (!is(held.error(), platform::ErrLocked)) return held;
  }
  return held;
}

platform::Result<Book> Notebooks::Get(const config::Config& cfg, std::string_view sub,
                                      std::string_view name, std::string_view email) {
  Owner who{std::string(sub), std::string(name), std::string(email)};
  return enter(cfg, userDir(cfg, sub), platform::Format("of %s <%s>", name, email), true,
               [&](Kept&) { return platform::Result<Owner>(who); });
}

std::optional<Book> Notebooks::IfOpen(const std::string& dir) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(dir);
    if (it == slots_.end()) return std::nullopt;
    slot = it->second;
  }
  std::lock_guard latch(slot->latch);
  if (!slot->st) return std::nullopt;
  return Book{slot->st, slot->sidebar, slot->kept};
}

platform::Result<Book> Notebooks::Enter(const config::Config& cfg, const std::string& dir,
                                        const Admit& admit) {
  return enter(cfg, dir, "in " + dir, false, admit);
}

platform::Result<Book> Notebooks::enter(const config::Config& cfg, const std::string& dir,
                                        const std::string& named, bool make, const Admit& admit) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(dir);
    if (it == slots_.end()) it = slots_.emplace(dir, std::make_shared<Slot>()).first;
    slot = it->second;
  }
  idleMinutes_ = cfg.NotebookIdle();
  startSweeper();
  std::lock_guard latch(slot->latch);
  auto b = admitted(cfg, dir, named, make, *slot, admit);
  if (!b && !slot->st) {
    // Nothing of a notebook that did not open stays: the next request reads it afresh.
    slot->kept.reset();
    slot->lock = platform::FileLock();
  }
  return b;
}

platform::Result<Book> Notebooks::admitted(const config::Config& cfg, const std::string& dir,
                                           const std::string& named, bool make, Slot& slot,
                                           const Admit& admit) {
  auto now = std::chrono::steady_clock::now();
  slot.used = now;
  if (!slot.kept) {
    if (slot.failed && now - slot.failedAt < pauseAfter(slot.failed)) {
      return platform::Fail(slot.failed);
    }
    if (platform::Error e = make ? platform::MakeDirs(dir, 0700) : platform::Error()) {
      platform::Logf("could not open the notebook %s: %v", named, e);
      return platform::Fail(e);
    }
    // The lock first: without it another server may be writing this folder, and nothing here
    // may be read or written.
    auto held = take(dir, named);
    if (!held) {
      platform::Error err = held.error();
      if (is(err, platform::ErrLocked)) {
        platform::Logf("the notebook %s is open on another Tarn server (%v)", named, err);
        err = platform::Error::Mark(ErrOpenElsewhere, err);
      } else {
        platform::Logf("could not open the notebook %s: %v", named, err);
      }
      slot.failed = err;
      slot.failedAt = now;
      return platform::Fail(err);
    }
    slot.lock = std::move(*held);
    slot.kept = std::make_shared<Kept>(dir);
    // A request for the notebook is answered once its asker (or this server) has the lock.
    platform::RemoveFile(platform::JoinPath(dir, kRequestFile)).IgnoreError();
  }
  auto who = admit(*slot.kept);
  if (!who) return platform::Fail(who.error());
  if (slot.st) return Book{slot.st, slot.sidebar, slot.kept};
  auto opened = open_(cfg, who->sub, dir);
  if (!opened) {
    platform::Logf("could not open the notebook of %s <%s>: %v", who->name, who->email,
                   opened.error());
    slot.failed = opened.error();
    slot.failedAt = now;
    return platform::Fail(opened.error());
  }
  slot.failed = platform::Error();
  if (size_t n = (*opened)->Damaged().size()) {
    platform::Logf("opened the notebook of %s <%s>; damaged files set aside in %s: %d", who->name,
                   who->email, platform::JoinPath(dir, "damaged"), n);
  }
  // owner.txt is no part of a notebook; whatever left it there, it goes once the notebook opens
  // (one that stays is read by nothing, and tried again at the next opening).
  platform::RemoveFile(platform::JoinPath(dir, "owner.txt")).IgnoreError();
  slot.st = *opened;
  slot.sidebar = std::make_shared<ReadyReply>();
  {
    std::lock_guard lock(mu_);
    slot.seen = slot.st;
  }
  return Book{slot.st, slot.sidebar, slot.kept};
}

platform::Result<Hold> HoldNotebook(const config::Config& cfg, std::string_view sub) {
  std::string dir = userDir(cfg, sub);
  if (platform::Error e = platform::MakeDirs(dir, 0700)) return platform::Fail(e);
  auto held = platform::LockFile(platform::JoinPath(dir, "lock"));
  if (!held) {
    if (is(held.error(), platform::ErrLocked)) {
      return platform::Fail(platform::Error::Mark(ErrOpenElsewhere, held.error()));
    }
    return platform::Fail(held.error());
  }
  return Hold{std::move(*held), std::make_shared<Kept>(dir)};
}

platform::Error Notebooks::Still(const std::string& dir,
                                 const std::function<platform::Error()>& copy) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(dir);
    if (it == slots_.end()) it = slots_.emplace(dir, std::make_shared<Slot>()).first;
    slot = it->second;
  }
  // The latch keeps the notebook from opening or closing meanwhile.
  std::lock_guard latch(slot->latch);
  if (slot->st) return slot->st->Still(copy);
  if (slot->kept) return copy();  // the lock is held, and nothing is open to write
  auto held = platform::LockFile(platform::JoinPath(dir, "lock"));
  if (!held) {
    if (is(held.error(), platform::ErrLocked)) {
      return platform::Error::Mark(ErrOpenElsewhere, held.error());
    }
    return held.error();
  }
  return copy();
}

Notebooks::Held Notebooks::Holding() {
  Held h;
  // Under mu_ the sweeper cannot close a notebook, so the copies taken here never end one.
  std::lock_guard lock(mu_);
  for (const auto& [dir, slot] : slots_) {
    if (std::shared_ptr<store::Store> st = slot->seen.lock()) {
      h.notebooks++;
      h.pages += st->Used().pages;
    }
  }
  return h;
}

}  // namespace tarn::web
