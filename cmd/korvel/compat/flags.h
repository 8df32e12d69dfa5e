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

}  // namespace korvel::compat
