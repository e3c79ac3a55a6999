// The tarn executable: dispatches on the first argument and turns a command's error into a
// message on standard error and an exit status (2 for a settings problem, 1 otherwise).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarn/backup.h"
#include "cmd/tarn/revoke.h"
#include "cmd/tarn/serve.h"
#include "internal/config/config.h"
#include "internal/platform/cores.h"
#include "internal/platform/format.h"

namespace tarn::cmd {

namespace {

// Picks a command by the first argument, passes it the arguments after that one and turns the
// error it returns into the process's exit status. Help and version are answered directly on
// standard output with status 0. A missing or unknown command gets the same help text on standard
// error with status 2. Commands print their own results, while a failure comes back as an error
// that run prints in one place.
std::string helpText() {
  auto var = [](std::string_view name, std::string_view about) {
    std::string line = "  " + std::string(name);
    // Pads the name to 25 characters so the descriptions line up; TARN_OIDC_CLIENT_SECRET has 23
    // and gets two spaces. A name must not exceed 25, since the unsigned subtraction would wrap to
    // a huge count.
    line.append(25 - name.size(), ' ');
    return line + std::string(about) + "\n";
  };
  return "tarn is a private notebook that you sign in to with an OpenID Connect provider.\n"
         "\n"
         "  tarn serve [-config tarn.json] [-listen addr] [-data dir]\n" +
         std::string(50, ' ') + "run the notebook\n" + "  tarn check [-config tarn.json]" +
         std::string(12, ' ') +
         "test the sign-in settings without starting\n"
         "  tarn revoke [-config tarn.json] [-data dir] <e-mail, user name or subject>\n" +
         std::string(50, ' ') + "end that person's sessions, tokens and shared links\n" +
         "  tarn backup [-config tarn.json] [-data dir] [-to dir]\n" + std::string(50, ' ') +
         "make a snapshot of the data folder now\n" +
         "  tarn verify [-config tarn.json] <snapshot>" + std::string(8, ' ') +
         "check a snapshot and open its files\n" +
         "  tarn restore [-config tarn.json] [-data dir] <snapshot> [-person <e-mail, user name or "
         "subject>]\n" +
         std::string(50, ' ') + "put a snapshot, or one person's notebook, back\n" +
         "  tarn rotate-key [-config tarn.json] [-data dir] -new <key file>\n" +
         std::string(50, ' ') + "seal every notebook's data key under a new key\n" +
         "  tarn version\n"
         "\n"
         "Settings come from the settings file and can be overridden by environment variables:\n" +
         var("TARN_PUBLIC_URL",
             "where you open Tarn, such as " + std::string(config::kExampleURL)) +
         var("TARN_OIDC_ISSUER", "the provider's OpenID configuration issuer") +
         var("TARN_OIDC_CLIENT_ID", "the provider's Client ID") +
         var("TARN_OIDC_CLIENT_SECRET", "the provider's Client Secret") +
         var("TARN_ALLOWED",
             "optional: only these emails or usernames may sign in (comma separated)") +
         var("TARN_ALLOWED_GROUPS", "optional: members of these groups may sign in too") +
         "  TARN_LISTEN, TARN_DATA, TARN_CONFIG, TARN_KEY, TARN_KEY_FILE, TARN_MAX_PAGES, "
         "TARN_MAX_BYTES,\n"
         "  TARN_NOTEBOOK_IDLE_MINUTES, TARN_MAX_IMPORT_BYTES, TARN_MAX_FILE_MB, "
         "TARN_SESSION_HOURS,\n"
         "  TARN_OIDC_NAME, TARN_BACKUP_DIR, TARN_BACKUP_EVERY_HOURS, TARN_BACKUP_KEEP, "
         "TARN_OLD_KEY_FILE\n";
}

// The on-disk and cookie formats this binary reads and writes, each described in
// docs/formats.md; a change to one of them raises its number there and here.
constexpr std::string_view kFormats =
    "formats read and written: page file 1, sealed file 1, attachment file 1, settings file 1,\n"
    "  sessions file 1, shares file 1, token files 2, preferences file 1, person file 1,\n"
    "  cookies 1, key file 1, data key file 1, snapshot 1, import job record 1\n";

// Writes by length, since a string_view need not end in a null character, and flushes at once so
// the text keeps its order with output on the other stream.
void write(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

int run(const std::vector<std::string>& args) {
  // This must come before args[0] is read below.
  if (args.empty()) {
    write(stderr, helpText());
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    write(stdout, helpText());
    return 0;
  }
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    write(stdout, platform::Format("tarn %s\n%s", kVersion, kFormats));
    return 0;
  }
  // Drops the command's own name: "check -config x" leaves "-config" and "x". The vector has at
  // least one element here, so begin() + 1 is valid, and a command without arguments gets an empty
  // list.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Starts out as no error; the branch that matches replaces it with its command's result.
  platform::Error err;
  if (cmd == "serve") {
    err = serve(rest);
  } else if (cmd == "check") {
    err = check(rest);
  } else if (cmd == "revoke") {
    err = revoke(rest);
  } else if (cmd == "backup") {
    err = backup(rest);
  } else if (cmd == "verify") {
    err = verify(rest);
  } else if (cmd == "restore") {
    err = restore(rest);
  } else if (cmd == "rotate-key") {
    err = rotateKey(rest);
  } else {
    // Returns directly instead of setting err, so the message goes out without the "tarn: " prefix
    // and with the help text after it.
    write(stderr, platform::Format("unknown command %q\n\n%s", cmd, helpText()));
    return 2;
  }
  if (!err) return 0;
  write(stderr, "tarn: " + err.message() + "\n");
  // Looks for the mark that asConfigError puts on an error. Errors without it, such as a server
  // found running by rotate-key, give 1.
  return is(err, configError) ? 2 : 1;
}

}  // namespace

}  // namespace tarn::cmd

int main(int argc, char** argv) {
  // Runs before the argument strings are allocated and before a command can start a thread.
  tarn::platform::FitAllocator();
  // Skips the program name. A process can be started with argc at 0; the range is then empty and
  // run prints the help, where a fixed offset of 1 would put the start past the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarn::cmd::run(args);
}
