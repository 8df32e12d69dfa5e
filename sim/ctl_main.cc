// sim-ctl: sends one request to a sim-mds control socket and prints the answer.
// Exit 0 on "ok", 1 on bad input (the error names the argument) or a refused request.
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/frame.h"
#include "sim/mds_server.h"

namespace {

constexpr char kUsage[] = R"(usage: sim-ctl --control PATH COMMAND [ARGS]
  status [--json]             servers, leader, generation, active faults
  kill ID | revive ID | set-leader ID
  rewrite-master              same leader, a new master record
  compact GEN                 watches from below GEN get 203
  heartbeat keep|stop|delete NODE CLIENT
  fault add (--drop | --code N) [--op OP] [--key PREFIX] [--client ADDR] [--count N]
                              prints the rule's id. --drop swallows the matching
                              requests (no answer); --code N answers them with N.
                              OP: put get keepalive range watch delete (any without).
                              ADDR: the client's host (any port) or host:port,
                              [v6]:port. A --drop for a client without --op, --key
                              or --count cuts it off the store: its pings go
                              unanswered too and its new connections are closed
                              ungreeted.
                              --count N: the rule is gone after N requests.
  fault clear [ID]            removes that rule, or every rule)";

// Returns 1 as well as printing, so main can report an error and pick its exit code in one return.
int Fail(const std::string& why) {
  fmt::print(stderr, "sim-ctl: {}\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    fmt::print("{}\n", kUsage);
    return 0;
  }
  if (args.size() < 3 || args[0] != "--control") return Fail(kUsage);
  const std::string path = args[1], cmd = args[2];
  std::vector<std::string> rest(args.begin() + 3, args.end());
  std::string line;
  if (cmd == "status") {
    if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "--json")) {
      return Fail(fmt::format("status: unexpected argument \"{}\"", rest[0]));
    }
    line = rest.empty() ? "status" : "status json";
  } else if (cmd == "kill" || cmd == "revive" || cmd == "set-leader" || cmd == "compact") {
    const char* what = cmd == "compact" ? "GEN" : "ID";
    if (rest.size() != 1) return Fail(fmt::format("{}: needs one {}", cmd, what));
    if (rest[0].empty() || rest[0].find_first_not_of("0123456789") != std::string::npos) {
      return Fail(fmt::format("{}: bad {} \"{}\"", cmd, what, rest[0]));
    }
    line = cmd + " " + rest[0];
  } else if (cmd == "heartbeat") {
    if (rest.empty() || (rest[0] != "keep" && rest[0] != "stop" && rest[0] != "delete")) {
      return Fail(fmt::format("heartbeat: bad verb \"{}\" (keep, stop or delete)",
                              rest.empty() ? "" : rest[0]));
    }
    if (rest.size() != 3) return Fail("heartbeat: needs NODE and CLIENT");
    line = fmt::format("heartbeat {} {} {}", rest[0], rest[1], rest[2]);
  } else if (cmd == "fault") {
    std::string verb = rest.empty() ? "" : rest[0];
    if (verb == "add") {
      std::string err;
      auto f = korvel::sim::ParseFault({rest.begin() + 1, rest.end()}, "--", err);
      if (!f) return Fail("fault add: " + err);
      line = "fault add " + korvel::sim::FaultWords(*f);
    } else if (verb == "clear") {
      if (rest.size() > 2) return Fail(fmt::format("fault clear: unexpected argument \"{}\"", rest[2]));
      if (rest.size() == 2 &&
          (rest[1].empty() || rest[1].find_first_not_of("0123456789") != std::string::npos)) {
        return Fail(fmt::format("fault clear: bad ID \"{}\"", rest[1]));
      }
      line = rest.size() == 2 ? "fault clear " + rest[1] : "fault clear";
    } else {
      return Fail(fmt::format("fault: bad verb \"{}\" (add or clear)", verb));
    }
  } else if (cmd == "rewrite-master") {
    if (!rest.empty()) return Fail(fmt::format("{}: unexpected argument \"{}\"", cmd, rest[0]));
    line = cmd;
  } else {
    return Fail(fmt::format("unknown command \"{}\"", cmd));
  }
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  if (path.size() >= sizeof(u.sun_path)) return Fail(fmt::format("--control: path too long"));
  std::memcpy(u.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&u), sizeof(u)) != 0) {
    return Fail(fmt::format("--control: cannot connect to {}: {}", path, std::strerror(errno)));
  }
  line += "\n";
  std::string answer;
  char ch;
  if (korvel::sim::WriteAll(fd, line.data(), line.size())) {
    while (answer.size() < (1 << 20) && read(fd, &ch, 1) == 1 && ch != '\n') answer += ch;
  }
  close(fd);
  if (answer.starts_with("ok")) {
    if (answer.size() > 3) fmt::print("{}\n", answer.substr(3));
    return 0;
  }
  return Fail(answer.empty() ? "no answer from sim-mds" : answer);
}
