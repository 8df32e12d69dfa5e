/*
 * Keeps the current cluster-wide configuration in step with its stored record and tells
 * subscribers what changed. Start lists and watches the key, then hands the listing to a task; Run
 * applies the listed record first and each later put after it. Every record goes through
 * ApplyStored, which swaps config_ and returns the difference, and sendEvent offers that to the
 * subscribers. Value reads config_ under a shared lock from any thread. Start and Stop use the
 * task fields without a lock, so their callers must not overlap.
 */
#include "pkg/korvel/globalconf/monitor.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "pkg/base/select.h"
#include "pkg/korvel/globalconf/config.h"
#include "pkg/korvel/globalconf/stored.h"
#include "pkg/korvel/globalconf/subscriber.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/proto/capabilities.h"
#include "pkg/logging/component.h"

namespace korvel::globalconf {
namespace {

class monitor final : public Monitor {
 public:
  monitor() : log_(logging::NewComponent("global_config_monitor", this)) {}
  ~monitor() override {
    // The task must end before the members go. config_ and the locks are declared after task_ and
    // would be destroyed before it, and the stop request of jthread does not reach Run, which
    // takes no stop token.
    Stop();
    std::vector<std::shared_ptr<subscriber>> subs;
    {
      std::lock_guard<std::mutex> l(subscribersLock_);
      // Moved out under the lock and closed outside it, as Close may wait for a delivery task.
      subs.swap(subscribers_);
    }
    for (auto& s : subs) s->Close();
  }

  base::Error Start(const base::Context& ctx,
                    std::shared_ptr<keyvalue::Interface> client) override {
    Stop();  // a second Start replaces the running watch instead of leaking it
    logging::ComponentInitMsg(log_, ctx);
    // A child context lets Stop end this watch without ending the caller's context, while the end
    // of the caller's context still ends the watch.
    auto [mctx, cancel] = base::WithCancel(logging::NewChildContext(ctx, log_));
    {
      std::unique_lock<std::shared_mutex> l(configLock_);
      // Back to the defaults, so the first change set is measured against them: a stored record
      // equal to the defaults sends no event.
      config_ = Config();
    }
    std::unique_ptr<keyvalue::Watcher> w = client->NewWatcher(mctx);
    auto listing = w->GetAndWatch(kConfigKey);
    if (!listing) {
      // No task has been started on this path, so the watcher and context are released here.
      // config_ stays at the defaults and a later Stop does nothing.
      w->Close();
      cancel();
      return listing.error();
    }
    ctx_ = mctx;
    cancel_ = cancel;
    client_ = std::move(client);
    w_ = std::move(w);
    log_.Debug("start");
    // The fields above must be set before this line, since the task reads them without a lock. The
    // lambda is mutable so that it can move the listing on into Run.
    task_ = std::jthread([this, l = std::move(*listing)]() mutable { Run(std::move(l)); });
    return nullptr;
  }

  void Stop() override {
    // A task that ended by itself, say on a watch error, is still joinable, so it is joined here
    // too. Subscribers and the last configuration are kept.
    if (!task_.joinable()) return;
    cancel_();
    task_.join();
    cancel_ = nullptr;
  }

  base::Chan<Event> Subscribe(std::vector<Param> params) override {
    // No event is offered here; a new subscriber hears only of later change sets and can read the
    // present state through Value.
    auto s = std::make_shared<subscriber>(std::move(params));
    std::lock_guard<std::mutex> l(subscribersLock_);
    subscribers_.push_back(s);
    return s->ch();
  }

  void Unsubscribe(const base::Chan<Event>& ch) override {
    std::shared_ptr<subscriber> gone;
    {
      std::lock_guard<std::mutex> l(subscribersLock_);
      for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        if ((*it)->ch() == ch) {
          gone = *it;
          subscribers_.erase(it);
          break;
        }
      }
    }
    // Outside the lock: closing waits for the subscriber's own delivery task only.
    if (gone) gone->Close();
  }

  globalconf::Value Value(Param p) override {
    std::shared_lock<std::shared_mutex> l(configLock_);
    return config_.Get(p);
  }

 private:
  void Run(keyvalue::GetAndWatchResult listing) {
    // With no stored record the defaults stay current and nothing is sent.
    if (!listing.Result.Kvs.empty()) {
      const auto& kv = listing.Result.Kvs.front();
      Event diff = ApplyStored(kv.Value, kv.Generation);
      log_.WithField("diff", String(diff)).Debug("initial global config changes");
      if (!diff.empty()) sendEvent(diff);
    }
    bool done = false;
    while (!done) {
      base::Select()
          .Done(ctx_, [&] { done = true; })
          .Recv(listing.Events,
                [&](std::optional<keyvalue::KeyWatchEvent> ev) {
                  // An empty optional means the event channel has closed. That or a watch error
                  // ends the task; config_ keeps its last values.
                  if (!ev || ev->Type == keyvalue::WatchError) {
                    done = true;
                    return;
                  }
                  if (ev->Type == keyvalue::KeyPut && ev->KV) {
                    Event diff = ApplyStored(ev->KV->Value, ev->KV->Generation);
                    log_.WithField("diff", String(diff)).Debug("global config changed");
                    if (!diff.empty()) sendEvent(diff);
                    return;
                  }
                  // Other events, a deletion among them, are only logged: the last applied values
                  // stay in force.
                  std::string key = ev->KV ? ev->KV->Key : std::string(kConfigKey);
                  log_.WithFields({{"key", key}, {"event", EventName(ev->Type)}})
                      .Debug("received event for global config key");
                })
          .Wait();
    }
    w_->Close();
    w_.reset();
    client_.reset();
    log_.Debug("stop");
  }

  static std::string EventName(keyvalue::KeyWatchEventType t) {
    if (t == keyvalue::KeyDeleted || t == keyvalue::KeyExpired) {
      return std::string(keyvalue::Text(t));
    }
    return "Unknown";
  }

  // Makes a stored value current; the change set against the previous values.
  Event ApplyStored(const keyvalue::Bytes& value, uint64_t generation) {
    proto::GlobalConfig stored;
    // A record that cannot be decoded, or that asks for unsupported capabilities, gives an empty
    // change set, so the callers send nothing and the previous configuration stays.
    if (base::Error err = kvclient::Unmarshal(value, stored)) {
      log_.WithError(err).Warn("failed to unmarshal global config");
      return {};
    }
    if (!proto::SupportedCapabilities().Include(stored.Capabilities)) {
      log_.Warn("global config has unsupported capabilities");
      return {};
    }
    Config next = convertStoredToRuntime(stored, generation);
    std::unique_lock<std::shared_mutex> l(configLock_);
    // The difference must be taken before next is moved into config_. The lock ends with this
    // method, so it is not held while sendEvent takes the other one, and Value already gives the
    // new values when an event goes out.
    Event diff = getDiff(&config_, next);
    config_ = std::move(next);
    return diff;
  }

  // Queues the change set for every subscriber; never waits for a reader.
  void sendEvent(const Event& diff) {
    std::lock_guard<std::mutex> l(subscribersLock_);
    for (auto& s : subscribers_) s->Offer(diff);
  }

  const logging::Entry log_;

  // Set by Start before the task starts and left alone while it runs; the task alone uses
  // w_ and client_ and releases them on its way out.
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<keyvalue::Interface> client_;
  std::unique_ptr<keyvalue::Watcher> w_;
  std::jthread task_;

  // subscribersLock_ guards subscribers_ (in subscription order).
  std::mutex subscribersLock_;
  std::vector<std::shared_ptr<subscriber>> subscribers_;

  // configLock_ guards config_; the task is its only writer besides Start's reset.
  std::shared_mutex configLock_;
  Config config_;
};

}  // namespace

std::unique_ptr<Monitor> NewMonitor() { return std::make_unique<monitor>(); }

}  // namespace korvel::globalconf
