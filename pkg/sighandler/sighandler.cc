/*
 * Turns asynchronous signals into ordinary calls on ordinary threads. The handled set is blocked
 * at load time, one dispatcher thread reads the signals from a signalfd, and each is offered to
 * the registered handlers that want it. Every handler owns a thread that takes signals from a
 * one-slot channel and runs the callback. Handlers register at the end of their constructor, and
 * their own thread deregisters them as it ends. A signal nobody wants is raised again with its
 * default disposition.
 */
#include "pkg/sighandler/sighandler.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pkg/base/select.h"

namespace korvel::sighandler {
namespace {

const int kHandled[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH};

sigset_t HandledSet() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : kHandled) sigaddset(&s, sig);
  return s;
}

// Runs at load time, before main and so before any other thread exists: every thread
// made later inherits the mask.
bool BlockAtLoad() {
  sigset_t s = HandledSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return true;
}
[[maybe_unused]] const bool kBlocked = BlockAtLoad();

class Dispatcher {
 public:
  static Dispatcher& Get() {
    // Never destroyed: the thread may be mid-dispatch when exit begins.
    static Dispatcher* d = new Dispatcher();
    return *d;
  }

  void Add(Sighandler* h) {
    std::lock_guard<std::mutex> l(mu_);
    handlers_.push_back(h);
  }
  void Remove(Sighandler* h) {
    std::lock_guard<std::mutex> l(mu_);
    std::erase(handlers_, h);
  }

  // Offers run under mu_, so once Remove has returned, no further Offer can reach that handler.
  void Dispatch(int sig) {
    bool taken = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto* h : handlers_) {
        if (h->Wants(sig)) {
          h->Offer(sig);
          taken = true;
        }
      }
    }
    if (!taken) DefaultAction(sig);
  }

 private:
  Dispatcher() {
    sigset_t s = HandledSet();
    // The new thread inherits this mask; without it a signal could act on the dispatcher instead
    // of queuing for the signalfd.
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    sfd_ = signalfd(-1, &s, SFD_CLOEXEC);
    if (sfd_ < 0) {
      std::perror("signalfd");
      std::abort();
    }
    thread_ = std::thread([this] { Run(); });
  }

  void Run() {
    for (;;) {
      pollfd p{sfd_, POLLIN, 0};
      if (poll(&p, 1, -1) < 0) continue;
      signalfd_siginfo info{};
      if (read(sfd_, &info, sizeof info) != sizeof info) continue;
      Dispatch(static_cast<int>(info.ssi_signo));
    }
  }

  // No handler wants it: restore the default disposition and let the signal act on this
  // thread (ending the process for most of them), then block it again.
  static void DefaultAction(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // Still blocked here, the signal stays pending on this thread; the unblock below delivers it
    // before pthread_sigmask returns. For SIGWINCH the default is to do nothing, so the loop goes
    // on.
    syscall(SYS_tgkill, getpid(), gettid(), sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
  }

  int sfd_ = -1;
  std::mutex mu_;  // guards handlers_
  std::vector<Sighandler*> handlers_;
  std::thread thread_;
};

}  // namespace

Sighandler::Sighandler(Handler h, std::vector<int> signals)
    : handler_(std::move(h)), signals_(std::move(signals)) {
  for (int sig : signals_) {
    if (std::find(std::begin(kHandled), std::end(kHandled), sig) == std::end(kHandled)) {
      std::fprintf(stderr, "sighandler: signal %d cannot be handled\n", sig);
      std::abort();
    }
  }
  // The callback runs inside the select loop, so the next signal is taken only after it returns.
  task_ = std::thread([this] {
    for (bool done = false; !done;) {
      base::Select()
          .Recv(donech_, [&](std::optional<base::Unit>) { done = true; })
          .Recv(sigch_, [&](std::optional<int> sig) { handler_(*sig); })
          .Wait();
    }
    // Removal precedes the end of the thread, so after the join in Uninstall the dispatcher holds
    // no pointer to this object.
    Dispatcher::Get().Remove(this);
  });
  Dispatcher::Get().Add(this);
}

Sighandler::~Sighandler() { Uninstall(); }

bool Sighandler::Wants(int sig) const {
  return std::find(signals_.begin(), signals_.end(), sig) != signals_.end();
}

void Sighandler::Uninstall() {
  // Makes the destructor a no-op after an explicit call. Must not be called from the handler
  // itself, because join would wait for its own thread.
  if (uninstalled_) return;
  uninstalled_ = true;
  donech_.Close();
  task_.join();
}

std::unique_ptr<Sighandler> New(Handler h, std::vector<int> signals) {
  Setup();
  return std::make_unique<Sighandler>(std::move(h), std::move(signals));
}

void Setup() { Dispatcher::Get(); }

void DispatchForTest(int sig) { Dispatcher::Get().Dispatch(sig); }

}  // namespace korvel::sighandler
