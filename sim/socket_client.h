// The stand-in's socket transport: one metadata-server client's connection to a sim-mds.
// An unpinned client dials the cluster's servers in order and uses the first that greets
// it (that server serves it through the leader); a pinned one dials its target only. A
// lost connection, or one silent for longer than the silence limit although pinged,
// completes every outstanding message with 9 and goes HOLDDOWN; the next submit dials
// again. A server that greets with another instance than the first one seen was
// restarted: the client's generations mean nothing there, so every later message
// completes with 200.
//
// Submit and Finish are called in library context; the reader thread completes messages
// through the process's loop. Destroy ends the reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/qel.h"

namespace korvel::sim {

// The servers of socket clusters that tests name instead of a servers file; the client
// dials from the source host when one is given (as a node would from its own address).
void RegisterServersForTest(const std::string& cluster, std::vector<std::string> addrs,
                            std::string source = {});
std::string SocketSourceForTest(const std::string& cluster);
void UnregisterServersForTest(const std::string& cluster);
// Ping interval and silence limit of connections made after the call.
void SetSocketTimingForTest(std::chrono::milliseconds ping, std::chrono::milliseconds silence);

// The cluster's server addresses: the test registry, else the file
// "/etc/belvarin/<cluster>.servers" (one "host:port" a line, '#' starts a comment).
// nullopt when neither names the cluster or the name is unfit for a file name.
std::optional<std::vector<std::string>> SocketServers(const std::string& cluster);

class SocketClient {
 public:
  SocketClient(qel_process* proc, qel_rpc* rpc, std::vector<std::string> addrs,
               std::string source = {});
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  void SetTarget(std::string addr);
  void Submit(qel_msg* msg);
  void Finish();  // outstanding and later messages complete with 34
  // The connected socket's local address, "host:port"; empty without a connection.
  std::string LocalAddr();

 private:
  bool DialLocked();                       // mu_ held
  void DropLocked(int fd, uint32_t code);  // mu_ held; completes every outstanding one
  void SetState(int state);
  void ReadLoop(std::stop_token st);

  qel_process* const proc_;
  qel_rpc* const rpc_;
  const std::vector<std::string> addrs_;
  const std::string source_;  // the local host to dial from; empty: the kernel's choice
  const std::chrono::milliseconds ping_, silence_;

  // mu_ guards the fields below; the socket is written and closed only under it.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string target_;
  int fd_ = -1;
  std::optional<uint64_t> instance_;  // of the first server that greeted
  bool restarted_ = false;
  bool finished_ = false;
  std::map<uint64_t, qel_msg*> outstanding_;  // by xid value
  std::chrono::steady_clock::time_point last_rx_;
  std::jthread reader_;
};

}  // namespace korvel::sim
