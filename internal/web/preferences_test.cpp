// The preferences routes: changes one at a time kept sealed, bad changes refused, and an
// unreadable file.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "internal/platform/files.h"
#include "internal/vault/vault.h"
#include "internal/web/api_testing.h"
#include "internal/web/web_testing.h"

namespace tarn::web {

namespace {

namespace fs = std::filesystem;
using testing::API;
using testing::bearer;
using testing::call;
using testing::errorOf;
using testing::parse;
using testing::Reply;
using testing::signedIn;

// The match is on the exact text, so the order of fields in writePrefs, the defaults in Prefs and
// the closing line end all count. The last three members stand here even at their defaults, since
// a reply, unlike the file, leaves none out.
const std::string kDefaultPrefs =
    R"({"theme":"system","new_page_mode":"live","start_page":"home","week_start":1,"strict_line_breaks":false,)"
    R"("templates_page":"Templates","journal_template":""})"
    "\n";

// Preferences follow the person: kept sealed in their folder, changed one at a time, read by
// another server on the same folder.
TEST_F(API, PreferencesAreChangedOneAtATimeAndKeptSealed) {
  Reply r = get("/api/preferences");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kDefaultPrefs);
  r = send("PUT", "/api/preferences", R"({"theme":"dark"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Put reads the saved record first and applies the change on top, so the members not sent come
  // back with the values they had.
  EXPECT_EQ(
      r.body,
      R"({"theme":"dark","new_page_mode":"live","start_page":"home","week_start":1,"strict_line_breaks":false,)"
      R"("templates_page":"Templates","journal_template":""})"
      "\n");
  // Two members in one change, while the dark theme of the request before has to survive. 0 is the
  // lowest week_start taken.
  r = send("PUT", "/api/preferences", R"({"week_start":0,"start_page":"today"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string want =
      R"({"theme":"dark","new_page_mode":"live","start_page":"today","week_start":0,"strict_line_breaks":false,)"
      R"("templates_page":"Templates","journal_template":""})"
      "\n";
  EXPECT_EQ(r.body, want);
  // An empty object passes through the loop in apply without a step, yet Put still writes the
  // file, so this also covers saving unchanged preferences.
  EXPECT_EQ(send("PUT", "/api/preferences", "{}").body, want) << "an empty change changes nothing";
  r = send("PUT", "/api/preferences", R"({"strict_line_breaks":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("strict_line_breaks":true,)"), std::string::npos) << r.body;
  // Back to the default, so that want holds again and the file checked below leaves the member
  // out.
  r = send("PUT", "/api/preferences", R"({"strict_line_breaks":false})");
  EXPECT_EQ(r.body, want);
  // The templates page and the journal template name pages by title, any title of one line.
  r = send("PUT", "/api/preferences",
           R"({"templates_page":"Modèles","journal_template":"Day \"plan\""})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The title's own quotes must be escaped again in the reply. The limit on titles counts bytes:
  // in UTF-8 the è takes two, so Modèles counts as 8 of the 200.
  EXPECT_NE(r.body.find(R"("templates_page":"Modèles","journal_template":"Day \"plan\""})"),
            std::string::npos)
      << r.body;
  // A second server on the same configuration has a Preferences object of its own, so the titles
  // can only come from the file.
  EXPECT_EQ(
      call(testing::testServer(cfg)->Handler(), "GET", "/api/preferences", signedIn(cookie)).body,
      r.body)
      << "kept for the next server";
  // An empty journal_template is a valid value meaning none; an empty templates_page would be
  // refused.
  r = send("PUT", "/api/preferences", R"({"templates_page":"Templates","journal_template":""})");
  EXPECT_EQ(r.body, want);
  // The file no longer names the two pages, so the new server fills them in from the defaults in
  // Prefs.
  EXPECT_EQ(
      call(testing::testServer(cfg)->Handler(), "GET", "/api/preferences", signedIn(cookie)).body,
      want);

  std::string file = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/preferences";
  auto data = platform::ReadFile(file);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->starts_with("TARN1\n"));
  // The saved theme is dark, so finding that word in the raw bytes would mean the content was
  // stored in the clear.
  EXPECT_EQ(data->find("dark"), std::string::npos);
  // Builds the person's cipher from the key, issuer and subject, to open the file without going
  // through the server.
  auto box = vault::Cipher::New(cfg.Key, cfg.OIDC.Issuer, "ann-sub");
  ASSERT_TRUE(box);
  auto plain = box->Open(*data, "preferences");
  ASSERT_TRUE(plain) << "sealed for the name preferences";
  // Put writes the format marker first, then appends what writePrefs gave without its opening
  // brace. The three later members are at their defaults and therefore absent, and the text has no
  // line end, unlike a reply.
  EXPECT_EQ(*plain, R"({"format":1,"theme":"dark","new_page_mode":"live","start_page":"today",)"
                    R"("week_start":0})");
  // The mask leaves only the permission bits to compare: 0600, read and write for the owner alone.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Another person has preferences of their own.
  std::string bob = testing::sessionCookie(cfg, "bob-sub", "Bob", "bob@example.com", "bob");
  EXPECT_EQ(call(h, "GET", "/api/preferences", signedIn(bob)).body, kDefaultPrefs);
}

// Put applies a change to a copy and returns at the first bad member, before anything is written.
// So with theme light followed by colour, light reaches the copy but not the file.
TEST_F(API, BadPreferencesAreRefusedWithNothingChanged) {
  // A value other than the default makes a file that was reset by mistake differ from before.
  ASSERT_EQ(send("PUT", "/api/preferences", R"({"new_page_mode":"view"})").status, 200);
  const std::string before = get("/api/preferences").body;
  struct Case {
    std::string body;
    std::string error;
  };
  // The texts in preferences.cpp start in lower case, while the reply's error starts with a
  // capital, so these are not verbatim copies.
  const std::string theme = "The theme must be light, dark or system";
  const std::string mode = "The mode new pages open in (new_page_mode) must be live, edit or view";
  const std::string start = "The start page (start_page) must be home or today";
  const std::string week = "The week's first day (week_start) must be 0 (Sunday) to 6 (Saturday)";
  const std::string strict = "Strict line breaks (strict_line_breaks) must be true or false";
  // The 200 is kMostTitle as formatted into the message; changing that limit means changing both
  // texts here.
  const std::string templates =
      "The templates page (templates_page) must be a page's title of one line and at most 200 "
      "bytes, not empty";
  const std::string journal =
      "The journal template (journal_template) must be a page's title of one line and at most "
      "200 bytes";
  // Several values sit just past a limit: 7 and -1 around the range 0 to 6, and 201 bytes against
  // 200. Words and keys match by exact case, so Dark and Theme fail. The file's own marker,
  // format, is an unknown preference when a person sends it.
  const Case cases[] = {
      {R"({"theme":"purple"})", theme},
      {R"({"theme":"Dark"})", theme},
      {R"({"theme":1})", theme},
      {R"({"theme":null})", theme},
      {R"({"new_page_mode":"read"})", mode},
      {R"({"start_page":"journal"})", start},
      {R"({"week_start":7})", week},
      {R"({"week_start":-1})", week},
      {R"({"week_start":1.5})", week},
      {R"({"week_start":"1"})", week},
      {R"({"strict_line_breaks":1})", strict},
      {R"({"strict_line_breaks":"true"})", strict},
      {R"({"strict_line_breaks":null})", strict},
      {R"({"templates_page":""})", templates},
      {R"({"templates_page":"Two\nlines"})", templates},
      {R"({"templates_page":null})", templates},
      {R"({"templates_page":")" + std::string(201, 'x') + R"("})", templates},
      {R"({"journal_template":"Day\r"})", journal},
      {R"({"journal_template":false})", journal},
      {R"({"colour":"red"})", "Unknown preference \"colour\""},
      {R"({"Theme":"dark"})", "Unknown preference \"Theme\""},
      {R"({"format":1})", "Unknown preference \"format\""},
      {R"({"theme":"light","colour":"red"})", "Unknown preference \"colour\""},
      {R"(["theme"])", "The preferences must be a JSON object"},
      // The body ends with its value: a body that goes on was not meant as it reads.
      {R"({"theme":"dark"}garbage)", R"(Bad request: invalid character "g" after top-level value)"},
      {R"({"theme":"dark"}{"theme":"light"})",
       R"(Bad request: invalid character "{" after top-level value)"},
  };
  for (const Case& c : cases) {
    Reply r = send("PUT", "/api/preferences", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  // Only the status is checked for JSON that is cut off, not the parser's message.
  EXPECT_EQ(send("PUT", "/api/preferences", "{\"theme\":").status, 400);
  // One comparison after the loop covers all the cases, since a change saved by one of them would
  // still show here.
  EXPECT_EQ(get("/api/preferences").body, before);

  // The guard: a change needs X-Tarn; a read token reads them and changes nothing.
  EXPECT_EQ(
      call(h, "PUT", "/api/preferences", signedIn(cookie, false), R"({"theme":"dark"})").status,
      403);
  Reply made = send("POST", "/api/tokens", R"({"name":"backup","scope":"read"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string token(parse(made).at("token").as_string());
  EXPECT_EQ(call(h, "GET", "/api/preferences", bearer(token)).body, before);
  Reply r = call(h, "PUT", "/api/preferences", bearer(token), R"({"theme":"dark"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "This token may only read");
  EXPECT_EQ(get("/api/preferences").body, before);
}

// A preferences file that cannot be read never stops the client: the defaults are answered and
// the log says why. It is kept as it is until the person saves preferences; then it is set
// aside whole, never overwritten.
TEST_F(API, AnUnreadablePreferencesFileAnswersTheDefaultsAndIsSetAsideOnSave) {
  std::string dir = notebookDir(cfg.OIDC.Issuer, "ann-sub");
  std::string file = dir + "/preferences", aside = dir + "/preferences.damaged";
  ASSERT_EQ(get("/api/me").status, 200);  // makes the folder
  // Content sealed as the server seals it gets past the cipher, so the cases below can reach the
  // later checks in readFile.
  auto box = vault::Cipher::New(cfg.Key, cfg.OIDC.Issuer, "ann-sub");
  ASSERT_TRUE(box);
  // The defaults with one more member: getPreferences takes off the closing brace and appends the
  // unreadable flag.
  const std::string unreadable =
      R"({"theme":"system","new_page_mode":"live","start_page":"home","week_start":1,)"
      R"("strict_line_breaks":false,"templates_page":"Templates","journal_template":"","unreadable":true})"
      "\n";
  struct Case {
    std::string name, data, reply;
  };
  // The cases follow the order of the checks in readFile: the seal, the JSON, the object, the
  // format, then the values. The last one is readable: apply is not strict for a file, so font is
  // skipped and the light theme is kept.
  const Case cases[] = {
      {"cut short", "TARN1\nshort", unreadable},
      {"another file's seal", box->Seal(R"({"format":1,"theme":"dark"})", "tokens"), unreadable},
      {"no JSON", box->Seal("theme=dark", "preferences"), unreadable},
      {"no object", box->Seal("[1]", "preferences"), unreadable},
      {"no format", box->Seal(R"({"theme":"dark"})", "preferences"), unreadable},
      {"a later format", box->Seal(R"({"format":2,"theme":"dark"})", "preferences"), unreadable},
      {"a value out of range", box->Seal(R"({"format":1,"week_start":9})", "preferences"),
       unreadable},
      {"a member of a later Tarn",
       box->Seal(R"({"format":1,"theme":"light","font":"serif"})", "preferences"),
       R"({"theme":"light","new_page_mode":"live","start_page":"home","week_start":1,"strict_line_breaks":false,)"
       R"("templates_page":"Templates","journal_template":""})"
       "\n"},
  };
  for (const Case& c : cases) {
    // The result is an error that is true on failure, so ASSERT_FALSE means that the file was
    // written.
    ASSERT_FALSE(platform::WriteFileAtomic(file, c.data, 0600));
    // A new capture for each case, so that the first line belongs to this read.
    testing::LogCapture log;
    Reply r = get("/api/preferences");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    bool said =
        !log.lines().empty() &&
        log.lines()[0].find("preferences of Ann <ann@example.com>: " + file) != std::string::npos &&
        log.lines()[0].ends_with("; answering the defaults\n");
    // The log line must appear exactly when the defaults stand in for the file; the file with the
    // unknown member is read without it.
    EXPECT_EQ(said, c.reply == unreadable)
        << c.name << ": " << ::testing::PrintToString(log.lines());
    EXPECT_EQ(platform::ReadFile(file).value_or(""), c.data) << c.name << ": left as it was";
  }

  // Saving sets the unreadable file aside, byte for byte, and writes the new preferences.
  const std::string damaged = "TARN1\nbroken beyond repair.......";
  ASSERT_FALSE(platform::WriteFileAtomic(file, damaged, 0600));
  {
    testing::LogCapture log;
    Reply r = send("PUT", "/api/preferences", R"({"start_page":"today"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Nothing can be taken from a damaged file, so the change is applied to the defaults and only
    // start_page differs from them.
    EXPECT_EQ(
        r.body,
        R"({"theme":"system","new_page_mode":"live","start_page":"today","week_start":1,"strict_line_breaks":false,)"
        R"("templates_page":"Templates","journal_template":""})"
        "\n");
    EXPECT_EQ(platform::ReadFile(aside).value_or(""), damaged);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("moved to " + aside), std::string::npos) << log.lines()[0];
  }
  // The new file reads normally again, which shows that the save replaced the damaged one.
  EXPECT_EQ(parse(get("/api/preferences")).at("start_page").as_string(), "today");
  // With a file set aside already, a second damaged one is not saved over: it takes a numbered
  // name, and both stay.
  ASSERT_FALSE(platform::WriteFileAtomic(file, "TARN1\nagain", 0600));
  Reply r = send("PUT", "/api/preferences", R"({"theme":"dark"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(platform::ReadFile(aside + ".2").value_or(""), "TARN1\nagain");
  EXPECT_EQ(platform::ReadFile(aside).value_or(""), damaged);
  EXPECT_EQ(parse(get("/api/preferences")).at("theme").as_string(), "dark");

  // A file that cannot be read at all (a folder in its place) is answered with the defaults,
  // and a save leaves it alone.
  ASSERT_FALSE(platform::RemoveFile(file));
  // Reading a folder as a file fails without the ErrDamaged mark, so Put returns that error before
  // it sets anything aside, and the route answers 500 instead of 400.
  fs::create_directory(file);
  EXPECT_EQ(get("/api/preferences").body, unreadable);
  EXPECT_EQ(send("PUT", "/api/preferences", R"({"theme":"dark"})").status, 500);
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
}  // namespace tarn::web
