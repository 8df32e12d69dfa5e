// The C layer of the stand-in: processes with their loop threads, connections, messages,
// errors, host id and logging. The metadata-server engine itself is cluster.cc.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include "pkg/base/os_error.h"
#include "sim/cluster.h"
#include "sim/hooks.h"
#include "sim/internal.h"
#include "sim/socket_client.h"

int __qel_log_level = 1;

namespace korvel::sim {
namespace {

constexpr uint32_t kDefaultMaxMsg = 1 << 20;

std::atomic<int64_t> live_processes{0}, live_messages{0}, live_connections{0}, live_clients{0},
    bug_count{0}, submit_count{0};
std::atomic<uint64_t> next_xid{1}, next_serial{1};
std::atomic<qel_log_handler_t> log_handler{nullptr};
std::atomic<int> profile_on{0};

// hooks_mu guards the hook values and the object sets below.
std::mutex hooks_mu;
int fail_process_alloc = 0, fail_process_start = 0, fail_msg_alloc = 0;
std::optional<uint64_t> host_id_value;
int host_id_rc = 0;
std::optional<std::string> local_addr_value;
int local_addr_rc = 0;
std::function<void()> alloc_hook;
// Never destroyed, so a free that runs during program exit still finds the set. Callers hold
// hooks_mu.
std::set<const void*>& Processes() {
  static auto* s = new std::set<const void*>();
  return *s;
}
std::set<const void*>& Clients() {
  static auto* s = new std::set<const void*>();
  return *s;
}

// Uses up one planned failure. After FailMsgAllocForTest(2) two calls return true (2, 1, 0) and
// the third returns false. The counter comes in by reference so that it is read only under the
// lock.
bool TakeFailure(int& n) {
  std::lock_guard<std::mutex> l(hooks_mu);
  if (n <= 0) return false;
  --n;
  return true;
}

void* LoopMain(void* arg) {
  auto* p = static_cast<qel_process*>(arg);
  auto& im = *p->impl;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> l(im.mu);
      im.cv.wait(l, [&] { return im.stop || !im.jobs.empty(); });
      // Leaves only when the queue is empty, so jobs queued before the stop still run.
      if (im.jobs.empty()) break;
      job = std::move(im.jobs.front());
      im.jobs.pop_front();
    }
    // The job runs with mu released, so it can queue further jobs, and with ctx held, which keeps
    // it apart from callers in library context.
    std::lock_guard<std::recursive_mutex> g(im.ctx);
    job();
  }
  __atomic_store_n(&p->loop_enter, 0, __ATOMIC_RELEASE);
  return nullptr;
}

void JoinLoop(qel_process* p) {
  auto& im = *p->impl;
  {
    std::lock_guard<std::mutex> l(im.mu);
    // Claims the join under mu, since a thread may be joined only once. A process that never
    // started, or a later caller, returns at once.
    if (!im.started || im.joined) return;
    im.joined = true;
  }
  // mu must be free here: the loop thread needs it to see the stop and drain its queue.
  pthread_join(im.thread, nullptr);
}

// Only asks the loop to end and does not wait; JoinLoop does the waiting.
void TerminateLoop(qel_process* p) {
  std::lock_guard<std::mutex> l(p->impl->mu);
  p->impl->stop = true;
  p->impl->cv.notify_all();
}

// Reference counts of connections and messages: a count below 1 is reported, not
// trusted. CountDown is true when the count reached 0.
void CountUp(int& n, const char* what) {
  if (n < 1) qel_bug_at(__FILE__, __LINE__, what);
  ++n;
}
// A count already below 1 is left alone and gives false, so a surplus put is reported and does not
// free the object a second time.
bool CountDown(int& n, const char* what) {
  if (n < 1) {
    qel_bug_at(__FILE__, __LINE__, what);
    return false;
  }
  return --n == 0;
}

void* ChunkAt(qel_msg* m, size_t off) { return m->impl->buf.data() + off; }

// The buffer starts zeroed and the caller owns the one initial reference. qel_free_msg is the
// counterpart that deletes both parts and lowers the live count.
qel_msg* NewMsg(size_t size) {
  auto* m = new qel_msg{};
  m->impl = new qel_msg_impl{std::vector<uint8_t>(size, 0)};
  m->_iocount = 1;
  m->get_chunk = ChunkAt;
  ++live_messages;
  return m;
}

// The `done` of a reply: it runs when qel_msg_io_end drops the last reference, and so frees the
// reply.
void FreeReply(qel_msg* m) { qel_free_msg(m); }

// Parses "a.b.c.d:port" and "[v6]:port".
int ParseAddr(std::string_view t, _QEL_NET_ADDR_T* a) {
  auto hp = korvel::sim::SplitHostPort(t);
  // SplitHostPort accepts port 0, but an address needs a real port, so it is refused here.
  if (!hp || hp->port == 0) return -EINVAL;
  std::memset(a, 0, sizeof(*a));
  if (inet_pton(hp->v6 ? AF_INET6 : AF_INET, hp->host.c_str(), a->data) != 1) return -EINVAL;
  a->type = hp->v6 ? 6 : 4;
  // The port sits after the 16 address bytes, high byte first: 8080 is 0x1f90, so data[16] is 31
  // and data[17] is 144.
  a->data[16] = static_cast<uint8_t>(hp->port >> 8);
  a->data[17] = static_cast<uint8_t>(hp->port & 0xff);
  return 0;
}

// Inverse of ParseAddr: bytes 31 and 144 give 31 * 256 + 144 = 8080. A type other than 4 or 6
// gives an empty string, which qel_format_netaddr turns into -EINVAL.
std::string FormatAddr(const _QEL_NET_ADDR_T& a) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = a.data[16] << 8 | a.data[17];
  if (a.type == 4 && inet_ntop(AF_INET, a.data, host, sizeof(host))) {
    return fmt::format("{}:{}", host, port);
  }
  if (a.type == 6 && inet_ntop(AF_INET6, a.data, host, sizeof(host))) {
    return fmt::format("[{}]:{}", host, port);
  }
  return {};
}

}  // namespace

std::optional<HostPort> SplitHostPort(std::string_view t) {
  // Splits at the last colon, because a v6 host has colons of its own: "[::1]:80" gives "[::1]"
  // and "80".
  size_t colon = t.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = t.substr(0, colon), port = t.substr(colon + 1);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first non-digit, so the end must be compared too: "80x" parses as 80
  // but is refused. 70000 fits an unsigned and is caught by the range test.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return std::nullopt;
  }
  HostPort hp;
  hp.port = static_cast<uint16_t>(p);
  // Only a bracketed, non-empty host counts as v6. A bare "::1:80" leaves host "::1" with v6
  // false, which ParseAddr then refuses as a v4 address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    hp.host = std::string(host.substr(1, host.size() - 2));
    hp.v6 = true;
  } else {
    hp.host = std::string(host);
  }
  return hp;
}

void PostJob(qel_process* proc, std::function<void()> fn) {
  std::lock_guard<std::mutex> l(proc->impl->mu);
  proc->impl->jobs.push_back(std::move(fn));
  ++proc->impl->posted;
  // Wakes all waiters, because the loop thread and BlockUntilJobsForTest share this cv; waking
  // just one could pick the wrong one.
  proc->impl->cv.notify_all();
}

uint64_t JobsPostedForTest(qel_process* proc) {
  std::lock_guard<std::mutex> l(proc->impl->mu);
  return proc->impl->posted;
}

void BlockUntilJobsForTest(qel_process* proc, uint64_t n) {
  std::unique_lock<std::mutex> l(proc->impl->mu);
  // Compares the running total and not the queue length, so jobs that have already run count as
  // well.
  proc->impl->cv.wait(l, [&] { return proc->impl->posted >= n; });
}

void SetAllocHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(hooks_mu);
  alloc_hook = std::move(hook);
}

void PostCompletion(qel_process* proc, qel_msg* msg, uint32_t code, std::string reply) {
  PostJob(proc, [msg, code, reply = std::move(reply)] {
    qel_msg* r = nullptr;
    // Code 34 on an error of 0x80000000 gives 0x80000022. A zero code leaves the field as it was.
    if (code != 0) msg->error = (msg->error & 0x80000000u) | (code & 0x7fffffffu);
    if (!reply.empty()) {
      r = NewMsg(reply.size());
      r->impl->is_reply = true;
      std::memcpy(r->impl->buf.data(), reply.data(), reply.size());
      r->done = FreeReply;
      msg->response = r;
    }
    // The handler may free msg, so msg is not touched after this call; the reply is reached
    // through r.
    if (msg->done) msg->done(msg);
    // Without a further reference this frees the reply. A handler that needs it for longer must
    // call qel_msg_io_sched on it first.
    if (r) qel_msg_io_end(r);  // the library's own reference
  });
}

// Level 0x101 is compared as 1, but the handler receives the unmasked value. With the initial
// __qel_log_level of 1, levels 0 and 1 pass.
void Log(int level, const std::string& text) {
  qel_log_handler_t h = log_handler.load();
  // The low 8 bits are the level; the rest may carry the library's own marks.
  if (!h || (level & 0xff) > __atomic_load_n(&__qel_log_level, __ATOMIC_RELAXED)) return;
  h(level, text.data(), static_cast<int>(text.size()));
}

Counters GetCounters() {
  return Counters{live_processes.load(), live_messages.load(), live_connections.load(),
                  live_clients.load(), bug_count.load(), submit_count.load()};
}

void FailProcessAllocForTest(int n) {
  std::lock_guard<std::mutex> l(hooks_mu);
  fail_process_alloc = n;
}
void FailProcessStartForTest(int n) {
  std::lock_guard<std::mutex> l(hooks_mu);
  fail_process_start = n;
}
void FailMsgAllocForTest(int n) {
  std::lock_guard<std::mutex> l(hooks_mu);
  fail_msg_alloc = n;
}
void SetHostIdForTest(std::optional<uint64_t> id, int rc) {
  std::lock_guard<std::mutex> l(hooks_mu);
  host_id_value = id;
  host_id_rc = rc;
}
void SetLocalAddrForTest(std::optional<std::string> addr, int rc) {
  std::lock_guard<std::mutex> l(hooks_mu);
  local_addr_value = std::move(addr);
  local_addr_rc = rc;
}
void EmitLogForTest(qel_process* proc, int level, std::string text) {
  // Queued as a job, so the handler is called with the process's ctx held, as for any other job.
  PostJob(proc, [level, text = std::move(text)] { Log(level, text); });
}
void ResetHooksForTest() {
  std::lock_guard<std::mutex> l(hooks_mu);
  fail_process_alloc = fail_process_start = fail_msg_alloc = 0;
  host_id_value.reset();
  host_id_rc = 0;
  local_addr_value.reset();
  local_addr_rc = 0;
  alloc_hook = nullptr;
}

}  // namespace korvel::sim

using namespace korvel::sim;  // NOLINT: the C functions below are this file's face

extern "C" {

int qel_check_build_version(const char*) { return 0; }

int qel_process_alloc_(qel_process** proc) {
  if (TakeFailure(fail_process_alloc)) return -ENOMEM;
  auto* p = new qel_process{};
  p->impl = new qel_process_impl();
  p->impl->serial = next_serial++;
  {
    std::lock_guard<std::mutex> l(hooks_mu);
    // Registers the pointer so that __qel_free, which gets a bare void*, can tell a process from a
    // client.
    Processes().insert(p);
  }
  ++live_processes;
  *proc = p;
  return 0;
}

int qel_process_start(qel_process* proc, const char* name) {
  if (TakeFailure(fail_process_start)) return -EAGAIN;
  if (!name || std::strlen(name) > 63) return -EINVAL;
  auto& im = *proc->impl;
  {
    std::lock_guard<std::mutex> l(im.mu);
    if (im.started) return -EBUSY;
    // Set before the thread exists, so a second start at the same moment gets -EBUSY; a failed
    // create takes it back.
    im.started = true;
  }
  // Must come before the create: a loop that ended quickly would clear the flag first, and a later
  // store would leave it at 1 for good.
  __atomic_store_n(&proc->loop_enter, 1, __ATOMIC_RELEASE);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (im.stack_size) pthread_attr_setstacksize(&attr, im.stack_size);
  int rc = pthread_create(&im.thread, &attr, LoopMain, proc);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    __atomic_store_n(&proc->loop_enter, 0, __ATOMIC_RELEASE);
    std::lock_guard<std::mutex> l(im.mu);
    im.started = false;
    // pthread_create returns a positive error number and does not set errno, hence the sign
    // change.
    return -rc;
  }
  // Linux thread names hold 15 characters and a terminator; a longer name would make the call
  // fail, so names of 16 to 63 characters are cut.
  std::string short_name(name, std::min<size_t>(std::strlen(name), 15));
  pthread_setname_np(im.thread, short_name.c_str());
  return 0;
}

void qel_process_terminate(qel_process* proc) { TerminateLoop(proc); }

// Blocks until the loop ends, so qel_process_terminate has to be called at some point. For a
// process that never started it returns at once.
int qel_process_wait(qel_process* proc) {
  JoinLoop(proc);
  return 0;
}

void qel_process_fini(qel_process* proc) {
  TerminateLoop(proc);
  JoinLoop(proc);
  // Jobs that arrived after the loop ended still run, once, in library context.
  auto& im = *proc->impl;
  // Takes one job at a time and releases mu before running it, since a job may queue another,
  // which a later round then picks up. This also runs the jobs of a process whose loop never
  // started.
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> l(im.mu);
      if (im.jobs.empty()) break;
      job = std::move(im.jobs.front());
      im.jobs.pop_front();
    }
    std::lock_guard<std::recursive_mutex> g(im.ctx);
    job();
  }
}

void qel_process_free(qel_process* proc) {
  // Comes first because __qel_free ends the loop but does not run jobs that arrived after it.
  qel_process_fini(proc);
  __qel_free(proc);
}

// Takes over only the stack size from attr. It has an effect only before qel_process_start, which
// reads it when creating the thread.
int qel_process_set_thread_attr(qel_process* proc, const pthread_attr_t* attr) {
  size_t size = 0;
  if (pthread_attr_getstacksize(attr, &size) != 0) return -EINVAL;
  std::lock_guard<std::mutex> l(proc->impl->mu);
  proc->impl->stack_size = size;
  return 0;
}

void __qel_free(void* p) {
  bool process = false, client = false;
  {
    std::lock_guard<std::mutex> l(hooks_mu);
    // Erasing under the lock lets one caller at most claim the object; a repeated free finds it in
    // neither set and is reported as a bug.
    process = Processes().erase(p) > 0;
    client = !process && Clients().erase(p) > 0;
  }
  if (process) {
    auto* proc = static_cast<qel_process*>(p);
    TerminateLoop(proc);
    // The loop thread uses impl until it exits, so it must be joined before anything is deleted.
    JoinLoop(proc);
    for (auto* e : proc->impl->engines) delete e;
    delete proc->impl;
    delete proc;
    --live_processes;
  } else if (client) {
    // Does not put the client's connection reference. mds_client_fini does that and has to run
    // before this.
    auto* c = static_cast<mds_client*>(p);
    delete c->impl;
    delete c;
    --live_clients;
  } else {
    qel_bug_at(__FILE__, __LINE__, "free of an unknown object");
  }
}

void qel_call_in_job(qel_process* proc, void (*fn)(void*), void* arg) {
  PostJob(proc, [fn, arg] { fn(arg); });
}

void qel_call_in_job2(qel_process* proc, void (*fn)(void*, void*), void* a, void* b) {
  PostJob(proc, [fn, a, b] { fn(a, b); });
}

// While the caller holds ctx, no job runs on the loop, though jobs can still be queued. The mutex
// is recursive, so this also works inside a job; the same thread must release it.
void qel_move_to_coroutine(qel_process* proc) { proc->impl->ctx.lock(); }
void qel_move_from_coroutine(qel_process* proc) { proc->impl->ctx.unlock(); }

qel_rpc_engine* qel_rpc_engine_alloc(void) { return new qel_rpc_engine{}; }

int qel_rpc_engine_init(qel_process* proc, qel_rpc_engine* eng, int role) {
  if (role < 0 || role > 5) return -EINVAL;
  eng->proc = proc;
  std::lock_guard<std::mutex> l(proc->impl->mu);
  // From here the process owns the engine and deletes it in __qel_free, so an engine may be
  // initialised only once. One refused for its role stays with the caller.
  proc->impl->engines.push_back(eng);
  return 0;
}

void qel_rpc_get(qel_rpc* rpc) { CountUp(rpc->refcnt, "get of a released connection"); }

void qel_rpc_put(qel_rpc* rpc) {
  if (CountDown(rpc->refcnt, "put of a released connection")) qel_rpc_destroy(rpc);
}

// Reached from the last qel_rpc_put. The cluster is told first, while the Conn it is handed is
// still held by impl.
void qel_rpc_destroy(qel_rpc* rpc) {
  if (rpc->impl->conn) rpc->impl->conn->cluster->Disconnect(rpc->impl->conn.get());
  rpc->impl->sock.reset();
  delete rpc->impl;
  delete rpc;
  --live_connections;
}

void qel_rpc_get_new_xid(qel_rpc_engine* eng, qel_xid* xid) {
  xid->origin = eng->proc->impl->serial;
  // The counter is shared by all processes, so values do not repeat between them; origin tells
  // whose message it is.
  xid->val = next_xid++;
}

int qel_rpc_get_local_addr(qel_rpc* rpc, _QEL_NET_ADDR_T* addr) {
  std::string text;
  {
    std::lock_guard<std::mutex> l(hooks_mu);
    // A set failure wins over a set address, and both win over the connection's real one.
    if (local_addr_rc != 0) return local_addr_rc;
    if (local_addr_value) text = *local_addr_value;
  }
  if (text.empty() && rpc->impl->sock) {
    text = rpc->impl->sock->LocalAddr();
    // Must return here: a socket connection has no conn, which the loopback fallback below
    // dereferences.
    if (text.empty()) return -ENOTCONN;
  }
  if (text.empty()) text = fmt::format("127.0.0.1:{}", rpc->impl->conn->local_port);
  return ParseAddr(text, addr);
}

int qel_parse_netaddr(const char* text, _QEL_NET_ADDR_T* addr) {
  if (!text) return -EINVAL;
  return ParseAddr(text, addr);
}

int qel_format_netaddr(char* buf, int len, const _QEL_NET_ADDR_T* addr) {
  std::string t = FormatAddr(*addr);
  if (t.empty() || len <= 0 || t.size() + 1 > static_cast<size_t>(len)) return -EINVAL;
  std::memcpy(buf, t.c_str(), t.size() + 1);
  return static_cast<int>(t.size());
}

mds_client* mds_client_alloc(void) {
  auto* c = new mds_client{};
  c->impl = new mds_client_impl();
  std::lock_guard<std::mutex> l(hooks_mu);
  Clients().insert(c);
  ++live_clients;
  return c;
}

int qel_init_client_env(const char* cluster, qel_rpc_engine* eng, mds_client* client, void*) {
  if (!eng || !eng->proc) return -ENOENT;
  std::string name = cluster ? cluster : "";
  auto cl = Cluster::Find(name);
  auto servers = cl ? std::nullopt : SocketServers(name);
  if (!cl && !servers) return -ENOENT;
  auto* rpc = new qel_rpc{};
  rpc->state = QEL_RPC_UNCONN;
  rpc->refcnt = 1;
  rpc->eng = eng;
  rpc->params.max_msg_size = kDefaultMaxMsg;
  if (cl) {
    rpc->impl = new qel_rpc_impl{cl->Connect(eng->proc, rpc), nullptr};
  } else {
    rpc->impl = new qel_rpc_impl{nullptr,
                                 std::make_shared<SocketClient>(eng->proc, rpc, *servers,
                                                                SocketSourceForTest(name))};
    client->impl->sock = rpc->impl->sock;
  }
  ++live_connections;
  client->rpc = rpc;
  client->impl->conn = rpc->impl->conn;
  return 0;
}

void mds_client_set_target(mds_client* client, const _QEL_NET_ADDR_T* addr) {
  if (client->impl->conn) client->impl->conn->target = FormatAddr(*addr);
  if (client->impl->sock) client->impl->sock->SetTarget(FormatAddr(*addr));
}

void mds_client_set_conn_timeout(mds_client*, uint64_t) {}

qel_msg* mds_client_alloc_msg(mds_client* client, uint32_t type, uint32_t size) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(hooks_mu);
    hook = alloc_hook;
  }
  // The hook runs on a copy, outside hooks_mu, so it may itself call the hook setters; with the
  // lock held that would deadlock.
  if (hook) hook();
  if (TakeFailure(fail_msg_alloc) || !client->rpc) return nullptr;
  // The size counts the header as well. With the default limit, 104 to 1048576 bytes are accepted.
  if (size < 104 || size > client->rpc->params.max_msg_size) return nullptr;
  qel_msg* m = NewMsg(size);
  qel_rpc_hdr h{size, type, client->rpc->eng->proc->impl->serial, next_xid++};
  std::memcpy(m->impl->buf.data(), &h, sizeof(h));
  return m;
}

void mds_submit(mds_client* client, qel_msg* msg) {
  ++submit_count;
  auto& conn = client->impl->conn;
  msg->rpc = client->rpc;
  // Keeps the connection alive until qel_free_msg puts it. That put happens once per message, so a
  // message must be submitted only once.
  qel_rpc_get(client->rpc);
  if (client->impl->sock) {
    client->impl->sock->Submit(msg);
    return;
  }
  // A state forced by the cluster is left alone; otherwise the first submit moves the connection
  // to QEL_RPC_WORK.
  if (!conn->cluster->ForcedState() && client->rpc->state != QEL_RPC_WORK) {
    client->rpc->state = QEL_RPC_WORK;
  }
  conn->cluster->Submit(conn, msg);
}

void mds_client_fini(mds_client* client) {
  // A client whose qel_init_client_env never succeeded has nothing to end.
  if (!client->rpc) return;
  if (client->impl->sock) {
    client->impl->sock->Finish();
  } else {
    client->impl->conn->cluster->Finish(client->impl->conn);
  }
  // Comes after Finish, since this put may destroy the connection. client->rpc stays set, so a
  // second call would drop a reference it does not own.
  qel_rpc_put(client->rpc);  // the library's own reference
}

void qel_msg_io_sched(qel_msg* msg) { CountUp(msg->_iocount, "io_sched of a finished message"); }

void qel_msg_io_end(qel_msg* msg) {
  // At zero it hands over to `done`, which is what frees the message; one without `done` stays
  // allocated.
  if (CountDown(msg->_iocount, "io_end of a finished message") && msg->done) msg->done(msg);
}

void qel_free_msg(qel_msg* msg) {
  // rpc is set only by mds_submit, so replies and unsent requests have no connection to release.
  if (msg->rpc) qel_rpc_put(msg->rpc);
  delete msg->impl;
  delete msg;
  --live_messages;
}

const char* qel_strerror(int code) {
  switch (code) {
    case 0: return "success";
    case 1: return "out of memory";
    case 2: return "malformed message";
    case 4: return "session expired";
    case 7: return "message too large";
    case 8: return "no such key";
    case 9: return "connection lost";
    case 10: return "no such endpoint";
    case 12: return "authentication failed";
    case 13: return "watch timed out";
    case 34: return "client shut down";
    case 40: return "not the leader";
    case 70: return "key exists";
    case 200: return "cluster id mismatch";
    case 203: return "generation mismatch";
    // Codes from 1000 up are system errors shifted by qel_errno_to_err: ENOENT, 2 on Linux,
    // becomes 1002.
    default: return code >= 1000 ? "system error" : "unknown error";
  }
}

int qel_errno_to_err(int err) { return 1000 + err; }

// Reports without aborting, so the caller goes on and a test can read the count. Level 0 passes at
// the default log level.
void qel_bug_at(const char* file, int line, const char* what) {
  ++bug_count;
  Log(0, fmt::format("BUG at {}:{}: {}", file, line, what));
}

int qel_load_host_id(uint64_t* id, const char* path) {
  {
    std::lock_guard<std::mutex> l(hooks_mu);
    if (host_id_rc != 0) return host_id_rc;
    if (host_id_value) {
      *id = *host_id_value;
      return 0;
    }
  }
  auto text = korvel::base::ReadFile(path);
  if (!text) return -ENOENT;
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  // from_chars takes no "0x" prefix even in base 16, so it is removed here: "0x1f" and "1f" both
  // give 31.
  if (t.starts_with("0x")) t.remove_prefix(2);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  // Refuses an empty text, trailing characters as in "1g", and values that do not fit 64 bits; *id
  // is then left untouched.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return -EINVAL;
  *id = v;
  return 0;
}

// A null handler switches logging off, as Log returns early without one.
void qel_set_log_handler(qel_log_handler_t handler) { log_handler.store(handler); }

void qel_profile_enable(int on) { profile_on.store(on); }

}  // extern "C"
