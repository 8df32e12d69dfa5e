// Protocol capabilities: the features that nodes of different builds negotiate. Every record
// in the store carries a capability list; a node announces what it supports, the cluster's
// list is the intersection over its nodes, and a writer uses a feature only when the
// cluster (or, for inbox messages, the target node) has it. Readers refuse records that list
// a capability outside SupportedCapabilities.
// Plain values; every operation is pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::proto {

using Capability = std::string;

inline constexpr std::string_view kCapBasic = "basic";     // the base protocol
inline constexpr std::string_view kCapGcRsp = "gc:rsp";    // resource_sync_period in the config
inline constexpr std::string_view kCapObNsag = "ob:nsag";  // guarded annotation patches
inline constexpr std::string_view kCapPr = "pr";           // problem reports
inline constexpr std::string_view kCapObNst = "ob:nst";    // suspend tokens
inline constexpr std::string_view kCapObRlg = "ob:rlg";    // resource-list versions
inline constexpr std::string_view kCapObAir = "ob:air";    // agent-initialisation handshake

// An ordered list of capabilities; duplicates are allowed and kept.
class Capabilities : public std::vector<Capability> {
 public:
  using std::vector<Capability>::vector;

  // The entries joined with "," (no spaces).
  std::string ToString() const;
  bool IsEmpty() const { return empty(); }
  // True when c equals one entry (exact, case-sensitive).
  bool Contain(std::string_view c) const;
  // True when every entry of other occurs in this list.
  bool Include(const Capabilities& other) const;
  // The entries of this list that occur in other, in this list's order (this list's
  // duplicates repeat).
  Capabilities Intersection(const Capabilities& other) const;
  // Same number of entries and every entry of other occurs in this list. Deliberately not
  // symmetric: {basic, pr}.Equal({basic, basic}) holds, the reverse does not.
  bool Equal(const Capabilities& other) const;
};

// Splits at every ","; empty items are dropped, order and duplicates stay, nothing is
// trimmed. An empty text gives an empty list.
Capabilities NewCapabilitiesFromString(std::string_view text);

// This build's capabilities in their fixed order, the order in which every writer lists them.
const Capabilities& SupportedCapabilities();
// The one-entry list "basic".
const Capabilities& BaseCapabilities();

}  // namespace korvel::proto
