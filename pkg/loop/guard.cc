#include "pkg/loop/guard.h"

#include "pkg/base/select.h"
#include "pkg/logging/component.h"

namespace korvel::loop {

using namespace std::chrono_literals;

bool ContextErrorFilter(const base::Error& err) {
  return err == base::Canceled || err == base::DeadlineExceeded;
}

std::unique_ptr<Guard> NewGuard(std::shared_ptr<Builder> builder, base::Clock& clock) {
  return std::make_unique<Guard>(std::move(builder), clock);
}

Guard::Guard(std::shared_ptr<Builder> builder, base::Clock& clock)
    : builder_(std::move(builder)),
      clock_(clock),
      log_(logging::NewComponent("loop_guard", this)),
      filters_{ContextErrorFilter},
      bt_(clock) {}

Guard::~Guard() { Stop(); }

Guard& Guard::AsyncErrorThreshold(base::Duration d) {
  if (init_) log_.Panic("AsyncErrorThreshold called on a started loop guard");
  threshold_ = d;
  return *this;
}

Guard& Guard::FatalAsyncErrors(std::vector<ErrorFilter> filters) {
  if (init_) log_.Panic("FatalAsyncErrors called on a started loop guard");
  for (auto& f : filters) filters_.push_back(std::move(f));
  return *this;
}

base::Chan<base::Error> Guard::Error() {
  std::lock_guard<std::mutex> l(mu_);
  return errorch_;
}

base::Error Guard::Start(const base::Context& ctx) {
  if (init_) return nullptr;
  logging::ComponentInitMsg(log_, ctx);
  auto [gctx, cancel] = base::WithCancel(logging::NewChildContext(ctx, log_));
  ctx_ = gctx;
  cancel_ = cancel;
  {
    std::lock_guard<std::mutex> l(mu_);
    errorch_ = base::Chan<base::Error>(1);
  }
  if (threshold_ == base::Duration::zero()) threshold_ = 1s;
  if (auto err = StartInstance()) {
    // This context is never used again: release it.
    cancel_();
    cancel_ = nullptr;
    ctx_ = base::Context();
    return err;
  }
  log_.Debug("start");
  task_ = std::thread([this] { Run(); });
  init_ = true;
  return nullptr;
}

void Guard::Stop() {
  if (!init_) return;
  cancel_();
  if (task_.joinable()) task_.join();
  cancel_ = nullptr;
  ctx_ = base::Context();
  init_ = false;
}

base::Error Guard::StartInstance() {
  if (loop_) return nullptr;
  bt_.Stop();
  auto l = builder_->Build();
  if (auto err = l->Start(ctx_)) return err;
  // The run time counts from a successful Start: a slow Start followed by a quick failure
  // is a quick failure.
  loop_ = std::move(l);
  startTS_ = clock_.Now();
  return nullptr;
}

void Guard::StopInstance() {
  if (!loop_) return;
  bt_.Stop();
  startTS_ = base::Time();
  loop_->Stop();
  loop_.reset();
}

void Guard::Report(const base::Error& err) {
  base::Chan<base::Error> ch;
  {
    std::lock_guard<std::mutex> l(mu_);
    ch = errorch_;
  }
  ch.Send(ctx_, err);
  StopInstance();
}

void Guard::Run() {
  for (bool end = false; !end;) {
    base::Chan<base::Error> instance_errors = loop_ ? loop_->Error() : base::Chan<base::Error>();
    base::Select()
        .Done(ctx_,
              [&] {
                StopInstance();
                end = true;
              })
        .Recv(bt_.Chan(),
              [&](std::optional<base::Time>) {
                log_.Debug("restarting guarded loop after a back-off");
                if (auto err = StartInstance()) {
                  Report(err);
                  end = true;
                }
              })
        .Recv(instance_errors,
              [&](std::optional<base::Error> got) {
                base::Error err =
                    got ? *got : base::New("guarded loop closed its error channel");
                log_.WithError(err).Debug("detected error in the guarded loop");
                base::Duration ran = clock_.Now() - startTS_;
                StopInstance();
                for (const auto& f : filters_) {
                  if (f(err)) {
                    log_.WithError(err).Info(
                        "terminating after having encountered a fatal async error");
                    Report(err);
                    end = true;
                    return;
                  }
                }
                if (ran < threshold_) {
                  bt_.Start(ctx_);
                  return;
                }
                bt_.Reset();
                if (auto serr = StartInstance()) {
                  Report(serr);
                  end = true;
                }
              })
        .Wait();
  }
  // Nothing may stay armed against this guard once its task is gone.
  bt_.Stop();
  log_.Debug("stop");
}

}  // namespace korvel::loop
