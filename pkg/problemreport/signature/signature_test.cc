/*
 * Checks the built-in signatures and the two policy builders without touching real log files.
 * Tables pair each signature with the glob, expressions and captured rotation it should have, and
 * other tables damage a valid signature to see which error comes back. Several rows break two
 * things at once, so they also fix the order in which the builders check. One test feeds paths to
 * a finished policy and reads its result.
 */
#include "pkg/problemreport/signature/signature.h"

#include <gtest/gtest.h>

#include "pkg/problemreport/test_util.h"

namespace korvel::signature {
namespace {

using problemreport::testing::PlainStream;

std::vector<Signature> BuiltIns() {
  return {VarLogMessages(), BelvarinMount("c1"), BelvarinMDS("c1"), KorvelCLI(), KorvelMonitor()};
}

// The numbers in braces are the layout widths written out by hand, such as 19 for the Belvarin
// logs, so a changed layout shows up here even though the code derives the width.
TEST(Signature, BuiltInsAreWhatTheLogsLookLike) {
  struct {
    Signature sig;
    const char* glob;
    const char* ts_re;  // empty for JSON content
    bool number;
  } cases[] = {
      {VarLogMessages(), "/var/log/messages*", "^([0-9A-Za-z: ]{15})", false},
      {BelvarinMount("c1"), "/var/log/belvarin/c1/belvarin-mount.*", "^([0-9:\\- ]{19})", true},
      {BelvarinMDS("c1"), "/var/log/belvarin/c1/mds-*/mds.log.*", "^([0-9:\\- ]{19})", true},
      {KorvelCLI(), "/var/log/korvel/korvel.log*", "^([0-9T:\\-\\+\\. ]{32})", true},
      {KorvelMonitor(), "/var/log/korvel/korvel-monitor.log*", "", true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.sig.GlobPattern, c.glob);
    EXPECT_EQ(c.sig.Filename.Number, c.number) << c.glob;
    // Exactly one naming order must be set; otherwise NewLatestFilenamePolicy would reject the
    // signature.
    EXPECT_NE(c.sig.Filename.Number, c.sig.Filename.FixedDate) << c.glob;
    ASSERT_NE(CompileRegexp(c.sig.PathRegexp), nullptr) << c.sig.PathRegexp;
    // An empty expression marks the row as JSON, which has a field name to check in place of a
    // timestamp expression.
    if (*c.ts_re == '\0') {
      ASSERT_TRUE(c.sig.Content.JSON && !c.sig.Content.PlainText) << c.glob;
      EXPECT_EQ(c.sig.Content.JSON->TimestampFieldName, "time");
      continue;
    }
    ASSERT_TRUE(c.sig.Content.PlainText && !c.sig.Content.JSON) << c.glob;
    EXPECT_EQ(c.sig.Content.PlainText->TimestampRegexp, c.ts_re);
    EXPECT_NE(CompileRegexp(c.sig.Content.PlainText->TimestampRegexp), nullptr) << c.ts_re;
  }
}

// Group 1 must hold just the rotation number or date, without the dot, dash or ending around it.
// Rows with a match but an empty group are files that carry no rotation in their name.
TEST(Signature, PathExpressionsCaptureTheRotation) {
  struct {
    Signature sig;
    const char* path;
    bool matches;
    const char* group;
  } cases[] = {
      {VarLogMessages(), "/var/log/messages-20240307", true, "20240307"},
      {VarLogMessages(), "/var/log/messages", true, ""},
      {VarLogMessages(), "/var/log/messages-2024", false, ""},
      {BelvarinMount("c"), "/var/log/belvarin/c/belvarin-mount.3.zst", true, "3"},
      {BelvarinMount("c"), "/var/log/belvarin/c/belvarin-mount.blog", true, ""},
      {BelvarinMount("c"), "/var/log/belvarin/c/belvarin-mount.3", false, ""},
      {BelvarinMDS("c"), "/var/log/belvarin/c/mds-1/mds.log.12.blog", true, "12"},
      {KorvelCLI(), "/var/log/korvel/korvel.log.2.gz", true, "2"},
      {KorvelCLI(), "/var/log/korvel/korvel.log", true, ""},
      {KorvelMonitor(), "/var/log/korvel/korvel-monitor.log.1", true, "1"},
      {KorvelMonitor(), "/var/log/korvel/korvel-monitor.log.x", false, ""},
  };
  for (auto& c : cases) {
    auto re = CompileRegexp(c.sig.PathRegexp);
    // A failed match leaves this string untouched, so rows that must not match expect it to be
    // empty.
    std::string group;
    EXPECT_EQ(RE2::PartialMatch(c.path, *re, &group), c.matches) << c.path;
    EXPECT_EQ(group, c.group) << c.path;
  }
}

// With a count of 2, the undated file ranks before 20240308, and 20240301 drops out. The undated
// path is processed last, so its first place comes from the ordering and not from the order of
// arrival.
TEST(Signature, UndatedMessagesFileComesFirst) {
  Signature sig = VarLogMessages();
  auto p = NewLatestFilenamePolicy(&sig, 2);
  ASSERT_TRUE(p) << p.error().Text();
  for (const char* path :
       {"/var/log/messages-20240301", "/var/log/messages-20240308", "/var/log/messages"}) {
    // The content is empty because this policy ranks files by name.
    PlainStream r("");
    (*p)->Process(path, r);
  }
  EXPECT_EQ((*p)->Result(),
            (std::vector<std::string>{"/var/log/messages", "/var/log/messages-20240308"}));
}

// Each row starts from the valid KorvelCLI signature and changes only what it names. Where a row
// also sets a broken expression, the expected text belongs to the earlier check: "both contents"
// has a bad path too, yet the content error must win.
TEST(Signature, ExactContentPolicyErrorsInCheckOrder) {
  auto with = [](auto f) {
    Signature s = KorvelCLI();
    f(s);
    return s;
  };
  struct {
    const char* name;
    std::optional<Signature> sig;
    const char* want;  // empty: accepted
  } cases[] = {
      {"none", std::nullopt, "signature is empty"},
      {"both contents", with([](Signature& s) {
         s.Content.JSON = JSON{"time", "x"};
         s.PathRegexp = "(";
       }),
       "content policy is invalid"},
      {"no plain format", with([](Signature& s) {
         s.Content.PlainText->TimestampFormat = "";
         s.Content.PlainText->TimestampRegexp = "(";
       }),
       "plain text timestamp format is empty"},
      {"no plain regexp", with([](Signature& s) { s.Content.PlainText->TimestampRegexp = ""; }),
       "plain text timestamp regexp is invalid"},
      {"bad plain regexp", with([](Signature& s) {
         s.Content.PlainText->TimestampRegexp = "(";
         s.PathRegexp = "(";
       }),
       "plain text timestamp regexp is invalid"},
      {"no JSON field", with([](Signature& s) {
         // Assigning the whole Content also drops the plain text part; adding JSON alone would run
         // into the "content policy is invalid" check.
         s.Content = {.JSON = JSON{"", "x"}};
         s.PathRegexp = "(";
       }),
       "JSON policy is invalid"},
      {"no JSON format", with([](Signature& s) {
         s.Content = {.JSON = JSON{"time", ""}};
       }),
       "JSON policy is invalid"},
      {"bad path regexp", with([](Signature& s) { s.PathRegexp = "(?P<"; }),
       "path regexp is invalid"},
      {"no content, no path filter", with([](Signature& s) {
         // Neither content nor path expression is required by this builder, so a signature
         // stripped of both is accepted.
         s.Content = {};
         s.PathRegexp = "";
       }),
       ""},
      {"built-in", KorvelCLI(), ""},
  };
  for (auto& c : cases) {
    // A row without a signature is passed as a null pointer. The time values do not matter here,
    // since no file is processed.
    auto p = NewExactFileContentPolicy(c.sig ? &*c.sig : nullptr, base::Time::Unix(1000),
                                       std::chrono::seconds(10));
    // Success is turned into an empty string, so accepted and rejected rows share one comparison.
    EXPECT_EQ(p ? std::string() : p.error().Text(), c.want) << c.name;
  }
}

// The empty path row also clears the naming order, which shows that the path is checked first. An
// empty expression is an error here, although the content policy accepts it.
TEST(Signature, LatestFilenamePolicyErrorsInCheckOrder) {
  auto with = [](auto f) {
    Signature s = KorvelCLI();
    f(s);
    return s;
  };
  struct {
    const char* name;
    std::optional<Signature> sig;
    const char* want;
  } cases[] = {
      {"none", std::nullopt, "signature is empty"},
      {"empty path regexp", with([](Signature& s) {
         s.PathRegexp = "";
         s.Filename = {};
       }),
       "path regexp is invalid"},
      {"bad path regexp", with([](Signature& s) { s.PathRegexp = "a)"; }),
       "path regexp is invalid"},
      {"no order", with([](Signature& s) { s.Filename = {}; }), "filename policy is invalid"},
      {"both orders", with([](Signature& s) {
         s.Filename = {true, true};
       }),
       "filename policy is invalid"},
      {"date", VarLogMessages(), ""},
      {"number", KorvelMonitor(), ""},
  };
  for (auto& c : cases) {
    auto p = NewLatestFilenamePolicy(c.sig ? &*c.sig : nullptr, 1);
    EXPECT_EQ(p ? std::string() : p.error().Text(), c.want) << c.name;
  }
}

// Guards against a new or edited built-in that one of the builders would refuse, provided it is
// listed in BuiltIns.
TEST(Signature, EveryBuiltInMakesBothPolicies) {
  for (const auto& sig : BuiltIns()) {
    auto exact = NewExactFileContentPolicy(&sig, base::Time::Unix(1000), std::chrono::seconds(1));
    EXPECT_TRUE(exact) << sig.GlobPattern << ": " << exact.error().Text();
    auto latest = NewLatestFilenamePolicy(&sig, 3);
    EXPECT_TRUE(latest) << sig.GlobPattern << ": " << latest.error().Text();
  }
}

}  // namespace
}  // namespace korvel::signature
