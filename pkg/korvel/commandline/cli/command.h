// The tool's command model: a tree of commands, each with its usage line, help texts,
// examples, hidden mark, argument rule, local and persistent flags and run step. Execute
// parses a command line with CLI11 over this model and then does what CLI11 cannot: our own
// -h/--help and help renderer, the "help" and "completion" commands, argument-count and
// unknown-command checks, required flags checked after help, the persistent pre-run, and the
// printing of "Error: " texts. Used by the main task only.
//
// Order of one run: parse (flag values converted), help, argument count, required flags,
// the nearest persistent pre-run, the run step. Errors up to the count check are printed
// even when the pre-run would have silenced them.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/korvel/commandline/cli/flags.h"

namespace korvel::commandline::cli {

struct ArgRule {
  enum Kind { Any, None, Exactly, AtLeast, AtMost };
  Kind kind = Any;
  int n = 0;
};
inline constexpr ArgRule AnyArgs() { return {ArgRule::Any, 0}; }
inline constexpr ArgRule NoArgs() { return {ArgRule::None, 0}; }
inline constexpr ArgRule ExactArgs(int n) { return {ArgRule::Exactly, n}; }
inline constexpr ArgRule MinimumNArgs(int n) { return {ArgRule::AtLeast, n}; }
inline constexpr ArgRule MaximumNArgs(int n) { return {ArgRule::AtMost, n}; }

class Command;

// What a run step sees: its command, the positional arguments and the output streams.
class Invocation {
 public:
  Invocation(Command& cmd, std::vector<std::string> args, std::ostream& out, std::ostream& err)
      : cmd_(cmd), args_(std::move(args)), out_(&out), err_(&err) {}

  Command& Cmd() const { return cmd_; }
  const std::vector<std::string>& Args() const { return args_; }
  std::ostream& Out() const { return *out_; }
  std::ostream& Err() const { return *err_; }
  // True when the flag (local, or persistent of the command or an ancestor) was given on
  // the command line, whatever its value.
  bool Changed(std::string_view name) const;
  // The run's error is not printed, and the command's error output goes nowhere.
  void SilenceErrors();
  bool ErrorsSilenced() const { return silenced_; }

 private:
  Command& cmd_;
  std::vector<std::string> args_;
  std::ostream* out_;
  std::ostream* err_;
  bool silenced_ = false;
};

using RunFunc = std::function<base::Error(Invocation&)>;

class Command {
 public:
  // The usage line; its first word is the command's name.
  std::string Use;
  std::vector<std::string> Aliases;
  std::string Short;
  std::string Long;
  std::string Example;
  bool Hidden = false;
  ArgRule Args;
  // Absent for the root and for groups: run alone they print their help.
  RunFunc Run;
  // Runs before the run step of this command and of every command below it that has no
  // pre-run of its own; not before help.
  RunFunc PersistentPreRun;
  // Shell functions the completion script embeds (the root's is used).
  std::string BashCompletionFunction;

  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& PersistentFlags() const { return persistent_; }

  Command* AddCommand(std::unique_ptr<Command> c);
  void AddCommands(std::vector<std::unique_ptr<Command>> cs);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }
  Command* Parent() const { return parent_; }
  // The direct sub-command called name (or with that alias), or null.
  Command* Find(std::string_view name) const;

  std::string Name() const;
  // "korvel kvtool get".
  std::string CommandPath() const;
  // The persistent flags of the ancestors, nearest first.
  std::vector<const Flag*> InheritedFlags() const;
  // Flags given on the command line in the last Execute, by long name.
  std::vector<std::string>& ChangedFlags() { return changed_; }

  // The texts our renderer makes: the usage block, and the help (long help, else short
  // help, then the usage block).
  std::string UsageString() const;
  std::string HelpString() const;

 private:
  Command* parent_ = nullptr;
  FlagSet flags_;
  FlagSet persistent_;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<std::string> changed_;
};

struct Outcome {
  // The command the parser selected; the root when it got no further.
  Command* Selected = nullptr;
  base::Error Err;
  // Where the usage after an error goes: standard error, or nowhere once silenced.
  std::ostream* ErrOut = nullptr;
};

// Runs the command line args (without the program name) on the tree. Adds the "help" and
// "completion" commands to the root the first time.
Outcome Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err);

// Clears the hidden mark of the command, of its local and persistent flags, and of every
// command below it.
void UnhideAll(Command& c);

// The bash completion script of the whole tree, embedding the root's completion functions
// and completing each flag that names a completion function through it.
std::string GenBashCompletion(const Command& root);

}  // namespace korvel::commandline::cli
