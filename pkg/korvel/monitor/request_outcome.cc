/*
 * Wraps a key-value item in an error value, so that it can be returned as an outcome.
 */
#include "pkg/korvel/monitor/request_outcome.h"

namespace korvel::monitor {

base::Error newInitRequest(keyvalue::KeyValue kv) {
  return base::Error::Make<InitRequest>(std::move(kv));
}

base::Error newResponse(keyvalue::KeyValue kv) {
  return base::Error::Make<response>(std::move(kv));
}

}  // namespace korvel::monitor
