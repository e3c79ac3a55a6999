// The page record: its derived fields, its JSON form and its page file.
#include "internal/store/note.h"

#include <boost/json/parse.hpp>

#include "internal/platform/unicode.h"
#include "internal/store/text.h"
#include "internal/store/text_props.h"

namespace tarn::store {

using platform::JsonWriter;
using platform::TrimSpace;

namespace {

// Replaces every carriage return plus line feed by a line feed. A run of carriage returns
// before a line feed goes entirely: one pass of replacement would turn "\r\r\n" into "\r\n",
// which the next reading of the file would shorten again, so a page would change each time
// it is saved and loaded.
std::string withoutCRLF(std::string_view s) {
  // A carriage return with no line feed after it is left alone, on this path and in the loop
  // below: "a\rb" comes back unchanged.
  if (s.find("\r\n") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      while (!out.empty() && out.back() == '\r') out.pop_back();
    }
    out += c;
  }
  return out;
}

// Decodes a title value written as a JSON string. The value must be one string and nothing
// else; bytes that are not UTF-8 are let through for CleanTitle to replace.
std::optional<std::string> jsonString(std::string_view value) {
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(value, ec, {}, opts);
  // The parse must use up the whole value, so "a" b (text after the closing quote) is an error
  // here and gives nullopt, as a number or an object does.
  if (ec || !v.is_string()) return std::nullopt;
  const boost::json::string& s = v.get_string();
  return std::string(s.data(), s.size());
}

// Applies one front matter line to the page; unknown keys and bad values change nothing.
void applyLine(Note& n, std::string_view line) {
  // A line without a colon is all key with an empty value, so a bare title line clears the title.
  // Only the first colon splits: title: a: b gives the value a: b.
  std::string_view key = line, value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    key = line.substr(0, colon);
    value = line.substr(colon + 1);
  }
  key = TrimSpace(key);
  value = TrimSpace(value);
  if (key == "title") {
    if (value.starts_with('"')) {
      std::optional<std::string> decoded = jsonString(value);
      // A value that opens with a quote but is not one JSON string is taken literally, quote
      // included: "open stays "open.
      n.Title = CleanTitle(decoded ? *decoded : value);
    } else {
      n.Title = CleanTitle(value);
    }
  } else if (key == "parent") {
    // A refused value leaves what an earlier line set, so of parent: good-1 followed by parent:
    // Bad the first stands.
    if (ValidID(value)) n.Parent = std::string(value);
  } else if (key == "pinned") {
    // Anything but exactly true turns the flag off, so True or an empty value also undoes an
    // earlier pinned: true.
    n.Pinned = value == "true";
  } else if (key == "created" || key == "updated") {
    // On a time that does not parse, the field keeps the modification time Parse put there before
    // reading the lines.
    if (platform::Result<platform::Time> t = platform::ParseRFC3339(value)) {
      (key == "created" ? n.Created : n.Updated) = *t;
    }
  } else if (key == "daily") {
    if (platform::ValidDate(value)) n.Daily = std::string(value);
  } else if (key == "request") {
    if (ValidRequestKey(value)) n.Request = std::string(value);
  } else if (key == "import") {
    if (ValidRequestKey(value)) n.Import = std::string(value);
  }
}

}  // namespace

// Title must be set before this is called, since the refresh at the end derives from both. Line
// endings are converted before trimming, because a carriage return is not among the trimmed
// characters: "a \r\n\n" becomes "a \n\n" and then "a".
void Note::set(std::string_view body) {
  std::string b = withoutCRLF(body);
  size_t end = b.find_last_not_of(" \t\n");
  b.resize(end == std::string::npos ? 0 : end + 1);
  Body = std::move(b);
  refresh();
}

// Code that assigns Title or Body directly has to call this afterwards, or search text, tags,
// links and name describe the old page.
void Note::refresh() {
  std::string text;
  text.reserve(Title.size() + 1 + Body.size());
  text.append(Title).append("\n").append(Body);
  lower = platform::ToLower(text);
  // Emptied first because the steps below fill them only under conditions; otherwise a page that
  // lost its last tag or link would keep the old ones.
  Tags.clear();
  links.clear();
  Aliases.clear();
  std::optional<Properties> own;
  if (Body.starts_with("---")) own = ReadProperties(Body);
  if (own) Aliases = std::move(own->aliases);
  // Most pages hold neither mark, and need not be read for code.
  if (size_t last = lastMark(Body); last != std::string::npos) {
    // Tags and links are both read from this stripped text, while lower above keeps the whole
    // body.
    std::string codeFree = withoutCode(Body, last);
    Tags = tagsIn(codeFree);
    links = pageLinks(own ? own->links : std::vector<std::string>(), codeFree);
  }
  // Stands outside the check for marks, so tags listed in the properties count even when the body
  // holds no mark. It comes after own->links was read and may move own->tags away.
  if (own) Tags = joinTags(std::move(own->tags), std::move(Tags));
  Name = nameOf(Title, Body);
}

// Strings and vectors are duplicated, so Store can build a changed record on the copy while the
// stored page stays as it was until the file is written.
Note Note::copy() const { return *this; }

// Request, Import, Aliases, lower and links are not written. Pinned is written even when false,
// unlike in a Ref's form.
void WriteJson(JsonWriter& w, const Note& n) {
  w.BeginObject();
  w.Field("id", n.ID);
  w.Field("created", platform::FormatRFC3339(n.Created));
  w.Field("updated", platform::FormatRFC3339(n.Updated));
  w.Field("pinned", n.Pinned);
  if (!n.Daily.empty()) w.Field("daily", n.Daily);
  if (n.Trashed) w.Field("trashed", true);
  w.Field("title", n.Title);
  w.Field("name", n.Name);
  if (!n.Parent.empty()) w.Field("parent", n.Parent);
  w.Field("body", n.Body);
  w.Field("tags", n.Tags);
  w.EndObject();
}

namespace {

// Writes members only, without opening or closing the object, so that a Hit can add its own
// members after them at the same level.
void refFields(JsonWriter& w, const Ref& r) {
  w.Field("id", r.ID);
  w.Field("title", r.Title);
  w.Field("name", r.Name);
  if (!r.Parent.empty()) w.Field("parent", r.Parent);
  if (!r.Daily.empty()) w.Field("daily", r.Daily);
  if (r.Pinned) w.Field("pinned", true);
  if (!r.Aliases.empty()) w.Field("aliases", r.Aliases);
}

}  // namespace

void WriteJson(JsonWriter& w, const Ref& r) {
  w.BeginObject();
  refFields(w, r);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Hit& h) {
  w.BeginObject();
  refFields(w, h);
  if (!h.Snippet.empty()) w.Field("snippet", h.Snippet);
  // Marks become an array of pairs, such as [[0,4],[9,12]], and the member is left out when there
  // are none.
  if (!h.Marks.empty()) {
    w.Key("marks").BeginArray();
    for (const auto& [from, to] : h.Marks) w.BeginArray().Int(from).Int(to).EndArray();
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TagCount& t) {
  w.BeginObject();
  w.Field("tag", t.Tag);
  w.Field("count", t.Count);
  w.Field("within", t.Within);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Counts& c) {
  w.BeginObject();
  w.Field("all", c.All);
  w.Field("pinned", c.Pinned);
  w.Field("daily", c.Daily);
  w.Field("trash", c.Trash);
  w.EndObject();
}

// Parse reads this form back, so a change to the layout here has to be matched there. A title
// equal to the journal day is not written, since Parse restores it from the daily line.
std::string Format(const Note& n) {
  std::string out;
  out.reserve(n.Body.size() + n.Title.size() + 160);
  out += "---\n";
  if (!n.Title.empty() && n.Title != n.Daily) {
    out += "title: ";
    // JSON escaping keeps the title on one line: a raw line feed in it would otherwise end the
    // front matter line early.
    platform::AppendJsonString(out, n.Title);
    out += '\n';
  }
  if (!n.Parent.empty()) out.append("parent: ").append(n.Parent).append("\n");
  out.append("created: ").append(platform::FormatRFC3339(n.Created)).append("\n");
  out.append("updated: ").append(platform::FormatRFC3339(n.Updated)).append("\n");
  if (n.Pinned) out += "pinned: true\n";
  if (!n.Daily.empty()) out.append("daily: ").append(n.Daily).append("\n");
  if (!n.Request.empty()) out.append("request: ").append(n.Request).append("\n");
  if (!n.Import.empty()) out.append("import: ").append(n.Import).append("\n");
  // Parse drops exactly one line feed after the closing line, which is this blank one; a body that
  // starts with a line feed therefore keeps its own.
  out += "---\n\n";
  out += n.Body;
  out += '\n';
  return out;
}

Note Parse(std::string_view id, std::string_view data, platform::Time modified) {
  std::string text = withoutCRLF(data);
  Note n;
  n.ID = std::string(id);
  // Both times start from the file's modification time and stay so unless a readable created or
  // updated line replaces them.
  n.Created = modified;
  n.Updated = modified;
  // These views point into text, which must therefore stay alive and unchanged until set has
  // copied the body.
  std::string_view all = text;
  std::string_view front, body = all;
  bool hasFront = false;
  if (all.starts_with("---\n")) {
    std::string_view rest = all.substr(4);
    // The first closing line ends the front matter, so later --- lines belong to the body. The
    // search needs a line feed before the dashes, so "---\n---\n" has no front matter and is all
    // body.
    if (size_t close = rest.find("\n---\n"); close != std::string_view::npos) {
      front = rest.substr(0, close);
      body = rest.substr(close + 5);
      hasFront = true;
    } else if (rest.ends_with("\n---")) {
      // The closing line is the file's last and has no line feed after it; the 4 characters cut
      // off are "\n---".
      front = rest.substr(0, rest.size() - 4);
      body = {};
      hasFront = true;
    }
  }
  if (hasFront) {
    size_t start = 0;
    // With <=, a start equal to the size still gives a last empty line, which changes nothing;
    // after that start is size + 1 and the loop ends.
    while (start <= front.size()) {
      size_t nl = front.find('\n', start);
      if (nl == std::string_view::npos) nl = front.size();
      applyLine(n, front.substr(start, nl - start));
      start = nl + 1;
    }
    if (body.starts_with('\n')) body.remove_prefix(1);
  }
  // Settled after all lines are read, so the day wins over title and parent wherever the daily
  // line stands.
  if (!n.Daily.empty()) {
    n.Title = n.Daily;
    n.Parent.clear();
  }
  // Comes last because Name and lower are derived from the final title.
  n.set(body);
  return n;
}

}  // namespace tarn::store
