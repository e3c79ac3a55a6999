// A JSON request body, read the way every handler reads one (the body limit, then the first
// value, then fields into a record): refused with 413 exactly when it is past the limit and
// with 400 when it does not parse, never a crash however deep or wide; every string it holds
// comes back unchanged through the JSON writer; an int field takes exactly the numbers that
// are int64 and of several keys that match, the last one.
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/web/internal.h"

using namespace tarn;

namespace {

constexpr size_t kLimit = 8192;

void check(bool ok, const char* what) { fuzz::Check(ok, "json_fuzz", what); }

// Every string and key of v written by the JSON writer reads back as itself.
void roundTripStrings(const boost::json::value& v, int depth) {
  check(depth < 1000, "nesting deeper than the parser allows");
  auto same = [](std::string_view s) {
    std::string out;
    platform::AppendJsonString(out, s);
    for (unsigned char c : out) check(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw byte");
    boost::system::error_code ec;
    boost::json::value back = boost::json::parse(out, ec);
    check(!ec && back.is_string(), "written string does not parse");
    // The writer turns bytes that are not UTF-8 into U+FFFD; Boost.JSON refuses such input,
    // so every string it gives is valid and must come back byte for byte.
    check(back.as_string() == s, "written string changed");
  };
  if (const auto* s = v.if_string()) same(*s);
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) roundTripStrings(e, depth + 1);
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      same(m.key());
      roundTripStrings(m.value(), depth + 1);
    }
  }
}

// The value of the last member named "n" in any letter case, by a plain ASCII comparison.
const boost::json::value* lastN(const boost::json::object& o) {
  const boost::json::value* found = nullptr;
  for (const auto& m : o) {
    if (m.key() == "n" || m.key() == "N") found = &m.value();
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  platform::Headers h;
  h.Set("Content-Type", "application/json");
  platform::Request r("POST", "/api/notes", h, body);
  r.SetBodyLimit(kLimit);
  platform::Response w;
  boost::json::value v;
  bool ok = web::decode(w, r, v);

  auto parsed = platform::ParseJson(body);
  if (size > kLimit) {
    check(!ok && w.status() == 413, "a body past the limit was not refused with 413");
    return 0;
  }
  check(ok == parsed.has_value(), "decode and ParseJson disagree");
  if (!ok) {
    check(w.status() == 400, "an unreadable body was not refused with 400");
    check(w.body().find("\"error\":\"Bad request: ") != std::string::npos,
          "the 400 does not say why");
    return 0;
  }
  roundTripStrings(v, 0);

  std::string title = "unset";
  std::optional<std::string> text;
  std::optional<bool> pinned;
  std::vector<std::string> tags;
  int64_t n = 42;
  platform::JsonFields f(v, "input");
  f.Str("title", title).Str("body", text).Bool("pinned", pinned).Strs("tags", tags).Int("n", n);
  const auto* o = v.if_object();
  check(o != nullptr || f.error(), "a value that is no object was read as a record");
  if (o == nullptr) return 0;

  // Read alone, the int field follows the int64 rule exactly.
  int64_t alone = 42;
  platform::JsonFields g(v, "input");
  g.Int("n", alone);
  const boost::json::value* m = lastN(*o);
  bool nonASCIIKey = false;
  for (const auto& mem : *o) {
    for (unsigned char c : mem.key()) nonASCIIKey |= c >= 0x80;
  }
  if (nonASCIIKey) return 0;  // Unicode case folding may match other keys; not checked here
  if (m == nullptr || m->is_null()) {
    check(!g.error() && alone == 42, "an absent or null n changed the field");
  } else if (m->is_int64()) {
    check(!g.error() && alone == m->as_int64(), "an int64 was not read as itself");
  } else if (m->is_uint64() && m->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    check(!g.error() && alone == static_cast<int64_t>(m->as_uint64()), "a uint64 was misread");
  } else {
    check(static_cast<bool>(g.error()) && alone == 42, "a number outside int64 was accepted");
  }
  return 0;
}
