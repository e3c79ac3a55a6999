// Each step of writing a page's file failing in turn, for a save, a new page and a journal day:
// a failed write, flush or rename is no change, in memory or on disk; a folder flush that fails
// after the rename leaves the change in place and says it may not be durable.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/platform/test_files.h"
#include "internal/store/ops_fixture.h"
#include "internal/store/store.h"

namespace tarn::store {
namespace {

using platform::FileStep;

class StepsTest : public testing::NotebookTest {};

TEST_F(StepsTest, APageFileThatDoesNotLandIsNoChange) {
  Note page = make("Page", "v1");
  struct Op {
    std::string name;
    // Runs the change the n-th time (each time a change of its own): its error, and whether
    // the notebook then holds it.
    std::function<std::pair<platform::Error, bool>(int n)> run;
  };
  const Op ops[] = {
      {"save",
       [&](int n) {
         std::string body = "v" + std::to_string(n + 2);
         UpdateResult r = st().Update(page.ID, {.Body = body});
         EXPECT_NE(static_cast<bool>(r.err), r.note.has_value()) << "an answer or an error";
         return std::pair(r.err, get(page.ID).Body == body);
       }},
      {"new page",
       [&](int n) {
         auto made = st().Create("New " + std::to_string(n), "text", "");
         bool there = false;
         for (const Note& x : st().List("", "", "", 0, 100).notes) {
           there = there || x.Title == "New " + std::to_string(n);
         }
         return std::pair(made ? platform::Error() : made.error(), there);
       }},
      {"journal day",
       [&](int n) {
         std::string day = "2024-03-0" + std::to_string(n + 1);
         auto d = st().Daily(day);
         return std::pair(d ? platform::Error() : d.error(), st().Get("daily-" + day).has_value());
       }},
  };
  const FileStep steps[] = {FileStep::kWrite, FileStep::kSyncFile, FileStep::kRename,
                            FileStep::kSyncDir};
  for (int n = 0; n < 4; ++n) {
    for (const Op& op : ops) {
      SCOPED_TRACE(op.name + ", failing step " + std::to_string(n));
      std::pair<platform::Error, bool> got;
      {
        platform::testing::FileWatch failing([&](FileStep s, const std::string& path) {
          return s == steps[n] && path.find("/notes") != std::string::npos;
        });
        got = op.run(n);
      }
      auto [err, changed] = got;
      ASSERT_TRUE(err) << "answered as done";
      if (steps[n] == FileStep::kSyncDir) {
        // The rename happened: memory shows it, and the answer says only the disk's
        // confirmation is missing.
        EXPECT_TRUE(is(err, platform::ErrNotDurable)) << err.message();
        EXPECT_TRUE(changed);
      } else {
        EXPECT_FALSE(is(err, platform::ErrNotDurable)) << err.message();
        EXPECT_FALSE(changed);
      }
      expectDiskMatchesMemory();
    }
  }
}

}  // namespace
}  // namespace tarn::store
