/*
 * Runs a table of messages through Validate and compares the error text. Each row builds its
 * message with NewInboxMessage and Fill, so the rvalue form of Fill is exercised as well. Between
 * them the rows pin which check wins when several could fail and which empty payloads are still
 * accepted.
 */
#include "pkg/korvel/proto/inbox_message.h"

#include <gtest/gtest.h>

namespace korvel::proto {
namespace {

TEST(InboxMessage, Validate) {
  using Setup = void (*)(InboxData&);
  // A setup function fills only the payload, which lets a row leave it empty or fill the member of
  // another type. The row with type "bogus" and capability "xyz" breaks two rules and expects the
  // capability error, which fixes the order of the checks.
  struct Case {
    const char* what;
    Capabilities caps;
    std::string type;
    Setup setup;
    std::string want;  // empty: valid
  } cases[] = {
      {"known extra capability",
       {"basic", "gc:rsp"},
       "agent_init_reply",
       [](InboxData& d) { d.AgentInitReply = AgentInitReply{"1"}; },
       ""},
      {"no capabilities at all",
       {},
       "execute_request",
       [](InboxData& d) { d.ExecuteRequest.emplace(); },
       ""},
      {"unknown capability before the type",
       {"basic", "xyz"},
       "bogus",
       [](InboxData&) {},
       "message has unsupported capabilities"},
      {"capability with a space", NewCapabilitiesFromString("basic, pr"), "execute_request",
       [](InboxData& d) { d.ExecuteRequest.emplace(); }, "message has unsupported capabilities"},
      {"empty client id",
       {"basic"},
       "agent_init_reply",
       [](InboxData& d) { d.AgentInitReply.emplace(); },
       "malformed \"agent_init_reply\" message"},
      {"relocate without resources",
       {"basic"},
       "relocate_request",
       [](InboxData& d) { d.RelocateRequest.emplace(); },
       ""},
      {"unregister without resources",
       {"basic"},
       "unregister_request",
       [](InboxData& d) { d.UnregisterRequest.emplace(); },
       "malformed \"unregister_request\" message"},
      {"unregister with one resource",
       {"basic"},
       "unregister_request",
       [](InboxData& d) {
         // One named resource with default contents is enough, since only the emptiness of the map
         // is tested.
         d.UnregisterRequest = UnregisterRequest{"n2", {{"nfs-1", {}}}};
       },
       ""},
      {"reboot with only a problem report",
       {"basic"},
       "reboot_request",
       [](InboxData& d) {
         // ProblemReport is set and Execute is not, so the request is present and still malformed.
         d.RebootRequest = RebootRequest{std::nullopt, ProblemReportRequest{}};
       },
       "malformed \"reboot_request\" message"},
      {"reboot with execute",
       {"basic"},
       "reboot_request",
       [](InboxData& d) {
         // A default ExecuteRequest counts as set; its empty name is not checked.
         d.RebootRequest = RebootRequest{ExecuteRequest{}, std::nullopt};
       },
       ""},
      {"payload of another type",
       {"basic"},
       "problem_report_request",
       [](InboxData& d) { d.ExecuteRequest.emplace(); },
       "malformed \"problem_report_request\" message"},
      {"problem report",
       {"basic"},
       "problem_report_request",
       [](InboxData& d) { d.ProblemReportRequest.emplace(); },
       ""},
      {"outbox type",
       {"basic"},
       "node_join",
       [](InboxData&) {},
       "unknown message type \"node_join\""},
      {"empty type", {"basic"}, "", [](InboxData&) {}, "unknown message type \"\""},
      {"type quoted with escapes",
       {"basic"},
       "a\"b\n",
       [](InboxData&) {},
       "unknown message type \"a\\\"b\\n\""},
  };
  for (const auto& c : cases) {
    InboxMessage m =
        NewInboxMessage(c.caps, c.type).Fill([&](InboxMessage& msg) { c.setup(msg.Data); });
    // The copy taken before the call shows that Validate leaves the message as it was.
    const InboxMessage before = m;
    base::Error err = m.Validate();
    // A null error maps to the empty text, which is how a row states that its message is valid.
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.what;
    EXPECT_EQ(m, before) << c.what;
  }
}

}  // namespace
}  // namespace korvel::proto
