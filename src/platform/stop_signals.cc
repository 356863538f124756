#include "platform/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "platform/errno_text.h"
#include "platform/fd.h"
#include "platform/wait.h"

namespace halvren {

namespace {

// The stop signals, less those the process was started with ignored (nohup ignores SIGHUP): a
// blocked signal is queued even when ignored, so the signalfd would take it.
sigset_t stopSet() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : stopSignals) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN &&
        (now.sa_flags & SA_SIGINFO) == 0) {
      continue;
    }
    ::sigaddset(&set, sig);
  }
  return set;
}

}  // namespace

struct interruptHook::state {
  std::stop_source stop;
  uniqueFd signals;  // signalfd for the stop signals
  uniqueFd wake;     // eventfd: release
  std::thread taker;

  ~state() {
    if (taker.joinable()) {
      std::uint64_t one = 1;
      // An eventfd write fails only when its counter would overflow, which one write cannot do.
      [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
      taker.join();
    }
    stop.request_stop();
  }

  void take() {
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      auto n = pollUntil(fds, timePoint::max());
      // A failing poll leaves nothing to wait with; the stop then comes from the release.
      if (!n || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        ssize_t got = ::read(signals.get(), &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) {
          stop.request_stop();
          return;
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) return;
      }
    }
  }
};

result<interruptHook> interruptHook::install() {
  const sigset_t set = stopSet();
  sigset_t before;
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, &before); rc != 0) {
    return fail(systemError("block the stop signals", rc));
  }
  // Unless the hook is in place, a stop signal keeps its action.
  auto undo = [&](error e) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return fail(std::move(e));
  };
  auto s = std::make_unique<state>();
  s->signals.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!s->signals) return undo(systemError("signalfd", errno));
  s->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake) return undo(systemError("eventfd", errno));
  try {
    s->taker = std::thread([p = s.get()] { p->take(); });
  } catch (const std::system_error& e) {
    return undo(error::plain(std::string("start the interrupt thread: ") + e.what()));
  }
  return interruptHook(std::move(s));
}

interruptHook::interruptHook(std::unique_ptr<state> s) : state_(std::move(s)) {}
interruptHook::interruptHook(interruptHook&&) noexcept = default;
interruptHook& interruptHook::operator=(interruptHook&&) noexcept = default;
interruptHook::~interruptHook() = default;
std::stop_token interruptHook::token() const { return state_->stop.get_token(); }
std::stop_source& interruptHook::source() { return state_->stop; }

void ignoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void allowInterrupt() {
  const sigset_t set = stopSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace halvren
