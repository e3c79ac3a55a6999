// Planning and making the pages of an import.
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
#include "internal/importer/importer.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/url/pct_string_view.hpp>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/importer/reader.h"
#include "internal/importer/text.h"
#include "internal/platform/format.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/store/text.h"

namespace tarn::importer {

using platform::Error;
using platform::Time;

namespace {

// The most bytes of one file read: past it a file is too long to be a page whatever its front
// matter and line ends.
constexpr size_t kReadMax = 2 * store::kMaxBody;

// One page to make.
struct Item {
  int entry = -1;     // the ordinal of its archive entry; -1 for a folder page without a note
  std::string name;   // the entry's name as the report shows it
  std::string path;   // inside the wrapper, without ".md"; a folder page's folder
  std::string title;  // the title it asks for
  std::string final;  // the title it gets
  std::string day;    // YYYY-MM-DD for a journal day
  Time created{}, updated{};
  bool pinned = false;
  std::string parentRef;    // what its parent: names
  bool keepParent = false;  // parent: named no page, so it stays in the text
  int parent = -1;
  std::string id;
  bool append = false;  // a journal day already there (or made earlier in this import)
};

bool hasExt(std::string_view name, std::string_view ext) {
  return name.size() > ext.size() &&
         platform::EqualFoldASCII(name.substr(name.size() - ext.size()), ext);
}

bool isNote(std::string_view name) { return hasExt(name, ".md") || hasExt(name, ".markdown"); }

std::string withoutExt(std::string_view name) {
  return std::string(name.substr(0, name.rfind('.')));
}

std::string_view dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view baseOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// How paths and names are compared: without regard to case or to composed accents.
std::string key(std::string_view s) { return platform::ToLower(platform::NFC(s)); }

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

// A size as people read it: KB below a megabyte (pages are counted in KB), MB above.
std::string sizeText(int64_t bytes) {
  if (bytes >= 1'000'000) return platform::Format("%d MB", (bytes + 999'999) / 1'000'000);
  return platform::Format("%d KB", (bytes + 1023) / 1024);
}

std::string tooLong(int64_t bytes) {
  return platform::Format("longer than a page may be (%s; a page holds at most %s)",
                          sizeText(bytes), sizeText(store::kMaxBody));
}

// One attachment to store.
struct Attachment {
  int entry = -1;
  std::string name;  // the entry's name
  std::string path;  // inside the wrapper, with its extension
  std::string id;    // once stored
};

// The media type of an attachment by its name's extension, for the types that are shown.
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

// Lookups of paths (keys as key makes them, without ".md" for notes): whole, by every end after a
// '/', and by the last part.
struct Lookups {
  std::unordered_map<std::string, size_t> path, suffix, base;
};

// Fills l with paths; where several share a key, the shortest path (then the first) wins.
void indexPaths(const std::vector<std::string>& paths, Lookups& l) {
  std::vector<size_t> order(paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::count(paths[a].begin(), paths[a].end(), '/') <
           std::count(paths[b].begin(), paths[b].end(), '/');
  });
  for (size_t i : order) {
    std::string k = key(paths[i]);
    l.path.emplace(k, i);
    l.base.emplace(std::string(baseOf(k)), i);
    for (size_t s = k.find('/'); s != std::string::npos; s = k.find('/', s + 1)) {
      l.suffix.emplace(k.substr(s + 1), i);
    }
  }
}

// What reading the upload once found, and the plan made from it.
struct Planned {
  std::vector<Attachment> files;
  std::map<int, size_t> fileByEntry;
  Lookups fileAt;
  std::vector<Item> items;
  std::map<int, size_t> byEntry;  // entry ordinal to item
  bool tarn = false;              // a Tarn export: links name titles
  std::unordered_map<std::string, size_t> byTitle;
  Lookups pageAt;
  Report report;
};

// A file that will be a page, as the first reading saw it.
struct Seen {
  int entry;
  std::string name;
  Time modified{};
  Note note;
  bool empty = false;
};

class Importer {
 public:
  Importer(Source& src, const Options& o) : src_(src), o_(o) {
    now_ = o.now == Time{} ? platform::Now() : o.now;
  }

  // Reads the upload once and plans every page against the notebook as it is now.
  Error plan(const store::Store& st);
  // Reads the upload again and makes the pages.
  Error make(store::Store& st);

  Planned p;

 private:
  Error readFirst(std::vector<Seen>& seen, std::map<std::string, Time>& folderTimes);
  void nest(const std::map<std::string, Time>& folderTimes);
  void entitle(const store::Store& st);
  // Builds the lookups of links and parents over every item.
  void index();
  std::optional<size_t> find(std::string_view target) const;
  std::optional<size_t> findParent(std::string_view ref) const;
  std::optional<std::string> relinkWiki(std::string_view target) const;
  std::optional<std::string> relinkFile(std::string_view url, std::string_view dir) const;
  std::optional<std::string> attach(const FileLink& l, std::string_view dir) const;
  // Stores the planned attachments, reading the upload once more.
  Error storeFiles(store::Store& st);
  std::string mint(Time t);
  // Makes one page; false with err set when the import must stop.
  Error makeItem(store::Store& st, size_t i, const std::string& text);
  Error appendDay(store::Store& st, Item& it, const std::string& text);
  // Points the links of the pages made at the titles that were taken while the import ran.
  Error relinkRetitled(store::Store& st);
  void tick() {
    ++done_;
    if (o_.progress) o_.progress(done_, static_cast<int64_t>(p.items.size() + p.files.size()));
  }

  Source& src_;
  const Options& o_;
  Time now_;
  std::string wrapper_;  // the folder that holds everything, with its slash; or empty
  std::map<std::string, std::string> lastInSecond_;
  std::vector<std::string> made_;  // the ID each item got; empty until made
  std::vector<size_t> moveLater_;  // items made before their parent
  // Titles taken in the notebook while the import ran: the one planned (lower case) and the one
  // the page got.
  std::vector<std::pair<std::string, std::string>> retitled_;
  int64_t done_ = 0;
};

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
      auto size = (*reader)->Read(raw, 0);
      if (!size) return size.error();
      if (*size == 0) {
        p.report.skipped.push_back({e.name, "an empty file"});
      } else if (o_.fileBytes > 0 && *size > o_.fileBytes) {
        p.report.skipped.push_back(
            {e.name, platform::Format("larger than an attachment may be (%s; at most %s)",
                                      sizeText(*size), sizeText(o_.fileBytes))});
      } else {
        p.fileByEntry.emplace(ordinal, p.files.size());
        p.files.push_back({ordinal, e.name, "", ""});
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
    seen.push_back(Seen{ordinal, e.name, e.modified, std::move(*note), empty});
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

std::string Importer::mint(Time t) {
  // Pages made in one second are ordered by the random end of their IDs; counting up from the
  // last one of that second keeps the order of the archive, which a Tarn export made from the
  // same order.
  std::string id = store::NewID(t);
  std::string prefix = id.substr(0, 16);
  auto last = lastInSecond_.find(prefix);
  if (last != lastInSecond_.end() && id <= last->second) {
    unsigned long v = std::stoul(last->second.substr(16), nullptr, 16);
    char next[8];
    std::snprintf(next, sizeof next, "%06lx", v + 1);
    if (v < 0xffffff) id = prefix + next;
  }
  lastInSecond_[prefix] = id;
  return id;
}

void Importer::nest(const std::map<std::string, Time>& folderTimes) {
  std::vector<Item>& items = p.items;
  // Each folder holding a page (not only journal days) gets a page: its note, or a new one.
  std::set<std::string> folders;
  for (const Item& it : items) {
    if (!it.day.empty()) continue;
    for (std::string_view d = dirOf(it.path); !d.empty(); d = dirOf(d)) folders.emplace(d);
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
  // A folder page without a note of its own dates from the first thing inside it.
  for (Item& it : items) {
    if (it.entry >= 0 || it.created != Time::max()) continue;
    Time first = Time::max();
    for (const Item& in : items) {
      if (in.entry >= 0 && in.path.starts_with(it.path + "/")) first = std::min(first, in.created);
    }
    it.created = first == Time::max() ? now_ : first;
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
  // A parent: chain that comes back to where it began is cut at the page that closes it.
  for (size_t i = 0; i < items.size(); ++i) {
    int cur = items[i].parent;
    for (size_t steps = 0; cur >= 0 && steps <= items.size(); ++steps) {
      if (static_cast<size_t>(cur) == i) {
        if (!items[i].parentRef.empty()) items[i].keepParent = true;
        items[i].parent = -1;
        break;
      }
      cur = items[static_cast<size_t>(cur)].parent;
    }
  }
}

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
    if (!it.day.empty()) {
      it.final = it.day;
      it.append = !days.insert(it.day).second || st.Get("daily-" + it.day).has_value();
      if (it.append) p.report.collisions.push_back({it.name, it.day, true});
      ++p.report.days;
      continue;
    }
    ++p.report.pages;
    it.final = it.title;
    if (it.title.empty()) continue;
    for (int64_t n = 2; !free(it.final); ++n) it.final = platform::Format("%s %d", it.title, n);
    taken.insert(platform::ToLower(it.final));
    if (it.final != it.title) p.report.collisions.push_back({it.name, it.final, false});
  }
}

void Importer::index() {
  std::vector<std::string> paths;
  for (const Item& it : p.items) {
    if (!it.title.empty()) p.byTitle.emplace(platform::ToLower(it.title), &it - p.items.data());
    paths.push_back(it.path);
  }
  indexPaths(paths, p.pageAt);
}

Error Importer::plan(const store::Store& st) {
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
    p.byEntry.emplace(s.entry, p.items.size());
    p.items.push_back(std::move(it));
  }
  std::vector<std::string> filePaths;
  for (Attachment& f : p.files) {
    f.path = f.name.substr(wrapper_.size());
    filePaths.push_back(f.path);
  }
  indexPaths(filePaths, p.fileAt);
  p.report.files = static_cast<int64_t>(p.files.size());
  nest(folderTimes);
  entitle(st);
  for (Item& it : p.items) {
    if (it.day.empty()) it.id = mint(it.created);
  }
  return Error();
}

std::optional<size_t> Importer::find(std::string_view target) const {
  std::string k = key(platform::TrimSpace(target));
  if (hasExt(k, ".md")) k.resize(k.size() - 3);
  if (k.empty()) return std::nullopt;
  auto look = [&](const auto& map) -> std::optional<size_t> {
    auto it = map.find(k);
    return it == map.end() ? std::nullopt : std::optional<size_t>(it->second);
  };
  if (k.find('/') != std::string::npos) {
    if (auto i = look(p.pageAt.path)) return i;
    if (auto i = look(p.pageAt.suffix)) return i;
  } else if (auto i = look(p.pageAt.base)) {
    return i;
  }
  auto t = p.byTitle.find(platform::ToLower(platform::TrimSpace(target)));
  return t == p.byTitle.end() ? std::nullopt : std::optional<size_t>(t->second);
}

std::optional<size_t> Importer::findParent(std::string_view ref) const {
  // A Tarn export names the parent's file, which other archives do too.
  if (auto it = p.pageAt.path.find(key(ref)); it != p.pageAt.path.end()) return it->second;
  if (p.tarn) {
    auto t = p.byTitle.find(platform::ToLower(ref));
    return t == p.byTitle.end() ? std::nullopt : std::optional<size_t>(t->second);
  }
  return find(ref);
}

std::optional<std::string> Importer::relinkWiki(std::string_view target) const {
  std::string_view page = target, heading;
  std::optional<size_t> i;
  if (p.tarn) {
    // Titles may hold '#': a whole target naming a title is no heading link.
    auto whole = p.byTitle.find(platform::ToLower(platform::TrimSpace(target)));
    if (whole != p.byTitle.end()) i = whole->second;
  }
  if (!i) {
    size_t hash = target.find('#');
    page = target.substr(0, hash);
    heading = hash == std::string_view::npos ? "" : target.substr(hash);
    if (platform::TrimSpace(page).empty()) return std::nullopt;
    if (p.tarn) {
      auto t = p.byTitle.find(platform::ToLower(platform::TrimSpace(page)));
      if (t != p.byTitle.end()) i = t->second;
    } else {
      i = find(page);
    }
  }
  if (!i) return std::nullopt;
  const std::string& final = p.items[*i].final;
  if (final.empty()) return std::nullopt;
  // A link that already names the page, in any case and spacing, stays as it was written.
  if (platform::ToLower(platform::TrimSpace(page)) == platform::ToLower(final)) return std::nullopt;
  return final + std::string(heading);
}

// Decodes %XX in a link's address; one with a malformed escape stays as written.
std::string percentDecoded(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::string(s);
  std::string out;
  pct->decode({}, boost::urls::string_token::assign_to(out));
  return out;
}

// Joins a link's path to the folder it is relative to: "." and ".." parts resolved, nothing
// when it climbs above the top.
std::optional<std::string> joinPath(std::string_view dir, std::string_view path) {
  std::vector<std::string> parts;
  auto add = [&](std::string_view s) {
    size_t start = 0;
    while (start <= s.size()) {
      size_t end = s.find('/', start);
      if (end == std::string_view::npos) end = s.size();
      std::string_view part = s.substr(start, end - start);
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.emplace_back(part);
      }
      start = end + 1;
    }
    return true;
  };
  if (!add(dir) || !add(path)) return std::nullopt;
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
  return joined;
}

std::optional<std::string> Importer::relinkFile(std::string_view url, std::string_view dir) const {
  // Only a file of the archive: no scheme, no address of this page alone.
  static const re2::RE2 kScheme("^[A-Za-z][A-Za-z0-9+.-]*:");
  if (url.starts_with('#') || url.starts_with('/') ||
      RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), kScheme)) {
    return std::nullopt;
  }
  std::string decoded = percentDecoded(url);
  std::string_view path = decoded, fragment;
  if (size_t hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash);
    path = path.substr(0, hash);
  }
  if (!isNote(path)) return std::nullopt;
  auto joined = joinPath(dir, path);
  if (!joined) return std::nullopt;
  auto look = [](const auto& map, const std::string& k) -> std::optional<size_t> {
    auto it = map.find(k);
    return it == map.end() ? std::nullopt : std::optional<size_t>(it->second);
  };
  std::optional<size_t> i = look(p.pageAt.path, key(withoutExt(*joined)));
  // A bare file name is Obsidian's "shortest path" form: the one note of that name anywhere.
  if (!i && path.find('/') == std::string_view::npos)
    i = look(p.pageAt.base, key(withoutExt(path)));
  if (!i || p.items[*i].final.empty()) return std::nullopt;
  return p.items[*i].final + std::string(fragment);
}

std::optional<std::string> Importer::attach(const FileLink& l, std::string_view dir) const {
  if (p.files.empty()) return std::nullopt;
  auto look = [&](const auto& map, const std::string& k) -> const Attachment* {
    auto it = map.find(k);
    return it == map.end() ? nullptr : &p.files[it->second];
  };
  const Attachment* f = nullptr;
  if (l.wiki) {
    // Obsidian's: a path, the end of one, or a file name.
    std::string k = key(platform::TrimSpace(l.target.substr(0, l.target.find('#'))));
    f = k.find('/') != std::string::npos
            ? (look(p.fileAt.path, k) ? look(p.fileAt.path, k) : look(p.fileAt.suffix, k))
            : look(p.fileAt.base, k);
  } else {
    static const re2::RE2 kScheme("^[A-Za-z][A-Za-z0-9+.-]*:");
    if (l.target.starts_with('#') ||
        RE2::PartialMatch(re2::StringPiece(l.target.data(), l.target.size()), kScheme)) {
      return std::nullopt;
    }
    std::string decoded = percentDecoded(l.target);
    std::string_view path = decoded;
    path = path.substr(0, path.find_first_of("#?"));
    // Relative to the linking file, else from the top of the archive.
    if (auto joined = joinPath(dir, path)) f = look(p.fileAt.path, key(*joined));
    if (!f) {
      if (auto top = joinPath("", path)) f = look(p.fileAt.path, key(*top));
    }
    // A bare file name is Obsidian's "shortest path" form: the one file of that name anywhere.
    if (!f && path.find('/') == std::string_view::npos) f = look(p.fileAt.base, key(path));
  }
  if (!f || f->id.empty()) return std::nullopt;
  std::string name(baseOf(f->path));
  bool picture = typeOf(name).starts_with("image/");
  // A wiki embed's text after '|' is a size in Obsidian, no caption.
  std::string shown =
      l.wiki && l.embed ? name : std::string(l.label.empty() && l.wiki ? name : l.label);
  return std::string(picture && l.embed ? "!" : "") + "[" + shown + "](/api/files/" + f->id + ")";
}

Error Importer::storeFiles(store::Store& st) {
  if (p.files.empty()) return Error();
  auto reader = Reader::Open(src_, o_.limits, o_.name);
  if (!reader) return reader.error();
  for (int ordinal = 0;; ++ordinal) {
    auto next = (*reader)->Next();
    if (!next) return next.error();
    if (!*next) break;
    auto planned = p.fileByEntry.find(ordinal);
    if (planned == p.fileByEntry.end()) continue;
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
  std::string id = "daily-" + it.day;
  if (platform::TrimSpace(text).empty()) {
    made_.push_back(id);
    return Error();
  }
  std::string line = "Imported on " + platform::FormatLocal(now_, "%Y-%m-%d");
  for (int attempt = 0;; ++attempt) {
    // Daily gives the day as it is, bringing it back from the trash should it lie there.
    auto day = st.Daily(it.day);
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
                                        .Daily = it.day});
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
    Error e = appendDay(st, it, text);
    if (is(e, store::ErrTooLong)) {
      return skip("the journal day would grow longer than a page may be; it was left as it was");
    }
    if (e) return e;
    made_[i] = "daily-" + it.day;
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
                                    .Renumber = true});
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
  // Attachments first, so that the pages can link to them.
  if (Error e = storeFiles(st)) return e;
  auto stopped = [&] { return o_.stop && o_.stop->load(); };
  // Folder pages first, outer ones before inner ones.
  std::vector<size_t> folders;
  for (size_t i = 0; i < p.items.size(); ++i) {
    if (p.items[i].entry < 0) folders.push_back(i);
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
    if (planned == p.byEntry.end()) continue;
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

Error Importer::relinkRetitled(store::Store& st) {
  if (retitled_.empty()) return Error();
  std::set<std::string, std::less<>> hashed;  // titles holding '#', which heading links spare
  for (const Item& it : p.items) {
    if (it.final.find('#') != std::string::npos) hashed.insert(platform::ToLower(it.final));
  }
  for (size_t i = 0; i < p.items.size(); ++i) {
    // Only pages this import made: a journal day added to holds text that was there before.
    if (made_[i].empty() || p.items[i].append) continue;
    auto page = st.Get(made_[i]);
    if (!page) continue;
    std::string body = page->Body;
    for (const auto& [was, now] : retitled_) body = store::RewriteLinks(body, was, now, hashed);
    if (body == page->Body) continue;
    store::UpdateResult r = st.Update(made_[i], {.Body = body, .Base = page->Updated});
    if (r.err) return r.err;
  }
  return Error();
}

}  // namespace

void WriteJson(platform::JsonWriter& w, const Report& r, bool created) {
  w.BeginObject().Field("pages", r.pages).Field("days", r.days).Field("files", r.files);
  w.Key("collisions").BeginArray();
  for (const Collision& c : r.collisions) {
    w.BeginObject().Field("name", c.name).Field("became", c.became);
    if (c.appended) w.Field("appended", true);
    w.EndObject();
  }
  w.EndArray().Key("skipped").BeginArray();
  for (const Skipped& s : r.skipped) {
    w.BeginObject().Field("name", s.name).Field("reason", s.reason).EndObject();
  }
  w.EndArray();
  if (created) {
    w.Key("created").BeginArray();
    for (const Made& m : r.created) {
      w.BeginObject().Field("id", m.id).Field("title", m.title);
      if (m.appended) w.Field("appended", true);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

Outcome Plan(Source& src, const store::Store& st, const Options& o) {
  Importer im(src, o);
  Error e = im.plan(st);
  return Outcome{std::move(im.p.report), e};
}

Outcome Import(Source& src, store::Store& st, const Options& o) {
  Importer im(src, o);
  if (Error e = im.plan(st)) return Outcome{std::move(im.p.report), e};
  Error e = im.make(st);
  int64_t total = static_cast<int64_t>(im.p.items.size());
  int64_t made = static_cast<int64_t>(im.p.report.created.size());
  if (e) {
    e = platform::Errorf("the import stopped after %d of %d pages: %w", made, total, e);
  }
  return Outcome{std::move(im.p.report), e};
}

}  // namespace tarn::importer
