// The text side of an import: a Markdown file's front matter read into what a page keeps, and
// its links pointed at the pages they name. Pure functions; inside the importer module only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace tarn::importer {

// A Markdown file as read: the front matter keys a page takes, and the rest of the text.
struct Note {
  bool hasTitle = false;
  std::string title;  // cleaned; may be empty (an untitled page)
  std::optional<platform::Time> created, updated;
  bool pinned = false;
  std::string parent;      // the page parent: names, without [[ ]] and a label
  std::string parentLine;  // parent:'s own lines, kept when it names no page
  bool front = false;      // the file began with front matter
  std::string kept;        // the other front matter lines, as written
  std::string rest;        // the text after the front matter
};

// Reads a file's bytes: a byte-order mark dropped, CRLF made LF; an error for bytes that are not
// UTF-8.
[[nodiscard]] platform::Result<Note> ReadNote(std::string_view raw);
// Returns the page text of a note: the front matter lines no page field took (parent: too when
// keepParent) as front matter still, the page's own properties (tags: among them, which the
// page reads as its tags), then the rest.
std::string PageText(const Note& n, bool keepParent);
// Reads a front matter time: RFC 3339, the same without a zone (taken as UTC), or a plain date.
std::optional<platform::Time> ReadTime(std::string_view s);

// Given a link's target, returns what it is to become, or nothing to leave it as written.
using Relink = std::function<std::optional<std::string>(std::string_view)>;
// A link that may name a file of the archive that is no page: its target as written (a wiki
// target before any '|', or a Markdown link's address), its form, and its shown text (after '|',
// or the brackets' text).
struct FileLink {
  std::string_view target;
  bool wiki = false;
  bool embed = false;  // ![[...]] or ![...](...)
  std::string_view label;
  bool escaped = false;  // the bar before the label was escaped, as a table cell needs it
};
// Given such a link, returns the whole Markdown that takes its place, or nothing.
using Attach = std::function<std::optional<std::string>(const FileLink&)>;
// Returns body with each link that attach gives a replacement replaced, each [[target|label]]
// whose target wiki gives a new one rewritten, and each Markdown link [label](file) whose file
// gives a page title turned into [[title|label]]. Fenced code blocks and code spans are left as
// they are.
std::string MapLinks(std::string_view body, const Relink& wiki, const Relink& file,
                     const Attach& attach = nullptr);

}  // namespace tarn::importer
