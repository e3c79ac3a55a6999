// The page record with its file form and its JSON form, and the short records the queries
// give (references, search hits, tag counts, the sidebar's counts) with their JSON forms. Plain
// values: safe to copy and to use on any thread. The writers and codecs are in note.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace tarn::store {

// One page. Name, Tags, Aliases, lower and links are derived from Title and Body by refresh.
struct Note {
  std::string ID;
  platform::Time Created{};
  platform::Time Updated{};
  bool Pinned = false;
  std::string Daily;     // the journal day YYYY-MM-DD; empty for other pages
  bool Trashed = false;  // true exactly when the file lies in trash; never in the page file
  std::string Title;     // already cleaned; may be empty
  std::string Name;
  std::string Parent;
  std::string Body;
  // The request key (Idempotency-Key) of the save that last wrote Title or Body, so that the
  // same save sent again is answered, not applied twice; empty when there was none.
  std::string Request;
  // The import key of the upload entry the page was made from, kept through every change, so
  // that importing the same upload again leaves the page be; empty for a page not imported.
  std::string Import;
  std::vector<std::string> Tags;
  std::string lower;               // lower-cased title, a line feed and the body, for search
  std::vector<std::string> links;  // link targets, trimmed and lower-cased
  // Other names of the page, from its properties' aliases: (cleaned as titles).
  std::vector<std::string> Aliases;

  // Stores the body normalised (CRLF to LF, no trailing spaces, tabs or line feeds), then
  // refreshes.
  void set(std::string_view body);
  // Recomputes lower, Tags, Aliases, links and Name from Title and Body.
  void refresh();
  // Returns a copy with a tag list of its own.
  Note copy() const;
};

// Whether text can be a request key (Idempotency-Key): 1 to 100 letters, digits, '-' or '_',
// which covers UUIDs and base64url; a key rides in the page file's front matter.
bool ValidRequestKey(std::string_view key);

// Writes a page's JSON form: keys in field order, tags always an array.
void WriteJson(platform::JsonWriter& w, const Note& n);
// Returns the bytes of a page's plain page file (front matter and body).
std::string Format(const Note& n);
// Reads a page file; never fails: whatever the text, a page comes out.
Note Parse(std::string_view id, std::string_view text, platform::Time modified);

// A short reference to a page, for the sidebar, backlinks and search.
struct Ref {
  std::string ID;
  std::string Title;
  std::string Name;
  std::string Parent;
  std::string Daily;
  bool Pinned = false;
  std::vector<std::string> Aliases{};  // the page's other names
};

// One search result: the page's reference and, for matches outside its name, a body line with
// the places of the query's words in it, [from, to) in UTF-16 code units.
struct Hit : Ref {
  std::string Snippet;
  std::vector<std::pair<int64_t, int64_t>> Marks;
};

// How many live pages carry a tag, and how many carry it or a tag under it (work counts the
// pages tagged work/projects too, as the tag's feed lists them). A tag that only pages below it
// carry has a count of 0.
struct TagCount {
  std::string Tag;
  int64_t Count = 0;
  int64_t Within = 0;
};

// The sidebar's counts.
struct Counts {
  int64_t All = 0;
  int64_t Pinned = 0;
  int64_t Daily = 0;
  int64_t Trash = 0;
};

// Writes a Ref's JSON form (parent, daily and pinned left out when empty).
void WriteJson(platform::JsonWriter& w, const Ref& r);
// Writes a Hit's JSON form: the Ref's members at the top level, then snippet when not empty.
void WriteJson(platform::JsonWriter& w, const Hit& h);
// Writes a TagCount's JSON form.
void WriteJson(platform::JsonWriter& w, const TagCount& t);
// Writes a Counts' JSON form.
void WriteJson(platform::JsonWriter& w, const Counts& c);

}  // namespace tarn::store
