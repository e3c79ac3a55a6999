// Files and cookies of version 1 still open: the committed fixture in tests/fixtures/v1 (made
// once by its generator, which these tests never run) holds a settings file, one person's
// sealed pages in notes/ and trash/ and preferences, and the session and sign-in cookies, all
// under a fixed key and secret. Every expected value below is written out by hand from the
// fixture's sources; none is computed by the code under test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/platform/test_dir.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"
#include "internal/web/auth.h"
#include "internal/web/preferences.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

const std::string kFixture = TARN_FIXTURES;
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kSecret = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";
const std::string kIssuer = "http://127.0.0.1:9/application/o/tarn/";
const std::string kSubject = "fixture-subject";
// The first 16 bytes of SHA-256("http://127.0.0.1:9/application/o/tarn/|fixture-subject").
const std::string kUserDir = kFixture + "/data/users/e033d8fd410b08ac2acedcb4addcda6e";
constexpr int64_t kExpiry = 4102444800;  // 2100-01-01T00:00:00Z

std::string read(const std::string& path) {
  auto data = platform::ReadFile(path);
  EXPECT_TRUE(data.has_value()) << path;
  return data.value_or("");
}

platform::Time at(year_month_day day, nanoseconds since) {
  return platform::Time(sys_days(day).time_since_epoch() + since);
}

// One page of the fixture as a person sees it.
struct Page {
  std::string id;
  bool trashed;
  std::string title, parent, daily;
  bool pinned;
  platform::Time created, updated;
  std::string body;
};

const Page kPages[] = {
    {"20260101-090000-0a0b0c", false, "Plans & ideas", "", "", true, at(2026y / 1 / 1, 9h),
     at(2026y / 1 / 2, 10h + 30min + 500ms),
     "# Plans\n\nTrip to Z\xC3\xBCrich with #travel and #work/q1, see [[Link]] and [[Quick "
     "note|the quick one]].\n\n- [ ] book the train\n- [x] ask Ann"},
    {"20260102-100000-1a2b3c", false, "Link", "20260101-090000-0a0b0c", "", false,
     at(2026y / 1 / 2, 8h + 15min + 30s + 123456789ns),
     at(2026y / 1 / 2, 8h + 15min + 30s + 123456789ns),
     "A page under Plans, back to [[Plans & ideas]].\n\n```\n[[not a link]] #nottag\n```"},
    {"daily-2026-01-03", false, "2026-01-03", "", "2026-01-03", false, at(2026y / 1 / 3, 7h),
     at(2026y / 1 / 3, 21h + 45min), "- [ ] call Ann #todo"},
    {"20260104-110000-2b3c4d", false, "", "", "", false, at(2026y / 1 / 4, 11h),
     at(2026y / 1 / 4, 11h),
     "Quick note without a title: \"quotes\", <angle> & ampersand, tab\xE2\x86\x92here."},
    {"20260104-120000-4d5e6f", false, "Say \"hi\" <now>", "", "", false, at(2026y / 1 / 4, 12h),
     at(2026y / 1 / 4, 12h + 1s), ""},
    {"20260105-120000-3c4d5e", true, "Old draft", "", "", false,
     at(2025y / 12 / 31, 23h + 59min + 59s), at(2026y / 1 / 5, 12h),
     "Written before the new year.\nSecond line with [[Link]]."},
};

std::string folder(const Page& p) { return p.trashed ? "trash" : "notes"; }

TEST(Formats, TheSettingsFileReadsAndIsWrittenTheSameWay) {
  auto holder = config::Load(kFixture + "/tarn.json");
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  EXPECT_FALSE((*holder)->NeedsSave());
  config::Config c = (*holder)->Get();
  EXPECT_EQ(c.Listen, "127.0.0.1:8490");
  EXPECT_EQ(c.DataDir, "data");
  EXPECT_EQ(c.PublicURL, "http://127.0.0.1:8490");
  EXPECT_EQ(c.OIDC.Issuer, kIssuer);
  EXPECT_EQ(c.OIDC.ClientID, "tarn");
  EXPECT_EQ(c.OIDC.ClientSecret, "fixture-client-secret");
  EXPECT_EQ(c.Allowed, std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(c.Secret, kSecret);
  EXPECT_EQ(c.Key, kKey);
  EXPECT_FALSE(c.Check()) << c.Check().message();
  // Written back, the record gives the file byte for byte.
  EXPECT_EQ(config::Encode(c), read(kFixture + "/tarn.json"));
}

TEST(Formats, EverySealedPageOpensToItsPageFile) {
  auto box = vault::Cipher::New(kKey, kIssuer, kSubject);
  ASSERT_TRUE(box.has_value()) << box.error().message();
  std::map<std::string, int> seen;
  for (const Page& p : kPages) {
    std::string sealed = read(kUserDir + "/" + folder(p) + "/" + p.id + ".md");
    EXPECT_TRUE(vault::IsSealed(sealed)) << p.id;
    auto plain = box->Open(sealed, p.id);
    ASSERT_TRUE(plain.has_value()) << p.id << ": " << plain.error().message();
    std::string want = read(kFixture + "/pages/" + folder(p) + "/" + p.id + ".md");
    EXPECT_EQ(*plain, want) << p.id;

    // The page file reads as the page, and the page writes the same page file.
    store::Note n = store::Parse(p.id, *plain, {});
    EXPECT_EQ(n.Title, p.title) << p.id;
    EXPECT_EQ(n.Parent, p.parent) << p.id;
    EXPECT_EQ(n.Daily, p.daily) << p.id;
    EXPECT_EQ(n.Pinned, p.pinned) << p.id;
    EXPECT_EQ(n.Created, p.created) << p.id;
    EXPECT_EQ(n.Updated, p.updated) << p.id;
    EXPECT_EQ(n.Body, p.body) << p.id;
    EXPECT_EQ(store::Format(n), want) << p.id;

    // A sealed file opens only under its own name, and only for its own person.
    EXPECT_FALSE(box->Open(sealed, p.id + "x").has_value()) << p.id;
    seen[folder(p)]++;
  }
  auto other = vault::Cipher::New(kKey, kIssuer, "someone-else");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->Open(read(kUserDir + "/notes/" + kPages[0].id + ".md"), kPages[0].id));
  // Every file of the fixture is one of the pages above.
  for (std::string f : {"notes", "trash"}) {
    int files = 0;
    for (const auto& e : fs::directory_iterator(kUserDir + "/" + f)) files += e.is_regular_file();
    EXPECT_EQ(files, seen[f]) << f;
  }
}

TEST(Formats, TheNotebookOpensWithEveryPage) {
  platform::testing::TempDir tmp;
  fs::copy(kUserDir, tmp.path(), fs::copy_options::recursive);
  auto box = vault::Cipher::New(kKey, kIssuer, kSubject);
  ASSERT_TRUE(box.has_value());
  auto st = store::Store::Open(tmp.path(), std::make_shared<const vault::Cipher>(*box));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  for (const Page& p : kPages) {
    auto n = (*st)->Get(p.id);
    ASSERT_TRUE(n.has_value()) << p.id;
    EXPECT_EQ(n->Trashed, p.trashed) << p.id;
    EXPECT_EQ(n->Title, p.title) << p.id;
    EXPECT_EQ(n->Parent, p.parent) << p.id;
    EXPECT_EQ(n->Daily, p.daily) << p.id;
    EXPECT_EQ(n->Pinned, p.pinned) << p.id;
    EXPECT_EQ(n->Created, p.created) << p.id;
    EXPECT_EQ(n->Updated, p.updated) << p.id;
    EXPECT_EQ(n->Body, p.body) << p.id;
  }
  EXPECT_EQ((*st)->Summary().counts.All, 5);
  EXPECT_EQ((*st)->Summary().counts.Trash, 1);
  // Opening changed no file.
  for (const Page& p : kPages) {
    std::string rel = "/" + folder(p) + "/" + p.id + ".md";
    EXPECT_EQ(read(tmp.path() + rel), read(kUserDir + rel)) << p.id;
  }
}

// The person's preferences, every one away from its default, as the generator sealed them.
TEST(Formats, ThePreferencesFileReadsAndIsWrittenTheSameWay) {
  const std::string plain =
      R"({"format":1,"theme":"dark","new_page_mode":"view","start_page":"today","week_start":0})";
  auto box = vault::Cipher::New(kKey, kIssuer, kSubject);
  ASSERT_TRUE(box.has_value());
  auto opened = box->Open(read(kUserDir + "/preferences"), "preferences");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, plain);

  platform::testing::TempDir tmp;
  fs::copy(kFixture + "/data", tmp.path(), fs::copy_options::recursive);
  config::Config cfg;
  cfg.DataDir = tmp.path();
  cfg.Key = kKey;
  cfg.OIDC.Issuer = kIssuer;
  web::Preferences prefs;
  web::PrefsRead got = prefs.Get(cfg, kSubject);
  EXPECT_FALSE(got.unreadable) << got.unreadable.message();
  EXPECT_EQ(got.prefs.Theme, "dark");
  EXPECT_EQ(got.prefs.NewPageMode, "view");
  EXPECT_EQ(got.prefs.StartPage, "today");
  EXPECT_EQ(got.prefs.WeekStart, 0);
  // Saved again unchanged, the file holds the same text.
  ASSERT_TRUE(prefs.Put(cfg, kSubject, {}).has_value());
  std::string mine = tmp.path() + "/users/e033d8fd410b08ac2acedcb4addcda6e/preferences";
  EXPECT_EQ(box->Open(read(mine), "preferences").value_or(""), plain);
}

config::Config cookieSettings() {
  config::Config c;
  c.Secret = kSecret;
  c.PublicURL = "http://127.0.0.1:8490";
  return c;
}

TEST(Formats, TheSessionCookiesReadAndAreSealedTheSameWay) {
  config::Config cfg = cookieSettings();
  struct Case {
    std::string file;
    bool unverified;
    int64_t epoch;
  } cases[] = {{"session-cookie.txt", false, 0}, {"session-wg-cookie.txt", true, 3}};
  for (const Case& c : cases) {
    std::string value = read(kFixture + "/" + c.file);
    web::SessionData s;
    ASSERT_TRUE(web::unseal("session", value, s, cfg)) << c.file;
    EXPECT_EQ(s.Sub, kSubject);
    EXPECT_EQ(s.Name, "Ann Example");
    EXPECT_EQ(s.Email, "ann@example.com");
    EXPECT_EQ(s.User, "ann");
    EXPECT_EQ(s.Exp, kExpiry);
    EXPECT_EQ(s.EmailUnverified, c.unverified) << c.file;
    EXPECT_EQ(s.Epoch, c.epoch) << c.file;
    EXPECT_EQ(web::seal("session", s, cfg), value) << c.file;
    // Made for the session, it is no sign-in attempt.
    web::FlowData f;
    EXPECT_FALSE(web::unseal("flow", value, f, cfg)) << c.file;
  }
}

TEST(Formats, TheSignInCookieReadsAndIsSealedTheSameWay) {
  config::Config cfg = cookieSettings();
  std::string value = read(kFixture + "/signin-cookie.txt");
  web::FlowData f;
  ASSERT_TRUE(web::unseal("flow", value, f, cfg));
  EXPECT_EQ(f.State, "fixture-state-0123456789");
  EXPECT_EQ(f.Nonce, "fixture-nonce-0123456789");
  EXPECT_EQ(f.Verifier, "fixture-verifier-0123456789abcdefghijklmnopq");
  EXPECT_EQ(f.Next, "#/notes/20260101-090000-0a0b0c");
  EXPECT_EQ(f.Exp, kExpiry);
  EXPECT_EQ(web::seal("flow", f, cfg), value);
  web::SessionData s;
  EXPECT_FALSE(web::unseal("session", value, s, cfg));
  // Under another secret nothing opens.
  cfg.Secret = kKey;
  EXPECT_FALSE(web::unseal("flow", value, f, cfg));
}

}  // namespace
}  // namespace tarn
