// The fixture of the query tests: a notebook seeded with plain page files, so that every time
// and flag is the test's own. Test code only.
#pragma once

#include <string>
#include <vector>

#include "internal/store/ops_fixture.h"

namespace tarn::store::testing {

using Strings = std::vector<std::string>;

// One page file to seed: its folder, ID, and front matter fields.
struct Seed {
  std::string id;
  std::string title;
  std::string created = "2024-01-01T00:00:00Z";
  std::string updated;  // the created time when empty
  std::string body;
  std::string more;  // further front matter lines (pinned, daily, parent)
  bool trash = false;
};

class QueryTest : public NotebookTest {
 protected:
  void seed(const std::vector<Seed>& pages) {
    for (const Seed& s : pages) {
      std::string text = "---\n";
      if (!s.title.empty()) text += "title: \"" + s.title + "\"\n";
      text += "created: " + s.created +
              "\nupdated: " + (s.updated.empty() ? s.created : s.updated) + "\n" + s.more +
              "---\n\n" + s.body + "\n";
      plain(s.trash ? "trash" : "notes", s.id, text);
    }
    open();
  }
};

}  // namespace tarn::store::testing
