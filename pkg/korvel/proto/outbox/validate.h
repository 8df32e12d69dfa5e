// Validate: the shape check of an outbox request on its own, before anything looks at the
// cluster state. It accepts a message whose capabilities are all known to this build, whose
// type is one of the outbox types and whose payload for that type is present and complete;
// the first failure is returned as a plain error (never coded). Payload members of other
// types are not looked at. Pure; callable from any thread.
#pragma once

#include "pkg/base/error.h"
#include "pkg/korvel/proto/outbox_message.h"

namespace korvel::outbox {

base::Error Validate(const proto::OutboxMessage& msg);

}  // namespace korvel::outbox
