// Making an import's pages: the attachments first, then folder pages outer before inner, then
// each note in the archive's order through the store's ordinary Create and Update.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/importer/phases.h"
#include "internal/importer/reader.h"
#include "internal/platform/format.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"

namespace tarn::importer {

using platform::Error;

namespace detail {

Error Importer::storeFiles(store::Store& st) {
  if (p.files.empty()) return Error();
  auto reader = Reader::Open(src_, o_.limits, o_.name);
  if (!reader) return reader.error();
  for (int ordinal = 0;; ++ordinal) {
    auto next = (*reader)->Next();
    if (!next) return next.error();
    if (!*next) break;
    auto planned = p.fileByEntry.find(ordinal);
    if (planned == p.fileByEntry.end() || p.files[planned->second].already) continue;
    if (o_.stop && o_.stop->load()) {
      return Error::New("the import was stopped: the server is shutting down");
    }
    Attachment& f = p.files[planned->second];
    std::string name(baseOf(f.path));
    // The entry's time is the file's own (a Tarn export writes each file's created time), so
    // exporting again gives the same archive.
    auto made = st.AddFile(
        name, typeOf(name), [&](std::span<char> b) { return (*reader)->ReadSome(b); }, o_.fileBytes,
        (*next)->modified);
    if (made) {
      f.id = made->ID;
    } else if (is(made.error(), store::ErrBadFileName) || is(made.error(), store::ErrEmptyFile) ||
               is(made.error(), store::ErrFileTooLarge)) {
      p.report.skipped.push_back({f.name, made.error().message()});
    } else {
      return made.error();
    }
    tick();
  }
  return Error();
}

Error Importer::appendDay(store::Store& st, Item& it, const std::string& text) {
  std::string id = store::DailyID(it.day);
  if (platform::TrimSpace(text).empty()) return Error();
  std::string line = "Imported on " + platform::FormatLocal(now_, "%Y-%m-%d");
  for (int attempt = 0;; ++attempt) {
    // The caller found the day out of the trash; should it have gone for good meanwhile, Daily
    // makes it again.
    auto day = st.Get(id);
    if (!day && is(day.error(), store::ErrNotFound)) day = st.Daily(it.day);
    if (!day) return day.error();
    std::string body =
        day->Body.empty() ? line + "\n\n" + text : day->Body + "\n\n" + line + "\n\n" + text;
    // The day's own text is kept as a version, however recently it was written.
    store::UpdateResult r = st.Update(id, {.Body = body, .Base = day->Updated, .Keep = true});
    if (is(r.err, store::ErrConflict) && attempt < 3) continue;  // written meanwhile: again
    if (r.err) return r.err;
    return Error();
  }
}

Error Importer::makeItem(store::Store& st, size_t i, const std::string& text) {
  Item& it = p.items[i];
  auto skip = [&](std::string reason) {
    p.report.skipped.push_back({it.name, std::move(reason)});
    return Error();
  };
  std::string parent;
  if (it.parent >= 0) {
    parent = made_[static_cast<size_t>(it.parent)];
    if (parent.empty()) moveLater_.push_back(i);
  }
  if (!it.day.empty() && !it.append) {
    auto day = st.Create(store::NewPage{.Body = text,
                                        .Created = it.created,
                                        .Updated = it.updated,
                                        .Pinned = it.pinned,
                                        .Daily = it.day,
                                        .Import = it.key});
    if (day) {
      made_[i] = day->ID;
      p.report.created.push_back({day->ID, day->Name, false});
      return Error();
    }
    if (!is(day.error(), store::ErrTitleTaken)) {
      if (is(day.error(), store::ErrTooLong)) return skip(tooLong(text.size()));
      return day.error();
    }
    // Made meanwhile: added to like any day that was there.
    it.append = true;
    p.report.collisions.push_back({it.name, it.day, true});
  }
  if (it.append) {
    auto day = st.Get(store::DailyID(it.day));
    std::string_view t = platform::TrimSpace(text);
    if (day && !day->Trashed && !t.empty() && day->Body.find(t) != std::string::npos) {
      // Added by an earlier import of the same upload (or written there already).
      return skip(std::string(kAlreadyImported));
    }
    if (day && day->Trashed) {
      // Trashed since the plan: the day stays in the trash, the text is a page of its own.
      it.final = it.title = it.day + " (imported)";
      it.day.clear();
      it.append = false;
      it.dayInTrash = true;
      p.report.collisions.push_back({it.name, it.final});
    }
  }
  if (it.append) {
    Error e = appendDay(st, it, text);
    if (is(e, store::ErrTooLong)) {
      return skip("the journal day would grow longer than a page may be; it was left as it was");
    }
    if (e) return e;
    made_[i] = store::DailyID(it.day);
    p.report.created.push_back({made_[i], it.day, true});
    return Error();
  }
  auto n = st.Create(store::NewPage{.Title = it.final,
                                    .Body = text,
                                    .Parent = parent,
                                    .Created = it.created,
                                    .Updated = it.updated,
                                    .Pinned = it.pinned,
                                    .ID = it.id,
                                    .Renumber = true,
                                    .Import = it.key});
  if (!n) {
    if (is(n.error(), store::ErrTooLong)) return skip(tooLong(text.size()));
    if (is(n.error(), store::ErrEmpty)) return skip("empty: it has neither a title nor any text");
    return n.error();
  }
  if (n->Title != it.final) {
    // Taken meanwhile by a page made in the notebook: the report says what it became, and the
    // links of pages made before it follow once all are made.
    p.report.collisions.push_back({it.name, n->Title, false});
    retitled_.emplace_back(platform::ToLower(it.final), n->Title);
    it.final = n->Title;
  }
  made_[i] = n->ID;
  p.report.created.push_back({n->ID, n->Name, false});
  return Error();
}

Error Importer::make(store::Store& st) {
  made_.assign(p.items.size(), "");
  // What an earlier import made stays as it is; the pages made now nest inside it.
  for (size_t i = 0; i < p.items.size(); ++i) {
    if (!p.items[i].already.empty()) made_[i] = p.items[i].already;
  }
  total_ = std::ranges::count(p.items, std::string(), &Item::already) +
           std::ranges::count(p.files, false, &Attachment::already);
  if (o_.progress) o_.progress(0, total_, p.report);
  // Attachments first, so that the pages can link to them.
  if (Error e = storeFiles(st)) return e;
  auto stopped = [&] { return o_.stop && o_.stop->load(); };
  // Folder pages first, outer ones before inner ones.
  std::vector<size_t> folders;
  for (size_t i = 0; i < p.items.size(); ++i) {
    if (p.items[i].entry < 0 && p.items[i].already.empty()) folders.push_back(i);
  }
  std::stable_sort(folders.begin(), folders.end(), [&](size_t a, size_t b) {
    return p.items[a].path.size() < p.items[b].path.size();
  });
  for (size_t i : folders) {
    if (stopped()) return Error::New("the import was stopped: the server is shutting down");
    if (Error e = makeItem(st, i, "")) return e;
    tick();
  }
  auto reader = Reader::Open(src_, o_.limits, o_.name);
  if (!reader) return reader.error();
  std::string raw;
  for (int ordinal = 0;; ++ordinal) {
    auto next = (*reader)->Next();
    if (!next) return next.error();
    if (!*next) break;
    auto planned = p.byEntry.find(ordinal);
    if (planned == p.byEntry.end() || !p.items[planned->second].already.empty()) continue;
    if (stopped()) return Error::New("the import was stopped: the server is shutting down");
    auto size = (*reader)->Read(raw, kReadMax);
    if (!size) return size.error();
    auto note = ReadNote(raw);
    if (!note) return Error::New("the archive changed between its two readings");
    const Item& it = p.items[planned->second];
    std::string dir(dirOf(it.path));
    std::string text = MapLinks(
        PageText(*note, it.keepParent), [&](std::string_view t) { return relinkWiki(t); },
        [&](std::string_view u) { return relinkFile(u, dir); },
        [&](const FileLink& l) { return attach(l, dir); });
    if (Error e = makeItem(st, planned->second, text)) return e;
    tick();
  }
  for (const Attachment& f : p.files) {
    if (!f.linked && !f.id.empty() && !f.already) p.report.unlinked.push_back(f.name);
  }
  // Pages that came before their parent in the archive were made at the top; they move in now
  // (a move leaves a page's updated time as it was).
  for (size_t i : moveLater_) {
    const std::string& parent = made_[static_cast<size_t>(p.items[i].parent)];
    if (made_[i].empty() || parent.empty()) continue;
    store::UpdateResult r = st.Update(made_[i], {.Parent = parent});
    if (r.err) return r.err;
  }
  return relinkRetitled(st);
}

}  // namespace detail

Outcome Import(Source& src, store::Store& st, const Options& o) {
  detail::Importer im(src, o);
  if (Error e = im.plan(st)) return Outcome{std::move(im.p.report), e};
  Error e = im.make(st);
  int64_t total = std::ranges::count(im.p.items, std::string(), &detail::Item::already);
  int64_t made = static_cast<int64_t>(im.p.report.created.size());
  if (e) {
    e = platform::Errorf("the import stopped after %d of %d pages: %w", made, total, e);
  }
  return Outcome{std::move(im.p.report), e};
}

}  // namespace tarn::importer
