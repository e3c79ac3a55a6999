// Shared links: the owner's routes, what a visitor reaches through a link and nothing more, the
// one answer of a link that does not work, the headers, the shares file, the bounds.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/vault/vault.h"
#include "internal/web/api_testing.h"
#include "internal/web/internal.h"
#include "internal/web/web_testing.h"

namespace tarn::web {

// Moves the clock the server reads the links' expiry by.
struct TestAccess {
  // The clock is a callable, not a fixed value, so a test can capture a variable by reference and
  // move time on between requests by changing it. That variable has to outlive the requests that
  // read it.
  static void setClock(Server& s, std::function<int64_t()> now) { s.clock_ = std::move(now); }
};

namespace {

namespace json = boost::json;
using testing::API;
using testing::call;
using testing::errorOf;
using testing::parse;
using testing::Reply;

// The lookup with at throws when the key is missing, so a reply of another shape fails the test
// instead of comparing as an empty string.
std::string str(const json::object& o, std::string_view key) {
  return std::string(o.at(key).as_string());
}

// The owner's calls go through send and get, while visit hands the handler a request with empty
// headers, so nothing of the owner's session can help a visitor in. GoogleTest builds a new
// fixture for each test, and the helpers work on the cfg, srv and h it holds; a test that restarts
// the server has to replace srv and h together.
class Shares : public API {
 protected:
  // Makes a page inside parent and returns its ID.
  std::string page(const std::string& title, const std::string& body = "",
                   const std::string& parent = "") {
    json::object in{{"title", title}, {"body", body}, {"parent", parent}};
    Reply r = send("POST", "/api/notes", json::serialize(in));
    // EXPECT and not ASSERT here and in the helpers below: the ASSERT macros return without a
    // value, which a function that returns one cannot do.
    EXPECT_EQ(r.status, 201) << r.body;
    return str(parse(r), "id");
  }
  // Shares a page and returns the reply's JSON.
  json::object share(const std::string& id, bool subpages, bool files = false, int days = 0) {
    // Days of 0 make a link that never expires, which is what most tests want.
    json::object in{{"page", id}, {"subpages", subpages}, {"files", files}, {"expires_days", days}};
    Reply r = send("POST", "/api/shares", json::serialize(in));
    EXPECT_EQ(r.status, 201) << r.body;
    return parse(r);
  }
  // The path of a link, from its URL.
  std::string pathOf(const json::object& made) {
    std::string url = str(made, "url");
    EXPECT_TRUE(url.starts_with(cfg.PublicURL + "/s/")) << url;
    // The public URL is cut off by length alone, which is why the prefix is checked first. What is
    // left starts with "/s/", and the tests count their offsets from there: the folder's key at 3,
    // the secret at 36.
    return url.substr(cfg.PublicURL.size());
  }
  // A visitor's request: no cookie, no header of Tarn's, from a client address.
  Reply visit(const std::string& target, const std::string& from = "192.0.2.7:4000") {
    platform::Request r("GET", target, {}, "");
    // The address is what the visits are counted by when they are bounded, so a test that needs
    // many visitors passes a different one each time.
    r.attach(from, false);
    platform::Response w;
    h(w, r);
    return {w.status(), w.header(), w.body(), w.aborted()};
  }
  std::vector<std::string> treeIDs(const std::string& link) {
    Reply r = visit(link + "/pages");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // An empty list makes the caller's comparison fail in the ordinary way, where parsing an error
    // page as JSON would not.
    if (r.status != 200) return out;
    // The parsed reply needs a name: as_array refers into it, and before C++23 a loop over a
    // temporary's member would read an object already destroyed.
    json::object tree = parse(r);
    for (const auto& p : tree.at("pages").as_array()) out.push_back(str(p.as_object(), "id"));
    return out;
  }
};

TEST_F(Shares, OwnerMakesListsAndStopsLinksAndTheFileKeepsNoSecret) {
  std::string id = page("Plan", "the plan");
  json::object made = share(id, false, false, 7);
  std::string link = pathOf(made);
  // Three characters of "/s/", then 32 digits of the folder's key and the underscore, so the
  // secret starts at 36.
  std::string secret = link.substr(3 + 33);
  // 32 bytes are 256 bits, at 6 bits a character 43 characters without padding, which makes the
  // whole path 79 long.
  EXPECT_EQ(link.size(), 3u + 32u + 1u + 43u) << "the folder's key and 32 bytes in base64url";

  Reply r = get("/api/shares");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole reply is searched, not one field, so the secret may not turn up under any name.
  EXPECT_EQ(r.body.find(secret), std::string::npos) << "the link is shown only when made";
  json::array list = parse(r).at("shares").as_array();
  ASSERT_EQ(list.size(), 1u);
  json::object s = list[0].as_object();
  EXPECT_EQ(str(s, "id"), str(made, "id"));
  EXPECT_EQ(str(s, "page"), id);
  EXPECT_EQ(str(s, "title"), "Plan");
  EXPECT_TRUE(s.at("reachable").as_bool());
  EXPECT_FALSE(s.at("subpages").as_bool());
  EXPECT_TRUE(s.at("last_opened").is_null());
  auto created = platform::ParseRFC3339(str(s, "created"));
  auto expires = platform::ParseRFC3339(str(s, "expires"));
  ASSERT_TRUE(created && expires);
  // Only the difference of the two times is checked, 604800 seconds for 7 days, so the result does
  // not depend on when the test runs.
  EXPECT_EQ(platform::UnixSeconds(*expires) - platform::UnixSeconds(*created), 7 * 86400);

  // The file is sealed, and what it seals is the secret's hash, never the secret.
  std::string dir = notebookDir(cfg.OIDC.Issuer, "ann-sub");
  auto sealed = platform::ReadFile(dir + "/shares");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->find(secret), std::string::npos);
  auto box = folderCipher(cfg, dir, "shares");
  ASSERT_TRUE(box);
  auto plain = box->Open(*sealed, "shares");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->find(secret), std::string::npos);
  // The hash is taken over the secret's 43 characters as they stand in the link, not over the 32
  // bytes they decode to and not over the folder's key.
  EXPECT_NE(plain->find(platform::Hex(platform::Sha256(secret))), std::string::npos);

  // Opening the link is noted.
  EXPECT_EQ(visit(link).status, 200);
  s = parse(get("/api/shares")).at("shares").as_array()[0].as_object();
  // The time is kept to the minute, so the test asks only that there is one, where before the
  // visit it was null.
  EXPECT_TRUE(s.at("last_opened").is_string());

  r = send("DELETE", "/api/shares/" + str(made, "id"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(visit(link).status, 404);
  r = send("DELETE", "/api/shares/" + str(made, "id"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "No such link");
  EXPECT_EQ(parse(get("/api/shares")).at("shares").as_array().size(), 0u);
}

TEST_F(Shares, MakingALinkChecksItsInputAndAReadTokenMayOnlyList) {
  std::string id = page("Plan");
  struct Case {
    std::string body;
    int status;
    // Left empty where only the status is checked, as for a subpages value that is a string and
    // not a boolean. The two refused numbers of days, -1 and 3651, lie just outside the range at
    // either end.
    std::string error;
  } cases[] = {
      {R"({"page":"20240101-000000-abcdef"})", 404, "Page not found"},
      {R"({"page":")" + id + R"(","expires_days":-1})", 400,
       "Expires_days must be 0 (never) or a number of days up to 3650"},
      {R"({"page":")" + id + R"(","expires_days":3651})", 400,
       "Expires_days must be 0 (never) or a number of days up to 3650"},
      {R"({"page":")" + id + R"(","subpages":"yes"})", 400, ""},
  };
  for (const Case& c : cases) {
    Reply r = send("POST", "/api/shares", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error) << c.body;
    }
  }
  // A page in the trash is no page to share.
  std::string gone = page("Old");
  ASSERT_EQ(send("DELETE", "/api/notes/" + gone).status, 200);
  EXPECT_EQ(send("POST", "/api/shares", R"({"page":")" + gone + R"("})").status, 404);

  // This is the link's ID as listed, by which the owner stops it, not the link itself.
  std::string made = str(share(id, true), "id");
  auto token = [&](const std::string& scope) {
    Reply r = send("POST", "/api/tokens", R"({"name":"t","scope":")" + scope + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    return str(parse(r), "token");
  };
  std::string read = token("read"), write = token("read-write");
  EXPECT_EQ(call(h, "GET", "/api/shares", testing::bearer(read)).status, 200);
  EXPECT_EQ(
      call(h, "POST", "/api/shares", testing::bearer(read), R"({"page":")" + id + R"("})").status,
      403);
  EXPECT_EQ(call(h, "DELETE", "/api/shares/" + made, testing::bearer(read)).status, 403);
  EXPECT_EQ(
      call(h, "POST", "/api/shares", testing::bearer(write), R"({"page":")" + id + R"("})").status,
      201);
  // That this answers 200 also shows that the read token's refused request above left the link in
  // place.
  EXPECT_EQ(call(h, "DELETE", "/api/shares/" + made, testing::bearer(write)).status, 200);
}

TEST_F(Shares, AVisitorReachesOnlyWhatTheShareNamesNow) {
  std::string top = page("Top");
  // The tree is Top, Guide, Child, Grandchild, each inside the one before, with Elsewhere outside
  // it. Guide names Elsewhere in its text, to show that a mention does not share a page.
  std::string root = page("Guide", "see [[Child]] and [[Elsewhere]]", top);
  std::string child = page("Child", "child text", root);
  std::string grand = page("Grandchild", "deep", child);
  std::string other = page("Elsewhere", "private");
  std::string tree = pathOf(share(root, true));
  std::string alone = pathOf(share(root, false));

  Reply r = visit(tree + "/pages");
  ASSERT_EQ(r.status, 200) << r.body;
  json::object t = parse(r);
  EXPECT_EQ(str(t, "page"), root);
  json::array pages = t.at("pages").as_array();
  // Guide, Child and Grandchild, with the shared page first.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(str(pages[0].as_object(), "id"), root);
  EXPECT_FALSE(pages[0].as_object().contains("parent")) << "the page above is not shared";
  EXPECT_EQ(str(pages[1].as_object(), "parent"), root);
  // Neither ID may appear anywhere in the reply, so the visitor does not even learn that the page
  // above exists.
  EXPECT_EQ(r.body.find(top), std::string::npos);
  EXPECT_EQ(r.body.find(other), std::string::npos);
  EXPECT_EQ(treeIDs(alone), std::vector<std::string>{root});

  r = visit(tree + "/pages/" + grand);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(parse(r), "body"), "deep");
  // Well formed, with 32 hexadecimal digits and 43 characters, but naming no notebook. Its body is
  // the measure for the refusals below.
  Reply wrong = visit("/s/" + std::string(32, 'a') + "_" + std::string(43, 'b'));
  ASSERT_EQ(wrong.status, 404);
  // A page outside the share, or one only the subtree share reaches, is unknown.
  for (const std::string& path :
       {tree + "/pages/" + other, tree + "/pages/" + top, alone + "/pages/" + child,
        tree + "/pages/" + testing::kMissing, tree + "/nothing"}) {
    Reply got = visit(path);
    EXPECT_EQ(got.status, 404) << path;
    // The same body for a page that exists outside the share and for one that does not exist, so
    // the answer does not tell a visitor which it is.
    EXPECT_EQ(got.body, wrong.body) << path;
  }

  // Moved out of the shared part: gone at once, with what is under it.
  ASSERT_EQ(send("PUT", "/api/notes/" + child, R"({"parent":""})").status, 200);
  // Only Child was moved; Grandchild drops out with it, because what a link reaches follows from
  // where the pages are now and not from a list made with the link.
  EXPECT_EQ(treeIDs(tree), std::vector<std::string>{root});
  EXPECT_EQ(visit(tree + "/pages/" + grand).status, 404);
  ASSERT_EQ(send("PUT", "/api/notes/" + child, R"({"parent":")" + root + R"("})").status, 200);
  EXPECT_EQ(treeIDs(tree).size(), 3u);
  // Trashed: the page is gone from the share; the shared page trashed ends the link.
  ASSERT_EQ(send("DELETE", "/api/notes/" + grand).status, 200);
  EXPECT_EQ(visit(tree + "/pages/" + grand).status, 404);
  ASSERT_EQ(send("DELETE", "/api/notes/" + root).status, 200);
  for (const std::string& link : {tree, alone}) {
    EXPECT_EQ(visit(link).body, wrong.body);
    EXPECT_EQ(visit(link + "/pages").status, 404);
  }
  // The links stay in the owner's list, marked as not reachable. Both share the trashed page, so
  // it does not matter which of them comes first.
  EXPECT_FALSE(
      parse(get("/api/shares")).at("shares").as_array()[0].as_object().at("reachable").as_bool());
}

TEST_F(Shares, WrongExpiredAndStoppedLinksAnswerAlike) {
  std::string id = page("Plan", "text");
  int64_t now = platform::UnixSeconds(platform::Now());
  // The server reads now through the reference, so adding to it below is enough to let a day pass.
  TestAccess::setClock(*srv, [&] { return now; });
  std::string expiring = pathOf(share(id, false, false, 1));
  json::object stopped = share(id, false);
  std::string stoppedLink = pathOf(stopped);
  std::string good = pathOf(share(id, true));
  // Shows that the link worked, so that its 404 below can be put down to the day that passed.
  ASSERT_EQ(visit(expiring).status, 200);
  ASSERT_EQ(send("DELETE", "/api/shares/" + str(stopped, "id")).status, 200);
  // Exactly one day, to the second of the expiry and not past it: the link has to be out of force
  // at that second already.
  now += 86400;

  // The folder's key of a link in force. One case joins it to a wrong secret, another joins the
  // right secret to a folder of zeros, so each half is wrong once while the other is right.
  std::string key = good.substr(3, 32);
  struct Case {
    std::string what, path;
  } cases[] = {
      {"expired", expiring},
      {"stopped", stoppedLink},
      {"a wrong secret", "/s/" + key + "_" + std::string(43, 'x')},
      {"a wrong folder", "/s/" + std::string(32, '0') + "_" + good.substr(36)},
      {"cut short", good.substr(0, good.size() - 1)},
      {"no link", "/s/"},
      {"expired, its pages", expiring + "/pages"},
      {"stopped, a file", stoppedLink + "/files/" + std::string(24, 'a')},
  };
  Reply first = visit(cases[0].path);
  EXPECT_EQ(first.status, 404);
  EXPECT_NE(first.body.find("This link does not work any more"), std::string::npos);
  for (const Case& c : cases) {
    Reply r = visit(c.path);
    EXPECT_EQ(r.status, 404) << c.what;
    EXPECT_EQ(r.body, first.body) << c.what;
    // Headers are compared as well as bodies, since a difference in one would tell the cases
    // apart. The paths for pages and files must answer with the same content type as the link
    // itself.
    for (std::string_view name : {"Content-Type", "Cache-Control", "X-Robots-Tag",
                                  "Referrer-Policy", "Content-Security-Policy", "Set-Cookie"}) {
      EXPECT_EQ(r.headers.Get(name), first.headers.Get(name)) << c.what << ": " << name;
    }
  }
  EXPECT_EQ(visit(good).status, 200) << "a link without expiry outlives the others";
}

TEST_F(Shares, ALinkStopsWithItsOwnersLeaveToSignIn) {
  std::string link = pathOf(share(page("Plan"), false));
  ASSERT_EQ(visit(link).status, 200);
  // The next server is told Ann may no longer sign in.
  h = {};
  srv.reset();
  // Only the list of who may sign in changes. The link has not been stopped and has no expiry, so
  // the 404s below come from its owner's lost leave.
  cfg.Allowed = {"email:bob@example.com"};
  srv = testing::testServer(cfg);
  h = srv->Handler();
  EXPECT_EQ(visit(link).status, 404);
  EXPECT_EQ(visit(link + "/pages").status, 404);
}

TEST_F(Shares, ADamagedSharesFileOpensNoLinkAndIsSetAsideForItsOwner) {
  std::string id = page("Plan");
  std::string link = pathOf(share(id, false));
  std::string file = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/shares";
  h = {};
  // An open notebook keeps its links in memory, so the server is closed before the file is
  // overwritten; the new one has to read what is on disk.
  srv.reset();
  ASSERT_FALSE(platform::WriteFileAtomic(file, "not a sealed file", 0600));
  srv = testing::testServer(cfg);
  h = srv->Handler();
  EXPECT_EQ(visit(link).status, 404);
  EXPECT_EQ(*platform::ReadFile(file), "not a sealed file") << "a visitor leaves it be";
  Reply r = get("/api/shares");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(parse(r).at("shares").as_array().empty());
  EXPECT_TRUE(parse(r).at("damaged").is_string());
  // Setting aside happens on the owner's request and keeps the bytes as they were, under another
  // name.
  EXPECT_EQ(*platform::ReadFile(file + ".damaged"), "not a sealed file");
  // With the damaged file out of the way the old link is still unknown, as its hash was not
  // carried over.
  EXPECT_EQ(visit(link).status, 404);
  // A new link clears the notice.
  std::string again = pathOf(share(id, false));
  EXPECT_EQ(visit(again).status, 200);
  EXPECT_FALSE(parse(get("/api/shares")).contains("damaged"));
}

TEST_F(Shares, TheVisitorsPageCarriesThePoliciesAndSetsNoCookie) {
  std::string link = pathOf(share(page("Plan"), false));
  Reply r = visit(link);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.Get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_NE(r.headers.Get("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.headers.Get("Set-Cookie"), "");
  // Not even for a visitor who is signed in, with a session from before the __Host- name.
  r = call(h, "GET", link + "/pages", testing::signedIn(cookie));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Set-Cookie"), "");
  // A page whose parent is shared too would carry a parent as a third field; this one stands
  // alone.
  EXPECT_EQ(parse(r).at("pages").as_array()[0].as_object().size(), 2u) << "only id and title";
}

TEST_F(Shares, AttachmentsAreServedOnlyWhenTheShareAllowsAndAPageShowsThem) {
  // The content repeats the name, so a reply's body shows which file was served.
  auto upload = [&](const std::string& name) {
    platform::Headers hd = testing::signedIn(cookie);
    hd.Add("X-Tarn-Name", name);
    hd.Add("Content-Type", "text/plain");
    Reply r = call(h, "POST", "/api/files", hd, "content of " + name);
    EXPECT_EQ(r.status, 201) << r.body;
    return str(parse(r), "id");
  };
  // One file for each case: shown is linked from the shared page, hidden from no page, and
  // elsewhere from a page outside the share.
  std::string shown = upload("shown.txt"), hidden = upload("hidden.txt"),
              elsewhere = upload("else.txt");
  std::string root = page("Trip", "[notes](/api/files/" + shown + ")");
  page("Private", "[x](/api/files/" + elsewhere + ")");
  // Two links to the same page that differ only in whether files are served, so a difference
  // between their answers comes from that setting.
  std::string with = pathOf(share(root, true, true)), without = pathOf(share(root, true, false));

  Reply r = visit(with + "/files/" + shown);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "content of shown.txt");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  json::array listed = parse(visit(with + "/pages")).at("attachments").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(str(listed[0].as_object(), "name"), "shown.txt");
  // The list is still there, but empty, when the share does not allow files.
  EXPECT_TRUE(parse(visit(without + "/pages")).at("attachments").as_array().empty());
  for (const std::string& path : {with + "/files/" + hidden, with + "/files/" + elsewhere,
                                  without + "/files/" + shown, with + "/files/nothing"}) {
    EXPECT_EQ(visit(path).status, 404) << path;
  }
}

TEST_F(Shares, VisitsAreBoundedByLinkAndAddressAndANotebookByItsLinks) {
  std::string id = page("Plan");
  std::string link = pathOf(share(id, false));
  int refused = 0;
  // From many addresses, as a link posted somewhere busy is.
  for (int i = 0; i < 2000 && refused == 0; i++) {
    refused +=
        visit(link + "/pages", platform::Format("10.0.%d.%d:1", i / 250, i % 250)).status == 429;
  }
  EXPECT_EQ(refused, 1) << "one link visited again and again is held back";
  EXPECT_EQ(get("/api/shares").status, 200) << "the owner is never held back";
  EXPECT_EQ(visit(pathOf(share(id, true)) + "/pages", "198.51.100.1:1").status, 200)
      << "another link from another address";

  // One address trying link after link is held back, whatever the links.
  refused = 0;
  for (int i = 0; i < 1000 && refused == 0; i++) {
    // Hashing the counter gives a different, well-formed folder key on each pass, so no link is
    // tried twice and only the address is the same throughout.
    refused += visit("/s/" + platform::Hex(platform::Sha256(std::to_string(i))).substr(0, 32) +
                         "_" + std::string(43, 'q'),
                     "203.0.113.9:1")
                   .status == 429;
  }
  EXPECT_EQ(refused, 1);

  while (parse(get("/api/shares")).at("shares").as_array().size() < kMaxShares) share(id, false);
  Reply r = send("POST", "/api/shares", R"({"page":")" + id + R"("})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(errorOf(r), "A notebook may have at most 100 shared links; stop one first");
}

}  // namespace
}  // namespace tarn::web
