// Front matter and links of imported Markdown files.
#include "internal/importer/text.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <set>
#include <string>

#include "internal/platform/json.h"
#include "internal/platform/unicode.h"
#include "internal/store/text.h"
#include "internal/store/text_code.h"

namespace tarn::importer {

using platform::Fail;
using platform::Result;

namespace {

// One front matter key with the lines that continue it (list items, indented lines).
struct Field {
  std::string key;                 // lower case; empty for a line that is no key (a comment)
  std::string value;               // after the colon, trimmed
  std::vector<std::string> items;  // "- item" lines below it, trimmed of the dash
  std::string text;                // every line of it, as written, each ending in a line feed
};

// Walks the front matter line by line and hangs continuing lines on the field above them. The
// lines "aliases:", "  - Garden" and "title: Beds" become two fields: aliases with the item Garden
// and both of its lines in text, then title. No line is dropped, so joining every text gives back
// the whole front matter.
std::vector<Field> fields(std::string_view front) {
  std::vector<Field> out;
  size_t start = 0;
  while (start < front.size()) {
    size_t nl = front.find('\n', start);
    if (nl == std::string_view::npos) nl = front.size();
    std::string_view line = front.substr(start, nl - start);
    start = nl + 1;
    // A dash in the first column continues too, since YAML lets list items stand unindented below
    // their key. An empty line does not: it becomes a field of its own without a key, which
    // ReadNote then keeps.
    bool continues = !line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '-');
    size_t colon = line.find(':');
    if (continues && !out.empty()) {
      std::string_view item = platform::TrimSpace(line);
      if (item.starts_with('-')) out.back().items.emplace_back(platform::TrimSpace(item.substr(1)));
      out.back().text.append(line).append("\n");
      continue;
    }
    // A continuing line reaches this point only when nothing stands above it, and it gets no key
    // even if it holds a colon.
    Field f;
    if (colon != std::string_view::npos && !continues) {
      f.key = platform::ASCIILower(platform::TrimSpace(line.substr(0, colon)));
      f.value = std::string(platform::TrimSpace(line.substr(colon + 1)));
    }
    // The last line has no line feed in front, but gets one here, so PageText can put the closing
    // dashes straight after the kept lines.
    f.text = std::string(line) + "\n";
    out.push_back(std::move(f));
  }
  return out;
}

// A YAML scalar's text: double quotes read as a JSON string (as Tarn writes them), single quotes
// with '' for a quote, anything else as it stands.
std::string unquote(std::string_view v) {
  // The length check keeps a lone quote from serving as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    auto parsed = platform::ParseJson(v);
    if (parsed && parsed->is_string()) return std::string(parsed->as_string());
    // Text that is no valid JSON string, such as one with an escape JSON does not know, still
    // loses its quotes but keeps its backslashes.
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    std::string out;
    std::string_view in = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < in.size(); ++i) {
      out += in[i];
      // Steps over the second quote of a pair, the first being copied already: It''s comes out as
      // It's.
      if (in[i] == '\'' && i + 1 < in.size() && in[i + 1] == '\'') ++i;
    }
    return out;
  }
  return std::string(v);
}

// The page a parent: field names: [[Name]], [[Name|label]] or Name, quoted or not.
std::string parentName(std::string_view v) {
  // The unquoted string needs a name of its own because t is a view into it.
  std::string s = unquote(v);
  std::string_view t = platform::TrimSpace(s);
  // Quotes come off before brackets, as in "[[Projects 2|P]]" with its quotes, which ends as
  // Projects 2. Text that passes both tests has at least four characters, so the subtraction
  // cannot wrap.
  if (t.starts_with("[[") && t.ends_with("]]")) t = t.substr(2, t.size() - 4);
  t = t.substr(0, t.find('|'));
  return std::string(platform::TrimSpace(t));
}

}  // namespace

std::optional<platform::Time> ReadTime(std::string_view s) {
  std::string v = unquote(platform::TrimSpace(s));
  if (auto t = platform::ParseRFC3339(v)) return *t;
  // A plain date becomes midnight UTC.
  if (platform::ValidDate(v)) {
    if (auto t = platform::ParseRFC3339(v + "T00:00:00Z")) return *t;
  }
  // 2024-05-01 09:30 or 2024-05-01T09:30:00, without a zone: read as UTC.
  if (v.size() >= 16 && (v[10] == ' ' || v[10] == 'T')) {
    // The length was checked first, so index 10 exists. "2024-05-01 09:30" has 16 characters and
    // becomes 2024-05-01T09:30:00Z; a longer form has its seconds already and gets only the Z.
    v[10] = 'T';
    if (v.size() == 16) v += ":00";
    if (auto t = platform::ParseRFC3339(v + "Z")) return *t;
  }
  return std::nullopt;
}

Result<Note> ReadNote(std::string_view raw) {
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  if (!platform::IsValidUTF8(raw)) return Fail(platform::Error::New("it is not UTF-8 text"));
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  Note n;
  std::string_view all = text;
  std::string_view front;
  bool hasFront = false;
  if (all.starts_with("---\n")) {
    std::string_view rest = all.substr(4);
    // The closing line: "---" alone, right away (empty front matter) or after a line feed.
    size_t close = rest.starts_with("---\n") || rest == "---" ? 0 : rest.find("\n---\n");
    if (close == std::string_view::npos && rest.ends_with("\n---")) close = rest.size() - 4;
    if (close != std::string_view::npos) {
      hasFront = true;
      front = rest.substr(0, close);
      size_t after = close == 0 ? 4 : close + 5;
      n.rest = std::string(rest.substr(std::min(after, rest.size())));
    }
  }
  if (!hasFront) {
    n.rest = std::move(text);
    return n;
  }
  n.front = true;
  for (const Field& f : fields(front)) {
    bool scalar = f.items.empty() && f.text.find('\n') == f.text.size() - 1;
    bool took = false;
    if (f.key == "title" && scalar) {
      n.hasTitle = true;
      n.title = store::CleanTitle(unquote(f.value));
      took = true;
    } else if ((f.key == "created" || f.key == "updated") && scalar) {
      if (auto t = ReadTime(f.value)) {
        (f.key == "created" ? n.created : n.updated) = *t;
        took = true;
      }
    } else if (f.key == "pinned" && scalar) {
      std::string v = platform::ASCIILower(unquote(f.value));
      if (v == "true" || v == "false") {
        n.pinned = v == "true";
        took = true;
      }
    } else if (f.key == "parent" && scalar && !parentName(f.value).empty()) {
      n.parent = parentName(f.value);
      n.parentLine = f.text;
      took = true;
    }
    if (!took) n.kept += f.text;
  }
  return n;
}

std::string PageText(const Note& n, bool keepParent) {
  std::string kept = n.kept + (keepParent ? n.parentLine : "");
  if (!kept.empty()) return "---\n" + kept + "---\n" + n.rest;
  // The empty line that follows front matter goes with it.
  return n.front && n.rest.starts_with('\n') ? n.rest.substr(1) : n.rest;
}

namespace {

// Maps the links of a text outside code (see MapLinks) into out. No link spans a line feed.
void mapText(std::string_view t, const Relink& wiki, const Relink& file, const Attach& attach,
             std::string& out) {
  auto within = [&](size_t from, std::string_view what) {
    size_t at = t.find(what, from);
    return at == std::string_view::npos ||
                   t.substr(from, at - from).find('\n') != std::string_view::npos
               ? std::string_view::npos
               : at;
  };
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (t.substr(i).starts_with("[[")) {
      size_t j = within(i + 2, "]]");
      std::string_view inner = j == std::string_view::npos ? "" : t.substr(i + 2, j - i - 2);
      if (!inner.empty() && inner.find_first_of("[]") == std::string_view::npos) {
        size_t bar = inner.find('|');
        // A table cell escapes the bar, [[Page\\|label]]: the backslash belongs to neither side.
        size_t end =
            bar != std::string_view::npos && bar > 0 && inner[bar - 1] == '\\' ? bar - 1 : bar;
        std::string_view target = inner.substr(0, end);
        bool embed = i > 0 && t[i - 1] == '!';
        std::string_view label = bar == std::string_view::npos ? "" : inner.substr(bar + 1);
        if (auto r = attach ? attach({target, true, embed, label, end != bar}) : std::nullopt) {
          if (embed) out.pop_back();  // the replacement says whether it shows the file
          out.append(*r);
          i = j + 2;
          continue;
        }
        std::optional<std::string> to =
            platform::TrimSpace(target).empty() ? std::nullopt : wiki(target);
        out.append("[[").append(to ? *to : std::string(target));
        if (end != std::string_view::npos) out.append(inner.substr(end));
        out.append("]]");
        i = j + 2;
        continue;
      }
    }
    if (c == '[') {
      bool embed = i > 0 && t[i - 1] == '!';
      // [label](file.md), the label without brackets, the file up to the closing parenthesis
      // (in <angle brackets> when it holds spaces), a "title" after it dropped.
      size_t close = within(i + 1, "]");
      if (close != std::string_view::npos && close + 1 < t.size() && t[close + 1] == '(') {
        std::string_view label = t.substr(i + 1, close - i - 1);
        size_t end = within(close + 2, ")");
        if (end != std::string_view::npos && label.find('[') == std::string_view::npos) {
          std::string_view url = platform::TrimSpace(t.substr(close + 2, end - close - 2));
          if (url.starts_with('<') && url.find('>') != std::string_view::npos) {
            url = url.substr(1, url.find('>') - 1);
          } else {
            url = url.substr(0, url.find_first_of(" \t"));
          }
          if (auto r = url.empty() || !attach ? std::nullopt : attach({url, false, embed, label})) {
            if (embed) out.pop_back();
            out.append(*r);
            i = end + 1;
            continue;
          }
          if (auto to = url.empty() || embed ? std::nullopt : file(url)) {
            out.append("[[").append(*to);
            if (!label.empty() && label != *to) out.append("|").append(label);
            out.append("]]");
            i = end + 1;
            continue;
          }
        }
      }
    }
    out += c;
    ++i;
  }
}

}  // namespace

std::string MapLinks(std::string_view body, const Relink& wiki, const Relink& file,
                     const Attach& attach) {
  std::string out;
  out.reserve(body.size() + body.size() / 16);
  size_t kept = 0;  // the end of what out holds of body
  // Code is read as the page's text rules read it, and stays as written. The links in
  // properties (related: "[[Other]]") follow their pages as those in the text do.
  std::vector<store::Span> code = store::codeSpans(body);
  if (!code.empty() && code.front().begin == 0 && code.front().end == store::frontMatterEnd(body)) {
    code.erase(code.begin());
  }
  store::eachTextPart(body, code, [&](std::string_view part, size_t at) {
    out.append(body.substr(kept, at - kept));
    mapText(part, wiki, file, attach, out);
    kept = at + part.size();
  });
  out.append(body.substr(kept));
  return out;
}

}  // namespace tarn::importer
