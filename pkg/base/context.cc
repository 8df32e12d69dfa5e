#include "pkg/base/context.h"

#include <vector>

namespace korvel::base {
namespace {

// The cancellation state of one cancellable context.
struct CancelState : std::enable_shared_from_this<CancelState> {
  Chan<Unit> done{0};
  std::weak_ptr<CancelState> parent;
  // mu guards the members below.
  std::mutex mu;
  Error err;
  std::vector<std::weak_ptr<CancelState>> children;
  std::unique_ptr<Timer> timer;

  void AddChild(const std::shared_ptr<CancelState>& c) {
    Error perr;
    {
      std::lock_guard<std::mutex> l(mu);
      perr = err;
      if (!perr) {
        std::erase_if(children, [](const auto& w) { return w.expired(); });
        children.push_back(c);
      }
    }
    if (perr) c->Cancel(perr, false);
  }

  void RemoveChild(const CancelState* c) {
    std::lock_guard<std::mutex> l(mu);
    std::erase_if(children, [&](const auto& w) {
      auto p = w.lock();
      return !p || p.get() == c;
    });
  }

  void Cancel(const Error& e, bool remove_from_parent) {
    std::vector<std::weak_ptr<CancelState>> kids;
    std::unique_ptr<Timer> t;
    {
      std::lock_guard<std::mutex> l(mu);
      if (err) return;
      err = e;
      kids.swap(children);
      t = std::move(timer);
    }
    if (t) t->Stop();
    done.Close();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(e, false);
    }
    if (remove_from_parent) {
      if (auto p = parent.lock()) p->RemoveChild(this);
    }
  }

  Error Err() {
    std::lock_guard<std::mutex> l(mu);
    return err;
  }
};

}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // own or the nearest ancestor's
  std::optional<Time> deadline;         // own or inherited
  const void* key = nullptr;
  std::any value;
};

Context::Context() = default;

Chan<Unit> Context::Done() const { return n_ && n_->cancel ? n_->cancel->done : Chan<Unit>(); }

Error Context::Err() const { return n_ && n_->cancel ? n_->cancel->Err() : nullptr; }

std::optional<Time> Context::Deadline() const {
  return n_ ? n_->deadline : std::nullopt;
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = n_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key && key != nullptr) return &n->value;
  }
  return nullptr;
}

Context Background() { return Context(); }

namespace {

std::pair<Context, CancelFunc> NewCancelCtx(const Context& parent,
                                            std::optional<Time> deadline) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node();
  n->deadline = deadline ? deadline : parent.Deadline();
  n->cancel = std::make_shared<CancelState>();
  if (parent.node() && parent.node()->cancel) {
    n->cancel->parent = parent.node()->cancel;
    parent.node()->cancel->AddChild(n->cancel);
  }
  std::weak_ptr<CancelState> weak = n->cancel;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(Canceled, true);
  };
  return {Context(std::move(n)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewCancelCtx(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                            Clock& clock) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = NewCancelCtx(parent, deadline);
  Duration d = deadline - clock.Now();
  auto cs = ctx.node()->cancel;
  if (d <= Duration::zero()) {
    cs->Cancel(DeadlineExceeded, true);
    return {ctx, cancel};
  }
  std::weak_ptr<CancelState> weak = cs;
  auto timer = clock.AfterFunc(d, [weak] {
    if (auto c = weak.lock()) c->Cancel(DeadlineExceeded, true);
  });
  bool ended = false;
  {
    std::lock_guard<std::mutex> l(cs->mu);
    if (cs->err) {
      ended = true;
    } else {
      cs->timer = std::move(timer);
    }
  }
  if (ended && timer) timer->Stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock& clock) {
  return WithDeadline(parent, clock.Now() + d, clock);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node();
  if (parent.node()) {
    n->cancel = parent.node()->cancel;
    n->deadline = parent.node()->deadline;
  }
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

bool SleepContext(const Context& ctx, Duration d, Clock& clock) {
  auto t = clock.NewTimer(d);
  auto w = std::make_shared<Waiter>();
  auto fire = t->C();
  fire.Source()->AddWaiter(w);
  bool fired = false;
  chan_internal::WaitWithContext(&ctx, w, [&] {
    fired = fire.TryRecv().has_value();
    return fired;
  });
  fire.Source()->RemoveWaiter(w.get());
  return fired;
}

namespace chan_internal {

void WaitWithContext(const Context* ctx, const std::shared_ptr<Waiter>& w,
                     const std::function<bool()>& ready) {
  Chan<Unit> done = ctx ? ctx->Done() : Chan<Unit>();
  if (!done.IsNull()) done.Source()->AddWaiter(w);
  while (!ready()) {
    if (ctx && ctx->Err()) break;
    w->Wait();
  }
  if (!done.IsNull()) done.Source()->RemoveWaiter(w.get());
}

}  // namespace chan_internal
}  // namespace korvel::base
