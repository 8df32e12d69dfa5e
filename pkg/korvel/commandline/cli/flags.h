// Flag specifications of the tool's command tree: what a flag is called, its help text, its
// default, its type and where its value goes. The parser (execute.cc) registers them with
// CLI11, converts their values itself (so that every bad value gets the same kind of message)
// and renders them in help and in the completion script. Used by the main task only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace korvel::commandline::cli {

struct Flag {
  std::string Long;
  char Short = 0;
  std::string Help;
  // The value's type as help shows it ("string", "uint", "ip", "strings"); empty for a switch.
  std::string Type;
  // The default as help shows it; empty: help shows none.
  std::string DefaultText;
  bool Hidden = false;
  // Checked by the parser after help was handled, so -h still works without it.
  bool Required = false;
  // Offered first by the completion script; the command itself does not enforce it.
  bool CompletionRequired = false;
  // The shell function that completes the flag's value.
  std::string CompletionFunc;
  // Comma-separated values, one list per occurrence, the occurrences appended.
  bool List = false;

  bool* Switch = nullptr;
  // Takes one value given on the command line (for a list: one item).
  std::function<base::Error(const std::string&)> Set;

  bool IsSwitch() const { return Switch != nullptr; }
  // "-c, --cluster" or "--kvstore-timeout".
  std::string Names() const;
};

class FlagSet {
 public:
  void Bool(bool* v, std::string name, char shorthand, std::string help);
  void String(std::string* v, std::string name, char shorthand, std::string help);
  void Uint(unsigned* v, std::string name, char shorthand, std::string help);
  void Uint32(uint32_t* v, std::string name, char shorthand, std::string help);
  void Uint64(uint64_t* v, std::string name, char shorthand, std::string help);
  void Int32(int32_t* v, std::string name, char shorthand, std::string help);
  void Int64(int64_t* v, std::string name, char shorthand, std::string help);
  void StringList(std::vector<std::string>* v, std::string name, char shorthand, std::string help);
  // A flag of a type of the caller's: parse turns one value into the target or fails with
  // the reason.
  void Value(std::string type, std::string default_text,
             std::function<base::Error(const std::string&)> parse, std::string name, char shorthand,
             std::string help);

  // Marks on a registered flag; a name that is not registered aborts (a programming error).
  void MarkHidden(std::string_view name);
  void MarkRequired(std::string_view name);
  void MarkCompletionRequired(std::string_view name);
  void SetCompletionFunc(std::string_view name, std::string func);

  // Null when the name is not registered.
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  std::deque<Flag>& All() { return flags_; }
  const std::deque<Flag>& All() const { return flags_; }

 private:
  Flag& Add(Flag f);
  Flag& Must(std::string_view name);

  std::deque<Flag> flags_;  // a deque keeps addresses stable as flags are added
};

}  // namespace korvel::commandline::cli
