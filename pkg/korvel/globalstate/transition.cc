/*
 * Keeps the nested maps of target, source and name in step. Add creates the outer levels on demand
 * and Delete prunes levels that run empty, while the queries walk the levels without creating
 * entries.
 */
#include "pkg/korvel/globalstate/transition.h"

namespace korvel::globalstate {

void Transition::Add(std::string_view source, std::string_view target, ResourceMap resources) {
  auto t = find(target);
  if (t == end()) t = emplace(std::string(target), TransitionSources()).first;
  t->second.insert_or_assign(std::string(source), std::move(resources));
}

void Transition::Delete(std::string_view name, std::string_view source, std::string_view target) {
  auto t = find(target);
  if (t == end()) return;
  auto s = t->second.find(source);
  if (s == t->second.end()) return;
  // The innermost map has the plain comparator, so it needs a std::string key where the outer two
  // take a view.
  if (auto r = s->second.find(std::string(name)); r != s->second.end()) s->second.erase(r);
  // Tested even when the name was not found, so an empty map filed by Add goes too.
  if (s->second.empty()) t->second.erase(s);
  // Comes last, since dropping the source may be what empties the target.
  if (t->second.empty()) erase(t);
}

std::optional<Resource> Transition::GetResource(std::string_view name, std::string_view source,
                                                std::string_view target) const {
  auto t = find(target);
  if (t == end()) return std::nullopt;
  auto s = t->second.find(source);
  if (s == t->second.end()) return std::nullopt;
  auto r = s->second.find(std::string(name));
  if (r == s->second.end()) return std::nullopt;
  return r->second;
}

bool Transition::ResourceExists(std::string_view name) const {
  const std::string key(name);
  for (const auto& [target, sources] : *this) {
    for (const auto& [source, resources] : sources) {
      if (resources.contains(key)) return true;
    }
  }
  return false;
}

bool Transition::Complete(std::string_view source) const {
  for (const auto& [target, sources] : *this) {
    auto s = sources.find(source);
    if (s != sources.end() && !s->second.empty()) return false;
  }
  return true;
}

Transition NewTransition() { return Transition(); }

}  // namespace korvel::globalstate
