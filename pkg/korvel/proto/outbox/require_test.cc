/*
 * Runs Require over a table of requests and compares the error text and the error code with the
 * expected ones. Each row fills one payload, names the sender and picks the cluster capabilities;
 * the loop builds a fresh cluster state for it, applies the row's edit if there is one and makes a
 * single call. The messages skip Validate, so many payloads here lack members that Validate would
 * demand, and the verdict comes from Require alone. The expected texts depend on the nodes, tokens
 * and resources set up in State, so a change there can alter the outcome of many rows.
 */
#include "pkg/korvel/proto/outbox/require.h"

#include <gtest/gtest.h>

#include "pkg/korvel/proto/outbox/error.h"

namespace korvel::outbox {
namespace {

using globalstate::Cluster;
using proto::OutboxData;

// Builds a node from its status, resource names and token ids. Each path is the name behind a
// slash, so "nfs-1" gets "/nfs-1". Tokens keep the order given, and an empty id is stored as a
// token of its own, which differs from passing no tokens at all.
globalstate::Node MakeNode(std::string status, std::vector<std::string> resources,
                           std::vector<std::string> tokens = {}) {
  globalstate::Node n;
  n.Status = std::move(status);
  for (auto& r : resources) n.Resources.Content[r] = globalstate::Resource{.Path = "/" + r};
  for (auto& t : tokens) {
    // Only the id is filled in; the rows tell tokens apart by nothing else.
    proto::NodeSuspendToken tok;
    tok.Id = t;
    n.SuspendTokens.push_back(tok);
  }
  return n;
}

// n1 ok, n2 suspended with the tokens "t1" and the anonymous one, n3 pending, n4 suspended
// without tokens; one resource in transition and one broken.
Cluster State(proto::Capabilities caps) {
  Cluster c = globalstate::NewCluster();
  // The capabilities of the cluster decide the token and list version rules, so the same request
  // can pass under one set and fail under the other.
  c.Capabilities = std::move(caps);
  c.Nodes["n1"] = MakeNode("ok", {"nfs-1", "nfs-1b"});
  // Gives the list rows something to compare with: a guard of 3 matches n1 and is accepted under
  // kTokens, a guard of 2 is refused.
  c.Nodes["n1"].Resources.Version = 3;
  c.Nodes["n2"] = MakeNode("suspended", {"nfs-2"}, {"t1", ""});
  c.Nodes["n3"] = MakeNode("pending", {"nfs-3"});
  c.Nodes["n4"] = MakeNode("suspended", {});
  // The name "nfs-t" is on neither n3 nor n1, so an add of it can be refused only by looking at
  // the transitions. In the same way "nfs-b" below is found only among the broken resources.
  c.Transition.Add("n3", "n1", {{"nfs-t", globalstate::Resource{.Path = "/t"}}});
  c.Broken["nfs-b"] = globalstate::Resource{.Path = "/b"};
  return c;
}

// Under this set the rows expect a suspend token or a list version to be refused as a capability
// conflict, while requests without them pass.
const proto::Capabilities kBasic = {"basic"};
// Under this set the rows expect the reverse: suspend and resume must carry at least one token,
// even if it is the anonymous one, and a resource list must carry its version.
const proto::Capabilities kTokens = {"basic", "ob:nst", "ob:rlg"};

// The list is stored as raw text, so splitting it is left to Require. That lets the join rows pass
// "" and ",,", both of which count as announcing nothing and are accepted, whereas "pr,ob:nst" is
// refused for lacking "basic".
proto::Annotations Caps(std::string list) {
  return {{std::string(proto::kAnnotationNodeCapabilities), std::move(list)}};
}

// Resource stays unset, which Validate would refuse for add and set but Require does not ask for.
// The meaning of target depends on the operation: a node id for a move, the new resource name for
// a rename.
proto::ResourceModify Modify(std::string op, std::string name, std::string source = "",
                             std::string target = "") {
  proto::ResourceModify m;
  m.Operation = std::move(op);
  m.Name = std::move(name);
  m.Source = std::move(source);
  m.Target = std::move(target);
  return m;
}

// An empty list of ids makes a request without tokens, while {""} makes one with a single
// anonymous token. The rows rely on the difference: under kTokens the first is a capability
// conflict and the second is checked against the tokens of the node.
proto::NodeSuspend Suspend(std::string node, std::vector<std::string> ids) {
  proto::NodeSuspend s{.NodeId = std::move(node)};
  for (auto& id : ids) s.Tokens.push_back(proto::SuspendToken{.Id = id, .Description = "d"});
  return s;
}

// Marks a row whose refusal must be an uncoded error. Zero is free for this because the coded
// refusals use 1 to 6.
constexpr int kPlain = 0;

// Rows are grouped by message type, with the shape failures last. Within a group, rows often
// differ in one respect only, such as the capabilities or the order of tokens, so that the pair
// shows which rule decides.
TEST(Require, Table) {
  using Setup = void (*)(OutboxData&);
  // One request with its expected verdict. The sender "n9" is registered in no state, so a row
  // that accepts it shows that the sender's registration is not required for that request.
  struct Case {
    const char* what;
    proto::Capabilities caps;
    std::string type;
    std::string sender;
    // A plain function pointer, so the lambdas cannot capture; each row has to spell out its
    // values.
    Setup setup;
    std::string want;  // empty: accepted
    // Left at kPlain, a refusal must be uncoded. The value is not looked at when want is empty.
    ErrorCode code = kPlain;
    void (*edit)(Cluster&) = nullptr;  // changes to the common state
  } cases[] = {
      // node_join
      {"join of a registered node", kBasic, "node_join", "n1",
       [](OutboxData& d) { d.NodeJoin.emplace(); }, "node \"n1\" is already registered",
       kNodeAlreadyRegistered},
      {"join announcing nothing", kTokens, "node_join", "n9",
       [](OutboxData& d) { d.NodeJoin = proto::NodeJoin{.Annotations = Caps("")}; }, ""},
      {"join announcing commas only", kTokens, "node_join", "n9",
       [](OutboxData& d) { d.NodeJoin = proto::NodeJoin{.Annotations = Caps(",,")}; }, ""},
      {"join without basic", kBasic, "node_join", "n9",
       [](OutboxData& d) { d.NodeJoin = proto::NodeJoin{.Annotations = Caps("pr,ob:nst")}; },
       "node \"n9\" has insufficient capabilities to join the cluster", kCapabilityConflict},
      // node_leave
      {"leave of a pending node", kBasic, "node_leave", "n1",
       [](OutboxData& d) { d.NodeLeave = proto::NodeLeave{"n3"}; },
       "node \"n3\" is in unexpected state (actual \"pending\", expected [\"ok\" \"suspended\"])",
       kUnexpectedNodeState},
      {"leave of an unknown node", kBasic, "node_leave", "n1",
       [](OutboxData& d) { d.NodeLeave = proto::NodeLeave{"n9"}; }, "node \"n9\" is not registered",
       kNodeNotRegistered},
      {"leave of a suspended node", kBasic, "node_leave", "n1",
       [](OutboxData& d) { d.NodeLeave = proto::NodeLeave{"n2"}; }, ""},
      // node_suspend
      {"suspend of a suspended node without tokens capability", kBasic, "node_suspend", "n1",
       [](OutboxData& d) { d.NodeSuspend = Suspend("n2", {}); },
       "node \"n2\" is in unexpected state (actual \"suspended\", expected [\"ok\"])",
       kUnexpectedNodeState},
      {"suspend token without the capability", kBasic, "node_suspend", "n1",
       [](OutboxData& d) { d.NodeSuspend = Suspend("n1", {"t1"}); },
       "suspend tokens are not supported by cluster capabilities", kCapabilityConflict},
      {"suspend without token, no capability", kBasic, "node_suspend", "n1",
       [](OutboxData& d) { d.NodeSuspend = Suspend("n1", {}); }, ""},
      {"suspend without token under the capability", kTokens, "node_suspend", "n1",
       [](OutboxData& d) { d.NodeSuspend = Suspend("n1", {}); },
       "cluster capabilities prohibit usage of suspend requests without tokens",
       kCapabilityConflict},
      {"suspend again with a new token", kTokens, "node_suspend", "n1",
       [](OutboxData& d) { d.NodeSuspend = Suspend("n2", {"t9"}); }, ""},
      {"suspend again with a held named token", kTokens, "node_suspend", "n1",
       [](OutboxData& d) { d.NodeSuspend = Suspend("n2", {"t1"}); }, ""},
      {"suspend again anonymously", kTokens, "node_suspend", "n1",
       [](OutboxData& d) { d.NodeSuspend = Suspend("n2", {""}); },
       "node \"n2\" is already suspended with token \"\""},
      {"held named token decides before the anonymous one", kTokens, "node_suspend", "n1",
       [](OutboxData& d) {
         // The node n2 holds both tokens. Taken in request order, "t1" is met first and accepts
         // the request, so the anonymous one no longer matters.
         d.NodeSuspend = Suspend("n2", {"t1", ""});
       },
       ""},
      {"held anonymous token decides before the named one", kTokens, "node_suspend", "n1",
       [](OutboxData& d) {
         // The same two tokens in reverse order: now "" is met first and refuses the request.
         // Sorting or deduplicating the tokens before the check would break this pair of rows.
         d.NodeSuspend = Suspend("n2", {"", "t1"});
       },
       "node \"n2\" is already suspended with token \"\""},
      // node_resume
      {"resume of an ok node", kTokens, "node_resume", "n1",
       [](OutboxData& d) {
         // The status rule comes before the token rule: n1 holds no tokens either, yet the error
         // expected is the one about its status.
         d.NodeResume = proto::NodeResume{"n1", {""}};
       },
       "node \"n1\" is in unexpected state (actual \"ok\", expected [\"suspended\"])",
       kUnexpectedNodeState},
      {"resume token without the capability", kBasic, "node_resume", "n1",
       [](OutboxData& d) {
         // The token "t1" is really held by n2, so only the missing capability can cause this
         // refusal.
         d.NodeResume = proto::NodeResume{"n2", {"t1"}};
       },
       "suspend tokens are not supported by cluster capabilities", kCapabilityConflict},
      {"resume without token, no capability", kBasic, "node_resume", "n1",
       [](OutboxData& d) {
         // The empty braces are an empty token list. Without the capability this resumes n2 even
         // though the state has two tokens on it.
         d.NodeResume = proto::NodeResume{"n2", {}};
       },
       ""},
      {"resume without token under the capability", kTokens, "node_resume", "n1",
       [](OutboxData& d) {
         // The same request as in the row above, refused here because the capability makes a token
         // mandatory.
         d.NodeResume = proto::NodeResume{"n2", {}};
       },
       "cluster capabilities prohibit usage of suspend requests without tokens",
       kCapabilityConflict},
      {"anonymous resume of a node without tokens", kTokens, "node_resume", "n1",
       [](OutboxData& d) {
         // A node suspended without any stored token, like n4, accepts exactly one anonymous
         // token, although its token list has no such entry.
         d.NodeResume = proto::NodeResume{"n4", {""}};
       },
       ""},
      {"two tokens for a node without tokens", kTokens, "node_resume", "n1",
       [](OutboxData& d) {
         // The exception for n4 covers a single anonymous token only. With two of them the tokens
         // are looked up as usual, and the first one is reported as not held.
         d.NodeResume = proto::NodeResume{"n4", {"", ""}};
       },
       "node \"n4\" is not suspended with token \"\""},
      {"named token for a node without tokens", kTokens, "node_resume", "n1",
       [](OutboxData& d) {
         // The exception does not extend to a named token, so "t1" is looked up and missed.
         d.NodeResume = proto::NodeResume{"n4", {"t1"}};
       },
       "node \"n4\" is not suspended with token \"t1\""},
      {"resume with every held token", kTokens, "node_resume", "n1",
       [](OutboxData& d) {
         // Names both tokens n2 holds, the anonymous one included.
         d.NodeResume = proto::NodeResume{"n2", {"t1", ""}};
       },
       ""},
      {"resume with a token not held", kTokens, "node_resume", "n1",
       [](OutboxData& d) {
         // Here a held token does not settle the matter as it does for suspend: "t1" is held, but
         // the check goes on to "t2" and refuses the whole request.
         d.NodeResume = proto::NodeResume{"n2", {"t1", "t2"}};
       },
       "node \"n2\" is not suspended with token \"t2\""},
      // resource_list
      {"list with the stored version", kTokens, "resource_list", "n1",
       [](OutboxData& d) { d.ResourceList = proto::ResourceList{.VersionGuard = 3}; }, ""},
      {"list without version", kTokens, "resource_list", "n1",
       [](OutboxData& d) { d.ResourceList.emplace(); },
       "cluster capabilities require resource list version"},
      {"list with an old version", kTokens, "resource_list", "n1",
       [](OutboxData& d) { d.ResourceList = proto::ResourceList{.VersionGuard = 2}; },
       "resource list version differs from the one in the cluster state"},
      {"list version without the capability", kBasic, "resource_list", "n1",
       [](OutboxData& d) { d.ResourceList = proto::ResourceList{.VersionGuard = 3}; },
       "cluster capabilities prohibit usage of resource list version", kCapabilityConflict},
      {"list from an unknown node", kBasic, "resource_list", "n9",
       [](OutboxData& d) { d.ResourceList.emplace(); }, "node \"n9\" is not registered",
       kNodeNotRegistered},
      // cleanup_broken
      {"cleanup without broken resources", kBasic, "cleanup_broken", "n1",
       [](OutboxData& d) { d.CleanupBroken.emplace(); },
       "there are no broken resources in the cluster", kPlain,
       [](Cluster& c) { c.Broken.clear(); }},
      {"cleanup of an unknown broken resource", kBasic, "cleanup_broken", "n9",
       [](OutboxData& d) { d.CleanupBroken = proto::CleanupBroken{.Name = "nfs-x"}; },
       "broken resource \"nfs-x\" does not exist"},
      {"cleanup of a broken resource by any sender", kBasic, "cleanup_broken", "n9",
       [](OutboxData& d) { d.CleanupBroken = proto::CleanupBroken{.Name = "nfs-b"}; }, ""},
      // resource_modify
      {"add of a name on a node", kBasic, "resource_modify", "n2",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_add", "nfs-1"); },
       "resource \"nfs-1\" is already registered on node n1", kResourceAlreadyRegistered},
      {"add of a name in transition", kBasic, "resource_modify", "n2",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_add", "nfs-t"); },
       "resource \"nfs-t\" is already registered and is being transitioned",
       kResourceAlreadyRegistered},
      {"add of a broken name", kBasic, "resource_modify", "n2",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_add", "nfs-b"); },
       "resource \"nfs-b\" is already registered and is in broken state",
       kResourceAlreadyRegistered},
      {"add of a free name", kBasic, "resource_modify", "n2",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_add", "nfs-9"); }, ""},
      {"add from a pending node", kBasic, "resource_modify", "n3",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_add", "nfs-9"); },
       "node \"n3\" is in unexpected state (actual \"pending\", expected [\"ok\" \"suspended\"])",
       kUnexpectedNodeState},
      {"set of another node's resource", kBasic, "resource_modify", "n1",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_set", "nfs-2"); },
       "resource \"nfs-2\" is not registered on node \"n1\"", kResourceNotRegistered},
      {"delete of an own resource", kBasic, "resource_modify", "n1",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_delete", "nfs-1"); }, ""},
      {"rename to a name another node holds", kBasic, "resource_modify", "n1",
       [](OutboxData& d) {
         // The empty string is the unused source and "nfs-2" is the new name. It sits on n2, not
         // on the sender n1, and the rename is still accepted, whereas an add is refused for a
         // name held by another node.
         d.ResourceModify = Modify("resource_operation_rename", "nfs-1", "", "nfs-2");
       },
       ""},
      {"rename to a name the sender holds", kBasic, "resource_modify", "n1",
       [](OutboxData& d) {
         // Both names are on n1, so the new name collides on the sender itself.
         d.ResourceModify = Modify("resource_operation_rename", "nfs-1", "", "nfs-1b");
       },
       "resource \"nfs-1b\" is already registered on node n1", kResourceAlreadyRegistered},
      {"move from a pending node", kBasic, "resource_modify", "n9",
       [](OutboxData& d) {
         // The sender n9 is not registered at all, yet the error is about n3: a move is judged by
         // its source and target nodes.
         d.ResourceModify = Modify("resource_operation_move", "nfs-3", "n3", "n1");
       },
       "node \"n3\" is in unexpected state (actual \"pending\", expected [\"ok\" \"suspended\"])",
       kUnexpectedNodeState},
      {"move by an unregistered sender", kBasic, "resource_modify", "n9",
       [](OutboxData& d) {
         // Accepted with an unknown sender and a suspended target, since n2 may be either "ok" or
         // "suspended".
         d.ResourceModify = Modify("resource_operation_move", "nfs-1", "n1", "n2");
       },
       ""},
      {"move of a resource the source lacks", kBasic, "resource_modify", "n1",
       [](OutboxData& d) {
         // The resource exists, but on n2. The lookup is limited to the source named in the
         // request, so the error names n1.
         d.ResourceModify = Modify("resource_operation_move", "nfs-2", "n1", "n2");
       },
       "resource \"nfs-2\" is not registered on node \"n1\"", kResourceNotRegistered},
      {"move to an unknown node", kBasic, "resource_modify", "n1",
       [](OutboxData& d) {
         // The source side is in order here, n1 being "ok" and holding "nfs-1", which leaves the
         // unknown target as the only cause.
         d.ResourceModify = Modify("resource_operation_move", "nfs-1", "n1", "n9");
       },
       "node \"n9\" is not registered", kNodeNotRegistered},
      {"move onto the node that holds it", kBasic, "resource_modify", "n1",
       [](OutboxData& d) {
         // The source rule passes because n1 holds the resource; the same fact then makes the
         // target refuse it as already registered.
         d.ResourceModify = Modify("resource_operation_move", "nfs-1", "n1", "n1");
       },
       "resource \"nfs-1\" is already registered on node n1", kResourceAlreadyRegistered},
      {"unknown operation", kBasic, "resource_modify", "n1",
       [](OutboxData& d) { d.ResourceModify = Modify("resource_operation_copy", "nfs-1"); },
       "unknown resource operation type \"resource_operation_copy\""},
      // relocation_reply
      {"relocation from the broken set", kBasic, "relocation_reply", "n1",
       [](OutboxData& d) { d.RelocationReply = proto::RelocationReply{.SourceNodeId = "broken"}; },
       ""},
      {"relocation from an unknown node", kBasic, "relocation_reply", "n1",
       [](OutboxData& d) { d.RelocationReply = proto::RelocationReply{.SourceNodeId = "n9"}; },
       "node \"n9\" is not registered", kNodeNotRegistered},
      {"relocation reply of a pending sender", kBasic, "relocation_reply", "n3",
       [](OutboxData& d) { d.RelocationReply = proto::RelocationReply{.SourceNodeId = "n1"}; },
       "node \"n3\" is in unexpected state (actual \"pending\", expected [\"ok\" \"suspended\"])",
       kUnexpectedNodeState},
      // unregister_reply
      {"unregister towards the broken set", kBasic, "unregister_reply", "n1",
       [](OutboxData& d) { d.UnregisterReply = proto::UnregisterReply{.TargetNodeId = "broken"}; },
       "broken node specified"},
      {"unregister reply sent as broken", kBasic, "unregister_reply", "broken",
       [](OutboxData& d) { d.UnregisterReply = proto::UnregisterReply{.TargetNodeId = "n1"}; },
       "broken node specified"},
      {"unregister towards a pending node", kBasic, "unregister_reply", "n1",
       [](OutboxData& d) { d.UnregisterReply = proto::UnregisterReply{.TargetNodeId = "n3"}; },
       "node \"n3\" is in unexpected state (actual \"pending\", expected [\"ok\" \"suspended\"])",
       kUnexpectedNodeState},
      {"unregister towards a suspended node", kBasic, "unregister_reply", "n1",
       [](OutboxData& d) { d.UnregisterReply = proto::UnregisterReply{.TargetNodeId = "n2"}; }, ""},
      // resource_relocate
      {"relocate of a held resource", kBasic, "resource_relocate", "n9",
       [](OutboxData& d) {
         // The members are the resource name and then the node. The node is checked, the sender n9
         // is not.
         d.ResourceRelocate = proto::ResourceRelocate{"nfs-1", "n1"};
       },
       ""},
      {"relocate without node", kBasic, "resource_relocate", "n1",
       [](OutboxData& d) {
         // Validate lets an empty node through for this type, so it is refused here, as a node
         // that is not registered.
         d.ResourceRelocate = proto::ResourceRelocate{"nfs-1", ""};
       },
       "node \"\" is not registered", kNodeNotRegistered},
      {"relocate of a resource the node lacks", kBasic, "resource_relocate", "n1",
       [](OutboxData& d) {
         // As with a move, holding the resource elsewhere does not help: "nfs-2" is on n2, and n1
         // is the node asked about.
         d.ResourceRelocate = proto::ResourceRelocate{"nfs-2", "n1"};
       },
       "resource \"nfs-2\" is not registered on node \"n1\"", kResourceNotRegistered},
      // agent_init_request
      {"agent init of an unregistered node", kBasic, "agent_init_request", "n9",
       [](OutboxData& d) { d.AgentInitRequest.emplace(); }, ""},
      {"agent init without sender", kBasic, "agent_init_request", "",
       [](OutboxData& d) { d.AgentInitRequest.emplace(); }, "empty node id specified"},
      // node_set_annotations
      {"patch that does not touch capabilities", kTokens, "node_set_annotations", "n1",
       [](OutboxData& d) {
         // Without the capabilities annotation in the patch there is no announcement to compare,
         // so the request passes even under the larger set.
         d.NodeSetAnnotations = proto::NodeSetAnnotations{
             .Annotations = {{std::string(proto::kAnnotationNodeHostname), "h"}}, .NodeId = "n2"};
       },
       ""},
      {"patch announcing too little names the sender", kTokens, "node_set_annotations", "n1",
       [](OutboxData& d) {
         // The list lacks "ob:rlg", which the cluster has, and so falls short. The patch is for
         // n2, but the error names n1, the sender.
         d.NodeSetAnnotations =
             proto::NodeSetAnnotations{.Annotations = Caps("basic,ob:nst"), .NodeId = "n2"};
       },
       "node \"n1\" has insufficient capabilities to stay in the cluster", kCapabilityConflict},
      {"patch of a pending node", kBasic, "node_set_annotations", "n1",
       [](OutboxData& d) { d.NodeSetAnnotations = proto::NodeSetAnnotations{.NodeId = "n3"}; },
       "node \"n3\" is in unexpected state (actual \"pending\", expected [\"ok\" \"suspended\"])",
       kUnexpectedNodeState},
      // shape
      {"absent payload", kBasic, "node_leave", "n1", [](OutboxData& d) { d.NodeJoin.emplace(); },
       "malformed \"node_leave\" message"},
      {"absent modify payload", kBasic, "resource_modify", "n1", [](OutboxData&) {},
       "malformed \"resource_modify\" message"},
      {"inbox type", kBasic, "relocate_request", "n1", [](OutboxData&) {},
       "unknown message type \"relocate_request\""},
  };
  for (const Case& c : cases) {
    // All rows share the same assertions, so the trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    // The message's own Capabilities stay unset; the capabilities of the row go into the cluster
    // state, where Require takes them from.
    proto::OutboxMessage m;
    m.Type = c.type;
    c.setup(m.Data);
    // Built anew for each row, so an edit such as clearing the broken resources cannot leak into
    // the next one.
    Cluster state = State(c.caps);
    if (c.edit) c.edit(state);
    base::Error err = Require(m, c.sender, state);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    // Ends the whole test when a request is accepted unexpectedly, so the rows after it do not
    // run. Without it the next line would read the text of an absent error.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    // Null unless the error is an outbox::Error, which is how a plain refusal is told from a coded
    // one.
    const Error* coded = base::As<Error>(err);
    if (c.code == kPlain) {
      EXPECT_EQ(coded, nullptr);
    } else {
      // Has to stop the test, because the code is read through this pointer next.
      ASSERT_NE(coded, nullptr);
      EXPECT_EQ(coded->Code(), c.code);
    }
  }
}

}  // namespace
}  // namespace korvel::outbox
