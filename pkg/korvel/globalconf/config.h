// Config: the runtime form of the cluster-wide configuration, one field per parameter in
// parameter order, starting at the defaults. Apply turns the administrator's NAME=VALUE
// settings into values; ToString, ToJSON and ToXML are the tool's three displays. The
// private generation is the item generation of the stored record the values came from
// (0 for defaults): the tool's write guard; it takes no part in Apply or the displays.
// Plain value; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/korvel/globalconf/param.h"
#include "pkg/korvel/globalconf/value.h"

namespace korvel::proto {
struct GlobalConfig;
}  // namespace korvel::proto

namespace korvel::globalconf {

// The problem-report server address built into the programs; every default uses it.
std::string_view DefaultProblemReportServerURL();

class Config {
 public:
  uint64_t LockoutThreshold = 3;
  uint64_t SoftLockoutPeriod = 60;
  uint64_t WatchdogTimeout = 10;
  uint64_t ResourceSyncPeriod = 86400;
  std::string ProblemReportServerURL = std::string(DefaultProblemReportServerURL());
  bool CollectProblemReportOnNodeCrash = true;
  uint64_t ProblemReportLocalStoreSizeLimit = 2048;
  uint64_t NodeCrashPerHourThreshold = 3;
  uint64_t RebootThreshold = 2;

  uint64_t Generation() const { return generation_; }

  // Applies the settings (parameter name -> value text) in map order; the first invalid
  // entry ends the call with its error, leaving the entries before it applied.
  base::Error Apply(const std::map<std::string, std::string>& settings);

  // One NAME=value line per parameter in display order, without a final newline.
  base::Result<std::string> ToString() const;
  // A tab-indented JSON object with every parameter, without a final newline.
  base::Result<std::string> ToJSON() const;
  // A tab-indented <Config> element with one child per parameter, without a declaration
  // or a final newline.
  base::Result<std::string> ToXML() const;

  // The value of one parameter; empty for a number outside 0 to 8.
  globalconf::Value Get(Param p) const;

  friend bool operator==(const Config&, const Config&) = default;

 private:
  friend Config convertStoredToRuntime(const proto::GlobalConfig& stored, uint64_t generation);

  uint64_t generation_ = 0;
};

}  // namespace korvel::globalconf
