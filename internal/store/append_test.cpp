// Appending to a page: the paragraph it adds, its refusals, its request key, and appends and
// saves at the same time, none lost.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/platform/format.h"
#include "internal/store/ops_fixture.h"
#include "internal/store/store.h"

namespace tarn::store {
namespace {

using testing::OpsTest;

TEST_F(OpsTest, AppendAddsAParagraphAtTheEnd) {
  struct Case {
    // In the third case the text's own leading line feeds are dropped before the blank line is put
    // in, so the gap does not grow. In the last, Append joins the text with its final line feed,
    // and the expected body holds only if the save drops it.
    std::string body, text, want;
  } cases[] = {
      {"", "first", "first"},
      {"one line", "more", "one line\n\nmore"},
      {"ends in a list\n- a\n- b", "\n\nafter", "ends in a list\n- a\n- b\n\nafter"},
      {"x", "two\nlines\n", "x\n\ntwo\nlines"},
  };
  for (const Case& c : cases) {
    Note n = make("", c.body.empty() ? "-" : c.body);
    // The untitled page starts as "-" and is emptied by an update, so that Append meets an empty
    // body and must add no blank line before the text.
    if (c.body.empty()) {
      auto cleared = st().Update(n.ID, {.Body = "", .Base = n.Updated});
      ASSERT_FALSE(cleared.err) << cleared.err.message();
    }
    auto got = st().Append(n.ID, c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Body, c.want) << c.body;
    EXPECT_EQ(get(n.ID).Body, c.want);
  }
  expectDiskMatchesMemory();
}

TEST_F(OpsTest, AppendRefusesBlankTextAndPagesNotLive) {
  Note n = make("Page", "text");
  EXPECT_TRUE(is(st().Append(n.ID, " \n\t").error(), ErrEmpty));
  EXPECT_TRUE(is(st().Append("20260101-000000-abcdef", "x").error(), ErrNotFound));
  // Get still returns a trashed page, as the last check here shows, so Append has to test Trashed
  // itself to refuse it.
  ASSERT_TRUE(st().Trash(n.ID).has_value());
  EXPECT_TRUE(is(st().Append(n.ID, "x").error(), ErrNotFound));
  EXPECT_EQ(get(n.ID).Body, "text");
}

TEST_F(OpsTest, AppendWithARequestKeyLandsOnce) {
  Note n = make("Page", "start");
  ASSERT_TRUE(st().Append(n.ID, "once", "key-1").has_value());
  // A save by someone else comes between the append and its retry.
  Note now = get(n.ID);
  auto other = st().Update(n.ID, {.Title = "Page 2", .Base = now.Updated});
  ASSERT_FALSE(other.err) << other.err.message();
  // The retry finds key-1 recorded for this page and returns the page as it now is, without
  // writing. The title change in between has no bearing on that, since the match is on key and
  // page, not on the text or the update time.
  auto again = st().Append(n.ID, "once", "key-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(get(n.ID).Body, "start\n\nonce");
  // Another key is another append.
  ASSERT_TRUE(st().Append(n.ID, "once", "key-2").has_value());
  EXPECT_EQ(get(n.ID).Body, "start\n\nonce\n\nonce");
}

// Appends take turns on a lock, so only the pinning thread can make one stale. Its 15 saves are
// fewer than the 16 conflicts an append retries through, so raising kEach could let an append
// fail.
TEST_F(OpsTest, AppendsAndSavesAtOnceLoseNothing) {
  Note n = make("Log", "top");
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        auto got = st().Append(n.ID, platform::Format("line %d-%d", t, i));
        EXPECT_TRUE(got.has_value()) << got.error().message();
      }
    });
  }
  // A person renaming and pinning the page meanwhile: saves that leave the text be.
  threads.emplace_back([&] {
    // Results are ignored because an append may land between the read and the update, making this
    // save a conflict. Losing a pin change is fine here; losing a line is not.
    for (int i = 0; i < kEach; i++) {
      Note now = get(n.ID);
      (void)st().Update(n.ID, {.Pinned = i % 2 == 0, .Base = now.Updated});
    }
  });
  for (std::thread& th : threads) th.join();
  std::string body = get(n.ID).Body;
  // The threads interleave freely, so lines are looked for anywhere in the body and no order is
  // expected.
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kEach; i++) {
      EXPECT_NE(body.find(platform::Format("line %d-%d", t, i)), std::string::npos) << t << i;
    }
  }
  expectDiskMatchesMemory();
}

TEST_F(OpsTest, TitledFindsLivePagesByTheirLowerCasedTitle) {
  Note n = make("Reading List", "");
  Note gone = make("Old", "");
  ASSERT_TRUE(st().Trash(gone.ID).has_value());
  // Names must be passed in lower case, and the result is keyed by them while each Ref keeps the
  // title as written. The trashed page, the unknown name and the empty name add no entry.
  auto found = st().Titled({"reading list", "old", "missing", ""});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.at("reading list").ID, n.ID);
  EXPECT_EQ(found.at("reading list").Title, "Reading List");
}

}  // namespace
}  // namespace tarn::store
