/*
 * Marks a store failure as one that needs a new client.
 */
#include "pkg/keyvalue/error.h"

namespace korvel::keyvalue {

base::Error NewRestartError(base::Error orig) {
  return base::Error::Make<Error>(std::move(orig), true);
}

}  // namespace korvel::keyvalue
