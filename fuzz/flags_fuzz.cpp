// Any command line (arguments separated by NUL bytes) for serve's flags: parsing fails with a
// message and the usage listing, or gives values that, written back as -name=value, parse to
// the same values and the same remaining arguments.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/platform/flags.h"

using namespace tarn;

namespace {

void check(bool ok, const char* what) { fuzz::Check(ok, "flags_fuzz", what); }

struct Parsed {
  platform::Error err;
  std::string output, config, listen, dataDir;
  bool verbose = false;
  std::vector<std::string> rest;
};

// Each call builds its own flag set, so the second parse starts from the defaults and can't
// inherit values from the first. The results are copied into p because fs ends with the call.
Parsed parse(const std::vector<std::string>& args) {
  platform::FlagSet fs("serve", platform::ErrorHandling::ContinueOnError);
  Parsed p;
  // Set before Parse runs, so that the usage listing the caller looks for after an error lands in
  // p.output.
  fs.SetOutput([&](std::string_view s) { p.output.append(s); });
  std::string* config = fs.String("config", "tarn.json", "path of the settings file");
  std::string* listen = fs.String("listen", "", "address to listen on");
  std::string* dataDir = fs.String("data", "", "folder of the notebooks");
  bool* verbose = fs.Bool("v", false, "say more");
  p.err = fs.Parse(args);
  p.config = *config;
  p.listen = *listen;
  p.dataDir = *dataDir;
  p.verbose = *verbose;
  p.rest = fs.Args();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // An empty argument between two NULs is kept, but a final NUL adds none: "a\0\0b\0" gives "a",
  // "" and "b". Empty input gives no arguments.
  for (size_t start = 0; start < in.size();) {
    size_t nul = in.find('\0', start);
    if (nul == std::string_view::npos) nul = in.size();
    args.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  Parsed p = parse(args);
  if (p.err) {
    check(p.output.find("Usage of serve:") != std::string::npos, "an error without the usage");
    return 0;
  }
  // The size is compared first, since stepping back from args.end() by more than args.size() would
  // be undefined.
  check(p.rest.size() <= args.size() &&
            std::equal(p.rest.begin(), p.rest.end(), args.end() - p.rest.size()),
        "the remaining arguments are not the end of the command line");
  // The "=" keeps an empty value, or one that starts with a dash, attached to its flag. The "--"
  // ends the flags: from "--", "-v" the rest is "-v", which would otherwise be read as a flag the
  // second time.
  std::vector<std::string> again = {"-config=" + p.config, "-listen=" + p.listen,
                                    "-data=" + p.dataDir, p.verbose ? "-v" : "-v=false", "--"};
  again.insert(again.end(), p.rest.begin(), p.rest.end());
  Parsed q = parse(again);
  check(!q.err, "the values written back do not parse");
  check(q.config == p.config && q.listen == p.listen && q.dataDir == p.dataDir &&
            q.verbose == p.verbose && q.rest == p.rest,
        "the values written back parse differently");
  return 0;
}
