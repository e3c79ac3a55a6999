// The state an import's three phases share, inside the importer module only: the plan reads the
// upload once and decides every page (plan.cpp), the links of each note are pointed at what the
// plan decided (relink.cpp), and the pages and attachments are made (make.cpp).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/importer/importer.h"
#include "internal/importer/text.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/store/text.h"

namespace tarn::importer::detail {

using platform::Error;
using platform::Time;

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
  bool append = false;      // a journal day already there (or made earlier in this import)
  std::string key;          // the import key it keeps
  std::string already;      // the page an earlier import of the upload made of it
  int64_t bytes = 0;        // of its text, as the notebook's quota counts it
  bool dayInTrash = false;  // a journal day whose day lies in the trash: a page of its own
};

inline bool hasExt(std::string_view name, std::string_view ext) {
  return name.size() > ext.size() &&
         platform::EqualFoldASCII(name.substr(name.size() - ext.size()), ext);
}

inline bool isNote(std::string_view name) {
  return hasExt(name, ".md") || hasExt(name, ".markdown");
}

inline std::string withoutExt(std::string_view name) {
  return std::string(name.substr(0, name.rfind('.')));
}

inline std::string_view dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

inline std::string_view baseOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// How paths and names are compared: without regard to case or to composed accents.
inline std::string key(std::string_view s) { return platform::ToLower(platform::NFC(s)); }

// A size as people read it: KB below a megabyte (pages are counted in KB), MB above.
std::string sizeText(int64_t bytes);
// Why a note too long for a page is skipped.
std::string tooLong(int64_t bytes);
// The media type of an attachment by its name's extension, for the types that are shown.
std::string_view typeOf(std::string_view name);

// One attachment to store.
struct Attachment {
  int entry = -1;
  std::string name;  // the entry's name
  std::string path;  // inside the wrapper, with its extension
  std::string id;    // once stored, or as an earlier import of the upload stored it
  std::string sha;   // SHA-256 of the content (hex)
  int64_t size = 0;
  bool already = false;
  mutable bool linked = false;  // a note links to it (found while the links are mapped)
};

// Lookups of paths (keys as key makes them, without ".md" for notes): whole, by an end after a
// '/', and by the last part. Where several paths match, the shortest (then the first) wins. The
// ends are found through the last part, not kept each: a path n folders deep has n ends, so
// keeping them all grows with the square of the depth for every path.
class Lookups {
 public:
  // Indexes paths, replacing what was there. A path marked in lesser loses to every other of
  // the same name, whatever their depth (a folder's page without a note, to a note).
  void Index(const std::vector<std::string>& paths, const std::vector<bool>& lesser = {});
  // The path that is k.
  std::optional<size_t> Path(const std::string& k) const;
  // The path that ends with '/' and k.
  std::optional<size_t> Suffix(const std::string& k) const;
  // The path whose last part is k.
  std::optional<size_t> Base(const std::string& k) const;

 private:
  std::vector<std::string> keys_;
  std::unordered_map<std::string, size_t> path_;
  std::unordered_map<std::string, std::vector<size_t>> base_;  // the winner first
};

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
  int64_t bytes = 0;  // of its page text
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
  // Gives each page that is no journal day the ID it asks for.
  void mint();
  // Makes one page; false with err set when the import must stop.
  Error makeItem(store::Store& st, size_t i, const std::string& text);
  Error appendDay(store::Store& st, Item& it, const std::string& text);
  // Points the links of the pages made at the titles that were taken while the import ran.
  Error relinkRetitled(store::Store& st);
  // Marks what an earlier import of the same upload made.
  void markImported(const store::Store& st);
  // Refuses an import whose pages would not fit the notebook's quota, saying how much it needs.
  Error fitQuota(const store::Store& st) const;
  void tick() {
    ++done_;
    if (o_.progress) o_.progress(done_, total_, p.report);
  }

  Source& src_;
  const Options& o_;
  Time now_;
  std::string wrapper_;            // the folder that holds everything, with its slash; or empty
  std::vector<std::string> made_;  // the ID each item got; empty until made
  std::vector<size_t> moveLater_;  // items made before their parent
  // Titles taken in the notebook while the import ran: the one planned (lower case) and the one
  // the page got.
  std::vector<std::pair<std::string, std::string>> retitled_;
  int64_t done_ = 0;
  int64_t total_ = 0;    // pages and files to make
  std::string archive_;  // the upload's SHA-256
};

}  // namespace tarn::importer::detail
