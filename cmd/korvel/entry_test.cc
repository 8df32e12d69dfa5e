// The whole tool run as a child process (the test host, with its own local configuration and
// system-log socket; a few rows also on the shipped binary): exit codes, standard output, the
// head of standard error, whether the usage follows, help, completion and logging.
#include <gtest/gtest.h>

#include "cmd/korvel/host_test_util.h"
#include "pkg/korvel/commandline/bashcomp/bashcomp.h"

namespace {

using namespace korvel::tool::testing;

// One command line and what it must produce. A row that leaves out the last field expects standard
// output to be empty, which the loop in CommandLines checks separately.
struct Row {
  std::string name;
  std::vector<std::string> args;
  int code;
  std::string errHead;  // exact first line of standard error ("" : none)
  bool usage;
  std::string out = "";  // standard output starts with it
};

// The text RunCommand gives when neither the flag nor the file names a cluster, with the printed
// prefix. A row expecting it with code 5 shows that its arguments got past the flag and count
// checks.
const char* const kNoCluster =
    "Error: belvarin cluster name is not defined neither in the local config nor on the command "
    "line";
// Expected both for the long flags and for -N with -n, since the message names the long forms
// whichever were typed.
const char* const kNodeFlags =
    "Error: only one of --node-id or --node-ip flags could be specified at the same time";

// Many rows sit on either side of a boundary. A master timeout of -2 is refused with 4 and the
// usage, while -1 is accepted and the run then stops with 5 for want of a cluster. An unknown
// command gives 4 without the usage, a wrong argument count gives 4 with it. With --quiet the
// messages of checks and runs disappear but those of argument counts stay, and the exit code is
// still set. Help succeeds even where an argument or a required flag is absent.
std::vector<Row> Rows() {
  return {
      {"no arguments",
       {},
       0,
       "",
       false,
       "The command-line tool for managing and monitoring the high availability cluster\n\n"},
      {"unknown command",
       {"frobnicate"},
       4,
       "Error: unknown command \"frobnicate\" for \"korvel\"",
       false},
      {"argument to a command taking none",
       {"enable-roles", "x"},
       4,
       "Error: unknown command \"x\" for \"korvel enable-roles\"",
       false},
      {"argument to a group",
       {"kvtool", "x"},
       4,
       "Error: unknown command \"x\" for \"korvel kvtool\"",
       false},
      {"missing argument", {"relocate"}, 4, "Error: accepts 1 arg(s), received 0", true},
      {"too few for at least",
       {"set-config"},
       4,
       "Error: requires at least 1 arg(s), only received 0",
       true},
      {"too many for at most",
       {"log", "view", "a", "b"},
       4,
       "Error: accepts at most 1 arg(s), received 2",
       true},
      {"master timeout -2",
       {"relocate", "r", "--master-timeout", "-2"},
       4,
       "Error: invalid value for --master-timeout: -2",
       true},
      {"master timeout -1", {"relocate", "r", "--master-timeout=-1"}, 5, kNoCluster, false},
      {"both node flags",
       {"leave", "--node-id", "n1", "--node-ip", "10.0.0.1"},
       4,
       kNodeFlags,
       true},
      {"node flags of a role command",
       {"set-roles", "NFS", "-N", "n1", "-n", "::1"},
       4,
       kNodeFlags,
       true},
      {"both output formats",
       {"get-config", "-j", "-X"},
       4,
       "Error: only a single output format may be selected",
       true},
      {"bad color",
       {"log", "view", "--color", "Auto"},
       4,
       "Error: invalid --color value \"Auto\"; possible values are: [auto never always]",
       true},
      {"good color",
       {"log", "view", "--color", "never", "/nonexistent/korvel.log"},
       1,
       "Error: failed to open log file: open /nonexistent/korvel.log: No such file or directory",
       false},
      {"any store flags",
       {"info", "--kvstore-timeout", "0", "-c", "x"},
       5,
       "Error: This node is not registered in cluster \"x\"",
       false},
      {"unknown flag", {"stat", "--bogus"}, 4, "Error: unknown flag: --bogus", true},
      {"unknown shorthand", {"stat", "-y"}, 4, "Error: unknown shorthand flag: 'y' in -y", true},
      {"bad node ip",
       {"leave", "--node-ip", "10.0.0.300"},
       4,
       "Error: invalid argument \"10.0.0.300\" for \"-n, --node-ip\" flag: invalid string being "
       "converted to IP address",
       true},
      {"IPv4 in IPv6 node ip",
       {"leave", "-c", "c1", "-n", "::ffff:10.0.0.1"},
       1,
       "Error: node with IP address \"10.0.0.1\" is not found among registered nodes",
       false},
      {"bad verbose",
       {"-v", "x", "version"},
       4,
       "Error: invalid argument \"x\" for \"-v, --verbose\" flag: invalid syntax",
       true},
      {"negative verbose",
       {"version", "-v", "-1"},
       4,
       "Error: invalid argument \"-1\" for \"-v, --verbose\" flag: invalid syntax",
       true},
      {"flag without its value",
       {"stat", "--cluster"},
       4,
       "Error: --cluster: 1 required TEXT missing",
       true},
      {"persistent flags after the command",
       {"version", "-v", "2", "--quiet"},
       0,
       "",
       false,
       "version: 1.19.206\n"},
      {"help of a command with a count rule",
       {"relocate", "-h"},
       0,
       "",
       false,
       "Relocate the resource from the local node to another suitable one\n\nUsage:\n"
       "  korvel relocate <type-name> [flags]\n"},
      {"help of join without --cluster",
       {"join", "--help"},
       0,
       "",
       false,
       "Enable high availability support for the local node\n\nUsage:\n"
       "  korvel join --cluster=<cluster_name> [flags]\n"},
      {"join without --cluster", {"join"}, 4, "Error: required flag(s) \"cluster\" not set", true},
      {"join with --cluster",
       {"join", "-c", "c1", "-r", "--master-timeout", "1"},
       15,
       "Error: 1s timeout elapsed while waiting for a response from the korvel master instance",
       false},
      {"help command", {"help", "kvtool", "delete"}, 0, "", false, "Delete keys\n\nUsage:\n"},
      {"help of an unknown command",
       {"help", "nope"},
       4,
       "Error: unknown command \"nope\" for \"korvel\"",
       false},
      {"group without a command", {"log"}, 0, "", false, "Log related tools\n\nUsage:\n"},
      {"command capture guard", {"kvtool", "put", "/k", "version"}, 5, kNoCluster, false},
      {"comma list takes one value",
       {"resume", "--token", "a,b", "--token", "c", "x", "y"},
       5,
       kNoCluster,
       false},
      {"quiet keeps count errors",
       {"--quiet", "relocate"},
       4,
       "Error: accepts 1 arg(s), received 0",
       true},
      {"quiet silences run errors", {"relocate", "r", "--quiet"}, 5, "", false},
      {"quiet silences check errors", {"-q", "leave", "-N", "a", "-n", "10.0.0.1"}, 4, "", false},
      {"version", {"version"}, 0, "", false, "version: 1.19.206\n"},
      {"alias", {"get-local-config"}, 0, "", false, "CLUSTER_NAME=\nLOG_LEVEL=debug\n"},
  };
}

TEST_F(ToolTest, CommandLines) {
  for (const auto& row : Rows()) {
    SCOPED_TRACE(row.name);
    Result r = Tool(row.args);
    EXPECT_EQ(r.code, row.code);
    // The first line is compared whole, so a change in the wording of an error must be made in the
    // table too.
    EXPECT_EQ(r.ErrHead(), row.errHead) << r.err;
    EXPECT_EQ(r.Usage(), row.usage) << r.err;
    // Long outputs such as help are given by their opening, so the comparison stops at the length
    // of the expected text.
    EXPECT_EQ(r.out.substr(0, row.out.size()), row.out) << r.out;
    // An empty expectation would match any output above, because a prefix of length 0 is always
    // equal; this makes it mean no output.
    if (row.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// Runs chosen rows on the test host and on the shipped binary and compares the two results with
// each other, not with the table. This ties what the other tests show on the host to the real
// program.
TEST_F(ToolTest, ShippedBinaryAgrees) {
  const char* names[] = {"no arguments",     "unknown command",
                         "missing argument", "master timeout -2",
                         "bad node ip",      "help of a command with a count rule",
                         "version",          "command capture guard"};
  for (const auto& row : Rows()) {
    // Rows are picked by exact name, so renaming one in Rows() means changing it in the list
    // above, or it is no longer compared.
    if (std::find(std::begin(names), std::end(names), row.name) == std::end(names)) continue;
    SCOPED_TRACE(row.name);
    Result host = Tool(row.args);
    Result real = RunBinary(KORVEL_BINARY, row.args, {}, dir_);
    EXPECT_EQ(real.code, host.code);
    EXPECT_EQ(real.out, host.out);
    EXPECT_EQ(real.ErrHead(), host.ErrHead());
    EXPECT_EQ(real.Usage(), host.Usage());
  }
}

// Runs the root command and one command's help under each setting, because commands and flags are
// hidden separately.
TEST_F(ToolTest, HiddenCommandsAndFlags) {
  struct Case {
    const char* value;  // KORVEL_CLI_SHOW_HIDDEN; nullptr: absent
    // The presence of the variable counts, not its value: an empty string and "0" both reveal the
    // hidden items.
    bool shown;
  } cases[] = {{nullptr, false}, {"", true}, {"0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    Result root = Tool({}, {{"KORVEL_CLI_SHOW_HIDDEN", c.value}});
    Result cmd = Tool({"get-roles", "-h"}, {{"KORVEL_CLI_SHOW_HIDDEN", c.value}});
    // The spaces around each name make it match an entry in the command list rather than the same
    // word inside a description.
    for (const char* hidden : {"  relocate ", "  kvtool ", "  enable-roles ", "  info "}) {
      EXPECT_EQ(root.out.find(hidden) != std::string::npos, c.shown) << hidden;
    }
    EXPECT_EQ(cmd.out.find("--xml") != std::string::npos, c.shown);
  }
}

// Golden help texts; KORVEL_UPDATE_GOLDEN=1 rewrites them.
TEST_F(ToolTest, GoldenHelp) {
  struct Case {
    std::vector<std::string> args;
    bool unhide;
    const char* file;
  } cases[] = {
      {{"--help"}, false, "root_help.txt"},
      {{"--help"}, true, "root_help_unhidden.txt"},
      {{"get-roles", "-h"}, false, "get_roles_help.txt"},
      {{"get-roles", "-h"}, true, "get_roles_help_unhidden.txt"},
  };
  // The golden files are read from the source tree, so an update changes the files kept there and
  // not a copy in the build directory.
  fs::path golden = fs::path(KORVEL_SOURCE_DIR) / "testdata";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Result r = Tool(c.args, {{"KORVEL_CLI_SHOW_HIDDEN", c.unhide ? "1" : nullptr}});
    EXPECT_EQ(r.code, 0);
    // The file is rewritten before the comparison below reads it, so an update run compares the
    // output with what it has just stored.
    if (std::getenv("KORVEL_UPDATE_GOLDEN")) std::ofstream(golden / c.file) << r.out;
    EXPECT_EQ(r.out, ReadFile(golden / c.file));
  }
}

// Tests the generated bash script in three ways: its text, its syntax, and the replies it gives
// for sample command lines.
TEST_F(ToolTest, CompletionScript) {
  Result gen = Tool({"gen-completion"});
  ASSERT_EQ(gen.code, 0) << gen.err;
  EXPECT_EQ(Tool({"completion"}).out, gen.out);
  EXPECT_NE(gen.out.find(korvel::commandline::bashcomp::Func()), std::string::npos);
  std::ofstream(dir_ / "korvel.bash") << gen.out;
  // With -n bash parses the script without running it, so exit code 0 means that the syntax is
  // valid.
  EXPECT_EQ(RunBinary("/bin/bash", {"-n", (dir_ / "korvel.bash").string()}, {}, dir_).code, 0);

  // Completes the words and prints the replies, with each node-reading function standing in
  // for the real one (they need a running cluster) and the colour function as it is.
  const std::string probe = R"(
source "$1"
shift
__korvel_get_cluster_names() { COMPREPLY=(cluster-function); }
__korvel_get_node_ids() { COMPREPLY=(node-id-function); }
__korvel_get_node_ips() { COMPREPLY=(node-ip-function); }
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
__korvel_complete
echo "${COMPREPLY[*]}"
)";
  // The first argument is the script to load; after the shift the rest become the words of the
  // command line. COMP_CWORD is the last index: for korvel, join, --cluster and an empty word
  // there are 4 arguments, so it is 3 and the empty word is completed.
  std::ofstream(dir_ / "probe.bash") << probe;
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"korvel", "join", "--cluster", ""}, "cluster-function"},
      {{"korvel", "stat", "-c", ""}, "cluster-function"},
      {{"korvel", "leave", "--node-id", ""}, "node-id-function"},
      {{"korvel", "get-roles", "-n", ""}, "node-ip-function"},
      {{"korvel", "log", "view", "--color", "a"}, "auto always"},
      {{"korvel", "-v", "3", "kvtool", "del", "--pre"}, "--prefix"},
      {{"korvel", "kvtool", "delete", "--dry"}, "--dry-run"},
      {{"korvel", "add", "nfs-a", ""}, "--path"},
      {{"korvel", "add", "-P", "/p", ""}, ""},
      {{"korvel", "get-con"}, "get-config get-config-local"},
      {{"korvel", "rel"}, ""},
  };
  // The cases cover values and names. For --color, "a" keeps auto and always and drops never. The
  // value after -v must not be taken for a command, so "del" is still found behind it. Once -P is
  // given, --path is no longer offered. "rel" gets no reply, as relocate is a hidden command.
  for (const auto& c : cases) {
    // Bash takes the first path as the script to run, so the second arrives in the probe as $1.
    std::vector<std::string> args = {(dir_ / "probe.bash").string(),
                                     (dir_ / "korvel.bash").string()};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Result r = RunBinary("/bin/bash", args, {}, dir_);
    // The probe's echo ends with a newline even when there are no replies, so an empty expectation
    // is compared with a single newline.
    EXPECT_EQ(r.out, c.want + "\n") << testing::PrintToString(c.words) << r.err;
  }
}

// Checks that the arguments of log view reach the viewer through the full tree, using a one-record
// file and its exact formatted line.
TEST_F(ToolTest, LogViewThroughTheTree) {
  std::ofstream(dir_ / "v.log")
      << R"({"time":"2026-12-19T05:00:00.5Z","level":"info","msg":"hello","component":"c"})"
      << "\n";
  Result r = Tool({"log", "view", "-n", "--color=never", "-U", (dir_ / "v.log").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  // The fraction .5 is padded to six digits, the level becomes INF, the component goes in
  // brackets, and the hour stays that of the UTC time in the record.
  EXPECT_EQ(r.out, "Dec 19 05:00:00.500000 INF [c] hello\n");
}

// Follows the local configuration from the file to the printed values. Without a file the command
// still succeeds and shows an empty cluster name and the log level debug.
TEST_F(ToolTest, LocalConfigDisplay) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    int code;
    std::string out;
    std::string errHead;
  } cases[] = {
      {"written",
       R"({"backend": {"belvarin_kv": {"cluster_name": "c1"}}, "daemon_log_level": "warning"})", 0,
       "CLUSTER_NAME=c1\nLOG_LEVEL=warning\n", ""},
      {"missing", nullptr, 0, "CLUSTER_NAME=\nLOG_LEVEL=debug\n", ""},
      {"corrupt", "{nope", 4, "", "Error: local config \"" + Config().string() + "\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the case before wrote; otherwise the case without a file would show the cluster
    // name c1.
    fs::remove(Config());
    if (c.file) WriteConfig(c.file);
    Result r = Tool({"get-config-local"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    // Only the start is compared, up to the colon after the quoted path, because the decoder's own
    // text follows it.
    EXPECT_EQ(r.ErrHead().substr(0, c.errHead.size()), c.errHead) << r.err;
    // A decoding failure is a plain error, so Run gives it code 4 and prints the usage as it does
    // for a usage error.
    EXPECT_EQ(r.Usage(), c.code == 4);
  }
}

// Runs the same command at two tool levels. The start record has severity info, so it must arrive
// at level info and be held back at level warning.
TEST_F(ToolTest, SystemLogGetsRecordsAtTheToolLevel) {
  // The socket must be listening before the tool starts, since the tool connects to it while it
  // runs.
  ListenSyslog();
  WriteConfig(R"({"backend": {"belvarin_kv": {}}, "tool_log_level": "info"})");
  Result r = Tool({"-q", "version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");  // --quiet: no record on standard error
  auto frames = Frames();
  // The number is the facility times 8 plus the severity: user is 1 and info is 6, so 1 * 8 + 6 =
  // 14.
  std::string prefix = "<14>";  // user facility, severity info
  std::string tag = " korvel[";
  bool started = false;
  for (const auto& f : frames) {
    EXPECT_EQ(f.substr(0, prefix.size()), prefix) << f;
    EXPECT_NE(f.find(tag), std::string::npos) << f;
    EXPECT_NE(f.find("]: time="), std::string::npos) << f;
    if (f.find("msg=\"started with args [-q version]\"") != std::string::npos) started = true;
  }
  // The loop accepts other records as long as they have the same form; this asks that the start
  // record was among them.
  EXPECT_TRUE(started) << testing::PrintToString(frames);

  WriteConfig(R"({"backend": {"belvarin_kv": {}}, "tool_log_level": "warning"})");
  EXPECT_EQ(Tool({"-q", "version"}).code, 0);
  // An empty list here relies on the earlier Frames() call having taken the records of the first
  // run.
  EXPECT_EQ(Frames(), std::vector<std::string>{});
}

// Uses one warning and one info record to find the verbosity at which each shows on standard
// error. At 3 the warning appears, at 4 and 9 both do, and by default neither does. With -q
// neither appears even at -v 9. The flags work before and after the command name.
TEST_F(ToolTest, StandardErrorFollowsVerbosity) {
  const std::string warning = "cannot add a syslog hook for logger: ";
  const std::string started = "msg=\"started with args";
  struct Case {
    std::vector<std::string> args;
    bool warn, info;
  } cases[] = {
      {{"version"}, false, false},
      {{"-v", "3", "version"}, true, false},
      {{"version", "-v", "4"}, true, true},
      {{"-v", "9", "version"}, true, true},
      {{"-v", "9", "-q", "version"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Nothing listens at this path, so the system log cannot be reached and the tool has a reason
    // to log the warning.
    std::string absent = (dir_ / "absent.sock").string();
    Result r = Tool(c.args, {{"KORVEL_TEST_SYSLOG", absent.c_str()}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "version: 1.19.206\n");  // the command still runs
    // Comparing the search result with the flag checks both directions: the record must be there
    // when expected and absent when not.
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warn) << r.err;
    EXPECT_EQ(r.err.find(started) != std::string::npos, c.info) << r.err;
  }
}

}  // namespace
