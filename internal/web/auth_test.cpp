// Sealed cookies, sessions read from them, the allowed list and the cookies' attributes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/oidc/oidc.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/test_server.h"
#include "internal/platform/time.h"
#include "internal/web/web_testing.h"

namespace tarn::web {
namespace {

// The folder need not exist: sealing, reading a session, matching the list and writing a cookie
// work from the config's fields and open no files.
config::Config plainConfig() { return testing::testConfig("/nonexistent"); }

// Each string becomes a Cookie header of its own. Two cookies can so arrive as one header, {"a=1;
// b=2"}, or as two, {"a=1", "b=2"}. cookieValue must count copies the same way in both forms.
platform::Request withCookies(std::vector<std::string> cookies) {
  platform::Headers h;
  for (const auto& c : cookies) h.Add("Cookie", c);
  return platform::Request("GET", "/api/me", h);
}

// Checks the format itself as well as the round trip, since cookies already held by browsers must
// still open after a change here. Renaming a key, reordering the members or changing the escapes
// alters the payload text compared below.
TEST(Seal, RoundTripsBothRecords) {
  config::Config c = plainConfig();
  // The initializer fills Sub, Name, Email, User and Exp in that order. The four optional members
  // keep their defaults, so w, g, i and r do not appear in the expected JSON. The quotes and angle
  // brackets in the name make the writer use its escapes.
  SessionData s{"sub|1", "Ann \"A\" <Lee>", "ann@example.com", "ann", 1700000000};
  std::string v = seal("session", s, c);
  // Neither the base64url alphabet nor hex digits contain a full stop, so the first one is the
  // separator between payload and tag.
  size_t dot = v.find('.');
  ASSERT_NE(dot, std::string::npos);
  // HMAC-SHA-256 gives 32 bytes, which are 64 hex digits.
  EXPECT_EQ(v.size() - dot - 1, 64u);
  // The tag is computed over the encoded payload, not over the JSON, so unseal can check it before
  // it decodes anything.
  EXPECT_EQ(v.substr(dot + 1), mac("session", v.substr(0, dot), c));
  EXPECT_EQ(v.substr(dot + 1).find_first_not_of("0123456789abcdef"), std::string::npos);
  // The payload is the record's JSON with its one-letter keys in order.
  EXPECT_EQ(
      platform::DecodeBase64URL(v.substr(0, dot)).value(),
      R"({"s":"sub|1","n":"Ann \"A\" \u003cLee\u003e","e":"ann@example.com","u":"ann","x":1700000000})");
  SessionData back;
  ASSERT_TRUE(unseal("session", v, back, c));
  EXPECT_EQ(back.Sub, s.Sub);
  EXPECT_EQ(back.Name, s.Name);
  EXPECT_EQ(back.Email, s.Email);
  EXPECT_EQ(back.User, s.User);
  EXPECT_EQ(back.Exp, s.Exp);

  // Exp is 42, a moment in 1970, and the value still unseals: unseal checks the seal and the types
  // but not the time. Whoever reads an attempt or a session has to compare Exp with the clock, as
  // readSession does.
  FlowData f{"state", "nonce", "verifier", "#/day/2024-03-05", 42};
  FlowData fb;
  ASSERT_TRUE(unseal("flow", seal("flow", f, c), fb, c));
  EXPECT_EQ(fb.State, "state");
  EXPECT_EQ(fb.Nonce, "nonce");
  EXPECT_EQ(fb.Verifier, "verifier");
  EXPECT_EQ(fb.Next, "#/day/2024-03-05");
  EXPECT_EQ(fb.Exp, 42);
}

// The cases follow the order of unseal's steps: find the full stop, compare the tag, decode
// base64url, parse JSON, read the fields. To reach a later step a value must pass the earlier
// ones, so the last three cases carry a correct tag.
TEST(Seal, RefusesWhatItDidNotSeal) {
  config::Config c = plainConfig();
  SessionData s{"ann-sub", "Ann", "", "", 1700000000};
  std::string good = seal("session", s, c);
  size_t dot = good.find('.');
  std::string payload = good.substr(0, dot), tag = good.substr(dot + 1);
  std::string upper = tag;
  // The cast matters because std::toupper is undefined for a negative char. Digits stay as they
  // are; the letters a to f change, and the tag comparison does not fold case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string changed = good;
  // Picks a character that surely differs and is still in the base64url alphabet, so it is the tag
  // that refuses the value and not the decoder. Offset 3 lies well inside the payload.
  changed[3] = changed[3] == 'A' ? 'B' : 'A';
  config::Config other = c;
  other.Secret = "another secret";
  // Tags any text correctly under the "session" label, so that a case gets past the tag comparison
  // and tests the decoding and reading behind it.
  auto signedPayload = [&](std::string json) {
    std::string p = platform::Base64URL(json);
    return p + "." + mac("session", p, c);
  };
  struct Case {
    const char* what;
    std::string value;
  };
  // The value sealed for the other use would read well as a session: State and Exp share the keys
  // s and x with Sub and Exp. What refuses it is the label, since the tag covers "flow|" plus the
  // payload while unseal computes it over "session|" plus the payload. In the last case the JSON
  // is sound, but s is a number where a string is expected.
  const Case cases[] = {
      {"no full stop", payload + tag},
      {"upper-case tag", payload + "." + upper},
      {"one payload character changed", changed},
      {"tag cut short", good.substr(0, good.size() - 1)},
      {"tag one digit longer", good + "0"},
      {"empty", ""},
      {"sealed for the other use", seal("flow", FlowData{"ann-sub", "", "", "", 1700000000}, c)},
      {"sealed with another secret", seal("session", s, other)},
      {"payload not base64url", "a+b." + mac("session", "a+b", c)},
      {"payload not JSON", signedPayload("not json")},
      {"payload of the wrong type", signedPayload(R"({"s":5})")},
  };
  for (const Case& k : cases) {
    SessionData out;
    EXPECT_FALSE(unseal("session", k.value, out, c)) << k.what;
  }
  // Unknown keys are ignored and missing ones stay empty.
  SessionData out;
  ASSERT_TRUE(unseal("session", signedPayload(R"({"s":"x","zz":1})"), out, c));
  EXPECT_EQ(out.Sub, "x");
  // A missing x leaves Exp at 0, so readSession would treat such a record as long expired and not
  // as one without an end.
  EXPECT_EQ(out.Exp, 0);
}

// readSession takes the time as an argument, so the test can stand on the exact boundary: with Exp
// equal to t the session is valid at t and refused at t + 1.
TEST(Session, ReadsTheFirstCookieUpToItsLastSecond) {
  config::Config c = plainConfig();
  const int64_t t = 1700000000;
  // Builds a whole name=value pair. The label can be changed so that a good session record can be
  // sealed under the wrong one.
  auto cookie = [&](SessionData s, std::string_view label = "session") {
    return std::string(kSessionCookie) + "=" + seal(label, s, c);
  };
  std::string valid = cookie({"ann-sub", "Ann", "ann@example.com", "ann", t});
  // Has the shape of a sealed value, a payload, a full stop and 64 hex digits, so it is refused
  // for its tag and not for its form.
  std::string forged = "tarn_session=" + std::string(43, 'x') + "." + std::string(64, 'a');

  SessionState s = readSession(withCookies({valid}), c, t);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.data.Name, "Ann");
  EXPECT_FALSE(readSession(withCookies({valid}), c, t + 1).ok) << "expired a second ago";
  EXPECT_TRUE(readSession(withCookies({"a=b; " + valid + "; c=d"}), c, t).ok);
  // A second tarn_session can only have been planted (by a page on another port or a sibling
  // subdomain, which the browser then sends first or last): two are no session, whichever is
  // valid, in one header or across two.
  EXPECT_FALSE(readSession(withCookies({"a=b; " + valid + "; " + forged}), c, t).ok);
  EXPECT_FALSE(readSession(withCookies({forged + "; " + valid}), c, t).ok);
  EXPECT_FALSE(readSession(withCookies({forged, valid}), c, t).ok);
  // Even two identical valid copies are refused: cookieValue counts the values and does not
  // compare them.
  EXPECT_FALSE(readSession(withCookies({valid, valid}), c, t).ok);
  EXPECT_FALSE(readSession(withCookies({}), c, t).ok);
  // A cookie whose name merely ends in tarn_session is another cookie.
  std::string bob = "x" + cookie({"bob-sub", "Bob", "bob@example.com", "bob", t});
  s = readSession(withCookies({bob + "; " + valid}), c, t);
  EXPECT_TRUE(s.ok);
  // Both seals are valid, so the subject is what shows which cookie was read.
  EXPECT_EQ(s.data.Sub, "ann-sub");
  EXPECT_FALSE(readSession(withCookies({bob}), c, t).ok);
  // The seal and the time are good, but a session without a subject belongs to nobody, so
  // readSession returns an empty state.
  EXPECT_FALSE(readSession(withCookies({cookie({"", "Ann", "", "", t})}), c, t).ok) << "no subject";
  EXPECT_FALSE(readSession(withCookies({cookie({"ann-sub", "", "", "", t}, "flow")}), c, t).ok);

  // Someone not on the list has a readable session that is not ok.
  c.Allowed = {"bob@example.com"};
  s = readSession(withCookies({valid}), c, t);
  // Unlike the refusals above, which return an empty state, this one comes back with its data
  // filled in. Callers must therefore test ok and not whether a subject is present.
  EXPECT_FALSE(s.ok);
}

TEST(Session, UsesTheHostPrefixWithHttpsAndReadsThePlainNameOnlyForSessionsFromBefore) {
  config::Config c = plainConfig();
  c.PublicURL = "https://notes.example.com";
  const int64_t t = 1700000000;
  const int64_t https = t - 100;  // the data folder was first served over https then
  // Sessions of before the issue time was kept, which all lasted 14 days: issued long before.
  std::string ann = seal("session", SessionData{"ann-sub", "Ann", "", "", t}, c);
  std::string bob = seal("session", SessionData{"bob-sub", "Bob", "", "", t}, c);
  auto issued = [&](std::string sub, int64_t at) {
    SessionData s{std::move(sub), "", "", "", t + 3600};
    s.Issued = at;
    return seal("session", s, c);
  };
  std::string expired = seal("session", SessionData{"ann-sub", "Ann", "", "", t - 1}, c);
  struct Case {
    std::string what;
    std::vector<std::string> cookies;
    std::string sub;  // empty: signed out
    bool legacy;
  };
  const Case cases[] = {
      {"the prefixed name", {"__Host-tarn_session=" + ann}, "ann-sub", false},
      {"a session from before https", {"tarn_session=" + ann}, "ann-sub", true},
      {"one issued a second before https",
       {"tarn_session=" + issued("ann-sub", https - 1)},
       "ann-sub",
       true},
      // Anyone may sign in over https and plant their own session under the plain name.
      {"one issued as https began", {"tarn_session=" + issued("eve-sub", https)}, "", false},
      {"one issued over https", {"tarn_session=" + issued("eve-sub", t)}, "", false},
      {"a planted plain cookie beside the prefixed one",
       {"tarn_session=" + bob + "; __Host-tarn_session=" + ann},
       "ann-sub",
       false},
      {"a plain one beside an expired prefixed one",
       {"__Host-tarn_session=" + expired, "tarn_session=" + bob},
       "",
       false},
      {"a plain one beside two prefixed",
       {"__Host-tarn_session=" + ann + "; __Host-tarn_session=" + ann, "tarn_session=" + bob},
       "",
       false},
      {"two prefixed", {"__Host-tarn_session=" + ann, "__Host-tarn_session=" + bob}, "", false},
      {"two plain", {"tarn_session=" + bob + "; tarn_session=" + ann}, "", false},
      {"the prefix spelt otherwise is another cookie", {"__host-tarn_session=" + ann}, "", false},
  };
  for (const Case& k : cases) {
    SessionState s = readSession(withCookies(k.cookies), c, t, https);
    EXPECT_EQ(s.ok, !k.sub.empty()) << k.what;
    if (s.ok) {
      EXPECT_EQ(s.data.Sub, k.sub) << k.what;
      EXPECT_EQ(s.legacy, k.legacy) << k.what;
    }
  }
  // Without the moment https began no plain-named session is read at all.
  EXPECT_FALSE(readSession(withCookies({"tarn_session=" + ann}), c, t).ok);
  // Without https the browser would not keep a __Host- cookie, so the plain name is the one.
  c.PublicURL = "http://127.0.0.1:8490";
  EXPECT_FALSE(readSession(withCookies({"__Host-tarn_session=" + ann}), c, t).ok);
  SessionState plain = readSession(withCookies({"tarn_session=" + issued("ann-sub", t)}), c, t);
  EXPECT_TRUE(plain.ok);
  EXPECT_FALSE(plain.legacy);
}

// A session ends at its end, or sooner once session_hours (or allowed_groups, which shortens the
// default to a day) makes sessions shorter than it was issued for, so a lower setting applies
// to the sessions already out there.
TEST(Session, LastsAsLongAsTheSettingsSayNowWhateverItWasIssuedFor) {
  config::Config c = plainConfig();
  const int64_t t = 1700000000, hour = 3600;
  auto issued = [&](int64_t at, int64_t exp) {
    SessionData s{"ann-sub", "Ann", "ann@example.com", "ann", exp};
    s.Issued = at;
    s.Groups = {"staff"};
    return std::string(kSessionCookie) + "=" + seal("session", s, c);
  };
  // Before issue times were kept, every session lasted 14 days from its issue.
  auto old = [&](int64_t exp) {
    SessionData s{"ann-sub", "Ann", "ann@example.com", "ann", exp};
    s.Groups = {"staff"};
    return std::string(kSessionCookie) + "=" + seal("session", s, c);
  };
  struct Case {
    std::string what, cookie;
    std::vector<std::string> groups;
    int64_t hours;
    bool ok;
  };
  const Case cases[] = {
      {"13 days old, no groups", issued(t - 13 * 24 * hour, t + 24 * hour), {}, 0, true},
      {"13 days old, with groups", issued(t - 13 * 24 * hour, t + 24 * hour), {"staff"}, 0, false},
      {"23 hours old, with groups", issued(t - 23 * hour, t + hour), {"staff"}, 0, true},
      {"a day old to the second, with groups", issued(t - 24 * hour, t + hour), {"staff"}, 0, true},
      {"a day and a second old, with groups",
       issued(t - 24 * hour - 1, t + hour),
       {"staff"},
       0,
       false},
      {"3 hours old, 2 hours set", issued(t - 3 * hour, t + 20 * hour), {}, 2, false},
      {"3 hours old, 4 hours set", issued(t - 3 * hour, t + 20 * hour), {}, 4, true},
      {"longer setting, its own end still holds", issued(t - 3 * hour, t - 1), {}, 100, false},
      {"from before issue times, 2 days old, no groups", old(t + 12 * 24 * hour), {}, 0, true},
      {"from before issue times, 2 days old, with groups",
       old(t + 12 * 24 * hour),
       {"staff"},
       0,
       false},
      {"from before issue times, 2 days old, 72 hours set",
       old(t + 12 * 24 * hour),
       {"staff"},
       72,
       true},
  };
  for (const Case& k : cases) {
    c.AllowedGroups = k.groups;
    c.SessionHours = k.hours;
    EXPECT_EQ(readSession(withCookies({k.cookie}), c, t).ok, k.ok) << k.what;
  }
}

// allowed() is called directly on records that were never sealed. It looks at neither the seal nor
// Exp, so 0 will do for the time.
TEST(Allowed, MatchesEachKindOfIdentityByItsOwnRule) {
  struct Case {
    std::vector<std::string> list;
    SessionData who;
    bool want;
  };
  // Subject, address and user name differ from one another, so a prefixed entry can match one
  // field and fail on the others. The display name "Ann" does fold to the user name "ann", which
  // is why the display-name case below uses a person called "annie".
  SessionData ann{"ann-sub", "Ann", "ann@example.com", "ann", 0};
  SessionData unverified = ann;
  unverified.EmailUnverified = true;
  // An empty list lets everyone in, but a list holding one blank entry lets in nobody: the entry
  // is skipped and the list still counts as set. "sub-123" has no colon after "sub", so it is
  // tried as all three kinds. "email:ann" fails since it has no @ and a prefixed entry is not
  // tried as a user name. "user: ann " is trimmed again after its prefix. In the last case the
  // unverified address is passed over and the second entry decides.
  const Case cases[] = {
      {{}, {"x", "", "", "", 0}, true},
      // E-mail addresses and user names fold ASCII letters only; subjects are exact.
      {{"  ANN@Example.COM "}, ann, true},
      {{"bob", "ann"}, ann, true},
      {{"ANN"}, ann, true},
      {{"sub-123"}, {"sub-123", "", "", "", 0}, true},
      {{"ROOT-SUB"}, {"root-sub", "", "", "", 0}, false},
      {{"Ann"}, {"x", "Ann", "ann@example.com", "annie", 0}, false},  // the display name
      {{"bob@example.com"}, ann, false},
      {{""}, {"x", "", "", "", 0}, false},  // an empty entry matches nobody
      {{"ann@example"}, ann, false},
      // No Unicode folding: these are other people's names.
      {{"STRASSE"}, {"x", "", "", "straße", 0}, false},
      {{"strasse"}, {"x", "", "", "STRASSE", 0}, true},
      {{"ſam"}, {"x", "", "", "sam", 0}, false},  // U+017F LONG S
      {{"sam"}, {"x", "", "", "ſam", 0}, false},
      {{"\xC3\x89lise"}, {"x", "", "", "\xC3\xA9lise", 0}, false},  // É is not folded to é
      // The same name in another Unicode form is the same name (NFC).
      {{"e\xCC\x81lise"}, {"x", "", "", "\xC3\xA9lise", 0}, true},
      {{"jos\xC3\xA9@example.com"}, {"x", "", "jose\xCC\x81@EXAMPLE.com", "", 0}, true},
      // A prefix says what the entry is, and it is compared with that alone.
      {{"email:ann@example.com"}, ann, true},
      {{"email:ann"}, ann, false},
      {{"user:ann"}, ann, true},
      {{"user:ann@example.com"}, ann, false},
      {{"sub:ann-sub"}, ann, true},
      {{"sub:ANN-SUB"}, ann, false},
      {{"sub:ann"}, ann, false},
      {{"user: ann "}, ann, true},
      // An address the provider says is not verified is not the person's.
      {{"ann@example.com"}, unverified, false},
      {{"email:ann@example.com"}, unverified, false},
      {{"ann@example.com", "user:ann"}, unverified, true},
  };
  for (const Case& k : cases) {
    config::Config c = plainConfig();
    c.Allowed = k.list;
    // The expectation does not stop the loop, so one run reports each case that fails, named by
    // the list's first entry and the user name.
    EXPECT_EQ(allowed(k.who, c), k.want)
        << (k.list.empty() ? "(empty)" : k.list[0]) << " / " << k.who.User;
  }
}

// The four calls add to one response, and the check at the end relies on Set-Cookie lines being
// kept side by side in call order and not replacing each other.
TEST(SetCookie, WritesItsAttributesAndRemovals) {
  config::Config c = plainConfig();
  platform::Response w;
  setCookie(w, "tarn_session", "v.1", "/", kSessionLifetime, c);
  // An empty value turns Max-Age into 0 whatever lifetime is passed, so the 600 seconds given here
  // do not appear in the header.
  setCookie(w, "tarn_signin", "", "/auth/", kFlowLifetime, c);
  c.PublicURL = "https://notes.example.com";
  // setCookie takes name and path as they are given and derives only Secure from the public
  // address. The prefix and the path / that go with https come from cookieName and flowPath, which
  // the caller has to use.
  setCookie(w, "tarn_signin", "f.2", "/auth/", kFlowLifetime, c);
  c.PublicURL = "HTTPS://notes.example.com";  // as loaded: the scheme is lower-cased
  c.Defaults();
  setCookie(w, "tarn_signin", "f.3", "/auth/", kFlowLifetime, c);
  // 1209600 is 14 * 24 * 3600, the session lifetime in seconds.
  EXPECT_EQ(w.header().Values("Set-Cookie"),
            (std::vector<std::string_view>{
                "tarn_session=v.1; Path=/; Max-Age=1209600; HttpOnly; SameSite=Lax",
                "tarn_signin=; Path=/auth/; Max-Age=0; HttpOnly; SameSite=Lax",
                "tarn_signin=f.2; Path=/auth/; Max-Age=600; HttpOnly; Secure; SameSite=Lax",
                "tarn_signin=f.3; Path=/auth/; Max-Age=600; HttpOnly; Secure; SameSite=Lax",
            }));
}

}  // namespace
}  // namespace tarn::web
