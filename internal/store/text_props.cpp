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

// How many values one page's properties are written with at most: a few lines of YAML aliases
// (&a [*b, *b, ...]) can name more values than there are bytes on the disk.
constexpr int kMaxValues = 10000;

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
    }
  }
  return p;
}

}  // namespace tarn::store
