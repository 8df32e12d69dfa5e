// Component logging: every component instance logs through an entry carrying `component`
// and `instance_id` (its address in lower-case hexadecimal); its "init" record names the
// component that started it (`parent`, `parent_id`), which travels in the context.
#pragma once

#include <string_view>

#include "pkg/base/context.h"
#include "pkg/logging/logger.h"

namespace korvel::logging {

Entry NewComponent(std::string_view name, const void* instance);
void ComponentInitMsg(const Entry& e, const base::Context& ctx);
Entry NewComponentWithInitMsg(std::string_view name, const void* instance,
                              const base::Context& ctx);
base::Context NewChildContext(const base::Context& ctx, const Entry& e);
Entry SetParent(const Entry& e, const base::Context& ctx);

}  // namespace korvel::logging
