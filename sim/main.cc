// halvren-sim: a Halvren meter with Serial Debug switched on, on a pseudo-terminal. One thread,
// one poll: the pty master, the control channel on standard input and a signalfd for SIGINT and
// SIGTERM. Idle, it waits without a timeout; timers run only while something is scheduled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control.h"
#include "line.h"
#include "options.h"
#include "platform/stop_signals.h"
#include "platform/streams.h"
#include "pty.h"
#include "responder.h"

namespace halvren::sim {
namespace {

// A control line longer than any sane command is dropped with an error instead of growing.
constexpr std::size_t maxControlLine = 16 << 20;

// Null (wait without limit) when nothing is scheduled.
timespec* timeoutFor(std::optional<clock::time_point> deadline, clock::time_point now,
                     timespec& ts) {
  if (!deadline) return nullptr;
  auto d = *deadline - now;
  if (d < clock::duration::zero()) d = clock::duration::zero();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return &ts;
}

// The loop, until SIGINT or SIGTERM (0) or a failing poll (1). The end of standard input ends
// the control channel only.
int eventLoop(const uniqueFd& sigFd, responder& dev, serialLine& line);

// Set-up: options, signals, the device with its -fault and -log, the pty and its path printed.
int run(const std::vector<std::string>& args) {
  auto opts = parseOptions(args);
  if (!opts) {
    std::fprintf(stderr, "halvren-sim: %s\n%s", opts.error().text().c_str(), usageText().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(usageText().c_str(), stderr);
    return 0;
  }

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) {
    std::perror("halvren-sim: sigprocmask");
    return 1;
  }
  // A controller that went away fails the write instead of ending the meter.
  ignoreBrokenPipe();
  uniqueFd sigFd(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigFd) {
    std::perror("halvren-sim: signalfd");
    return 1;
  }

  responder dev(std::move(opts->state));
  for (const auto& f : opts->faults) {
    if (auto r = dev.applyFault(f); !r) {
      std::fprintf(stderr, "halvren-sim: -fault %s: %s\n", f.c_str(), r.error().text().c_str());
      return 2;
    }
  }
  if (!opts->logPath.empty()) {
    uniqueFd log(::open(opts->logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!log) {
      std::fprintf(stderr, "halvren-sim: -log %s: %s\n", opts->logPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
    dev.logTo(std::move(log));
  }

  auto pty = openPty();
  if (!pty) {
    std::fprintf(stderr, "halvren-sim: %s\n", pty.error().text().c_str());
    return 1;
  }
  std::string path = pty->path;
  serialLine line(std::move(*pty), opts->baud);
  if (dev.takeHangup()) line.hangup();
  writeBestEffort(STDOUT_FILENO, path + "\n");

  return eventLoop(sigFd, dev, line);
}

int eventLoop(const uniqueFd& sigFd, responder& dev, serialLine& line) {
  bool stdinOpen = true;
  std::string pending;
  for (;;) {
    clock::time_point now = clock::now();
    line.serviceTimers(dev, now);

    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {sigFd.get(), POLLIN, 0};
    int stdinAt = -1, lineAt = -1;
    if (stdinOpen) {
      stdinAt = static_cast<int>(n);
      fds[n++] = {STDIN_FILENO, POLLIN, 0};
    }
    if (line.open()) {
      lineAt = static_cast<int>(n);
      fds[n++] = {line.fd(), line.events(now), 0};
    }
    timespec ts{};
    int r = ::ppoll(fds, n, timeoutFor(line.deadline(), now, ts), nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::perror("halvren-sim: ppoll");
      return 1;
    }
    now = clock::now();

    if (fds[0].revents & POLLIN) return 0;  // SIGINT or SIGTERM: a clean end

    if (lineAt >= 0) {
      short re = fds[lineAt].revents;
      if (re & POLLIN) line.readInput(dev, now);
      if (re & (POLLERR | POLLNVAL)) line.hangup();
    }
    if (line.open()) line.writeOutput(now);

    if (stdinAt >= 0 && (fds[stdinAt].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[65536];
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        stdinOpen = false;  // the simulator may run without a controller (</dev/null)
      } else {
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t at;
        while ((at = pending.find('\n')) != std::string::npos) {
          std::string cmd = pending.substr(0, at);
          pending.erase(0, at + 1);
          std::string reply = control(dev, cmd, clock::now());
          if (dev.takeHangup()) line.hangup();
          // A controller that went away is no reason to stop serving the line.
          writeBestEffort(STDOUT_FILENO, reply + "\n");
        }
        if (pending.size() > maxControlLine) {
          pending.clear();
          writeBestEffort(STDOUT_FILENO, "error line too long\n");
        }
      }
    }
  }
}

}  // namespace
}  // namespace halvren::sim

int main(int argc, char** argv) {
  // Before anything opens a file: the pty must not become fd 1 or 2.
  halvren::openStandardStreams();
  return halvren::sim::run(std::vector<std::string>(argv + 1, argv + argc));
}
