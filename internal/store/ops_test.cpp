// Page operations on a notebook in a temporary folder: making, reading and changing pages,
// renames, and saves running at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/format.h"
#include "internal/store/ops_fixture.h"
#include "internal/store/store.h"

namespace tarn::store {
namespace {

using platform::Error;
using platform::Time;
using testing::T;
namespace fs = std::filesystem;
using testing::OpsTest;

// Every refusal of Create is one of the fixed errors and adds nothing, in memory or on disk.
TEST_F(OpsTest, CreateRefusesBadInput) {
  Note plan = make("Plan", "text");
  Note gone = trashed("Old idea");
  Note day = *st().Daily("2024-03-05");
  std::string over(kMaxBody + 1, 'x');
  struct Case {
    std::string title, body, parent;
    Error want;
  } cases[] = {
      {"", " \n  \n\t", "", ErrEmpty},
      {"[[]] | ", "", "", ErrEmpty},
      {"Fine", over, "", ErrTooLong},
      // The length is checked first, whatever else is wrong.
      {"2026-10-31", over, "no-such-page", ErrTooLong},
      {"PLAN", "", "", ErrTitleTaken},
      {"2026-10-31", "", "", ErrTitleTaken},
      {"Child", "", "no-such-page", ErrBadParent},
      {"Child", "", gone.ID, ErrBadParent},
      {"Child", "", day.ID, ErrBadParent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.parent);
    auto r = st().Create(c.title, c.body, c.parent);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), c.want)) << r.error().message();
  }
  EXPECT_EQ(StoreAccess::pages(st()).size(), 3u);
  EXPECT_EQ(std::distance(fs::directory_iterator(notesDir()), fs::directory_iterator()), 2);
  EXPECT_EQ(ErrTooLong.message(), "that page is too long");
  EXPECT_EQ(ErrBadParent.message(),
            "a page can only go inside another page, and not inside itself");
}

TEST_F(OpsTest, CreateAcceptsTheLongestBodyAndTrashedTitles) {
  trashed("Idea");
  std::string longest(kMaxBody, 'x');
  auto r = st().Create("Idea", longest, "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Body.size(), kMaxBody);
  // The limit is on the text as received: line ends normalised away do not make it fit.
  std::string crlf;
  while (crlf.size() < kMaxBody) crlf += "a\r\n";
  crlf.resize(kMaxBody + 1);
  EXPECT_TRUE(is(st().Create("Crlf", crlf, "").error(), ErrTooLong));
}

TEST_F(OpsTest, CreateSavesThePage) {
  Note parent = make("Projects");
  Note n = make("  Weekly   plan ", "Call #Alice\r\nabout [[Projects]]  \n\n", parent.ID);
  EXPECT_EQ(n.ID.size(), 22u);
  EXPECT_EQ(n.Title, "Weekly plan");
  EXPECT_EQ(n.Body, "Call #Alice\nabout [[Projects]]");
  EXPECT_EQ(n.Tags, std::vector<std::string>{"alice"});
  EXPECT_EQ(n.Created, n.Updated);
  EXPECT_EQ(n.Parent, parent.ID);
  EXPECT_TRUE(fs::exists(notesFile(n.ID)));
  expectDiskMatchesMemory();
}

// Two pages made in the same second may draw the same ID; the second must not take over the
// first page's file.
TEST_F(OpsTest, CreateDrawsAnotherIDWhenTheMadeOneIsInUse) {
  std::vector<std::string> draws = {"20260101-000000-aaaaaa", "20260101-000000-aaaaaa",
                                    "20260101-000000-aaaaaa", "20260101-000000-bbbbbb"};
  size_t next = 0;
  StoreAccess::setMakeID(st(), [&](Time) { return draws.at(next++); });
  Note first = make("First", "one");
  Note second = make("Second", "two");
  EXPECT_EQ(first.ID, "20260101-000000-aaaaaa");
  EXPECT_EQ(second.ID, "20260101-000000-bbbbbb");
  EXPECT_EQ(get(first.ID).Body, "one");
  auto again = reopen();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Get(first.ID)->Title, "First");
  EXPECT_EQ(again->Get(second.ID)->Title, "Second");
}

// An ID asked for, when taken, is drawn again until the draw is free: a draw that meets a page
// too must not be taken for the new page, least of all for the page it goes inside.
TEST_F(OpsTest, CreateDrawsUntilTheIDIsFree) {
  std::vector<std::string> draws = {"20260101-000000-aaaaaa", "20260101-000000-aaaaaa",
                                    "20260101-000000-aaaaaa", "20260101-000000-cccccc"};
  size_t next = 0;
  StoreAccess::setMakeID(st(), [&](Time) { return draws.at(next++); });
  Note parent = make("Parent");
  auto child = st().Create(
      NewPage{.Title = "Child", .Body = "in", .Parent = parent.ID, .ID = "20260101-000000-aaaaaa"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(child->ID, "20260101-000000-cccccc");
  EXPECT_EQ(child->Parent, parent.ID);
  EXPECT_EQ(get(parent.ID).Title, "Parent");
  expectDiskMatchesMemory();
}

// The import key a page was made with stays through saves and the trash, and after reopening.
TEST_F(OpsTest, TheImportKeyStaysWithThePage) {
  auto n = st().Create(NewPage{.Title = "From the archive", .Body = "one", .Import = "ab-cd"});
  ASSERT_TRUE(n.has_value()) << n.error().message();
  Note plain = make("Mine", "two");
  ASSERT_FALSE(st().Update(n->ID, {.Body = "edited", .Request = "save-1"}).err);
  ASSERT_TRUE(st().Trash(n->ID).has_value());
  open();
  EXPECT_EQ(st().Imported(), (std::map<std::string, std::string>{{"ab-cd", n->ID}}));
  EXPECT_EQ(get(n->ID).Body, "edited");
  EXPECT_EQ(get(plain.ID).Import, "");
}

TEST_F(OpsTest, DailyRefusesDatesThatAreNotDays) {
  for (std::string_view d :
       {"2026-2-3", "2026-02-30", "", "2026-02-03x", "26-02-03", "2026/02/03"}) {
    auto r = st().Daily(d);
    ASSERT_FALSE(r.has_value()) << d;
    EXPECT_TRUE(is(r.error(), ErrBadDate)) << d;
  }
  EXPECT_TRUE(StoreAccess::pages(st()).empty());
}

TEST_F(OpsTest, DailyMakesOnePagePerDayAndBringsItBack) {
  auto a = st().Daily("2024-02-29");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ID, "daily-2024-02-29");
  EXPECT_EQ(a->Title, "2024-02-29");
  EXPECT_EQ(a->Daily, "2024-02-29");
  EXPECT_EQ(a->Body, "");
  auto b = st().Daily("2024-02-29");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Created, a->Created);

  auto u = st().Update(a->ID, {.Body = "written"});
  ASSERT_FALSE(u.err);
  ASSERT_TRUE(st().Trash(a->ID).has_value());
  auto back = st().Daily("2024-02-29");
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->Trashed);
  EXPECT_EQ(back->Body, "written");
  EXPECT_EQ(back->Updated, u.note->Updated);
  EXPECT_TRUE(fs::exists(notesFile(a->ID)));
  EXPECT_FALSE(fs::exists(trashFile(a->ID)));
  expectDiskMatchesMemory();
}

// What an import brings beside the text (times, pin, an ID, a journal day) is kept as given,
// on disk too; a title already taken is numbered instead of refused when asked.
TEST_F(OpsTest, CreateKeepsWhatANewPageBrings) {
  Note taken = make("Garden");
  auto a = st().Create(NewPage{.Title = "garden",
                               .Body = "Beds",
                               .Created = T("2021-03-04T05:06:07Z"),
                               .Updated = T("2022-01-02T03:04:05.5Z"),
                               .Pinned = true,
                               .ID = "20210304-050607-00000a",
                               .Renumber = true});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->ID, "20210304-050607-00000a");
  EXPECT_EQ(a->Title, "garden 2");
  EXPECT_EQ(a->Created, T("2021-03-04T05:06:07Z"));
  EXPECT_EQ(a->Updated, T("2022-01-02T03:04:05.5Z"));
  EXPECT_TRUE(a->Pinned);
  // Without Renumber the taken title is refused as ever; an ID in use, a journal ID or a
  // malformed one is replaced by a new one made from the creation time.
  auto refused = st().Create(NewPage{.Title = "GARDEN", .Body = "x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(is(refused.error(), ErrTitleTaken));
  for (std::string_view id : {"20210304-050607-00000a", "daily-2021-03-04", "Bad ID", ""}) {
    auto n = st().Create(NewPage{.Body = "text", .Created = T("2021-03-04T05:06:07Z"), .ID = id});
    ASSERT_TRUE(n.has_value()) << id;
    EXPECT_NE(n->ID, id);
    EXPECT_TRUE(n->ID.starts_with("20210304-050607-")) << n->ID;
    EXPECT_EQ(n->Updated, n->Created) << "an absent updated time is the creation time";
  }
  // A date-shaped title stays a journal day's: numbered, it is an ordinary title.
  auto dated = st().Create(NewPage{.Title = "2021-03-04", .Renumber = true});
  ASSERT_TRUE(dated.has_value());
  EXPECT_EQ(dated->Title, "2021-03-04 2");
  EXPECT_EQ(taken.Title, get(taken.ID).Title);
  expectDiskMatchesMemory();
}

TEST_F(OpsTest, CreateMakesAJournalDayOnlyOnce) {
  auto day = st().Create(NewPage{.Title = "ignored",
                                 .Body = "Rain",
                                 .Parent = "nowhere",
                                 .Created = T("2020-05-06T07:00:00Z"),
                                 .Pinned = true,
                                 .Daily = "2020-05-06",
                                 .ID = "20200506-070000-000001"});
  ASSERT_TRUE(day.has_value()) << day.error().message();
  EXPECT_EQ(day->ID, "daily-2020-05-06");
  EXPECT_EQ(day->Title, "2020-05-06");
  EXPECT_EQ(day->Daily, "2020-05-06");
  EXPECT_EQ(day->Parent, "");
  EXPECT_EQ(day->Body, "Rain");
  EXPECT_TRUE(day->Pinned);
  EXPECT_EQ(day->Created, T("2020-05-06T07:00:00Z"));
  // An empty day is a day all the same; a day already there, live or trashed, is refused
  // and left as it was; a date that is no day is refused.
  ASSERT_TRUE(st().Create(NewPage{.Daily = "2020-05-07"}).has_value());
  ASSERT_TRUE(st().Trash("daily-2020-05-07").has_value());
  for (std::string_view date : {"2020-05-06", "2020-05-07"}) {
    auto again = st().Create(NewPage{.Body = "Sun", .Daily = date});
    ASSERT_FALSE(again.has_value()) << date;
    EXPECT_TRUE(is(again.error(), ErrTitleTaken)) << again.error().message();
  }
  EXPECT_EQ(get("daily-2020-05-06").Body, "Rain");
  EXPECT_TRUE(get("daily-2020-05-07").Trashed);
  auto bad = st().Create(NewPage{.Body = "x", .Daily = "2020-02-30"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(is(bad.error(), ErrBadDate));
  expectDiskMatchesMemory();
}

TEST_F(OpsTest, GetGivesLiveAndTrashedPagesAndCopies) {
  Note live = make("Live");
  Note gone = trashed("Gone");
  EXPECT_FALSE(get(live.ID).Trashed);
  EXPECT_TRUE(get(gone.ID).Trashed);
  EXPECT_TRUE(is(st().Get("nope").error(), ErrNotFound));
  Note copy = get(live.ID);
  copy.Title = "changed";
  copy.Tags.push_back("x");
  EXPECT_EQ(get(live.ID).Title, "Live");
  EXPECT_TRUE(get(live.ID).Tags.empty());
}

// The base time guards content to the nanosecond; pinning and moving are never checked.
TEST_F(OpsTest, UpdateDetectsConflictsToTheNanosecond) {
  Note p = make("Plan", "v1");
  Note other = make("Other");
  const Time at = p.Updated;
  const Time old = at - std::chrono::nanoseconds(1);
  const Time later = at + std::chrono::nanoseconds(1);
  struct Case {
    const char* what;
    Change c;
    bool conflict;
  } cases[] = {
      {"body, base a nanosecond early", {.Body = "v2", .Base = old}, true},
      {"body, base a nanosecond late", {.Body = "v2", .Base = later}, true},
      // The text is what the page holds already (a retried save): nothing to lose.
      {"same body, old base", {.Body = "v1", .Base = old}, false},
      {"same body and title, old base", {.Title = "Plan", .Body = "v1\n", .Base = old}, false},
      {"same body, other title, old base", {.Title = "Plan C", .Body = "v1", .Base = old}, true},
      {"title, old base", {.Title = "Plan B", .Base = old}, true},
      {"same title, old base", {.Title = "Plan", .Base = old}, false},
      {"pin, old base", {.Pinned = true, .Base = old}, false},
      {"parent, old base", {.Parent = other.ID, .Base = old}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateResult r = st().Update(p.ID, c.c);
    if (c.conflict) {
      EXPECT_TRUE(is(r.err, ErrConflict));
      ASSERT_TRUE(r.note.has_value());
      EXPECT_EQ(r.note->Body, "v1");
      EXPECT_EQ(r.note->Updated, at);
    } else {
      EXPECT_FALSE(r.err) << r.err.message();
      ASSERT_TRUE(r.note.has_value());
      EXPECT_EQ(r.note->Updated, at);
    }
    EXPECT_EQ(get(p.ID).Body, "v1");
    EXPECT_EQ(get(p.ID).Title, "Plan");
  }
  EXPECT_TRUE(get(p.ID).Pinned);
  EXPECT_EQ(get(p.ID).Parent, other.ID);

  UpdateResult exact = st().Update(p.ID, {.Body = "v2", .Base = at});
  ASSERT_FALSE(exact.err);
  EXPECT_GT(exact.note->Updated, at);
  UpdateResult none = st().Update(p.ID, {.Body = "v3"});
  ASSERT_FALSE(none.err);
  EXPECT_GT(none.note->Updated, exact.note->Updated);
  expectDiskMatchesMemory();
}

// Absent fields leave the page alone; empty ones are values.
TEST_F(OpsTest, UpdateTellsAbsentFromEmpty) {
  Note parent = make("Parent");
  Note p = make("Plan", "text", parent.ID);
  UpdateResult r = st().Update(p.ID, {.Pinned = true});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.note->Title, "Plan");
  EXPECT_EQ(r.note->Body, "text");
  EXPECT_EQ(r.note->Parent, parent.ID);

  r = st().Update(p.ID, {.Title = "", .Parent = ""});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.note->Title, "");
  EXPECT_EQ(r.note->Name, "text");
  EXPECT_EQ(r.note->Parent, "");
  EXPECT_TRUE(r.note->Pinned);

  r = st().Update(p.ID, {.Body = ""});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.note->Body, "");
  EXPECT_EQ(r.note->Name, "Untitled");
  expectDiskMatchesMemory();
}

TEST_F(OpsTest, UpdateRefusesBadChangesAndChangesNothing) {
  Note top = make("Top", "top");
  Note mid = make("Mid", "", top.ID);
  Note low = make("Low", "", mid.ID);
  Note live = make("Taken");
  Note gone = trashed("Gone");
  Note day = *st().Daily("2024-03-05");
  std::string over(kMaxBody + 1, 'x');
  struct Case {
    const char* what;
    std::string id;
    Change c;
    Error want;
  } cases[] = {
      {"unknown page", "nope", {.Body = "x"}, ErrNotFound},
      {"too long", top.ID, {.Body = over}, ErrTooLong},
      {"journal renamed", day.ID, {.Title = "Monday"}, ErrJournalTitle},
      {"journal nested", day.ID, {.Parent = top.ID}, ErrBadParent},
      {"under itself", top.ID, {.Parent = top.ID}, ErrBadParent},
      {"under its child", top.ID, {.Parent = mid.ID}, ErrBadParent},
      {"under its grandchild", top.ID, {.Parent = low.ID}, ErrBadParent},
      {"under a missing page", top.ID, {.Parent = "no-such-page"}, ErrBadParent},
      {"under a trashed page", top.ID, {.Parent = gone.ID}, ErrBadParent},
      {"under a journal day", top.ID, {.Parent = day.ID}, ErrBadParent},
      {"a live page's title in other case", top.ID, {.Title = "TAKEN"}, ErrTitleTaken},
      {"a date-shaped title", top.ID, {.Title = "2024-03-06"}, ErrTitleTaken},
      // A trashed page cannot take a live page's title either.
      {"trashed page takes a live title", gone.ID, {.Title = "taken"}, ErrTitleTaken},
  };
  auto before = StoreAccess::pages(st());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateResult r = st().Update(c.id, c.c);
    EXPECT_TRUE(is(r.err, c.want)) << r.err.message();
    EXPECT_FALSE(r.note.has_value());
  }
  auto after = StoreAccess::pages(st());
  for (const auto& [id, n] : before) {
    EXPECT_EQ(after.at(id).Title, n.Title) << id;
    EXPECT_EQ(after.at(id).Parent, n.Parent) << id;
    EXPECT_EQ(after.at(id).Body, n.Body) << id;
    EXPECT_EQ(after.at(id).Updated, n.Updated) << id;
  }

  // What a journal day may do: keep its own date as title, stay at the top level.
  UpdateResult ok = st().Update(day.ID, {.Title = "2024-03-05", .Parent = ""});
  EXPECT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.note->Updated, day.Updated);
  // A trashed page may take a title no live page has, and stays in the trash.
  ok = st().Update(gone.ID, {.Title = "Fresh"});
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_TRUE(ok.note->Trashed);
  EXPECT_TRUE(fs::exists(trashFile(gone.ID)));
  EXPECT_FALSE(fs::exists(notesFile(gone.ID)));
  // Moving a page down into a sibling's branch is fine.
  Note side = make("Side");
  ok = st().Update(side.ID, {.Parent = low.ID});
  EXPECT_FALSE(ok.err);
  expectDiskMatchesMemory();
}

// A chain deeper than any fixed walking bound still refuses a loop.
TEST_F(OpsTest, UpdateRefusesALoopThroughADeepChain) {
  Note top = make("Level 0");
  std::string parent = top.ID;
  for (int i = 1; i <= 205; ++i) parent = make(platform::Format("Level %d", i), "", parent).ID;
  UpdateResult r = st().Update(top.ID, {.Parent = parent});
  EXPECT_TRUE(is(r.err, ErrBadParent)) << r.err.message();
  EXPECT_EQ(get(top.ID).Parent, "");
}

TEST_F(OpsTest, RenameRewritesLinksInOtherLivePages) {
  Note target = make("Old", "I am [[Old]] myself");
  Note a = make("A",
                "See [[Old]], [[old|label]] and [[ OLD ]] but not [[Older]] or [[Other|Old]]\n"
                "```\n[[Old]] in a fence\n```\n"
                "and `[[Old]]` in code once a real link is there");
  Note onlyCode = make("B", "only `[[Old]]` here\n```\n[[Old]]\n```");
  Note gone = make("C", "[[Old]]");
  ASSERT_TRUE(st().Trash(gone.ID).has_value());
  gone = get(gone.ID);

  UpdateResult r = st().Update(target.ID, {.Title = "New"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.note->Title, "New");
  EXPECT_EQ(r.note->Body, "I am [[Old]] myself");
  Note a2 = get(a.ID);
  // Code stays as written: a code span is no more rewritten than a fence.
  EXPECT_EQ(a2.Body,
            "See [[New]], [[New|label]] and [[New]] but not [[Older]] or [[Other|Old]]\n"
            "```\n[[Old]] in a fence\n```\n"
            "and `[[Old]]` in code once a real link is there");
  EXPECT_GT(a2.Updated, a.Updated);
  EXPECT_EQ(a2.links, (std::vector<std::string>{"new", "older", "other"}));
  EXPECT_EQ(get(onlyCode.ID).Body, onlyCode.Body);
  EXPECT_EQ(get(onlyCode.ID).Updated, onlyCode.Updated);
  EXPECT_EQ(get(gone.ID).Body, "[[Old]]");
  EXPECT_EQ(get(gone.ID).Updated, gone.Updated);
  expectDiskMatchesMemory();

  // A change of letter case is a rename; removing the title rewrites nothing.
  r = st().Update(target.ID, {.Title = "NEW"});
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(get(a.ID).Body.starts_with("See [[NEW]], [[NEW|label]] and [[NEW]]"));
  Note before = get(a.ID);
  r = st().Update(target.ID, {.Title = ""});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(get(a.ID).Body, before.Body);
  EXPECT_EQ(get(a.ID).Updated, before.Updated);
}

// A rename whose rewritten links would make a linking page longer than a page may be is
// refused whole: no page changes, in memory or on disk, and the error counts the pages.
TEST_F(OpsTest, RenameThatWouldMakeLinkingPagesTooLongChangesNothing) {
  sequentialIDs();
  // "[[a]]" becomes "[[bb]]": one byte more per link.
  auto links = [](size_t n, size_t pad) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "[[a]]";
    return out + std::string(pad, 'x');
  };
  struct Case {
    std::vector<std::string> bodies;
    std::string error;  // empty when the rename goes through
  } cases[] = {
      {{links(1, kMaxBody - 6)}, ""},  // reaches the limit exactly
      {{links(1, kMaxBody - 5)}, "the new title would make 1 page that links to this one"},
      {{links(52428, 0), links(52428, 0), "[[a]]"},
       "the new title would make 2 pages that link to this one"},
      {{links(1000, 0), "[[a]]\n```\n" + links(52426, 0)}, ""},  // a fence's links stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Note target = make("a");
    std::vector<Note> linking;
    for (const std::string& b : c.bodies) linking.push_back(make("", b));
    UpdateResult r = st().Update(target.ID, {.Title = "bb"});
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_TRUE(get(linking[0].ID).Body.starts_with("[[bb]]"));
    } else {
      EXPECT_TRUE(is(r.err, ErrRenameTooLong));
      EXPECT_TRUE(r.err.message().starts_with(c.error)) << r.err.message();
      EXPECT_TRUE(r.err.message().ends_with("longer than a page may be; nothing was changed"));
      EXPECT_FALSE(r.note.has_value());
      EXPECT_EQ(get(target.ID).Title, "a");
      EXPECT_EQ(get(target.ID).Updated, target.Updated);
      for (const Note& n : linking) {
        EXPECT_EQ(get(n.ID).Body, n.Body);
        EXPECT_EQ(get(n.ID).Updated, n.Updated);
      }
    }
    expectDiskMatchesMemory();
    // Clear the way for the next case.
    for (const Note& n : linking) ASSERT_TRUE(st().Trash(n.ID).has_value());
    ASSERT_TRUE(st().Trash(target.ID).has_value());
    ASSERT_FALSE(st().EmptyTrash().err);
  }
}

// Saves of many pages at once, mixed with trashing, restoring and renaming the same pages:
// nothing is lost or torn, and memory ends equal to what the next opening finds.
TEST_F(OpsTest, ConcurrentSavesAndMovesAgreeWithTheDisk) {
  sequentialIDs();
  std::vector<Note> pages;
  for (int i = 0; i < 6; ++i) pages.push_back(make(platform::Format("Page %d", i), "v0"));
  Note linking = make("Index", "[[Page 0]]");
  std::atomic<bool> stop{false};
  std::vector<std::jthread> pool;
  std::atomic<int> saved{0};
  for (int w = 0; w < 6; ++w) {
    pool.emplace_back([&, w] {
      for (int n = 1; !stop; ++n) {
        UpdateResult r = st().Update(pages[w].ID, {.Body = platform::Format("v%d", n)});
        if (!r.err) ++saved;
      }
    });
  }
  pool.emplace_back([&] {
    for (int n = 0; !stop; ++n) {
      (void)st().Trash(pages[1].ID);
      (void)st().Restore(pages[1].ID);
      (void)st().Update(pages[0].ID, {.Title = platform::Format("Page 0 %d", n)});
      (void)st().Update(pages[2].ID, {.Pinned = n % 2 == 0});
    }
  });
  // Bounded: until enough saves have gone through, or ten seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (saved < 600 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  stop = true;
  pool.clear();
  EXPECT_GE(saved, 600);
  expectDiskMatchesMemory();
  EXPECT_EQ(get(linking.ID).Body, "[[" + get(pages[0].ID).Title + "]]");
}

}  // namespace
}  // namespace tarn::store
