// The flag groups that the tool's commands share. Each group holds its flag values with their
// defaults; Install registers its flags (and those of the groups it contains) on a command's
// flag set, Validate checks the values a command's run step is about to use and fails with
// exit code 4. Plain values used by the main task.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/korvel/commandline/cli/flags.h"
#include "pkg/korvel/commandline/cliflags/ip.h"

namespace korvel::commandline::cliflags {

inline constexpr std::array<std::string_view, 3> kColorValues = {"auto", "never", "always"};

struct GlobalFlags {
  unsigned Verbose = 2;
  bool Quiet = false;
  void Install(cli::FlagSet& fs);
};

struct KvstoreFlags {
  std::string ClusterName;
  uint32_t Timeout = 30;  // seconds; 0: no limit
  void Install(cli::FlagSet& fs);
  base::Error Validate() const { return nullptr; }
};

struct RequestFlags {
  int32_t MasterTimeout = 30;  // seconds; 0: no limit; -1: do not wait
  KvstoreFlags Kvstore;
  void Install(cli::FlagSet& fs);
  base::Error Validate() const;
};

struct NodeAddressFlags {
  std::string NodeId;
  std::optional<IP> NodeIP;
  void Install(cli::FlagSet& fs);
};

struct NodeRequestFlags {
  RequestFlags Request;
  NodeAddressFlags Address;
  void Install(cli::FlagSet& fs);
  base::Error Validate() const;
};

struct OutputFlags {
  bool XML = false;
  bool JSON = false;
  void Install(cli::FlagSet& fs);
  // Both formats at once are refused.
  base::Error Validate() const;
};

struct ResourceFlags {
  std::string Path;
  int64_t Priority = 0;
  RequestFlags Request;
  void Install(cli::FlagSet& fs);
};

struct ColorFlags {
  std::string When = "auto";
  void Install(cli::FlagSet& fs);
  base::Error Validate() const;
};

// The both-node-flags message, which the commands with their own node checks share.
base::Error CheckSingleNodeFlag(const NodeAddressFlags& f);

}  // namespace korvel::commandline::cliflags
