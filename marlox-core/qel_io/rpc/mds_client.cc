/*
 * Carries requests to the metadata server: AllocMsg takes a slot and a library message, SubmitMsg
 * sends it and waits for its completion event, and the message's release gives the slot back.
 * Close refuses new work, runs the finish job, waits until the slots are back and then runs the
 * free job. These calls coordinate through closing_ and inFlight_ under mu_.
 */
#include "marlox-core/qel_io/rpc/mds_client.h"

#include <fmt/format.h>

#include <thread>

#include "marlox-core/qel_io/qelerr/error.h"
#include "marlox-core/qel_io/rpc/shims.h"
#include "pkg/base/reaper.h"
#include "pkg/base/select.h"

namespace korvel::qel_io::rpc {
namespace {

constexpr uint32_t kAllocFailed = 1, kConnLost = 9, kShutDown = 34, kNotLeader = 40;
constexpr base::Duration kRetryPause = std::chrono::milliseconds(300);

// Hands a message whose requester stopped waiting to a task that releases it once the
// library completed it.
void handOver(const std::shared_ptr<ClntReqMsg>& msg, std::shared_ptr<utils::WaitEvent> ev) {
  // Taken before SubmitMsg returns, so the caller's own release cannot drop the last reference
  // while the library still uses the message.
  msg->Get();
  base::Chan<base::Unit> done(0);
  base::ProcessReaper().Adopt(std::jthread([msg, ev, done] {
                                ev->Wait();
                                msg->Release();
                                done.Close();
                              }),
                              done);
}

}  // namespace

base::Result<std::unique_ptr<MDSClient>> MDSClient::NewMDSClient(Engine eng,
                                                                 std::string_view cluster,
                                                                 base::Clock& clock) {
  std::string name(cluster);
  mds_client* mds = mds_client_alloc();
  int r = qel_init_client_env(name.c_str(), eng.CPtr(), mds, nullptr);
  if (r != 0) {
    __qel_free(mds);  // the caller may retry for ever
    return base::Unexpected(base::Errorf("can't initialize MDS client: {}", r));
  }
  qel_move_to_coroutine(eng.CPtr()->proc);
  qel_rpc_get(mds->rpc);  // the binding's reference, held until the free step of Close
  qel_move_from_coroutine(eng.CPtr()->proc);
  return std::unique_ptr<MDSClient>(new MDSClient(eng, mds, clock));
}

base::Error MDSClient::SetTarget(std::string_view address) {
  std::string text(address);
  _QEL_NET_ADDR_T addr{};
  if (int r = qel_parse_netaddr(text.c_str(), &addr); r != 0) {
    return base::Errorf("can't parse network address: {}", r);
  }
  mds_client_set_target(mds_, &addr);
  return nullptr;
}

base::Result<std::string> MDSClient::GetLocalAddr() {
  char buf[128] = {};
  int r = mds_get_local_addr(eng_.CPtr(), mds_, buf, sizeof(buf));
  // The library returns a negative errno, so -5 is passed on as 5 and comes out as code 1005.
  if (r != 0) return base::Unexpected(qelerr::Make(qel_errno_to_err(-r)));
  return std::string(buf);
}

void MDSClient::SetConnectionTimeout(base::Duration d) {
  mds_client_set_conn_timeout(
      mds_, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint32_t MDSClient::MaxMsgSize() const { return mds_->rpc->params.max_msg_size; }

void MDSClient::giveSlot() {
  std::lock_guard<std::mutex> l(mu_);
  // Once closing_ is set AllocMsg adds no slots, so the count reaches zero once more at most and
  // the channel is closed a single time.
  if (--inFlight_ == 0 && closing_) closedc_.Close();
}

base::Result<std::shared_ptr<ClntReqMsg>> MDSClient::AllocMsg(uint32_t type, uint32_t size) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closing_) return base::Unexpected(qelerr::Make(kShutDown));
    // Counted before the library call, so a Close that begins during the allocation waits for its
    // outcome.
    ++inFlight_;
  }
  qel_msg* m = mds_alloc_msg(eng_.CPtr(), mds_, type, size);
  if (!m) {
    giveSlot();
    return base::Unexpected(qelerr::Make(kAllocFailed));
  }
  // The release callback uses this client, so the client must outlive its messages.
  return std::make_shared<ClntReqMsg>(m, eng_.CPtr()->proc, [this] { giveSlot(); });
}

base::Error MDSClient::SubmitMsg(const base::Context& ctx,
                                 const std::shared_ptr<ClntReqMsg>& msg) {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Checked before each attempt, so a Close during the retry pause ends the loop with 34.
      if (closing_) return qelerr::Make(kShutDown);
    }
    // The event must exist before the submit, because the completion may come at once and a
    // wake-up without an event aborts.
    auto ev = RequestTable().NewEvent(msg->CPtr());
    submit_msg(eng_.CPtr(), mds_, msg->CPtr());
    bool completed = false;
    base::Select()
        .Recv(ev->WaitChan(), [&](std::optional<base::Unit>) { completed = true; })
        .Done(ctx, [] {})
        .Wait();
    if (!completed) {
      handOver(msg, ev);
      return ctx.Err();
    }
    if (!msg->IsFailed()) return nullptr;
    uint32_t code = msg_error_code(msg->CPtr());
    if (code != kConnLost && code != kNotLeader) return qelerr::Make(code);
    // The completion has happened: a hand-over here would release at once, so the
    // caller's own release is all that is left to do.
    auto pause = clock_.NewTimer(kRetryPause);
    bool paused = false;
    base::Select()
        .Recv(pause->C(), [&](std::optional<base::Time>) { paused = true; })
        .Done(ctx, [] {})
        .Wait();
    if (!paused) return ctx.Err();
  }
}

void MDSClient::runJob(void (*queue)(qel_rpc_engine*, mds_client*), void (*job)(void*)) {
  qel_process* proc = eng_.CPtr()->proc;
  bool running = __atomic_load_n(&proc->loop_enter, __ATOMIC_ACQUIRE) != 0;
  // Registered under the client pointer before the job is queued or run, as the job's wake-up
  // looks for it.
  auto ev = RequestTable().NewEvent(mds_);
  if (running) {
    queue(eng_.CPtr(), mds_);
  } else {
    // With no loop to take the job it runs on this thread, between the switches into and out of
    // library context.
    qel_move_to_coroutine(proc);
    job(mds_);
    qel_move_from_coroutine(proc);
  }
  ev->Wait();
}

void MDSClient::Close() {
  if (!mds_) return;  // closed already
  {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = true;
    // With nothing in flight no later release would close the channel, so it happens here.
    if (inFlight_ == 0) closedc_.Close();
  }
  runJob(mds_fini, mds_fini_);
  // Freeing must wait for the last release, because messages still belong to the client until
  // then.
  closedc_.Recv();
  {
    // Taken once more: the last release closed closedc_ under mu_ and may still hold it.
    std::lock_guard<std::mutex> l(mu_);
    if (inFlight_ != 0) {
      utils::Panic(fmt::format("{} inflight requests after MDS client stop", inFlight_));
    }
  }
  runJob(mds_free, mds_free_);
  mds_ = nullptr;
}

int64_t MDSClient::InFlightForTest() {
  std::lock_guard<std::mutex> l(mu_);
  return inFlight_;
}

}  // namespace korvel::qel_io::rpc
