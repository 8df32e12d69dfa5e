// sim::Cluster: a simulated storage cluster whose metadata servers keep one replicated
// key-value store, answering the type-576 messages of the metadata-server client.
//
// The store: one storage generation that starts at 1 and advances with every change of an
// item (each item of a multi-item write gets its own), item generations, create-only and
// generation guards, per-item flags, time-to-live on the cluster's clock with expiry told
// apart from deletion, paged ranged reads, long-poll watches answered from a bounded
// history of changes (Compact drops its old part; a watch below it gets 203).
//
// The model: servers {id, host id, "host:port", up}, at most one leader. Each up server's
// status key "_/cluster/<word>/mds/<id>" is kept alive with a time-to-live, so a killed
// server's key expires; "_/cluster/master" is written once per leadership change.
// Clients that follow the leader get 9 while there is none; a client pinned to a server
// that does not lead gets 40; killing a server completes its outstanding requests with 9.
//
// A cluster registers under its name at Create (qel_init_client_env finds it there) and
// leaves the registry when the last reference goes. Requests are answered on the
// cluster's own thread, so a held watch blocks no event loop; hooks run on that thread
// with no lock of the cluster held, and may call the store operations below.
// All public calls are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "sim/internal.h"

namespace korvel::sim {

// Operation codes and flags of the wire form.
inline constexpr uint32_t kMsgType = 576;
enum Op : uint32_t { kAnyOp = 0, kPut = 1, kGet = 2, kKeepAlive = 3, kRange = 4, kWatch = 5,
                     kDelete = 6 };
inline constexpr uint32_t kFlagContinue = 4, kFlagNoWait = 8, kReplyMore = 1;
inline constexpr uint32_t kItemExpired = 1, kItemDeleted = 4;
inline constexpr size_t kMsgHeader = 104, kItemHeader = 56;

struct Server {
  uint64_t id = 0;
  uint64_t host_id = 0;
  std::string addr;  // "host:port"
  bool up = true;
};

struct Options {
  std::string name;
  std::vector<Server> servers;
  uint64_t leader = 0;  // 0: none yet
  base::Clock* clock = nullptr;  // required; shared with the clients under test
  std::string word = "c1";       // the cluster word in the status keys
  base::Duration status_ttl = base::Duration(std::chrono::seconds(10));
  base::Duration election_delay = base::Duration(std::chrono::seconds(5));
  base::Duration watch_timeout = base::Duration(std::chrono::seconds(30));
  size_t history = 100000;  // changes kept for watches
  base::Duration heartbeat_ttl = base::Duration(std::chrono::seconds(10));  // sim-mds's
};

// A request answered with `code` (and no reply) instead of being served: every request
// whose op matches (kAnyOp: all), one of whose item keys starts with key_prefix and whose
// connection's peer matches `client`, for `count` requests (-1: for ever), after `delay`
// on the cluster's clock. Code 0 with a delay only delays serving. With_reply: the failure
// still carries a (header-only) reply. Drop: the request is swallowed, as a cut link
// would; it completes only when its client finishes (34). A spent rule is removed.
struct Fault {
  uint32_t code = 0;
  bool with_reply = false;
  uint32_t op = kAnyOp;
  std::string key_prefix;
  int count = 1;
  base::Duration delay{};
  bool drop = false;
  // The peer address: "host" (any port) or "host:port" ("[v6]:port"); empty: any client.
  std::string client;
};

// Whether a connection's peer "host:port" matches a rule's client (see Fault::client).
bool PeerMatches(std::string_view rule, std::string_view peer);

struct StoredItem {
  std::string value;
  uint64_t generation = 0;
  uint64_t ttl = 0;  // seconds
  uint32_t flags = 0;
};

class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  // Aborts when the name is taken or the clock is missing.
  static std::shared_ptr<Cluster> Create(Options opts);
  // The registered cluster of that name, or null.
  static std::shared_ptr<Cluster> Find(std::string_view name);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Store access without the wire (set-up and control). Put returns the new generation.
  uint64_t Put(std::string_view key, std::string_view value, uint64_t ttl_seconds = 0,
               uint32_t item_flags = 0);
  bool Delete(std::string_view key);
  // Restarts a live key's time-to-live without a new generation; false when it is absent.
  bool KeepAlive(std::string_view key);
  std::optional<StoredItem> Get(std::string_view key);
  uint64_t Generation();
  // Drops the history up to generation g: watches from below g get 203.
  void Compact(uint64_t g);

  // The model.
  void SetLeader(uint64_t id);
  void ClearLeader();    // a leaderless gap, until SetLeader
  void RewriteMaster();  // same leader, a new master record
  void Kill(uint64_t id);  // down; a dead leader is replaced after the election delay
  void Revive(uint64_t id);
  uint64_t Leader();  // 0: none

  // Hooks.
  void SetWireTap(std::function<void(const std::string& request)> tap);
  void SetReplyHook(std::function<void(std::string& reply)> hook);
  uint64_t AddFault(Fault f);  // the rule's id, for ClearFault
  bool ClearFault(uint64_t id);  // false when no active rule has it
  void ClearFaults();
  std::vector<std::pair<uint64_t, Fault>> Faults();  // the active rules, oldest first
  // Whether an active drop rule takes every request of that peer for ever: it is cut
  // from the store.
  bool CutOff(std::string_view peer);
  void CloseGate();  // completions are held until OpenGate
  void OpenGate();
  void BlockUntilGated(size_t n);  // at least n completions held at the gate
  void SetPageSize(size_t items);  // ranged reads answer at most this many (0: no limit)
  // Runs before each ranged read is served (continued: a page after the first).
  void SetBeforePage(std::function<void(std::string_view start, bool continued)> hook);
  // Connections report this state (nullopt: their own); applied in library context.
  void ForceConnState(std::optional<int> state);
  // The codes of the last completions the engine made, oldest first (at most 1000).
  std::vector<uint32_t> CompletionCodes();
  // Returns once every change and timer event queued before the call was handled.
  void Sync();
  void BlockUntilHeld(size_t n);       // at least n watches waiting for a change
  void BlockUntilRequests(uint64_t n);  // at least n requests received in all

  // The C layer's entry points.
  std::shared_ptr<Conn> Connect(qel_process* proc, qel_rpc* rpc);
  void SetPeer(const std::shared_ptr<Conn>& c, std::string peer);  // before its first submit
  void Submit(const std::shared_ptr<Conn>& c, qel_msg* msg);
  void Finish(const std::shared_ptr<Conn>& c);
  void Disconnect(const Conn* c);
  std::optional<int> ForcedState();

  struct State;

 private:
  explicit Cluster(Options opts);
  std::unique_ptr<State> s_;
};

}  // namespace korvel::sim
