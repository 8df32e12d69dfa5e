#include "pkg/korvel/monitor/master_loop.h"

#include <optional>
#include <thread>

#include "pkg/base/select.h"
#include "pkg/logging/component.h"

namespace korvel::monitor {
namespace {

class heartbeatReader : public loop::Loop {
 public:
  heartbeatReader(std::shared_ptr<keyvalue::Interface> client,
                  std::shared_ptr<heartbeat::Watcher> hb)
      : client_(std::move(client)),
        hb_(std::move(hb)),
        log_(logging::NewComponent("master_loop", this)) {}
  ~heartbeatReader() override { Stop(); }

  base::Chan<base::Error> Error() override { return errorch_; }

  base::Error Start(const base::Context& ctx) override {
    if (!hb_) return base::New("master loop has no heartbeat watcher");
    logging::ComponentInitMsg(log_, ctx);
    std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(ctx, log_));
    task_ = std::jthread([this] { run(); });
    return nullptr;
  }

  void Stop() override {
    if (cancel_) cancel_();
    if (task_.joinable()) task_.join();
  }

 private:
  void run() {
    log_.Debug("start");
    base::Chan<heartbeat::EventRef> events = hb_->Chan();
    for (bool done = false; !done;) {
      base::Select()
          .Done(ctx_, [&] { done = true; })
          .Recv(events,
                [&](std::optional<heartbeat::EventRef> ev) {
                  if (ev && *ev) return;
                  // An absent event, or a channel closed without one: the watcher is gone.
                  errorch_.Send(ctx_, base::New("error in heartbeat watcher"));
                  done = true;
                })
          .Wait();
    }
    log_.Debug("stop");
  }

  const std::shared_ptr<keyvalue::Interface> client_;
  const std::shared_ptr<heartbeat::Watcher> hb_;
  const base::Chan<base::Error> errorch_{1};
  const logging::Entry log_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace

std::unique_ptr<loop::Loop> NewStandInMasterLoop(std::shared_ptr<keyvalue::Interface> client,
                                          std::shared_ptr<heartbeat::Watcher> hb) {
  return std::make_unique<heartbeatReader>(std::move(client), std::move(hb));
}

masterLoopBuilder::masterLoopBuilder(MasterLoopFactory factory)
    : factory_(factory ? std::move(factory) : MasterLoopFactory(NewStandInMasterLoop)) {}

std::unique_ptr<loop::Loop> masterLoopBuilder::Build() {
  std::lock_guard<std::mutex> l(mu_);
  return factory_(client_, hbWatcher_);
}

void masterLoopBuilder::SetClient(std::shared_ptr<keyvalue::Interface> client) {
  std::lock_guard<std::mutex> l(mu_);
  client_ = std::move(client);
}

void masterLoopBuilder::SetHeartbeatWatcher(std::shared_ptr<heartbeat::Watcher> hb) {
  std::lock_guard<std::mutex> l(mu_);
  hbWatcher_ = std::move(hb);
}

}  // namespace korvel::monitor
