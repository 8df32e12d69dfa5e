// The `top` step on an in-memory store seeded with a small cluster, for the screen smoke
// test: it runs on the terminal it is given, ends like the tool (the step's code, its message
// on standard error; the argument "unregistered" makes the local node unknown) and, as the command
// runner does, takes interrupt and terminate as the end of the command's context.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/top/top.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/sighandler/sighandler.h"

using namespace korvel;

int main(int argc, char** argv) {
  sighandler::Setup();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto stop = sighandler::New([c = cancel](int) { c(); }, {SIGINT, SIGTERM});

  auto inner = std::make_shared<keyvalue::fake::Client>();
  auto client = std::make_shared<keyvalue::fake::Faulty>(inner);
  // "unregistered": the local node is not in the cluster.
  const bool unregistered = argc > 1 && std::string_view(argv[1]) == "unregistered";
  inner->SetNode(unregistered ? "n9" : "n1", "10.0.0.1");
  client->SetConfig(keyvalue::config::Backend{
      .BelvarinKV = keyvalue::config::BelvarinKVConfig{.ClusterName = "alpha"}});
  inner->SetMembers({keyvalue::Member{
      .Endpoints = {"127.0.0.1:1"}, .Status = keyvalue::MemberStatusLeader, .NodeId = "n1"}});
  auto state = globalstate::NewCluster();
  state.Nodes["n1"] = globalstate::NewNodeBuilder()
                          .Address("10.0.0.1")
                          .Resources({{"nfs-a", globalstate::Resource{.Priority = 1}}})
                          .Build();
  for (int i = 2; i <= 5; ++i) {
    state.Nodes[fmt::format("n{}", i)] =
        globalstate::NewNodeBuilder().Address(fmt::format("10.0.0.{}", i)).Build();
  }
  const base::Context bg = base::Background();
  if (cluster::StoreState(bg, *client, state) ||
      client->Put(bg, "/ha/client/n1/c1/heartbeat", "1")) {
    std::fputs("cannot seed the store\n", stderr);
    return 1;
  }

  base::Error err = top::Execute(ctx, *client);
  stop->Uninstall();
  if (!err) return 0;
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  const auto* coded = commandline::clierror::As(err);
  return coded ? coded->Code() : 1;
}
