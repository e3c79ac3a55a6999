// Where a page's text is code: the block structure is read with cmark-gfm, the CommonMark
// reference parser, so that a #tag or [[link]] in a fenced or indented code block, or in a
// code span of a paragraph, a heading or a table cell, is code as the renderer shows it. Pure
// functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tarn::store {

// A byte range [begin, end) of a text.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};

// Gives the end of the front matter at the very start of body (a "---" line, YAML, and a
// "---" or "..." line), after its closing line's line feed; 0 when there is none.
size_t frontMatterEnd(std::string_view body);
// Gives the parts of body that are not text a reader reads as such: the front matter, code
// blocks (whole lines) and code spans (with their backquotes), in order and not overlapping.
// Only the parts that begin before `until` are certain to be there: the text is read up to the
// first blank line after it, since nothing before a blank line is code or text by what follows.
std::vector<Span> codeSpans(std::string_view body, size_t until = std::string_view::npos);
// Calls f with each part of body between the spans of codeSpans, in order.
template <class F>
void eachTextPart(std::string_view body, const std::vector<Span>& code, F f) {
  size_t from = 0;
  for (const Span& s : code) {
    if (s.begin > from) f(body.substr(from, s.begin - from), from);
    from = s.end;
  }
  if (from < body.size()) f(body.substr(from), from);
}

}  // namespace tarn::store
