/*
 * Registers the shared flag groups and checks their values. Install hands the flag set pointers
 * into the group itself, so the group must stay at its address until parsing is done; a group that
 * contains others passes the same flag set on to them. Validate reads the fields afterwards and
 * reports the first failure as an error with code 4.
 */
#include "pkg/korvel/commandline/cliflags/cliflags.h"

#include "pkg/base/text.h"
#include "pkg/korvel/commandline/bashcomp/bashcomp.h"
#include "pkg/korvel/commandline/clierror/clierror.h"

namespace korvel::commandline::cliflags {
namespace {

// The allowed --color values as a list prints: "[auto never always]".
std::string ColorList() {
  std::string out = "[";
  // Only the bracket is in out before the first value, so a size above 1 means that a separating
  // space is due.
  for (auto v : kColorValues) out += (out.size() > 1 ? " " : "") + std::string(v);
  return out + "]";
}

}  // namespace

void GlobalFlags::Install(cli::FlagSet& fs) {
  fs.Bool(&Quiet, "quiet", 'q', "disable printing of error messages to the console");
  fs.Uint(&Verbose, "verbose", 'v', "set the output verbosity");
}

void KvstoreFlags::Install(cli::FlagSet& fs) {
  fs.String(&ClusterName, "cluster", 'c', "the name of the cluster to operate on");
  fs.Uint32(&Timeout, "kvstore-timeout", 0,
            "initial key-value store connection timeout; possible values are: 0 - infinite "
            "timeout, >0 - timeout in seconds");
  // This has to follow the registration of "cluster": an unknown name aborts.
  fs.SetCompletionFunc("cluster", std::string(bashcomp::kClusterNames));
}

void RequestFlags::Install(cli::FlagSet& fs) {
  fs.Int32(&MasterTimeout, "master-timeout", 0,
           "timeout to wait for a response from the master instance of korvel; possible values "
           "are: -1 - do not wait for response, 0 - infinite timeout, >0 - timeout in seconds");
  Kvstore.Install(fs);
}

base::Error RequestFlags::Validate() const {
  // -1 is the lowest value with a meaning, so -2 is the first one refused.
  if (MasterTimeout >= -1) return nullptr;
  return clierror::NewErrorf(4, "invalid value for --master-timeout: {}", MasterTimeout);
}

void NodeAddressFlags::Install(cli::FlagSet& fs) {
  fs.String(&NodeId, "node-id", 'N', "perform action for the node with the specified identifier");
  fs.Value(
      "ip", "",
      [this](const std::string& s) -> base::Error {
        // NodeIP is assigned before the test, so a bad address also clears one that an earlier
        // occurrence had set.
        NodeIP = IP::Parse(s);
        if (!NodeIP) return base::New("invalid string being converted to IP address");
        return nullptr;
      },
      "node-ip", 'n', "perform action for the node with the specified IP address");
  fs.SetCompletionFunc("node-id", std::string(bashcomp::kNodeIds));
  fs.SetCompletionFunc("node-ip", std::string(bashcomp::kNodeIps));
}

base::Error CheckSingleNodeFlag(const NodeAddressFlags& f) {
  // An empty id counts as not given. Giving neither flag passes too, so a command that needs a
  // node must check for that itself.
  if (f.NodeId.empty() || !f.NodeIP) return nullptr;
  return clierror::NewError(
      4, "only one of --node-id or --node-ip flags could be specified at the same time");
}

void NodeRequestFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  Address.Install(fs);
}

base::Error NodeRequestFlags::Validate() const {
  // The request is checked first: with a master timeout of -2 and both node flags, only the
  // timeout is reported.
  if (auto e = Request.Validate()) return e;
  return CheckSingleNodeFlag(Address);
}

void OutputFlags::Install(cli::FlagSet& fs) {
  fs.Bool(&XML, "xml", 'X', "print data in XML format");
  // Hidden is just a mark; the flag is registered like the others, and Validate counts it.
  fs.MarkHidden("xml");
  fs.Bool(&JSON, "json", 'j', "print data in JSON format");
}

base::Error OutputFlags::Validate() const {
  if (XML && JSON) return clierror::NewError(4, "only a single output format may be selected");
  return nullptr;
}

void ResourceFlags::Install(cli::FlagSet& fs) {
  fs.String(&Path, "path", 'P', "full path to the resource contents");
  fs.Int64(&Priority, "prio", 'p', "priority for resource relocation");
  // This group has no Validate of its own; the master timeout is checked through Request.
  Request.Install(fs);
}

void ColorFlags::Install(cli::FlagSet& fs) {
  fs.String(&When, "color", 0, "set colored output behavior, possible values are: " + ColorList());
  fs.SetCompletionFunc("color", std::string(bashcomp::kColorWhen));
}

base::Error ColorFlags::Validate() const {
  for (auto v : kColorValues) {
    // The comparison is exact, so "Never" and an empty value are refused.
    if (When == v) return nullptr;
  }
  return clierror::NewErrorf(4, "invalid --color value {}; possible values are: {}",
                             base::Quote(When), ColorList());
}

}  // namespace korvel::commandline::cliflags
