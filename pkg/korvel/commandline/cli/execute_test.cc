/*
 * Runs whole command lines through Execute on a small tree and checks what came of them. The
 * tree's pre-run and run steps write to a shared log, flags write to fields of the same object,
 * and output goes to string streams, so a test can compare order, values and printed text after
 * one call. The cases cover parsing of values and arguments, the record of given flags, errors
 * that stop a run early, help, and silenced errors. Each command line gets a new tree, because
 * flag variables and the log keep what a run left in them.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "pkg/korvel/commandline/cli/command.h"

namespace korvel::commandline::cli {
namespace {

// root (persistent --verbose) > grp > put (exactly 2, --token list, --timeout int32, --dry)
//                             > run (any)
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>();
  unsigned verbose = 2;
  std::vector<std::string> tokens;
  int32_t timeout = 30;
  bool dry = false;
  std::vector<std::string> steps;  // "pre", "run <path> <args...>"
  std::vector<std::string> changed;

  Tree() {
    root->Use = "tool";
    root->PersistentFlags().Uint(&verbose, "verbose", 'v', "verbosity");
    // Logs its own entry, so a test can tell that it ran and that it ran before the run step.
    root->PersistentPreRun = [this](Invocation&) -> base::Error {
      steps.push_back("pre");
      return nullptr;
    };
    auto grp = std::make_unique<Command>();
    grp->Use = "grp";
    auto put = std::make_unique<Command>();
    put->Use = "put <key> <value>";
    put->Args = ExactArgs(2);
    put->Flags().StringList(&tokens, "token", 0, "tokens");
    put->Flags().Int32(&timeout, "timeout", 't', "timeout");
    put->Flags().Bool(&dry, "dry", 'd', "dry run");
    put->Run = Recorder();
    grp->AddCommand(std::move(put));
    auto run = std::make_unique<Command>();
    run->Use = "run";
    run->Run = Recorder();
    root->AddCommand(std::move(grp));
    root->AddCommand(std::move(run));
  }
  // The returned step captures this, so a Tree must stay where it was built and outlive its runs.
  RunFunc Recorder() {
    return [this](Invocation& inv) -> base::Error {
      std::string s = "run " + inv.Cmd().CommandPath();
      for (const auto& a : inv.Args()) s += " " + a;
      steps.push_back(s);
      // Asks in this fixed order, so the recorded names follow this list and not the command line.
      for (const char* f : {"token", "timeout", "dry", "verbose"}) {
        if (inv.Changed(f)) changed.push_back(f);
      }
      return nullptr;
    };
  }
  Outcome Run(const std::vector<std::string>& args) { return Execute(*root, args, out, err); }
  std::ostringstream out, err;
};

// In the second case -t 1 and --timeout=-5 are two forms of one option, so the later -5 stays. In
// the last one "--" ends the flags, and -x and --dry arrive as arguments.
TEST(ExecuteTest, ValuesAndArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> steps;
    std::vector<std::string> tokens;
    int32_t timeout;
    unsigned verbose;
  } cases[] = {
      // A comma list takes one value per occurrence and leaves the arguments after it.
      {{"grp", "put", "--token", "a,b", "k", "--token", "c", "v"},
       {"pre", "run tool grp put k v"},
       {"a", "b", "c"},
       30,
       2},
      // The last of repeated options wins; persistent flags before and after the command.
      {{"-v", "3", "grp", "put", "-t", "1", "k", "v", "--timeout=-5", "--verbose", "4"},
       {"pre", "run tool grp put k v"},
       {},
       -5,
       4},
      // An argument equal to a command name is an argument.
      {{"grp", "put", "run", "grp"}, {"pre", "run tool grp put run grp"}, {}, 30, 2},
      {{"grp", "put", "--", "-x", "--dry"}, {"pre", "run tool grp put -x --dry"}, {}, 30, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Tree t;
    auto o = t.Run(c.args);
    EXPECT_FALSE(o.Err) << o.Err.Text();
    EXPECT_EQ(t.steps, c.steps);
    EXPECT_EQ(t.tokens, c.tokens);
    EXPECT_EQ(t.timeout, c.timeout);
    EXPECT_EQ(t.verbose, c.verbose);
    // A run that succeeds must leave the error stream empty.
    EXPECT_EQ(t.err.str(), "");
  }
}

// The values 30, false and 2 equal the defaults of the tree, so only the record of given flags can
// tell this run from one without them. The flag verbose is declared on the root, which also tests
// the climb to an ancestor.
TEST(ExecuteTest, ChangedCountsFlagsGivenWithTheirDefault) {
  Tree t;
  ASSERT_FALSE(t.Run({"grp", "put", "--timeout", "30", "--dry=false", "-v", "2", "k", "v"}).Err);
  EXPECT_EQ(t.changed, (std::vector<std::string>{"timeout", "dry", "verbose"}));
  Tree u;
  ASSERT_FALSE(u.Run({"run"}).Err);
  EXPECT_EQ(u.changed, std::vector<std::string>{});
}

// An empty log shows that not even the pre-run was reached. 99999999999 is a well-formed number
// but above 2147483647, the largest int32, so its message differs from the one for "x". In the
// last case the selected command is run although the error names the root.
TEST(ExecuteTest, FailuresStopBeforeThePreRun) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string selected;
  } cases[] = {
      {{"grp", "put", "k"}, "accepts 2 arg(s), received 1", "tool grp put"},
      {{"grp", "put", "k", "v", "--nope=1"}, "unknown flag: --nope", "tool grp put"},
      {{"grp", "put", "-t", "x", "k", "v"},
       "invalid argument \"x\" for \"-t, --timeout\" flag: invalid syntax",
       "tool grp put"},
      {{"grp", "put", "-t", "99999999999", "k", "v"},
       "invalid argument \"99999999999\" for \"-t, --timeout\" flag: value out of range",
       "tool grp put"},
      {{"grp", "nope"}, "unknown command \"nope\" for \"tool grp\"", "tool grp"},
      {{"nope", "run"}, "unknown command \"nope\" for \"tool\"", "tool run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Tree t;
    auto o = t.Run(c.args);
    ASSERT_TRUE(o.Err);
    EXPECT_EQ(o.Err.Text(), c.err);
    EXPECT_EQ(t.err.str(), "Error: " + c.err + "\n");
    ASSERT_NE(o.Selected, nullptr);
    EXPECT_EQ(o.Selected->CommandPath(), c.selected);
    EXPECT_EQ(t.steps, std::vector<std::string>{});
  }
}

// Asks for the same help in three ways: -h after the command, -h before it, and the help command.
// The second line has four arguments where put takes two, so it passes only if help comes before
// the argument count.
TEST(ExecuteTest, HelpRunsNoStep) {
  for (std::vector<std::string> args : {std::vector<std::string>{"grp", "put", "-h"},
                                        {"-h", "grp", "put", "too", "many", "args"},
                                        {"help", "grp", "put"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Tree t;
    auto o = t.Run(args);
    EXPECT_FALSE(o.Err) << o.Err.Text();
    // put has neither long nor short help, so the output begins with the usage block; the text
    // compared is its first 33 characters.
    EXPECT_EQ(t.out.str().substr(0, 33), "Usage:\n  tool grp put <key> <valu");
    EXPECT_EQ(t.err.str(), "");
    // help is a command with a run step of its own, so the root's pre-run does log "pre" for it.
    // Only entries of the recorded run steps are ruled out.
    for (const auto& s : t.steps) EXPECT_NE(s.substr(0, 3), "run");
  }
}

// Silencing in the pre-run has to cover three writes: what the run step sends to its error stream,
// the printed error, and what the caller writes afterwards through ErrOut. The error itself must
// still be returned.
TEST(ExecuteTest, SilencedRunErrorIsNotPrinted) {
  Tree t;
  t.root->PersistentPreRun = [](Invocation& inv) -> base::Error {
    inv.SilenceErrors();
    return nullptr;
  };
  t.root->Find("run")->Run = [](Invocation& inv) -> base::Error {
    inv.Err() << "noise";
    return base::New("failed");
  };
  auto o = t.Run({"run"});
  EXPECT_EQ(o.Err.Text(), "failed");
  EXPECT_EQ(t.err.str(), "");
  *o.ErrOut << "usage";
  EXPECT_EQ(t.err.str(), "");
}

}  // namespace
}  // namespace korvel::commandline::cli
