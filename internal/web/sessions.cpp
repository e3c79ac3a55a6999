#include "internal/web/sessions.h"

#include <boost/json/value.hpp>

#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/web/internal.h"

namespace tarn::web {

namespace {

constexpr std::string_view kFile = "sessions.json";

std::string pathIn(const std::string& dir) { return platform::JoinPath(dir, kFile); }

}  // namespace

platform::Result<Sessions::State*> Sessions::load(const std::string& dir) {
  if (auto it = by_.find(dir); it != by_.end()) return &it->second;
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
    if (err) return aside(dir, err);
  }
  return &by_.emplace(dir, std::move(st)).first->second;
}

platform::Result<Sessions::State*> Sessions::aside(const std::string& dir,
                                                   const platform::Error& why) {
  std::string path = pathIn(dir);
  auto moved = setAside(path);
  if (!moved) return platform::Fail(moved.error());
  // A damaged file no longer says which sessions were signed out, so every session of the
  // person ends and they sign in again. Epochs count the times of "Sign out everywhere", far
  // fewer than the seconds since 1970, so the current second is above every epoch issued.
  platform::Logf("%s: damaged (%v); moved to %s, and every session of this person ended", path, why,
                 *moved);
  if (platform::Error e = store(dir, State{platform::UnixSeconds(platform::Now()), {}})) {
    return platform::Fail(e);
  }
  return &by_[dir];
}

platform::Error Sessions::store(const std::string& dir, State next) {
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
  by_[dir] = std::move(next);
  return platform::Error();
}

platform::Result<int64_t> Sessions::Epoch(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto st = load(dir);
  if (!st) return platform::Fail(st.error());
  return (*st)->epoch;
}

platform::Result<bool> Sessions::InForce(const std::string& dir, int64_t epoch,
                                         std::string_view tag) {
  std::lock_guard lock(mu_);
  auto st = load(dir);
  if (!st) return platform::Fail(st.error());
  return epoch >= (*st)->epoch && !(*st)->ended.contains(tag);
}

platform::Error Sessions::SignOut(const std::string& dir, std::string_view tag, int64_t exp) {
  std::lock_guard lock(mu_);
  auto st = load(dir);
  if (!st) return st.error();
  State next = **st;
  next.ended[std::string(tag)] = exp;
  return store(dir, std::move(next));
}

platform::Error Sessions::SignOutEverywhere(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto st = load(dir);
  if (!st) return st.error();
  // The older sessions are all refused by the new epoch; their single entries are no longer
  // needed.
  return store(dir, State{(*st)->epoch + 1, {}});
}

}  // namespace tarn::web
