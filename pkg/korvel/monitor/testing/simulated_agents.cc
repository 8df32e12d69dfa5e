#include "pkg/korvel/monitor/testing/simulated_agents.h"

#include "pkg/base/select.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/proto/inbox_message.h"
#include "pkg/korvel/proto/outbox_message.h"

namespace korvel::monitor::testing {
namespace {

constexpr std::string_view kInbox = "/ha/korvel/members/inbox/";

proto::OutboxMessage Reply(std::string_view type) {
  return proto::OutboxMessage{.Capabilities = proto::BaseCapabilities(), .Type = std::string(type)};
}

}  // namespace

SimulatedAgents::SimulatedAgents(std::shared_ptr<keyvalue::Interface> client,
                                 std::set<std::string> nodes)
    : client_(std::move(client)), nodes_(std::move(nodes)) {}

SimulatedAgents::~SimulatedAgents() { Stop(); }

base::Error SimulatedAgents::Start() {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  watcher_ = client_->NewWatcher(ctx_);
  auto initial = watcher_->GetAndWatch(kInbox, {keyvalue::WithPrefix()});
  if (!initial) return initial.error();
  initial->Result.Sort();
  for (const auto& kv : initial->Result.Kvs) handle(kv);
  task_ = std::jthread([this, events = initial->Events] {
    for (bool done = false; !done;) {
      base::Select()
          .Done(ctx_, [&] { done = true; })
          .Recv(events,
                [&](std::optional<keyvalue::KeyWatchEvent> ev) {
                  if (!ev || ev->Type == keyvalue::WatchError) {
                    std::lock_guard<std::mutex> l(mu_);
                    // An end the agents' own stop caused is no failure.
                    if (!failure_ && !ctx_.Err()) failure_ = base::New("inbox watch ended");
                    done = true;
                    return;
                  }
                  if (ev->Type == keyvalue::KeyPut && ev->KV) handle(*ev->KV);
                })
          .Wait();
    }
  });
  return nullptr;
}

void SimulatedAgents::Stop() {
  if (!cancel_) return;
  cancel_();
  if (task_.joinable()) task_.join();
  if (watcher_) watcher_->Close();
  watcher_.reset();
}

void SimulatedAgents::handle(const keyvalue::KeyValue& kv) {
  if (kv.Value.empty() || !kv.Key.starts_with(kInbox)) return;  // a trimmed message
  const std::string rest = kv.Key.substr(kInbox.size());
  const std::string node = rest.substr(0, rest.find('/'));
  if (!nodes_.contains(node)) return;
  base::Error err;
  size_t answered = 0;
  auto put = [&](const proto::OutboxMessage& r) {
    auto key = mailbox::PutNodeOutbox(ctx_, *client_, node, r);
    return key ? base::Error() : key.error();
  };
  proto::InboxMessage m;
  err = kvclient::Unmarshal(kv.Value, m);
  if (err) {
    m.Type = "undecodable";
  } else if (m.Type == proto::kRelocateRequest && m.Data.RelocateRequest) {
    for (const auto& [name, res] : m.Data.RelocateRequest->Resources) {
      proto::OutboxMessage r = Reply(proto::kRelocationReply);
      r.Data.RelocationReply = proto::RelocationReply{
          .SourceNodeId = m.Data.RelocateRequest->SourceNodeId,
          .Results = {{name, {.Status = std::string(proto::kRelocationOk)}}}};
      if (err = put(r); err) break;
      ++answered;
    }
  } else if (m.Type == proto::kUnregisterRequest && m.Data.UnregisterRequest) {
    for (const auto& [name, res] : m.Data.UnregisterRequest->Resources) {
      proto::OutboxMessage r = Reply(proto::kUnregisterReply);
      r.Data.UnregisterReply = proto::UnregisterReply{
          .TargetNodeId = m.Data.UnregisterRequest->TargetNodeId,
          .Results = {{name, {.Status = std::string(proto::kUnregisterOk), .Resource = res}}}};
      if (err = put(r); err) break;
      ++answered;
    }
  }
  // A message that failed to decode or to be answered stays where it is.
  if (!err) err = client_->Delete(ctx_, kv.Key);
  std::lock_guard<std::mutex> l(mu_);
  std::string what = node + " " + m.Type;
  if (m.Data.ExecuteRequest) what += " " + m.Data.ExecuteRequest->WellKnownName;
  received_.push_back(std::move(what));
  if (err && !failure_ && !ctx_.Err()) failure_ = err;
  answered_ += answered;
  cv_.notify_all();
  changed_.TrySend(base::Unit{});
}

std::vector<std::string> SimulatedAgents::Received() const {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

size_t SimulatedAgents::Answered() const {
  std::lock_guard<std::mutex> l(mu_);
  return answered_;
}

bool SimulatedAgents::WaitAnswered(size_t n, base::Duration limit) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return answered_ >= n; });
}

base::Error SimulatedAgents::Failure() const {
  std::lock_guard<std::mutex> l(mu_);
  return failure_;
}

}  // namespace korvel::monitor::testing
