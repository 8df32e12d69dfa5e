// What the C layer (lib.cc) and the engine (cluster.cc) share: the private parts of the
// library objects. Not for the binding or for tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/qel.h"

namespace korvel::sim {
class Cluster;
struct Conn;
class SocketClient;

// "host:port" or "[v6]:port" split, brackets dropped; the port a whole decimal number
// 0-65535. Absent when the text is neither form. Callers check the host's own syntax.
struct HostPort {
  std::string host;
  uint16_t port = 0;
  bool v6 = false;
};
std::optional<HostPort> SplitHostPort(std::string_view text);
}  // namespace korvel::sim

struct qel_process_impl {
  uint64_t serial = 0;   // the xid origin of its messages
  size_t stack_size = 0;  // 0: the default
  // Held by the loop thread while a job runs, and by callers in library context.
  std::recursive_mutex ctx;
  // mu guards the fields below.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  bool started = false;
  bool joined = false;
  uint64_t posted = 0;  // jobs queued in all
  pthread_t thread{};
  std::vector<qel_rpc_engine*> engines;  // freed with the process
};

// A connection goes either to an in-process cluster (conn) or over a socket (sock).
struct qel_rpc_impl {
  std::shared_ptr<korvel::sim::Conn> conn;
  std::shared_ptr<korvel::sim::SocketClient> sock;
};

struct qel_msg_impl {
  std::vector<uint8_t> buf;
  bool is_reply = false;
};

struct mds_client_impl {
  std::shared_ptr<korvel::sim::Conn> conn;  // null until qel_init_client_env succeeded
  std::shared_ptr<korvel::sim::SocketClient> sock;  // instead of conn for a socket cluster
};

namespace korvel::sim {

// The stand-in's side of one connection: the engine's record of who sent a request and
// where its completion goes. Fields other than `cluster` and `proc` are the cluster's,
// guarded by its mutex.
struct Conn {
  std::shared_ptr<Cluster> cluster;
  qel_process* proc = nullptr;
  qel_rpc* rpc = nullptr;
  std::string target;     // "host:port" of a pinned server; empty: follow the leader
  uint64_t server = 0;    // the server the last request went to
  bool finished = false;  // mds_client_fini ran: every later submit completes with 34
  uint16_t local_port = 0;
  std::string peer;  // "host:port" of the client as the engine sees it (fault rules)
};

// Queues fn on the process's loop thread (FIFO). After the loop ended, it runs at fini.
void PostJob(qel_process* proc, std::function<void()> fn);

// Completes msg on its process's loop: sets a non-zero code (keeping bit 31), attaches a
// non-empty reply with one library reference, runs `done`, then drops that reference.
void PostCompletion(qel_process* proc, qel_msg* msg, uint32_t code, std::string reply);

// Logs through the installed handler when the level passes __qel_log_level.
void Log(int level, const std::string& text);

}  // namespace korvel::sim
