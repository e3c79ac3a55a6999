// What a visitor reaches through a shared link, under /s/<link>: the visitor's page (the
// client's own small entry, share.html), the shared part's tree and files, each shared page,
// and the attachments the shared pages show. Nothing else of the notebook is reachable: every
// answer is worked out afresh from what the share names and the notebook holds now, so a page
// moved out, trashed or purged stops at once. Every link that does not work (wrong, stopped,
// expired, its page gone, a path under /s/ that is no route) gets the one same 404 page.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/store/sealed_file.h"
#include "internal/store/store.h"
#include "internal/web/auth.h"
#include "internal/web/internal.h"
#include "internal/web/server.h"
#include "internal/web/shares.h"

namespace tarn::web {

using platform::JsonWriter;
using platform::Request;
using platform::Response;

struct Server::Visit {
  Book book;
  ShareUse use;
  // The pages the share reaches now, the shared page first, then those under it (with
  // subpages) parents before children.
  std::vector<store::Ref> pages;
  bool has(std::string_view id) const {
    for (const store::Ref& p : pages) {
      if (p.ID == id) return true;
    }
    return false;
  }
};

namespace {

constexpr std::string_view kGone =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"color-scheme\" content=\"light dark\">\n"
    "<meta name=\"robots\" content=\"noindex, nofollow\">\n"
    "<title>Tarn</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n"
    "<script src=\"/core/theme.js\"></script>\n</head>\n<body>\n"
    "<main class=\"shared-gone\">\n<h1>This link does not work any more</h1>\n"
    "<p>Ask whoever sent it for a new one.</p>\n</main>\n</body>\n</html>\n";

// Answers the one page of a link that does not work. Its bytes and status never say why.
void gone(Response& w) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.SetStatus(404);
  w.Write(kGone).IgnoreError();  // a visitor who went away needs no answer
}

// The pages a share reaches in the notebook now: its page while it is out of the trash and,
// with subpages, every page under it that is out of the trash. Nothing when the page is gone.
std::vector<store::Ref> reach(const store::Store& st, const Share& s) {
  auto page = st.Get(s.Page);
  if (!page || page->Trashed) return {};
  std::vector<store::Ref> out{store::Ref{page->ID, page->Title, page->Name, "", page->Daily}};
  if (!s.Subpages) return out;
  // The sidebar's pages are every page out of the trash that has a parent, by name.
  std::map<std::string, std::vector<store::Ref>, std::less<>> children;
  for (store::Ref& r : st.Pages()) {
    if (!r.Parent.empty()) children[r.Parent].push_back(std::move(r));
  }
  std::set<std::string, std::less<>> seen{page->ID};
  for (size_t i = 0; i < out.size(); i++) {
    auto it = children.find(out[i].ID);
    if (it == children.end()) continue;
    for (store::Ref& c : it->second) {
      if (seen.insert(c.ID).second) out.push_back(std::move(c));
    }
  }
  return out;
}

// Gives the attachments the shared pages refer to, by ID, in the order they first appear.
std::vector<std::string> filesOf(const store::Store& st, const std::vector<store::Ref>& pages) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const store::Ref& p : pages) {
    auto n = st.Get(p.ID);
    if (!n) continue;
    store::EachFileRef(n->Body, [&](std::string_view id) {
      if (seen.emplace(id).second) out.emplace_back(id);
    });
  }
  return out;
}

// The client's address without its port.
std::string_view clientOf(const Request& r) {
  std::string_view addr = r.remoteAddr();
  if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) addr = addr.substr(0, colon);
  return addr;
}

}  // namespace

std::optional<Server::Visit> Server::visit(Response& w, const Request& r) {
  std::string_view link = r.PathValue("link");
  // Every visit counts, good links too: a link posted somewhere busy may not take the server
  // down, and one address may not try link after link.
  if (!shareClients_.Failed(clientOf(r)) || !shareLinks_.Failed(link)) {
    w.header().Set("Retry-After", "1");
    platform::PlainError(w, "Too many requests; wait a moment", 429);
    return std::nullopt;
  }
  config::Config cfg = cfg_->Get();
  std::string dir = ShareFolder(cfg, link);
  if (dir.empty()) {
    gone(w);
    return std::nullopt;
  }
  int64_t now = clock_();
  std::optional<ShareUse> use;
  auto b = books_.Enter(cfg, dir, [&](Kept& kept) -> platform::Result<Owner> {
    auto u = CheckShare(cfg, kept, link, now);
    if (!u) return platform::Fail(u.error());
    use = std::move(*u);
    return Owner{use->owner.Sub, use->owner.Name, use->owner.Email};
  });
  if (!b) {
    if (is(b.error(), ErrBadShare)) {
      gone(w);
    } else if (is(b.error(), ErrOpenElsewhere)) {
      platform::PlainError(w, ErrOpenElsewhere.message(), 503);
    } else {
      platform::Logf("could not open a shared link: %v", b.error());
      platform::PlainError(w, "The server could not open this link; try again later", 500);
    }
    return std::nullopt;
  }
  // What let the owner in when the link was made must still let them in.
  if (!allowed(use->owner, cfg)) {
    gone(w);
    return std::nullopt;
  }
  Visit v{std::move(*b), std::move(*use), {}};
  v.pages = reach(*v.book.st, v.use.share);
  if (v.pages.empty()) {
    gone(w);
    return std::nullopt;
  }
  return v;
}

void Server::registerSharedView(platform::Router& r) {
  // The visitor's page: the client's share entry, once the link is known to work.
  r.Handle("GET /s/{link}", [this](Response& w, Request& req) {
    auto v = visit(w, req);
    if (!v) return;
    NoteShareOpen(cfg_->Get(), *v->book.kept, v->use, clock_());
    for (const platform::EmbeddedFile& f : staticFiles()) {
      if (f.name != "share.html") continue;
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write(f.data).IgnoreError();  // a visitor who went away needs no answer
      return;
    }
    gone(w);
  });
  // The shared part: its pages' IDs, titles and places in the tree (the shared page is the
  // root, whatever is above it), and the attachments they show when the share serves them.
  r.Handle("GET /s/{link}/pages", [this](Response& w, Request& req) {
    auto v = visit(w, req);
    if (!v) return;
    const store::Store& st = *v->book.st;
    replyJSON(w, 200, [&](JsonWriter& j) {
      j.BeginObject().Field("page", v->pages.front().ID).Key("pages").BeginArray();
      for (const store::Ref& p : v->pages) {
        j.BeginObject().Field("id", p.ID).Field("title", p.Title);
        if (!p.Parent.empty()) j.Field("parent", p.Parent);
        j.EndObject();
      }
      j.EndArray().Field("files", v->use.share.Files).Key("attachments").BeginArray();
      if (v->use.share.Files) {
        for (const std::string& id : filesOf(st, v->pages)) {
          auto f = st.OpenFile(id);
          if (!f || f->meta.Trashed) continue;
          j.BeginObject()
              .Field("id", f->meta.ID)
              .Field("name", f->meta.Name)
              .Field("type", f->meta.Type)
              .Field("size", f->meta.Size)
              .EndObject();
        }
      }
      j.EndArray().EndObject();
    });
  });
  // One shared page's text.
  r.Handle("GET /s/{link}/pages/{id}", [this](Response& w, Request& req) {
    auto v = visit(w, req);
    if (!v) return;
    // A page outside the share is as unknown here as one that never was.
    auto n = v->has(req.PathValue("id"))
                 ? v->book.st->Get(req.PathValue("id"))
                 : platform::Result<store::Note>(platform::Fail(store::ErrNotFound));
    if (!n || n->Trashed) return gone(w);
    replyJSON(w, 200, [&](JsonWriter& j) {
      j.BeginObject()
          .Field("id", n->ID)
          .Field("title", n->Title)
          .Field("body", n->Body)
          .Field("updated", platform::FormatRFC3339(n->Updated))
          .EndObject();
    });
  });
  // An attachment a shared page shows, when the share serves them.
  r.Handle("GET /s/{link}/files/{id}", [this](Response& w, Request& req) {
    auto v = visit(w, req);
    if (!v) return;
    std::string_view id = req.PathValue("id");
    bool shown = false;
    if (v->use.share.Files) {
      for (const std::string& f : filesOf(*v->book.st, v->pages)) shown = shown || f == id;
    }
    auto f = shown ? v->book.st->OpenFile(id)
                   : platform::Result<store::StoredFile>(platform::Fail(store::ErrFileNotFound));
    if (!f || f->meta.Trashed) return gone(w);
    serveFile(w, req, *f, "a shared link", "no-store");
  });
  // Whatever else lies under /s/ looks like a link that does not work.
  r.Handle(
      "GET /s/", [](Response& w, Request&) { gone(w); }, platform::Run::Quick);
}

}  // namespace tarn::web
