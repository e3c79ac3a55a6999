// Planning an import: what each entry of the upload becomes.
//
// How files become pages:
// - A single folder that holds everything (tarn/ of a Tarn export, the vault's own folder) is
//   the archive's wrapper and makes no page. Hidden folders and files (.obsidian, .trash, .git)
//   and __MACOSX are left out.
// - A .md file is a page titled by its front matter's title:, else by its file name. Folders
//   nest: Projects/Garden.md goes inside the page of Projects, which is the note Projects.md
//   beside the folder or Projects/Projects.md inside it, else a page titled after the folder
//   with no text. A folder holding no page (only journal days, only other files) makes none.
// - A file named YYYY-MM-DD.md, in any folder, is that journal day, unless its title: says
//   otherwise.
// - A parent: front matter link (which a Tarn export writes) nests a page inside the page it
//   names, before folders do.
// - Other files are attachments; ![[photo.png]], [[paper.pdf]], ![](photo.png) and
//   [the paper](docs/paper.pdf) that name one become links to it (pictures shown).
// - Links: a Tarn export's [[links]] name titles; any other archive's name files, as Obsidian
//   does ([[Note]], [[folder/Note]]), and fall back to titles. Either way a link to an imported
//   page ends up naming the title that page got; a link that names nothing imported stays.
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/importer/phases.h"
#include "internal/importer/reader.h"
#include "internal/importer/text.h"
#include "internal/platform/encoding.h"
#include "internal/platform/format.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/store/text.h"

namespace tarn::importer {

using platform::Error;

namespace detail {

namespace {

// The hidden part of a name (a part starting with '.', or __MACOSX) and what comes before it,
// for the report; empty when nothing in it is hidden.
std::string hiddenPart(std::string_view name, bool folder) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.starts_with('.') || part == "__MACOSX") {
      bool inside = end < name.size() || folder;
      return std::string(name.substr(0, end)) + (inside ? "/" : "");
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

void Lookups::Index(const std::vector<std::string>& paths, const std::vector<bool>& lesser) {
  keys_.clear();
  path_.clear();
  base_.clear();
  std::vector<std::tuple<bool, size_t, size_t>> order;  // lesser, depth and ordinal
  for (size_t i = 0; i < paths.size(); ++i) {
    keys_.push_back(key(paths[i]));
    order.emplace_back(i < lesser.size() && lesser[i],
                       std::count(keys_[i].begin(), keys_[i].end(), '/'), i);
  }
  std::sort(order.begin(), order.end());
  for (auto [less, depth, i] : order) {
    path_.emplace(keys_[i], i);
    base_[std::string(baseOf(keys_[i]))].push_back(i);
  }
}

std::optional<size_t> Lookups::Path(const std::string& k) const {
  auto it = path_.find(k);
  return it == path_.end() ? std::nullopt : std::optional<size_t>(it->second);
}

std::optional<size_t> Lookups::Suffix(const std::string& k) const {
  auto it = base_.find(std::string(baseOf(k)));
  if (it == base_.end()) return std::nullopt;
  for (size_t i : it->second) {
    const std::string& p = keys_[i];
    if (p.size() > k.size() && p.ends_with(k) && p[p.size() - k.size() - 1] == '/') return i;
  }
  return std::nullopt;
}

std::optional<size_t> Lookups::Base(const std::string& k) const {
  auto it = base_.find(k);
  return it == base_.end() ? std::nullopt : std::optional<size_t>(it->second.front());
}

std::string sizeText(int64_t bytes) {
  if (bytes >= 1'000'000) return platform::Format("%d MB", (bytes + 999'999) / 1'000'000);
  return platform::Format("%d KB", (bytes + 1023) / 1024);
}

std::string tooLong(int64_t bytes) {
  return platform::Format("longer than a page may be (%s; a page holds at most %s)",
                          sizeText(bytes), sizeText(store::kMaxBody));
}

std::string_view typeOf(std::string_view name) {
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {"png", "image/png"},       {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"webp", "image/webp"}, {"avif", "image/avif"},
      {"pdf", "application/pdf"}, {"txt", "text/plain"},  {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},       {"mp4", "video/mp4"},   {"webm", "video/webm"},
  };
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = types.find(platform::ASCIILower(name.substr(dot + 1)));
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

Error Importer::readFirst(std::vector<Seen>& seen, std::map<std::string, Time>& folderTimes) {
  auto reader = Reader::Open(src_, o_.limits, o_.name);
  if (!reader) return reader.error();
  std::set<std::string> hidden;
  std::vector<std::string> names;  // every entry that counts for the wrapper
  std::string raw;
  for (int ordinal = 0;; ++ordinal) {
    auto next = (*reader)->Next();
    if (!next) return next.error();
    if (!*next) break;
    const Entry& e = **next;
    if (e.name.empty()) continue;
    if (std::string h = hiddenPart(e.name, e.type == Entry::Type::Folder); !h.empty()) {
      if (hidden.insert(h).second) {
        p.report.skipped.push_back({h, h.ends_with('/') ? "hidden folder" : "hidden file"});
      }
      continue;
    }
    // A folder's own entry ("Vault/") lies inside itself, as far as the wrapper goes.
    names.push_back(e.type == Entry::Type::Folder ? e.name + "/" : e.name);
    if (e.type == Entry::Type::Folder) {
      folderTimes[e.name] = e.modified;
      continue;
    }
    if (e.type == Entry::Type::Other) {
      p.report.skipped.push_back({e.name, "not a plain file (a link or a device)"});
      continue;
    }
    if (!isNote(e.name)) {
      // Read whole for its hash: the same content under the same name is what an earlier import
      // of the upload stored.
      platform::Sha256Hash hash;
      int64_t size = 0;
      for (std::vector<char> block(64 << 10);;) {
        auto n = (*reader)->ReadSome(block);
        if (!n) return n.error();
        if (*n == 0) break;
        hash.Add(std::string_view(block.data(), *n));
        size += static_cast<int64_t>(*n);
      }
      if (size == 0) {
        p.report.skipped.push_back({e.name, "an empty file"});
      } else if (o_.fileBytes > 0 && size > o_.fileBytes) {
        p.report.skipped.push_back(
            {e.name, platform::Format("larger than an attachment may be (%s; at most %s)",
                                      sizeText(size), sizeText(o_.fileBytes))});
      } else {
        p.fileByEntry.emplace(ordinal, p.files.size());
        p.files.push_back({ordinal, e.name, "", "", platform::Hex(hash.Sum()), size});
      }
      continue;
    }
    auto size = (*reader)->Read(raw, kReadMax);
    if (!size) return size.error();
    if (*size > static_cast<int64_t>(kReadMax)) {
      p.report.skipped.push_back({e.name, tooLong(*size)});
      continue;
    }
    auto note = ReadNote(raw);
    if (!note) {
      p.report.skipped.push_back({e.name, "not UTF-8 text: it holds bytes that are no text"});
      continue;
    }
    std::string text = PageText(*note, false);
    if (text.size() > store::kMaxBody) {
      p.report.skipped.push_back({e.name, tooLong(static_cast<int64_t>(text.size()))});
      continue;
    }
    bool empty = platform::TrimSpace(text).empty();
    seen.push_back(Seen{ordinal, e.name, e.modified, std::move(*note), empty,
                        static_cast<int64_t>(text.size())});
  }
  // The wrapper: the one folder every entry lies in.
  if (!names.empty()) {
    std::string first = names[0].substr(0, names[0].find('/'));
    bool all = std::all_of(names.begin(), names.end(), [&](const std::string& n) {
      return n.size() > first.size() && n.starts_with(first) && n[first.size()] == '/';
    });
    if (all) wrapper_ = first + "/";
    p.tarn = all && first == "tarn";
  }
  return Error();
}

void Importer::mint() {
  // Pages made in one second are ordered by the random end of their IDs. The pages of one
  // second take ends in the archive's order, which a Tarn export made from the same order, each
  // drawn at random within its own equal share of the second's range: spread over the whole
  // range, they meet the pages already there (an earlier import of the same archive) no more
  // often than any draw would, where a run counted up from one draw would cross another run.
  constexpr uint32_t kRange = 1u << 24;
  std::map<std::string, uint32_t> inSecond, drawn;
  auto secondOf = [](Time t) { return store::NewID(t).substr(0, 16); };
  for (const Item& it : p.items) {
    if (it.day.empty() && it.already.empty()) ++inSecond[secondOf(it.created)];
  }
  for (Item& it : p.items) {
    if (!it.day.empty() || !it.already.empty()) continue;
    std::string prefix = secondOf(it.created);
    uint32_t share = kRange / inSecond[prefix];
    uint32_t r = 0;
    for (unsigned char c : platform::RandomBytes(4)) r = r << 8 | c;
    char end[8];
    std::snprintf(end, sizeof end, "%06x", drawn[prefix]++ * share + r % share);
    it.id = prefix + end;
  }
}

void Importer::nest(const std::map<std::string, Time>& folderTimes) {
  std::vector<Item>& items = p.items;
  // Each folder holding a page (not only journal days) gets a page: its note, or a new one.
  std::set<std::string> folders;
  for (const Item& it : items) {
    if (!it.day.empty()) continue;
    // A folder already there has its own folders there too: the walk up stops at it, so a deep
    // chain is walked once, not once per page in it.
    for (std::string_view d = dirOf(it.path); !d.empty(); d = dirOf(d)) {
      if (!folders.emplace(d).second) break;
    }
  }
  std::unordered_map<std::string, size_t> byPath;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].day.empty()) byPath.emplace(key(items[i].path), i);
  }
  std::map<std::string, size_t> folderPage;
  std::vector<std::string> ownFolder(items.size());
  for (const std::string& f : folders) {
    auto beside = byPath.find(key(f));
    auto inside = byPath.find(key(f + "/" + std::string(baseOf(f))));
    size_t page;
    if (beside != byPath.end()) {
      page = beside->second;
    } else if (inside != byPath.end()) {
      page = inside->second;
    } else {
      Item it;
      it.name = f + "/";
      it.path = f;
      it.title = store::CleanTitle(baseOf(f));
      if (it.title.empty()) it.title = "Untitled folder";
      auto t = folderTimes.find(wrapper_ + f);
      it.created = t != folderTimes.end() && t->second != Time{} ? t->second : Time::max();
      it.updated = it.created;
      page = items.size();
      items.push_back(std::move(it));
      ownFolder.emplace_back();
    }
    folderPage.emplace(f, page);
    ownFolder[page] = f;
  }
  // A folder page without a note of its own dates from the first thing inside it: each note
  // dates its folder, and each folder, deepest first, its parent.
  std::map<std::string, Time, std::less<>> first;
  std::set<std::string, std::less<>> dirs;  // every folder holding a note, journal days too
  for (const Item& in : items) {
    if (in.entry < 0) continue;
    Time& t = first.try_emplace(std::string(dirOf(in.path)), Time::max()).first->second;
    t = std::min(t, in.created);
    for (std::string_view d = dirOf(in.path); !d.empty(); d = dirOf(d)) {
      if (!dirs.emplace(d).second) break;
    }
  }
  std::vector<std::string_view> deepest(dirs.begin(), dirs.end());
  std::sort(deepest.begin(), deepest.end(), [](std::string_view a, std::string_view b) {
    return a.size() > b.size();  // a folder's path is longer than its parent's
  });
  for (std::string_view f : deepest) {
    auto in = first.find(f);
    if (in == first.end() || dirOf(f).empty()) continue;
    Time& up = first.try_emplace(std::string(dirOf(f)), Time::max()).first->second;
    up = std::min(up, in->second);
  }
  for (Item& it : items) {
    if (it.entry >= 0 || it.created != Time::max()) continue;
    auto in = first.find(it.path);
    it.created = in == first.end() || in->second == Time::max() ? now_ : in->second;
    it.updated = it.created;
  }
  index();
  for (size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    if (!it.day.empty()) continue;
    if (!it.parentRef.empty()) {
      auto parent = findParent(it.parentRef);
      if (parent && *parent != i && items[*parent].day.empty()) {
        it.parent = static_cast<int>(*parent);
        continue;
      }
      it.keepParent = true;
    }
    std::string_view in = ownFolder[i].empty() ? dirOf(it.path) : dirOf(ownFolder[i]);
    if (auto f = folderPage.find(std::string(in)); !in.empty() && f != folderPage.end()) {
      if (f->second != i) it.parent = static_cast<int>(f->second);
    }
  }
  // A parent: chain that comes back to where it began is cut at its first page in the archive.
  // Each page is walked up from once: a walk stops at a page an earlier walk passed.
  enum : char { kUnseen, kOnWalk, kDone };
  std::vector<char> state(items.size(), kUnseen);
  std::vector<size_t> walk;
  for (size_t i = 0; i < items.size(); ++i) {
    walk.clear();
    int cur = static_cast<int>(i);
    while (cur >= 0 && state[static_cast<size_t>(cur)] == kUnseen) {
      state[static_cast<size_t>(cur)] = kOnWalk;
      walk.push_back(static_cast<size_t>(cur));
      cur = items[static_cast<size_t>(cur)].parent;
    }
    if (cur >= 0 && state[static_cast<size_t>(cur)] == kOnWalk) {
      // The walk came back to itself: the loop is from cur to the walk's end.
      auto from = std::find(walk.begin(), walk.end(), static_cast<size_t>(cur));
      size_t cut = *std::min_element(from, walk.end());
      if (!items[cut].parentRef.empty()) items[cut].keepParent = true;
      items[cut].parent = -1;
    }
    for (size_t w : walk) state[w] = kDone;
  }
}

namespace {

// Gives the title of a page whose title is taken, after its place: "Plan (Website Redesign)"
// for Projects/Website Redesign/Plan.md, the nearest folder that tells it apart first, then
// more of them ("Plan (Work/Notes)"); its own title when no place is free. A folder's note
// inside the folder takes its place from the folder around it.
template <class Free>
std::string placed(const Item& it, Free free) {
  std::vector<std::string_view> folders;
  for (std::string_view rest = it.path; rest.find('/') != std::string_view::npos;) {
    folders.push_back(rest.substr(0, rest.find('/')));
    rest.remove_prefix(rest.find('/') + 1);
  }
  if (!folders.empty() && platform::ToLower(folders.back()) == platform::ToLower(it.title)) {
    folders.pop_back();
  }
  std::string place;
  for (size_t k = folders.size(); k-- > 0;) {
    place = std::string(folders[k]) + (place.empty() ? "" : "/") + place;
    std::string t = store::CleanTitle(it.title + " (" + place + ")");
    if (t.ends_with(')') && free(t)) return t;
  }
  return it.title;
}

}  // namespace

void Importer::entitle(const store::Store& st) {
  std::set<std::string> taken;
  for (const store::Ref& r : st.Pages()) {
    if (!r.Title.empty()) taken.insert(platform::ToLower(r.Title));
  }
  std::set<std::string> days;
  auto free = [&](const std::string& t) {
    re2::StringPiece sp(t.data(), t.size());
    return !RE2::FullMatch(sp, store::datePattern()) && !taken.contains(platform::ToLower(t));
  };
  for (Item& it : p.items) {
    if (!it.already.empty()) {
      // Links to it name the title it has now; its title is no collision.
      auto page = st.Get(it.already);
      it.final = page ? page->Title : it.title;
      continue;
    }
    if (!it.day.empty()) {
      // A day in the trash stays there: the imported text is a page of its own.
      if (auto day = st.Get(store::DailyID(it.day)); day && day->Trashed) {
        it.title = it.day + " (imported)";
        it.day.clear();
        it.dayInTrash = true;
      }
    }
    if (!it.day.empty()) {
      it.final = it.day;
      it.append = !days.insert(it.day).second || st.Get(store::DailyID(it.day)).has_value();
      if (it.append) p.report.collisions.push_back({it.name, it.day, true});
      ++p.report.days;
      continue;
    }
    ++p.report.pages;
    it.final = it.title;
    if (it.title.empty()) continue;
    if (!free(it.final)) it.final = placed(it, free);
    for (int64_t n = 2; !free(it.final); ++n) it.final = platform::Format("%s %d", it.title, n);
    taken.insert(platform::ToLower(it.final));
    if (it.final != it.title || it.dayInTrash) p.report.collisions.push_back({it.name, it.final});
  }
}

void Importer::index() {
  std::vector<std::string> paths;
  std::vector<bool> folders;  // a link by name reaches a note before a folder's empty page
  for (const Item& it : p.items) {
    if (!it.title.empty()) p.byTitle.emplace(platform::ToLower(it.title), &it - p.items.data());
    paths.push_back(it.path);
    folders.push_back(it.entry < 0);
  }
  p.pageAt.Index(paths, folders);
}

void Importer::markImported(const store::Store& st) {
  std::map<std::string, std::string> imported = st.Imported();
  for (Item& it : p.items) {
    it.key = ImportKey(archive_, it.name);
    if (auto was = imported.find(it.key); was != imported.end()) {
      it.already = was->second;
      p.report.skipped.push_back({it.name, std::string(kAlreadyImported)});
    }
  }
  std::map<std::string, std::string> stored;  // name and content hash to the attachment
  for (const store::FileMeta& f : st.Files()) stored.emplace(f.Name + '/' + f.Sha256, f.ID);
  for (Attachment& f : p.files) {
    auto was = stored.find(std::string(baseOf(f.name)) + '/' + f.sha);
    if (was == stored.end()) continue;
    f.id = was->second;
    f.already = true;
    p.report.skipped.push_back({f.name, std::string(kAlreadyImported)});
  }
  p.report.files = std::ranges::count(p.files, false, &Attachment::already);
}

Error Importer::fitQuota(const store::Store& st) const {
  int64_t pages = 0, bytes = 0;
  for (const Item& it : p.items) {
    if (!it.already.empty()) continue;
    bytes += it.bytes + static_cast<int64_t>(it.final.size());
    if (!it.append) ++pages;
  }
  for (const Attachment& f : p.files) {
    if (!f.already) bytes += f.size;
  }
  // The quota is checked before anything is made, for every page at once: an import that stops
  // when the notebook fills leaves it half-made.
  store::Limits quota = st.Quota();
  store::Usage used = st.Used();
  if (quota.pages > 0 && used.pages + pages > quota.pages) {
    return platform::Errorf(
        "%w: the import needs room for %d more pages and the notebook has room for %d (it may "
        "hold %d pages, the trash included)",
        store::ErrFull, pages, std::max<int64_t>(0, quota.pages - used.pages), quota.pages);
  }
  if (quota.bytes > 0 && used.bytes + bytes > quota.bytes) {
    return platform::Errorf(
        "%w: the import needs %s more and the notebook has room for %s (it may hold %s of "
        "pages, their kept versions and files, the trash included)",
        store::ErrFull, sizeText(bytes), sizeText(std::max<int64_t>(0, quota.bytes - used.bytes)),
        sizeText(quota.bytes));
  }
  return Error();
}

Error Importer::plan(const store::Store& st) {
  if (o_.archive.empty()) {
    platform::Sha256Hash hash;
    std::vector<char> block(1 << 20);
    for (uint64_t off = 0; off < src_.Size();) {
      auto n = src_.ReadAt(off, block);
      if (!n) return n.error();
      if (*n == 0) break;
      hash.Add(std::string_view(block.data(), *n));
      off += *n;
    }
    archive_ = hash.Sum();
  } else {
    archive_ = o_.archive;
  }
  std::vector<Seen> seen;
  std::map<std::string, Time> folderTimes;
  if (Error e = readFirst(seen, folderTimes)) return e;
  for (Seen& s : seen) {
    Item it;
    it.entry = s.entry;
    it.name = s.name;
    std::string_view inside = s.name;
    if (!wrapper_.empty()) inside.remove_prefix(wrapper_.size());
    it.path = withoutExt(inside);
    std::string base(baseOf(it.path));
    const Note& n = s.note;
    if (platform::ValidDate(base) && (!n.hasTitle || n.title == base)) it.day = base;
    it.title = it.day.empty() ? (n.hasTitle ? n.title : store::CleanTitle(base)) : base;
    if (it.day.empty() && it.title.empty() && s.empty) {
      p.report.skipped.push_back({s.name, "empty: it has neither a title nor any text"});
      continue;
    }
    Time mod = s.modified == Time{} ? now_ : s.modified;
    it.created = n.created ? *n.created : n.updated ? std::min(mod, *n.updated) : mod;
    it.updated = n.updated ? *n.updated : std::max(mod, it.created);
    it.pinned = n.pinned;
    it.parentRef = n.parent;
    it.bytes = s.bytes;
    p.byEntry.emplace(s.entry, p.items.size());
    p.items.push_back(std::move(it));
  }
  std::vector<std::string> filePaths;
  for (Attachment& f : p.files) {
    f.path = f.name.substr(wrapper_.size());
    filePaths.push_back(f.path);
  }
  p.fileAt.Index(filePaths);
  nest(folderTimes);
  markImported(st);
  entitle(st);
  if (Error e = fitQuota(st)) return e;
  mint();
  return Error();
}

}  // namespace detail

std::string ImportKey(std::string_view archive, std::string_view name) {
  return platform::Hex(archive.substr(0, 16)) + "-" +
         platform::Hex(std::string_view(platform::Sha256(name)).substr(0, 16));
}

Outcome Plan(Source& src, const store::Store& st, const Options& o) {
  detail::Importer im(src, o);
  Error e = im.plan(st);
  return Outcome{std::move(im.p.report), e};
}

}  // namespace tarn::importer
