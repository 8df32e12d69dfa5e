/*
 * Runs tables of cases through the address parser and the group checks. The groups' fields are set
 * directly, so flag registration and command-line parsing take no part.
 */
#include "pkg/korvel/commandline/cliflags/cliflags.h"

#include <gtest/gtest.h>

#include "pkg/korvel/commandline/clierror/clierror.h"

namespace korvel::commandline::cliflags {
namespace {

// The accepted cases also fix the printed form: the IPv4-in-IPv6 form comes out dotted, and IPv6
// in lower case with its zero groups shortened. A prefix length, a leading space and a zone name
// are refused.
TEST(IPTest, ParseAndText) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: refused
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"fe80::1", "fe80::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::", "::"},
      {"10.0.0.300", nullptr},
      {"10.0.0", nullptr},
      {"10.0.0.1/24", nullptr},
      {" 10.0.0.1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = IP::Parse(c.in);
    // From here on a parsed address implies an expected text, so c.text is not null in the
    // comparison below.
    ASSERT_EQ(ip.has_value(), c.text != nullptr);
    if (ip) {
      EXPECT_EQ(ip->Text(), c.text);
    }
  }
  EXPECT_EQ(IP::Parse("10.0.0.1"), IP::Parse("::ffff:10.0.0.1"));
  EXPECT_NE(IP::Parse("10.0.0.1"), IP::Parse("::10.0.0.1"));
}

TEST(ValidateTest, Groups) {
  auto master = [](int32_t t) {
    RequestFlags f;
    f.MasterTimeout = t;
    return f.Validate();
  };
  auto nodes = [](const char* id, const char* ip) {
    NodeRequestFlags f;
    f.Address.NodeId = id;
    // Without an ip argument NodeIP stays absent, as when the flag is not given.
    if (ip) f.Address.NodeIP = IP::Parse(ip);
    return f.Validate();
  };
  auto color = [](const char* when) {
    ColorFlags f;
    f.When = when;
    return f.Validate();
  };
  OutputFlags both;
  both.JSON = both.XML = true;
  struct Case {
    const char* name;
    base::Error err;
    const char* text;  // nullptr: passes
  } cases[] = {
      {"-1 does not wait", master(-1), nullptr},
      {"0 waits forever", master(0), nullptr},
      {"-2", master(-2), "invalid value for --master-timeout: -2"},
      {"id alone", nodes("n1", nullptr), nullptr},
      {"empty id with ip", nodes("", "10.0.0.1"), nullptr},
      {"id and ip", nodes("n1", "10.0.0.1"),
       "only one of --node-id or --node-ip flags could be specified at the same time"},
      {"both outputs", both.Validate(), "only a single output format may be selected"},
      {"always", color("always"), nullptr},
      {"colour case matters", color("Never"),
       "invalid --color value \"Never\"; possible values are: [auto never always]"},
      {"colour quoted", color("a\"b"),
       "invalid --color value \"a\\\"b\"; possible values are: [auto never always]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.text) {
      // The streamed text is evaluated only if the expectation fails, so Text is not called on a
      // null error.
      EXPECT_FALSE(c.err) << c.err.Text();
      continue;
    }
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Text(), c.text);
    // ASSERT rather than EXPECT, because the next line reads through the pointer.
    ASSERT_NE(clierror::As(c.err), nullptr);
    EXPECT_EQ(clierror::As(c.err)->Code(), 4);
  }
}

}  // namespace
}  // namespace korvel::commandline::cliflags
