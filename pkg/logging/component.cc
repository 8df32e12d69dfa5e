/*
 * Builds log entries that identify a component instance, and passes that identity to the
 * components it starts through a context value. NewChildContext stores the parent's name and id,
 * and SetParent later copies them into the child's entry.
 */
#include "pkg/logging/component.h"

#include <fmt/format.h>

#include <cstdint>

namespace korvel::logging {
namespace {

// Only the address serves as the context key, so the value 0 means nothing.
const int kParentKey = 0;

struct ParentValue {
  std::string parent;
  std::string parent_id;
};

std::string TextField(const Entry& e, std::string_view key) {
  const Value* v = e.Find(key);
  if (v == nullptr) return "";
  if (auto* s = std::get_if<std::string>(&v->get())) return *s;
  return "";
}

}  // namespace

Entry NewComponent(std::string_view name, const void* instance) {
  return Entry().WithFields(
      {{"component", std::string(name)},
       {"instance_id", fmt::format("{:x}", reinterpret_cast<uintptr_t>(instance))}});
}

Entry SetParent(const Entry& e, const base::Context& ctx) {
  const std::any* v = ctx.Value(&kParentKey);
  if (v == nullptr) return e;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, and the entry
  // is then returned unchanged.
  const auto* p = std::any_cast<ParentValue>(v);
  if (p == nullptr) return e;
  return e.WithFields({{"parent", p->parent}, {"parent_id", p->parent_id}});
}

void ComponentInitMsg(const Entry& e, const base::Context& ctx) { SetParent(e, ctx).Debug("init"); }

Entry NewComponentWithInitMsg(std::string_view name, const void* instance,
                              const base::Context& ctx) {
  Entry e = NewComponent(name, instance);
  ComponentInitMsg(e, ctx);
  return e;
}

base::Context NewChildContext(const base::Context& ctx, const Entry& e) {
  return base::WithValue(ctx, &kParentKey,
                         ParentValue{TextField(e, "component"), TextField(e, "instance_id")});
}

}  // namespace korvel::logging
