/*
 * Links commands into a tree, answers questions about it and renders its usage and help texts.
 * AddCommand gives a child its parent pointer; paths, inherited flags and the lookup of changed
 * flags climb these pointers, so a command must be attached before they give the full answer. The
 * help text puts the long or short help before a usage block, which lists own flags, inherited
 * flags and visible sub-commands. Changed relies on the lists of given flags having been filled
 * before the run step asks.
 */
#include "pkg/korvel/commandline/cli/command.h"

#include <algorithm>

#include "pkg/base/text.h"

namespace korvel::commandline::cli {
namespace {

// The flag every command gets from the parser.
Flag HelpFlag(const Command& c) {
  return Flag{.Long = "help", .Short = 'h', .Help = "help for " + c.Name()};
}

// Works in two passes: the first builds the left column and finds its greatest width, the second
// pads to it. The list is taken by value, so sorting leaves the caller's order alone.
std::string FlagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->Long < b->Long; });
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Without a short form six spaces take the place of "  -v, ", so the long names line up.
    std::string left = f->Short ? std::string("  -") + f->Short + ", --" : "      --";
    left += f->Long;
    if (!f->IsSwitch()) left += " " + f->Type;
    std::string right = f->Help;
    if (!f->DefaultText.empty() && !f->IsSwitch()) right += " (default " + f->DefaultText + ")";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : rows) {
    // With a width of 20, a left part of 14 characters gets 20 - 14 + 3 = 9 spaces, and the widest
    // one gets 3.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

std::vector<const Command*> Available(const Command& c) {
  std::vector<const Command*> out;
  for (const auto& s : c.Commands()) {
    if (!s->Hidden) out.push_back(s.get());
  }
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool Invocation::Changed(std::string_view name) const {
  for (Command* c = &cmd_; c; c = c->Parent()) {
    // An ancestor's list also holds its local flags, which do not belong to this command, so it
    // counts only for names that are persistent there.
    if (c != &cmd_ && !c->PersistentFlags().Lookup(name)) continue;
    auto& changed = c->ChangedFlags();
    if (std::find(changed.begin(), changed.end(), name) != changed.end()) return true;
  }
  return false;
}

void Invocation::SilenceErrors() {
  // A stream without a buffer discards what is written to it. It is static because the pointer is
  // handed on in the Outcome and outlives this Invocation.
  static std::ostream nowhere(nullptr);
  silenced_ = true;
  err_ = &nowhere;
}

Command* Command::AddCommand(std::unique_ptr<Command> c) {
  c->parent_ = this;
  // The vector holds owning pointers, so the returned address stays valid when more commands are
  // added.
  commands_.push_back(std::move(c));
  return commands_.back().get();
}

void Command::AddCommands(std::vector<std::unique_ptr<Command>> cs) {
  for (auto& c : cs) AddCommand(std::move(c));
}

Command* Command::Find(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c->Name() == name) return c.get();
    if (std::find(c->Aliases.begin(), c->Aliases.end(), name) != c->Aliases.end()) {
      return c.get();
    }
  }
  return nullptr;
}

// With no space in Use, find returns npos and substr gives the whole line.
std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->persistent_.All()) out.push_back(&f);
  }
  return out;
}

std::string Command::UsageString() const {
  std::vector<const Flag*> local;
  for (const auto* set : {&flags_, &persistent_}) {
    for (const auto& f : set->All()) {
      if (!f.Hidden) local.push_back(&f);
    }
  }
  // Help is in neither flag set, so a temporary stands in for it. The list keeps its address, so
  // it must live until FlagUsages has run.
  Flag help = HelpFlag(*this);
  local.push_back(&help);
  std::vector<const Flag*> inherited;
  for (const Flag* f : InheritedFlags()) {
    if (!f->Hidden) inherited.push_back(f);
  }
  auto subs = Available(*this);

  std::string out = "Usage:\n";
  if (Run) {
    // Use already begins with the command's own name, so only the parent's path goes before it:
    // "tool grp " and "put <key> <value>".
    out += "  " + (parent_ ? parent_->CommandPath() + " " : std::string()) + Use;
    if (Use.find("[flags]") == std::string::npos) out += " [flags]";
    out += "\n";
  }
  if (!subs.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!Aliases.empty()) {
    out += "\nAliases:\n  " + Name();
    for (const auto& a : Aliases) out += ", " + a;
    out += "\n";
  }
  if (!Example.empty()) out += "\nExamples:\n" + Example + "\n";
  if (!subs.empty()) {
    size_t width = 0;
    for (const Command* s : subs) width = std::max(width, s->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* s : subs) {
      out += "  " + s->Name() + std::string(width - s->Name().size() + 1, ' ') + s->Short + "\n";
    }
  }
  out += "\nFlags:\n" + FlagUsages(local);
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + FlagUsages(inherited);
  if (!subs.empty()) {
    out +=
        "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string Command::HelpString() const {
  // Trailing line feeds are cut so that exactly one blank line separates the text from the usage
  // block.
  std::string text = TrimRight(Long.empty() ? Short : Long);
  return text.empty() ? UsageString() : text + "\n\n" + UsageString();
}

void UnhideAll(Command& c) {
  c.Hidden = false;
  for (auto* set : {&c.Flags(), &c.PersistentFlags()}) {
    for (auto& f : set->All()) f.Hidden = false;
  }
  for (const auto& s : c.Commands()) UnhideAll(*s);
}

}  // namespace korvel::commandline::cli
