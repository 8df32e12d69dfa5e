/*
 * Each value goes from the queue into last_, is combined with the switches into painted_, and is
 * rendered from there. Toggle joins this path at last_, Resize at painted_. Start creates the
 * queue, so it comes before Step.
 */
#include "pkg/korvel/commandline/top/main_loop.h"

namespace korvel::top {

MainLoop::MainLoop(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                   Screen& screen, std::function<void()> wake)
    : client_(std::move(client)), screen_(screen), wake_(std::move(wake)) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

MainLoop::~MainLoop() { Stop(); }

std::unique_ptr<MainLoop> NewMainLoop(const base::Context& ctx,
                                      std::shared_ptr<keyvalue::Interface> client, Screen& screen,
                                      std::function<void()> wake) {
  return std::make_unique<MainLoop>(ctx, std::move(client), screen, std::move(wake));
}

void MainLoop::Start() {
  values_ = base::Chan<stat::StateValue>(1);
  feed_ = std::make_unique<stat::Watcher>(ctx_, client_, values_, wake_);
  feed_->Watch();
  ender_ = std::jthread([this] {
    ctx_.Done().Recv();
    wake_();
  });
}

void MainLoop::Toggle(unsigned bit) {
  switches_ ^= bit;
  if (last_) print();
}

bool MainLoop::Step() {
  while (!ctx_.Err()) {
    // No v means the queue is empty for now; an empty *v is the feed's end, so the context is
    // cancelled and Step returns false.
    auto v = values_.TryRecv();
    if (!v) break;
    if (!*v) {
      cancel_();
      break;
    }
    last_ = std::move(*v);
    print();
  }
  return !ctx_.Err();
}

void MainLoop::print() {
  painted_ = BuildContent(*last_, switches_);
  painted_->Render(screen_);
}

void MainLoop::Resize() {
  if (painted_) painted_->Render(screen_);
}

void MainLoop::Stop() {
  // Cancelling first releases ender_ from its wait; otherwise the join could block.
  cancel_();
  if (ender_.joinable()) ender_.join();
  if (feed_) feed_->Close();
}

}  // namespace korvel::top
