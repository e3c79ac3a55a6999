// The revoke command: ends every session, revokes every access token and stops every shared
// link of a person named by e-mail, user name or subject. The serving process on this machine is
// asked through the data folder's control socket, since it has the notebooks open and their files
// in memory; with no server answering there, the command does it itself under each notebook's lock,
// and refuses a notebook another server (on another machine) has open.
#include "cmd/tarn/revoke.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cmd/tarn/serve.h"
#include "internal/config/config.h"
#include "internal/platform/control.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/unicode.h"
#include "internal/web/notebooks.h"
#include "internal/web/people.h"

namespace tarn::cmd {

namespace {

constexpr std::string_view kRequest = "revoke ";
constexpr std::string_view kOK = "ok\n";
constexpr std::string_view kFailed = "failed\n";

// The person as a line names them: their name and e-mail address, or their subject. The
// provider says what they are called, and a control character in it (an escape sequence that
// clears or rewrites the administrator's terminal) is escaped as the log escapes it.
std::string named(const web::SessionData& who) {
  if (who.Name.empty() && who.Email.empty()) {
    return platform::Format("the person with subject %q", who.Sub);
  }
  std::string out = who.Name.empty() ? who.Email : who.Name;
  if (!who.Name.empty() && !who.Email.empty()) out += " <" + who.Email + ">";
  return platform::EscapeLogText(out);
}

}  // namespace

std::string controlPath(const config::Config& cfg) {
  return platform::JoinPath(cfg.DataDir, "control");
}

std::string revokeAnswer(const config::Config& cfg, std::string_view request,
                         const RevokeFn& revoke) {
  if (!request.starts_with(kRequest)) {
    return std::string(kFailed) + platform::Format("unknown request %q\n", request);
  }
  std::string_view entry = request.substr(kRequest.size());
  auto people = web::FindPeople(cfg, entry);
  if (!people) {
    return std::string(kFailed) + "could not read who is who: " + people.error().message() + "\n";
  }
  if (people->empty()) {
    return std::string(kFailed) +
           platform::Format(
               "nobody found by %q: name someone who has used Tarn by their e-mail address, user "
               "name or subject (email:, user: or sub: before it says which)\n",
               entry);
  }
  bool ok = true;
  std::string lines;
  for (const web::Revoked& r : revoke(*people)) {
    if (!r.err) {
      lines += platform::Format("ended every session of %s and revoked %d access tokens%s\n",
                                named(r.who), r.tokens, web::stoppedLinks(r.shares));
    } else if (is(r.err, web::ErrOpenElsewhere)) {
      ok = false;
      lines += platform::Format(
          "the notebook of %s is open on another Tarn server, which does not answer here; run "
          "tarn revoke on that server's machine, or again once it has closed the notebook\n",
          named(r.who));
    } else {
      ok = false;
      lines +=
          platform::Format("could not end the access of %s: %s\n", named(r.who), r.err.message());
    }
  }
  return std::string(ok ? kOK : kFailed) + lines;
}

platform::Error revoke(const std::vector<std::string>& args) {
  platform::FlagSet fs("revoke", platform::ErrorHandling::ExitOnError);
  std::string* path = configFlag(fs);
  std::string* data = fs.String("data", "", "override the folder the notes are kept in");
  (void)fs.Parse(args);  // exits on a bad flag or -h
  // The server is asked in one line: a line break would have it end the access of whoever the
  // first line names.
  if (fs.Args().size() != 1 || platform::TrimSpace(fs.Args()[0]).empty() ||
      fs.Args()[0].find_first_of("\r\n") != std::string::npos) {
    return asConfigError(platform::Error::New(
        "revoke takes one e-mail address, user name or subject: tarn revoke ann@example.com"));
  }
  if (!data->empty()) ::setenv("TARN_DATA", data->c_str(), 1);
  // revoke never saves: without a settings file there is no key, and no notebook to revoke in.
  auto holder = config::Load(*path);
  if (!holder) return asConfigError(holder.error());
  config::Config cfg = (*holder)->Get();
  if (platform::Error e = cfg.Check()) return asConfigError(e);

  std::string request = std::string(kRequest) + std::string(platform::TrimSpace(fs.Args()[0]));
  // The server may open a notebook for it, which takes a while for a large one.
  auto answer = platform::AskControl(controlPath(cfg), request, std::chrono::seconds(120));
  if (!answer && !is(answer.error(), platform::ErrNoAnswer)) return answer.error();
  if (!answer) {
    answer = revokeAnswer(cfg, request, [&](const std::vector<web::SessionData>& people) {
      return web::RevokeHeld(cfg, people);
    });
  }
  std::string text = answer->substr(answer->find('\n') + 1);
  if (!answer->starts_with(kOK)) {
    while (text.ends_with('\n')) text.pop_back();
    return platform::Error::New(text);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return platform::Error();
}

}  // namespace tarn::cmd
