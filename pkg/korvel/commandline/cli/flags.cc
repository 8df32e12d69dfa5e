/*
 * Collects the flag descriptions of one command in registration order. The typed methods reduce a
 * value flag to a type name, a default text and a Set callback that writes through the caller's
 * pointer, while a switch keeps the pointer itself. All of them end in Add, and the marks find the
 * flag again by its long name, so a flag has to be registered before it is marked. The targets
 * belong to the caller and must outlive every use of the flags.
 */
#include "pkg/korvel/commandline/cli/flags.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "pkg/base/text.h"

namespace korvel::commandline::cli {
namespace {

// The whole text must be a decimal number. from_chars accepts no leading space or plus sign, and
// the end check refuses what follows the digits, so "12s" is a syntax error; so is a minus sign
// when T is unsigned.
template <typename T>
std::function<base::Error(const std::string&)> Number(T* v) {
  return [v](const std::string& s) -> base::Error {
    T n{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Overflow has its own message: 4294967296 for a uint32_t is out of range, not bad syntax.
    if (ec == std::errc::result_out_of_range) return base::New("value out of range");
    if (ec != std::errc() || end != s.data() + s.size()) return base::New("invalid syntax");
    *v = n;
    return nullptr;
  };
}

// Zero gives an empty text, which means that help shows no default; 30 gives "30".
template <typename T>
std::string DefaultNumber(T v) {
  return v == 0 ? std::string() : std::to_string(v);
}

template <typename T>
constexpr const char* TypeName() {
  if constexpr (std::is_same_v<T, unsigned>) return "uint";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  return "int";
}

}  // namespace

std::string Flag::Names() const {
  std::string out;
  if (Short) out = std::string("-") + Short + ", ";
  return out + "--" + Long;
}

Flag& FlagSet::Add(Flag f) {
  if (Lookup(f.Long)) {
    std::fprintf(stderr, "flag redefined: %s\n", f.Long.c_str());
    std::abort();
  }
  flags_.push_back(std::move(f));
  return flags_.back();
}

Flag& FlagSet::Must(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) {
    // A string_view need not end in a null byte, so its length is passed along with the pointer.
    std::fprintf(stderr, "no such flag -%.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *f;
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f.Long == name) return &f;
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  // The cast adds no write access: the other overload only reads, and the result is const again.
  return const_cast<FlagSet*>(this)->Lookup(name);
}

void FlagSet::Bool(bool* v, std::string name, char shorthand, std::string help) {
  Flag f{.Long = std::move(name), .Short = shorthand, .Help = std::move(help)};
  f.DefaultText = *v ? "true" : "";
  // Set stays empty for a switch, and calling an empty std::function throws, so check IsSwitch
  // before using Set.
  f.Switch = v;
  Add(std::move(f));
}

void FlagSet::String(std::string* v, std::string name, char shorthand, std::string help) {
  // The default text is taken from *v at this moment, here and in the number flags, so the target
  // must hold its default before it is registered.
  Value(
      "string", v->empty() ? "" : base::Quote(*v),
      [v](const std::string& s) -> base::Error {
        *v = s;
        return nullptr;
      },
      std::move(name), shorthand, std::move(help));
}

void FlagSet::Uint(unsigned* v, std::string name, char shorthand, std::string help) {
  Value(TypeName<unsigned>(), DefaultNumber(*v), Number(v), std::move(name), shorthand,
        std::move(help));
}
void FlagSet::Uint32(uint32_t* v, std::string name, char shorthand, std::string help) {
  Value(TypeName<uint32_t>(), DefaultNumber(*v), Number(v), std::move(name), shorthand,
        std::move(help));
}
void FlagSet::Uint64(uint64_t* v, std::string name, char shorthand, std::string help) {
  Value(TypeName<uint64_t>(), DefaultNumber(*v), Number(v), std::move(name), shorthand,
        std::move(help));
}
void FlagSet::Int32(int32_t* v, std::string name, char shorthand, std::string help) {
  Value(TypeName<int32_t>(), DefaultNumber(*v), Number(v), std::move(name), shorthand,
        std::move(help));
}
void FlagSet::Int64(int64_t* v, std::string name, char shorthand, std::string help) {
  Value(TypeName<int64_t>(), DefaultNumber(*v), Number(v), std::move(name), shorthand,
        std::move(help));
}

void FlagSet::StringList(std::vector<std::string>* v, std::string name, char shorthand,
                         std::string help) {
  Flag f{.Long = std::move(name), .Short = shorthand, .Help = std::move(help)};
  f.Type = "strings";
  f.List = true;
  // Set takes a single item and appends it, so items already in *v stay in front.
  f.Set = [v](const std::string& s) -> base::Error {
    v->push_back(s);
    return nullptr;
  };
  Add(std::move(f));
}

void FlagSet::Value(std::string type, std::string default_text,
                    std::function<base::Error(const std::string&)> parse, std::string name,
                    char shorthand, std::string help) {
  Flag f{.Long = std::move(name), .Short = shorthand, .Help = std::move(help)};
  f.Type = std::move(type);
  f.DefaultText = std::move(default_text);
  f.Set = std::move(parse);
  Add(std::move(f));
}

void FlagSet::MarkHidden(std::string_view name) { Must(name).Hidden = true; }
void FlagSet::MarkRequired(std::string_view name) { Must(name).Required = true; }
void FlagSet::MarkCompletionRequired(std::string_view name) {
  Must(name).CompletionRequired = true;
}
void FlagSet::SetCompletionFunc(std::string_view name, std::string func) {
  Must(name).CompletionFunc = std::move(func);
}

}  // namespace korvel::commandline::cli
