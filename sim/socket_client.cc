#include "sim/socket_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "pkg/base/os_error.h"
#include "sim/cluster.h"
#include "sim/frame.h"
#include "sim/internal.h"
#include "sim/wire.h"

namespace korvel::sim {
namespace {

// Completion codes: 9 when no server can be dialled or the connection is lost, 34 once Finish has
// run, 200 when the greeting shows another server instance.
constexpr uint32_t kConnLost = 9, kShutDown = 34, kRestarted = 200;

// registry_mu guards the registry and the timing.
std::mutex registry_mu;
struct Registered {
  std::vector<std::string> addrs;
  std::string source;
};
std::map<std::string, Registered>& Registry() {
  static auto* r = new std::map<std::string, Registered>();
  return *r;
}
std::chrono::milliseconds ping_interval{1000}, silence_limit{3000};

}  // namespace

void RegisterServersForTest(const std::string& cluster, std::vector<std::string> addrs,
                            std::string source) {
  std::lock_guard<std::mutex> l(registry_mu);
  Registry()[cluster] = Registered{std::move(addrs), std::move(source)};
}

std::string SocketSourceForTest(const std::string& cluster) {
  std::lock_guard<std::mutex> l(registry_mu);
  auto it = Registry().find(cluster);
  return it == Registry().end() ? std::string() : it->second.source;
}

void UnregisterServersForTest(const std::string& cluster) {
  std::lock_guard<std::mutex> l(registry_mu);
  Registry().erase(cluster);
}

void SetSocketTimingForTest(std::chrono::milliseconds ping, std::chrono::milliseconds silence) {
  std::lock_guard<std::mutex> l(registry_mu);
  ping_interval = ping;
  silence_limit = silence;
}

std::optional<std::vector<std::string>> SocketServers(const std::string& cluster) {
  {
    std::lock_guard<std::mutex> l(registry_mu);
    auto it = Registry().find(cluster);
    if (it != Registry().end()) return it->second.addrs;
  }
  if (cluster.empty() || cluster.front() == '.' || cluster.find('/') != std::string::npos) {
    return std::nullopt;
  }
  auto text = base::ReadFile("/etc/belvarin/" + cluster + ".servers");
  if (!text) return std::nullopt;
  std::vector<std::string> addrs;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    for (std::string w; words >> w;) addrs.push_back(w);
  }
  if (addrs.empty()) return std::nullopt;
  return addrs;
}

SocketClient::SocketClient(qel_process* proc, qel_rpc* rpc, std::vector<std::string> addrs,
                           std::string source)
    : proc_(proc), rpc_(rpc), addrs_(std::move(addrs)), source_(std::move(source)), ping_([] {
        std::lock_guard<std::mutex> l(registry_mu);
        return ping_interval;
      }()),
      silence_([] {
        std::lock_guard<std::mutex> l(registry_mu);
        return silence_limit;
      }()) {
  reader_ = std::jthread([this](std::stop_token st) { ReadLoop(st); });
}

// Joins the reader before closing fd_, as it may still be polling it; that can take a full ping
// interval. Outstanding requests are not completed here, only in Finish.
SocketClient::~SocketClient() {
  reader_.request_stop();
  cv_.notify_all();
  reader_.join();
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ >= 0) close(fd_);
}

// Takes effect at the next dial; a live connection is kept.
void SocketClient::SetTarget(std::string addr) {
  std::lock_guard<std::mutex> l(mu_);
  target_ = std::move(addr);
}

// The state may be touched only in library context, hence the job. It captures rpc instead of
// this, so it does not depend on the client object.
void SocketClient::SetState(int state) {
  qel_rpc* rpc = rpc_;
  PostJob(proc_, [rpc, state] { rpc->state = state; });
}

bool SocketClient::DialLocked() {
  std::vector<std::string> cands = target_.empty() ? addrs_ : std::vector{target_};
  for (const auto& addr : cands) {
    sockaddr_storage ss;
    socklen_t len = 0;
    auto hp = SplitHostPort(addr);
    if (!hp || hp->port == 0 || !ToSockaddr(addr, ss, len)) continue;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_storage from;
    socklen_t from_len = 0;
    if (!source_.empty() && ToSockaddr(source_ + ":0", from, from_len) &&
        bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
      close(fd);
      continue;
    }
    timeval tv{};
    tv.tv_sec = silence_.count() / 1000;
    tv.tv_usec = (silence_.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string hello = ControlFrame(kHelloType, target_.empty() ? 0 : 1), greeting;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        !WriteAll(fd, hello.data(), hello.size()) || !ReadFrame(fd, kControlFrame, greeting) ||
        greeting.size() != kControlFrame ||
        Load32(reinterpret_cast<const uint8_t*>(greeting.data()) + 4) != kHelloType) {
      close(fd);
      continue;
    }
    uint64_t inst = Load64(reinterpret_cast<const uint8_t*>(greeting.data()) + kFrameWordAt);
    if (!instance_) instance_ = inst;
    if (*instance_ != inst) restarted_ = true;
    fd_ = fd;
    last_rx_ = std::chrono::steady_clock::now();
    SetState(QEL_RPC_WORK);
    cv_.notify_all();
    return true;
  }
  return false;
}

void SocketClient::DropLocked(int fd, uint32_t code) {
  // A caller may hold a descriptor that was already dropped or replaced; it must not take down the
  // newer connection.
  if (fd != fd_ || fd < 0) return;
  shutdown(fd, SHUT_RDWR);  // the reader closes it, so no poll meets a reused number
  fd_ = -1;
  for (auto& [xid, m] : outstanding_) PostCompletion(proc_, m, code, {});
  outstanding_.clear();
  SetState(code == kShutDown ? QEL_RPC_UNCONN : QEL_RPC_HOLDDOWN);
  Log(2, fmt::format("connection lost, {} code {}", finished_ ? "finished" : "held down", code));
}

void SocketClient::Submit(qel_msg* msg) {
  std::lock_guard<std::mutex> l(mu_);
  uint32_t code = finished_ ? kShutDown : restarted_ ? kRestarted : 0;
  if (code == 0 && fd_ < 0 && !DialLocked()) {
    SetState(QEL_RPC_HOLDDOWN);
    code = kConnLost;
  }
  // Checked again because the dial above may be what found the new instance: with 5 remembered and
  // 8 in the greeting, the dial succeeds and the request still fails with 200.
  if (code == 0 && restarted_) code = kRestarted;
  if (code != 0) {
    PostCompletion(proc_, msg, code, {});
    return;
  }
  const auto& buf = msg->impl->buf;
  uint64_t xid = Load64(buf.data() + 16);
  // Filed before the write, so that a failed write completes this message through DropLocked along
  // with the others, and only once.
  outstanding_[xid] = msg;
  if (!WriteAll(fd_, buf.data(), buf.size())) DropLocked(fd_, kConnLost);
}

void SocketClient::Finish() {
  std::lock_guard<std::mutex> l(mu_);
  finished_ = true;
  DropLocked(fd_, kShutDown);
  // DropLocked returns early when there is no connection, so anything still filed is completed
  // here.
  for (auto& [xid, m] : outstanding_) PostCompletion(proc_, m, kShutDown, {});
  outstanding_.clear();
}

std::string SocketClient::LocalAddr() {
  std::lock_guard<std::mutex> l(mu_);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (fd_ < 0) DialLocked();
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatSockaddr(ss);
}

void SocketClient::ReadLoop(std::stop_token st) {
  // The reader's own copy of the descriptor, used for poll and read without mu_ so that Submit can
  // write meanwhile. Its number cannot be reused until the reader closes it, so a difference from
  // fd_ reliably means the connection was dropped.
  int mine = -1;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      if (mine >= 0 && mine != fd_) {
        close(mine);
        mine = -1;
      }
      cv_.wait(l, st, [&] { return fd_ >= 0; });
      if (st.stop_requested()) break;
      mine = fd_;
    }
    pollfd p{mine, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(ping_.count()));
    std::string f;
    bool ok = n > 0 && ReadFrame(mine, kControlFrame, f);
    std::lock_guard<std::mutex> l(mu_);
    // The connection may have gone during the unlocked wait. Its requests were completed then, so
    // a frame read from it is discarded.
    if (fd_ != mine) continue;
    auto now = std::chrono::steady_clock::now();
    if (n <= 0) {
      std::string ping = ControlFrame(kPingType, 0);
      if (now - last_rx_ > silence_ || !WriteAll(mine, ping.data(), ping.size())) {
        DropLocked(mine, kConnLost);
      }
      continue;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(f.data());
    // ok is tested first because a failed read may leave f without a header to load from.
    if (!ok || (Load32(b + 4) == kMsgType && f.size() < kMsgHeader)) {
      DropLocked(mine, kConnLost);
      continue;
    }
    last_rx_ = now;
    // Other frames, such as echoed pings, count only as a sign of life.
    if (Load32(b + 4) != kMsgType) continue;
    auto it = outstanding_.find(Load64(b + 16));
    // An answer whose xid is not outstanding, such as a duplicate, is ignored.
    if (it == outstanding_.end()) continue;
    qel_msg* m = it->second;
    outstanding_.erase(it);
    uint32_t code = Load32(b + kFrameCodeAt);
    bool has_reply = Load32(b + kFrameHasReplyAt) != 0;
    PostCompletion(proc_, m, code, has_reply ? std::move(f) : std::string());
  }
  std::lock_guard<std::mutex> l(mu_);
  // If mine is still the current descriptor, the destructor closes it; closing it here too would
  // close it twice.
  if (mine >= 0 && mine != fd_) close(mine);
}

}  // namespace korvel::sim
