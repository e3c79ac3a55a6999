#include "internal/store/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>

#include "internal/platform/unicode.h"
#include "internal/store/text_code.h"
#include "internal/store/text_props.h"

namespace tarn::store {

using platform::AppendRune;
using platform::DecodeRune;
using platform::TrimSpace;

namespace {

// Every pattern but the tag pattern names only ASCII characters, so it is compiled to work on
// bytes: a byte that is not valid UTF-8 then counts as an ordinary character of the text (it
// may sit inside a link target or a code span) instead of stopping the match.
RE2::Options bytes() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

RE2::Options utf8() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2 id{"^[a-z0-9][a-z0-9-]{0,63}$", bytes()};
  RE2 date{"^\\d{4}-\\d{2}-\\d{2}$", bytes()};
  RE2 linePrefix{"^(?:#{1,6}\\s+|>\\s*|[-*+]\\s+(?:\\[[ xX]\\]\\s+)?|\\d+[.)]\\s+)+", bytes()};
  RE2 tag{"(?:^|[\\s(])#([\\p{L}\\p{N}_][\\p{L}\\p{N}_/-]*)", utf8()};
  RE2 wikiLink{"\\[\\[([^\\[\\]|\n]+?)(?:\\|[^\\[\\]\n]*)?\\]\\]", bytes()};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Calls f with each line of s (split at line feeds; n line feeds give n+1 lines).
template <class F>
void eachLine(std::string_view s, F f) {
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      f(s.substr(start));
      return;
    }
    f(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Calls f with the whole match and group 1 of every non-overlapping match of re in text, left
// to right, until f returns false. Every match contains the byte key, `lead` bytes after its
// start when that much text lies between the previous match and the key, else at its start.
// Trying the pattern anchored only there, in order, finds exactly the matches that an
// unanchored scan would, without running the search from every byte. The whole text stays the
// context of each attempt, so ^ matches only at its very start. A key after an odd number of
// backslashes is escaped: no match starts at it.
template <class F>
void eachMatch(const RE2& re, std::string_view text, char key, size_t lead, F f) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m[2];
  size_t from = 0;  // the end of the previous match
  for (size_t k = text.find(key); k != std::string_view::npos;) {
    size_t slashes = 0;
    while (k > from + slashes && text[k - 1 - slashes] == '\\') ++slashes;
    size_t start = k >= from + lead ? k - lead : k;
    if (slashes % 2 == 0 && re.Match(in, start, text.size(), RE2::ANCHOR_START, m, 2)) {
      if (!f(std::string_view(m[0].data(), m[0].size()),
             std::string_view(m[1].data(), m[1].size()))) {
        return;
      }
      from = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
      k = text.find(key, from);
    } else {
      k = text.find(key, k + 1);
    }
  }
}

// Calls f(whole, target) with each [[link]] of a text outside code, until f returns false. A
// bar escaped as in a table cell, [[Page\\|label]], still starts the label: the backslash is
// no part of the target.
template <class F>
void eachLink(std::string_view text, F f) {
  eachMatch(patterns().wikiLink, text, '[', 0, [&](std::string_view whole, std::string_view g) {
    if (g.ends_with('\\') && whole.size() > g.size() + 4) g.remove_suffix(1);
    return f(whole, g);
  });
}

// Collects distinct values in the order they are first seen, up to kMaxKept of them.
class Distinct {
 public:
  // Adds v unless it is already there; returns false once the list is full.
  bool add(std::string v) {
    if (seen_.insert(v).second) list_.push_back(std::move(v));
    return list_.size() < kMaxKept;
  }
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> list_;
};

// Appends link to out, pointing to newTitle when it links to oldLower: [[old]] and
// [[old#Heading]], keeping the heading and the shown text. A target that is itself a page's
// title (in taken, lower-case) links to that page and stays.
void rewriteLink(std::string_view whole, std::string_view target, std::string_view oldLower,
                 std::string_view newTitle, const std::set<std::string, std::less<>>& taken,
                 std::string& out) {
  std::string lower = platform::ToLower(TrimSpace(target));
  std::string_view page = linkPage(target);
  bool renamed = lower == oldLower;
  bool heading = !renamed && page.size() < target.size() && !taken.contains(lower) &&
                 platform::ToLower(TrimSpace(page)) == oldLower;
  if (!renamed && !heading) {
    out.append(whole);
    return;
  }
  out += "[[";
  out += newTitle;
  if (heading) out.append(target.substr(page.size()));
  // The shown text after the bar (and the backslash of an escaped bar) stays as written.
  out.append(whole.substr(2 + target.size(), whole.size() - 4 - target.size()));
  out += "]]";
}

}  // namespace

const re2::RE2& datePattern() { return patterns().date; }
const re2::RE2& wikiLinkPattern() { return patterns().wikiLink; }

bool ValidID(std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), patterns().id);
}

namespace {
constexpr std::string_view kDailyPrefix = "daily-";
}  // namespace

std::string DailyID(std::string_view day) { return std::string(kDailyPrefix) + std::string(day); }

bool IsDailyID(std::string_view id) { return id.starts_with(kDailyPrefix); }

std::string CleanTitle(std::string_view title) {
  std::string kept;
  kept.reserve(title.size());
  for (size_t i = 0; i < title.size();) {
    platform::Rune r = DecodeRune(title, i);
    i += r.len;
    if (r.r == '[' || r.r == ']' || r.r == '|') continue;
    if (r.r <= 0x1F || (r.r >= 0x7F && r.r <= 0x9F)) r.r = ' ';
    AppendRune(kept, r.r);
  }
  std::string out;
  out.reserve(kept.size());
  for (std::string_view word : platform::Fields(kept)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  // A title of only characters that draw nothing (U+200B and the like) would show as a blank
  // line: it is no title, as a file's name of them is refused.
  if (platform::ShownName(out).empty()) return "";
  if (platform::CountRunes(out) > kMaxTitle) {
    return std::string(TrimSpace(platform::CutRunes(out, kMaxTitle)));
  }
  return out;
}

std::string nameOf(std::string_view title, std::string_view body) {
  if (!title.empty()) return std::string(title);
  // A page's properties are no line of its text.
  body.remove_prefix(frontMatterEnd(body));
  const RE2& prefix = patterns().linePrefix;
  std::string_view first;
  bool found = false;
  eachLine(body, [&](std::string_view line) {
    if (found) return;
    std::string_view t = TrimSpace(line);
    re2::StringPiece in(t.data(), t.size());
    re2::StringPiece m;
    if (!t.empty() && prefix.Match(in, 0, t.size(), RE2::ANCHOR_START, &m, 1)) {
      t.remove_prefix(m.size());
    }
    t = TrimSpace(t);
    if (t.empty() || t.starts_with("```")) return;
    first = t;
    found = true;
  });
  if (!found) return "Untitled";
  std::string name;
  name.reserve(first.size());
  for (size_t i = 0; i < first.size();) {
    std::string_view rest = first.substr(i);
    if (rest.starts_with("[[") || rest.starts_with("]]") || rest.starts_with("**")) {
      i += 2;
    } else if (rest[0] == '`') {
      i += 1;
    } else {
      name += rest[0];
      i += 1;
    }
  }
  // A line made only of markers that are removed here ("**", a lone backquote) would leave
  // a blank name, and a name is never empty.
  if (TrimSpace(name).empty()) return "Untitled";
  if (platform::CountRunes(name) > 60) {
    return std::string(TrimSpace(platform::CutRunes(name, 60))) + "...";
  }
  return name;
}

namespace {

bool spaceAt(std::string_view t, size_t i) {
  return i >= t.size() || t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n';
}

bool wordAt(std::string_view t, size_t i) {
  if (i >= t.size()) return false;
  auto c = static_cast<unsigned char>(t[i]);
  return std::isalnum(c) != 0 || c == '_' || c >= 0x80;
}

// The end of the bracket that closes at or after from, with none of stop before it; npos when
// there is none.
size_t closing(std::string_view t, size_t from, std::string_view stop, char close) {
  for (size_t i = from; i < t.size(); ++i) {
    if (t[i] == close) return i;
    if (stop.find(t[i]) != std::string_view::npos) return std::string_view::npos;
  }
  return std::string_view::npos;
}

}  // namespace

std::string plainLine(std::string_view line) {
  std::string_view t = TrimSpace(line);
  re2::StringPiece in(t.data(), t.size());
  re2::StringPiece m;
  if (!t.empty() && patterns().linePrefix.Match(in, 0, t.size(), RE2::ANCHOR_START, &m, 1)) {
    t = TrimSpace(t.substr(m.size()));
  }
  std::string out;
  out.reserve(t.size());
  // A code span shows its text as written, marks and all, without its backquotes.
  std::vector<Span> code =
      t.find('`') == std::string_view::npos ? std::vector<Span>() : codeSpans(t);
  auto span = code.begin();
  for (size_t i = 0; i < t.size();) {
    std::string_view rest = t.substr(i);
    char c = t[i];
    while (span != code.end() && span->end <= i) ++span;
    if (span != code.end() && span->begin == i && c == '`' && t[span->end - 1] == '`') {
      std::string_view inner = t.substr(span->begin, span->end - span->begin);
      size_t run = inner.find_first_not_of('`');
      if (run != std::string_view::npos && inner.size() >= 2 * run) {
        inner = inner.substr(run, inner.size() - 2 * run);
        // CommonMark drops one space on each side of a span's text when both are there.
        if (inner.size() >= 2 && inner.front() == ' ' && inner.back() == ' ' &&
            inner.find_first_not_of(' ') != std::string_view::npos) {
          inner = inner.substr(1, inner.size() - 2);
        }
        out += inner;
        i = span->end;
        continue;
      }
    }
    if (rest.starts_with("[[")) {
      // A page link shows its label, or its target ("Page › Heading" for one with a heading).
      size_t e = closing(t, i + 2, "[]|\n", '|');
      size_t end = closing(t, i + 2, "[\n", ']');
      if (end != std::string_view::npos && end + 1 < t.size() && t[end + 1] == ']' && end > i + 2 &&
          (e == std::string_view::npos || e < end)) {
        std::string_view target = t.substr(i + 2, (e == std::string_view::npos ? end : e) - i - 2);
        std::string_view label =
            e == std::string_view::npos ? std::string_view() : t.substr(e + 1, end - e - 1);
        if (!label.empty()) {
          out += label;
        } else {
          target = TrimSpace(target);
          size_t hash = target.find('#');
          std::string_view page = TrimSpace(target.substr(0, hash));
          if (hash == std::string_view::npos) {
            out += target;
          } else {
            if (!page.empty()) out.append(page).append(" \u203a ");
            out += TrimSpace(target.substr(hash + 1));
          }
        }
        i = end + 2;
        continue;
      }
    }
    if (rest.starts_with("[^")) {
      // A footnote mark is a number on screen; the line reads without it.
      size_t end = closing(t, i + 2, "[ \t\n", ']');
      if (end != std::string_view::npos && end > i + 2) {
        i = end + 1;
        continue;
      }
    }
    if (c == '[' || rest.starts_with("![")) {
      // A link or an image shows its label or its description: [label](address).
      size_t from = i + (c == '!' ? 2 : 1);
      size_t end = closing(t, from, "\n", ']');
      size_t close = end == std::string_view::npos || end + 1 >= t.size() || t[end + 1] != '('
                         ? std::string_view::npos
                         : closing(t, end + 2, " \t\n", ')');
      std::string_view url =
          close == std::string_view::npos ? std::string_view() : t.substr(end + 2, close - end - 2);
      // Only addresses that render as links or images: the web's, and images of this site.
      bool shown = url.starts_with("https://") || url.starts_with("http://") ||
                   (c == '!' && (url.starts_with("/") || url.starts_with("data:image/")));
      if (shown) {
        out += t.substr(from, end - from);
        i = close + 1;
        continue;
      }
    }
    if (c == '`') {
      ++i;
      continue;
    }
    if ((c == '*' || c == '~' || c == '=') && i + 1 < t.size() && t[i + 1] == c &&
        !(spaceAt(t, i + 2) && (i == 0 || spaceAt(t, i - 1)))) {
      // A doubled mark opens or closes bold, strikethrough or highlight; "a == b" stays.
      i += 2;
      continue;
    }
    if (c == '*') {
      // A single star next to a word opens or closes italic text; "2 * 3" and "a*b" stay.
      bool opens = !spaceAt(t, i + 1) && !(i > 0 && wordAt(t, i - 1));
      bool closes = i > 0 && !spaceAt(t, i - 1) && !wordAt(t, i + 1);
      if (opens || closes) {
        ++i;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

size_t lastMark(std::string_view body) {
  size_t hash = body.rfind('#'), link = body.rfind("[[");
  if (hash == std::string_view::npos) return link;
  return link == std::string_view::npos ? hash : std::max(hash, link);
}

std::string withoutCode(std::string_view body, size_t until) {
  std::vector<Span> code = codeSpans(body, until);
  if (code.empty()) return std::string(body);
  std::string out;
  out.reserve(body.size());
  eachTextPart(body, code, [&](std::string_view part, size_t at) {
    if (at > 0) out += '\n';
    out.append(part);
  });
  if (!code.empty() && code.back().end == body.size()) out += '\n';
  return out;
}

bool isNumber(std::string_view tag) {
  return std::all_of(tag.begin(), tag.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> Tags(std::string_view body) {
  std::optional<Properties> own = ReadProperties(body);
  std::vector<std::string> text;
  if (body.find('#') != std::string_view::npos) text = tagsIn(withoutCode(body, lastMark(body)));
  return own ? joinTags(std::move(own->tags), std::move(text)) : text;
}

std::vector<std::string> joinTags(std::vector<std::string> own, std::vector<std::string> text) {
  if (own.empty()) return text;
  Distinct tags;
  for (std::vector<std::string>* list : {&own, &text}) {
    for (std::string& t : *list) {
      if (!tags.add(std::move(t))) return tags.take();
    }
  }
  return tags.take();
}

std::vector<std::string> tagsIn(std::string_view text) {
  Distinct tags;
  eachMatch(patterns().tag, text, '#', 1, [&](std::string_view, std::string_view g) {
    while (!g.empty() && (g.back() == '/' || g.back() == '-')) g.remove_suffix(1);
    if (g.empty()) return true;
    std::string tag = platform::ToLower(g);
    if (tag.size() > 40 || isNumber(tag)) return true;
    return tags.add(std::move(tag));
  });
  return tags.take();
}

std::vector<std::string> Links(std::string_view body) {
  if (body.find("[[") == std::string_view::npos) return {};
  std::optional<Properties> own = ReadProperties(body);
  return pageLinks(own ? own->links : std::vector<std::string>(),
                   withoutCode(body, lastMark(body)));
}

std::vector<std::string> pageLinks(const std::vector<std::string>& own, std::string_view codeFree) {
  if (own.empty()) return linksIn(codeFree);
  std::string text;
  for (const std::string& l : own) text.append(l).append("\n");
  text.append(codeFree);
  return linksIn(text);
}

std::string_view linkPage(std::string_view target) { return target.substr(0, target.find('#')); }

std::vector<std::string> linksIn(std::string_view text) {
  Distinct links;
  auto add = [&](std::string_view g) {
    std::string target = platform::ToLower(TrimSpace(g));
    return target.empty() || links.add(std::move(target));
  };
  eachLink(text, [&](std::string_view, std::string_view g) {
    // The target as written keeps the links to a page whose title holds a '#'.
    if (!add(g)) return false;
    std::string_view page = linkPage(g);
    return page.size() == g.size() || add(page);
  });
  return links.take();
}

std::string RewriteLinks(std::string_view body, std::string_view oldLower,
                         std::string_view newTitle,
                         const std::set<std::string, std::less<>>& taken) {
  std::string out;
  out.reserve(body.size() + 64);
  size_t kept = 0;  // the end of what out holds of body
  // In the properties, a value that is a link as a whole is one (see Properties::links).
  if (std::optional<Properties> own = ReadProperties(body)) {
    for (const Span& s : own->linkSpans) {
      std::string_view v = body.substr(s.begin, s.end - s.begin);
      eachLink(v, [&](std::string_view whole, std::string_view target) {
        if (whole.size() != v.size()) return false;
        out.append(body.substr(kept, s.begin - kept));
        rewriteLink(whole, target, oldLower, newTitle, taken, out);
        kept = s.end;
        return false;
      });
    }
  }
  // Links are read in the same parts of the text as Links reads them: code stays as written.
  eachTextPart(body, codeSpans(body, body.rfind("[[")), [&](std::string_view part, size_t at) {
    eachLink(part, [&](std::string_view whole, std::string_view target) {
      size_t start = at + static_cast<size_t>(whole.data() - part.data());
      out.append(body.substr(kept, start - kept));
      rewriteLink(whole, target, oldLower, newTitle, taken, out);
      kept = start + whole.size();
      return true;
    });
  });
  out.append(body.substr(kept));
  return out;
}

}  // namespace tarn::store
