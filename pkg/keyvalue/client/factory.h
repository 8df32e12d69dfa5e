// NewFromConfig: builds the key-value client that the backend settings select: the
// storage-cluster client for a belvarin_kv section, a new empty in-memory store for the
// Fake switch. An etcdv3 section is refused even beside a belvarin_kv one. Failures are
// plain errors and nothing is logged here. Callable from any thread.
#pragma once

#include <memory>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/keyvalue/interface.h"

namespace korvel::keyvalue::client {

// ctx is handed to the storage-cluster client, whose tasks live as long as it.
base::Result<std::shared_ptr<keyvalue::Interface>> NewFromConfig(const base::Context& ctx,
                                                                 const config::Backend& b);

}  // namespace korvel::keyvalue::client
