#include "tests/e2e/roads.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/base/time.h"

namespace korvel::e2e {
namespace {

std::string Show(const Run& r) {
  return fmt::format("exit {}\nstdout: {}\nstderr: {}", r.code, r.out, r.err);
}

}  // namespace

std::string EnvOf(const nlohmann::json& rec, const char* name) {
  auto env = rec.find("env");
  if (env == rec.end() || !env->is_object()) return "";
  auto v = env->find(name);
  return v != env->end() && v->is_string() ? v->get<std::string>() : "";
}

double LogTime(const nlohmann::json& line) {
  auto tm = line.find("time");
  if (tm == line.end() || !tm->is_string()) return 0;
  auto t = base::Time::ParseRFC3339(tm->get<std::string>());
  return t ? static_cast<double>(t->UnixNanos()) / 1e9 : 0;
}

std::unique_ptr<Cluster> StartForRoads(ClusterOptions o,
                                       const std::vector<std::string>& settings) {
  o.grace_s = 1;
  o.env.emplace_back("KORVEL_CLUSTER_HEARTBEAT_TTL", std::to_string(kHeartbeatTtlS));
  auto c = Cluster::Start(std::move(o));
  if (c) {
    std::vector<std::string> all = {fmt::format("WATCHDOG_TIMEOUT={}", kWatchdogS),
                                    fmt::format("SOFT_LOCKOUT_PERIOD={}", kSoftLockoutS),
                                    kNoResourceReport};
    all.insert(all.end(), settings.begin(), settings.end());
    Roads(*c).SetConfig(all);
  }
  return c;
}

void Roads::SetConfig(const std::vector<std::string>& assignments) {
  std::vector<std::string> args = {"set-config"};
  args.insert(args.end(), assignments.begin(), assignments.end());
  Run r = c_.Korvel(1, args);
  ASSERT_EQ(r.code, 0) << Show(r);
}

std::vector<std::pair<std::string, std::string>> Roads::Store(int via) {
  std::vector<std::pair<std::string, std::string>> items;
  Run r = c_.Korvel(via, {"kvtool", "get", "--decode", "--json", "--prefix", "/ha/"});
  if (r.code != 0) return items;
  for (auto& j : JsonLines(r.out)) {
    if (!j.contains("key") || !j["key"].is_string()) continue;
    std::string value = j.contains("value") && j["value"].is_string() ? j["value"].get<std::string>()
                                                                      : "";
    items.emplace_back(j["key"].get<std::string>(), value);
  }
  return items;
}

std::optional<Placement> Roads::State(int via) {
  Run r = c_.Korvel(via, {"kvtool", "get", "--decode", "--values-only", "/ha/korvel/master/state"});
  if (r.code != 0 || r.out.empty()) return std::nullopt;
  std::string err;
  return ParsePlacement(r.out, &err);
}

std::vector<nlohmann::json> Roads::AllHooks() {
  std::vector<nlohmann::json> all;
  for (int i = 1; i <= c_.size(); i++) {
    auto h = c_.Hooks(i);
    all.insert(all.end(), h.begin(), h.end());
  }
  return all;
}

std::vector<nlohmann::json> Roads::AllLogs() {
  std::vector<nlohmann::json> all;
  for (int i = 1; i <= c_.size(); i++) {
    auto l = c_.Log(i);
    all.insert(all.end(), l.begin(), l.end());
  }
  return all;
}

std::vector<nlohmann::json> Roads::HooksNamed(const std::string& hook, const char* var,
                                              const std::string& value) {
  std::vector<nlohmann::json> out;
  for (auto& r : AllHooks()) {
    if (!r.contains("hook") || r["hook"] != hook) continue;
    if (var && EnvOf(r, var) != value) continue;
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.value("t", 0.0) < b.value("t", 0.0);
  });
  return out;
}

std::set<std::string> Roads::AddResources(int i, const std::string& prefix, int n) {
  std::set<std::string> names;
  for (int k = 0; k < n; k++) {
    std::string name = fmt::format("nfs-{}{}", prefix, k);
    Run r = c_.Korvel(i, {"add", name, "--path", "/mnt/belvarin/vols/nfs/" + name, "--prio",
                          std::to_string(10 + k)});
    EXPECT_EQ(r.code, 0) << name << ": " << Show(r);
    names.insert(name);
  }
  const std::string id = NodeId(i);
  c_.WaitFor(fmt::format("{} resources on node {}", n, i), 60s, [&] {
    auto p = State(i);
    if (!p) return false;
    for (const auto& name : names) {
      auto it = p->on_nodes.find(name);
      if (it == p->on_nodes.end() || it->second != std::vector<std::string>{id}) return false;
    }
    return true;
  });
  return names;
}

std::optional<Placement> Roads::WaitSettled(std::chrono::milliseconds deadline,
                                            const std::function<bool(const Placement&)>& pred) {
  std::optional<Placement> last;
  int via = std::max(Leader(), 1);
  c_.WaitFor("the cluster to settle", deadline, [&] {
    auto p = State(via);
    if (!p) {
      via = via % c_.size() + 1;
      return false;
    }
    last = p;
    if (!p->in_transition.empty() || p->lockout != "none") return false;
    for (const auto& [_, st] : p->node_status) {
      if (st == "pending") return false;
    }
    return !pred || pred(*p);
  });
  return last;
}

std::map<int, std::string> Roads::NodeIds() {
  std::map<int, std::string> ids;
  for (int i = 1; i <= c_.size(); i++) ids[i] = NodeId(i);
  return ids;
}

int Roads::Leader() {
  // The stand-in's leading server names its node; -1 while there is none.
  auto s = c_.Status();
  if (!s.is_object() || !s.contains("leader") || !s["leader"].is_number_integer()) return -1;
  int leader = s["leader"].get<int>();
  return leader >= 1 && leader <= c_.size() ? leader : -1;
}

namespace {

void Check(const Run& r, const std::string& what) {
  EXPECT_EQ(r.code, 0) << what << ": " << Show(r);
}

}  // namespace

void Roads::Kill(int i) {
  Check(c_.Node(i, {"kill"}), "kill");
  Check(c_.Node(i, {"heartbeat", "stop"}), "heartbeat stop");
}

void Roads::Revive(int i) {
  Check(c_.Node(i, {"heartbeat", "keep"}), "heartbeat keep");
  Check(c_.Node(i, {"start"}), "start");
}

void Roads::Pause(int i) {
  Check(c_.Node(i, {"pause"}), "pause");
  Check(c_.Node(i, {"heartbeat", "stop"}), "heartbeat stop");
}

void Roads::Continue(int i) {
  Check(c_.Node(i, {"heartbeat", "keep"}), "heartbeat keep");
  Check(c_.Node(i, {"resume"}), "resume");
}

void Roads::CutStore(int i) { Check(c_.Node(i, {"cut"}), "cut"); }
void Roads::RestoreStore(int i) { Check(c_.Node(i, {"heal"}), "heal"); }

void Roads::MoveLeader(int to) {
  Check(c_.Ctl({"set-leader", std::to_string(to)}), "set-leader");
}

bool Roads::AllReady() {
  auto s = c_.Status();
  if (!s.is_object() || !s.contains("nodes") || !s["nodes"].is_array()) return false;
  for (const auto& n : s["nodes"]) {
    if (n.value("daemon", "") != "running" || !n.value("ready", false)) return false;
  }
  return s["nodes"].size() == static_cast<size_t>(c_.size());
}

void Roads::ExpectAudit(const std::set<std::string>& before, int via, bool settled) {
  AuditInput in;
  in.store = Store(via);
  in.hooks = AllHooks();
  in.before = before;
  in.lockouts = LockoutPeriodsFromLogs(AllLogs());
  in.node_ids = NodeIds();
  in.settled = settled;
  for (const auto& f : Audit(in)) ADD_FAILURE() << "audit: " << f;
}

}  // namespace korvel::e2e
