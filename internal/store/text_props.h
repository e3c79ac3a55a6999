// A page's own properties: the YAML front matter at the very start of its body (see
// frontMatterEnd), read with yaml-cpp. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/text_code.h"

namespace tarn::store {

// What Tarn reads of a page's properties; every other key is the page's own, kept as written.
struct Properties {
  std::vector<std::string> tags;     // tags: (or tag:), lower-case, without '#', each once
  std::vector<std::string> aliases;  // aliases: (or alias:), cleaned as titles, each once
  // The values that are a page link as a whole, "[[Page]]" (as other notebooks link pages in
  // properties), as written, in order, each a value of its own on its line ("key: [[Page]]",
  // "- [[Page]]", "key: ['[[Page]]', x]", quoted or not), and where each lies in the body.
  std::vector<std::string> links;
  std::vector<Span> linkSpans;
};

// Reads the properties of body; nothing when it has no front matter or that is not a YAML
// mapping (the page then shows it as code, and it names no tags or aliases).
std::optional<Properties> ReadProperties(std::string_view body);

// Writes every property of body as one JSON object's text: a mapping as an object, a list as
// an array, a plain true, false, null or number as itself and any other value as a string;
// nothing when ReadProperties gives nothing.
std::optional<std::string> PropertiesJSON(std::string_view body);

}  // namespace tarn::store
