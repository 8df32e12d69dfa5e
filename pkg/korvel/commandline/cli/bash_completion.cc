// The bash completion script. One function describes every command path (the words it
// recognises, the flags it offers, which flags take a value and which shell function
// completes it); one completion function walks the words typed so far through it.
#include <algorithm>

#include "pkg/korvel/commandline/cli/command.h"

namespace korvel::commandline::cli {
namespace {

// Gives the inside of a bash array: the words a and b become "a" "b", and an empty list becomes
// nothing, so the caller writes (). Words go in unescaped, so they must hold no character that is
// special to bash between double quotes.
std::string Quoted(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "\"" : " \"") + w + "\"";
  return out;
}

// Keeps the dashes, because the script compares these names with the words as typed.
void Names(const Flag& f, std::vector<std::string>& out) {
  out.push_back("--" + f.Long);
  if (f.Short) out.push_back(std::string("-") + f.Short);
}

// Every path of c, its ancestors' aliases included: "korvel kvtool del", "korvel kvtool delete".
std::vector<std::string> Paths(const Command& c) {
  std::vector<std::string> names{c.Name()};
  names.insert(names.end(), c.Aliases.begin(), c.Aliases.end());
  if (!c.Parent()) return names;
  std::vector<std::string> out;
  // Each parent path is joined with each own name, so two parent paths and two names give four.
  // The script builds its path from the words typed, aliases included, and needs a case label for
  // each such spelling.
  for (const auto& p : Paths(*c.Parent())) {
    for (const auto& n : names) out.push_back(p + " " + n);
  }
  return out;
}

// Writes the case branch of c, then recurses into its sub-commands. They are sorted by name
// through a list of pointers, so the script does not depend on the order of registration and the
// tree stays as it was.
void Describe(const Command& c, std::string& out) {
  std::vector<std::string> commands, offered, flags, valued, required;
  std::vector<const Command*> subs;
  for (const auto& s : c.Commands()) subs.push_back(s.get());
  std::sort(subs.begin(), subs.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  // Hidden commands and aliases are recognised in the walk but not offered as completions.
  for (const Command* s : subs) {
    commands.push_back(s->Name());
    commands.insert(commands.end(), s->Aliases.begin(), s->Aliases.end());
    if (!s->Hidden) offered.push_back(s->Name());
  }
  std::vector<const Flag*> all;
  for (const auto* set : {&c.Flags(), &c.PersistentFlags()}) {
    for (const auto& f : set->All()) all.push_back(&f);
  }
  for (const Flag* f : c.InheritedFlags()) all.push_back(f);
  // The parser adds help to each command itself, so it is in no flag set and has to be listed
  // here.
  flags = {"--help", "-h"};
  std::string completers;
  for (const Flag* f : all) {
    if (!f->Hidden) Names(*f, flags);
    // Hidden flags are included: the walk must still skip their value, or a value spelled like a
    // sub-command would change the path.
    if (!f->IsSwitch()) Names(*f, valued);
    // "--long:-s": offered while neither form was typed.
    if (f->CompletionRequired || f->Required) {
      required.push_back("--" + f->Long + ":" +
                         (f->Short ? std::string("-") + f->Short : "--" + f->Long));
    }
    if (!f->CompletionFunc.empty()) {
      std::vector<std::string> names;
      Names(*f, names);
      for (const auto& n : names) completers += " [\"" + n + "\"]=" + f->CompletionFunc;
    }
  }
  std::string pattern;
  for (const auto& p : Paths(c)) pattern += (pattern.empty() ? "\"" : "|\"") + p + "\"";
  out += "\t" + pattern + ")\n";
  out += "\t\tcommands=(" + Quoted(commands) + ")\n";
  out += "\t\toffered=(" + Quoted(offered) + ")\n";
  out += "\t\tflags=(" + Quoted(flags) + ")\n";
  out += "\t\tvalued=(" + Quoted(valued) + ")\n";
  out += "\t\trequired=(" + Quoted(required) + ")\n";
  // Each entry was added with a leading space, which substr(1) drops. The test for empty is needed
  // because substr(1) of an empty string throws.
  out += "\t\tcompleters=(" + (completers.empty() ? "" : completers.substr(1)) + ")\n";
  out += "\t\t;;\n";
  for (const Command* s : subs) Describe(*s, out);
}

}  // namespace

std::string GenBashCompletion(const Command& root) {
  const std::string n = root.Name();
  std::string out = "# bash completion for " + n + "\n\n";
  out += root.BashCompletionFunction;
  out += "__" + n + "_contains()\n{\n";
  out += "\tlocal word=\"$1\" w\n\tshift\n";
  out += "\tfor w in \"$@\"; do\n\t\t[[ \"$w\" == \"$word\" ]] && return 0\n\tdone\n";
  out += "\treturn 1\n}\n\n";
  out += "__" + n + "_describe()\n{\n";
  // The arrays are locals of the calling completion function, which bash lets a called function
  // assign. Clearing them first means that a path without a branch offers nothing, not the words
  // of the path before it.
  out += "\tcommands=()\n\toffered=()\n\tflags=()\n\tvalued=()\n\trequired=()\n\tcompleters=()\n";
  out += "\tcase \"$1\" in\n";
  Describe(root, out);
  out += "\tesac\n}\n\n";
  // The walk covers the words before the cursor. Bash may split "--timeout=5" into three words, so
  // a lone "=" after a flag that takes a value is skipped together with the value. After the walk
  // the first case that fits wins: a flag's value, a flag name, required flags still missing, then
  // sub-commands.
  out += R"(__PROG_complete()
{
	local cur="${COMP_WORDS[COMP_CWORD]}" path="PROG" word flag i
	local -a commands offered flags valued required missing
	local -A completers
	COMPREPLY=()
	__PROG_describe "$path"
	for ((i = 1; i < COMP_CWORD; i++)); do
		word="${COMP_WORDS[i]}"
		case "$word" in
		=|-*=*) ;;
		-*)
			if __PROG_contains "$word" "${valued[@]}" && ((i + 1 < COMP_CWORD)); then
				((i++))
				if [[ "${COMP_WORDS[i]}" == "=" ]] && ((i + 1 < COMP_CWORD)); then
					((i++))
				fi
			fi
			;;
		*)
			if __PROG_contains "$word" "${commands[@]}"; then
				path="$path $word"
				__PROG_describe "$path"
			fi
			;;
		esac
	done
	flag=""
	if ((COMP_CWORD >= 1)); then
		flag="${COMP_WORDS[COMP_CWORD-1]}"
	fi
	if [[ "$flag" == "=" ]] && ((COMP_CWORD >= 2)); then
		flag="${COMP_WORDS[COMP_CWORD-2]}"
	elif [[ "$cur" == -*=* ]]; then
		flag="${cur%%=*}"
		cur="${cur#*=}"
	fi
	if __PROG_contains "$flag" "${valued[@]}"; then
		if [[ -n "${completers[$flag]}" ]]; then
			${completers[$flag]}
		fi
		return 0
	fi
	if [[ "$cur" == -* ]]; then
		COMPREPLY=( $(compgen -W "${flags[*]}" -- "$cur") )
		return 0
	fi
	missing=()
	for flag in "${required[@]}"; do
		if ! __PROG_contains "${flag%%:*}" "${COMP_WORDS[@]:1:COMP_CWORD-1}" &&
			! __PROG_contains "${flag#*:}" "${COMP_WORDS[@]:1:COMP_CWORD-1}"; then
			missing+=("${flag%%:*}")
		fi
	done
	if ((${#missing[@]} > 0)); then
		COMPREPLY=( $(compgen -W "${missing[*]}" -- "$cur") )
		return 0
	fi
	COMPREPLY=( $(compgen -W "${offered[*]}" -- "$cur") )
}

complete -o default -F __PROG_complete PROG
)";
  // PROG in the template is the program name; the described part above it holds none.
  std::string script = out.substr(0, out.find("__PROG_complete()"));
  std::string tail = out.substr(script.size());
  // Each pass searches from the start again, so the loop ends only if the program name does not
  // itself contain PROG.
  for (size_t p; (p = tail.find("PROG")) != std::string::npos;) tail.replace(p, 4, n);
  return script + tail;
}

}  // namespace korvel::commandline::cli
