// The flags of the tool's commands beyond the shared groups of cliflags, each command's set
// as one record with Install and, where the command checks something, Validate.
#pragma once

#include <string>
#include <vector>

#include "pkg/korvel/commandline/cliflags/cliflags.h"

namespace korvel::compat {

using namespace commandline;

struct joinFlags {
  cliflags::RequestFlags Request;
  bool IgnoreResources = false;
  void Install(cli::FlagSet& fs);
  base::Error Validate() const { return Request.Validate(); }
};

struct suspendFlags {
  cliflags::RequestFlags Request;
  cliflags::NodeAddressFlags Address;
  std::vector<std::string> Token;
  std::vector<std::string> Description;
  void Install(cli::FlagSet& fs);
  base::Error Validate() const { return Request.Validate(); }
};

struct resumeNodeFlags {
  cliflags::RequestFlags Request;
  cliflags::NodeAddressFlags Address;
  bool All = false;
  std::vector<std::string> Token;
  bool Check = false;
  void Install(cli::FlagSet& fs);
  base::Error Validate() const { return Request.Validate(); }
};

struct cleanupBrokenFlags {
  cliflags::RequestFlags Request;
  bool WithoutRelocation = false;
  bool Force = false;
  void Install(cli::FlagSet& fs);
  base::Error Validate() const { return Request.Validate(); }
};

// The output switches of the key-value tool.
struct kvOutputFlags {
  bool JSON = false;
  bool Decode = false;
  bool Hex = false;
  bool IgnoreErrors = false;
  bool ValuesOnly = false;
  void Install(cli::FlagSet& fs);
};

struct kvGetFlags {
  kvOutputFlags Output;
  cliflags::KvstoreFlags Kvstore;
  bool All = false;
  std::string Prefix;
  void Install(cli::FlagSet& fs);
  base::Error Validate() const { return Kvstore.Validate(); }
};

// watch: the get flags and --oneshot.
struct kvWatchFlags : kvGetFlags {
  bool Oneshot = false;
  void Install(cli::FlagSet& fs);
};

struct kvPutFlags {
  cliflags::KvstoreFlags Kvstore;
  uint64_t Generation = 0;
  bool Encode = false;
  void Install(cli::FlagSet& fs);
  base::Error Validate() const { return Kvstore.Validate(); }
};

struct kvDeleteFlags {
  std::string Prefix;
  bool DryRun = false;
  kvOutputFlags Output;
  cliflags::KvstoreFlags Kvstore;
  void Install(cli::FlagSet& fs);
  base::Error Validate() const { return Kvstore.Validate(); }
};

}  // namespace korvel::compat
