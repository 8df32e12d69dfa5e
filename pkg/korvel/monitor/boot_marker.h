// The runtime boot marker: an empty file under /var/run (emptied by every boot) saying that
// this operating-system boot has already been announced in the store. The idle loop writes
// it; the agent's reboot action reads it. Paths are injectable for tests.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace korvel::monitor {

class runtimeBootTimestamp {
 public:
  virtual ~runtimeBootTimestamp() = default;
  virtual base::Result<bool> Exists() = 0;
  virtual base::Error Update() = 0;
};

inline constexpr const char* kRuntimeDir = "/var/run/korvel";
inline constexpr const char* kRuntimeBootMarker = "/var/run/korvel/boot";

// The marker file in its directory.
class rbt : public runtimeBootTimestamp {
 public:
  explicit rbt(std::string dir = kRuntimeDir, std::string path = kRuntimeBootMarker)
      : dir_(std::move(dir)), path_(std::move(path)) {}
  base::Result<bool> Exists() override;
  // Makes the directory (0700) when missing and the empty marker when missing.
  base::Error Update() override;

 private:
  const std::string dir_;
  const std::string path_;
};

// "Does not exist" is false without error; any other failure to examine the path is the
// error.
base::Result<bool> pathExists(const std::string& path);

}  // namespace korvel::monitor
