// The `top` step on an in-memory store seeded with a small cluster, for the screen smoke
// test: it runs on the terminal it is given, ends like the tool (the step's code, its message
// on standard error) and, as the command runner does, takes interrupt and terminate as the
// end of the command's context.
#include <csignal>
#include <cstdio>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/commandline/top/top.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/sighandler/sighandler.h"

using namespace korvel;

int main() {
  sighandler::Setup();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto stop = sighandler::New([c = cancel](int) { c(); }, {SIGINT, SIGTERM});

  auto inner = std::make_shared<keyvalue::fake::Client>();
  auto client = std::make_shared<keyvalue::fake::Faulty>(inner);
  inner->SetNode("n1", "10.0.0.1");
  client->SetConfig(keyvalue::config::Backend{
      .BelvarinKV = keyvalue::config::BelvarinKVConfig{.ClusterName = "alpha"}});
  inner->SetMembers({keyvalue::Member{
      .Endpoints = {"127.0.0.1:1"}, .Status = keyvalue::MemberStatusLeader, .NodeId = "n1"}});
  auto state = globalstate::NewCluster();
  state.Nodes["n1"] = globalstate::NewNodeBuilder()
                          .Address("10.0.0.1")
                          .Resources({{"nfs-a", globalstate::Resource{.Priority = 1}}})
                          .Build();
  state.Nodes["n2"] = globalstate::NewNodeBuilder().Address("10.0.0.2").Build();
  const base::Context bg = base::Background();
  if (cluster::StoreState(bg, *client, state) ||
      client->Put(bg, "/ha/client/n1/c1/heartbeat", "1")) {
    std::fputs("cannot seed the store\n", stderr);
    return 1;
  }

  auto r = top::Execute(ctx, client);
  stop->Uninstall();
  if (r.Err) {
    std::fprintf(stderr, "%s\n", r.Err.Text().c_str());
    return 1;
  }
  if (r.Code != 0) std::fprintf(stderr, "%s\n", r.Text.c_str());
  return r.Code;
}
