// The assistants' tools: searching and reading the notebook, and with a read-write token making,
// appending to and renaming pages. Each answers a JSON object; the ones that change something
// say what they did in "done", in words.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/store/text.h"
#include "internal/store/text_props.h"
#include "internal/web/internal.h"
#include "internal/web/mcp.h"
#include "internal/web/server.h"

namespace tarn::web::mcp {

namespace {

namespace json = boost::json;
using platform::JsonWriter;

// Bounds on what one call gives back.
constexpr int64_t kMaxHits = 50;
// Bounds the pages, tags and backlinks in one answer. list_pages and list_tags set "more" when
// they had to leave some out.
constexpr size_t kMaxListed = 500;
// Bounds the distinct link targets that pageAnswer looks up and reports for one page.
constexpr size_t kMaxLinks = 200;
// Counted in bytes; search cuts a longer query down to this instead of refusing it.
constexpr size_t kMaxQuery = 200;

std::string pageURI(std::string_view id) { return "tarn://page/" + std::string(id); }

// Reads a call's arguments, keeping the first thing wrong with them.
class Args {
 public:
  // Keeps a reference, not a copy, so the arguments must outlive this object. Each tool makes its
  // Args on the stack from the object it was called with.
  explicit Args(const json::object& o) : o_(o) {}
  // A string argument, empty when absent.
  std::string Str(std::string_view key) {
    const json::value* v = o_.if_contains(key);
    // An explicit null counts as absent, so an assistant may send null for an argument it leaves
    // out.
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) {
      note(platform::Format("%s must be a string", key));
      // A wrong type also reads as empty, so a tool has to check error() before it acts on the
      // values; otherwise a bad parent, say, would pass for none given.
      return {};
    }
    return std::string(v->get_string());
  }
  int64_t Int(std::string_view key, int64_t otherwise) {
    const json::value* v = o_.if_contains(key);
    if (v == nullptr || v->is_null()) return otherwise;
    if (v->is_int64()) return v->get_int64();
    // A number past the int64 range becomes INT64_MAX instead of wrapping to a negative one, so a
    // huge limit still clamps to the upper bound.
    if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
    note(platform::Format("%s must be a whole number", key));
    return otherwise;
  }
  // Notes that a needed argument is missing.
  void Need(std::string_view key, const std::string& value) {
    // Text of nothing but spaces counts as missing. After a wrong type this finds an empty value
    // too, but the earlier note stands: a query of 5 is reported as "query must be a string", not
    // as required.
    if (platform::TrimSpace(value).empty()) note(platform::Format("%s is required", key));
  }
  const std::string& error() const { return error_; }

 private:
  // Only the first problem is kept, so the order in which a tool reads its arguments decides which
  // message the assistant gets.
  void note(std::string e) {
    if (error_.empty()) error_ = std::move(e);
  }
  const json::object& o_;
  std::string error_;
};

Answer refused(std::string message, int status) { return Answer{{}, std::move(message), status}; }

// A store error as a tool's answer: a refusal in the store's words, anything else logged and
// told in words of what failed.
Answer storeError(const platform::Error& err, const Principal& p, std::string_view what) {
  // A refusal is something the assistant can act on, such as a title already taken, so the store's
  // message and status are passed on as they are.
  if (auto refusal = storeRefusal(err)) return refused(err.message(), refusal->status);
  // Other failures are logged in full with the person they happened to, while the assistant gets
  // only what, such as "could not save the page", and a pointer to the log.
  platform::Logf("mcp: %s of %s <%s>: %v", what, p.Name, p.Email, err);
  return refused(std::string(what) + "; the server's log says why", 500);
}

// Builds a successful answer: status keeps its default of 200 and error stays empty.
template <class F>
Answer answer(F&& write) {
  Answer a;
  a.json = Object(std::forward<F>(write));
  return a;
}

void pageFields(JsonWriter& j, const store::Note& n) {
  j.Field("id", n.ID).Field("uri", pageURI(n.ID)).Field("title", n.Title);
  j.Field("updated", platform::FormatRFC3339(n.Updated));
}

// The page a call names by "id", or else by "title"; an answer when there is none.
std::optional<store::Note> namedPage(Args& a, const Principal& p, Answer& failed) {
  std::string id = a.Str("id"), title = a.Str("title");
  // Also stops on problems the caller noted earlier in the same Args, before the store is asked
  // anything.
  if (!a.error().empty()) {
    failed = refused(a.error(), 400);
    return std::nullopt;
  }
  // The id wins when both are given, and the title is then not looked up at all.
  if (id.empty() && !title.empty()) {
    // Titled is asked with the title trimmed and in lower case, so " Garden " finds the page
    // called Garden. One title is asked for, so the first entry found is the one wanted.
    auto found = p.st->Titled({platform::ToLower(platform::TrimSpace(title))});
    if (found.empty()) {
      failed = refused(platform::Format("there is no page titled \"%s\"", title), 404);
      return std::nullopt;
    }
    id = found.begin()->second.ID;
  }
  if (id.empty()) {
    failed = refused("give the page's id or its title", 400);
    return std::nullopt;
  }
  auto n = p.st->Get(id);
  // A page in the trash gets the same answer as one that does not exist, so tools neither show nor
  // change trashed pages.
  if (!n || n->Trashed) {
    failed = refused("page not found", 404);
    return std::nullopt;
  }
  return std::move(*n);
}

// A page whole: its fields, tags, the pages it links to and the pages that link to it.
Answer pageAnswer(const store::Note& n, const Principal& p) {
  std::vector<std::string> targets;
  std::set<std::string> seen;
  // Collects the link targets in the order they first appear. seen drops repeats, so a page linked
  // to three times is listed once, and links with no page part are skipped.
  for (const std::string& link : n.links) {
    std::string page(platform::TrimSpace(store::linkPage(link)));
    if (!page.empty() && seen.insert(page).second) targets.push_back(page);
    if (targets.size() == kMaxLinks) break;
  }
  // One lookup covers all targets instead of one for each link.
  auto found = p.st->Titled(targets);
  std::vector<store::Ref> backlinks = p.st->Backlinks(n.ID);
  return answer([&](JsonWriter& j) {
    pageFields(j, n);
    // Daily is empty for ordinary pages, so "day" appears on journal pages alone.
    if (!n.Daily.empty()) j.Field("day", n.Daily);
    j.Field("parent", n.Parent).Field("pinned", n.Pinned);
    j.Field("created", platform::FormatRFC3339(n.Created));
    j.Field("tags", n.Tags);
    // The page's own properties, its front matter; none when it has none or that is no YAML.
    if (auto props = store::PropertiesJSON(n.Body)) j.Key("properties").Raw(*props);
    if (!n.Aliases.empty()) j.Field("aliases", n.Aliases);
    j.Key("links").BeginArray();
    for (const std::string& t : targets) {
      j.BeginObject().Field("target", t);
      // Found targets get the id and title of their page. The others stay in the list marked
      // missing, so the assistant can see that a link leads nowhere.
      if (auto it = found.find(t); it != found.end()) {
        j.Field("id", it->second.ID).Field("title", it->second.Title);
      } else {
        j.Field("missing", true);
      }
      j.EndObject();
    }
    j.EndArray();
    j.Key("backlinks").BeginArray();
    for (size_t i = 0; i < backlinks.size() && i < kMaxListed; i++) {
      j.BeginObject().Field("id", backlinks[i].ID).Field("title", backlinks[i].Title).EndObject();
    }
    j.EndArray();
    j.Field("body", n.Body);
  });
}

Answer search(const json::object& args, const Principal& p) {
  Args a(args);
  std::string query = a.Str("query");
  // Brings the limit into 1 to 50 whatever was asked: 0 becomes 1, 1000 becomes 50, and no limit
  // means 20. The schema states the same range, but this is where it is enforced.
  int64_t limit = std::clamp<int64_t>(a.Int("limit", 20), 1, kMaxHits);
  // Checked after the limit is read, so a call with no query and a limit of "x" is told about the
  // limit first.
  a.Need("query", query);
  if (!a.error().empty()) return refused(a.error(), 400);
  if (query.size() > kMaxQuery) query.resize(kMaxQuery);
  std::vector<store::Hit> hits = p.st->Find(query, limit);
  return answer([&](JsonWriter& j) {
    j.Key("hits").BeginArray();
    for (const store::Hit& h : hits) {
      j.BeginObject().Field("id", h.ID).Field("uri", pageURI(h.ID)).Field("title", h.Name);
      if (!h.Snippet.empty()) j.Field("snippet", h.Snippet);
      j.EndObject();
    }
    j.EndArray();
  });
}

Answer readPage(const json::object& args, const Principal& p) {
  Args a(args);
  Answer failed;
  auto n = namedPage(a, p, failed);
  // namedPage fills in failed whenever it returns nothing, so it can be returned as it is.
  if (!n) return failed;
  return pageAnswer(*n, p);
}

Answer readDay(const json::object& args, const Principal& p) {
  Args a(args);
  std::string date = a.Str("date");
  a.Need("date", date);
  if (!a.error().empty()) return refused(a.error(), 400);
  // The date is checked before an id is made from it, so a text like "May 1" is told the expected
  // form and not that the page is missing.
  if (!platform::ValidDate(date)) return refused(store::ErrBadDate.message(), 400);
  // Looks the day up by its id instead of calling Daily as append does, because reading a day must
  // not make its page.
  auto n = p.st->Get(store::DailyID(date));
  if (!n || n->Trashed)
    return refused(platform::Format("there is no journal page for %s", date), 404);
  return pageAnswer(*n, p);
}

Answer listPages(const json::object& args, const Principal& p) {
  Args a(args);
  std::string parent = a.Str("parent");
  if (!a.error().empty()) return refused(a.error(), 400);
  // Without this check an unknown parent would give an empty list, which looks the same as a page
  // with no subpages.
  if (!parent.empty()) {
    auto n = p.st->Get(parent);
    if (!n || n->Trashed) return refused("page not found", 404);
  }
  std::vector<store::Ref> refs = p.st->Pages();
  std::map<std::string_view, int64_t> children;
  // One pass counts the subpages of all pages, keyed by parent id. Pages at the top are counted
  // under the empty key, which no listed page looks up.
  for (const store::Ref& r : refs) children[r.Parent]++;
  // Holds pointers into refs, so refs must not change until the answer is written.
  std::vector<const store::Ref*> listed;
  for (const store::Ref& r : refs) {
    // Journal days stand apart from the tree; read_day reads them.
    if (r.Parent == parent && r.Daily.empty()) listed.push_back(&r);
  }
  return answer([&](JsonWriter& j) {
    // The top of the notebook is given as null, not as an empty id.
    if (parent.empty()) {
      j.Key("parent").Null();
    } else {
      j.Field("parent", parent);
    }
    j.Key("pages").BeginArray();
    for (size_t i = 0; i < listed.size() && i < kMaxListed; i++) {
      const store::Ref& r = *listed[i];
      j.BeginObject().Field("id", r.ID).Field("title", r.Name).Field("pinned", r.Pinned);
      auto it = children.find(r.ID);
      j.Field("subpages", it == children.end() ? int64_t{0} : it->second).EndObject();
    }
    j.EndArray();
    // With 501 pages under the parent, 500 are written and more is true; with exactly 500 it is
    // false.
    j.Field("more", listed.size() > kMaxListed);
  });
}

// Takes no arguments, but keeps the parameter so that it fits Tool::run like the rest.
Answer listTags(const json::object&, const Principal& p) {
  store::SummaryResult sum = p.st->Summary();
  return answer([&](JsonWriter& j) {
    j.Key("tags").BeginArray();
    for (size_t i = 0; i < sum.tags.size() && i < kMaxListed; i++) {
      store::WriteJson(j, sum.tags[i]);
    }
    j.EndArray();
    j.Field("more", sum.tags.size() > kMaxListed);
  });
}

Answer createPage(const json::object& args, const Principal& p) {
  Args a(args);
  std::string title = a.Str("title"), body = a.Str("body"), parent = a.Str("parent");
  a.Need("title", title);
  if (!a.error().empty()) return refused(a.error(), 400);
  auto n = p.st->Create(title, body, parent);
  // The tool checks only that there is a title. Whatever else the store objects to comes back
  // through here in its own words.
  if (!n) return storeError(n.error(), p, "could not save the page");
  return answer([&](JsonWriter& j) {
    // Names the title of the page as saved, not the argument, so the assistant learns what the
    // page is really called.
    j.Field("done", platform::Format("made the page \"%s\"", n->Title));
    pageFields(j, *n);
  });
}

Answer append(const json::object& args, const Principal& p) {
  Args a(args);
  std::string text = a.Str("text"), date = a.Str("date");
  a.Need("text", text);
  if (!a.error().empty()) return refused(a.error(), 400);
  std::string id;
  if (!date.empty()) {
    // Tests for the key, not its value, so even a null id beside a date is refused. Otherwise the
    // call could write to a page the assistant did not mean.
    if (args.contains("id") || args.contains("title")) {
      return refused("give a page (id or title) or a date, not both", 400);
    }
    // Makes the day's page when there is none yet, so a first entry needs no separate call.
    auto day = p.st->Daily(date);
    if (!day) return storeError(day.error(), p, "could not save the page");
    id = day->ID;
  } else {
    Answer failed;
    // Uses the same Args, and thus the same rules, as read_page and rename_page: id first, then
    // title.
    auto n = namedPage(a, p, failed);
    if (!n) return failed;
    id = n->ID;
  }
  auto n = p.st->Append(id, text);
  if (!n) return storeError(n.error(), p, "could not save the page");
  return answer([&](JsonWriter& j) {
    // Counts the characters of the text as given, not its bytes, and leaves out the blank line
    // that sets it apart from what was there before.
    j.Field("done", platform::Format("added %d characters at the end of \"%s\"",
                                     static_cast<int64_t>(platform::CountRunes(text)), n->Title));
    pageFields(j, *n);
  });
}

Answer renamePage(const json::object& args, const Principal& p) {
  Args a(args);
  // The new title has a name of its own because "title" already says which page is meant.
  std::string to = a.Str("new_title");
  a.Need("new_title", to);
  if (!a.error().empty()) return refused(a.error(), 400);
  Answer failed;
  auto n = namedPage(a, p, failed);
  if (!n) return failed;
  store::Change c;
  c.Title = to;
  // Tells the store which state of the page this rename starts from. If someone saves the page
  // between the read above and Update, the store reports a conflict instead of the rename going
  // over their change.
  c.Base = n->Updated;
  store::UpdateResult res = p.st->Update(n->ID, c);
  // Tested before the note, so that a conflict gets advice the assistant can follow and not the
  // general store error.
  if (is(res.err, store::ErrConflict)) {
    return refused("the page changed meanwhile; read it again and retry", 409);
  }
  // When rewriting the links in other pages failed, the page is renamed all the same, and the
  // answer says so.
  if (!res.note) return storeError(res.err, p, "could not rename the page");
  return answer([&](JsonWriter& j) {
    // n was read before the update and still has the old title; res.note has the new one.
    std::string done = platform::Format("renamed \"%s\" to \"%s\"", n->Title, res.note->Title);
    if (res.err) done += "; some links to it could not follow: " + res.err.message();
    j.Field("done", done);
    pageFields(j, *res.note);
  });
}

// One row of the tool table: what an assistant is told about a tool, and the function that runs
// it. An empty schema means schemaOf builds it.
struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view schema;  // the input schema, JSON text
  // Decides whether WriteTools shows the tool to a read token, what Changes answers, and the
  // readOnlyHint.
  bool changes;
  Answer (*run)(const json::object&, const Principal&);
};

// Two members of a "properties" object without the braces around them, so that schemaOf can add
// further members after a comma.
constexpr std::string_view kPageByIdOrTitle =
    R"("id":{"type":"string","description":"The page's id"},)"
    R"("title":{"type":"string","description":"The page's title, when no id is given"})";

// The order here is the order in which tools are listed. A new row with an empty schema gets the
// id and title properties alone unless schemaOf is taught its name.
const Tool kTools[] = {
    {"search", "Search the notebook",
     "Finds pages by words in their title and text, best first, with a snippet of each.",
     R"({"type":"object","properties":{"query":{"type":"string","description":"Words to find"},)"
     R"("limit":{"type":"integer","minimum":1,"maximum":50,"description":"At most this many )"
     R"(pages, 20 when not given"}},"required":["query"]})",
     false, search},
    {"read_page", "Read a page",
     "Reads a page by its id or its title: its Markdown text, its properties (front matter), "
     "tags, the pages it links to and the pages that link to it.",
     std::string_view(), false, readPage},
    {"list_pages", "List pages",
     "Lists the pages directly under a page, or at the top of the notebook when no parent is "
     "given, each with how many subpages it has. Journal days are read with read_day.",
     R"({"type":"object","properties":{"parent":{"type":"string","description":"The id of )"
     R"(the page whose subpages to list"}}})",
     false, listPages},
    {"list_tags", "List tags", "Lists the notebook's #tags with how many pages carry each.",
     R"({"type":"object","properties":{}})", false, listTags},
    {"read_day", "Read a journal day", "Reads the journal page of a day.",
     R"({"type":"object","properties":{"date":{"type":"string","description":"The day, )"
     R"(YYYY-MM-DD"}},"required":["date"]})",
     false, readDay},
    {"create_page", "Make a page", "Makes a page with a title and Markdown text.",
     R"({"type":"object","properties":{"title":{"type":"string"},"body":{"type":"string",)"
     R"("description":"The page's Markdown text"},"parent":{"type":"string","description":)"
     R"("The id of the page to put it under"}},"required":["title"]})",
     true, createPage},
    {"append", "Add to a page",
     "Adds Markdown text at the end of a page (by id or title) or of a journal day (by date, "
     "made if missing), as a paragraph of its own.",
     std::string_view(), true, append},
    {"rename_page", "Rename a page",
     "Gives a page (by id or title) a new title; links to it in other pages follow.",
     std::string_view(), true, renamePage},
};

// The schemas that name a page by id or title are made from one part.
std::string schemaOf(const Tool& t) {
  if (!t.schema.empty()) return std::string(t.schema);
  std::string props(kPageByIdOrTitle);
  std::string required;
  // The added members start with a comma because props already holds id and title. read_page
  // matches neither branch and so has no "required": either id or title will do, and namedPage
  // checks that one was given.
  if (t.name == "append") {
    props += R"(,"date":{"type":"string","description":"A journal day, YYYY-MM-DD, instead of )"
             R"(a page"},"text":{"type":"string","description":"The Markdown text to add"})";
    required = R"(,"required":["text"])";
  } else if (t.name == "rename_page") {
    props += R"(,"new_title":{"type":"string"})";
    required = R"(,"required":["new_title"])";
  }
  return R"({"type":"object","properties":{)" + props + "}" + required + "}";
}

// Returns a pointer into the constant table, valid for as long as the program runs, or null when
// no tool has that name.
const Tool* find(std::string_view name) {
  for (const Tool& t : kTools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace

void WriteTools(JsonWriter& j, bool writes) {
  j.BeginArray();
  for (const Tool& t : kTools) {
    // A read token is shown five of the eight tools, in the same order as a read-write one.
    if (t.changes && !writes) continue;
    j.BeginObject().Field("name", t.name).Field("title", t.title);
    j.Field("description", t.description);
    // The schema is JSON text already, so it goes in raw; written as a field it would become a
    // quoted string.
    j.Key("inputSchema").Raw(schemaOf(t));
    j.Key("annotations").BeginObject().Field("title", t.title).Field("readOnlyHint", !t.changes);
    // These hints say something only about tools that change things. Renaming counts as
    // destructive because it replaces a title and rewrites links, while the other two only add.
    if (t.changes)
      j.Field("destructiveHint", t.name == "rename_page").Field("openWorldHint", false);
    j.EndObject().EndObject();
  }
  j.EndArray();
}

bool IsTool(std::string_view name) { return find(name) != nullptr; }

// False for an unknown name too, so a false answer does not mean the tool exists; IsTool tells
// that.
bool Changes(std::string_view name) {
  const Tool* t = find(name);
  return t != nullptr && t->changes;
}

// Runs the tool without looking at its changes flag, so whether the token may change the notebook
// has to be settled with Changes before this is called.
Answer Call(std::string_view name, const boost::json::object& args, const Principal& p) {
  const Tool* t = find(name);
  if (t == nullptr) return refused(platform::Format("there is no tool named %s", name), 404);
  return t->run(args, p);
}

}  // namespace tarn::web::mcp
