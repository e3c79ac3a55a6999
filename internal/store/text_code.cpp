#include "internal/store/text_code.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

namespace tarn::store {

namespace {

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};
using Parser = std::unique_ptr<cmark_parser, ParserFree>;
using Node = std::unique_ptr<cmark_node, NodeFree>;
using Iter = std::unique_ptr<cmark_iter, IterFree>;

// The table extension, registered once: a table's cells are split at their bars before code
// spans are read, so a bar that is not escaped ends a cell even between backquotes.
cmark_syntax_extension* tableExtension() {
  static cmark_syntax_extension* table = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return cmark_find_syntax_extension("table");
  }();
  return table;
}

Node parse(std::string_view text) {
  Parser p(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (cmark_syntax_extension* table = tableExtension()) {
    cmark_parser_attach_syntax_extension(p.get(), table);
  }
  cmark_parser_feed(p.get(), text.data(), text.size());
  return Node(cmark_parser_finish(p.get()));
}

// Whether a line's leading white space reaches four columns, so that it may be indented code.
bool indented(std::string_view line) {
  int columns = 0;
  for (char c : line) {
    if (c == ' ') {
      ++columns;
    } else if (c == '\t') {
      return true;
    } else {
      break;
    }
    if (columns >= 4) return true;
  }
  return false;
}

// Whether text may hold code at all: code spans and fences need a backquote or "~~~", and
// indented code a line indented by four columns. Most pages hold none, and skip the parser.
bool mayHoldCode(std::string_view text) {
  if (text.find('`') != std::string_view::npos || text.find("~~~") != std::string_view::npos) {
    return true;
  }
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (indented(text.substr(start, nl == std::string_view::npos ? nl : nl - start))) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Gives the start of the first blank line after the line that holds text[at], or the size of
// text.
size_t blankAfter(std::string_view text, size_t at) {
  for (size_t nl = text.find('\n', at); nl != std::string_view::npos;) {
    size_t next = text.find('\n', nl + 1);
    if (blank(text.substr(nl + 1, next == std::string_view::npos ? next : next - nl - 1))) {
      return nl + 1;
    }
    nl = next;
  }
  return text.size();
}

size_t backslashesBefore(std::string_view s, size_t i, size_t from) {
  size_t n = 0;
  while (i > from + n && s[i - 1 - n] == '\\') ++n;
  return n;
}

// Adds the code spans of s[from, to) to out, as CommonMark reads them: a run of n backquotes
// not escaped opens a span that the next run of exactly n closes (backslashes inside are
// literal); a run with no such closer is text. Each run length keeps a cursor into its runs,
// so a text of many unclosed runs is read in one pass.
void spansIn(std::string_view s, size_t from, size_t to, std::vector<Span>& out) {
  struct Run {
    size_t at, len;
  };
  std::vector<Run> runs;
  std::unordered_map<size_t, std::vector<size_t>> byLength;  // run indexes, by length
  for (size_t i = s.find('`', from); i < to; i = s.find('`', i)) {
    size_t j = i;
    while (j < to && s[j] == '`') ++j;
    byLength[j - i].push_back(runs.size());
    runs.push_back({i, j - i});
    i = j;
  }
  std::unordered_map<size_t, size_t> cursor;  // per length, the first run not yet passed
  size_t pos = from;                          // the end of the last span
  for (size_t r = 0; r < runs.size(); ++r) {
    Run open = runs[r];
    if (open.at < pos) continue;
    if (backslashesBefore(s, open.at, pos) % 2 == 1) {
      ++open.at;
      --open.len;
      if (open.len == 0) continue;
    }
    auto found = byLength.find(open.len);
    if (found == byLength.end()) continue;
    const std::vector<size_t>& same = found->second;
    size_t& c = cursor[open.len];
    while (c < same.size() && same[c] <= r) ++c;
    if (c == same.size()) continue;
    const Run& close = runs[same[c]];
    out.push_back({open.at, close.at + close.len});
    pos = close.at + close.len;
    r = same[c];
  }
}

// Adds the code spans of each cell of the table row s[from, to): cells end at bars that are
// not escaped.
void rowSpans(std::string_view s, size_t from, size_t to, std::vector<Span>& out) {
  size_t cell = from;
  for (size_t i = from; i < to; ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '|') {
      spansIn(s, cell, i, out);
      cell = i + 1;
    }
  }
  spansIn(s, cell, to, out);
}

}  // namespace

size_t frontMatterEnd(std::string_view body) {
  auto fence = [](std::string_view line, bool closing) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    return line == "---" || (closing && line == "...");
  };
  size_t nl = body.find('\n');
  if (nl == std::string_view::npos || !fence(body.substr(0, nl), false)) return 0;
  for (size_t start = nl + 1; start < body.size();) {
    size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? end : end - start);
    if (fence(line, true)) return end == std::string_view::npos ? body.size() : end + 1;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}

std::vector<Span> codeSpans(std::string_view body, size_t until) {
  std::vector<Span> out;
  size_t head = frontMatterEnd(body);
  if (head > 0) out.push_back({0, head});
  if (until != std::string_view::npos && until < head) return out;
  std::string_view text = body.substr(head);
  if (until != std::string_view::npos) text = text.substr(0, blankAfter(text, until - head));
  if (!mayHoldCode(text)) return out;

  // cmark gives each block its lines (1-based); the byte offsets of the lines map them back.
  std::vector<size_t> lines{head};
  for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    lines.push_back(head + i + 1);
  }
  auto lineStart = [&](int n) {
    return n < 1 ? head : lines[std::min(static_cast<size_t>(n - 1), lines.size() - 1)];
  };
  auto lineEnd = [&](int n) {
    return n < 1 || static_cast<size_t>(n) >= lines.size() ? body.size()
                                                           : lines[static_cast<size_t>(n)] - 1;
  };

  Node doc = parse(text);
  Iter it(cmark_iter_new(doc.get()));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it.get());
    size_t from = lineStart(cmark_node_get_start_line(n));
    size_t to = lineEnd(cmark_node_get_end_line(n));
    cmark_node_type type = cmark_node_get_type(n);
    bool leaf = true;
    if (type == CMARK_NODE_CODE_BLOCK) {
      out.push_back({from, std::max(from, to)});
    } else if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING) {
      spansIn(body, from, to, out);
    } else if (type == CMARK_NODE_HTML_BLOCK) {
      // Raw HTML is shown as text: its code spans are code as in the paragraphs its blank
      // lines part.
      for (size_t at = from; at < to;) {
        size_t end = std::min(blankAfter(body, at), to);
        spansIn(body, at, end, out);
        at = end + 1;
      }
    } else if (std::string_view name = cmark_node_get_type_string(n);
               name == "table_row" || name == "table_header") {
      rowSpans(body, from, to, out);
    } else {
      leaf = false;
    }
    // A leaf holds no blocks: its inlines need not be walked.
    if (leaf) cmark_iter_reset(it.get(), n, CMARK_EVENT_EXIT);
  }
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  return out;
}

}  // namespace tarn::store
