/*
 * Compares two configurations through Config::Get and renders the resulting map in Param order.
 */
#include "pkg/korvel/globalconf/event.h"

namespace korvel::globalconf {

std::string String(const Event& e) {
  std::string out = "[";
  for (const auto& [p, v] : e) {
    // out already holds the opening bracket, so a size of 1 means no entry has been written yet.
    if (out.size() > 1) out += ' ';
    out += String(p);
    out += '=';
    out += v.Text();
  }
  out += ']';
  return out;
}

Event getDiff(const Config* old, const Config& now) {
  Event diff;
  for (Param p : kAllParams) {
    Value v = now.Get(p);
    if (old == nullptr || old->Get(p) != v) diff.emplace(p, std::move(v));
  }
  return diff;
}

}  // namespace korvel::globalconf
