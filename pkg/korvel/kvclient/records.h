// The member tables of every stored record (see schema.h). The order of the entries is the
// order in which the members are written; the keys are matched without regard to case when
// read.
#pragma once

#include "pkg/korvel/kvclient/schema.h"
#include "pkg/korvel/proto/boot_timestamp.h"
#include "pkg/korvel/proto/cluster_state.h"
#include "pkg/korvel/proto/global_config.h"
#include "pkg/korvel/proto/inbox_message.h"
#include "pkg/korvel/proto/outbox_message.h"
#include "pkg/korvel/proto/problem_report.h"
#include "pkg/korvel/proto/resource.h"

namespace korvel::kvclient {

// Shared records.

template <>
struct Schema<proto::BrokenEntry> {
  static constexpr std::string_view kName = "BrokenEntry";
  // kEmpty leaves a member out of the record when it is empty; kAlways writes it whatever its
  // value. A BrokenEntry without a msg is therefore written as its timestamp alone, and a zero
  // timestamp still appears.
  static constexpr auto kMembers = std::tuple{
      Member{"msg", &proto::BrokenEntry::Msg, Omit::kEmpty},
      Member{"timestamp", &proto::BrokenEntry::Timestamp, Omit::kAlways},
  };
};

// Keep the records that are parts of others above their users: a specialisation has to be declared
// before anything makes the compiler instantiate Schema for that type.
template <>
struct Schema<proto::Broken> {
  static constexpr std::string_view kName = "Broken";
  // Embed gives no key, so the members of BrokenEntry are written at the level of Broken itself:
  // msg, timestamp, delete_on_relocation_failure. Listing the entry as a Member would nest it
  // under a key and change the stored layout. A key added here must differ from the embedded ones
  // even when case is ignored.
  static constexpr auto kMembers = std::tuple{
      Embed<proto::BrokenEntry>{},
      Member{"delete_on_relocation_failure", &proto::Broken::DeleteOnRelocationFailure,
             Omit::kEmpty},
  };
};

template <>
struct Schema<proto::ClusterResource> {
  static constexpr std::string_view kName = "ClusterResource";
  // The entries form a tuple because their types vary with the type of the field they point to,
  // which an array could not hold. A resource with no broken mark has no broken key in its record.
  static constexpr auto kMembers = std::tuple{
      Member{"priority", &proto::ClusterResource::Priority, Omit::kEmpty},
      Member{"path", &proto::ClusterResource::Path, Omit::kEmpty},
      Member{"broken", &proto::ClusterResource::Broken, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::SuspendToken> {
  static constexpr std::string_view kName = "SuspendToken";
  static constexpr auto kMembers = std::tuple{
      Member{"id", &proto::SuspendToken::Id, Omit::kEmpty},
      Member{"description", &proto::SuspendToken::Description, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::NodeSuspendToken> {
  static constexpr std::string_view kName = "NodeSuspendToken";
  // The embedded token comes first, so id and description stand beside timestamp and not below a
  // key of their own. A change to the members of SuspendToken changes this record too.
  static constexpr auto kMembers = std::tuple{
      Embed<proto::SuspendToken>{},
      Member{"timestamp", &proto::NodeSuspendToken::Timestamp, Omit::kAlways},
  };
};

// Problem-report requests.

template <>
struct Schema<proto::NameComparator> {
  static constexpr std::string_view kName = "NameComparator";
  // Nothing in the table makes the two members exclude each other: if both are set, both are
  // written.
  static constexpr auto kMembers = std::tuple{
      Member{"number", &proto::NameComparator::Number, Omit::kEmpty},
      Member{"fixed_length_date", &proto::NameComparator::FixedLengthDate, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::LatestFilenamePolicy> {
  static constexpr std::string_view kName = "LatestFilenamePolicy";
  // Under kEmpty a plain number of 0 is left out just as an empty string is, so a record without
  // count does not tell a 0 from a count that nobody set.
  static constexpr auto kMembers = std::tuple{
      Member{"comparator", &proto::LatestFilenamePolicy::Comparator, Omit::kEmpty},
      Member{"count", &proto::LatestFilenamePolicy::Count, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::PlainTimestampParser> {
  static constexpr std::string_view kName = "PlainTimestampParser";
  // The key is independent of the field name: TimestampFormat is stored under format. Renaming the
  // C++ field leaves stored records readable, while changing the string means that the old key in
  // existing records no longer matches.
  static constexpr auto kMembers = std::tuple{
      Member{"timestamp_regexp", &proto::PlainTimestampParser::TimestampRegexp, Omit::kEmpty},
      Member{"format", &proto::PlainTimestampParser::TimestampFormat, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::JSONTimestampParser> {
  static constexpr std::string_view kName = "JSONTimestampParser";
  // The key format is also used by PlainTimestampParser. The two do not collide, since
  // TimestampParser keeps each parser under its own key.
  static constexpr auto kMembers = std::tuple{
      Member{"field_name", &proto::JSONTimestampParser::TimestampFieldName, Omit::kEmpty},
      Member{"format", &proto::JSONTimestampParser::TimestampFormat, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::TimestampParser> {
  static constexpr std::string_view kName = "TimestampParser";
  static constexpr auto kMembers = std::tuple{
      Member{"plain", &proto::TimestampParser::Plain, Omit::kEmpty},
      Member{"json", &proto::TimestampParser::JSON, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::ExactContentPolicy> {
  static constexpr std::string_view kName = "ExactContentPolicy";
  // Only timestamp is written regardless of its value. A policy with nothing set still gives a
  // record with that one key, while before is present only when it is not empty.
  static constexpr auto kMembers = std::tuple{
      Member{"timestamp_parser", &proto::ExactContentPolicy::TimestampParser, Omit::kEmpty},
      Member{"timestamp", &proto::ExactContentPolicy::Timestamp, Omit::kAlways},
      Member{"before", &proto::ExactContentPolicy::Before, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::FileGroupPolicy> {
  static constexpr std::string_view kName = "FileGroupPolicy";
  // No member names the kind of policy; it shows only in which key is present, latest_filename or
  // exact_content, so a reader has to test for both.
  static constexpr auto kMembers = std::tuple{
      Member{"latest_filename", &proto::FileGroupPolicy::LatestFilename, Omit::kEmpty},
      Member{"exact_content", &proto::FileGroupPolicy::ExactContent, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::FileGroup> {
  static constexpr std::string_view kName = "FileGroup";
  static constexpr auto kMembers = std::tuple{
      Member{"glob_pattern", &proto::FileGroup::GlobPattern, Omit::kEmpty},
      Member{"path_regexp", &proto::FileGroup::PathRegexp, Omit::kEmpty},
      Member{"policy", &proto::FileGroup::Policy, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::PRAction> {
  static constexpr std::string_view kName = "PRAction";
  static constexpr auto kMembers = std::tuple{
      Member{"output_name", &proto::PRAction::OutputName, Omit::kEmpty},
      Member{"content", &proto::PRAction::Content, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::ProblemReportRequest> {
  static constexpr std::string_view kName = "ProblemReportRequest";
  // All five members are left out when empty, so a request with nothing set becomes a record
  // without keys. That is a valid request and not a damaged one.
  static constexpr auto kMembers = std::tuple{
      Member{"annotations", &proto::ProblemReportRequest::Annotations, Omit::kEmpty},
      Member{"files", &proto::ProblemReportRequest::Files, Omit::kEmpty},
      Member{"groups", &proto::ProblemReportRequest::Groups, Omit::kEmpty},
      Member{"actions", &proto::ProblemReportRequest::Actions, Omit::kEmpty},
      Member{"coredump", &proto::ProblemReportRequest::Coredump, Omit::kEmpty},
  };
};

// Inbox messages.

template <>
struct Schema<proto::RelocateRequest> {
  static constexpr std::string_view kName = "RelocateRequest";
  // The node id has the key source_node_id here but SourceNodeId in RelocationReply. Ignoring case
  // does not bridge the underscores, so the two spellings are not interchangeable.
  static constexpr auto kMembers = std::tuple{
      Member{"source_node_id", &proto::RelocateRequest::SourceNodeId, Omit::kEmpty},
      Member{"resources", &proto::RelocateRequest::Resources, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::ExecuteRequest> {
  static constexpr std::string_view kName = "ExecuteRequest";
  // For example, well-known name "notify" with the environment {"TAG=1"} is written with both
  // keys; with an empty environment only well_known_name remains.
  static constexpr auto kMembers = std::tuple{
      Member{"well_known_name", &proto::ExecuteRequest::WellKnownName, Omit::kEmpty},
      Member{"environment", &proto::ExecuteRequest::Environment, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::RebootRequest> {
  static constexpr std::string_view kName = "RebootRequest";
  // The keys are execute and problem_report, without the _request ending that InboxData uses for
  // its own members. Code that looks for the longer names at this level finds nothing.
  static constexpr auto kMembers = std::tuple{
      Member{"execute", &proto::RebootRequest::Execute, Omit::kEmpty},
      Member{"problem_report", &proto::RebootRequest::ProblemReport, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::UnregisterRequest> {
  static constexpr std::string_view kName = "UnregisterRequest";
  static constexpr auto kMembers = std::tuple{
      Member{"target_node_id", &proto::UnregisterRequest::TargetNodeId, Omit::kEmpty},
      Member{"resources", &proto::UnregisterRequest::Resources, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::AgentInitReply> {
  static constexpr std::string_view kName = "AgentInitReply";
  // An empty client_id is left out, which leaves a record without keys. BootTimestamp treats the
  // key of the same name differently and writes it even when empty.
  static constexpr auto kMembers = std::tuple{
      Member{"client_id", &proto::AgentInitReply::ClientId, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::InboxData> {
  static constexpr std::string_view kName = "InboxData";
  // One key for each kind of payload. A message of type "execute_request" with only ExecuteRequest
  // set gives a data record with the single key execute_request; the other five fields are empty
  // and left out.
  static constexpr auto kMembers = std::tuple{
      Member{"relocate_request", &proto::InboxData::RelocateRequest, Omit::kEmpty},
      Member{"execute_request", &proto::InboxData::ExecuteRequest, Omit::kEmpty},
      Member{"reboot_request", &proto::InboxData::RebootRequest, Omit::kEmpty},
      Member{"problem_report_request", &proto::InboxData::ProblemReportRequest, Omit::kEmpty},
      Member{"unregister_request", &proto::InboxData::UnregisterRequest, Omit::kEmpty},
      Member{"agent_init_reply", &proto::InboxData::AgentInitReply, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::InboxMessage> {
  static constexpr std::string_view kName = "InboxMessage";
  // capabilities and data are written even when they hold nothing, so a message without a payload
  // still carries both keys. An empty type is dropped, so a reader can meet a message that has no
  // type key.
  static constexpr auto kMembers = std::tuple{
      Member{"capabilities", &proto::InboxMessage::Capabilities, Omit::kAlways},
      Member{"type", &proto::InboxMessage::Type, Omit::kEmpty},
      Member{"data", &proto::InboxMessage::Data, Omit::kAlways},
  };
};

// Outbox messages.

template <>
struct Schema<proto::RelocationResult> {
  static constexpr std::string_view kName = "RelocationResult";
  // Both members can be missing: a result with an empty status and no msg is a record without
  // keys, and still counts as one result.
  static constexpr auto kMembers = std::tuple{
      Member{"status", &proto::RelocationResult::Status, Omit::kEmpty},
      Member{"msg", &proto::RelocationResult::Msg, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::RelocationReply> {
  static constexpr std::string_view kName = "RelocationReply";
  // SourceNodeId is the spelling in the store and has to stay. Keys are matched without regard to
  // case, so sourcenodeid would be accepted, but source_node_id would not; changing the key to the
  // style of its neighbours would lose the id in replies already stored.
  static constexpr auto kMembers = std::tuple{
      Member{"SourceNodeId", &proto::RelocationReply::SourceNodeId, Omit::kAlways},
      Member{"results", &proto::RelocationReply::Results, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::UnregisterResult> {
  static constexpr std::string_view kName = "UnregisterResult";
  // Has the status and msg of RelocationResult and adds the resource, which is left out when empty
  // as they are.
  static constexpr auto kMembers = std::tuple{
      Member{"status", &proto::UnregisterResult::Status, Omit::kEmpty},
      Member{"msg", &proto::UnregisterResult::Msg, Omit::kEmpty},
      Member{"resource", &proto::UnregisterResult::Resource, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::UnregisterReply> {
  static constexpr std::string_view kName = "UnregisterReply";
  // Spelled like SourceNodeId in RelocationReply and unlike target_node_id in UnregisterRequest.
  // An empty id is still written, so the key is there in each reply that this table writes.
  static constexpr auto kMembers = std::tuple{
      Member{"TargetNodeId", &proto::UnregisterReply::TargetNodeId, Omit::kAlways},
      Member{"results", &proto::UnregisterReply::Results, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::ResourceList> {
  static constexpr std::string_view kName = "ResourceList";
  // An empty version_guard is left out, so a plain guard of 0 looks the same in the store as no
  // guard at all.
  static constexpr auto kMembers = std::tuple{
      Member{"resources", &proto::ResourceList::Resources, Omit::kEmpty},
      Member{"version_guard", &proto::ResourceList::VersionGuard, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::ResourceModify> {
  static constexpr std::string_view kName = "ResourceModify";
  // name and operation are written whatever they hold, so an operation whose value is zero or
  // empty stays visible instead of looking like a missing key. The other three appear only when
  // set, and the table does not tie them to particular operations.
  static constexpr auto kMembers = std::tuple{
      Member{"name", &proto::ResourceModify::Name, Omit::kAlways},
      Member{"resource", &proto::ResourceModify::Resource, Omit::kEmpty},
      Member{"operation", &proto::ResourceModify::Operation, Omit::kAlways},
      Member{"source", &proto::ResourceModify::Source, Omit::kEmpty},
      Member{"target", &proto::ResourceModify::Target, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::ResourceRelocate> {
  static constexpr std::string_view kName = "ResourceRelocate";
  // name stays even when empty while an empty node_id is dropped, so a request that gives no node
  // is stored as its name alone.
  static constexpr auto kMembers = std::tuple{
      Member{"name", &proto::ResourceRelocate::Name, Omit::kAlways},
      Member{"node_id", &proto::ResourceRelocate::NodeId, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::NodeSetAnnotations> {
  static constexpr std::string_view kName = "NodeSetAnnotations";
  static constexpr auto kMembers = std::tuple{
      Member{"annotations", &proto::NodeSetAnnotations::Annotations, Omit::kEmpty},
      Member{"guard", &proto::NodeSetAnnotations::Guard, Omit::kEmpty},
      Member{"node_id", &proto::NodeSetAnnotations::NodeId, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::NodeJoin> {
  static constexpr std::string_view kName = "NodeJoin";
  // The address is stored as node_address here but as address in ClusterNode, so the two records
  // cannot be read with each other's table.
  static constexpr auto kMembers = std::tuple{
      Member{"resources", &proto::NodeJoin::Resources, Omit::kEmpty},
      Member{"annotations", &proto::NodeJoin::Annotations, Omit::kEmpty},
      Member{"node_address", &proto::NodeJoin::NodeAddress, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::NodeLeave> {
  static constexpr std::string_view kName = "NodeLeave";
  // NodeLeave{"n1"} is written as node_id "n1"; in a message this record stands under the key
  // node_leave of the data member.
  static constexpr auto kMembers = std::tuple{
      Member{"node_id", &proto::NodeLeave::NodeId, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::NodeSuspend> {
  static constexpr std::string_view kName = "NodeSuspend";
  static constexpr auto kMembers = std::tuple{
      Member{"node_id", &proto::NodeSuspend::NodeId, Omit::kEmpty},
      Member{"tokens", &proto::NodeSuspend::Tokens, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::NodeResume> {
  static constexpr std::string_view kName = "NodeResume";
  // These are the same two keys as in NodeSuspend. Stored on their own the records look alike; the
  // key in OutboxData, node_suspend or node_resume, tells them apart.
  static constexpr auto kMembers = std::tuple{
      Member{"node_id", &proto::NodeResume::NodeId, Omit::kEmpty},
      Member{"tokens", &proto::NodeResume::Tokens, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::CleanupBroken> {
  static constexpr std::string_view kName = "CleanupBroken";
  // A plain flag that is false counts as empty, so when neither option is set the record holds
  // only the name.
  static constexpr auto kMembers = std::tuple{
      Member{"name", &proto::CleanupBroken::Name, Omit::kEmpty},
      Member{"without_relocation", &proto::CleanupBroken::WithoutRelocation, Omit::kEmpty},
      Member{"delete_on_failure", &proto::CleanupBroken::DeleteOnFailure, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::AgentInitRequest> {
  static constexpr std::string_view kName = "AgentInitRequest";
  static constexpr auto kMembers = std::tuple{
      Member{"client_id", &proto::AgentInitRequest::ClientId, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::OutboxData> {
  static constexpr std::string_view kName = "OutboxData";
  // Works like InboxData: with only NodeLeave set, the data record has the single key node_leave
  // and the other eleven fields are left out. If several fields are set, all of them are written,
  // in this order; the table does not check them against the message's type.
  static constexpr auto kMembers = std::tuple{
      Member{"relocation_reply", &proto::OutboxData::RelocationReply, Omit::kEmpty},
      Member{"unregister_reply", &proto::OutboxData::UnregisterReply, Omit::kEmpty},
      Member{"resource_list", &proto::OutboxData::ResourceList, Omit::kEmpty},
      Member{"resource_modify", &proto::OutboxData::ResourceModify, Omit::kEmpty},
      Member{"resource_relocate", &proto::OutboxData::ResourceRelocate, Omit::kEmpty},
      Member{"node_set_annotations", &proto::OutboxData::NodeSetAnnotations, Omit::kEmpty},
      Member{"node_join", &proto::OutboxData::NodeJoin, Omit::kEmpty},
      Member{"node_leave", &proto::OutboxData::NodeLeave, Omit::kEmpty},
      Member{"node_suspend", &proto::OutboxData::NodeSuspend, Omit::kEmpty},
      Member{"node_resume", &proto::OutboxData::NodeResume, Omit::kEmpty},
      Member{"cleanup_broken", &proto::OutboxData::CleanupBroken, Omit::kEmpty},
      Member{"agent_init_request", &proto::OutboxData::AgentInitRequest, Omit::kEmpty},
  };
};

// Config is never stored.
template <>
struct Schema<proto::OutboxMessage> {
  static constexpr std::string_view kName = "OutboxMessage";
  // As Config shows, a field without an entry compiles and is simply not stored. A new field of
  // OutboxMessage therefore needs an entry here to reach the reader. capabilities and data are
  // written even when empty, as in InboxMessage.
  static constexpr auto kMembers = std::tuple{
      Member{"capabilities", &proto::OutboxMessage::Capabilities, Omit::kAlways},
      Member{"type", &proto::OutboxMessage::Type, Omit::kEmpty},
      Member{"data", &proto::OutboxMessage::Data, Omit::kAlways},
  };
};

// The cluster state.

template <>
struct Schema<proto::LockoutState> {
  static constexpr std::string_view kName = "LockoutState";
  // An empty type leaves this record without keys. Whether ClusterState writes its lockout key at
  // all is decided by the entry there.
  static constexpr auto kMembers = std::tuple{
      Member{"type", &proto::LockoutState::Type, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::ClusterNode> {
  static constexpr std::string_view kName = "ClusterNode";
  // Each member is left out when empty, so a node's record holds only what has been set. A plain
  // resources_version of 0 is not written either, and a missing key has to be read as that empty
  // value.
  static constexpr auto kMembers = std::tuple{
      Member{"resources", &proto::ClusterNode::Resources, Omit::kEmpty},
      Member{"resources_version", &proto::ClusterNode::ResourcesVersion, Omit::kEmpty},
      Member{"annotations", &proto::ClusterNode::Annotations, Omit::kEmpty},
      Member{"address", &proto::ClusterNode::Address, Omit::kEmpty},
      Member{"status", &proto::ClusterNode::Status, Omit::kEmpty},
      Member{"pending_client_id", &proto::ClusterNode::PendingClientId, Omit::kEmpty},
      Member{"suspend_tokens", &proto::ClusterNode::SuspendTokens, Omit::kEmpty},
      Member{"crash_history", &proto::ClusterNode::CrashHistory, Omit::kEmpty},
  };
};

template <>
struct Schema<proto::ClusterState> {
  static constexpr std::string_view kName = "ClusterState";
  // capabilities is the one member written unconditionally, so a state without nodes still gives a
  // record with that key. broken is also a key of ClusterResource, but on another level, so the
  // two do not meet.
  static constexpr auto kMembers = std::tuple{
      Member{"capabilities", &proto::ClusterState::Capabilities, Omit::kAlways},
      Member{"nodes", &proto::ClusterState::Nodes, Omit::kEmpty},
      Member{"broken", &proto::ClusterState::Broken, Omit::kEmpty},
      Member{"transition", &proto::ClusterState::Transition, Omit::kEmpty},
      Member{"lockout", &proto::ClusterState::Lockout, Omit::kEmpty},
  };
};

// The cluster-wide configuration: the gated members are optional, present exactly when the
// writer had their capability, so a present 0 is still written.

template <>
struct Schema<proto::GlobalConfig> {
  static constexpr std::string_view kName = "GlobalConfig";
  // For an optional member kEmpty asks whether there is a value, not what the value is: a
  // lockout_threshold that holds 0 is written, one that holds nothing is left out. Turning such a
  // member into a plain number would make a configured 0 vanish from the store. capabilities is
  // written in either case.
  static constexpr auto kMembers = std::tuple{
      Member{"capabilities", &proto::GlobalConfig::Capabilities, Omit::kAlways},
      Member{"lockout_threshold", &proto::GlobalConfig::LockoutThreshold, Omit::kEmpty},
      Member{"soft_lockout_period", &proto::GlobalConfig::SoftLockoutPeriod, Omit::kEmpty},
      Member{"watchdog_timeout", &proto::GlobalConfig::WatchdogTimeout, Omit::kEmpty},
      Member{"resource_sync_period", &proto::GlobalConfig::ResourceSyncPeriod, Omit::kEmpty},
      Member{"problem_report_server_url", &proto::GlobalConfig::ProblemReportServerURL,
             Omit::kEmpty},
      Member{"collect_problem_report_on_node_crash",
             &proto::GlobalConfig::CollectProblemReportOnNodeCrash, Omit::kEmpty},
      Member{"problem_report_local_store_size_limit",
             &proto::GlobalConfig::ProblemReportLocalStoreSizeLimit, Omit::kEmpty},
      Member{"node_crash_per_hour_threshold", &proto::GlobalConfig::NodeCrashPerHourThreshold,
             Omit::kEmpty},
      Member{"reboot_threshold", &proto::GlobalConfig::RebootThreshold, Omit::kEmpty},
  };
};

// A node's boot timestamp.

template <>
struct Schema<proto::BootTimestamp> {
  static constexpr std::string_view kName = "BootTimestamp";
  // All three members are written whatever they hold, so the record has the same three keys even
  // with a zero time and an empty client_id. Switching one to kEmpty would make its key disappear
  // for such values.
  static constexpr auto kMembers = std::tuple{
      Member{"capabilities", &proto::BootTimestamp::Capabilities, Omit::kAlways},
      Member{"time", &proto::BootTimestamp::Time, Omit::kAlways},
      Member{"client_id", &proto::BootTimestamp::ClientId, Omit::kAlways},
  };
};

}  // namespace korvel::kvclient
