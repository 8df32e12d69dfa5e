#include "tests/e2e/audit.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "pkg/base/time.h"

namespace korvel::e2e {
namespace {

constexpr std::string_view kStateKey = "/ha/korvel/master/state";

// Crash broadcasts reach the other nodes a little after the crashed node may already run its
// reboot (a paused node resumes at any time): a reboot this close before a crash's first
// record still belongs to it. Crashes of one node are always further apart (TTL + grace).
constexpr double kCrashSlackS = 5.0;

std::string Text(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Env(const nlohmann::json& rec, const char* name) {
  auto env = rec.find("env");
  if (env == rec.end() || !env->is_object()) return "";
  auto v = env->find(name);
  return v != env->end() && v->is_string() ? v->get<std::string>() : "";
}

std::string Hook(const nlohmann::json& rec) {
  auto h = rec.find("hook");
  return h != rec.end() && h->is_string() ? h->get<std::string>() : "";
}

double T(const nlohmann::json& rec) {
  auto t = rec.find("t");
  return t != rec.end() && t->is_number() ? t->get<double>() : 0;
}

std::string NodeId(const AuditInput& in, const nlohmann::json& rec) {
  auto n = rec.find("node");
  if (n == rec.end() || !n->is_number_integer()) return "?";
  int i = n->get<int>();
  auto it = in.node_ids.find(i);
  return it != in.node_ids.end() ? it->second : fmt::format("#{}", i);
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

void CheckPlacement(const AuditInput& in, std::vector<std::string>& fails) {
  std::string value = StateValue(in.store);
  if (value.empty()) {
    fails.push_back(fmt::format("no cluster state under {}", kStateKey));
    return;
  }
  std::string err;
  auto p = ParsePlacement(value, &err);
  if (!p) {
    fails.push_back(fmt::format("cluster state does not decode: {}", err));
    return;
  }
  std::set<std::string> after = p->broken;
  for (const auto& [name, nodes] : p->on_nodes) {
    after.insert(name);
    if (nodes.size() > 1) {
      fails.push_back(fmt::format("resource {} is on the lists of nodes {}", name, Join(nodes)));
    }
    if (p->broken.count(name)) {
      fails.push_back(
          fmt::format("resource {} is on node {}'s list and in the broken set", name, nodes[0]));
    }
  }
  for (const auto& [name, moves] : p->in_transition) {
    after.insert(name);
    if (in.settled) {
      fails.push_back(fmt::format("resource {} is still in transition {}", name, Join(moves)));
    }
  }
  if (in.settled) {
    for (const auto& [id, status] : p->node_status) {
      if (status == "pending") fails.push_back(fmt::format("node {} is still pending", id));
    }
  }
  for (const auto& name : in.before) {
    if (!after.count(name)) {
      fails.push_back(fmt::format("resource {} was lost: on no list, not broken", name));
    }
  }
  for (const auto& name : after) {
    if (!in.before.count(name)) {
      fails.push_back(fmt::format("resource {} appeared: it was not registered before", name));
    }
  }
}

bool Locked(const AuditInput& in, double t) {
  for (const auto& p : in.lockouts) {
    if (t >= p.from && (!p.to || t < *p.to)) return true;
  }
  return false;
}

void CheckHooks(const AuditInput& in, std::vector<std::string>& fails) {
  std::vector<const nlohmann::json*> recs;
  for (const auto& r : in.hooks) {
    if (r.is_object()) recs.push_back(&r);
  }
  std::stable_sort(recs.begin(), recs.end(),
                   [](const auto* a, const auto* b) { return T(*a) < T(*b); });

  // Crash instances: one per (node, client id) of the cluster-wide crash broadcast.
  std::map<std::string, std::vector<std::pair<double, std::string>>> crashes;  // node → (t, cid)
  std::set<std::pair<std::string, std::string>> seen_crash;
  // Resource (name, node) → the last relocate there not yet followed by the resource leaving.
  std::map<std::pair<std::string, std::string>, const nlohmann::json*> started;
  // Agent-side unregister (resource, src, dst) → the record while no relocate followed it.
  std::map<std::tuple<std::string, std::string, std::string>, const nlohmann::json*> released;

  for (const auto* r : recs) {
    const std::string hook = Hook(*r);
    if (hook == "cluster-wide/notify" && Env(*r, "EVENT") == "NODE_CRASH") {
      auto key = std::make_pair(Env(*r, "SRC_NODE_ID"), Env(*r, "CLIENT_ID"));
      if (seen_crash.insert(key).second) crashes[key.first].emplace_back(T(*r), key.second);
    } else if (hook == "unregister") {
      const std::string res = Env(*r, "RESOURCE"), src = Env(*r, "SRC_NODE"),
                        dst = Env(*r, "DST_NODE"), event = Env(*r, "EVENT");
      if (event == "NODE_CRASHED" && Locked(in, T(*r))) {
        fails.push_back(fmt::format("resource {} moved while the cluster was locked out: {}", res,
                                    Text(*r)));
      }
      // Leaving a node (or the broken set for it) allows a new start there.
      started.erase({res, src});
      if (src == "broken") started.erase({res, dst});
      // The master repeats its own unregister runs by design when its loop is rebuilt before
      // the evacuation's write; an agent answers each unregister request once.
      if (event == "RES_RELOC") {
        auto [it, fresh] = released.try_emplace({res, src, dst}, r);
        if (!fresh) {
          fails.push_back(fmt::format("unregister ran twice for one transition of {}: {} and {}",
                                      res, Text(*it->second), Text(*r)));
        }
      }
    } else if (hook == "relocate") {
      const std::string res = Env(*r, "RESOURCE"), node = NodeId(in, *r);
      auto [it, fresh] = started.try_emplace({res, node}, r);
      if (!fresh) {
        fails.push_back(fmt::format("relocate ran twice for one transition of {} to {}: {} and {}",
                                    res, node, Text(*it->second), Text(*r)));
      }
      std::erase_if(released, [&](const auto& e) { return std::get<0>(e.first) == res; });
    }
  }

  // At most one reboot per crash: each reboot belongs to the node's latest crash before it.
  std::map<std::pair<std::string, std::string>, const nlohmann::json*> rebooted;
  for (const auto* r : recs) {
    if (Hook(*r) != "reboot") continue;
    const std::string node = NodeId(in, *r);
    const auto& list = crashes[node];
    const std::pair<double, std::string>* owner = nullptr;
    for (const auto& c : list) {
      if (c.first <= T(*r) + kCrashSlackS) owner = &c;
    }
    if (!owner) {
      fails.push_back(fmt::format("reboot of node {} without a crash: {}", node, Text(*r)));
      continue;
    }
    auto [it, fresh] = rebooted.try_emplace({node, owner->second}, r);
    if (!fresh) {
      fails.push_back(fmt::format("second reboot of node {} for its crash as client {}: {} and {}",
                                  node, owner->second, Text(*it->second), Text(*r)));
    }
  }
}

}  // namespace

std::string StateValue(const std::vector<std::pair<std::string, std::string>>& store) {
  for (const auto& [k, v] : store) {
    if (k == kStateKey) return v;
  }
  return "";
}

std::optional<Placement> ParsePlacement(const std::string& state_json, std::string* err) {
  auto j = nlohmann::json::parse(state_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *err = "not a JSON object";
    return std::nullopt;
  }
  Placement p;
  p.lockout = "none";
  if (auto l = j.find("lockout"); l != j.end() && l->is_object()) {
    if (auto t = l->find("type"); t != l->end() && t->is_string() && !t->get<std::string>().empty())
      p.lockout = t->get<std::string>();
  }
  if (auto nodes = j.find("nodes"); nodes != j.end() && nodes->is_object()) {
    for (const auto& [id, node] : nodes->items()) {
      if (!node.is_object()) continue;
      auto st = node.find("status");
      p.node_status[id] = st != node.end() && st->is_string() ? st->get<std::string>() : "ok";
      if (auto res = node.find("resources"); res != node.end() && res->is_object()) {
        for (const auto& [name, _] : res->items()) p.on_nodes[name].push_back(id);
      }
    }
  }
  if (auto b = j.find("broken"); b != j.end() && b->is_object()) {
    for (const auto& [name, _] : b->items()) p.broken.insert(name);
  }
  if (auto tr = j.find("transition"); tr != j.end() && tr->is_object()) {
    for (const auto& [dst, sources] : tr->items()) {
      if (!sources.is_object()) continue;
      for (const auto& [src, res] : sources.items()) {
        if (!res.is_object()) continue;
        for (const auto& [name, _] : res.items()) {
          p.in_transition[name].push_back(fmt::format("{}>{}", src, dst));
        }
      }
    }
  }
  return p;
}

std::vector<LockoutPeriod> LockoutPeriodsFromLogs(const std::vector<nlohmann::json>& lines) {
  std::vector<std::pair<double, std::string>> changes;
  for (const auto& l : lines) {
    if (!l.is_object()) continue;
    auto st = l.find("lockout_status");
    auto tm = l.find("time");
    if (st == l.end() || !st->is_string() || tm == l.end() || !tm->is_string()) continue;
    auto t = base::Time::ParseRFC3339(tm->get<std::string>());
    if (!t) continue;
    changes.emplace_back(static_cast<double>(t->UnixNanos()) / 1e9, st->get<std::string>());
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LockoutPeriod> out;
  for (const auto& [t, status] : changes) {
    bool open = !out.empty() && !out.back().to;
    if (status != "none" && !open) out.push_back({t, std::nullopt});
    if (status == "none" && open) out.back().to = t;
  }
  return out;
}

std::vector<std::string> Audit(const AuditInput& in) {
  std::vector<std::string> fails;
  CheckPlacement(in, fails);
  CheckHooks(in, fails);
  return fails;
}

}  // namespace korvel::e2e
