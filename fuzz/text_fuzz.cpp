// The text rules on any page text: tags and links are found each once, cleaned and within
// their limits; every page has a name; and the link rewriting of a rename changes nothing but
// the targets of the links it rewrites (every other byte of the body is kept), leaves a body
// with no link to the old title as it is, and leaves no link to the old title behind.
//
// Input: the old title, a line feed, the new title, a line feed, then the body.
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/check.h"
#include "internal/platform/unicode.h"
#include "internal/store/text.h"

using namespace tarn;

namespace {

void check(bool ok, const char* what) { fuzz::Check(ok, "text_fuzz", what); }

// The body with every [[...]] replaced by [[]]: what must be the same before and after.
std::string withoutTargets(std::string_view body) {
  std::string s(body);
  RE2::GlobalReplace(&s, store::wikiLinkPattern(), "[[]]");
  return s;
}

std::string_view line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view l = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string oldTitle = store::CleanTitle(line(in));
  std::string newTitle = store::CleanTitle(line(in));
  std::string_view body = in;

  std::vector<std::string> tags = store::Tags(body);
  check(tags.size() <= store::kMaxKept, "too many tags");
  check(std::set<std::string>(tags.begin(), tags.end()).size() == tags.size(), "a tag twice");
  for (const std::string& t : tags) {
    check(!t.empty() && !t.starts_with('#') && !store::isNumber(t), "a bad tag");
    check(platform::IsValidUTF8(t), "a tag that is not UTF-8");
  }
  std::vector<std::string> links = store::Links(body);
  check(links.size() <= store::kMaxKept, "too many links");
  check(std::set<std::string>(links.begin(), links.end()).size() == links.size(), "a link twice");
  for (const std::string& l : links) {
    check(platform::ToLower(l) == l, "a link target not in lower case");
  }
  std::string name = store::nameOf(oldTitle, body);
  check(!name.empty(), "a page without a name");
  check(store::CleanTitle(oldTitle) == oldTitle, "CleanTitle is not stable");

  if (oldTitle.empty() || newTitle.empty()) return 0;
  std::string oldLower = platform::ToLower(oldTitle);
  std::set<std::string, std::less<>> taken;
  if (newTitle.find('#') != std::string::npos) taken.insert(platform::ToLower(newTitle));
  std::string out = store::RewriteLinks(body, oldLower, newTitle, taken);
  check(withoutTargets(out) == withoutTargets(body), "a byte outside the rewritten links changed");
  // Links and the rename read code alike: what the one leaves out the other keeps as written.
  // (A new title with a backquote may pair with one after it and make code of what was text,
  // or text of what was code, so the second check leaves such titles out.)
  bool linked = std::find(links.begin(), links.end(), oldLower) != links.end();
  if (!linked && links.size() < store::kMaxKept) {
    check(out == body, "a body with no link to the old title was changed");
  }
  if (platform::ToLower(newTitle) != oldLower && taken.empty() &&
      newTitle.find('`') == std::string::npos) {
    std::vector<std::string> after = store::Links(out);
    if (after.size() < store::kMaxKept) {
      check(std::find(after.begin(), after.end(), oldLower) == after.end(),
            "a link to the old title is left after the rename");
    }
  }
  return 0;
}
