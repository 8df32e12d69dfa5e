#include "sim/mds_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "sim/frame.h"
#include "sim/internal.h"
#include "sim/wire.h"

namespace korvel::sim {

struct MdsServer::ConnState {
  int fd = -1;
  size_t server = 0;
  std::string peer;  // "host:port" of the client
  std::mutex write_mu;  // one frame at a time
  std::atomic<bool> done{false};
};

namespace {

// Holding conn here keeps the ConnState alive for a completion that runs while Serve is already
// tearing the connection down.
struct InFlight {
  std::shared_ptr<MdsServer::ConnState> conn;
  std::string head;  // the client's first 24 bytes
};
std::mutex inflight_mu;
std::map<qel_msg*, InFlight>& Inflight() {
  // Allocated once and not destroyed, so a completion that runs during process exit still finds a
  // valid map.
  static auto* m = new std::map<qel_msg*, InFlight>();
  return *m;
}

// Runs on the loop thread: the answer goes back as a frame, then the request is freed.
void OnDone(qel_msg* msg) {
  InFlight f;
  {
    std::lock_guard<std::mutex> l(inflight_mu);
    auto it = Inflight().find(msg);
    if (it == Inflight().end()) return;
    f = std::move(it->second);
    Inflight().erase(it);
  }
  std::string out;
  if (msg->response) {
    const auto& b = msg->response->impl->buf;
    out.assign(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    // With no response, the request's own header serves as the answer; the client drops a
    // connection that sends a message frame shorter than kMsgHeader.
    out.assign(reinterpret_cast<const char*>(msg->impl->buf.data()), kMsgHeader);
    Store32(out, 100, 0);
  }
  // The engine-side message has a header of its own, so the client's 24 bytes go back in for it to
  // match the answer by xid. They carry the request's length, which is why len is stored again
  // afterwards.
  std::memcpy(out.data(), f.head.data(), f.head.size());
  Store32(out, 0, static_cast<uint32_t>(out.size()));
  Store32(out, kFrameCodeAt, msg->error & 0x7fffffffu);
  // Tells the client whether the frame is a real reply or a bare header that only carries the
  // code.
  Store32(out, kFrameHasReplyAt, msg->response ? 1 : 0);
  {
    std::lock_guard<std::mutex> l(f.conn->write_mu);
    if (!f.conn->done) WriteAll(f.conn->fd, out.data(), out.size());
  }
  qel_free_msg(msg);
}

int Listen(const std::string& addr, std::string& err) {
  auto hp = SplitHostPort(addr);
  sockaddr_storage a;
  socklen_t len = 0;
  if (!hp || !ToSockaddr(addr, a, len)) {
    err = fmt::format("bad server address \"{}\"", addr);
    return -1;
  }
  int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (hp->v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 64) != 0) {
    err = fmt::format("cannot listen on {}: {}", addr, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

bool Decimal(std::string_view t, uint64_t& v) {
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

constexpr std::pair<std::string_view, uint32_t> kOpNames[] = {
    {"put", kPut},     {"get", kGet},     {"keepalive", kKeepAlive},
    {"range", kRange}, {"watch", kWatch}, {"delete", kDelete}};

// A client address in the form the engine writes peers; empty when it is none.
std::string CanonicalClient(const std::string& v) {
  sockaddr_storage ss;
  socklen_t len = 0;
  in6_addr a6;
  char host[INET6_ADDRSTRLEN] = {};
  if (in_addr a4; inet_pton(AF_INET, v.c_str(), &a4) == 1) return v;
  if (inet_pton(AF_INET6, v.c_str(), &a6) == 1) {
    return inet_ntop(AF_INET6, &a6, host, sizeof(host)) ? host : "";
  }
  auto hp = SplitHostPort(v);
  if (!hp || hp->port == 0 || !ToSockaddr(v, ss, len)) return {};
  return FormatSockaddr(ss);
}

// Waits until fd is readable or the server stops; false when it stops.
bool WaitReadable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit bounds how long a stop can go unnoticed, as nothing else wakes this poll.
    if (poll(&p, 1, 100) > 0) return true;
  }
  return false;
}

}  // namespace

std::optional<Fault> ParseFault(const std::vector<std::string>& words, std::string_view dash,
                                std::string& err) {
  Fault f;
  f.count = -1;
  std::set<std::string> seen;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string name = w.starts_with(dash) ? w.substr(dash.size()) : std::string();
    static const std::set<std::string> kNames = {"drop", "code", "op", "key", "client", "count"};
    if (!kNames.contains(name)) {
      err = fmt::format("unknown argument \"{}\"", w);
      return std::nullopt;
    }
    if (!seen.insert(name).second) {
      err = fmt::format("{} given twice", w);
      return std::nullopt;
    }
    if (name == "drop") {
      f.drop = true;
      continue;
    }
    if (i + 1 >= words.size()) {
      err = fmt::format("{} needs a value", w);
      return std::nullopt;
    }
    const std::string& v = words[++i];
    uint64_t n = 0;
    bool ok = true;
    if (name == "code" || name == "count") {
      ok = Decimal(v, n) && n > 0 && n <= 0x7fffffffu;
      if (name == "code") {
        f.code = static_cast<uint32_t>(n);
      } else {
        f.count = static_cast<int>(n);
      }
    } else if (name == "op") {
      std::string low = v;
      std::ranges::transform(low, low.begin(), [](unsigned char c) { return std::tolower(c); });
      auto it = std::ranges::find_if(kOpNames, [&](const auto& p) { return p.first == low; });
      ok = it != std::end(kOpNames);
      if (ok) f.op = it->second;
    } else if (name == "key") {
      ok = !v.empty() && std::ranges::all_of(v, [](char c) {
        return c > ' ' && c < 127 && c != '"' && c != '\\';
      });
      f.key_prefix = v;
    } else {
      f.client = CanonicalClient(v);
      ok = !f.client.empty();
    }
    if (!ok) {
      err = fmt::format("bad {} \"{}\"", w, v);
      return std::nullopt;
    }
  }
  if (f.drop == seen.contains("code")) {
    err = fmt::format("needs one of {0}drop and {0}code", dash);
    return std::nullopt;
  }
  return f;
}

std::string FaultWords(const Fault& f) {
  std::string out = f.drop ? "drop" : fmt::format("code {}", f.code);
  for (const auto& [name, op] : kOpNames) {
    if (op == f.op) out += fmt::format(" op {}", name);
  }
  if (!f.key_prefix.empty()) out += " key " + f.key_prefix;
  if (!f.client.empty()) out += " client " + f.client;
  if (f.count > 0) out += fmt::format(" count {}", f.count);
  return out;
}

// The random part fills at most 32 bits, and bit 40 is set on top, so the instance is never 0: a
// draw of 5 gives 0x10000000005.
MdsServer::MdsServer(Options opts)
    : opts_(std::move(opts)), instance_(std::random_device{}() | 1ull << 40) {
  for (const auto& s : opts_.servers) up_.push_back(s.up);
}

MdsServer::~MdsServer() { Stop(); }

std::string MdsServer::Start(const std::string& control_path) {
  std::string err;
  std::vector<int> fds;
  for (const auto& s : opts_.servers) {
    int fd = Listen(s.addr, err);
    if (fd < 0) {
      for (int f : fds) close(f);
      return err;
    }
    fds.push_back(fd);
  }
  for (size_t i = 0; i < fds.size(); ++i) {  // a port 0 was the kernel's choice
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &len);
    opts_.servers[i].addr = FormatSockaddr(a);
  }
  int cfd = -1;
  if (!control_path.empty()) {
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    if (control_path.size() >= sizeof(u.sun_path)) return "control socket path too long";
    std::memcpy(u.sun_path, control_path.c_str(), control_path.size());
    unlink(control_path.c_str());
    cfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(cfd, reinterpret_cast<sockaddr*>(&u), sizeof(u)) != 0 || listen(cfd, 16) != 0) {
      for (int f : fds) close(f);
      close(cfd);
      return fmt::format("cannot listen on {}: {}", control_path, std::strerror(errno));
    }
  }
  cluster_ = Cluster::Create(opts_);
  qel_process_alloc_(&proc_);
  qel_process_start(proc_, "sim-mds");
  eng_ = qel_rpc_engine_alloc();
  qel_rpc_engine_init(proc_, eng_, 0);
  std::lock_guard<std::mutex> l(mu_);
  control_path_ = control_path;
  listeners_ = fds;
  for (size_t i = 0; i < fds.size(); ++i) {
    threads_.emplace_back([this, i, fd = fds[i]] { AcceptLoop(i, fd); });
  }
  threads_.emplace_back([this](std::stop_token st) { KeepLoop(st); });
  if (cfd >= 0) {
    listeners_.push_back(cfd);
    threads_.emplace_back([this, cfd] { ControlLoop(cfd); });
  }
  return {};
}

void MdsServer::Stop() {
  // The exchange lets one caller through; a second returns at once, even if the first is still
  // joining. proc_ is null when Start never ran or failed, and then there is nothing to tear down.
  if (stopping_.exchange(true) || !proc_) return;
  std::vector<std::jthread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : conns_) {
      // Shutdown makes a blocked read return, while closing is left to Serve, which owns the
      // descriptor.
      if (!c->done) shutdown(c->fd, SHUT_RDWR);
    }
    // Moved out so that the join happens without mu_: Serve needs that lock to finish and would
    // otherwise deadlock with this thread.
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.request_stop();
  keep_cv_.notify_all();
  threads.clear();  // joins
  for (int fd : listeners_) close(fd);
  if (!control_path_.empty()) unlink(control_path_.c_str());
  qel_process_free(proc_);
  proc_ = nullptr;
  cluster_.reset();
}

void MdsServer::AcceptLoop(size_t server, int lfd) {
  while (WaitReadable(lfd, stopping_)) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto c = std::make_shared<ConnState>();
    c->fd = fd;
    c->server = server;
    c->peer = FormatSockaddr(peer);
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) {
      close(fd);
      break;
    }
    std::erase_if(conns_, [](const auto& x) { return x->done.load(); });
    conns_.push_back(c);
    threads_.emplace_back([this, c] { Serve(c); });
  }
}

void MdsServer::Serve(std::shared_ptr<ConnState> c) {
  std::string f;
  bool up;
  {
    std::lock_guard<std::mutex> l(mu_);
    up = up_[c->server];
  }
  mds_client* client = nullptr;
  bool hello_ok = up && ReadFrame(c->fd, kControlFrame, f) && f.size() == kControlFrame &&
                  Load32(reinterpret_cast<const uint8_t*>(f.data()) + 4) == kHelloType;
  // A cut-off client's new connections end unanswered at once: a greeting left unanswered
  // would hold its dial (and the library context) for the whole silence limit per server.
  if (hello_ok && !cluster_->CutOff(c->peer)) {
    bool pinned = Load64(reinterpret_cast<const uint8_t*>(f.data()) + kFrameWordAt) != 0;
    std::string hello = ControlFrame(kHelloType, instance_);
    client = mds_client_alloc();
    qel_init_client_env(opts_.name.c_str(), eng_, client, nullptr);
    cluster_->SetPeer(client->impl->conn, c->peer);
    if (pinned) {
      _QEL_NET_ADDR_T a;
      if (qel_parse_netaddr(opts_.servers[c->server].addr.c_str(), &a) == 0) {
        mds_client_set_target(client, &a);
      }
    }
    bool ok;
    {
      std::lock_guard<std::mutex> l(c->write_mu);
      ok = WriteAll(c->fd, hello.data(), hello.size());
    }
    // A len outside [the ping's, kMaxFrame] or a short message ends the connection.
    while (ok && ReadFrame(c->fd, kControlFrame, f)) {
      const auto* b = reinterpret_cast<const uint8_t*>(f.data());
      uint32_t type = Load32(b + 4);
      if (type == kPingType) {
        if (cluster_->CutOff(c->peer)) continue;
        std::lock_guard<std::mutex> l(c->write_mu);
        ok = WriteAll(c->fd, f.data(), f.size());
        continue;
      }
      if (type != kMsgType || f.size() < kMsgHeader) break;
      qel_move_to_coroutine(proc_);
      qel_msg* m = mds_client_alloc_msg(client, kMsgType, static_cast<uint32_t>(f.size()));
      if (m) {
        std::memcpy(m->impl->buf.data() + 24, f.data() + 24, f.size() - 24);
        m->done = OnDone;
        {
          std::lock_guard<std::mutex> l(inflight_mu);
          Inflight()[m] = InFlight{c, f.substr(0, 24)};
        }
        mds_submit(client, m);
      }
      qel_move_from_coroutine(proc_);
      if (!m) break;
    }
  }
  {
    std::lock_guard<std::mutex> l(mu_);  // Stop and CutServer shut it down under mu_
    std::lock_guard<std::mutex> w(c->write_mu);
    c->done = true;
    close(c->fd);
  }
  if (client) {
    qel_move_to_coroutine(proc_);
    mds_client_fini(client);  // outstanding requests complete with 34, unsent
    __qel_free(client);
    qel_move_from_coroutine(proc_);
  }
}

void MdsServer::CutServer(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& c : conns_) {
    if (!c->done && opts_.servers[c->server].id == id) shutdown(c->fd, SHUT_RDWR);
  }
}

std::vector<std::string> MdsServer::Addrs() {
  std::vector<std::string> out;
  for (const auto& s : opts_.servers) out.push_back(s.addr);
  return out;
}

std::string MdsServer::Control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg, extra;
  in >> cmd >> arg >> extra;
  if (cmd == "fault") {
    std::istringstream all(line);
    std::vector<std::string> words;
    for (std::string w; all >> w;) words.push_back(w);
    return FaultControl(words);
  }
  if (cmd == "status" && (arg.empty() || arg == "json") && extra.empty()) {
    bool json = arg == "json";
    std::string servers;
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < opts_.servers.size(); ++i) {
      const auto& sv = opts_.servers[i];
      servers += json ? fmt::format("{}{{\"id\":{},\"addr\":\"{}\",\"up\":{}}}",
                                    i ? "," : "", sv.id, sv.addr, up_[i] ? "true" : "false")
                      : fmt::format(" server {} {} {}", sv.id, sv.addr, up_[i] ? "up" : "down");
    }
    std::string faults;
    for (const auto& [id, f] : cluster_->Faults()) {
      if (!json) {
        faults += fmt::format(" fault {} {}", id, FaultWords(f));
        continue;
      }
      std::string_view op = "any";
      for (const auto& [name, code] : kOpNames) {
        if (code == f.op) op = name;
      }
      faults += fmt::format(
          "{}{{\"id\":{},\"drop\":{},\"code\":{},\"op\":\"{}\",\"key\":\"{}\",\"client\":\"{}\","
          "\"count\":{}}}",
          faults.empty() ? "" : ",", id, f.drop, f.code, op, f.key_prefix, f.client, f.count);
    }
    if (json) {
      return fmt::format(
          "ok {{\"leader\":{},\"generation\":{},\"servers\":[{}],\"faults\":[{}]}}",
          cluster_->Leader(), cluster_->Generation(), servers, faults);
    }
    return fmt::format("ok leader {} generation {}{}{}", cluster_->Leader(),
                       cluster_->Generation(), servers, faults);
  }
  if (cmd == "heartbeat") {
    std::string client;
    in >> client;
    return Heartbeat(arg, extra, client);
  }
  if (cmd == "rewrite-master" && arg.empty()) {
    cluster_->RewriteMaster();
    return "ok";
  }
  if (cmd == "compact" && extra.empty()) {
    uint64_t g = 0;
    auto [e, err] = std::from_chars(arg.data(), arg.data() + arg.size(), g);
    if (arg.empty() || err != std::errc() || e != arg.data() + arg.size() || g == 0) {
      return fmt::format("error: bad generation \"{}\"", arg);
    }
    cluster_->Compact(g);
    return "ok";
  }
  if (cmd != "kill" && cmd != "revive" && cmd != "set-leader") {
    return fmt::format("error: unknown request \"{}\"", cmd);
  }
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), id);
  size_t idx = opts_.servers.size();
  for (size_t i = 0; i < opts_.servers.size(); ++i) {
    if (opts_.servers[i].id == id) idx = i;
  }
  if (arg.empty() || ec != std::errc() || end != arg.data() + arg.size() ||
      idx == opts_.servers.size() || !extra.empty()) {
    return fmt::format("error: bad server id \"{}\"", arg);
  }
  if (cmd == "kill") {
    {
      std::lock_guard<std::mutex> l(mu_);
      up_[idx] = false;
    }
    cluster_->Kill(id);
    CutServer(id);
  } else if (cmd == "revive") {
    cluster_->Revive(id);
    std::lock_guard<std::mutex> l(mu_);
    up_[idx] = true;
  } else {
    cluster_->SetLeader(id);
  }
  return "ok";
}

std::string MdsServer::Heartbeat(const std::string& verb, const std::string& node,
                                 const std::string& client) {
  if (verb != "keep" && verb != "stop" && verb != "delete") {
    return fmt::format("error: bad heartbeat verb \"{}\"", verb);
  }
  for (const auto* part : {&node, &client}) {
    // The parts become path segments, so an empty one or one with a slash would name a different
    // key.
    if (part->empty() || part->find('/') != std::string::npos) {
      return fmt::format("error: bad heartbeat {} \"{}\"", part == &node ? "node" : "client",
                         *part);
    }
  }
  std::string key = fmt::format("/ha/client/{}/{}/heartbeat", node, client);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (verb == "keep") {
      kept_.insert(key);
    } else {
      kept_.erase(key);
    }
  }
  // A key is written only if it could not be renewed, so repeating "keep" on a live heartbeat
  // makes no new generation. The TTL is cut to whole seconds and raised to at least 1: 900 ms
  // becomes 0, then 1.
  if (verb == "keep" && !cluster_->KeepAlive(key)) {
    uint64_t ttl = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(opts_.heartbeat_ttl).count());
    cluster_->Put(key, client, std::max<uint64_t>(ttl, 1));
  } else if (verb == "delete") {
    cluster_->Delete(key);
  }
  return "ok";
}

std::string MdsServer::FaultControl(const std::vector<std::string>& words) {
  std::string verb = words.size() > 1 ? words[1] : "";
  if (verb == "add") {
    std::string err;
    auto f = ParseFault({words.begin() + 2, words.end()}, "", err);
    if (!f) return "error: fault add: " + err;
    return fmt::format("ok {}", cluster_->AddFault(std::move(*f)));
  }
  if (verb != "clear") return fmt::format("error: bad fault verb \"{}\" (add or clear)", verb);
  if (words.size() == 2) {
    cluster_->ClearFaults();
    return "ok";
  }
  uint64_t id = 0;
  if (words.size() != 3 || !Decimal(words[2], id) || !cluster_->ClearFault(id)) {
    return fmt::format("error: fault clear: no fault \"{}\"", words.size() > 2 ? words[2] : "");
  }
  return "ok";
}

void MdsServer::KeepLoop(std::stop_token st) {
  // Three renewals fit into one TTL: 30 s gives a pass every 10 s. A 150 ms TTL would give 50 ms
  // and is held at 100 ms.
  auto every = std::max<base::Duration>(opts_.heartbeat_ttl / 3, std::chrono::milliseconds(100));
  std::unique_lock<std::mutex> l(mu_);
  // The predicate is constantly false, so the wait ends only on timeout or stop request, and the
  // check inside the loop tells the two apart.
  while (!keep_cv_.wait_for(l, st, every, [] { return false; })) {
    if (st.stop_requested()) break;
    // Renews from a copy so that mu_ is free during the engine calls; a key stopped meanwhile may
    // be renewed once more.
    std::set<std::string> keys = kept_;
    l.unlock();
    for (const auto& k : keys) cluster_->KeepAlive(k);
    l.lock();
  }
}

void MdsServer::ControlLoop(int lfd) {
  while (WaitReadable(lfd, stopping_)) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Requests are answered one at a time on this thread, so a peer that falls silent for 2 s is
    // cut short and whatever it sent is answered as the line.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string line;
    char ch;
    while (line.size() < 4096 && read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
    std::string answer = Control(line) + "\n";
    WriteAll(fd, answer.data(), answer.size());
    close(fd);
  }
}

}  // namespace korvel::sim
