// An import's report in JSON: written for the replies and the job records, read back from a
// record.
#include <boost/json/value.hpp>

#include "internal/importer/importer.h"
#include "internal/platform/json.h"

namespace tarn::importer {

// Streams the report as one object in a single pass, so the order of the calls is the order of the
// keys. With created false the list of made pages is left out entirely, which ReadJson takes as an
// empty list.
void WriteJson(platform::JsonWriter& w, const Report& r, bool created) {
  w.BeginObject().Field("pages", r.pages).Field("days", r.days).Field("files", r.files);
  w.Key("collisions").BeginArray();
  for (const Collision& c : r.collisions) {
    w.BeginObject().Field("name", c.name).Field("became", c.became);
    // Written only when true; ReadJson takes a missing flag as false.
    if (c.appended) w.Field("appended", true);
    w.EndObject();
  }
  w.EndArray().Key("skipped").BeginArray();
  for (const Skipped& s : r.skipped) {
    w.BeginObject().Field("name", s.name).Field("reason", s.reason).EndObject();
  }
  w.EndArray();
  if (!r.unlinked.empty()) w.Field("unlinked", r.unlinked);
  if (created) {
    w.Key("created").BeginArray();
    for (const Made& m : r.created) {
      w.BeginObject().Field("id", m.id).Field("title", m.title);
      if (m.appended) w.Field("appended", true);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// Adds to the lists r already holds, so r should start out empty. On an error r may be partly
// filled: the counts are set by then, as are entries read before the bad one.
platform::Error ReadJson(const boost::json::value& v, Report& r) {
  const platform::Error bad = platform::Error::New("not an import report");
  const boost::json::object* o = v.if_object();
  if (!o) return bad;
  // A count that is missing or no signed integer reads as 0: 3 gives 3, but 3.0 or "3" gives 0.
  auto num = [&](std::string_view k) -> int64_t {
    const boost::json::value* x = o->if_contains(k);
    return x && x->is_int64() ? x->as_int64() : 0;
  };
  r.pages = num("pages");
  r.days = num("days");
  r.files = num("files");
  // Each member of an array of objects, as its string and bool fields.
  auto each = [&](std::string_view k, auto&& take) -> bool {
    const boost::json::value* x = o->if_contains(k);
    // A missing list is no error, since WriteJson may leave out "created".
    if (!x) return true;
    if (!x->is_array()) return false;
    for (const boost::json::value& e : x->get_array()) {
      const boost::json::object* m = e.if_object();
      if (!m) return false;
      auto str = [&](std::string_view f) {
        const boost::json::value* s = m->if_contains(f);
        return s && s->is_string() ? std::string(s->get_string()) : std::string();
      };
      const boost::json::value* appended = m->if_contains("appended");
      take(str, appended && appended->is_bool() && appended->get_bool());
    }
    return true;
  };
  // The && stops at the first malformed list, so a bad "collisions" leaves "skipped" and "created"
  // unread.
  bool ok = each("collisions",
                 [&](auto str, bool a) {
                   r.collisions.push_back({str("name"), str("became"), a});
                 }) &&
            each("skipped",
                 [&](auto str, bool) {
                   r.skipped.push_back({str("name"), str("reason")});
                 }) &&
            each("created", [&](auto str, bool a) {
              r.created.push_back({str("id"), str("title"), a});
            });
  // Read even when a list above failed, and leniently: a value that is no array, or an entry that
  // is no string, is passed over without an error.
  if (const boost::json::value* x = o->if_contains("unlinked"); x && x->is_array()) {
    for (const boost::json::value& e : x->get_array()) {
      if (e.is_string()) r.unlinked.emplace_back(e.get_string());
    }
  }
  return ok ? platform::Error() : bad;
}

}  // namespace tarn::importer
