/*
 * Pins down how FlagSet parses arguments and what it prints, using sets that return errors instead
 * of ending the process. The parse helper builds a fresh set with two string flags on each call,
 * captures the printed output and hands back copied values, so the table-driven tests compare
 * plain data and no case sees another's state. The tests of defaults in the listing and of boolean
 * flags build their own sets, as they need other flags. kUsage mirrors the flags defined in the
 * helper, so the two must change together.
 */
#include "internal/platform/flags.h"

#include <gtest/gtest.h>

namespace tarn::platform {
namespace {

struct Parsed {
  std::string config, listen;
  std::vector<std::string> rest;
  std::string output;
  Error err;
};

Parsed parse(const std::vector<std::string>& args) {
  FlagSet fs("serve", ErrorHandling::ContinueOnError);
  Parsed p;
  // Pieces are appended, so the result does not depend on how many calls the set makes to print a
  // message and the listing.
  fs.SetOutput([&](std::string_view s) { p.output += s; });
  std::string* config = fs.String("config", "tarn.json", "path of the settings file");
  std::string* listen = fs.String("listen", "", "override the listen address");
  p.err = fs.Parse(args);
  // The pointers lead into storage that lasts only as long as fs, so the values are copied out
  // before returning, also after a failed Parse.
  p.config = *config;
  p.listen = *listen;
  p.rest = fs.Args();
  return p;
}

// The -listen entry carries no default note because its default is empty.
const char kUsage[] =
    "Usage of serve:\n"
    "  -config string\n"
    "    \tpath of the settings file (default \"tarn.json\")\n"
    "  -listen string\n"
    "    \toverride the listen address\n";

// Only the first = separates name from value, so -config=x=y gives "x=y", and -config= gives an
// empty value rather than the default. A lone dash stays in the remaining arguments, while a lone
// double dash is removed from them.
TEST(FlagSet, ParsesBothFormsWithOneOrTwoDashes) {
  struct Case {
    std::vector<std::string> args;
    std::string config, listen;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "tarn.json", "", {}},
      {{"-config", "a.json"}, "a.json", "", {}},
      {{"--config", "a.json", "-listen=:9000"}, "a.json", ":9000", {}},
      {{"--config=b.json"}, "b.json", "", {}},
      {{"-config="}, "", "", {}},
      {{"-config=x=y"}, "x=y", "", {}},
      // The value after a flag is taken whatever it looks like.
      {{"-config", "-listen"}, "-listen", "", {}},
      // Parsing stops at the first argument that is not a flag.
      {{"extra", "-config", "a.json"}, "tarn.json", "", {"extra", "-config", "a.json"}},
      {{"-listen", "x", "rest", "-config", "c"}, "tarn.json", "x", {"rest", "-config", "c"}},
      {{"-", "-config", "c"}, "tarn.json", "", {"-", "-config", "c"}},
      {{"--", "-config", "c"}, "tarn.json", "", {"-config", "c"}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.err) << p.err.message();
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.listen, c.listen);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.output, "");
  }
}

// The messages show an unknown flag with one dash and without its value, so --nope=3 is reported
// as -nope. A syntax error instead repeats the argument as it was given.
TEST(FlagSet, ReportsBadFlagsWithTheUsageListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-data", "x"}, "flag provided but not defined: -data"},
      {{"--nope=3"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-listen", "x", "--config"}, "flag needs an argument: -config"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.err) << c.message;
    EXPECT_EQ(p.err.message(), c.message);
    EXPECT_FALSE(is(p.err, ErrHelp));
    // Comparing the whole output also proves that the message comes first and that nothing is
    // printed twice.
    EXPECT_EQ(p.output, c.message + "\n" + kUsage);
  }
}

TEST(FlagSet, HelpPrintsTheUsageListing) {
  for (std::string arg : {"-h", "-help", "--help", "--h"}) {
    Parsed p = parse({arg});
    EXPECT_TRUE(is(p.err, ErrHelp)) << arg;
    EXPECT_EQ(p.output, kUsage) << arg;
  }
}

// The flags are defined out of order to show the sorting. A true boolean default is printed
// without quotes, a false one is left out, and a string default is quoted with escapes.
TEST(FlagSet, UsageListsFlagsByNameWithTypesAndDefaults) {
  FlagSet fs("check", ErrorHandling::ContinueOnError);
  fs.String("zeta", "", "last one");
  fs.Bool("v", false, "be chatty");
  fs.Bool("all", true, "every one");
  fs.String("config", "my \"x\".json", "path of the settings file");
  EXPECT_EQ(fs.Usage(),
            "Usage of check:\n"
            "  -all\n"
            "    \tevery one (default true)\n"
            "  -config string\n"
            "    \tpath of the settings file (default \"my \\\"x\\\".json\")\n"
            "  -v\tbe chatty\n"
            "  -zeta string\n"
            "    \tlast one\n");
}

TEST(FlagSet, BoolFlags) {
  FlagSet fs("t", ErrorHandling::ContinueOnError);
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  // The two flags start from opposite values, so both setting and clearing are seen to change
  // something.
  bool* v = fs.Bool("v", false, "verbose");
  bool* w = fs.Bool("w", true, "wide");
  EXPECT_FALSE(fs.Parse({"-v", "-w=false", "x"}));
  EXPECT_TRUE(*v);
  EXPECT_FALSE(*w);
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"x"});
  Error err = fs.Parse({"-v=maybe"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid boolean value \"maybe\" for -v: parse error");
}

}  // namespace
}  // namespace tarn::platform
