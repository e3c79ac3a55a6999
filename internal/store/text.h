// The text rules of pages: well-formed IDs, title cleaning, display names, #tags and
// [[links]]. Pure functions over UTF-8 text; safe on any thread. The patterns are RE2 patterns
// compiled once, on first use.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tarn::store {

// Reports whether s is a well-formed page ID: 1 to 64 of a-z, 0-9 and '-', not starting with '-'.
bool ValidID(std::string_view s);
// Gives the ID of a day's journal page: "daily-" and the day, YYYY-MM-DD. Only journal pages
// have IDs of that form.
std::string DailyID(std::string_view day);
// Whether id is of the journal pages' form (see DailyID).
bool IsDailyID(std::string_view id);
// The most characters a title keeps.
inline constexpr size_t kMaxTitle = 120;

// Cleans a title: drops [ ] |, turns control characters into spaces, collapses white space,
// keeps at most kMaxTitle characters.
std::string CleanTitle(std::string_view title);
// Gives a page's display name: its title, else its first meaningful body line (cut to 60
// characters), else "Untitled".
std::string nameOf(std::string_view title, std::string_view body);
// Gives one line of a body as a reader sees it rendered: without its leading heading, quote,
// list and task marks, links shown by their labels, footnote marks dropped, and without the
// marks of bold, italic, strikethrough, highlight and code.
std::string plainLine(std::string_view line);
// Gives body without its code (see codeSpans), each piece of it replaced by one line feed. Code
// that begins after `until` may stay: tags and links need only the code before their last mark.
std::string withoutCode(std::string_view body, size_t until = std::string_view::npos);
// Gives the place of the last '#' or "[[" of body, npos when it has none.
size_t lastMark(std::string_view body);
// The most tags, and the most link targets, kept for one page; the rest of a page that names
// more counts as plain text.
inline constexpr size_t kMaxKept = 1000;

// Finds a body's tags: those its properties name (tags:) first, then its #tags; lower-case,
// without '#', each once, in order, the first kMaxKept; empty when none.
std::vector<std::string> Tags(std::string_view body);
// Gives the tags of a page from its properties' own, then those of its text: each once, in
// order, the first kMaxKept.
std::vector<std::string> joinTags(std::vector<std::string> own, std::vector<std::string> text);
// Finds a body's [[link]] targets: trimmed, lower-case, each once, in order, the first
// kMaxKept. A target with a heading, [[Page#Heading]], counts as written and as its page (see
// linkPage).
std::vector<std::string> Links(std::string_view body);
// Gives the page part of a link target, the text before its first '#': [[Page#Heading]] links
// to a heading of Page, and [[#Heading]] to one of its own page. Untrimmed.
std::string_view linkPage(std::string_view target);
// Tags and Links of a text that has already been through withoutCode.
std::vector<std::string> tagsIn(std::string_view codeFree);
std::vector<std::string> linksIn(std::string_view codeFree);
// Gives the links of a page from its properties' links (see Properties::links), then those of
// its text (through withoutCode): as Links, each once, the first kMaxKept.
std::vector<std::string> pageLinks(const std::vector<std::string>& own, std::string_view codeFree);
// Returns body with every link to oldLower (outside code) pointing to newTitle,
// headings and shown text kept; a target in taken (lower-case titles of live pages) names its
// own page and stays.
std::string RewriteLinks(std::string_view body, std::string_view oldLower,
                         std::string_view newTitle,
                         const std::set<std::string, std::less<>>& taken);
// Reports whether every character of a tag is an ASCII digit.
bool isNumber(std::string_view tag);

// Returns the date pattern ^\d{4}-\d{2}-\d{2}$ (text shaped like a journal day).
const re2::RE2& datePattern();
// Returns the wiki-link pattern; group 1 is the link target.
const re2::RE2& wikiLinkPattern();

}  // namespace tarn::store
