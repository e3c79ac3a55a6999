// The notes routes beside saving: history, the trash, the journal, missing pages and the export.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "internal/platform/format.h"
#include "internal/platform/time.h"
#include "internal/web/api_testing.h"
#include "internal/web/web_testing.h"

namespace tarn::web {

namespace {

namespace json = boost::json;
using testing::API;
using testing::errorOf;
using testing::kMissing;
using testing::parse;
using testing::Reply;
using testing::signedIn;

// Yesterday's text in three steps: list the versions, read one, restore it with the base.
TEST_F(API, HistoryListsReadsAndRestoresVersions) {
  json::object made = create("Plan", "first line\nsecond line");
  std::string id = idOf(made);
  std::string firstAt(made.at("updated").as_string());
  Reply r = send("PUT", "/api/notes/" + id,
                 json::serialize(json::object{{"body", "first line\nthird line"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string secondAt(parse(r).at("updated").as_string());

  // The time a page carried before a save becomes the address of the version that save keeps, so
  // firstAt finds the old text here. Its 22 characters are 10 for "first line", 1 for the newline
  // and 11 for "second line". One line was swapped for another, which counts as one added and one
  // removed.
  r = get("/api/notes/" + id + "/history");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"versions\":[{\"time\":\"" + firstAt +
                        "\",\"title\":\"Plan\",\"chars\":22,\"added\":1,\"removed\":1}]}\n");
  r = get("/api/notes/" + id + "/history/" + firstAt);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"time\":\"" + firstAt +
                        "\",\"title\":\"Plan\",\"body\":\"first line\\nsecond line\"}\n");

  // The version to bring back is named in the path, while the base must be the page's present
  // updated time. The PUT moved that on to secondAt, so firstAt is right in the path and stale as
  // a base.
  std::string restore = "/api/notes/" + id + "/history/" + firstAt + "/restore";
  r = send("POST", restore, json::serialize(json::object{{"base", firstAt}}));
  EXPECT_EQ(r.status, 409) << "a stale base";
  r = send("POST", restore, json::serialize(json::object{{"base", secondAt}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("body").as_string(), "first line\nsecond line");
  // The count goes from one to two: a restore adds a version instead of using up the one it reads,
  // and the refused attempt added none.
  EXPECT_EQ(parse(get("/api/notes/" + id + "/history")).at("versions").as_array().size(), 2u);

  // A well-formed time that no version has and an unknown page both give 404. A base that is no
  // time at all gives 400, not the 409 of a stale one.
  EXPECT_EQ(get("/api/notes/" + id + "/history/2020-01-01T00:00:00Z").status, 404);
  EXPECT_EQ(get("/api/notes/" + kMissing + "/history").status, 404);
  EXPECT_EQ(send("POST", restore, R"({"base":"soon"})").status, 400);
  // A version file that does not open is reported, and the page is untouched.
  std::string file =
      notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/history/" + id + "/" + firstAt + ".md";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next request reads it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "TARN1\nbroken beyond repair.......";
  r = get("/api/notes/" + id + "/history/" + firstAt);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(parse(r).at("code").as_string(), "unreadable");
  // One damaged version must not cost the whole list: its entry keeps the time and is marked
  // unreadable. The body is searched, not compared whole, because the version added by the restore
  // is listed too.
  r = get("/api/notes/" + id + "/history");
  EXPECT_NE(r.body.find("{\"time\":\"" + firstAt + "\",\"unreadable\":true}"), std::string::npos)
      << r.body;
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("body").as_string(), "first line\nsecond line");
}

// "Keep my version" after a conflict overwrites the other device's text, which must stay in the
// history though a version was kept moments ago; an ordinary save that soon keeps none.
TEST_F(API, SaveWithKeepKeepsTheTextItOverwrites) {
  json::object made = create("Clash", "base");
  std::string id = idOf(made);
  // Leaves "keep" out entirely when it is false, as an ordinary save would. The check inside is an
  // EXPECT because ASSERT returns without a value, which a lambda returning a string does not
  // allow.
  auto put = [&](std::string body, bool keep) {
    json::object in{{"body", body}};
    if (keep) in["keep"] = true;
    Reply r = send("PUT", "/api/notes/" + id, json::serialize(in));
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(parse(r).at("updated").as_string());
  };
  // Fetches the text of each listed version by its time, in the order of the list, so the
  // comparisons below also check that the newest comes first.
  auto bodies = [&] {
    std::vector<std::string> out;
    json::object list = parse(get("/api/notes/" + id + "/history"));
    for (const auto& v : list.at("versions").as_array()) {
      std::string at(v.at("time").as_string());
      out.push_back(
          std::string(parse(get("/api/notes/" + id + "/history/" + at)).at("body").as_string()));
    }
    return out;
  };
  put("from elsewhere", false);  // the first save of the run keeps "base"
  put("typed on", false);        // moments later: nothing more
  EXPECT_EQ(bodies(), (std::vector<std::string>{"base"}));
  // The text kept is the one being overwritten, "typed on", and not the incoming "mine". "from
  // elsewhere" appears in neither list, since an ordinary save replaced it right after "base" was
  // kept.
  put("mine", true);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"typed on", "base"}));

  // A "keep" that is not a boolean refuses the whole save, so the valid body sent beside it must
  // not be applied either.
  Reply bad = send("PUT", "/api/notes/" + id, R"({"body":"x","keep":"yes"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("body").as_string(), "mine");
}

// "Use the other version" gives up the text in the editor, which never reached the server: it
// is kept as a version of its own, newest, and the page stays as it is.
TEST_F(API, TextGivenUpInAConflictIsKeptAsAVersion) {
  json::object made = create("Clash", "theirs");
  std::string id = idOf(made);
  Reply r = send("POST", "/api/notes/" + id + "/history",
                 json::serialize(json::object{{"title", "Clash mine"}, {"body", "mine\nmore"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  std::string at(parse(r).at("time").as_string());
  // The next save will file the page's own text under its present updated time. The given-up text
  // needs a later time, both to be listed as newest and to have an address of its own.
  EXPECT_GT(at, std::string(made.at("updated").as_string()));
  json::object list = parse(get("/api/notes/" + id + "/history"));
  ASSERT_EQ(list.at("versions").as_array().size(), 1u);
  EXPECT_EQ(list.at("versions").as_array()[0].at("time").as_string(), at);
  json::object v = parse(get("/api/notes/" + id + "/history/" + at));
  EXPECT_EQ(v.at("title").as_string(), "Clash mine");
  EXPECT_EQ(v.at("body").as_string(), "mine\nmore");
  json::object page = parse(get("/api/notes/" + id));
  EXPECT_EQ(page.at("body").as_string(), "theirs");
  // With the updated time unchanged, a base that an open editor already holds stays valid after
  // the given-up text is stored.
  EXPECT_EQ(page.at("updated"), made.at("updated"));

  // The next save keeps the page's own text too: the kept text does not count as it.
  r = send("PUT", "/api/notes/" + id, json::serialize(json::object{{"body", "theirs, edited"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(get("/api/notes/" + id + "/history")).at("versions").as_array().size(), 2u);

  EXPECT_EQ(
      send("POST", "/api/notes/" + kMissing + "/history", R"({"title":"","body":"x"})").status,
      404);
  EXPECT_EQ(send("POST", "/api/notes/" + id + "/history", R"({"body":7})").status, 400);
  std::string big(300000, 'x');
  EXPECT_EQ(send("POST", "/api/notes/" + id + "/history",
                 json::serialize(json::object{{"title", ""}, {"body", big}}))
                .status,
            413);
}

// Takes a page through the trash and back, then for good. The order matters: purging needs a page
// that is already in the trash, so the first purge is refused and leaves the page for the loop to
// trash.
TEST_F(API, DeleteRestoreAndEmptyTrash) {
  std::string id = idOf(create("Plan"));
  Reply r = send("DELETE", "/api/notes/" + id + "?purge=1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "Only a page in the trash can be deleted for good");
  // purge=true is not "1": the page goes to the trash. Twice is fine.
  for (int i = 0; i < 2; i++) {
    r = send("DELETE", "/api/notes/" + id + "?purge=true");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
  }
  r = send("POST", "/api/notes/" + id + "/restore");
  ASSERT_EQ(r.status, 200);
  json::object o = parse(r);
  // A page outside the trash has no "trashed" member at all, instead of one set to false.
  EXPECT_FALSE(o.contains("trashed"));
  EXPECT_FALSE(o.contains("backlinks"));

  // Nothing is deleted here, which shows that the restore really took the page out of the trash.
  r = send("DELETE", "/api/trash");
  EXPECT_EQ(r.body, "{\"deleted\":0}\n");
  std::string other = idOf(create("Other"));
  ASSERT_EQ(send("DELETE", "/api/notes/" + id).status, 200);
  ASSERT_EQ(send("DELETE", "/api/notes/" + other).status, 200);
  // Two pages were trashed and this removes one of them, so emptying the trash has one left to
  // count.
  ASSERT_EQ(send("DELETE", "/api/notes/" + other + "?purge=1").status, 200);
  r = send("DELETE", "/api/trash");
  EXPECT_EQ(r.body, "{\"deleted\":1}\n");
  EXPECT_EQ(get("/api/notes/" + id).status, 404);
}

// February 2024 has 29 days, so the 30th has the right shape but is no date, and it gets the same
// message as a missing one. An empty body already fails as JSON, hence its different error. Asking
// twice for a valid day gives the same page, because the id is made from the date.
TEST_F(API, DailyStatuses) {
  for (std::string body : {R"({"date":"2024-02-30"})", "{}"}) {
    Reply r = send("POST", "/api/daily", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), "The date must look like 2026-10-31") << body;
  }
  Reply r = send("POST", "/api/daily", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "Bad request: EOF");
  r = send("POST", "/api/daily", R"({"date":"2024-03-05"})");
  ASSERT_EQ(r.status, 200);
  json::object o = parse(r);
  EXPECT_EQ(o.at("id").as_string(), "daily-2024-03-05");
  EXPECT_TRUE(o.at("backlinks").is_array());
  r = send("POST", "/api/daily", R"({"date":"2024-03-05"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse(r).at("id").as_string(), "daily-2024-03-05");
}

TEST_F(API, EveryIdRouteAnswers404ForAMissingPage) {
  struct Case {
    std::string method, target, body;
  };
  // The PUT carries a valid body so that no 400 can hide the 404. The purge case shows that an
  // unknown page is reported as missing, not as a page outside the trash.
  const Case cases[] = {
      {"GET", "/api/notes/" + kMissing, ""},
      {"PUT", "/api/notes/" + kMissing, R"({"body":"x"})"},
      {"DELETE", "/api/notes/" + kMissing, ""},
      {"DELETE", "/api/notes/" + kMissing + "?purge=1", ""},
      {"POST", "/api/notes/" + kMissing + "/restore", ""},
  };
  for (const Case& c : cases) {
    Reply r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "{\"code\":\"\",\"error\":\"Page not found\"}\n") << c.method;
  }
}

// Reads an archive back with Python's zipfile: each entry's name, a tab, and its text.
std::string readZip(const std::string& dir, const std::string& data) {
  std::string path = dir + "/export.zip";
  std::ofstream(path, std::ios::binary) << data;
  // The script sits in single quotes for the shell, so its own strings use double ones. repr()
  // writes a newline as \n, which keeps each entry on one line and is why the expected texts below
  // hold escaped newlines and an opening quote.
  std::string cmd =
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename + \"\\t\" + repr(z.read(i).decode()))' " +
      path;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, not the plain exit code: a failed assert exits with 1 and shows
  // up as 256. Python's error text goes to stderr, outside this pipe, so the status is what makes
  // a bad archive visible in the result.
  int status = ::pclose(p);
  if (status != 0) out += "exit status " + std::to_string(status);
  return out;
}

TEST_F(API, ExportStreamsAZipNamedByTheLocalDate) {
  Reply r = get("/api/export");
  ASSERT_EQ(r.status, 200);
  // The status goes out before the streamed body, so a 200 alone does not prove that the archive
  // was finished.
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
  std::string today = platform::FormatLocal(platform::Now(), "%Y-%m-%d");
  EXPECT_EQ(r.headers.Get("Content-Disposition"),
            "attachment; filename=\"tarn-" + today + ".zip\"");
  EXPECT_EQ(readZip(tmp.path(), r.body), "") << "an empty notebook gives an empty archive";

  std::string plan = idOf(create("Plan", "the plan"));
  std::string gone = idOf(create("Gone"));
  ASSERT_EQ(send("DELETE", "/api/notes/" + gone).status, 200);
  r = get("/api/export");
  std::string listing = readZip(tmp.path(), r.body);
  // The front matter holds times that change with each run, so just the two ends of the listing
  // are compared. The last newline comes from print, after the closing quote.
  EXPECT_TRUE(listing.starts_with("tarn/Plan.md\t'---\\ncreated: ")) << listing;
  EXPECT_TRUE(listing.ends_with("---\\n\\nthe plan\\n'\n")) << listing;
  EXPECT_EQ(listing.find("Gone"), std::string::npos) << listing;

  // A vault by default (a page with subpages is a folder of its own), flat when asked.
  json::object step{{"title", "Step"}, {"body", "first"}, {"parent", plan}};
  ASSERT_EQ(send("POST", "/api/notes", json::serialize(step)).status, 201);
  // The tab after each name pins its end, and "tarn/Plan.md" is not part of "tarn/Plan/Plan.md",
  // so a vault listing cannot pass for a flat one.
  struct Case {
    std::string query, plan, step;
  } cases[] = {
      {"", "tarn/Plan/Plan.md\t", "tarn/Plan/Step.md\t"},
      {"?layout=vault", "tarn/Plan/Plan.md\t", "tarn/Plan/Step.md\t"},
      {"?layout=flat", "tarn/Plan.md\t", "tarn/Step.md\t'---\\ncreated: "},
  };
  for (const Case& c : cases) {
    r = get("/api/export" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    listing = readZip(tmp.path(), r.body);
    EXPECT_NE(listing.find(c.plan), std::string::npos) << c.query << listing;
    EXPECT_NE(listing.find(c.step), std::string::npos) << c.query << listing;
  }
  r = get("/api/export?layout=tree");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Layout must be vault or flat"), std::string::npos) << r.body;
}

// A page's reply says which of its aliases link nowhere and why; one without such says nothing.
TEST_F(API, APageSaysWhyItsAliasesLinkNowhere) {
  // Each alias below meets a different case: WR is shared with another page, Plan is a page's
  // title, and Site is free and so gets no notice.
  create("Plan", "the plan");
  create("Other", "---\naliases: [WR]\n---\n");
  std::string id = idOf(create("Website Redesign", "---\naliases: [WR, Plan, Site]\n---\n"));
  json::object page = parse(get("/api/notes/" + id));
  EXPECT_EQ(json::serialize(page.at("alias_notices")),
            R"(["\"WR\" is also an alias of \"Other\", so [[WR]] links to neither page",)"
            R"("\"Plan\" is the title of the page \"Plan\", so [[Plan]] links there"])");
  EXPECT_FALSE(parse(get("/api/notes/" + idOf(create("Alone")))).contains("alias_notices"));
}

// A connection whose client goes away once the reply's head is out.
class BrokenConnection : public platform::detail::Exchange {
 public:
  // An empty error means success, so the head goes out and the failure first shows when a chunk is
  // sent.
  platform::Error sendHead(int, const platform::Headers&) override { return {}; }
  platform::Error sendChunk(std::string_view) override {
    return platform::Error::New("broken pipe");
  }
};

TEST_F(API, ExportDropsTheConnectionWhenTheDownloadBreaks) {
  create("Plan", std::string(100000, 'x'));
  // Declared before the response that holds a pointer to it, so it is destroyed after that
  // response.
  BrokenConnection conn;
  platform::Request r("GET", "/api/export", signedIn(cookie));
  r.attach("127.0.0.1:1", false);
  platform::Response w;
  w.attach(&conn);
  h(w, r);
  // The head has already been sent, so the reply can no longer turn into an error status; cutting
  // the connection is how the client learns that the archive is incomplete.
  EXPECT_TRUE(w.aborted()) << "no finished reply may follow a broken stream";
}

}  // namespace
}  // namespace tarn::web
