// Any bytes as a page file give a page, and the page survives being written and read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/platform/json.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/store/text.h"

using namespace tarn;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "page_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Time modified = platform::FromUnixSeconds(1700000000);
  store::Note n = store::Parse("page-1", text, modified);

  check(!n.Name.empty(), "empty name");
  check(platform::IsValidUTF8(n.Title), "title not UTF-8");
  check(platform::CountRunes(n.Title) <= 120, "title too long");
  check(store::CleanTitle(n.Title) == n.Title, "title not clean");
  check(n.Parent.empty() || store::ValidID(n.Parent), "bad parent");
  check(n.Daily.empty() || (platform::ValidDate(n.Daily) && n.Title == n.Daily), "bad daily");
  for (const std::string& t : n.Tags) {
    check(!t.empty() && t.size() <= 40 && !store::isNumber(t), "bad tag");
  }

  std::string json;
  platform::JsonWriter w(json);
  store::WriteJson(w, n);
  check(platform::ParseJson(json).has_value(), "JSON form does not parse");

  // A body can end in a lone carriage return, which the final line feed of the file turns
  // into a CRLF that reading folds away; everything else comes back exactly.
  store::Note back = store::Parse("page-1", store::Format(n), platform::Time{});
  check(back.Title == n.Title, "title changed");
  check(back.Parent == n.Parent, "parent changed");
  check(back.Created == n.Created, "created changed");
  check(back.Updated == n.Updated, "updated changed");
  check(back.Pinned == n.Pinned, "pinned changed");
  check(back.Daily == n.Daily, "daily changed");
  if (!n.Body.ends_with('\r')) check(back.Body == n.Body, "body changed");
  return 0;
}
