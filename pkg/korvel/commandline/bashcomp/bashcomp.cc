/*
 * Holds the bodies of bash completion helpers and joins them into shell function definitions. Each
 * body fills COMPREPLY with the words that match $cur, which the calling completion function must
 * have set. The node helpers get their words by filtering the output of korvel stat through jq.
 */
#include "pkg/korvel/commandline/bashcomp/bashcomp.h"

#include "pkg/korvel/commandline/cliflags/cliflags.h"

namespace korvel::commandline::bashcomp {
namespace {

std::string ColorWhen() {
  std::string words;
  for (auto v : cliflags::kColorValues) words += (words.empty() ? "" : " ") + std::string(v);
  return "\tCOMPREPLY=( $( compgen -W \"" + words + "\" -- \"$cur\" ) )";
}

}  // namespace

const std::map<std::string, std::string>& completionHelpers() {
  // Built once, on the first call; the returned reference stays valid until static destruction at
  // exit.
  static const std::map<std::string, std::string> helpers = {
      {std::string(kClusterNames),
       "\tlocal clusters=$(ls /etc/belvarin/clusters)\n"
       "\tCOMPREPLY=( $( compgen -W \"$clusters\" -- \"$cur\" ) )"},
      {std::string(kColorWhen), ColorWhen()},
      {std::string(kNodeIds),
       "\tlocal stat=$(korvel stat -j 2>/dev/null)\n"
       "\t[ $? -eq 0 ] || return\n"
       "\tlocal nodes=$(echo $stat | jq -M -c '.status.nodes | keys | map(.+\" \") | add' "
       "2>/dev/null)\n"
       "\tdeclare -a \"ids=($nodes)\"\n"
       "\tCOMPREPLY=( $( compgen -W \"$ids\" -- \"$cur\" ) )"},
      {std::string(kNodeIps),
       "\tlocal stat=$(korvel stat -j 2>/dev/null)\n"
       "\t[ $? -eq 0 ] || return\n"
       "\tlocal nodeips=$(echo $stat | jq -M -c '.status.nodes | map(.address+\" \") | add' "
       "2>/dev/null)\n"
       "\tdeclare -a \"ips=($nodeips)\"\n"
       "\tCOMPREPLY=( $( compgen -W \"$ips\" -- \"$cur\" ) )"},
  };
  return helpers;
}

std::string Func() {
  std::string out;
  // The map is ordered by name, so the generated script has the same function order each time.
  for (const auto& [name, body] : completionHelpers()) out += name + "()\n{\n" + body + "\n}\n\n";
  return out;
}

}  // namespace korvel::commandline::bashcomp
