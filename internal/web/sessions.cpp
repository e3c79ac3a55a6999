#include "internal/web/sessions.h"

#include <boost/json/value.hpp>
#include <map>
#include <mutex>
#include <optional>

#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/web/internal.h"
#include "internal/web/notebooks.h"

namespace tarn::web {

namespace {

constexpr std::string_view kFile = "sessions.json";

std::string pathIn(const std::string& dir) { return platform::JoinPath(dir, kFile); }

struct State {
  int64_t epoch = 0;
  std::map<std::string, int64_t, std::less<>> ended;  // seal tag to the session's end
};

// A notebook's signed-out sessions while it is open: read under its lock on first use.
struct KeptSessions {
  std::mutex mu;
  std::optional<State> st;  // guarded by mu
};

// Reads the file; the empty state when there is none. A file that does not parse is an error
// marked ErrDamaged.
platform::Result<State> readState(const std::string& dir) {
  State st;
  auto data = platform::ReadFile(pathIn(dir));
  if (!data && !platform::is(data.error(), platform::ErrNotExist)) {
    return platform::Fail(data.error());
  }
  if (data) {
    auto v = platform::ParseJson(*data);
    platform::Error err = v ? platform::JsonFields(*v, "web.sessions")
                                  .Int("epoch", st.epoch)
                                  .Value("ended",
                                         [&](const boost::json::value& list) {
                                           const boost::json::object* o = list.if_object();
                                           if (!o)
                                             return platform::Error::New("ended is no object");
                                           for (const auto& [tag, exp] : *o) {
                                             if (!exp.is_int64()) {
                                               return platform::Error::New("an end is no number");
                                             }
                                             st.ended.emplace(std::string(tag), exp.as_int64());
                                           }
                                           return platform::Error();
                                         })
                                  .error()
                            : v.error();
    if (err) return platform::Fail(platform::Error::Mark(ErrDamaged, err));
  }
  return st;
}

// Writes next to the file, drops what ended, and makes it what is kept. Caller holds k.mu.
platform::Error store(const std::string& dir, KeptSessions& k, State next) {
  int64_t now = platform::UnixSeconds(platform::Now());
  std::erase_if(next.ended, [&](const auto& e) { return e.second < now; });
  std::string out;
  platform::JsonWriter j(out, 2);
  j.BeginObject().Field("epoch", next.epoch).Key("ended").BeginObject();
  for (const auto& [tag, exp] : next.ended) j.Field(tag, exp);
  j.EndObject().EndObject();
  out += '\n';
  if (platform::Error e = platform::MakeDirs(dir, 0700)) return e;
  if (platform::Error e = platform::WriteFileAtomic(pathIn(dir), out, 0600)) return e;
  k.st = std::move(next);
  return platform::Error();
}

// Returns the notebook's state, reading the file on first use. A damaged file is set aside
// and the person starts afresh, with every earlier session ended. Caller holds k.mu.
platform::Result<State*> load(const std::string& dir, KeptSessions& k) {
  if (k.st) return &*k.st;
  auto st = readState(dir);
  if (st) {
    k.st = std::move(*st);
    return &*k.st;
  }
  if (!is(st.error(), ErrDamaged)) return platform::Fail(st.error());
  std::string path = pathIn(dir);
  auto moved = setAside(path);
  if (!moved) return platform::Fail(moved.error());
  // A damaged file no longer says which sessions were signed out, so every session of the
  // person ends and they sign in again. Epochs count the times of "Sign out everywhere", far
  // fewer than the seconds since 1970, so the current second is above every epoch issued.
  if (platform::Error e = store(dir, k, State{platform::UnixSeconds(platform::Now()), {}})) {
    // With no file at all the sessions signed out before would count again: the damaged one
    // goes back, and the next request tries again (on a full disk, once there is room).
    if (platform::Error back = platform::RenameNoReplace(*moved, path)) {
      platform::Logf("%s: could not put the damaged file back (%v) after: %v", path, back, e);
    }
    return platform::Fail(e);
  }
  platform::Logf("%s: damaged (%v); moved to %s, and every session of this person ended", path,
                 st.error(), *moved);
  return &*k.st;
}

}  // namespace

platform::Result<int64_t> SessionEpoch(Kept& kept) {
  KeptSessions& k = kept.Of<KeptSessions>();
  std::lock_guard lock(k.mu);
  auto st = load(kept.Dir(), k);
  if (!st) return platform::Fail(st.error());
  return (*st)->epoch;
}

platform::Result<int64_t> SessionEpochOf(const std::string& dir) {
  auto st = readState(dir);
  if (!st) return platform::Fail(st.error());
  return st->epoch;
}

platform::Result<bool> SessionInForce(Kept& kept, int64_t epoch, std::string_view tag) {
  KeptSessions& k = kept.Of<KeptSessions>();
  std::lock_guard lock(k.mu);
  auto st = load(kept.Dir(), k);
  if (!st) return platform::Fail(st.error());
  return epoch >= (*st)->epoch && !(*st)->ended.contains(tag);
}

platform::Error SignOut(Kept& kept, std::string_view tag, int64_t exp) {
  KeptSessions& k = kept.Of<KeptSessions>();
  std::lock_guard lock(k.mu);
  auto st = load(kept.Dir(), k);
  if (!st) return st.error();
  State next = **st;
  next.ended[std::string(tag)] = exp;
  return store(kept.Dir(), k, std::move(next));
}

platform::Error SignOutEverywhere(Kept& kept) {
  KeptSessions& k = kept.Of<KeptSessions>();
  std::lock_guard lock(k.mu);
  auto st = load(kept.Dir(), k);
  if (!st) return st.error();
  // The older sessions are all refused by the new epoch; their single entries are no longer
  // needed.
  return store(kept.Dir(), k, State{(*st)->epoch + 1, {}});
}

}  // namespace tarn::web
