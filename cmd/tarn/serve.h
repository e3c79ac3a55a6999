// What the commands of the tarn executable share: the settings-problem mark, the -config
// flag, the version text, and the two commands that take arguments.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/flags.h"

namespace tarn::cmd {

// The version text, fixed when the executable is built.
inline constexpr const char* kVersion = TARN_VERSION;

// Marks a problem with the settings: its text is the marked error's text, and the entry
// point exits with status 2 instead of 1 when an error carries it anywhere in its chain.
extern const platform::Error configError;

// Marks err as a settings problem.
platform::Error asConfigError(platform::Error err);

// Defines -config on fs: the settings file's path, by default TARN_CONFIG or "tarn.json".
std::string* configFlag(platform::FlagSet& fs);

// Runs the notebook server with the arguments after "serve".
[[nodiscard]] platform::Error serve(const std::vector<std::string>& args);
// Tests the settings against the sign-in provider with the arguments after "check".
[[nodiscard]] platform::Error check(const std::vector<std::string>& args);

}  // namespace tarn::cmd
