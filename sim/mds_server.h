// sim::MdsServer: the stand-in's engine behind TCP, one listener per metadata server, and
// a control socket. Each accepted connection greets with this start's instance, gets its
// own in-process client of the engine (pinned to the server it dialled when the client's
// hello says so) and has its frames served in order of arrival; a frame whose len lies
// outside [the header, kMaxFrame] closes that connection only. A killed server's
// connections are cut and its listener greets nobody until revived.
//
// Control lines (one request, one answer line starting "ok" or "error:"): "status"
// ["json"], "kill ID", "revive ID", "set-leader ID", "rewrite-master", "compact GEN",
// "heartbeat keep|stop|delete NODE CLIENT": a kept mount-client heartbeat
// "/ha/client/<NODE>/<CLIENT>/heartbeat" lives with the heartbeat TTL and is renewed
// without a new generation; stopped, it expires; deleted, it is gone at once.
// "fault add WORDS" (see ParseFault; answers "ok ID") and "fault clear [ID]". A drop rule
// for every request of a client address, without a count, cuts that client off: its pings go unanswered
// too, so an open connection falls silent as a cut link does, and its new connections
// are closed without a greeting.
//
// Start once, then Stop (from any thread) ends every thread it started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <set>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/cluster.h"

namespace korvel::sim {

// Reads a fault rule from words: "drop" or "code N" (1 to 2^31-1), then any of "op OP"
// (put, get, keepalive, range, watch, delete), "key PREFIX" (printable, no blank, quote
// or backslash), "client ADDR" (an IPv4 or IPv6 host, or "host:port" / "[v6]:port"),
// "count N" (the rule ends after N matches; without it, it stays). Each name is written
// with `dash` before it ("--" for sim-ctl's flags). Nullopt with err naming the bad word.
std::optional<Fault> ParseFault(const std::vector<std::string>& words, std::string_view dash,
                                std::string& err);
// The rule as the words ParseFault reads (without dashes).
std::string FaultWords(const Fault& f);

class MdsServer {
 public:
  explicit MdsServer(Options opts);
  ~MdsServer();
  // Binds every listener and the control socket (when control_path is set); the error
  // names what failed.
  std::string Start(const std::string& control_path);
  void Stop();
  // The servers' "host:port" as bound (after Start).
  std::vector<std::string> Addrs();
  // The answer line to one control line.
  std::string Control(const std::string& line);
  std::string Heartbeat(const std::string& verb, const std::string& node,
                        const std::string& client);
  std::string FaultControl(const std::vector<std::string>& words);

  struct ConnState;

 private:
  void AcceptLoop(size_t server, int lfd);
  void ControlLoop(int lfd);
  void Serve(std::shared_ptr<ConnState> c);
  void CutServer(uint64_t id);
  void KeepLoop(std::stop_token st);

  Options opts_;
  std::shared_ptr<Cluster> cluster_;
  qel_process* proc_ = nullptr;
  qel_rpc_engine* eng_ = nullptr;
  const uint64_t instance_;
  std::atomic<bool> stopping_{false};

  // mu_ guards the fields below.
  std::mutex mu_;
  std::vector<int> listeners_;
  std::vector<bool> up_;
  std::vector<std::shared_ptr<ConnState>> conns_;
  std::vector<std::jthread> threads_;
  std::string control_path_;
  std::set<std::string> kept_;  // heartbeat keys renewed by KeepLoop
  std::condition_variable_any keep_cv_;
};

}  // namespace korvel::sim
