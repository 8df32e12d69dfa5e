#include "pkg/keyvalue/backend/fake/faulty.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "pkg/base/select.h"

namespace korvel::keyvalue::fake {

// The injection channels of the running watches.
struct Faulty::Watches {
  std::mutex mu;  // guards running and owner
  // The injection channel of each running watch, with the key it watches.
  std::vector<std::pair<std::string, base::Chan<base::Error>>> running;
  Faulty* owner = nullptr;  // null once the client is gone; watchers may outlive it

  // Holds mu during the whole of Check, so the client's destructor, which needs mu to clear owner,
  // cannot finish in the middle of it. Once the client is gone no fault applies and the read
  // passes.
  base::Error CheckGet(std::string_view key) {
    std::lock_guard<std::mutex> l(mu);
    return owner ? owner->Check(Op::Get, key) : nullptr;
  }

  void Add(std::string_view key, const base::Chan<base::Error>& c) {
    std::lock_guard<std::mutex> l(mu);
    running.emplace_back(std::string(key), c);
  }
  void Remove(const base::Chan<base::Error>& c) {
    // Finds nothing for a watcher that was closed without ever watching; that is fine.
    std::lock_guard<std::mutex> l(mu);
    std::erase_if(running, [&](const auto& r) { return r.second == c; });
  }
};

namespace {

class faultyWatcher : public Watcher {
 public:
  faultyWatcher(std::unique_ptr<Watcher> inner, std::shared_ptr<Faulty::Watches> watches)
      : inner_(std::move(inner)), watches_(std::move(watches)) {
    // The context is the watcher's own and ends only with Close. The caller's context goes to the
    // wrapped watcher instead.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // Close cancels before it joins. Left to the thread member's own destructor, the join could wait
  // forever on a forwarder that nobody has told to stop.
  ~faultyWatcher() override { Close(); }

  base::Chan<KeyWatchEvent> Watch(std::string_view key, const KVOptions& opts = {}) override {
    return Forward(key, inner_->Watch(key, opts));
  }

  base::Result<GetAndWatchResult> GetAndWatch(std::string_view key,
                                              const KVOptions& opts = {}) override {
    // Comes before the wrapped call, so a failed one starts no watch and no forwarder. The key
    // compared is the watched string itself, prefix or not.
    if (base::Error err = watches_->CheckGet(key)) return base::Unexpected(err);
    auto r = inner_->GetAndWatch(key, opts);
    if (!r) return r;
    r->Events = Forward(key, r->Events);
    return r;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Must precede the join: the forwarder may be waiting for an event or for room in out_, and
    // both waits end with ctx_.
    cancel_();
    if (forwarder_.joinable()) forwarder_.join();
    watches_->Remove(inject_);
    inner_->Close();
  }

 private:
  base::Chan<KeyWatchEvent> Forward(std::string_view key, base::Chan<KeyWatchEvent> in) {
    out_ = base::Chan<KeyWatchEvent>(in.Cap());
    // Registered before the thread starts; an error injected in between waits in the one slot of
    // inject_ until Run looks.
    watches_->Add(key, inject_);
    forwarder_ = std::jthread([this, in] { Run(in); });
    return out_;
  }

  void Run(base::Chan<KeyWatchEvent> in) {
    for (;;) {
      std::optional<KeyWatchEvent> ev;
      base::Error injected;
      bool done = false;
      // One pass handles a single outcome: an event, an injected error, or the end through
      // cancellation or a closed source.
      base::Select()
          .Recv(in,
                [&](std::optional<KeyWatchEvent> v) {
                  if (v) {
                    ev = std::move(v);
                  } else {
                    done = true;  // the wrapped channel was closed
                  }
                })
          .Recv(inject_, [&](std::optional<base::Error> e) { injected = e.value_or(nullptr); })
          .Done(ctx_, [&] { done = true; })
          .Wait();
      if (done) return;
      if (injected) {
        out_.Send(ctx_, KeyWatchEvent{.Type = WatchError, .Error = injected});
        return;  // nothing follows a WatchError
      }
      if (!ev) continue;
      // Read before the event is moved into Send, which may leave it empty.
      bool last = ev->Type == WatchError;
      if (!out_.Send(ctx_, std::move(*ev)) || last) return;
    }
  }

  const std::unique_ptr<Watcher> inner_;
  const std::shared_ptr<Faulty::Watches> watches_;
  // One slot is enough, since the first error ends the watch; later ones are dropped by TrySend.
  const base::Chan<base::Error> inject_{1};
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<KeyWatchEvent> out_;
  bool closed_ = false;
  std::jthread forwarder_;  // last: joined before the members it uses go
};

}  // namespace

Faulty::Faulty(std::shared_ptr<keyvalue::Interface> inner)
    : inner_(std::move(inner)), watches_(std::make_shared<Watches>()) {
  watches_->owner = this;
}

Faulty::~Faulty() {
  std::lock_guard<std::mutex> l(watches_->mu);
  watches_->owner = nullptr;
}

void Faulty::Inject(Op op, Fault f) {
  std::lock_guard<std::mutex> l(mu_);
  // The new fault brings its own skip and times, so a window starts afresh; the call count goes
  // on.
  faults_[static_cast<size_t>(op)] = std::move(f);
}

void Faulty::Heal(Op op) {
  std::lock_guard<std::mutex> l(mu_);
  faults_[static_cast<size_t>(op)].reset();
}

int Faulty::Calls(Op op) const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_[static_cast<size_t>(op)];
}

void Faulty::InjectWatchError(base::Error err, std::string_view key) {
  std::lock_guard<std::mutex> l(watches_->mu);
  for (const auto& [watched, c] : watches_->running) {
    // The key must equal the watched string: "/w/" hits a watch on prefix "/w/", "/w/a" does not.
    // TrySend never waits, so a busy forwarder cannot hold up the caller under mu.
    if (key.empty() || key == watched) c.TrySend(err);
  }
}

void Faulty::SetConfig(config::Backend b) {
  std::lock_guard<std::mutex> l(mu_);
  config_ = std::move(b);
}

config::Backend Faulty::Config() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (config_) return *config_;
  }
  return inner_->Config();
}

base::Error Faulty::Check(Op op, std::string_view key, const base::Context* ctx) {
  base::Error err;
  bool hold = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto i = static_cast<size_t>(op);
    ++calls_[i];
    auto& f = faults_[i];
    if (!f || (!f->key.empty() && f->key != key)) return nullptr;
    if (f->skip > 0) {
      --f->skip;
      return nullptr;
    }
    if (f->times == 0) {
      f.reset();
      return nullptr;
    }
    err = f->err;
    hold = f->hold && ctx != nullptr;
    if (f->times > 0 && --f->times == 0) f.reset();
  }
  if (!hold) return err;
  base::Select().Done(*ctx, [] {}).Wait();
  return ctx->Err();
}

base::Error Faulty::Delete(const base::Context& ctx, std::string_view key, const KVOptions& opts) {
  if (auto err = Check(Op::Delete, key, &ctx)) return err;
  return inner_->Delete(ctx, key, opts);
}

base::Result<RangeResult> Faulty::Get(const base::Context& ctx, std::string_view key,
                                      const KVOptions& opts) {
  if (auto err = Check(Op::Get, key, &ctx)) return base::Unexpected(err);
  return inner_->Get(ctx, key, opts);
}

base::Error Faulty::Put(const base::Context& ctx, std::string_view key, Bytes value,
                        const KVOptions& opts) {
  if (auto err = Check(Op::Put, key, &ctx)) return err;
  return inner_->Put(ctx, key, std::move(value), opts);
}

base::Result<keyvalue::ClusterStatus> Faulty::ClusterStatus(const base::Context& ctx) {
  if (auto err = Check(Op::ClusterStatus, "", &ctx)) return base::Unexpected(err);
  return inner_->ClusterStatus(ctx);
}

std::unique_ptr<Watcher> Faulty::NewWatcher(const base::Context& ctx) {
  return std::make_unique<faultyWatcher>(inner_->NewWatcher(ctx), watches_);
}

}  // namespace korvel::keyvalue::fake
