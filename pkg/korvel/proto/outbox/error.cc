/*
 * Wraps a code and its text in a base::Error value.
 */
#include "pkg/korvel/proto/outbox/error.h"

namespace korvel::outbox {

base::Error NewError(ErrorCode code, std::string text) {
  return base::Error::Make<Error>(std::move(text), code);
}

}  // namespace korvel::outbox
