// The kvtool commands: their flags from the package's tables, the checks before connecting,
// and each command's one step under the command runner.
#include <type_traits>

#include "cmd/korvel/compat/setup.h"
#include "pkg/korvel/commandline/kvtool/commands.h"

namespace korvel::compat {
namespace {

using commandline::cli::Command;
using commandline::cli::FlagSet;
using commandline::cli::Invocation;
namespace cliflags = commandline::cliflags;

// Registers one table entry by binding the flag to the field that f.value selects inside rec.
// Parsed values go straight into that field, so rec has to outlive the parse and stay at the same
// address.
template <typename R, typename T>
void Install(FlagSet& fs, R& rec, const kvtool::Flag<R, T>& f) {
  const std::string name(f.long_name), help(f.help);
  if constexpr (std::is_same_v<T, bool>) {
    fs.Bool(&(rec.*f.value), name, f.short_name, help);
  } else if constexpr (std::is_same_v<T, std::string>) {
    fs.String(&(rec.*f.value), name, f.short_name, help);
  } else {
    // A table entry of any other type stops the build here instead of being registered as a
    // number.
    static_assert(std::is_same_v<T, uint64_t>);
    fs.Uint64(&(rec.*f.value), name, f.short_name, help);
  }
}

void InstallOutput(FlagSet& fs, kvtool::OutputFlags& o) {
  for (const auto& f : kvtool::kOutputFlags) Install(fs, o, f);
}

// Whether any output switch was named on the command line, a false value included.
bool OutputGiven(const Invocation& inv) {
  for (const auto& f : kvtool::kOutputFlags) {
    if (inv.Changed(f.long_name)) return true;
  }
  return false;
}

// Runs one step under the runner with the store flags.
base::Error RunStep(commandline::CommandRunner* runner, const cliflags::KvstoreFlags& kv,
                    commandline::StepFunc step) {
  // The steps passed in below capture their handler's locals by reference. That holds because the
  // command is built, run and dropped within this call.
  commandline::BasicCommand cmd(std::move(step));
  return runner->RunCommand(cmd, kv);
}

template <typename R>
struct WithStore {
  R flags;
  cliflags::KvstoreFlags Kvstore;
};

// get and watch: the output switches, the store flags and the range.
template <typename R>
void InstallReader(FlagSet& fs, WithStore<R>& f) {
  InstallOutput(fs, f.flags.Output);
  f.Kvstore.Install(fs);
  Install(fs, f.flags.Range, kvtool::kAllFlag);
  Install(fs, f.flags.Range, kvtool::kPrefixFlag);
}

}  // namespace

Setup KvGet() {
  return [](Command& c, const Services& s) {
    // The flags live on the heap because this setup returns before anything is parsed; the run
    // handler's copy of the pointer keeps the registered addresses valid.
    auto f = std::make_shared<WithStore<kvtool::getFlags>>();
    InstallReader(c.Flags(), *f);
    c.Run = [f, runner = s.Runner](Invocation& inv) -> base::Error {
      // Recorded before the check, since CheckGet and Get both receive these flags. A bad
      // combination is returned before the runner is involved.
      f->flags.Output.Given = OutputGiven(inv);
      if (auto e = kvtool::CheckGet(f->flags, inv.Args())) return e;
      return RunStep(runner, f->Kvstore, [&](const base::Context& ctx, keyvalue::Interface& kv) {
        return kvtool::Get(ctx, kv, f->flags, inv.Args(), inv.Out());
      });
    };
  };
}

Setup KvWatch() {
  return [](Command& c, const Services& s) {
    auto f = std::make_shared<WithStore<kvtool::watchFlags>>();
    InstallReader(c.Flags(), *f);
    Install(c.Flags(), f->flags, kvtool::kOneshotFlag);
    // Only the runner and clock pointers are copied, not the services record, so the objects
    // behind them must live until the command runs.
    c.Run = [f, runner = s.Runner, clock = s.Clock](Invocation& inv) -> base::Error {
      f->flags.Output.Given = OutputGiven(inv);
      if (auto e = kvtool::CheckWatch(f->flags, inv.Args())) return e;
      return RunStep(runner, f->Kvstore, [&](const base::Context& ctx, keyvalue::Interface& kv) {
        return kvtool::Watch(ctx, kv, f->flags, inv.Args(), inv.Out(), *clock);
      });
    };
  };
}

Setup KvPut() {
  return [](Command& c, const Services& s) {
    auto f = std::make_shared<WithStore<kvtool::putFlags>>();
    f->Kvstore.Install(c.Flags());
    Install(c.Flags(), f->flags, kvtool::kGenerationFlag);
    Install(c.Flags(), f->flags, kvtool::kEncodeFlag);
    c.Run = [f, runner = s.Runner](Invocation& inv) -> base::Error {
      // Taken from the command line rather than from the value, so a generation given explicitly
      // counts even when it equals the field's default.
      f->flags.GenerationGiven = inv.Changed(kvtool::kGenerationFlag.long_name);
      if (auto e = kvtool::CheckPut(f->flags)) return e;
      return RunStep(runner, f->Kvstore, [&](const base::Context& ctx, keyvalue::Interface& kv) {
        // Both arguments are indexed directly, so the command needs two of them by the time it
        // runs; CheckPut sees only the flags.
        return kvtool::Put(ctx, kv, f->flags, inv.Args()[0], inv.Args()[1]);
      });
    };
  };
}

Setup KvDelete() {
  return [](Command& c, const Services& s) {
    auto f = std::make_shared<WithStore<kvtool::deleteFlags>>();
    Install(c.Flags(), f->flags, kvtool::kDeletePrefixFlag);
    Install(c.Flags(), f->flags, kvtool::kDryRunFlag);
    InstallOutput(c.Flags(), f->flags.Output);
    f->Kvstore.Install(c.Flags());
    c.Run = [f, runner = s.Runner](Invocation& inv) -> base::Error {
      f->flags.Output.Given = OutputGiven(inv);
      // Flags and arguments are checked together, and a failure returns before the runner is asked
      // to run the deletion.
      if (auto e = kvtool::CheckDelete(f->flags, inv.Args())) return e;
      return RunStep(runner, f->Kvstore, [&](const base::Context& ctx, keyvalue::Interface& kv) {
        return kvtool::Del(ctx, kv, f->flags, inv.Args(), inv.Out());
      });
    };
  };
}

}  // namespace korvel::compat
