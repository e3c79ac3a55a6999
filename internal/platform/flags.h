// Command-line flags, one set per command. Flags take the forms -name value and -name=value
// with one or two dashes; parsing stops at the first argument that is not a flag (a lone "--"
// is dropped and ends the flags). An undefined flag or a flag without its value prints
// "flag provided but not defined: -x" or "flag needs an argument: -x" and the usage listing;
// -h and -help print the usage listing. A FlagSet is not safe across threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tarn::platform {

// Returned by Parse for -h or -help when the set continues on errors.
extern const Error ErrHelp;

// What Parse does when the arguments are wrong or ask for help.
enum class ErrorHandling {
  // Returns ErrHelp or the parse error (after printing the message and the usage).
  ContinueOnError,
  // Exits the process: status 0 for -h/-help, 2 for a parse error.
  ExitOnError,
};

class FlagSet {
 public:
  // Makes an empty set; name appears in "Usage of <name>:".
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::ExitOnError);

  // Defines a string flag and returns where its value will be (valid as long as the set).
  std::string* String(const std::string& name, std::string value, std::string usage);
  // Defines a boolean flag (-name alone sets it; -name=false clears it).
  bool* Bool(const std::string& name, bool value, std::string usage);

  // Parses the arguments (the command's own, without the program or command name).
  [[nodiscard]] Error Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether Parse has run.
  bool Parsed() const { return parsed_; }

  // The usage listing: "Usage of <name>:" and every flag in name order, with its value type,
  // its usage on the next line after four spaces and a tab, and its default where not empty:
  //   -config string
  //     	path of the settings file (default "tarn.json")
  std::string Usage() const;
  // Sends the messages and the usage listing to out instead of standard error.
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

 private:
  struct Flag {
    std::string name, usage, defValue;
    std::shared_ptr<std::string> str;  // one of these two is set
    std::shared_ptr<bool> boolean;
  };
  Error fail(std::string message);
  void write(std::string_view text) const;

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::function<void(std::string_view)> out_;
};

}  // namespace tarn::platform
