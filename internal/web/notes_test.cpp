// The notes routes: the sidebar and the feeds, making, reading and saving pages, renames and
// retried saves.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/store/store.h"
#include "internal/web/api_testing.h"
#include "internal/web/web_testing.h"

namespace tarn::web {

namespace {

namespace json = boost::json;
using testing::API;
using testing::call;
using testing::errorOf;
using testing::kMissing;
using testing::parse;
using testing::Reply;
using testing::signedIn;

TEST_F(API, KeptRepliesAreSentGzipToClientsThatTakeIt) {
  for (int i = 0; i < 30; i++) create("Page " + std::to_string(i), "text of the page");
  // The sidebar and the Home window, both kept between changes.
  for (const std::string path : {"/api/pages", "/api/notes?limit=50"}) {
    SCOPED_TRACE(path);
    Reply plain = get(path);
    ASSERT_EQ(plain.status, 200);
    ASSERT_GT(plain.body.size(), 1024u);
    EXPECT_EQ(plain.headers.Get("Vary"), "Accept-Encoding");
    EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
    for (int round = 0; round < 2; round++) {
      // After a change the coded form follows the new plain one.
      if (round == 1) {
        create("One more for " + path);
        plain = get(path);
      }
      platform::Headers h = signedIn(cookie);
      h.Set("Accept-Encoding", "gzip, deflate");
      Reply coded = call(this->h, "GET", path, h);
      EXPECT_EQ(coded.status, 200);
      EXPECT_EQ(coded.headers.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(coded.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(coded.headers.Get("Vary"), "Accept-Encoding");
      EXPECT_LT(coded.body.size(), plain.body.size());
      // Read back by Python's gzip module.
      std::string file = tmp.path() + "/pages.gz";
      ASSERT_FALSE(platform::WriteFileAtomic(file, coded.body, 0600));
      FILE* py = ::popen(
          ("python3 -c 'import gzip,sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())' " +
           file)
              .c_str(),
          "r");
      ASSERT_NE(py, nullptr);
      std::string back;
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, py)) > 0;) back.append(buf, n);
      ::pclose(py);
      EXPECT_EQ(back, plain.body) << round;
    }
  }
}

TEST_F(API, PagesRepliesWithCountsPagesAndTags) {
  create("Plan", "see #work");
  Reply r = get("/api/pages");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("{\"counts\":{")) << r.body;
  size_t pages = r.body.find(",\"pages\":["), tags = r.body.find(",\"tags\":[");
  EXPECT_TRUE(pages != std::string::npos && tags != std::string::npos && pages < tags) << r.body;
  json::object o = parse(r);
  EXPECT_EQ(o.at("counts").as_object().at("all").as_int64(), 1);
  EXPECT_EQ(o.at("pages").as_array().size(), 1u);
  EXPECT_EQ(o.at("tags").as_array().at(0).as_object().at("tag").as_string(), "work");
}

TEST_F(API, KeptRepliesAreNeverStaleAfterAChange) {
  // The sidebar reply and the first windows of the feeds are kept between changes. After every
  // kind of change, refused ones included, each must be exactly what a server that never
  // answered before makes of the folder.
  std::string plan = idOf(create("Plan", "#work"));
  std::string old = idOf(create("Old", "see [[Plan]] #work/q3"));
  const std::string keptTargets[] = {
      "/api/pages",
      "/api/notes",
      "/api/notes?view=all&limit=50",
      "/api/notes?limit=2",
      "/api/notes?view=pinned&offset=0",
      "/api/notes?view=daily",
      "/api/notes?view=trash&limit=3",
      "/api/notes?view=elsewhere",
  };
  auto sameAsFresh = [&](const std::string& step) {
    for (const std::string& target : keptTargets) {
      Reply kept = get(target);
      Reply fresh = call(testing::testServer(cfg)->Handler(), "GET", target, signedIn(cookie));
      ASSERT_EQ(kept.status, 200) << step << " " << target;
      EXPECT_EQ(kept.body, fresh.body) << step << " " << target;
    }
  };
  sameAsFresh("before any change");
  struct Step {
    std::string method, target, body;
  };
  const Step steps[] = {
      {"POST", "/api/notes", R"({"body":"untitled, in the feeds only #home"})"},
      {"POST", "/api/notes", R"({"title":"Zebra","body":"#home"})"},
      {"PUT", "/api/notes/" + plan, R"({"title":"Alpha plan"})"},  // relinks Old too
      {"PUT", "/api/notes/" + plan, R"({"pinned":true})"},
      {"PUT", "/api/notes/" + old, R"({"parent":")" + plan + R"("})"},
      {"POST", "/api/notes", R"({"title":"alpha PLAN"})"},    // refused: the title is taken
      {"PUT", "/api/notes/" + plan, R"({"title":"Zebra"})"},  // refused as well
      {"DELETE", "/api/notes/" + plan, ""},
      {"POST", "/api/notes/" + plan + "/restore", ""},
      {"DELETE", "/api/notes/" + old, ""},
      {"DELETE", "/api/notes/" + old + "?purge=1", ""},
      {"POST", "/api/daily", R"({"date":"2024-03-05"})"},
      {"PUT", "/api/notes/daily-2024-03-05", R"({"body":"a day #log"})"},
      {"DELETE", "/api/notes/daily-2024-03-05", ""},
      {"POST", "/api/daily", R"({"date":"2024-03-05"})"},  // back from the trash
      {"DELETE", "/api/notes/" + plan, ""},
      {"DELETE", "/api/trash", ""},
  };
  for (const Step& s : steps) {
    std::string step = s.method + " " + s.target + " " + s.body;
    Reply before = get("/api/pages");
    Reply r = send(s.method, s.target, s.body);
    ASSERT_LT(r.status, 500) << step << ": " << r.body;
    sameAsFresh(step);
    if (r.status >= 400) {
      EXPECT_EQ(get("/api/pages").body, before.body) << step;
    }
  }
}

// Each view's windows, kept or made afresh, hold that view's pages, as the sidebar counts them.
TEST_F(API, ListNotesWindowsFollowTheirView) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; i++) ids.push_back(idOf(create("", "Note " + std::to_string(i))));
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(send("PUT", "/api/notes/" + ids[i], R"({"pinned":true})").status, 200);
  }
  ASSERT_EQ(send("DELETE", "/api/notes/" + ids[5], "").status, 200);
  ASSERT_EQ(send("POST", "/api/daily", R"({"date":"2024-03-05"})").status, 200);
  ASSERT_EQ(send("PUT", "/api/notes/" + ids[0], R"({"pinned":false})").status, 200);
  json::object counts = parse(get("/api/pages")).at("counts").as_object();
  const struct {
    std::string view;
    int64_t want;
  } cases[] = {{"pinned", 3}, {"trash", 1}, {"daily", 1}, {"all", 6}};
  for (const auto& c : cases) {
    if (c.view != "all") {
      EXPECT_EQ(counts.at(c.view).as_int64(), c.want) << c.view;
    }
    for (const std::string window : {"&q=&offset=0&limit=50", "&q=&offset=1&limit=50", "&q=%20"}) {
      json::object o = parse(get("/api/notes?view=" + c.view + "&tag=" + window));
      EXPECT_EQ(o.at("total").as_int64(), c.want) << c.view << window;
    }
  }
}

TEST_F(API, ListNotesPagesAndClampsItsLimits) {
  for (int i = 0; i < 205; i++) create(platform::Format("Page %d", i));
  std::string aaa(200, 'a');
  create("Letters", aaa);
  const int64_t total = 206;
  struct Case {
    std::string query;
    size_t count;
  };
  const Case cases[] = {
      {"", 50},
      {"?limit=0", 50},
      {"?limit=-5", 50},
      {"?limit=201", 50},
      {"?limit=abc", 50},
      {"?limit=200", 200},
      {"?limit=1", 1},
      {"?limit=%2B1", 1},
      {"?limit=99999999999999999999", 50},
      {"?offset=200&limit=200", 6},
      {"?offset=99999999999999999999", 0},
      {"?offset=-99999999999999999999", 50},
      {"?offset=5x", 50},
  };
  for (const Case& c : cases) {
    Reply r = get("/api/notes" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    json::object o = parse(r);
    EXPECT_EQ(o.at("notes").as_array().size(), c.count) << c.query;
    EXPECT_EQ(o.at("total").as_int64(), total) << c.query;
    EXPECT_TRUE(r.body.starts_with("{\"notes\":[")) << "keys sorted";
  }
  // Newest first.
  json::array first = parse(get("/api/notes?limit=2")).at("notes").as_array();
  EXPECT_EQ(first.at(0).as_object().at("title").as_string(), "Letters");
  // A 300-byte query searches with its first 200 bytes.
  std::string q = aaa + std::string(100, 'b');
  json::object o = parse(get("/api/notes?q=" + q));
  EXPECT_EQ(o.at("total").as_int64(), 1);
  o = parse(get("/api/find?q=" + q));
  ASSERT_EQ(o.at("hits").as_array().size(), 1u);
  EXPECT_EQ(o.at("hits").as_array().at(0).as_object().at("title").as_string(), "Letters");
  // Queries are cut at 200 bytes: one of exactly 200 is kept whole (its last byte decides
  // whether it matches), one of 201 loses its last byte.
  struct Cut {
    std::string q;
    int64_t total;
  };
  const Cut cuts[] = {
      {std::string(199, 'a') + "b", 0},
      {aaa, 1},
      {aaa + "b", 1},
      {std::string(199, 'a') + "bb", 0},
  };
  for (const Cut& c : cuts) {
    EXPECT_EQ(parse(get("/api/notes?q=" + c.q)).at("total").as_int64(), c.total) << c.q.size();
    // Find falls back on the close word when the cut query matches nothing as written.
    json::object found = parse(get("/api/find?q=" + c.q));
    EXPECT_EQ(found.at("hits").as_array().size(), 1u) << c.q.size();
    EXPECT_EQ(found.contains("notice"), c.total == 0) << c.q.size();
  }
  // An empty search gives the 12 most recently updated pages.
  EXPECT_EQ(parse(get("/api/find?q=")).at("hits").as_array().size(), 12u);
}

TEST_F(API, CreateNoteStatuses) {
  Reply r = send("POST", "/api/notes", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "A page needs a title or some text");
  json::object made = create("Plan");
  EXPECT_FALSE(made.contains("backlinks"));
  r = send("POST", "/api/notes", R"({"TITLE":"pLAN"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            "{\"code\":\"title_taken\",\"error\":\"Another page already has that title\"}\n");
  r = send("POST", "/api/notes", R"({"title":5})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(errorOf(r).starts_with("Bad request: ")) << r.body;
  r = send("POST", "/api/notes", "[1,2]");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(errorOf(r).starts_with("Bad request: ")) << r.body;
  r = send("POST", "/api/notes", R"({"title":"Child","parent":")" + kMissing + "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "A page can only go inside another page, and not inside itself");
  r = send("POST", "/api/notes",
           json::serialize(json::object{{"body", std::string(store::kMaxBody + 1, 'x')}}));
  EXPECT_EQ(r.status, 413);
}

TEST_F(API, GetNoteCarriesBacklinks) {
  std::string plan = idOf(create("Plan", "the plan"));
  std::string ref = idOf(create("Notes", "see [[plan]]"));
  Reply r = get("/api/notes/" + plan);
  ASSERT_EQ(r.status, 200);
  json::object o = parse(r);
  EXPECT_EQ(o.at("body").as_string(), "the plan");
  json::array back = o.at("backlinks").as_array();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.at(0).as_object().at("id").as_string(), ref);
  EXPECT_TRUE(r.body.ends_with("}]}\n")) << "backlinks is the last member: " << r.body;
  r = get("/api/notes/" + ref);
  EXPECT_EQ(r.body.substr(r.body.size() - 17), ",\"backlinks\":[]}\n");
  // A trashed page is returned too.
  ASSERT_EQ(send("DELETE", "/api/notes/" + plan).status, 200);
  o = parse(get("/api/notes/" + plan));
  EXPECT_TRUE(o.at("trashed").as_bool());
}

TEST_F(API, UpdateNoteChecksBaseAndConflicts) {
  // A bad base is refused before the page is looked up.
  Reply r = send("PUT", "/api/notes/" + kMissing, R"({"body":"x","base":"yesterday"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "Base must be the page's updated time");

  json::object made = create("Plan", "first");
  std::string id = idOf(made);
  std::string updated(made.at("updated").as_string());
  r = send("PUT", "/api/notes/" + id,
           json::serialize(json::object{{"body", "second"}, {"base", updated}}));
  ASSERT_EQ(r.status, 200) << r.body;
  json::object o = parse(r);
  EXPECT_EQ(o.at("body").as_string(), "second");
  EXPECT_TRUE(o.at("backlinks").is_array());

  // The first version's time is stale now: 409 with the page as stored, nothing changed.
  r = send("PUT", "/api/notes/" + id,
           json::serialize(json::object{{"body", "third"}, {"base", updated}}));
  EXPECT_EQ(r.status, 409);
  o = parse(r);
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at("error").as_string(), "This page changed somewhere else");
  EXPECT_EQ(o.at("note").as_object().at("body").as_string(), "second");
  EXPECT_TRUE(r.body.starts_with("{\"error\":")) << r.body;
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("body").as_string(), "second");

  // A numeric offset is a valid base too; only pinning is never compared with the base.
  r = send("PUT", "/api/notes/" + id,
           R"({"pinned":true,"base":"2001-02-03T04:05:06+02:00","body":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  o = parse(r);
  EXPECT_TRUE(o.at("pinned").as_bool());
  EXPECT_EQ(o.at("body").as_string(), "second");
  EXPECT_TRUE(o.contains("backlinks"));

  std::string other = idOf(create("Other"));
  r = send("PUT", "/api/notes/" + other, R"({"title":"plan"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(parse(r).at("code").as_string(), "title_taken");
}

// A stale save that brings the text it started from is merged with the save made meanwhile
// ("merged": true), or answered 409 with only the lines both changed.
TEST_F(API, StaleSaveWithItsBaseTextMerges) {
  json::object made = create("Plan", "one\ntwo\nthree");
  std::string id = idOf(made);
  json::value base = made.at("updated");
  auto save = [&](std::string body, bool withBase) {
    json::object in{{"title", "Plan"}, {"body", body}, {"base", base}};
    if (withBase) {
      in["base_title"] = "Plan";
      in["base_body"] = "one\ntwo\nthree";
    }
    return send("PUT", "/api/notes/" + id, json::serialize(in));
  };
  ASSERT_EQ(save("one\ntwo\nthree, there", false).status, 200);
  Reply r = save("one here\ntwo\nthree", true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("body").as_string(), "one here\ntwo\nthree, there");
  EXPECT_TRUE(parse(r).at("merged").as_bool());
  EXPECT_TRUE(r.body.ends_with(",\"merged\":true}\n")) << r.body;

  r = save("one\ntwo\nthree, here", true);
  ASSERT_EQ(r.status, 409) << r.body;
  json::object o = parse(r);
  EXPECT_EQ(o.at("note").as_object().at("body").as_string(), "one here\ntwo\nthree, there");
  EXPECT_EQ(json::serialize(o.at("conflicts")),
            R"([{"line":3,"base":"three","ours":"three, here","theirs":"three, there"}])");
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("body").as_string(), "one here\ntwo\nthree, there");
}

// A rename that would make the pages linking to it too long is refused as a whole.
TEST_F(API, RenameThatWouldMakeLinkingPagesTooLongIsRefused) {
  std::string id = idOf(create("a"));
  std::string links;
  for (size_t i = 0; i < store::kMaxBody / 5; ++i) links += "[[a]]";
  std::string linking = idOf(create("", links));
  Reply r = send("PUT", "/api/notes/" + id, R"({"title":"bb"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            "{\"code\":\"links_too_long\",\"error\":\"The new title would make 1 page that "
            "links to this one longer than a page may be; nothing was changed\"}\n");
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("title").as_string(), "a");
  EXPECT_EQ(parse(get("/api/notes/" + linking)).at("body").as_string(), links);
}

// A save whose answer was lost is sent again with the same Idempotency-Key: it is answered
// with what the first one made, even after a restart, and never applied twice.
TEST_F(API, RetriedSavesWithTheirKeyAreAnsweredNotRepeated) {
  auto keyed = [&](const std::string& key) {
    platform::Headers hd = signedIn(cookie);
    hd.Add("Idempotency-Key", key);
    return hd;
  };
  std::string in = R"({"title":"Trip","body":"pack"})";
  Reply first = call(h, "POST", "/api/notes", keyed("c-1"), in);
  ASSERT_EQ(first.status, 201) << first.body;
  std::string id = std::string(parse(first).at("id").as_string());
  std::string made(parse(first).at("updated").as_string());

  auto restarted = testing::testServer(cfg);  // the answer was lost in a crash
  platform::Handler h2 = restarted->Handler();
  Reply again = call(h2, "POST", "/api/notes", keyed("c-1"), in);
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(parse(call(h2, "GET", "/api/notes", signedIn(cookie))).at("total").as_int64(), 1);

  std::string save = json::serialize(json::object{{"body", "pack socks"}, {"base", made}});
  Reply put = call(h2, "PUT", "/api/notes/" + id, keyed("s-1"), save);
  ASSERT_EQ(put.status, 200) << put.body;
  Reply retry = call(h2, "PUT", "/api/notes/" + id, keyed("s-1"), save);
  EXPECT_EQ(retry.status, 200) << "the retry's base is stale, but it is the same save";
  EXPECT_EQ(retry.body, put.body);
  // Without the key, the same text on a stale base is still no conflict: nothing is lost.
  retry = call(h2, "PUT", "/api/notes/" + id, signedIn(cookie), save);
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(parse(retry).at("updated"), parse(put).at("updated"));
  // Other text on that base is.
  Reply stale = call(h2, "PUT", "/api/notes/" + id, keyed("s-2"),
                     json::serialize(json::object{{"body", "other"}, {"base", made}}));
  EXPECT_EQ(stale.status, 409);

  for (std::string bad : {std::string(101, 'k'), std::string("a b"), std::string("kÃ©")}) {
    Reply r = call(h2, "POST", "/api/notes", keyed(bad), in);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(errorOf(r), "Idempotency-Key must be 1 to 100 letters, digits, '-' or '_'");
  }
  EXPECT_EQ(parse(call(h2, "GET", "/api/notes", signedIn(cookie))).at("total").as_int64(), 1);
}

}  // namespace
}  // namespace tarn::web
