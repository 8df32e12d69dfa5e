/*
 * Plays the master's part in the request protocol on one background thread. Run reads the outbox
 * keys already present, then follows new ones, and passes each to Handle. In Apply mode Handle
 * loads the cluster state, checks the request against it, lets ApplyEffect change that copy and
 * stores it before the request key is deleted. Requests are handled one after another, so each
 * sees the state left by the one before.
 */
#include "pkg/korvel/commandline/testing/standin_master.h"

#include "pkg/base/select.h"
#include "pkg/base/text.h"
#include "pkg/korvel/annotations/annotations.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/proto/outbox/require.h"

namespace korvel::commandline::testing {
namespace {

constexpr std::string_view kOutboxRoot = "/ha/korvel/members/outbox/";

globalstate::Resource FromCluster(const proto::ClusterResource& r) {
  return globalstate::Resource{.Priority = r.Priority, .Path = r.Path, .Broken = r.Broken};
}

// Changes only the copy in s; Handle stores it. Indexing s.Nodes creates an entry for an unknown
// node, so the caller first has outbox::Require check the message against the same state.
void ApplyEffect(const proto::OutboxMessage& m, const std::string& sender,
                 globalstate::Cluster& s) {
  const auto& d = m.Data;
  if (d.NodeJoin) {
    globalstate::ResourceMap res;
    for (const auto& [n, r] : d.NodeJoin->Resources) res[n] = FromCluster(r);
    s.Nodes[sender] = globalstate::NewNodeBuilder()
                          .Resources(res)
                          .Annotations(d.NodeJoin->Annotations)
                          .Address(d.NodeJoin->NodeAddress)
                          .Build();
  } else if (d.NodeLeave) {
    s.Nodes.erase(d.NodeLeave->NodeId);
  } else if (d.NodeSuspend) {
    auto& n = s.Nodes[d.NodeSuspend->NodeId];
    n.Status = std::string(proto::kNodeStatusSuspended);
    for (const auto& t : d.NodeSuspend->Tokens) n.SuspendTokens.push_back({t, base::Time()});
  } else if (d.NodeResume) {
    auto& n = s.Nodes[d.NodeResume->NodeId];
    for (const auto& id : d.NodeResume->Tokens) {
      std::erase_if(n.SuspendTokens, [&](const auto& t) { return t.Id == id; });
    }
    // Without this capability a resume ends the suspension whatever tokens it names. With it, a
    // node suspended by t1 and t2 stays suspended after a resume of t1, and gets the OK status
    // only when t2 is gone too.
    if (!s.Capabilities.Contain(proto::kCapObNst)) n.SuspendTokens.clear();
    if (n.SuspendTokens.empty()) n.Status = std::string(proto::kNodeStatusOk);
  } else if (d.ResourceModify) {
    const auto& p = *d.ResourceModify;
    auto& list = s.Nodes[sender].Resources.Content;
    if (p.Operation == proto::kResourceOperationAdd ||
        p.Operation == proto::kResourceOperationSet) {
      if (p.Resource) list[p.Name] = FromCluster(*p.Resource);
    } else if (p.Operation == proto::kResourceOperationDelete) {
      list.erase(p.Name);
    } else if (p.Operation == proto::kResourceOperationRename) {
      auto node = list.extract(p.Name);
      node.key() = p.Target;
      list.insert(std::move(node));
    } else if (p.Operation == proto::kResourceOperationMove) {
      auto& from = s.Nodes[p.Source].Resources.Content;
      // extract takes the entry out with its value, so the resource moves unchanged; a name not on
      // the source gives an empty handle and nothing is inserted.
      auto node = from.extract(p.Name);
      if (node) s.Nodes[p.Target].Resources.Content.insert(std::move(node));
    }
  } else if (d.CleanupBroken) {
    if (d.CleanupBroken->Name.empty()) {
      s.Broken.clear();
    } else {
      s.Broken.erase(d.CleanupBroken->Name);
    }
  } else if (d.NodeSetAnnotations) {
    const auto& p = *d.NodeSetAnnotations;
    annotations::Patch(s.Nodes[p.NodeId].Annotations, p.Guard, p.Annotations);
  }
  // resource_relocate: the resource stays on its node while it moves.
}

}  // namespace

StandInMaster::StandInMaster(std::shared_ptr<keyvalue::Interface> kv, Mode mode)
    : kv_(std::move(kv)), mode_(mode) {
  // The context has to be set before the thread starts, because Run uses it at once.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  task_ = std::thread([this] { Run(); });
}

void StandInMaster::WaitReady() { ready_.Recv(base::Background()); }

void StandInMaster::Stop() {
  // Makes a second call harmless, as when the destructor follows an explicit Stop: joining a
  // thread that was already joined would throw.
  if (!task_.joinable()) return;
  cancel_();
  task_.join();
}

void StandInMaster::Run() {
  auto watcher = kv_->NewWatcher(ctx_);
  auto got = watcher->GetAndWatch(kOutboxRoot, {keyvalue::WithPrefix()});
  // Sent before the result is checked, so WaitReady also returns when the watch could not start.
  // The channel has room for one item, so the signal is kept if nobody waits yet.
  ready_.TrySend(base::Unit{});
  if (!got) return;
  for (const auto& item : got->Result.Kvs) Handle(item);
  for (;;) {
    std::optional<keyvalue::KeyWatchEvent> ev;
    bool done = false;
    base::Select()
        .Recv(got->Events, [&](std::optional<keyvalue::KeyWatchEvent> e) { ev = std::move(e); })
        .Done(ctx_, [&] { done = true; })
        .Wait();
    if (done || !ev || ev->Type == keyvalue::WatchError) break;
    // Handle's own deletes come back as events on this watch too; only puts carry a request.
    if (ev->Type == keyvalue::KeyPut && ev->KV) Handle(*ev->KV);
  }
  watcher->Close();
}

void StandInMaster::Handle(const keyvalue::KeyValue& item) {
  if (mode_ == Mode::Never) return;
  if (mode_ == Mode::Apply) {
    proto::OutboxMessage msg;
    // The sender is the key part between the root and the next slash: for the root followed by
    // "n1/x" it is "n1".
    std::string rest = item.Key.substr(kOutboxRoot.size());
    std::string sender = rest.substr(0, rest.find('/'));
    auto state = cluster::LoadState(ctx_, *kv_);
    if (state && !kvclient::Unmarshal(item.Value, msg) && !outbox::Require(msg, sender, *state)) {
      // The state is stored before the key is deleted below, so a requester that sees its key
      // disappear can already read the effect. A refused or unreadable request loses its key as
      // well, so the deletion alone does not mean that it was applied.
      ApplyEffect(msg, sender, *state);
      (void)cluster::StoreState(ctx_, *kv_, *state);
    }
  }
  (void)kv_->Delete(ctx_, item.Key);
}

}  // namespace korvel::commandline::testing
