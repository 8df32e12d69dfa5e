/*
 * Tests the conversion of file groups in both directions. A table checks which error ToPolicy
 * gives for each malformed group, a second test checks the count, and a third sends the built-in
 * signatures through both kinds of group and back. The last test writes compressed logs into a
 * temporary directory and runs the whole path from signature to group to policy to collected
 * files.
 */
#include "pkg/korvel/proto/pr/file_group.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "pkg/problemreport/collect.h"
#include "pkg/problemreport/test_util.h"

namespace korvel::pr {
namespace {

using problemreport::testing::PlainStream;

// The path expression captures the digits after "/a.", so "/l/a.3" carries the number 3. Passing
// {} gives a comparator that is present with both flags false.
proto::FileGroup Latest(proto::NameComparator cmp, uint64_t count = 1) {
  return {.GlobPattern = "/l/*",
          .PathRegexp = "/a\\.(\\d+)$",
          .Policy = proto::FileGroupPolicy{
              .LatestFilename = proto::LatestFilenamePolicy{.Comparator = cmp, .Count = count}}};
}

// The path expression is empty on purpose: an exact-content group is accepted without one, unlike
// a latest-filename group.
proto::FileGroup Exact(std::optional<proto::TimestampParser> parser) {
  return {.GlobPattern = "/l/*",
          .PathRegexp = "",
          .Policy = proto::FileGroupPolicy{
              .ExactContent = proto::ExactContentPolicy{.TimestampParser = std::move(parser),
                                                        .Timestamp = base::Time::Unix(1000)}}};
}

// Several rows carry the malformed expression "(" yet expect a different error, which proves that
// the expected check runs before the expression is compiled. Moving a check in ToPolicy behind the
// builders would break those rows.
TEST(ToPolicy, ErrorsInCheckOrder) {
  const proto::PlainTimestampParser plain{"^(.{19})", "2006-01-02 15:04:05"};
  const proto::JSONTimestampParser json{"time", "2006-01-02T15:04:05Z07:00"};
  // Takes the group by value, edits that copy and returns it, so a row can state its one deviation
  // from a valid group inline.
  auto with = [](proto::FileGroup g, auto f) {
    f(g);
    return g;
  };
  struct {
    const char* name;
    std::optional<proto::FileGroup> group;
    const char* want;  // empty: accepted
  } cases[] = {
      {"none", std::nullopt, "file group is empty"},
      {"no policy", proto::FileGroup{.PathRegexp = "("}, "policy is not specified"},
      {"empty policy", proto::FileGroup{.PathRegexp = "(", .Policy = proto::FileGroupPolicy{}},
       "policy is not specified"},
      {"both policies",
       with(Exact(std::nullopt),
            [](auto& g) { g.Policy->LatestFilename = proto::LatestFilenamePolicy{}; }),
       "only one policy must be specified"},
      {"no parser", Exact(std::nullopt), "timestamp parser is not specified"},
      {"empty parser", Exact(proto::TimestampParser{}), "timestamp parser is not specified"},
      {"both parsers", Exact(proto::TimestampParser{plain, json}),
       "only one timestamp parser must be specified"},
      {"plain without format",
       Exact(proto::TimestampParser{.Plain = proto::PlainTimestampParser{"(", ""}}),
       "plain text timestamp format is empty"},
      {"JSON without field",
       Exact(proto::TimestampParser{.JSON = proto::JSONTimestampParser{"", "x"}}),
       "JSON policy is invalid"},
      {"exact, bad path regexp",
       with(Exact(proto::TimestampParser{.Plain = plain}), [](auto& g) { g.PathRegexp = "("; }),
       "path regexp is invalid"},
      {"exact, no path regexp", Exact(proto::TimestampParser{.Plain = plain}), ""},
      {"exact, JSON", Exact(proto::TimestampParser{.JSON = json}), ""},
      {"no comparator",
       with(Latest({}), [](auto& g) { g.Policy->LatestFilename->Comparator.reset(); }),
       "filename comparator is not specified"},
      {"empty comparator", with(Latest({}), [](auto& g) { g.PathRegexp = "("; }),
       "filename comparator is not specified"},
      {"both comparators", with(Latest({true, true}), [](auto& g) { g.PathRegexp = "("; }),
       "only one filename comparator must be specified"},
      {"latest, bad path regexp",
       with(Latest({.Number = true}), [](auto& g) { g.PathRegexp = "("; }),
       "path regexp is invalid"},
      {"latest, no path regexp", with(Latest({.Number = true}), [](auto& g) { g.PathRegexp = ""; }),
       "path regexp is invalid"},
      {"latest by number", Latest({.Number = true}), ""},
      {"latest by date", Latest({.FixedLengthDate = true}), ""},
  };
  for (auto& c : cases) {
    auto p = ToPolicy(c.group ? &*c.group : nullptr);
    // Success is mapped to the empty string, so one comparison catches both a wrong error and an
    // unexpected acceptance.
    EXPECT_EQ(p ? std::string() : p.error().Text(), c.want) << c.name;
  }
}

TEST(ToPolicy, CountZeroSelectsOneFile) {
  for (uint64_t count : {0, 1, 2}) {
    auto group = Latest({.Number = true}, count);
    auto p = ToPolicy(&group);
    ASSERT_TRUE(p) << p.error().Text();
    // The paths arrive out of order, so a correct result can't come from arrival order. With a
    // count of 2, a.3 comes first and must still give way to a.1 and a.2, since the lowest number
    // ranks as newest.
    for (const char* path : {"/l/a.3", "/l/a.1", "/l/a.2"}) {
      PlainStream r("");
      (*p)->Process(path, r);
    }
    std::vector<std::string> want = {"/l/a.1", "/l/a.2"};
    // Counts 0 and 1 both shorten the list to a.1; count 2 keeps both names.
    want.resize(count == 0 ? 1 : count);
    EXPECT_EQ((*p)->Result(), want) << count;
  }
}

TEST(FileGroups, EveryBuiltInSurvivesTheTrip) {
  for (const auto& sig :
       {signature::VarLogMessages(), signature::BelvarinMount("c"), signature::BelvarinMDS("c"),
        signature::KorvelCLI(), signature::KorvelMonitor()}) {
    auto exact = ToExactContentGroup(sig, base::Time::Unix(1000), std::chrono::minutes(5));
    EXPECT_EQ(exact.GlobPattern, sig.GlobPattern);
    EXPECT_EQ(exact.PathRegexp, sig.PathRegexp);
    const auto& parser = *exact.Policy->ExactContent->TimestampParser;
    // The group must name the same kind of parser as the signature; a parser of the other kind
    // could pass ToPolicy and still misread the lines.
    EXPECT_EQ(parser.Plain.has_value(), sig.Content.PlainText.has_value()) << sig.GlobPattern;
    EXPECT_EQ(parser.JSON.has_value(), sig.Content.JSON.has_value()) << sig.GlobPattern;
    EXPECT_EQ(exact.Policy->ExactContent->Before, std::chrono::minutes(5));
    auto p = ToPolicy(&exact);
    // The streamed operands are evaluated only when the expectation fails, so error() isn't called
    // on a successful result.
    EXPECT_TRUE(p) << sig.GlobPattern << ": " << p.error().Text();

    auto latest = ToLatestFilenameGroup(sig, 4);
    EXPECT_EQ(latest.Policy->LatestFilename->Count, 4u);
    EXPECT_EQ(latest.Policy->LatestFilename->Comparator->Number, sig.Filename.Number);
    EXPECT_EQ(latest.Policy->LatestFilename->Comparator->FixedLengthDate, sig.Filename.FixedDate);
    p = ToPolicy(&latest);
    EXPECT_TRUE(p) << sig.GlobPattern << ": " << p.error().Text();
  }
}

// The mount-log group made on the master selects, on the node, the rotated files whose
// first line (read at its start, in the storage-log time) and last change span the moment.
TEST(FileGroups, MountLogWindowSelectsByLineStartTime) {
  // The stamps written below name no time zone, so the local zone is pinned to UTC; tzset makes
  // the C library pick up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("pr-group-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "c");
  auto write = [&](const std::string& name, const std::string& text, int64_t mtime) {
    std::string path = (dir / "c" / name).string();
    // The temporary stream is closed at the end of this statement, before the times are set; a
    // later flush would replace the chosen modification time.
    std::ofstream(path, std::ios::binary) << problemreport::testing::Zstd(text);
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
    return path;
  };
  const int64_t t0 = base::Time::Date(2024, 3, 7, 9, 0, 0, 0).UnixSeconds();
  // This file covers 09:00 to 09:10. The window asked for below is 09:04 to 09:05, so the two
  // overlap.
  std::string hit = write("belvarin-mount.1.zst", "2024-03-07 09:00:00 started\n", t0 + 600);
  // Covers 08:00 to 08:50 and so ends 14 minutes before the window opens.
  write("belvarin-mount.2.zst", "2024-03-07 08:00:00 older\n", t0 - 600);  // ended before
  // Stamp and modification time equal those of the expected file, leaving the leading blank as the
  // reason to drop it.
  write("belvarin-mount.3.zst", " 2024-03-07 09:00:00 not at the start\n", t0 + 600);  // no stamp
  // The name still matches the glob and the times fit the window, so the missing .zst suffix has
  // to exclude it.
  write("belvarin-mount.4", "2024-03-07 09:00:00 no suffix\n", t0 + 600);

  signature::Signature sig = signature::BelvarinMount("c");
  // Only the glob is redirected to the temporary directory; the path expression and timestamp
  // parser under test remain the built-in ones.
  sig.GlobPattern = (dir / "c" / "belvarin-mount.*").string();
  auto group = ToExactContentGroup(sig, base::Time::Unix(t0 + 300), std::chrono::minutes(1));
  auto policy = ToPolicy(&group);
  ASSERT_TRUE(policy) << policy.error().Text();
  auto files = problemreport::CollectGroup(group.GlobPattern, **policy);
  ASSERT_TRUE(files) << files.error().Text();
  std::vector<std::string> got;
  for (auto& f : *files) got.push_back(f.Path);
  EXPECT_EQ(got, std::vector<std::string>{hit});
  std::filesystem::remove_all(dir);
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace korvel::pr
