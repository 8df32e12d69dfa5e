/*
 * Formats and loads host ids, and checks at compile time that ClusterId has the library's cluster
 * id size.
 */
#include "marlox-core/qel_io/types/types.h"

#include <fmt/format.h>

#include "sim/qel.h"

namespace korvel::qel_io::types {

static_assert(sizeof(ClusterId) == sizeof(QEL_CLUSTER_ID_T));

std::string NodeId::String() const { return fmt::format("{:016x}", id); }

bool NodeId::LoadHostIdFrom(const char* path) { return qel_load_host_id(&id, path) == 0; }

}  // namespace korvel::qel_io::types
