/*
 * Parses command-line flags in the single-dash or double-dash style and prints their usage. A
 * program first defines flags with String and Bool, keeping the returned pointers, then calls
 * Parse, which stores values through those same pointers and leaves the remaining arguments in
 * args_. Flags must be defined before Parse, since an unknown name ends it with an error. Errors
 * and help go through write, to out_ if set, else stderr.
 */
#include "internal/platform/flags.h"

#include <cstdio>
#include <cstdlib>

#include "internal/platform/format.h"

namespace tarn::platform {

const Error ErrHelp = Error::Fixed("flag: help requested");

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

std::string* FlagSet::String(const std::string& name, std::string value, std::string usage) {
  // Braced initializers run left to right, so the default is copied for the usage text before
  // value is moved away. The string lives on the heap, so the returned pointer survives the move
  // into flags_. Defining the name again replaces the entry, so drop the earlier pointer.
  Flag f{name, std::move(usage), value, std::make_shared<std::string>(std::move(value)), nullptr};
  std::string* where = f.str.get();
  flags_[name] = std::move(f);
  return where;
}

bool* FlagSet::Bool(const std::string& name, bool value, std::string usage) {
  Flag f{name, std::move(usage), value ? "true" : "false", nullptr, std::make_shared<bool>(value)};
  bool* where = f.boolean.get();
  flags_[name] = std::move(f);
  return where;
}

void FlagSet::write(std::string_view text) const {
  if (out_) {
    out_(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : Format("Usage of %s:\n", name_);
  // flags_ is a std::map, so the listing comes out in name order.
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.str) line += " string";
    // A short flag without a type name keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (f.str && !f.defValue.empty()) {
      line += Format(" (default %q)", f.defValue);
    } else if (f.boolean && f.defValue == "true") {
      line += " (default true)";
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Under ExitOnError this ends the process with status 2, so callers set args_ first and return its
// result directly.
Error FlagSet::fail(std::string message) {
  write(message + "\n");
  write(Usage());
  Error err = Error::New(std::move(message));
  if (handling_ == ErrorHandling::ExitOnError) std::exit(2);
  return err;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  size_t i = 0;
  // Each exit calls this after i has moved past the arguments already consumed, including the one
  // that failed.
  auto rest = [&] { args_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end()); };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      ++i;
      rest();
      return fail("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first equals sign: "a=b=c" gives name "a" and value "b=c".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      rest();
      // Reached only when the program has not defined these names itself.
      if (name == "help" || name == "h") {
        write(Usage());
        if (handling_ == ErrorHandling::ExitOnError) std::exit(0);
        return ErrHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: in "-v false", v becomes true and "false" ends the
    // flags.
    if (f.boolean) {
      if (!hasValue) {
        *f.boolean = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "true" ||
                 value == "TRUE" || value == "True") {
        *f.boolean = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                 value == "FALSE" || value == "False") {
        *f.boolean = false;
      } else {
        rest();
        return fail(Format("invalid boolean value %q for -%s: parse error", value, name));
      }
      continue;
    }
    // The next argument is taken even if it starts with a dash, while "-o=" gives an empty value.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) {
      rest();
      return fail("flag needs an argument: -" + name);
    }
    *f.str = value;
  }
  rest();
  return Error();
}

}  // namespace tarn::platform
