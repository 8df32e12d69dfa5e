/*
 * Turns tables of command rows into a tree of commands. Table, KvtoolTable and LogTable pair help
 * texts and an argument rule with a Setup, a function that Make calls once the Command exists,
 * after handing over the texts. NewCommands gives out a flat list, NewKvtoolCommand and
 * NewLogCommand wrap theirs in a group, and NewRootCommand makes the root without attaching any of
 * them. The Setups written here only store a closure while the tree is built; the loader and the
 * output stream are used when the command runs.
 */
#include "cmd/korvel/compat/commands.h"

#include <concepts>
#include <functional>
#include <string_view>
#include <tuple>

#include "cmd/korvel/compat/flags.h"
#include "cmd/korvel/compat/setup.h"
#include "pkg/korvel/commandline/bashcomp/bashcomp.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/kvtool/flags.h"
#include "pkg/korvel/commandline/logtool/flags.h"
#include "pkg/korvel/commandline/stat/command.h"
#include "pkg/korvel/commandline/top/top.h"
#include "pkg/korvel/proto/version.h"
#include "pkg/logging/logger.h"

namespace korvel::compat {
namespace {

using cli::ArgRule;
using cli::Command;
using cli::Invocation;

// One table row. The texts are views that own nothing, so whatever they point at must live until
// Make has read the row: string literals and constants do, and computed texts are kept in
// function-local statics for this reason.
struct CommandSpec {
  std::string_view Use;
  std::vector<std::string> Aliases;
  std::string_view Short;
  std::string_view Long;
  std::string_view Example;
  bool Hidden = false;
  ArgRule Args;
  // Called by Make with the finished Command and the services; it gives the command its behaviour,
  // which the other fields cannot express.
  Setup Build;
};


// The outer function runs while the tree is built and the inner one when the command is invoked,
// so a missing or bad local configuration fails this command only when it is run, not the building
// of the tree. The loader pointer is copied into the closure, which therefore keeps no reference
// to the Services object, but the loader itself must outlive the command.
Setup GetConfigLocal() {
  return [](Command& c, const Services& s) {
    c.Run = [loader = s.Loader](Invocation& inv) -> base::Error {
      auto conf = loader->LoadLocalConfig();
      if (!conf) return conf.error();
      inv.Out() << "CLUSTER_NAME=" << conf->Backend.ClusterId() << "\n"
                << "LOG_LEVEL=" << logging::LevelText(conf->DaemonLogLevel) << "\n";
      return nullptr;
    };
  };
}

Setup GenCompletion() {
  return [](Command& c, const Services&) {
    // Holds the command by reference, so the Command must stay at its address for as long as Run
    // can be called. Make allocates it on the heap and passes on the owning pointer, and moving
    // that pointer does not move the object.
    c.Run = [&c](Invocation& inv) -> base::Error {
      // The climb has to wait until run time: when the Setup is called, Make has not yet returned
      // the command, so it has no parent. Started at gen-completion under the root, the loop takes
      // one step and ends at korvel, whose whole tree is then passed to the generator.
      const Command* root = &c;
      while (root->Parent()) root = root->Parent();
      inv.Out() << cli::GenBashCompletion(*root);
      // Flushed before the stream is tested, because a write may sit in the buffer and fail only
      // when it is pushed out. Without this, output to a full disk could still look like success
      // here.
      inv.Out().flush();
      if (!inv.Out()) {
        return clierror::NewErrorf(1, "failed to generate bashcomp scripts: {}",
                                   "write to standard output failed");
      }
      return nullptr;
    };
  };
}

Setup Version() {
  return [](Command& c, const Services&) {
    c.Run = [](Invocation& inv) -> base::Error {
      inv.Out() << "version: " << proto::PackageVersion << "\n";
      return nullptr;
    };
  };
}

// Kept in a static because the table row stores only a view. A string returned by value would be
// destroyed at the end of the row's expression, and Make would read freed memory. The text is
// built on the first call and reused afterwards.
const std::string& TopLong() {
  static const std::string s = top::LongHelp();
  return s;
}

constexpr std::string_view kLeaveLong =
    "Disable high availability support for the specified node.\n\n"
    "Without node flags the local node leaves the HA cluster. To remove another registered "
    "node, name it with --node-id or --node-ip.";

constexpr std::string_view kCleanupBrokenLong =
    "Clean up specified broken resources in the cluster.\n\n"
    "By default the named broken resources are relocated to nodes with compatible roles; they "
    "are not started there and can then be assigned to nodes by hand. Without a name all "
    "broken resources are processed. With --without-relocation the broken resources are "
    "deleted without relocation; their files on the cluster file system are left intact.";

// Shared by SuspendLong and ResumeLong, which put their own opening and closing paragraphs around
// it; a change here shows up in the help of both commands. It has no newline at either end, so the
// callers supply the blank lines.
constexpr std::string_view kSuspendResumeAbout =
    "Failure of a suspended node is not handled, and resources of other failed nodes are not "
    "relocated to it. 'korvel resume' reverts 'korvel suspend'.\n\n"
    "Tokens support nested suspensions: when client 1 suspends the node with token \"t1\" and "
    "client 2 with token \"t2\", the node is suspended with both tokens. Resuming with \"t2\" "
    "leaves it suspended with \"t1\"; resuming with \"t1\" then resumes it fully.";

const std::string& SuspendLong() {
  // Static for the same reason as in TopLong. The view is converted to std::string first because
  // operator+ for strings accepts no string_view before C++26.
  static const std::string s =
      "Temporary suspend node membership in the HA cluster.\n\n" + std::string(kSuspendResumeAbout) +
      "\n\nWhen --description is given, it must hold as many comma-separated values as --token.";
  return s;
}
const std::string& ResumeLong() {
  static const std::string s =
      "Resume node membership in the HA cluster.\n\n" + std::string(kSuspendResumeAbout) +
      "\n\n--all supplies all tokens currently active on the node. --check checks the belvarin "
      "parameters first; when the check fails, the node is not resumed and an error is "
      "returned.";
  return s;
}

// Rows are filled by position: usage, aliases, short help, long help, example, hidden, argument
// rule, Setup. Of two neighbouring empty strings the first is thus the long help and the second
// the example, and swapping two texts still compiles. The info row, for instance, has no aliases,
// neither long help nor example, is hidden, and takes any arguments. A new field belongs at the
// matching place in every row and in KvRow as well.
std::vector<CommandSpec> Table() {
  // The vector copies its rows out of the initializer list, so a Setup must be copyable; a closure
  // that holds a unique_ptr, for example, would not do.
  return {
      {"join --cluster=<cluster_name>",
       {},
       "Enable high availability support for the local node",
       "",
       "",
       false,
       cli::AnyArgs(),
       Join()},
      {"leave",
       {},
       "Disable high availability support for the specified node",
       kLeaveLong,
       "",
       false,
       cli::AnyArgs(),
       Leave()},
      {"suspend [--token <t1,t2,...> [--description <t1_description,t2_description,...>]]",
       {},
       "Temporary suspend node membership in the HA cluster",
       SuspendLong(),
       "",
       false,
       cli::AnyArgs(),
       Suspend()},
      {"resume [--token <t1,t2,...>] [--all] [--check]",
       {},
       "Resume node membership in the HA cluster",
       ResumeLong(),
       "",
       false,
       cli::AnyArgs(),
       Resume()},
      {"info", {}, "Show local korvel info", "", "", true, cli::AnyArgs(), ShowNodeInfo()},
      {"cleanup-broken [type-name]",
       {},
       "Clean up specified broken resources in the cluster",
       kCleanupBrokenLong,
       "",
       false,
       cli::AnyArgs(),
       CleanupBroken()},
      {"list-supported-roles",
       {},
       "Show the list of all roles supported by the local node",
       "",
       "",
       false,
       cli::AnyArgs(),
       ListSupportedRoles()},
      {"add <type-name> --path=<path>",
       {},
       "Add the resource with specified parameters",
       "",
       "  # Add an NFS resource with name \"share1\", placed at /mnt/belvarin/vols/nfs/share1 "
       "with priority 100\n"
       "  korvel add nfs-share1 --path /mnt/belvarin/vols/nfs/share1 --prio 100",
       true,
       cli::ExactArgs(1),
       AddResource()},
      {"set <resource_name> --path=<path>|--prio=<prio>",
       {},
       "Change the parameters of an existing resource",
       "",
       "  # Set relocation priority for NFS resource \"share1\", registered on the local node, "
       "to 100\n"
       "  korvel set nfs-share1 --prio=100",
       true,
       cli::ExactArgs(1),
       SetResource()},
      {"del <type-name>",
       {},
       "Delete the resource by its name",
       "",
       "  # This will delete NFS resource with name \"share1\".\n"
       "  # Resource data, located on belvarin at resource path, will be left intact.\n"
       "\n"
       "  korvel del nfs-share1",
       true,
       cli::ExactArgs(1),
       DeleteResource()},
      {"move-from <type-name> <source_node_id>",
       {},
       "Move the resource from the specified node to the local one",
       "",
       "  # Move registration of NFS resource named \"share1\" from hardware node "
       "\"0123456789abcdef\" to the local node\n"
       "\n"
       "  korvel move-from nfs-share1 0123456789abcdef",
       true,
       cli::ExactArgs(2),
       MoveResourceFrom()},
      {"move-to <type-name> <target_node_id>",
       {},
       "Move the resource from the local node to the specified one",
       "",
       "  # Move registration of NFS resource named \"share1\" from the local node to hardware "
       "node \"0123456789abcdef\"\n"
       "  korvel move-to nfs-share1 0123456789abcdef",
       true,
       cli::ExactArgs(2),
       MoveResourceTo()},
      {"rename <old_name> <new_name>",
       {},
       "Rename the specified resource",
       "",
       "  # Set the name of NFS resource \"share1\", registered on the local node, to "
       "\"share2\"\n"
       "  korvel rename nfs-share1 nfs-share2",
       true,
       cli::ExactArgs(2),
       RenameResource()},
      {"list", {}, "Show list of resources", "", "", true, cli::AnyArgs(), ListResources()},
      {"relocate <type-name>",
       {},
       "Relocate the resource from the local node to another suitable one",
       "",
       "  # Relocate NFS resource named \"share1\" from the local node to another one with "
       "suitable roles\n"
       "  korvel relocate nfs-share1",
       true,
       cli::ExactArgs(1),
       RelocateResource()},
      {"get-config", {}, "Get global configuration", "", "", false, cli::AnyArgs(), GetConfig()},
      {"set-config key=value[ key=value ...]",
       {},
       "Set global configuration data from command line",
       "",
       "  # Set global config variables WATCHDOG_TIMEOUT and LOCKOUT_THRESHOLD to values 30 and 2 "
       "respectively\n"
       "  korvel set-config WATCHDOG_TIMEOUT=30 LOCKOUT_THRESHOLD=2",
       false,
       cli::MinimumNArgs(1),
       SetConfig()},
      {"get-config-local",
       {"get-local-config"},
       "Get local configuration",
       "",
       "",
       false,
       cli::AnyArgs(),
       GetConfigLocal()},
      {"get-roles",
       {"list-role"},
       "Show the list of roles set for the local node",
       "",
       "",
       false,
       cli::AnyArgs(),
       GetRoles()},
      {"add-role <role[,role...]>",
       {},
       "Add the specified role(s) for the local node",
       "",
       "  # Add roles \"ISCSI\" and \"NFS\" to the list of roles, set for the local node\n"
       "  korvel add-role ISCSI,NFS",
       true,
       cli::ExactArgs(1),
       AddRoleCmd()},
      {"del-role <role[,role]>",
       {},
       "Delete the specified role(s) from the local node",
       "",
       "  # Delete role \"NFS\" from the local node\n"
       "  korvel del-role NFS",
       true,
       cli::ExactArgs(1),
       DeleteRoleCmd()},
      {"set-roles <role[,role...]>",
       {},
       "Set the list of roles for the local node",
       "",
       "  # Set the list of roles for the local node to \"ISCSI,NFS\"\n"
       "  korvel set-roles ISCSI,NFS",
       false,
       cli::ExactArgs(1),
       SetRoles()},
      {"enable-roles",
       {},
       "Enable the list of roles for the local node",
       "",
       "",
       true,
       cli::NoArgs(),
       EnableRoles()},
      {"disable-roles",
       {},
       "Disable the list of roles for the local node",
       "",
       "",
       true,
       cli::NoArgs(),
       DisableRoles()},
      {stat::kUsage, {}, stat::kShortHelp, stat::kLongHelp, "", false, cli::AnyArgs(), Stat()},
      {top::kUsage, {}, top::kShortHelp, TopLong(), "", false, cli::AnyArgs(), Top()},
      {"gen-completion",
       {},
       "Generate bash completion scripts and print them to the standard output",
       "",
       "  # Load bash completion scripts for korvel into the current bash session\n"
       "  source <(korvel gen-completion)",
       false,
       cli::AnyArgs(),
       GenCompletion()},
      {"version", {}, "Show program version", "", "", false, cli::AnyArgs(), Version()},
  };
}

// Adapts a kvtool text record to a table row. Long help is left empty and the row is never hidden
// by itself; hiding is done on the group in NewKvtoolCommand.
CommandSpec KvRow(const kvtool::CommandText& t, ArgRule args, Setup build) {
  std::vector<std::string> aliases;
  // An empty alias means there is none. Adding it regardless would give the command one alias with
  // a blank name instead of an empty list.
  if (!t.alias.empty()) aliases.emplace_back(t.alias);
  return {t.usage, aliases, t.short_help, "", t.examples, false, args, std::move(build)};
}

// Only put fixes its number of arguments, and it takes that number from the kvtool constant, so
// the rule follows when the constant changes. The other three accept any count at this level.
std::vector<CommandSpec> KvtoolTable() {
  return {
      KvRow(kvtool::kGetText, cli::AnyArgs(), KvGet()),
      KvRow(kvtool::kWatchText, cli::AnyArgs(), KvWatch()),
      KvRow(kvtool::kPutText, cli::ExactArgs(kvtool::kPutArgs), KvPut()),
      KvRow(kvtool::kDeleteText, cli::AnyArgs(), KvDelete()),
  };
}

// A table with a single row, so that the log group goes through the same Group and Make path as
// kvtool. The rule sets an upper limit only: no arguments at all is accepted too.
std::vector<CommandSpec> LogTable() {
  return {
      {logtool::kViewUsage,
       {},
       logtool::kViewShortHelp,
       logtool::kViewLongHelp,
       "",
       false,
       cli::MaximumNArgs(logtool::kViewMaxArgs),
       ViewLog()},
  };
}

std::unique_ptr<Command> Make(const CommandSpec& row, const Services& s) {
  auto c = std::make_unique<Command>();
  c->Use = row.Use;
  c->Aliases = row.Aliases;
  c->Short = row.Short;
  c->Long = row.Long;
  c->Example = row.Example;
  c->Hidden = row.Hidden;
  c->Args = row.Args;
  // Comes last, so the Setup finds the texts, the hidden mark and the argument rule already in
  // place, and anything it sets on the command itself is not overwritten. The row is const and
  // stays usable afterwards.
  row.Build(*c, s);
  return c;
}

// Keeps the order of the table; an empty table gives an empty list.
std::vector<std::unique_ptr<Command>> MakeAll(const std::vector<CommandSpec>& table,
                                              const Services& s) {
  std::vector<std::unique_ptr<Command>> out;
  for (const auto& row : table) out.push_back(Make(row, s));
  return out;
}

// Makes a parent command and attaches one child for each row of the table. It sets no run step or
// argument rule of its own. The hidden mark goes on the parent alone, while the children keep the
// marks from their rows.
std::unique_ptr<Command> Group(std::string use, std::string short_help, bool hidden,
                               const std::vector<CommandSpec>& table, const Services& s) {
  auto g = std::make_unique<Command>();
  g->Use = std::move(use);
  g->Short = std::move(short_help);
  g->Hidden = hidden;
  g->AddCommands(MakeAll(table, s));
  return g;
}

}  // namespace

std::unique_ptr<Command> NewRootCommand(std::vector<std::string> args,
                                        commandline::LogInitializer& li) {
  auto root = std::make_unique<Command>();
  root->Use = "korvel";
  root->Short = "The command-line tool for managing and monitoring the high availability cluster";
  root->BashCompletionFunction = commandline::bashcomp::Func();
  // Shared between the flag set, which is given the record to fill, and the pre-run closure, which
  // reads it. The closure's copy of the pointer keeps the record alive after this function
  // returns.
  auto flags = std::make_shared<cliflags::GlobalFlags>();
  flags->Install(root->PersistentFlags());
  // The arguments are moved into the closure, since they are needed only when a command runs,
  // whereas li is held by reference. Logging is set up before the "started with args" entry so
  // that the entry goes through the configured logger. The step returns no error in any case, so
  // it cannot stop a command from running.
  root->PersistentPreRun = [flags, args = std::move(args), &li](Invocation& inv) -> base::Error {
    // A failure leaves logging as it was; the command that needs the configuration reports it.
    (void)li.InitLogging(*flags);
    // Tested here and not while the root is built, because the flag has its parsed value only by
    // the time the pre-run is called.
    if (flags->Quiet) inv.SilenceErrors();
    logging::Entry().Infof("started with args {}", logging::Value(args).Text());
    return nullptr;
  };
  return root;
}

// The temporary table lives until MakeAll has returned, which covers the time the rows are read.
std::vector<std::unique_ptr<Command>> NewCommands(const Services& s) { return MakeAll(Table(), s); }

// Passes true for hidden, unlike NewLogCommand. The names are copied into strings because Group
// takes them by value and moves them into the command.
std::unique_ptr<Command> NewKvtoolCommand(const Services& s) {
  return Group(std::string(kvtool::kGroupName), std::string(kvtool::kGroupShortHelp), true,
               KvtoolTable(), s);
}

std::unique_ptr<Command> NewLogCommand(const Services& s) {
  return Group(std::string(logtool::kGroupName), std::string(logtool::kGroupShortHelp), false,
               LogTable(), s);
}

}  // namespace korvel::compat
