/*
 * Checks the command line parser through its two public functions. One test replays the cases of a
 * JSON file and compares status, complete output and, where parsing succeeded, the values. The
 * others use tables written here and build the expected output from usageText(), so they pin the
 * message and its place before the usage text, not the wording of the usage text.
 */
#include "bridge/options.h"

#include <gtest/gtest.h>

#include "text/json_testing.h"

namespace halvren {
namespace {

// The reference case with a raw 0xFF byte in an argument reaches us as U+FFFD, because JSON text
// cannot hold the byte itself; the message it expects shows \xff.
std::string argument(const std::string& fromJson) {
  std::string out = fromJson;
  // Each pass swaps three bytes for one 0xFF, which cannot form the pattern again, so the loop
  // ends. Every U+FFFD is converted, so a case cannot pass a genuine one to the parser.
  for (std::size_t at; (at = out.find("\xef\xbf\xbd")) != std::string::npos;) {
    out.replace(at, 3, "\xff");
  }
  return out;
}

// The brackets keep empty arguments visible in a failure trace: "-port" followed by "" shows as
// [-port][].
std::string describe(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

TEST(bridgeOptions, parseMatchesReference) {
  auto ref = json::readVectors("options.json");
  ASSERT_TRUE(ref) << ref.error().text();
  // With no cases the loop below would check nothing and the test would pass.
  ASSERT_FALSE(ref->items.empty());
  for (const json::value& c : ref->items) {
    std::vector<std::string> args;
    for (const json::value& a : c["args"].items) args.push_back(argument(a.text));
    SCOPED_TRACE(describe(args));
    parseOutcome got = parseOptions(args);
    EXPECT_EQ(got.exitStatus, c["exit"].asInt());
    EXPECT_EQ(got.output, c["stderr"].text);
    // Status and output are compared for every case, the values only where the reference went on
    // to run with them.
    if (c["result"].text != "parsed") continue;
    const json::value& v = c["values"];
    EXPECT_EQ(got.values.port, v["port"].text);
    EXPECT_EQ(got.values.listen, v["listen"].text);
    EXPECT_EQ(got.values.list, v["list"].text == "true");
    EXPECT_EQ(got.values.verbose, v["verbose"].text == "true");
    std::vector<std::string> rest;
    for (const json::value& a : c["rest"].items) rest.push_back(a.text);
    EXPECT_EQ(got.values.rest, rest);
  }
}

// Help prints the bare usage text, with no message line before it, and the default is shown quoted
// at the end of its line.
TEST(bridgeOptions, usageTextIsWhatHelpPrints) {
  EXPECT_EQ(usageText(), parseOptions({"-help"}).output);
  EXPECT_NE(usageText().find("(default \"127.0.0.1:5025\")\n"), std::string::npos);
}

// Covers, among others, an empty value given both ways, a repeated option and a switch after a
// positional argument: in "-verbose x -verbose=false" parsing stops at x, so verbose stays true
// and the last argument lands in rest.
TEST(bridgeOptions, furtherForms) {
  struct {
    std::vector<std::string> args;
    int exit;
    std::string firstLine;  // the message, or empty when parsed
    std::string port, listen;
    bool verbose;
    std::vector<std::string> rest;
  } cases[] = {
      {{"--=x"}, 2, "bad flag syntax: --=x", "", "", false, {}},
      {{"-port", ""}, -1, "", "", "127.0.0.1:5025", false, {}},
      {{"-port="}, -1, "", "", "127.0.0.1:5025", false, {}},
      {{"-listen", "[::1]:0", "-verbose=0", "-port", "p"}, -1, "", "p", "[::1]:0", false, {}},
      {{"-port", "p", "--", "x", "-y"}, -1, "", "p", "127.0.0.1:5025", false, {"x", "-y"}},
      {{"-verbose", "x", "-verbose=false"},
       -1,
       "",
       "",
       "127.0.0.1:5025",
       true,
       {"x", "-verbose=false"}},
      {{"-port", "a", "-port", "b"}, -1, "", "b", "127.0.0.1:5025", false, {}},
      {{"-verbose", "-list=2"},
       2,
       "invalid boolean value \"2\" for -list: parse error",
       "",
       "",
       false,
       {}},
      {{"-p"}, 2, "flag provided but not defined: -p", "", "", false, {}},
      {{"-Port", "x"}, 2, "flag provided but not defined: -Port", "", "", false, {}},
      {{"-listen=a", "-listen"}, 2, "flag needs an argument: -listen", "", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    parseOutcome got = parseOptions(c.args);
    EXPECT_EQ(got.exitStatus, c.exit);
    // Rows with exit 2 leave the remaining columns as fillers, so the values must not be compared.
    if (c.exit == 2) {
      EXPECT_EQ(got.output, c.firstLine + "\n" + usageText());
      continue;
    }
    // A successful parse has nothing for the caller to print.
    EXPECT_EQ(got.output, "");
    EXPECT_EQ(got.values.port, c.port);
    EXPECT_EQ(got.values.listen, c.listen);
    EXPECT_EQ(got.values.verbose, c.verbose);
    EXPECT_EQ(got.values.rest, c.rest);
  }
}

// -clients takes a value through the same parser and stays out of the usage text.
TEST(bridgeOptions, clients) {
  EXPECT_EQ(usageText().find("clients"), std::string::npos);
  // Without the option one client is admitted, which is also the lowest value accepted.
  EXPECT_EQ(parseOptions({"-port", "p"}).values.clients, 1u);
  // The rows take both ends of the range, 1 and 16, and their neighbours 0 and 17. The 23-digit
  // number overflows size_t and must get the same range message as 17, while a sign, trailing
  // letters and an empty value are parse errors.
  struct {
    std::vector<std::string> args;
    std::size_t clients;  // 0: refused with `message`
    std::string message;
  } cases[] = {
      {{"-clients", "1"}, 1, ""},
      {{"-clients=16"}, 16, ""},
      {{"--clients", "4", "-port", "p"}, 4, ""},
      {{"-clients", "0"}, 0, "invalid value \"0\" for flag -clients: value out of range (1 to 16)"},
      {{"-clients", "17"},
       0,
       "invalid value \"17\" for flag -clients: value out of range (1 to 16)"},
      {{"-clients", "99999999999999999999999"},
       0,
       "invalid value \"99999999999999999999999\" for flag -clients: value out of range (1 to 16)"},
      {{"-clients", "-1"}, 0, "invalid value \"-1\" for flag -clients: parse error"},
      {{"-clients", "2x"}, 0, "invalid value \"2x\" for flag -clients: parse error"},
      {{"-clients="}, 0, "invalid value \"\" for flag -clients: parse error"},
      {{"-clients"}, 0, "flag needs an argument: -clients"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    parseOutcome got = parseOptions(c.args);
    // Zero can mark a refusal because it lies outside the accepted range and so is never a parsed
    // result.
    if (c.clients == 0) {
      EXPECT_EQ(got.exitStatus, 2);
      EXPECT_EQ(got.output, c.message + "\n" + usageText());
      continue;
    }
    EXPECT_EQ(got.exitStatus, -1);
    EXPECT_EQ(got.values.clients, c.clients);
  }
}

}  // namespace
}  // namespace halvren
