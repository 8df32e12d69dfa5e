#include "pkg/base/context.h"

#include <unordered_map>
#include <vector>

namespace korvel::base {
namespace {

// The cancellation state of one cancellable context.
//
// Cancel holds the node's lock while it closes Done() and cancels the children (a parent's
// lock is always taken before a child's), so a second canceller waits on the lock until the
// first has ended the whole subtree. A node leaves its parent's children when it is
// cancelled or destroyed, taking the parent's lock only while holding none of its own.
struct CancelState {
  Chan<Unit> done{0};
  std::weak_ptr<CancelState> parent;
  // mu guards the members below.
  std::mutex mu;
  Error err;
  std::unordered_map<const CancelState*, std::weak_ptr<CancelState>> children;
  std::unique_ptr<Timer> timer;

  ~CancelState() {
    if (auto p = parent.lock()) p->RemoveChild(this);
  }

  void AddChild(const std::shared_ptr<CancelState>& c) {
    Error perr;
    {
      std::lock_guard<std::mutex> l(mu);
      perr = err;
      if (!perr) children[c.get()] = c;
    }
    if (perr) c->Cancel(perr, false);
  }

  void RemoveChild(const CancelState* c) {
    std::lock_guard<std::mutex> l(mu);
    children.erase(c);
  }

  void Cancel(const Error& e, bool remove_from_parent) {
    std::vector<std::shared_ptr<CancelState>> kids;  // released after the lock
    std::unique_ptr<Timer> t;
    {
      std::lock_guard<std::mutex> l(mu);
      if (err) return;  // cancelled already: the holder of the lock finished the subtree
      err = e;
      t = std::move(timer);
      done.Close();
      kids.reserve(children.size());
      for (auto& [k, w] : children) {
        if (auto c = w.lock()) kids.push_back(std::move(c));
      }
      children.clear();
      for (auto& c : kids) c->Cancel(e, false);
    }
    if (t) t->Stop();  // a running deadline callback finds err set and returns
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

namespace internal {

// What the constructors in this file need of Context's private parts.
struct ContextAccess {
  using Node = Context::Node;
  static const std::shared_ptr<const Node>& NodeOf(const Context& c) { return c.n_; }
  static Context Make(std::shared_ptr<const Node> n) { return Context(std::move(n)); }
};

}  // namespace internal

using Access = internal::ContextAccess;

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
  const auto& pn = Access::NodeOf(parent);
  auto n = std::make_shared<Access::Node>();
  n->parent = pn;
  n->deadline = deadline ? deadline : parent.Deadline();
  n->cancel = std::make_shared<CancelState>();
  if (pn && pn->cancel) {
    n->cancel->parent = pn->cancel;
    pn->cancel->AddChild(n->cancel);
  }
  std::weak_ptr<CancelState> weak = n->cancel;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(Canceled, true);
  };
  return {Access::Make(std::move(n)), std::move(cancel)};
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
  auto cs = Access::NodeOf(ctx)->cancel;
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
  const auto& pn = Access::NodeOf(parent);
  auto n = std::make_shared<Access::Node>();
  n->parent = pn;
  if (pn) {
    n->cancel = pn->cancel;
    n->deadline = pn->deadline;
  }
  n->key = key;
  n->value = std::move(value);
  return Access::Make(std::move(n));
}

bool SleepContext(const Context& ctx, Duration d, Clock& clock) {
  auto t = clock.NewTimer(d);
  internal::Waiter w;
  auto fire = t->C();
  internal::RecvSource* src = internal::ChanAccess::Source(fire);
  src->AddWaiter(&w);
  bool fired = false;
  internal::WaitWithContext(&ctx, w, [&] {
    fired = fire.TryRecv().has_value();
    return fired;
  });
  src->RemoveWaiter(&w);
  return fired;
}

namespace internal {

void WaitWithContext(const Context* ctx, Waiter& w, const std::function<bool()>& ready) {
  Chan<Unit> done = ctx ? ctx->Done() : Chan<Unit>();
  RecvSource* src = ChanAccess::Source(done);
  if (src) src->AddWaiter(&w);
  while (!ready()) {
    if (ctx && ctx->Err()) break;
    w.Wait();
  }
  if (src) src->RemoveWaiter(&w);
}

}  // namespace internal
}  // namespace korvel::base
