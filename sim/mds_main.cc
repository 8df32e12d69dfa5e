// sim-mds: the storage-cluster stand-in as a process, for whole-system runs.
//   sim-mds --name C --server HOST:PORT[/HOSTID] ... [--control PATH] [--poll-timeout S]
//           [--status-ttl S] [--election-delay S] [--heartbeat-ttl S]
// HOST is an IPv4 address or a bracketed IPv6 one ("[::1]:7001").
// Servers take ids 1.. in the order given (host id: the id unless given, in hex); the
// first leads. Prints "ready" and the bound addresses (port 0: the kernel picks) once every socket listens; SIGTERM stops it with exit 0.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "pkg/base/clock.h"
#include "sim/mds_server.h"

namespace {

int Usage(const std::string& why) {
  fmt::print(stderr, "sim-mds: {}\n", why);
  return 1;
}

bool Number(const std::string& t, uint64_t& v, int base = 10) {
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

}  // namespace

int main(int argc, char** argv) {
  using korvel::sim::Options;
  Options o;
  o.clock = &korvel::base::SystemClock();
  std::string control;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return Usage(fmt::format("flag {} needs a value", flag));
    std::string v = argv[++i];
    uint64_t n = 0;
    if (flag == "--name") {
      o.name = v;
    } else if (flag == "--control") {
      control = v;
    } else if (flag == "--server") {
      korvel::sim::Server s;
      s.id = o.servers.size() + 1;
      s.host_id = s.id;
      size_t slash = v.find('/');
      s.addr = v.substr(0, slash);
      if (slash != std::string::npos && !Number(v.substr(slash + 1), s.host_id, 16)) {
        return Usage(fmt::format("bad host id in --server \"{}\"", v));
      }
      o.servers.push_back(s);
    } else if (flag == "--poll-timeout" || flag == "--status-ttl" ||
               flag == "--election-delay" || flag == "--heartbeat-ttl") {
      if (!Number(v, n) || n == 0) return Usage(fmt::format("bad {} \"{}\"", flag, v));
      auto d = korvel::base::Duration(std::chrono::seconds(n));
      (flag == "--poll-timeout"     ? o.watch_timeout
       : flag == "--status-ttl"     ? o.status_ttl
       : flag == "--heartbeat-ttl" ? o.heartbeat_ttl
                                    : o.election_delay) = d;
    } else {
      return Usage(fmt::format("unknown flag {}", flag));
    }
  }
  if (o.name.empty()) return Usage("--name is required");
  if (o.servers.empty()) return Usage("at least one --server is required");
  o.leader = 1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits it
  korvel::sim::MdsServer server(o);
  if (std::string err = server.Start(control); !err.empty()) return Usage(err);
  fmt::print("ready {}\n", fmt::join(server.Addrs(), " "));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
