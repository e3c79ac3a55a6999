// Pointing an imported note's links at what the plan made of their targets: wiki links and
// Markdown links to notes name the titles the pages get, links to other files of the archive
// become links to the stored attachments, and links to titles taken while the import ran follow
// the titles the pages got.
#include <re2/re2.h>

#include <boost/url/pct_string_view.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/importer/phases.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/store/text.h"

namespace tarn::importer::detail {

namespace {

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

}  // namespace

std::optional<size_t> Importer::find(std::string_view target) const {
  std::string k = key(platform::TrimSpace(target));
  if (hasExt(k, ".md")) k.resize(k.size() - 3);
  if (k.empty()) return std::nullopt;
  if (k.find('/') != std::string::npos) {
    if (auto i = p.pageAt.Path(k)) return i;
    if (auto i = p.pageAt.Suffix(k)) return i;
  } else if (auto i = p.pageAt.Base(k)) {
    return i;
  }
  auto t = p.byTitle.find(platform::ToLower(platform::TrimSpace(target)));
  return t == p.byTitle.end() ? std::nullopt : std::optional<size_t>(t->second);
}

std::optional<size_t> Importer::findParent(std::string_view ref) const {
  // A Tarn export names the parent's file, which other archives do too.
  if (auto i = p.pageAt.Path(key(ref))) return i;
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
  std::optional<size_t> i = p.pageAt.Path(key(withoutExt(*joined)));
  // A bare file name is Obsidian's "shortest path" form: the one note of that name anywhere.
  if (!i && path.find('/') == std::string_view::npos) i = p.pageAt.Base(key(withoutExt(path)));
  if (!i || p.items[*i].final.empty()) return std::nullopt;
  return p.items[*i].final + std::string(fragment);
}

std::optional<std::string> Importer::attach(const FileLink& l, std::string_view dir) const {
  if (p.files.empty()) return std::nullopt;
  auto file = [&](std::optional<size_t> i) -> const Attachment* {
    return i ? &p.files[*i] : nullptr;
  };
  const Attachment* f = nullptr;
  if (l.wiki) {
    // Obsidian's: a path, the end of one, or a file name.
    std::string k = key(platform::TrimSpace(l.target.substr(0, l.target.find('#'))));
    f = k.find('/') != std::string::npos
            ? file(p.fileAt.Path(k) ? p.fileAt.Path(k) : p.fileAt.Suffix(k))
            : file(p.fileAt.Base(k));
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
    if (auto joined = joinPath(dir, path)) f = file(p.fileAt.Path(key(*joined)));
    if (!f) {
      if (auto top = joinPath("", path)) f = file(p.fileAt.Path(key(*top)));
    }
    // A bare file name is Obsidian's "shortest path" form: the one file of that name anywhere.
    if (!f && path.find('/') == std::string_view::npos) f = file(p.fileAt.Base(key(path)));
  }
  if (!f || f->id.empty()) return std::nullopt;
  f->linked = true;
  std::string name(baseOf(f->path));
  bool picture = typeOf(name).starts_with("image/");
  // A wiki embed's text after '|' is a size in Obsidian, no caption: a picture keeps it
  // (![name|300](...)), other files show their name.
  static const re2::RE2 kSize("\\d{1,5}(?:x\\d{1,5})?");
  std::string shown =
      l.wiki && l.embed ? name : std::string(l.label.empty() && l.wiki ? name : l.label);
  if (l.wiki && l.embed && picture &&
      RE2::FullMatch(re2::StringPiece(l.label.data(), l.label.size()), kSize)) {
    shown += (l.escaped ? "\\|" : "|") + std::string(l.label);
  }
  return std::string(picture && l.embed ? "!" : "") + "[" + shown + "](/api/files/" + f->id + ")";
}

Error Importer::relinkRetitled(store::Store& st) {
  if (retitled_.empty()) return Error();
  std::set<std::string, std::less<>> hashed;  // titles holding '#', which heading links spare
  for (const Item& it : p.items) {
    if (it.final.find('#') != std::string::npos) hashed.insert(platform::ToLower(it.final));
  }
  for (size_t i = 0; i < p.items.size(); ++i) {
    // Only pages this import made: a journal day added to holds text that was there before, as
    // does a page an earlier import made.
    if (made_[i].empty() || p.items[i].append || !p.items[i].already.empty()) continue;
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

}  // namespace tarn::importer::detail
