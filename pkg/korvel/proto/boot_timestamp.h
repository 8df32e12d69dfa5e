// BootTimestamp: when a node's daemon first saw itself running after an operating-system
// boot, and with which storage client id; the value of the node's key under
// "/ha/korvel/members/boot". Plain value.
#pragma once

#include <string>

#include "pkg/base/time.h"
#include "pkg/korvel/proto/capabilities.h"

namespace korvel::proto {

struct BootTimestamp {
  proto::Capabilities Capabilities;
  base::Time Time;
  std::string ClientId;  // the storage mount client id, decimal text

  bool operator==(const BootTimestamp&) const = default;
};

}  // namespace korvel::proto
