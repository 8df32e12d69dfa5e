// The member tables of the stored records. Each record type has one Schema specialisation:
// its name (for error texts) and a tuple listing, in field order, every member as
// {JSON key, pointer to member, omission rule}, or Embed<Base> for a base record whose members
// stand at this record's level. The one table drives both encoding and decoding.
#pragma once

#include <string_view>
#include <tuple>

namespace korvel::kvclient {

enum class Omit {
  kAlways,  // written even when empty (an empty list, map or absent record as null)
  kEmpty,   // left out when empty: "", 0, false, absent, or a list or map without entries
};

template <typename R, typename M>
struct Member {
  std::string_view key;
  M R::*ptr;
  Omit omit;
};

// The members of the base record B, written and read at the level of the derived record.
template <typename B>
struct Embed {};

// Specialise with: static constexpr std::string_view kName; static constexpr auto kMembers.
template <typename T>
struct Schema;

template <typename T>
concept Record = requires {
  Schema<T>::kName;
  Schema<T>::kMembers;
};

}  // namespace korvel::kvclient
