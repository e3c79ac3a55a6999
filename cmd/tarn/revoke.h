// The revoke command and the answer it gets, which the serving process gives through its
// control socket and the command gives itself when no server answers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/web/people.h"

namespace tarn::config {
struct Config;
}  // namespace tarn::config

namespace tarn::cmd {

// Ends the access of the people found, one by one.
using RevokeFn = std::function<std::vector<web::Revoked>(const std::vector<web::SessionData>&)>;

// Returns the data folder's control socket, where the serving process answers tarn revoke.
std::string controlPath(const config::Config& cfg);
// Answers one control request ("revoke <entry>"): "ok" or "failed" on the first line, then one
// line for each person found.
std::string revokeAnswer(const config::Config& cfg, std::string_view request,
                         const RevokeFn& revoke);
// Ends the sessions and tokens of the person named by the argument after "revoke".
[[nodiscard]] platform::Error revoke(const std::vector<std::string>& args);

}  // namespace tarn::cmd
