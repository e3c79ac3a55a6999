// Process-level tests of the tarn executable: its exit statuses, its output and the files it
// writes, run in a temporary folder with a clean environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/test_dir.h"
#include "internal/platform/test_server.h"
#include "tests/spawn.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using platform::Format;
using platform::testing::TestReply;
using platform::testing::TestRequest;
using platform::testing::TestServer;

// What one run left behind. The status stays -1 when the program could not be started, which no
// test expects, and a run ended by a signal gets 128 plus the signal number.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the built binary with args in dir, with only PATH and the given variables set.
Outcome tarn(const std::vector<std::string>& args, const std::string& dir,
             const std::map<std::string, std::string>& env = {}) {
  Outcome r;
  testing::Spawned child = testing::SpawnTarn(args, dir, env, true);
  if (child.pid < 0) {
    ADD_FAILURE() << "could not start " << TARN_BIN;
    return r;
  }
  pid_t pid = child.pid;
  // Read both streams until they close; give up (and stop the process) after 30 s.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both streams are read in one loop, because a child blocked on a full error pipe while only its
  // output was being read would never finish.
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    // The wait is cut into steps of 100 ms so that the deadline is looked at even when the child
    // stays silent. An interrupted poll is simply tried again.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too: a closed pipe with nothing left in it may report only that, and the
      // read is what then returns 0 and ends the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so a finished stream no longer wakes the
        // loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Without the kill, the waitpid below could block for as long as the child keeps running.
  if (open > 0) {
    ADD_FAILURE() << "tarn did not finish in time";
    ::kill(pid, SIGKILL);
    for (auto& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  // A process ended by SIGKILL (9) gives 137, as a shell would report it.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  // Checked on every run, so a sanitizer finding fails the test even where the status and the
  // output are what the test expects.
  if (testing::HasSanitizerReport(r.err)) {
    ADD_FAILURE() << "tarn reported a fault; its standard error:\n" << r.err;
  }
  return r;
}

// Compared whole, so any change to the help text of the program has to be made here too.
const std::string kHelp =
    "tarn is a private notebook that you sign in to with an OpenID Connect provider.\n"
    "\n"
    "  tarn serve [-config tarn.json] [-listen addr] [-data dir]\n"
    "                                                  run the notebook\n"
    "  tarn check [-config tarn.json]            test the sign-in settings without starting\n"
    "  tarn revoke [-config tarn.json] [-data dir] <e-mail, user name or subject>\n"
    "                                                  end that person's sessions, tokens and "
    "shared "
    "links\n"
    "  tarn backup [-config tarn.json] [-data dir] [-to dir]\n"
    "                                                  make a snapshot of the data folder now\n"
    "  tarn verify [-config tarn.json] <snapshot>        check a snapshot and open its files\n"
    "  tarn restore [-config tarn.json] [-data dir] <snapshot> [-person <e-mail, user name or "
    "subject>]\n"
    "                                                  put a snapshot, or one person's notebook, "
    "back\n"
    "  tarn rotate-key [-config tarn.json] [-data dir] -new <key file>\n"
    "                                                  seal every notebook's data key under a new "
    "key\n"
    "  tarn version\n"
    "\n"
    "Settings come from the settings file and can be overridden by environment variables:\n"
    "  TARN_PUBLIC_URL          where you open Tarn, such as https://notes.example.com\n"
    "  TARN_OIDC_ISSUER         the provider's OpenID configuration issuer\n"
    "  TARN_OIDC_CLIENT_ID      the provider's Client ID\n"
    "  TARN_OIDC_CLIENT_SECRET  the provider's Client Secret\n"
    "  TARN_ALLOWED             optional: only these emails or usernames may sign in (comma "
    "separated)\n"
    "  TARN_ALLOWED_GROUPS      optional: members of these groups may sign in too\n"
    "  TARN_LISTEN, TARN_DATA, TARN_CONFIG, TARN_KEY, TARN_KEY_FILE, TARN_MAX_PAGES, "
    "TARN_MAX_BYTES,\n"
    "  TARN_NOTEBOOK_IDLE_MINUTES, TARN_MAX_IMPORT_BYTES, TARN_MAX_FILE_MB, TARN_SESSION_HOURS,\n"
    "  TARN_OIDC_NAME, TARN_BACKUP_DIR, TARN_BACKUP_EVERY_HOURS, TARN_BACKUP_KEEP, "
    "TARN_OLD_KEY_FILE\n";

// The entire error output of check with no settings. For serve it is only the end of it, since
// other lines may come before.
const std::string kMissing =
    "tarn: Tarn signs in with Authentik, and these settings are still empty:\n"
    "  public_url           (TARN_PUBLIC_URL)          where you open Tarn, such as "
    "https://notes.example.com\n"
    "  oidc.issuer          (TARN_OIDC_ISSUER)         from Authentik, such as "
    "https://auth.example.com/application/o/tarn/\n"
    "  oidc.client_id       (TARN_OIDC_CLIENT_ID)      the Client ID of the Authentik provider\n"
    "  oidc.client_secret   (TARN_OIDC_CLIENT_SECRET)  the Client Secret of the Authentik "
    "provider\n"
    "\n"
    "In Authentik, make an OAuth2/OpenID provider with the redirect URI "
    "https://your-address/auth/callback.\n"
    "See the README for the steps\n";

// Gives each test a temporary folder of its own. tmp_ has to stay declared before dir_, because
// members are initialised in that order and dir_ takes its path from tmp_.
class CommandLine : public ::testing::Test {
 protected:
  platform::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

// The same text goes to two places: help that was asked for is a success on standard output, while
// a call without a command is a usage error with status 2 on standard error.
TEST_F(CommandLine, HelpAndVersion) {
  Outcome none = tarn({}, dir_);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, kHelp);
  EXPECT_EQ(none.out, "");

  for (std::string arg : {"help", "-h", "--help"}) {
    Outcome r = tarn({arg}, dir_);
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, kHelp) << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
  // version reads no settings, even a broken file.
  ASSERT_FALSE(platform::WriteFileAtomic(dir_ + "/tarn.json", "{broken", 0600));
  for (std::string arg : {"version", "-v", "--version"}) {
    // TARN_CONFIG points straight at the broken file, so reading the settings at all would show up
    // as an error.
    Outcome r = tarn({arg}, dir_, {{"TARN_CONFIG", "tarn.json"}});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out,
              "tarn v0.2.0\n"
              "formats read and written: page file 1, sealed file 1, attachment file 1, "
              "settings file 1,\n"
              "  sessions file 1, shares file 1, token files 2, preferences file 1, person file "
              "1,\n"
              "  cookies 1, key file 1, data key file 1, snapshot 1, import job record 1\n")
        << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
}

// Each format docs/formats.md describes is named, at its newest version, by tarn version, and
// the page's opening counts them all.
TEST_F(CommandLine, VersionNamesEveryFormatTheDocumentDescribes) {
  // An unreadable document becomes an empty string, which the assertion below stops on; otherwise
  // the loop over no formats would pass without checking any.
  std::string doc = platform::ReadFile(TARN_FORMATS_DOC).value_or("");
  ASSERT_FALSE(doc.empty());
  std::map<std::string, int> newest;
  // A heading such as "## Page file, version 1" becomes the entry "page file" with 1. The 4 is the
  // length of the line feed, the two hash signs and the space.
  for (size_t at = doc.find("\n## "); at != std::string::npos; at = doc.find("\n## ", at + 1)) {
    std::string heading = doc.substr(at + 4, doc.find('\n', at + 4) - at - 4);
    // Headings without a version describe no format and are left out of the count as well.
    size_t comma = heading.find(", version ");
    if (comma == std::string::npos) continue;
    std::string name = heading.substr(0, comma);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A format described in several versions counts once, with its highest: headings for versions
    // 1 and 2 leave 2. The 10 is the length of ", version ".
    newest[name] = std::max(newest[name], std::stoi(heading.substr(comma + 10)));
  }
  Outcome r = tarn({"version"}, dir_);
  std::string named = r.out;
  // The output is wrapped and indented, so line feeds and runs of spaces are folded into single
  // spaces before the search. The last line feed becomes a space too, which the second pattern
  // below relies on.
  for (char& c : named) c = c == '\n' ? ' ' : c;
  while (named.find("  ") != std::string::npos) named.replace(named.find("  "), 2, " ");
  for (const auto& [name, version] : newest) {
    // The character after the number matters: without it, version 1 would also be found in "10". A
    // comma follows each entry but the last, which is followed by the folded line feed.
    bool found = named.find(Format(" %s %d,", name, version)) != std::string::npos ||
                 named.find(Format(" %s %d ", name, version)) != std::string::npos;
    EXPECT_TRUE(found) << name << " " << version << " is not in: " << r.out;
  }
  // The first word stands for 12, so 14 formats pick index 2, "fourteen". The two assertions keep
  // the index within the six words; a count outside 12 to 17 needs this list and both bounds
  // changed.
  const char* counts[] = {"twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen"};
  ASSERT_GE(newest.size(), 12u);
  ASSERT_LT(newest.size(), 18u);
  EXPECT_NE(doc.find(Format("Tarn keeps %s kinds of data", counts[newest.size() - 12])),
            std::string::npos)
      << newest.size() << " formats are described";
}

TEST_F(CommandLine, UnknownCommands) {
  // Near misses of real commands: names are case-sensitive, and -help and -version with a single
  // dash are not accepted in place of a command, though -h and --help are.
  for (std::string arg : {"serv", "-help", "-version", "Serve", "a\tb"}) {
    Outcome r = tarn({arg, "-config", "x"}, dir_);
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_EQ(r.out, "");
    // The name is echoed in quotes with control characters escaped, so a tab appears as a
    // backslash and a t.
    std::string quoted = arg == "a\tb" ? "\"a\\tb\"" : "\"" + arg + "\"";
    EXPECT_EQ(r.err, "unknown command " + quoted + "\n\n" + kHelp) << arg;
  }
}

TEST_F(CommandLine, FlagErrorsAndFlagHelp) {
  // The default shown is tarn.json because the check cases leave TARN_CONFIG unset. The flags
  // -listen and -data are missing because check does not take them.
  const std::string checkUsage =
      "Usage of check:\n"
      "  -config string\n"
      "    \tpath of the settings file (default \"tarn.json\")\n";
  // The serve cases set TARN_CONFIG to other.json, and the usage text shows that value as the
  // default of -config.
  const std::string serveUsage =
      "Usage of serve:\n"
      "  -config string\n"
      "    \tpath of the settings file (default \"other.json\")\n"
      "  -data string\n"
      "    \toverride the folder the notes are kept in\n"
      "  -listen string\n"
      "    \toverride the listen address\n";
  const std::string revokeUsage =
      "tarn: revoke takes one e-mail address, user name or subject: tarn revoke "
      "ann@example.com\n";
  // Every case needs at least two arguments, since the second one labels a failure in the loop
  // below.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  } cases[] = {
      {{"check", "-listen", "0.0.0.0:9000"},
       {},
       2,
       "flag provided but not defined: -listen\n" + checkUsage},
      {{"check", "--data=x"}, {}, 2, "flag provided but not defined: -data\n" + checkUsage},
      {{"check", "-config"}, {}, 2, "flag needs an argument: -config\n" + checkUsage},
      {{"check", "-h"}, {}, 0, checkUsage},
      {{"check", "--help"}, {}, 0, checkUsage},
      {{"serve", "-help"}, {{"TARN_CONFIG", "other.json"}}, 0, serveUsage},
      {{"serve", "-listen"},
       {{"TARN_CONFIG", "other.json"}},
       2,
       "flag needs an argument: -listen\n" + serveUsage},
      // The server is asked one line: a second one would name someone else than was meant.
      {{"revoke", " "}, {}, 2, revokeUsage},
      {{"revoke", "bob@example.com\nann@example.com"}, {}, 2, revokeUsage},
      {{"revoke", "bob@example.com\rann@example.com"}, {}, 2, revokeUsage},
  };
  for (const auto& c : cases) {
    Outcome r = tarn(c.args, dir_, c.env);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    // Flag help arrives on standard error even when it was asked for and the status is 0, unlike
    // the help command, which uses standard output.
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
  }
  // Checked once after all the cases, serve included, which would otherwise write a settings file
  // on its first start.
  EXPECT_TRUE(fs::is_empty(dir_)) << "no settings file is written on a flag error";
}

TEST_F(CommandLine, CheckWithNothingConfigured) {
  Outcome r = tarn({"check"}, dir_);
  // Status 2 stands for settings that cannot be used; the tests with a provider expect 1 when the
  // provider is unreachable or wrongly set up.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kMissing);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir_ + "/tarn.json")) << "check never writes the settings file";
}

TEST_F(CommandLine, CheckRefusesBadSettings) {
  // The JSON ends inside an array. Only the start of the message is compared, so the parser's own
  // wording is left open.
  ASSERT_FALSE(platform::WriteFileAtomic(dir_ + "/bad.json", "{\"listen\": [", 0600));
  Outcome bad = tarn({"check", "-config", "bad.json"}, dir_);
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("tarn: bad.json: ")) << bad.err;
  EXPECT_EQ(bad.out, "");

  // A folder in place of the file fails to be read even for root, which taking away the read
  // permission would not achieve.
  fs::create_directory(dir_ + "/folder.json");
  Outcome unreadable = tarn({"check"}, dir_, {{"TARN_CONFIG", "folder.json"}});
  EXPECT_EQ(unreadable.status, 2);
  EXPECT_EQ(unreadable.err, "tarn: read folder.json: is a directory\n");

  // All four required settings are filled in, so the plain http address is the only thing left to
  // refuse.
  std::map<std::string, std::string> env = {
      {"TARN_PUBLIC_URL", "http://notes.example.com"},
      {"TARN_OIDC_ISSUER", "https://auth.example.com/application/o/tarn/"},
      {"TARN_OIDC_CLIENT_ID", "id"},
      {"TARN_OIDC_CLIENT_SECRET", "secret"},
  };
  Outcome http = tarn({"check"}, dir_, env);
  EXPECT_EQ(http.status, 2);
  EXPECT_EQ(http.err,
            "tarn: public_url must use https unless it points at this machine (got "
            "\"http://notes.example.com\")\n");
  // One character short of the minimum of 32. The http address is still in env, yet the key is
  // what gets reported, so the key must be checked before the address.
  env["TARN_KEY"] = std::string(31, 'k');
  Outcome shortKey = tarn({"check"}, dir_, env);
  EXPECT_EQ(shortKey.status, 2);
  EXPECT_TRUE(shortKey.err.starts_with(
      "tarn: the encryption key (key, or TARN_KEY) must be at least 32 characters"))
      << shortKey.err;
  EXPECT_FALSE(fs::exists(dir_ + "/tarn.json"));
}

// A fake provider that serves only its discovery document, with extra members (raw JSON
// text after the three it always has) and extra headers that a test sets.
class Provider {
 public:
  Provider()
      : srv_([this](const TestRequest& r) {
          if (r.target == "/application/o/tarn/.well-known/openid-configuration") {
            // The tests change the answer through set while the server is running, so both sides
            // take the lock.
            std::lock_guard lock(mu_);
            // The extra text lands right before the closing brace, so it must be empty or start
            // with a comma to leave valid JSON.
            return TestReply{
                200,
                Format(
                    R"({"issuer":"%s","authorization_endpoint":"%s/authorize","token_endpoint":"%s/token"%s})",
                    issuerAs_.empty() ? issuer() : issuerAs_, srv_.url(), srv_.url(), extra_),
                headers_};
          }
          return TestReply{404, "", {}};
        }) {}
  // The trailing slash belongs to the issuer: the discovery path is this string followed directly
  // by .well-known/openid-configuration.
  std::string issuer() const { return srv_.url() + "/application/o/tarn/"; }
  std::string url() const { return srv_.url(); }
  // Sets what the next discovery answers carry.
  void set(std::string extra, std::vector<std::pair<std::string, std::string>> headers = {},
           std::string issuerAs = "") {
    // All three values are replaced on each call, so whatever a caller leaves out returns to its
    // default, and set("") undoes the headers of an earlier call.
    std::lock_guard lock(mu_);
    extra_ = std::move(extra);
    headers_ = std::move(headers);
    issuerAs_ = std::move(issuerAs);
  }

 private:
  // The server comes last among the members on purpose of order: it is destroyed first, while the
  // mutex and the strings its handler uses still exist.
  std::mutex mu_;
  std::string extra_, issuerAs_;
  std::vector<std::pair<std::string, std::string>> headers_;
  TestServer srv_;
};

TEST_F(CommandLine, CheckAgainstTheProvider) {
  Provider p;
  // The public address ends in a slash here, and the redirect URI expected below still has only
  // one slash before auth.
  std::map<std::string, std::string> env = {
      {"TARN_PUBLIC_URL", "http://localhost:8490/"},
      {"TARN_OIDC_ISSUER", p.issuer()},
      {"TARN_OIDC_CLIENT_ID", "id"},
      {"TARN_OIDC_CLIENT_SECRET", "secret"},
  };
  Outcome r = tarn({"check"}, dir_, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // This discovery document names no way of client authentication, and client_secret_post is what
  // check then reports.
  EXPECT_EQ(r.out, "Authentik answered at " + p.issuer() + "\n" + "  sign-in page: " + p.url() +
                       "/authorize\n" + "  token address: " + p.url() + "/token\n" +
                       "  the client secret is sent by client_secret_post\n"
                       "Make sure the provider in Authentik allows this redirect URI exactly:\n"
                       "  http://localhost:8490/auth/callback\n"
                       "Everyone Authentik lets into the application gets their own notebook.\n");
  EXPECT_FALSE(fs::exists(dir_ + "/tarn.json")) << "check never writes the settings file";

  // The allowed list from the file, overridden by the environment.
  ASSERT_FALSE(platform::WriteFileAtomic(dir_ + "/s.json",
                                         R"({"allowed":["ann@example.com","bob","sub-3"]})", 0600));
  Outcome listed = tarn({"check", "-config", "s.json"}, dir_, env);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.out.ends_with("Only these may sign in: ann@example.com, bob, sub-3\n"))
      << listed.out;
  auto file = platform::ReadFile(dir_ + "/s.json");
  EXPECT_EQ(*file, R"({"allowed":["ann@example.com","bob","sub-3"]})") << "never rewritten";
  // Entries may be separated by semicolons as well as commas; the output joins them with a comma
  // either way. The list from the file is replaced, not added to.
  env["TARN_ALLOWED"] = "dee;eve";
  Outcome over = tarn({"check", "-config", "s.json"}, dir_, env);
  EXPECT_TRUE(over.out.ends_with("Only these may sign in: dee, eve\n")) << over.out;

  // A provider named in the settings is the one named in the output.
  env.erase("TARN_ALLOWED");
  env["TARN_OIDC_NAME"] = "Keycloak";
  Outcome named = tarn({"check"}, dir_, env);
  EXPECT_EQ(named.status, 0) << named.err;
  // The default name must be gone from the whole output, not only from its first line.
  EXPECT_EQ(named.out.find("Authentik"), std::string::npos) << named.out;
  EXPECT_TRUE(named.out.starts_with("Keycloak answered at " + p.issuer() + "\n")) << named.out;
  EXPECT_NE(
      named.out.find("Make sure the provider in Keycloak allows this redirect URI exactly:\n"
                     "  http://localhost:8490/auth/callback\n"
                     "Everyone Keycloak lets into the application gets their own notebook.\n"),
      std::string::npos)
      << named.out;
}

// Each case changes one thing in the discovery answer. Lines starting with "Change:" are faults
// and end with status 1, while a "Note:" leaves the status at 0.
TEST_F(CommandLine, CheckFindsTheUsualMistakes) {
  Provider p;
  std::map<std::string, std::string> env = {
      {"TARN_PUBLIC_URL", "http://localhost:8490"},
      {"TARN_OIDC_ISSUER", p.issuer()},
      {"TARN_OIDC_CLIENT_ID", "id"},
      {"TARN_OIDC_CLIENT_SECRET", "secret"},
  };
  const std::string failed = "tarn: the provider's set-up needs the changes listed above\n";
  // A Date header 1,000 seconds behind this machine's clock.
  char behind[64];
  // HTTP dates are in GMT, hence gmtime. Being 1,000 seconds behind is far beyond the default
  // leeway of 60, so a slow test run cannot turn the result.
  std::time_t t = std::time(nullptr) - 1000;
  std::strftime(behind, sizeof behind, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
  // extra and issuerAs go to Provider::set unchanged, so extra starts with a comma when it is not
  // empty, and an empty issuerAs means the provider's real issuer.
  struct Case {
    std::string what, extra;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string issuerAs;
    int status;
    // The clock case splits its message in two around the number of seconds, which depends on how
    // long the run takes.
    std::vector<std::string> lines;  // each must be in the output
  };
  // The issuer without its last character, the slash, which is the smallest difference the
  // provider's own name for itself can have.
  const std::string bare = p.issuer().substr(0, p.issuer().size() - 1);
  const Case cases[] = {
      {"only a trailing slash apart",
       "",
       {},
       bare,
       0,
       {Format("Note: the provider calls itself %q, and oidc.issuer is %q; use %q, exactly as the "
               "provider writes it, before anyone signs in (each notebook follows the issuer as "
               "written)\n",
               bare, p.issuer(), bare)}},
      {"no code flow",
       R"(,"response_types_supported":["id_token","id_token token"])",
       {},
       "",
       1,
       {"Change: the provider does not offer the \"code\" response type; make it an OAuth2/OpenID "
        "provider for the authorization code flow\n"}},
      {"basic only",
       R"(,"token_endpoint_auth_methods_supported":["client_secret_basic"],"response_types_supported":["code"])",
       {},
       "",
       0,
       {"  the client secret is sent by client_secret_basic\n"}},
      {"neither secret method",
       R"(,"token_endpoint_auth_methods_supported":["private_key_jwt"])",
       {},
       "",
       1,
       {"Change: the provider accepts neither client_secret_post nor client_secret_basic at its "
        "token address; set its client authentication to one of them\n"}},
      {"a clock off by more than the leeway",
       "",
       {{"Date", behind}},
       "",
       1,
       {"Change: this machine's clock is ",
        " seconds ahead of the provider's, more than the leeway of 60 seconds; set the clock "
        "right (NTP) or raise oidc.leeway_seconds\n"}},
      {"provider sign-out",
       Format(R"(,"end_session_endpoint":"%s/logout","userinfo_endpoint":"%s/userinfo")", p.url(),
              p.url()),
       {},
       "",
       0,
       {"  UserInfo address: " + p.url() + "/userinfo\n",
        "Signing out of Tarn signs out of Authentik too; allow this post-logout redirect URI:\n"
        "  http://localhost:8490/?signin=signedout\n"}},
  };
  for (const Case& k : cases) {
    p.set(k.extra, k.headers, k.issuerAs);
    // The status is compared together with the output, since a failure is easier to trace from the
    // lines that check printed.
    Outcome r = tarn({"check"}, dir_, env);
    EXPECT_EQ(r.status, k.status) << k.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, k.status == 0 ? "" : failed) << k.what;
    for (const std::string& line : k.lines) {
      EXPECT_NE(r.out.find(line), std::string::npos) << k.what << ": " << line << "\n" << r.out;
    }
    // Holds both ways: a failing case must print a "Change:" line, and a passing one must not
    // print any.
    EXPECT_EQ(r.out.find("Change: ") == std::string::npos, k.status == 0) << k.what << r.out;
  }
  // Within the leeway the clock is fine: with 600 seconds, 500 behind is.
  ASSERT_FALSE(
      platform::WriteFileAtomic(dir_ + "/lee.json", R"({"oidc":{"leeway_seconds":600}})", 0600));
  char near[64];
  // 500 lies between the default leeway of 60 and the 600 of this file, so the run passes only if
  // the setting is really used.
  std::time_t n = std::time(nullptr) - 500;
  std::strftime(near, sizeof near, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&n));
  p.set("", {{"Date", near}});
  Outcome lee = tarn({"check", "-config", "lee.json"}, dir_, env);
  EXPECT_EQ(lee.status, 0) << lee.out << lee.err;

  // The groups line.
  env["TARN_ALLOWED_GROUPS"] = "staff, admins";
  // Clears the late Date header. The next runs do not use lee.json, so with the default leeway
  // that header would be reported as a fault.
  p.set("");
  Outcome groups = tarn({"check"}, dir_, env);
  EXPECT_TRUE(groups.out.ends_with("Only members of these groups may sign in: staff, admins\n"))
      << groups.out;
  // With both lists set, the people are named first and the groups follow on a line starting with
  // "And".
  env["TARN_ALLOWED"] = "ann";
  groups = tarn({"check"}, dir_, env);
  EXPECT_TRUE(groups.out.ends_with(
      "Only these may sign in: ann\nAnd members of these groups may sign in: staff, admins\n"))
      << groups.out;
}

TEST_F(CommandLine, CheckWithTheProviderDown) {
  std::string issuer;
  {
    // The provider lives only to the end of this block. Its address was a real one on this
    // machine, but nothing answers there any more when check runs.
    Provider gone;
    issuer = gone.issuer();
  }
  Outcome r = tarn({"check"}, dir_,
                   {{"TARN_PUBLIC_URL", "https://notes.example.com"},
                    {"TARN_OIDC_ISSUER", issuer},
                    {"TARN_OIDC_CLIENT_ID", "id"},
                    {"TARN_OIDC_CLIENT_SECRET", "secret"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("tarn: the sign-in provider is not reachable: ")) << r.err;
  // The first line feed is also the last character, so the message is exactly one line. An empty
  // message would satisfy this comparison as well, because both sides would be the largest size_t;
  // the prefix check above rules that out.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
}

// The first start creates the settings file and the key before it finds the required settings
// empty, so it stops with status 2 but leaves a file to fill in.
TEST_F(CommandLine, FirstServeWritesTheSettingsThenStops) {
  Outcome r = tarn({"serve", "-listen", "0.0.0.0:9000", "-data", "elsewhere"}, dir_);
  EXPECT_EQ(r.status, 2);
  // Only the end is compared, since serve may print other lines first.
  EXPECT_TRUE(r.err.ends_with(kMissing)) << r.err;
  EXPECT_EQ(r.out, "");
  auto file = platform::ReadFile(dir_ + "/tarn.json");
  ASSERT_TRUE(file);
  EXPECT_TRUE(
      file->starts_with("{\n  \"listen\": \"127.0.0.1:8490\",\n  \"data_dir\": \"data\",\n"))
      << "flags never change the file: " << *file;
  EXPECT_NE(file->find("\"secret\": \""), std::string::npos);
  // The key goes into a file of its own beside the settings, never into them.
  EXPECT_EQ(file->find("\"key\""), std::string::npos) << *file;
  auto key = platform::ReadFile(dir_ + "/key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 44u) << "43 characters and a line feed";
  for (const char* name : {"/tarn.json", "/key"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir_ + name).c_str(), &st), 0);
    // The mask removes the file type bits from st_mode and leaves the permissions. Both files hold
    // secrets, so only their owner may read or write them.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // The second start has nothing to add and leaves the files as they are.
  Outcome again = tarn({"serve"}, dir_);
  EXPECT_EQ(again.status, 2);
  // Comparing the whole contents also shows that the secret and the key are not made anew, which
  // would make whatever was sealed with them unreadable.
  EXPECT_EQ(*platform::ReadFile(dir_ + "/tarn.json"), *file);
  EXPECT_EQ(*platform::ReadFile(dir_ + "/key"), *key);
}

TEST_F(CommandLine, ServeReportsASettingsFileItCannotWrite) {
  // The file exists but lacks the values that serve adds on a first start, so serve has something
  // to write.
  ASSERT_FALSE(platform::WriteFileAtomic(dir_ + "/tarn.json", "{}", 0600));
  // A file size limit of one byte, which the started process inherits, stops root as well:
  // its write fails with EFBIG (SIGXFSZ ignored, as the process inherits that too).
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit tiny = before;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
  // back afterwards without special rights.
  tiny.rlim_cur = 1;
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The limit holds for the test process too, so it is lifted right after the run and before any
  // check that could end the test early.
  Outcome r = tarn({"serve"}, dir_);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(r.status, 1);
  // The key is written first, so that no settings file is ever without the key it needs.
  EXPECT_TRUE(r.err.starts_with(
      "tarn: could not write tarn.json: the encryption key file key: write .key."))
      << r.err;
  // The middle of the temporary file's name is not fixed, so the message is compared by its start
  // and its end.
  EXPECT_TRUE(r.err.ends_with(".tmp: file too large\n")) << r.err;
  EXPECT_EQ(*platform::ReadFile(dir_ + "/tarn.json"), "{}");
  // The temporary file went with the failure.
  std::vector<std::string> names;
  // One entry left means that neither a finished key file nor its temporary file remains beside
  // the settings.
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"tarn.json"});
}

}  // namespace
}  // namespace tarn
