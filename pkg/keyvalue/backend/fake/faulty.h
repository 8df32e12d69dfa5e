// fake::Faulty: a test double that wraps any key-value client and makes its calls fail on
// command: Get, Put, Delete or ClusterStatus return a given error (for example one made by
// keyvalue::NewRestartError), for every call or for a window of matching calls (a Get fault
// also fails a watcher's GetAndWatch, which reads before it watches); running
// watches can be ended with a WatchError; Config() can be overridden. Everything else
// passes through to the wrapped client. It does not offer MultipleOps, so
// client::PutMultiple writes through its Put.
// Each watch made through it is forwarded by a thread owned by that watcher (joined by its
// Close or destruction); the forwarding channel has the wrapped channel's capacity.
// Thread-safe; watchers belong to the task that made them.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/keyvalue/interface.h"

namespace korvel::keyvalue::fake {

class Faulty : public keyvalue::Interface {
 public:
  enum class Op { Get = 0, Put, Delete, ClusterStatus };
  static constexpr int kForever = -1;

  struct Fault {
    base::Error err;       // what a failing call returns
    std::string key;       // only calls on this key fail; empty: any (ClusterStatus has none)
    int skip = 0;          // matching calls that still pass before the first failure
    int times = kForever;  // failures before the fault heals by itself
    // A failing call first waits until its context ends and then returns the context's
    // error instead of err: a store call in flight when its caller is cancelled.
    bool hold = false;
  };

  explicit Faulty(std::shared_ptr<keyvalue::Interface> inner);
  ~Faulty() override;

  // Replaces the fault of op.
  void Inject(Op op, Fault f);
  void Heal(Op op);
  // Calls of op seen so far, failed or not.
  int Calls(Op op) const;
  // Every watch running through this client (only those on key, when given) receives one
  // WatchError carrying err (after the events it already holds) and then nothing more.
  void InjectWatchError(base::Error err, std::string_view key = {});
  // What Config() returns from now on instead of the wrapped client's settings.
  void SetConfig(config::Backend b);
  const std::shared_ptr<keyvalue::Interface>& Inner() const { return inner_; }

  void Close() override { inner_->Close(); }
  config::Backend Config() override;
  std::string GetNodeAddress() override { return inner_->GetNodeAddress(); }
  std::string GetNodeId() override { return inner_->GetNodeId(); }
  base::Error Delete(const base::Context& ctx, std::string_view key,
                     const KVOptions& opts = {}) override;
  base::Result<RangeResult> Get(const base::Context& ctx, std::string_view key,
                                const KVOptions& opts = {}) override;
  base::Result<std::unique_ptr<Keepalive>> NewKeepalive(const base::Context& ctx,
                                                        std::string_view key,
                                                        base::Duration ttl) override {
    return inner_->NewKeepalive(ctx, key, ttl);
  }
  std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx) override;
  base::Error Put(const base::Context& ctx, std::string_view key, Bytes value,
                  const KVOptions& opts = {}) override;
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override;
  std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    return inner_->NewMemberWatcher(ctx);
  }

  struct Watches;

 private:
  // Counts the call and gives the error it must fail with, if any.
  // ctx: the call's context, which a held fault waits on (none: the fault is not held).
  base::Error Check(Op op, std::string_view key, const base::Context* ctx = nullptr);

  const std::shared_ptr<keyvalue::Interface> inner_;
  const std::shared_ptr<Watches> watches_;  // shared with the watchers, which may outlive us

  mutable std::mutex mu_;  // guards everything below
  std::array<std::optional<Fault>, 4> faults_;
  std::array<int, 4> calls_{};
  std::optional<config::Backend> config_;
};

}  // namespace korvel::keyvalue::fake
