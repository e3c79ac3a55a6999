#include "internal/store/text_props.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "internal/platform/json.h"
#include "internal/platform/unicode.h"
#include "internal/store/text.h"
#include "internal/store/text_code.h"

namespace tarn::store {

namespace {

// The strings of a property: each item of a list, or a lone value cut at the characters of split
// (tags may be written "a, b" or "a b" as well as a list).
std::vector<std::string> strings(const YAML::Node& v, std::string_view split) {
  std::vector<std::string> out;
  auto add = [&](const YAML::Node& item, std::string_view split) {
    if (!item.IsScalar()) return;
    const std::string& s = item.Scalar();
    for (size_t start = 0; start <= s.size();) {
      size_t end = split.empty() ? std::string::npos : s.find_first_of(split, start);
      if (end == std::string::npos) end = s.size();
      std::string_view one = platform::TrimSpace(std::string_view(s).substr(start, end - start));
      if (!one.empty()) out.emplace_back(one);
      start = end + 1;
    }
  };
  if (v.IsSequence()) {
    for (const YAML::Node& item : v) add(item, "");
  } else {
    add(v, split);
  }
  return out;
}

// How many values one page's properties are read or written with at most: a few lines of YAML
// aliases (&a [*b, *b, ...]) can name more values than there are bytes on the disk.
constexpr int kMaxValues = 10000;

// Adds the values of v (and of its lists and maps, 8 deep at most) that are a page link as a
// whole, reading at most left values.
void linksOf(const YAML::Node& v, std::vector<std::string>& out, int& left, int depth = 0) {
  if (--left < 0) return;
  if (v.IsScalar()) {
    std::string_view s = platform::TrimSpace(v.Scalar());
    if (s.size() > 4 && s.starts_with("[[") && s.ends_with("]]") &&
        s.substr(2, s.size() - 4).find_first_of("[]\n") == std::string_view::npos) {
      out.emplace_back(s);
    }
  } else if (depth < 8 && v.IsSequence()) {
    for (const YAML::Node& item : v) linksOf(item, out, left, depth + 1);
  } else if (depth < 8 && v.IsMap()) {
    for (const auto& kv : v) linksOf(kv.second, out, left, depth + 1);
  }
}

// Calls f with each link on a property's line that stands as a value of its own: after the
// line's start, "key:", "- ", '[' or ',', and before its end, ',' or ']', quoted or not. The
// lines of tags and aliases hold none.
template <class F>
void eachValueLink(std::string_view line, F f) {
  std::string_view t = platform::TrimSpace(line);
  if (size_t colon = t.find(':'); colon != std::string_view::npos && !t.starts_with('[')) {
    std::string key = platform::ASCIILower(platform::TrimSpace(t.substr(0, colon)));
    if (key == "tags" || key == "tag" || key == "aliases" || key == "alias") return;
  }
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  for (size_t i = line.find("[["); i != std::string_view::npos; i = line.find("[[", i + 2)) {
    size_t j = line.find("]]", i + 2);
    if (j == std::string_view::npos) return;
    if (line.substr(i + 2, j - i - 2).find_first_of("[]") != std::string_view::npos) continue;
    size_t b = i;
    while (b > 0 && space(line[b - 1])) --b;
    if (b > 0 && (line[b - 1] == '"' || line[b - 1] == '\'')) --b;
    while (b > 0 && space(line[b - 1])) --b;
    size_t e = j + 2;
    while (e < line.size() && space(line[e])) ++e;
    if (e < line.size() && (line[e] == '"' || line[e] == '\'')) ++e;
    while (e < line.size() && space(line[e])) ++e;
    bool before = b == 0 || std::string_view(":-[,").find(line[b - 1]) != std::string_view::npos;
    bool after = e == line.size() || line[e] == ',' || line[e] == ']';
    if (before && after) f(line.substr(i, j + 2 - i));
  }
}

void addOnce(std::vector<std::string>& to, std::string v) {
  if (!v.empty() && std::find(to.begin(), to.end(), v) == to.end()) to.push_back(std::move(v));
}

// The YAML document of a body's front matter; nothing when it has none or it does not parse.
std::optional<YAML::Node> frontMatter(std::string_view body) {
  size_t end = frontMatterEnd(body);
  if (end == 0) return std::nullopt;
  // The YAML is what lies between the two fence lines.
  std::string_view yaml = body.substr(0, end);
  yaml.remove_prefix(yaml.find('\n') + 1);
  yaml = yaml.substr(0, yaml.find_last_of('\n', yaml.size() >= 2 ? yaml.size() - 2 : 0) + 1);
  try {
    return YAML::Load(std::string(yaml));
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// Writes a YAML value as JSON. Plain scalars that read as YAML's booleans, null or numbers are
// those; quoted ones and everything else are strings. Past the depth or the values left, a
// value is null.
void writeYAML(platform::JsonWriter& j, const YAML::Node& v, int depth, int& left) {
  if (depth > 32 || --left < 0 || !v.IsDefined() || v.IsNull()) {
    j.Null();
  } else if (v.IsMap()) {
    j.BeginObject();
    for (const auto& kv : v) {
      j.Key(kv.first.IsScalar() ? kv.first.Scalar() : std::string("?"));
      writeYAML(j, kv.second, depth + 1, left);
    }
    j.EndObject();
  } else if (v.IsSequence()) {
    j.BeginArray();
    for (const YAML::Node& item : v) writeYAML(j, item, depth + 1, left);
    j.EndArray();
  } else {
    const std::string& s = v.Scalar();
    static const re2::RE2 number(R"(-?(0|[1-9][0-9]{0,15}))");
    bool plain = v.Tag() == "?";
    if (plain && (s == "true" || s == "false")) {
      j.Bool(s == "true");
    } else if (plain && (s == "~" || s == "null")) {
      j.Null();
    } else if (plain && re2::RE2::FullMatch(s, number)) {
      j.Int(std::stoll(s));
    } else {
      j.String(platform::ToValidUTF8(s));
    }
  }
}

}  // namespace

std::optional<std::string> PropertiesJSON(std::string_view body) {
  auto doc = frontMatter(body);
  if (!doc || !(doc->IsNull() || doc->IsMap())) return std::nullopt;
  std::string out;
  platform::JsonWriter j(out);
  if (doc->IsNull()) {
    j.BeginObject().EndObject();
  } else {
    int left = kMaxValues;
    writeYAML(j, *doc, 0, left);
  }
  return out;
}

std::optional<Properties> ReadProperties(std::string_view body) {
  auto found = frontMatter(body);
  if (!found) return std::nullopt;
  const YAML::Node& doc = *found;
  Properties p;
  if (doc.IsNull()) return p;
  if (!doc.IsMap()) return std::nullopt;
  std::vector<std::string> values;  // the values that are links as a whole, as YAML reads them
  int left = kMaxValues;
  for (const auto& kv : doc) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    if (key == "tags" || key == "tag") {
      for (std::string& t : strings(kv.second, ", ")) {
        if (t.starts_with('#')) t.erase(0, 1);
        // A property's tag is one the text would read as #tag, whole.
        std::vector<std::string> found = tagsIn("#" + t);
        if (found.size() == 1 && found[0] == platform::ToLower(t)) addOnce(p.tags, found[0]);
      }
    } else if (key == "aliases" || key == "alias") {
      for (const std::string& a : strings(kv.second, "")) addOnce(p.aliases, CleanTitle(a));
    } else {
      linksOf(kv.second, values, left);
    }
  }
  // A link counts where a line holds it as a whole value that YAML reads too, so that a rename
  // finds each link that counts, and only those.
  if (values.empty()) return p;
  size_t head = frontMatterEnd(body);
  for (size_t start = 0; start < head;) {
    size_t nl = std::min(body.find('\n', start), head);
    eachValueLink(body.substr(start, nl - start), [&](std::string_view v) {
      if (std::find(values.begin(), values.end(), v) == values.end()) return;
      p.links.emplace_back(v);
      size_t at = static_cast<size_t>(v.data() - body.data());
      p.linkSpans.push_back({at, at + v.size()});
    });
    start = nl + 1;
  }
  return p;
}

}  // namespace tarn::store
