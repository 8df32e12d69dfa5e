/*
 * Checks Expect against one fixed cluster state, with rows for the message types it handles and
 * one for a type it does not. State builds a cluster whose resources are spread over node lists,
 * the broken set and a transition, and Msg and Modify wrap payloads into messages. The single test
 * runs a table against that state or against a variant with fewer capabilities, and ends with a
 * cluster that has no nodes. Changing an entry in State can flip the result of several rows.
 */
#include "pkg/korvel/proto/outbox/expect.h"

#include <gtest/gtest.h>

namespace korvel::outbox {
namespace {

using globalstate::Cluster;
using globalstate::Resource;

// The node taken as the tool's own. Rows for lists, replies and most modify operations are judged
// by its resources.
const char* kLocal = "n1";

// Resource names tell where each one lives: nfs-a on n1, nfs-b on the suspended n2, nfs-x in the
// broken set and nfs-t in transition. Names such as nfs-y and nfs-z, and the node n7, are left out
// on purpose so that rows can ask for something absent.
Cluster State() {
  Cluster s = globalstate::NewCluster();
  // The second capability turns on the token rules, which the suspend and resume rows rely on.
  s.Capabilities = {"basic", "ob:nst"};
  globalstate::Node n1 = globalstate::NewNodeBuilder()
                             .Resources({{"nfs-a", Resource{.Priority = 5, .Path = "/a"}}})
                             .Annotations({{"node-roles", "ISCSI,NFS"}, {"x", "1"}})
                             .Build();
  globalstate::Node n2 = globalstate::NewNodeBuilder()
                             .Resources({{"nfs-b", Resource{.Priority = 1, .Path = "/b"}}})
                             .Status(std::string(proto::kNodeStatusSuspended))
                             .Build();
  // The only token in the state. Its second field differs from the one the suspend row sends,
  // which shows that tokens are matched by id alone.
  n2.SuspendTokens.push_back({{"t1", "first"}});
  s.Nodes = {{"n1", n1}, {"n2", n2}};
  // Neither this resource nor the one in transition is on a node's list. A resource list naming
  // both is therefore still applied, and a failed relocation of nfs-x counts as shown.
  s.Broken = {{"nfs-x", Resource{.Path = "/x"}}};
  s.Transition.Add("n9", "n2", {{"nfs-t", Resource{.Path = "/t"}}});
  return s;
}

// The payload is given apart from the type, so a caller must set the member of OutboxData that
// belongs to the type; Expect returns false otherwise.
proto::OutboxMessage Msg(std::string_view type, proto::OutboxData d) {
  return proto::OutboxMessage{.Type = std::string(type), .Data = std::move(d)};
}

// The target holds a node id for a move and the new name for a rename. The resource is needed for
// add and set only, so it defaults to none.
proto::OutboxMessage Modify(std::string_view op, std::string name, std::string target = "",
                            std::optional<proto::ClusterResource> r = std::nullopt) {
  return Msg(proto::kResourceModify,
             {.ResourceModify = proto::ResourceModify{.Name = std::move(name),
                                                      .Resource = r,
                                                      .Operation = std::string(op),
                                                      .Target = std::move(target)}});
}

TEST(ExpectTest, EveryType) {
  Cluster s = State();
  // The same nodes and tokens without the token capability. Asking for the suspend token t2 is
  // false in the full state and true here, because only the status is read; a resume of n2 is
  // false here because the node is not ok.
  Cluster noNst = State();
  noNst.Capabilities = {"basic"};
  // Matches n1's nfs-a in both path and priority. The row that sets priority 6 with the same path
  // is false, so the priority is shown to take part in the comparison.
  proto::ClusterResource a{.Priority = 5, .Path = "/a"};
  struct Case {
    const char* name;
    proto::OutboxMessage msg;
    bool want;
    // Null selects the common state; a row names another only when it needs one.
    const Cluster* state = nullptr;
  } cases[] = {
      {"join registered", Msg(proto::kNodeJoin, {.NodeJoin = proto::NodeJoin{}}), true},
      {"leave still there", Msg(proto::kNodeLeave, {.NodeLeave = proto::NodeLeave{"n2"}}), false},
      {"leave gone", Msg(proto::kNodeLeave, {.NodeLeave = proto::NodeLeave{"n7"}}), true},
      {"suspend with token",
       Msg(proto::kNodeSuspend, {.NodeSuspend = proto::NodeSuspend{"n2", {{"t1", ""}}}}), true},
      {"suspend token missing",
       Msg(proto::kNodeSuspend, {.NodeSuspend = proto::NodeSuspend{"n2", {{"t2", ""}}}}), false},
      {"suspend without nst ignores tokens",
       Msg(proto::kNodeSuspend, {.NodeSuspend = proto::NodeSuspend{"n2", {{"t2", ""}}}}), true,
       &noNst},
      {"resume token remains",
       Msg(proto::kNodeResume, {.NodeResume = proto::NodeResume{"n2", {"t1"}}}), false},
      {"resume other token, still suspended with t1",
       Msg(proto::kNodeResume, {.NodeResume = proto::NodeResume{"n2", {"t0"}}}), true},
      {"resume without nst wants ok",
       Msg(proto::kNodeResume, {.NodeResume = proto::NodeResume{"n2", {}}}), false, &noNst},
      {"list applied",
       Msg(proto::kResourceList,
           {.ResourceList = proto::ResourceList{{{"nfs-a", a}, {"nfs-x", {}}, {"nfs-t", {}}}}}),
       true},
      {"list with an extra resource",
       Msg(proto::kResourceList, {.ResourceList = proto::ResourceList{{}}}), false},
      {"cleanup of all, one left",
       Msg(proto::kCleanupBroken, {.CleanupBroken = proto::CleanupBroken{}}), false},
      {"cleanup of another",
       Msg(proto::kCleanupBroken, {.CleanupBroken = proto::CleanupBroken{.Name = "nfs-y"}}), true},
      {"add listed", Modify(proto::kResourceOperationAdd, "nfs-a", "", a), true},
      {"set other priority",
       Modify(proto::kResourceOperationSet, "nfs-a", "",
              proto::ClusterResource{.Priority = 6, .Path = "/a"}),
       false},
      {"move to n2", Modify(proto::kResourceOperationMove, "nfs-b", "n2"), true},
      {"move to unregistered", Modify(proto::kResourceOperationMove, "nfs-b", "n7"), false},
      {"delete still listed", Modify(proto::kResourceOperationDelete, "nfs-a"), false},
      {"delete gone", Modify(proto::kResourceOperationDelete, "nfs-z"), true},
      {"rename done", Modify(proto::kResourceOperationRename, "nfs-old", "nfs-a"), true},
      {"rename not done", Modify(proto::kResourceOperationRename, "nfs-a", "nfs-new"), false},
      {"unknown operation", Modify("resource_operation_frob", "nfs-a"), false},
      {"relocation replies",
       Msg(proto::kRelocationReply,
           {.RelocationReply =
                proto::RelocationReply{
                    "n9",
                    {{"nfs-a", {std::string(proto::kRelocationOk), ""}},
                     {"nfs-x", {std::string(proto::kRelocationFatalError), "e"}}}}}),
       true},
      {"relocation ok but not listed",
       Msg(proto::kRelocationReply,
           {.RelocationReply =
                proto::RelocationReply{"n9",
                                       {{"nfs-x", {std::string(proto::kRelocationOk), ""}}}}}),
       false},
      {"unregister failed but not broken",
       Msg(proto::kUnregisterReply,
           {.UnregisterReply =
                proto::UnregisterReply{
                    "n2", {{"nfs-a", {std::string(proto::kUnregisterFailed), "e", {}}}}}}),
       false},
      {"unregister ok and listed",
       Msg(proto::kUnregisterReply,
           {.UnregisterReply =
                proto::UnregisterReply{"n2",
                                       {{"nfs-a", {std::string(proto::kUnregisterOk), "", {}}}}}}),
       true},
      {"relocate still on source",
       Msg(proto::kResourceRelocate, {.ResourceRelocate = proto::ResourceRelocate{"nfs-a", "n1"}}),
       true},
      {"relocate not there",
       Msg(proto::kResourceRelocate, {.ResourceRelocate = proto::ResourceRelocate{"nfs-a", "n2"}}),
       false},
      {"annotations guarded, roles reordered",
       Msg(proto::kNodeSetAnnotations,
           {.NodeSetAnnotations =
                proto::NodeSetAnnotations{
                    {{"node-roles", "NFS,ISCSI"}}, {{"node-roles", ""}}, "n1"}}),
       true},
      {"annotations guarded, new key missing",
       Msg(proto::kNodeSetAnnotations,
           {.NodeSetAnnotations = proto::NodeSetAnnotations{{{"y", "2"}}, {{"y", ""}}, "n1"}}),
       false},
      {"annotations unguarded, whole map",
       Msg(proto::kNodeSetAnnotations,
           {.NodeSetAnnotations =
                proto::NodeSetAnnotations{{{"node-roles", "NFS,ISCSI"}}, {}, "n1"}}),
       false},
      {"agent init never",
       Msg(proto::kAgentInitRequest, {.AgentInitRequest = proto::AgentInitRequest{}}), false},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Expect(c.msg, kLocal, c.state ? *c.state : s), c.want);
  }
  // In the first row a join is fulfilled because n1 is registered. Here the same message gives
  // false, so the result comes from the state and not from the message type.
  Cluster empty = globalstate::NewCluster();
  EXPECT_FALSE(Expect(Msg(proto::kNodeJoin, {.NodeJoin = proto::NodeJoin{}}), kLocal, empty));
}

}  // namespace
}  // namespace korvel::outbox
