// The export archive: every live page as a plain Markdown file in a ZIP archive, streamed to
// the caller's sink as it is made. The notebook's lock is held only while the pages are
// copied, never while the sink takes bytes. Files are named after their pages so that another
// Markdown notebook program resolves [[links]] by file name; journal days get a folder of their
// own.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/store/text_code.h"

namespace tarn::store {

using platform::Error;

namespace {

// Bytes handed to the sink at a time.
constexpr int kBlock = 64 * 1024;

// The longest file name the common file systems take, in bytes, and the part of it left for a
// page's name once ".md" is added.
constexpr size_t kMaxComponent = 255;
constexpr size_t kMaxName = kMaxComponent - 3;

// Whether a name, up to its first dot and without trailing spaces, is one that Windows keeps
// for a device (CON, NUL, COM1, LPT¹ ...), in any letter case: such a file cannot be made there.
bool reservedOnWindows(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  std::string_view n = std::string_view(upper).substr(3);
  return (n.size() == 1 && n[0] >= '0' && n[0] <= '9') || n == "\u00b9" || n == "\u00b2" ||
         n == "\u00b3";
}

// The longest start of valid UTF-8 text s that takes at most max bytes, cut between characters.
std::string_view cutBytes(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The name without dots and spaces at either end, where unpackers and Windows drop or refuse
// them; empty when nothing else is left.
std::string_view trimDots(std::string_view name) {
  size_t b = name.find_first_not_of(". ");
  if (b == std::string_view::npos) return {};
  size_t e = name.find_last_not_of(". ");
  return name.substr(b, e - b + 1);
}

// A name made safe for a file in the archive: at most max bytes, without the characters that
// file systems or Markdown link syntax do not take, or that reorder or hide text; fallback when
// nothing is left.
std::string safeName(std::string_view raw, size_t max, std::string_view fallback) {
  // Characters that file systems or Markdown link syntax do not take in a file name, and
  // control characters: an untitled page is named by its first line, which may hold any, and
  // unpackers store or show them as something else entirely.
  constexpr std::string_view kBad = "/\\:*?\"<>|#^";
  std::string valid = platform::ToValidUTF8(raw);
  std::string name;
  name.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    platform::Rune r = platform::DecodeRune(valid, i);
    bool control = r.r < 0x20 || (r.r >= 0x7f && r.r <= 0x9f) || platform::IsBidiControl(r.r);
    if (control || (r.r < 0x80 && kBad.find(static_cast<char>(r.r)) != std::string_view::npos)) {
      name += '-';
    } else {
      name.append(valid, i, r.len);
    }
    i += r.len;
  }
  std::string out(trimDots(cutBytes(trimDots(name), max)));
  if (out.empty()) return std::string(fallback);
  if (reservedOnWindows(out)) out.insert(std::min(out.find('.'), out.size()), "-");
  return out;
}

// A page's file name in the archive, before numbering and without "tarn/" and ".md": at most
// kMaxName bytes.
std::string fileName(const Note& n) {
  if (!n.Daily.empty()) return "Journal/" + n.Daily;
  return safeName(n.Name, kMaxName, "Untitled");
}

// An attachment's name under "tarn/files/" made unique with used (keys as in WriteZip):
// "photo.png", then "photo 2.png", the number before a short extension.
std::string attachmentName(std::string_view raw, std::unordered_set<std::string>& used,
                           const std::function<std::string(const std::string&)>& key) {
  std::string base = safeName(raw, kMaxComponent, "file");
  size_t dot = base.rfind('.');
  std::string ext = dot != std::string::npos && dot > 0 && base.size() - dot <= 10
                        ? base.substr(dot)
                        : std::string();
  std::string stem = base.substr(0, base.size() - ext.size());
  std::string name = base;
  for (int k = 2; used.contains(key(name)); ++k) {
    std::string suffix = platform::Format(" %d", k) + ext;
    name = std::string(trimDots(cutBytes(stem, kMaxComponent - suffix.size()))) + suffix;
  }
  used.insert(key(name));
  return name;
}

// A path written as a Markdown link destination: the characters that would end or break one
// (space, brackets, quotes, percent) percent-encoded, the rest as it is.
std::string linkPath(std::string_view path) {
  constexpr std::string_view kEncode = " ()<>[]%#?\"'\\^`{|}";
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || kEncode.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Replaces every /api/files/<id> in text whose ID names has with prefix + its name, prefix
// being the path from the page's folder to the attachments' folder.
void relinkFiles(std::string& text, const std::unordered_map<std::string, std::string>& names,
                 std::string_view prefix) {
  constexpr std::string_view kURL = "/api/files/";
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(kURL); at != std::string::npos; at = text.find(kURL, at + 1)) {
    auto it = names.find(text.substr(at + kURL.size(), 24));
    if (it == names.end()) continue;
    out.append(text, from, at - from);
    out += linkPath(std::string(prefix) + it->second);
    from = at + kURL.size() + 24;
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

// The k-th name made from base (k from 2): "base k", base cut so that the whole stays within
// kMaxName bytes.
std::string numbered(std::string_view base, int k) {
  std::string suffix = platform::Format(" %d", k);
  return std::string(trimDots(cutBytes(base, kMaxName - suffix.size()))) + suffix;
}

// Times in the exported front matter: UTC to the second.
std::string exportTime(platform::Time t) { return platform::FormatUTC(t, "%Y-%m-%dT%H:%M:%SZ"); }

// The page's own properties (the front matter its body starts with, closed by "---") when
// Tarn's keys can join them in one block: none of those keys is among them. Nothing otherwise.
std::optional<std::string_view> ownProperties(std::string_view body) {
  size_t end = frontMatterEnd(body);
  if (end == 0) return std::nullopt;
  std::string_view block = body.substr(0, end);
  if (!block.ends_with("\n---\n") && !block.ends_with("\n---")) return std::nullopt;
  // Between "---\n" and the line feed before the closing "---" (which may be the same one).
  std::string_view yaml = block.substr(4, block.rfind("\n---") + 1 - 4);
  for (size_t start = 0; start < yaml.size();) {
    size_t nl = yaml.find('\n', start);
    std::string_view line = yaml.substr(start, nl == std::string_view::npos ? nl : nl - start);
    for (std::string_view key : {"title:", "created:", "updated:", "pinned:", "parent:"}) {
      if (line.starts_with(key)) return std::nullopt;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return yaml;
}

// The bytes of a page's exported file, whose name in the archive is name (its parent's is
// parent, empty for none or where folders say it): a short front matter and the body. The title is
// written when the name does not say it exactly (an untitled page, a title with characters a name
// cannot hold, a numbered name), and the parent as a link to its file, so that the archive keeps
// both. A page's own properties share the one front matter block (Obsidian reads only the first).
std::string exportFormat(const Note& n, std::string_view name, std::string_view parent) {
  std::string out =
      "---\ncreated: " + exportTime(n.Created) + "\nupdated: " + exportTime(n.Updated) + "\n";
  if (n.Pinned) out += "pinned: true\n";
  if (std::string_view base = name.substr(name.rfind('/') + 1); base != n.Title) {
    out += "title: ";
    platform::AppendJsonString(out, n.Title);
    out += '\n';
  }
  if (!parent.empty()) {
    out += "parent: ";
    platform::AppendJsonString(out, "[[" + std::string(parent) + "]]");
    out += '\n';
  }
  if (std::optional<std::string_view> own = ownProperties(n.Body)) {
    out += *own;
    out += "---\n";
    out += std::string_view(n.Body).substr(frontMatterEnd(n.Body));
  } else {
    out += "---\n\n";
    out += n.Body;
  }
  out += '\n';
  return out;
}

// Where libarchive's output goes, and the sink's own error when it refuses the bytes.
// Once the sink has failed, nothing more reaches it, yet the callback still takes every byte:
// a refused write would leave libarchive's entry half made, and freeing it then skips the
// step that releases the compressor's state. So the archive is always finished and closed
// normally, into nowhere.
struct Stream {
  const Sink* out;
  Error err;
};

la_ssize_t writeBlock(struct archive*, void* ctx, const void* buf, size_t n) {
  auto* s = static_cast<Stream*>(ctx);
  if (!s->err) s->err = (*s->out)(std::string_view(static_cast<const char*>(buf), n));
  return static_cast<la_ssize_t>(n);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;
using EntryPtr = std::unique_ptr<struct archive_entry, EntryFree>;

// The error behind a failed libarchive call: the sink's if it refused, else libarchive's.
Error failure(struct archive* a, const Stream& s) {
  if (s.err) return s.err;
  const char* msg = archive_error_string(a);
  return platform::Errorf("writing the export archive: %s", msg ? msg : "unknown error");
}

// What the archive needs of one page, copied so that the archive can be made and streamed
// without holding the notebook's lock: a slow reader then holds up no save.
struct Exported {
  std::string name;  // the file name, without "tarn/" and ".md"
  std::string body;  // the whole file
  platform::Time updated{};
  std::vector<std::string> files;  // the attachments it refers to
};

// An attachment the archive carries, under tarn/files/<name>.
struct ExportedFile {
  FileMeta meta;
  std::string name;
};

}  // namespace

Error Store::WriteZip(const Sink& out, Layout layout) const {
  const bool vault = layout == Layout::Vault;
  std::vector<Exported> pages;
  {
    std::shared_lock lock(mu_);
    // Names are unique without regard to case or to composed and decomposed accents, since
    // the archive may be unpacked on a file system that ignores them (macOS ignores both);
    // by_ is ordered by ID, which is the archive's order. A page's front matter names its
    // parent's file, so every name is made first. In a vault the file names stay unique
    // across folders too, so that [[Title]] reaches one file wherever it lies, and the
    // folders of days and attachments are no page's.
    std::unordered_map<std::string_view, std::string> names;
    std::unordered_set<std::string> used;
    auto key = [](const std::string& name) { return platform::ToLower(platform::NFC(name)); };
    if (vault) used.insert({"journal", "attachments"});
    for (const auto& [id, n] : by_) {
      if (n.Trashed) continue;
      std::string base = fileName(n);
      std::string name = base;
      for (int k = 2; used.contains(key(name)); ++k) name = numbered(base, k);
      used.insert(key(name));
      names.emplace(id, std::move(name));
    }
    // In a vault a page lies in the folder its parent's file names, and a page with subpages
    // is Name/Name.md with them beside it; a day stays in Journal/ and its subpages at the
    // top, nested by parent: as in the flat layout.
    std::unordered_map<std::string_view, std::string> paths;
    if (vault) {
      std::unordered_set<std::string_view> parents;
      for (const auto& [id, n] : by_) {
        if (!n.Trashed && names.contains(n.Parent)) parents.insert(n.Parent);
      }
      std::function<const std::string&(const std::string&)> pathOf =
          [&](const std::string& id) -> const std::string& {
        if (auto it = paths.find(id); it != paths.end()) return it->second;
        const Note& n = by_.at(id);
        std::string path = names.at(id);
        if (n.Daily.empty()) {
          if (parents.contains(id)) path += "/" + path;
          auto up = by_.find(n.Parent);
          if (names.contains(n.Parent) && up->second.Daily.empty()) {
            // Set first, so that a loop of parents ends at the top.
            paths.emplace(id, path);
            const std::string& above = pathOf(n.Parent);
            path = above.substr(0, above.rfind('/') + 1) + path;
            paths.erase(id);
          }
        }
        return paths.emplace(id, std::move(path)).first->second;
      };
      for (const auto& [id, n] : by_) {
        if (!n.Trashed) pathOf(id);
      }
    }
    for (const auto& [id, n] : by_) {
      if (n.Trashed) continue;
      const std::string& name = vault ? paths.at(id) : names.at(id);
      auto parent = names.find(n.Parent);
      std::string_view parentName = parent == names.end() ? "" : std::string_view(parent->second);
      // Folders say a vault page's parent, except a day's.
      if (vault && parent != names.end() && by_.at(n.Parent).Daily.empty()) parentName = "";
      Exported e{name, exportFormat(n, name, parentName), n.Updated, {}};
      EachFileRef(n.Body, [&](std::string_view file) { e.files.emplace_back(file); });
      pages.push_back(std::move(e));
    }
  }

  // The attachments the pages refer to, each checked whole before the pages point at it: one
  // that is damaged or gone keeps its /api/files/ link and stays out of the archive.
  std::vector<ExportedFile> files;
  {
    std::unordered_map<std::string, std::string> fileNames;
    std::unordered_set<std::string> used;
    auto key = [](const std::string& name) { return platform::ToLower(platform::NFC(name)); };
    std::vector<std::string> wanted;
    for (const Exported& p : pages) wanted.insert(wanted.end(), p.files.begin(), p.files.end());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (const std::string& id : wanted) {
      platform::Result<StoredFile> f = OpenFile(id);
      if (!f) continue;
      Error bad =
          f->Read(0, static_cast<uint64_t>(f->meta.Size), [](std::string_view) { return Error(); });
      if (bad) {
        platform::Logf("export: file %s left out: %s", id, bad.message());
        continue;
      }
      files.push_back(ExportedFile{std::move(f->meta), ""});
    }
    // The earlier upload keeps the plain name when two share one.
    std::sort(files.begin(), files.end(), [](const ExportedFile& x, const ExportedFile& y) {
      return std::tie(x.meta.Created, x.meta.Stored, x.meta.ID) <
             std::tie(y.meta.Created, y.meta.Stored, y.meta.ID);
    });
    for (ExportedFile& f : files) {
      f.name = attachmentName(f.meta.Name, used, key);
      fileNames.emplace(f.meta.ID, f.name);
    }
    for (Exported& p : pages) {
      if (p.files.empty()) continue;
      // Links to attachments are relative to the page's folder.
      std::string prefix;
      for (char c : p.name) {
        if (c == '/') prefix += "../";
      }
      relinkFiles(p.body, fileNames, prefix + (vault ? "Attachments/" : "files/"));
    }
  }

  Stream stream{&out, Error()};
  ArchivePtr a(archive_write_new());
  if (!a) return Error::New("writing the export archive: out of memory");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_option(a.get(), "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), kBlock) != ARCHIVE_OK ||
      // ZIP readers find the central directory from the end: no padding after it.
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &stream, nullptr, writeBlock, nullptr, nullptr) != ARCHIVE_OK) {
    return failure(a.get(), stream);
  }

  Error err;
  for (Exported& p : pages) {
    if (stream.err) break;  // the reader is gone: finish the archive without the rest
    const std::string& name = p.name;

    EntryPtr e(archive_entry_new());
    if (!e) {
      err = Error::New("writing the export archive: out of memory");
      break;
    }
    archive_entry_set_pathname_utf8(e.get(), ("tarn/" + name + ".md").c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(p.body.size()));
    auto secs = std::chrono::floor<std::chrono::seconds>(p.updated);
    archive_entry_set_mtime(e.get(), static_cast<time_t>(secs.time_since_epoch().count()),
                            static_cast<long>((p.updated - secs).count()));
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) {
      err = failure(a.get(), stream);
      break;
    }
    la_ssize_t wrote = archive_write_data(a.get(), p.body.data(), p.body.size());
    if (wrote < 0 || static_cast<size_t>(wrote) != p.body.size()) {
      err = failure(a.get(), stream);
      break;
    }
    // The copy is done with as soon as it is in the archive.
    std::string().swap(p.body);
  }
  for (const ExportedFile& f : files) {
    if (err || stream.err) break;
    platform::Result<StoredFile> stored = OpenFile(f.meta.ID);
    if (!stored) {
      err = stored.error();
      break;
    }
    EntryPtr e(archive_entry_new());
    if (!e) {
      err = Error::New("writing the export archive: out of memory");
      break;
    }
    archive_entry_set_pathname_utf8(
        e.get(), ((vault ? "tarn/Attachments/" : "tarn/files/") + f.name).c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(f.meta.Size));
    archive_entry_set_mtime(e.get(), static_cast<time_t>(platform::UnixSeconds(f.meta.Created)), 0);
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) {
      err = failure(a.get(), stream);
      break;
    }
    // The content goes in as it is opened, a chunk at a time.
    err = stored->Read(0, static_cast<uint64_t>(f.meta.Size), [&](std::string_view piece) {
      la_ssize_t wrote = archive_write_data(a.get(), piece.data(), piece.size());
      if (wrote < 0 || static_cast<size_t>(wrote) != piece.size()) return failure(a.get(), stream);
      return Error();
    });
  }
  // Closing finishes the last entry and releases the compressor on every path, also after a
  // failure; a's deleter then frees what is left.
  if (archive_write_close(a.get()) != ARCHIVE_OK && !err) err = failure(a.get(), stream);
  if (stream.err) return stream.err;
  return err;
}

}  // namespace tarn::store
