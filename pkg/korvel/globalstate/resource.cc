#include "pkg/korvel/globalstate/resource.h"

namespace korvel::globalstate {

void Resource::SetBroken(std::string_view msg, base::Clock& clock) {
  if (!Broken) Broken.emplace();
  Broken->Msg = std::string(msg);
  // Records keep wall time in the writer's zone, as peers write it.
  Broken->Timestamp = clock.Now().StripMono().Local();
}

}  // namespace korvel::globalstate
