/*
 * Runs Validate over a table of messages and compares the error text, empty meaning accepted. Each
 * row gives the capabilities and type and fills a payload through its setup function; no cluster
 * state is involved. Refusals must also be free of an outbox code, which separates them from the
 * coded ones of Require.
 */
#include "pkg/korvel/proto/outbox/validate.h"

#include <gtest/gtest.h>

#include "pkg/base/error.h"
#include "pkg/korvel/proto/outbox/error.h"

namespace korvel::outbox {
namespace {

using proto::OutboxData;

// Unlike the helper of the same name in the Require test, this one takes a path as its third
// argument, ahead of source and target.
proto::ResourceModify Modify(std::string op, std::string name, std::string path,
                             std::string source = "", std::string target = "") {
  proto::ResourceModify m;
  m.Name = std::move(name);
  m.Operation = std::move(op);
  // An empty path leaves Resource absent instead of present with an empty path. The row "add
  // without path" therefore tests the absent resource.
  if (!path.empty()) m.Resource = proto::ClusterResource{.Path = std::move(path)};
  m.Source = std::move(source);
  m.Target = std::move(target);
  return m;
}

// The first rows fix the order of the checks: capabilities, then type, then payload. The others
// take a payload with a member missing or one that is just complete enough.
TEST(Validate, Table) {
  using Setup = void (*)(OutboxData&);
  struct Case {
    const char* what;
    proto::Capabilities caps;
    std::string type;
    // Fills the payload only. As a function pointer it takes no captures, and a row that leaves
    // the data untouched stands for an absent payload.
    Setup setup;
    std::string want;  // empty: accepted
  } cases[] = {
      {"unsupported capability comes before the type",
       {"basic", "xyz"},
       "bogus",
       [](OutboxData&) {},
       "message has unsupported capabilities"},
      {"no capabilities pass",
       {},
       "agent_init_request",
       [](OutboxData& d) { d.AgentInitRequest.emplace(); },
       ""},
      {"unknown type",
       {"basic"},
       "relocate_request",
       [](OutboxData&) {},
       "unknown message type \"relocate_request\""},
      {"unknown type is quoted with escapes",
       {"basic"},
       "a\"b",
       [](OutboxData&) {},
       "unknown message type \"a\\\"b\""},
      {"absent payload",
       {"basic"},
       "resource_list",
       [](OutboxData&) {},
       "malformed \"resource_list\" message"},
      {"payload of another type is not looked at",
       {"basic"},
       "cleanup_broken",
       [](OutboxData& d) { d.ResourceList.emplace(); },
       "malformed \"cleanup_broken\" message"},
      {"join without address",
       {"basic"},
       "node_join",
       [](OutboxData& d) { d.NodeJoin.emplace(); },
       "malformed \"node_join\" message"},
      {"join with address",
       {"basic"},
       "node_join",
       [](OutboxData& d) { d.NodeJoin = proto::NodeJoin{.NodeAddress = "10.0.0.1"}; },
       ""},
      {"leave without node",
       {"basic"},
       "node_leave",
       [](OutboxData& d) { d.NodeLeave.emplace(); },
       "malformed \"node_leave\" message"},
      {"suspend without node",
       {"basic"},
       "node_suspend",
       [](OutboxData& d) { d.NodeSuspend.emplace(); },
       "malformed \"node_suspend\" message"},
      {"resume with node",
       {"basic"},
       "node_resume",
       [](OutboxData& d) { d.NodeResume = proto::NodeResume{.NodeId = "n1"}; },
       ""},
      {"empty resource list",
       {"basic"},
       "resource_list",
       [](OutboxData& d) { d.ResourceList.emplace(); },
       ""},
      {"add without path",
       {"basic"},
       "resource_modify",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_add", "nfs-1", ""); },
       "malformed \"resource_modify\" message"},
      {"set with path",
       {"basic"},
       "resource_modify",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_set", "nfs-1", "/p"); },
       ""},
      {"move without target",
       {"basic"},
       "resource_modify",
       [](OutboxData& d) {
         // The empty third argument is the path, "n1" is the source, and the target keeps its
         // empty default, which is what gets the move refused.
         d.ResourceModify = Modify("resource_operation_move", "nfs-1", "", "n1");
       },
       "malformed \"resource_modify\" message"},
      {"move complete",
       {"basic"},
       "resource_modify",
       [](OutboxData& d) {
         // Differs from the incomplete move by the target alone. It passes without a resource
         // path, which only add and set require.
         d.ResourceModify = Modify("resource_operation_move", "nfs-1", "", "n1", "n2");
       },
       ""},
      {"delete needs only the name",
       {"basic"},
       "resource_modify",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_delete", "nfs-1", ""); },
       ""},
      {"rename without new name",
       {"basic"},
       "resource_modify",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_rename", "nfs-1", ""); },
       "malformed \"resource_modify\" message"},
      {"unknown operation",
       {"basic"},
       "resource_modify",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_copy", "nfs-1", "/p"); },
       "unknown resource operation type \"resource_operation_copy\""},
      {"relocation reply without source",
       {"basic"},
       "relocation_reply",
       [](OutboxData& d) { d.RelocationReply.emplace(); },
       "malformed \"relocation_reply\" message"},
      {"unregister reply with target",
       {"basic"},
       "unregister_reply",
       [](OutboxData& d) { d.UnregisterReply = proto::UnregisterReply{.TargetNodeId = "n2"}; },
       ""},
      {"relocate leaves the node to the state check",
       {"basic"},
       "resource_relocate",
       [](OutboxData& d) { d.ResourceRelocate = proto::ResourceRelocate{.Name = "nfs-1"}; },
       ""},
      {"relocate without name",
       {"basic"},
       "resource_relocate",
       [](OutboxData& d) { d.ResourceRelocate = proto::ResourceRelocate{.NodeId = "n1"}; },
       "malformed \"resource_relocate\" message"},
      {"annotations without node",
       {"basic"},
       "node_set_annotations",
       [](OutboxData& d) { d.NodeSetAnnotations.emplace(); },
       "malformed \"node_set_annotations\" message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new message for each row, so no payload of an earlier row is left in it.
    proto::OutboxMessage m;
    // Set here because Validate reads the capabilities from the message itself, whereas Require
    // goes by those of the cluster.
    m.Capabilities = c.caps;
    m.Type = c.type;
    c.setup(m.Data);
    base::Error err = Validate(m);
    if (c.want.empty()) {
      // The text is printed only on failure, to show which error refused a message that should
      // pass.
      EXPECT_FALSE(err) << err.Text();
    } else {
      // Stops the test if there is no error, since the next checks read from it; the remaining
      // rows are then skipped.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_EQ(base::As<Error>(err), nullptr);  // shape failures are never coded
    }
  }
}

}  // namespace
}  // namespace korvel::outbox
