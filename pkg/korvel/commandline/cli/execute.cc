// The parse over CLI11 and the checks CLI11 cannot make for us (see command.h). Traps of
// CLI11 2.1.2 this code works around:
// - an argument equal to a sub-command name anywhere up the tree is taken as that command:
//   require_subcommand(0, 1) on every command with sub-commands;
// - a repeated option throws: TakeLast (TakeAll for comma lists, which take one value per
//   occurrence so that they do not swallow the arguments after them);
// - required() fails before -h is seen: required flags are ours;
// - its help and usage cannot show inherited flags: help is ours.
// Persistent flags reach the command that declared them through fallthrough; the root keeps
// what nobody knew as extras, which are our unknown flags. Every command collects its
// positionals in a hidden catch-all, so an unknown flag is never taken for an argument.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "pkg/base/text.h"
#include "pkg/korvel/commandline/cli/command.h"

namespace korvel::commandline::cli {
namespace {

// Ties one command to its CLI11 app and holds the storage the parse writes into. CLI11 keeps the
// addresses of these fields, so a Bound must not move once it is bound.
struct Bound {
  Command* cmd = nullptr;
  CLI::App* app = nullptr;
  Bound* parent = nullptr;
  bool help = false;
  std::vector<std::string> args;
  struct Value {
    const Flag* flag;
    CLI::Option* opt;
    // A list flag fills list and other flags fill single. Both stay plain text until Apply
    // converts them.
    std::string single;
    std::vector<std::string> list;
  };
  std::deque<Value> values;  // stable: CLI11 writes into them
  // Switches need no storage here, since the parse writes to the flag's own variable; the option
  // is kept for its count.
  std::vector<std::pair<const Flag*, CLI::Option*>> switches;
};

// CLI11 takes the names of one option joined by a comma, such as "-t,--timeout".
std::string OptionNames(const Flag& f) {
  std::string names;
  if (f.Short) names = std::string("-") + f.Short + ",";
  return names + "--" + f.Long;
}

// Names must be unique along a path, because inherited flags can be given after the sub-command
// and given flags are recorded by long name. A clash is a mistake in the command definitions, so
// it aborts while the tree is bound, whatever the arguments. Short forms are compared only if f
// has one; otherwise two flags without one would match on zero.
void CheckNoShadowing(const Command& c, const Flag& f) {
  for (const Flag* p : c.InheritedFlags()) {
    if (p->Long == f.Long || (f.Short && p->Short == f.Short)) {
      std::fprintf(stderr, "flag %s of %s shadows an inherited flag\n", f.Long.c_str(),
                   c.CommandPath().c_str());
      std::abort();
    }
  }
}

// Serves one run: the constructor binds the whole tree, then Run parses and checks. It has to be
// built after the last command was added.
class Parser {
 public:
  explicit Parser(Command& root) : app_(root.Short, root.Name()) { Bind(root, app_, nullptr); }

  Outcome Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // CLI11 takes its words from the back of the vector, so this overload expects them in reverse
    // order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    Outcome o;
    o.ErrOut = &err;
    try {
      app_.parse(reversed);
    } catch (const CLI::ParseError& e) {
      o.Selected = Selected()->cmd;
      return Fail(o, base::New(e.what()), err);
    }
    Bound* sel = Selected();
    o.Selected = sel->cmd;
    Command& cmd = *sel->cmd;

    // Comes before help, so an unknown flag is an error even when -h is given too. Only the first
    // one is reported.
    if (auto extra = app_.remaining(); !extra.empty()) {
      return Fail(o, UnknownFlag(extra.front()), err);
    }
    std::vector<Bound*> chain;
    for (Bound* b = sel; b; b = b->parent) chain.insert(chain.begin(), b);
    // Values are converted from the root down and ahead of the help check, so a bad value also
    // wins over -h. Ancestors are included because their persistent flags may have been given.
    for (Bound* b : chain) {
      if (auto e = Apply(*b)) return Fail(o, e, err);
    }
    // A word left on a command above the selected one named no sub-command there. For "nope run"
    // the selected command is run, but "nope" stays with the root and is reported against it.
    for (Bound* b : chain) {
      if (b != sel && !b->args.empty()) {
        return Fail(o, UnknownCommand(b->args.front(), *b->cmd), err);
      }
    }
    // The help field belongs to the command that met the flag, so "-h grp put" sets the root's.
    // Help is still printed for the selected command, and before the argument count can fail.
    for (Bound* b : chain) {
      if (b->help) {
        out << cmd.HelpString();
        return o;
      }
    }
    // A command without a run step takes no arguments, so a leftover word is reported as an
    // unknown command.
    if (!cmd.Run) {
      if (!sel->args.empty()) return Fail(o, UnknownCommand(sel->args.front(), cmd), err);
      out << cmd.HelpString();
      return o;
    }
    if (auto e = CheckArgs(cmd, sel->args)) return Fail(o, e, err);
    if (auto e = CheckRequired(*sel)) return Fail(o, e, err);

    Invocation inv(cmd, sel->args, out, err);
    // Climbs from the selected command and stops at the first pre-run found; those further up do
    // not run.
    for (Command* c = &cmd; c; c = c->Parent()) {
      if (c->PersistentPreRun) {
        // The stream and the silenced mark are read after the call, since the pre-run may have
        // changed both.
        if (auto e = c->PersistentPreRun(inv)) return Fail(o, e, inv.Err(), inv.ErrorsSilenced());
        break;
      }
    }
    // Keeps the address of the stream, not of inv, which is gone once this method returns.
    o.ErrOut = &inv.Err();
    if (auto e = cmd.Run(inv)) return Fail(o, e, inv.Err(), inv.ErrorsSilenced());
    return o;
  }

 private:
  void Bind(Command& c, CLI::App& app, Bound* parent) {
    // The reference stays valid through the recursion below because a deque does not move its
    // elements when it grows at the end. Parents go in before their children, so the root is the
    // front element.
    Bound& b = bound_.emplace_back();
    b.cmd = &c;
    b.app = &app;
    b.parent = parent;
    // Done for the whole tree, so flags given in an earlier run do not count in this one.
    c.ChangedFlags().clear();
    // Removes CLI11's own help flag, which would end the parse by an exception; the one added
    // below just sets a field.
    app.set_help_flag();
    if (parent) {
      app.fallthrough();
    } else {
      app.allow_extras();
    }
    app.add_flag("-h,--help", b.help);
    for (auto* set : {&c.Flags(), &c.PersistentFlags()}) {
      for (const Flag& f : set->All()) {
        CheckNoShadowing(c, f);
        if (f.IsSwitch()) {
          auto* opt = app.add_flag(OptionNames(f), *f.Switch);
          opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
          b.switches.emplace_back(&f, opt);
          continue;
        }
        // The element must be in the deque before the option is added, because CLI11 gets the
        // address of its list or single field.
        auto& v = b.values.emplace_back(Bound::Value{&f, nullptr, {}, {}});
        if (f.List) {
          // For "--token a,b k --token c v" the list becomes a, b, c, and k and v are left as
          // arguments.
          v.opt = app.add_option(OptionNames(f), v.list)
                      ->delimiter(',')
                      ->allow_extra_args(false)
                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        } else {
          v.opt = app.add_option(OptionNames(f), v.single)
                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        }
      }
    }
    app.add_option("korvel-positional-arguments", b.args);
    if (!c.Commands().empty()) app.require_subcommand(0, 1);
    for (const auto& s : c.Commands()) {
      CLI::App* sub = app.add_subcommand(s->Name(), s->Short);
      for (const auto& a : s->Aliases) sub->alias(a);
      Bind(*s, *sub, &b);
    }
  }

  // Goes down from the root, at each level to the child that was parsed, and stops where there is
  // none. At most one child per level can match, since Bind allows no more than one sub-command.
  // After a failed parse it gives the command reached so far.
  Bound* Selected() {
    Bound* b = &bound_.front();
    for (bool found = true; found;) {
      found = false;
      for (auto& c : bound_) {
        if (c.parent == b && c.app->parsed()) {
          b = &c;
          found = true;
          break;
        }
      }
    }
    return b;
  }

  static base::Error Apply(Bound& b) {
    auto& changed = b.cmd->ChangedFlags();
    for (auto& [f, opt] : b.switches) {
      if (opt->count() > 0) changed.push_back(f->Long);
    }
    for (auto& v : b.values) {
      // Skipping flags that were not given keeps the defaults in their variables.
      if (v.opt->count() == 0) continue;
      changed.push_back(v.flag->Long);
      std::vector<std::string> items = v.flag->List ? v.list : std::vector{v.single};
      // A list flag gets one Set call per item, other flags a single call. The first bad item ends
      // the run, but values set before it stay set.
      for (const auto& item : items) {
        if (auto e = v.flag->Set(item)) {
          return base::Errorf("invalid argument {} for {} flag: {}", base::Quote(item),
                              base::Quote(v.flag->Names()), e.Text());
        }
      }
    }
    return nullptr;
  }

  // "--nope=1" is reported as "--nope", without its value, while "-xy" is reported as 'x' in -xy.
  static base::Error UnknownFlag(const std::string& arg) {
    if (base::HasPrefix(arg, "--"))
      return base::New("unknown flag: " + arg.substr(0, arg.find('=')));
    if (arg.size() > 1 && arg[0] == '-') {
      return base::Errorf("unknown shorthand flag: '{}' in {}", arg[1], arg);
    }
    return base::New("unknown flag: " + arg);
  }

  static base::Error UnknownCommand(const std::string& arg, const Command& c) {
    return base::Errorf("unknown command {} for {}", base::Quote(arg),
                        base::Quote(c.CommandPath()));
  }

  static base::Error CheckArgs(const Command& c, const std::vector<std::string>& args) {
    int n = static_cast<int>(args.size());
    switch (c.Args.kind) {
      case ArgRule::Any:
        return nullptr;
      case ArgRule::None:
        // With no arguments allowed, the first one is reported as an unknown command and not as a
        // wrong count.
        return n == 0 ? nullptr : UnknownCommand(args.front(), c);
      case ArgRule::Exactly:
        if (n == c.Args.n) return nullptr;
        return base::Errorf("accepts {} arg(s), received {}", c.Args.n, n);
      case ArgRule::AtLeast:
        if (n >= c.Args.n) return nullptr;
        return base::Errorf("requires at least {} arg(s), only received {}", c.Args.n, n);
      case ArgRule::AtMost:
        if (n <= c.Args.n) return nullptr;
        return base::Errorf("accepts at most {} arg(s), received {}", c.Args.n, n);
    }
    return nullptr;
  }

  // Goes by the list of given flags, not by values, so a required flag given with its default is
  // accepted. It needs Apply to have run. The missing names are collected into one message.
  static base::Error CheckRequired(Bound& b) {
    std::string missing;
    for (auto* set : {&b.cmd->Flags(), &b.cmd->PersistentFlags()}) {
      for (const Flag& f : set->All()) {
        if (!f.Required) continue;
        auto& changed = b.cmd->ChangedFlags();
        if (std::find(changed.begin(), changed.end(), f.Long) != changed.end()) continue;
        if (!missing.empty()) missing += " ";
        missing += base::Quote(f.Long);
      }
    }
    if (missing.empty()) return nullptr;
    return base::Errorf("required flag(s) {} not set", missing);
  }

  // The error is stored even when it is not printed, so the caller still learns that the run
  // failed.
  static Outcome Fail(Outcome o, base::Error e, std::ostream& err, bool silenced = false) {
    if (!silenced) err << "Error: " << e.Text() << "\n";
    o.Err = std::move(e);
    return o;
  }

  CLI::App app_;
  std::deque<Bound> bound_;
};

void AddDefaultCommands(Command& root) {
  // The lookups make a second run on the same tree add nothing, and a tree that brings its own
  // command of that name keeps it.
  if (!root.Find("help")) {
    auto help = std::make_unique<Command>();
    help->Use = "help [command]";
    help->Short = "Help about any command";
    help->Long = "Help provides help for any command in the application.\nSimply type " +
                 root.Name() + " help [path to command] for full details.";
    // The root owns this command, so the captured reference lives as long as the step does.
    help->Run = [&root](Invocation& inv) -> base::Error {
      Command* c = &root;
      // "help grp put" steps from the root to grp to put; without arguments the root's help is
      // printed.
      for (const auto& a : inv.Args()) {
        Command* next = c->Find(a);
        if (!next) {
          return base::Errorf("unknown command {} for {}", base::Quote(a),
                              base::Quote(c->CommandPath()));
        }
        c = next;
      }
      inv.Out() << c->HelpString();
      return nullptr;
    };
    root.AddCommand(std::move(help));
  }
  if (!root.Find("completion")) {
    auto comp = std::make_unique<Command>();
    comp->Use = "completion";
    comp->Short = "Generate the autocompletion script for bash";
    comp->Long = "Generate the autocompletion script for " + root.Name() +
                 " for the bash shell.\n\nTo load completions in your current shell "
                 "session:\n\n\tsource <(" +
                 root.Name() + " completion)";
    comp->Run = [&root](Invocation& inv) -> base::Error {
      inv.Out() << GenBashCompletion(root);
      return nullptr;
    };
    root.AddCommand(std::move(comp));
  }
}

}  // namespace

Outcome Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err) {
  // Must come before the parser is built, since its constructor binds the commands present at that
  // moment.
  AddDefaultCommands(root);
  Parser p(root);
  return p.Run(args, out, err);
}

}  // namespace korvel::commandline::cli
