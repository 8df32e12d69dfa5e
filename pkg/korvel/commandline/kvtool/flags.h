// The `kvtool` group's commands as data for the command tree to install: their texts and
// examples, their flag tables and the records the flags fill. The store flags (--cluster,
// --kvstore-timeout) are the shared store group's and go to the command runner, not here.
// "Given" members record what the parser counted on the command line, a false or zero value
// included; the tree sets them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::kvtool {

// One flag: its long name, its short letter (0: none), its help text and the member it sets.
// Switches default to false, texts to empty, numbers to 0.
template <typename R, typename T>
struct Flag {
  std::string_view long_name;
  char short_name;
  std::string_view help;
  T R::*value;
};

struct OutputFlags {
  bool JSON = false;
  bool Decode = false;
  bool Hex = false;
  bool IgnoreErrors = false;
  bool ValuesOnly = false;
  bool Given = false;  // any of the five was named on the command line
};

inline constexpr std::array<Flag<OutputFlags, bool>, 5> kOutputFlags = {{
    {"json", 'j', "print data in JSON format", &OutputFlags::JSON},
    {"decode", 'z', "decode values depending on key prefixes", &OutputFlags::Decode},
    {"hex", 'x', "print values in hexadecimal form", &OutputFlags::Hex},
    {"ignore-errors", 'i', "ignore values decoding and formatting errors",
     &OutputFlags::IgnoreErrors},
    {"values-only", 'V', "print only values, without any metadata", &OutputFlags::ValuesOnly},
}};

struct rangeFlags {
  bool All = false;
  std::string Prefix;  // empty: not given
};

inline constexpr Flag<rangeFlags, bool> kAllFlag{"all", 'a', "get all keys values",
                                                 &rangeFlags::All};
inline constexpr Flag<rangeFlags, std::string> kPrefixFlag{
    "prefix", 'p', "get keys that match the provided prefix", &rangeFlags::Prefix};

struct getFlags {
  OutputFlags Output;
  rangeFlags Range;
};

struct watchFlags {
  OutputFlags Output;
  rangeFlags Range;
  bool Oneshot = false;
};

inline constexpr Flag<watchFlags, bool> kOneshotFlag{
    "oneshot", 'o', "exit after the first event is received", &watchFlags::Oneshot};

struct deleteFlags {
  OutputFlags Output;
  std::string Prefix;  // empty: not given
  bool DryRun = false;
};

inline constexpr Flag<deleteFlags, std::string> kDeletePrefixFlag{
    "prefix", 'p', "delete all keys that match the provided prefix", &deleteFlags::Prefix};
inline constexpr Flag<deleteFlags, bool> kDryRunFlag{
    "dry-run", 'd', "print the keys to be deleted without actually deleting them",
    &deleteFlags::DryRun};

struct putFlags {
  uint64_t Generation = 0;
  bool GenerationGiven = false;  // --generation was named on the command line
  bool Encode = false;
};

inline constexpr Flag<putFlags, uint64_t> kGenerationFlag{
    "generation", 'g', "require the specified kvstore generation for the existing key",
    &putFlags::Generation};
inline constexpr Flag<putFlags, bool> kEncodeFlag{
    "encode", 'z', "encode values depending on key prefixes", &putFlags::Encode};

// A command's texts. Examples: comment and command lines, each indented by two blanks, joined
// by line feeds.
struct CommandText {
  std::string_view name;
  std::string_view alias;  // empty: none
  std::string_view usage;
  std::string_view short_help;
  std::string_view examples;
};

inline constexpr std::string_view kGroupName = "kvtool";  // hidden, no run step
inline constexpr std::string_view kGroupShortHelp = "Key-value store manipulation tool";

inline constexpr CommandText kGetText{"get", "", "get <key[ key...]|--prefix <string>|--all>",
                                      "Get keys and their values",
                                      "  # Get the values of two keys\n"
                                      "  korvel kvtool get /some/key /another/key\n"
                                      "  # Get the values of all keys under a prefix\n"
                                      "  korvel kvtool get --prefix /several/keys\n"
                                      "  # Get the values of all keys\n"
                                      "  korvel kvtool get --all\n"
                                      "  # Get the decoded values of the korvel keys\n"
                                      "  korvel kvtool get -p /ha/korvel -z"};

inline constexpr CommandText kWatchText{"watch", "", "watch <key[ key...]|--prefix <string>|--all>",
                                        "Watch for changes in keys",
                                        "  # Watch two keys\n"
                                        "  korvel kvtool watch /some/key /another/key\n"
                                        "  # Watch all keys under a prefix\n"
                                        "  korvel kvtool watch --prefix /several/keys\n"
                                        "  # Watch all keys\n"
                                        "  korvel kvtool watch --all"};

// Exactly two arguments.
inline constexpr CommandText kPutText{"put", "", "put <key> <value>",
                                      "Create a key or set its value",
                                      "  # Set the value of a key\n"
                                      "  korvel kvtool put /some/key some_value"};
inline constexpr int kPutArgs = 2;

inline constexpr CommandText kDeleteText{"del", "delete", "del <key[ key...]|--prefix <string>>",
                                         "Delete keys",
                                         "  # Delete two keys\n"
                                         "  korvel kvtool del /some/key /another/key\n"
                                         "  # Delete all keys under a prefix\n"
                                         "  korvel kvtool del --prefix /several/keys"};

}  // namespace korvel::kvtool
