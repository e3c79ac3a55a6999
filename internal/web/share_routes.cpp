// The owner's routes of shared links: list the notebook's links, make one, stop one. What a
// visitor reaches through a link is in shared_view.cpp.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/store/store.h"
#include "internal/web/internal.h"
#include "internal/web/server.h"
#include "internal/web/shares.h"

namespace tarn::web {

using platform::JsonWriter;
using platform::Request;
using platform::Response;

namespace {

// The longest expiry a link may be given, in days; 0 is never.
constexpr int64_t kMaxShareDays = 3650;

// Writes a link's listing: what it shares (with the page's title now, and whether the page is
// still there to be reached) and its times.
void writeListing(JsonWriter& j, const Share& s, const store::Store& st) {
  auto page = st.Get(s.Page);
  bool there = page && !page->Trashed;
  j.BeginObject()
      .Field("id", s.ID)
      .Field("page", s.Page)
      .Field("title", there ? page->Title : std::string())
      .Field("reachable", there)
      .Field("subpages", s.Subpages)
      .Field("files", s.Files);
  writeTime(j, "created", s.Created);
  writeTime(j, "last_opened", s.LastOpened);
  writeTime(j, "expires", s.Expires);
  j.EndObject();
}

}  // namespace

void Server::registerShares(platform::Router& r) {
  r.Handle("GET /api/shares", api([this](Response& w, Request&, const Principal& p) {
             config::Config cfg = cfg_->Get();
             auto list = ListShares(cfg, *p.kept, p.Sub);
             if (!list) {
               platform::Logf("could not read the shared links of %s <%s>: %v", p.Name, p.Email,
                              list.error());
               return failServer(w, list.error(), "could not read your shared links");
             }
             replyJSON(w, 200, [&](JsonWriter& j) {
               j.BeginObject().Key("shares").BeginArray();
               for (const Share& s : list->shares) writeListing(j, s, *p.st);
               j.EndArray();
               // A shares file that could not be read was set aside, and its links stopped
               // with it: the settings say so until the owner makes a link again.
               if (list->damaged != 0) writeTime(j, "damaged", list->damaged);
               j.EndObject();
             });
           }));
  r.Handle("POST /api/shares", api([this](Response& w, Request& r, const Principal& p) {
             ShareInput in;
             if (!decodeInto(w, r, [&](const boost::json::value& v) {
                   return platform::JsonFields(v, "web.shareInput")
                       .Str("page", in.page)
                       .Bool("subpages", in.subpages)
                       .Bool("files", in.files)
                       .Int("expires_days", in.expiresDays)
                       .error();
                 })) {
               return;
             }
             if (in.expiresDays < 0 || in.expiresDays > kMaxShareDays) {
               return fail(w, 400, "expires_days must be 0 (never) or a number of days up to 3650");
             }
             // Only a page there now can be shared; one in the trash would show nothing.
             auto page = p.st->Get(in.page);
             if (!page || page->Trashed) return fail(w, 404, store::ErrNotFound.message());
             config::Config cfg = cfg_->Get();
             auto made = CreateShare(cfg, *p.kept, p.Who, in, clock_());
             if (!made) {
               if (is(made.error(), ErrTooManyShares)) {
                 return fail(w, 409, made.error().message());
               }
               platform::Logf("could not make a shared link for %s <%s>: %v", p.Name, p.Email,
                              made.error());
               return failServer(w, made.error(), "could not make the link");
             }
             const auto& [s, link] = *made;
             replyJSON(w, 201, [&](JsonWriter& j) {
               // The link is shown this once, like a token: only its hash is kept.
               j.BeginObject().Field("id", s.ID).Field("url", cfg.PublicURL + "/s/" + link);
               j.Key("share");
               writeListing(j, s, *p.st);
               j.EndObject();
             });
           }));
  r.Handle("DELETE /api/shares/{id}", api([this](Response& w, Request& r, const Principal& p) {
             config::Config cfg = cfg_->Get();
             platform::Error err = StopShare(cfg, *p.kept, p.Sub, r.PathValue("id"));
             if (is(err, ErrBadShare)) return fail(w, 404, "no such link");
             if (err) {
               platform::Logf("could not stop a shared link of %s <%s>: %v", p.Name, p.Email, err);
               return failServer(w, err, "could not stop the link");
             }
             replyOK(w);
           }));
}

}  // namespace tarn::web
