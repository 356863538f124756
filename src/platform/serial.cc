#include "platform/serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/errno_text.h"
#include "platform/wait.h"

namespace halvren {

namespace {

constexpr const char* shutdownText = "serial port closed for shutdown";

error hungUp(const std::string& name) { return error::plain("serial port " + name + " hung up"); }

error inUse(const std::string& name) {
  return error::plain("serial port " + name +
                      " is in use by another process (one bridge per port)");
}

// The terminal behind the node, whichever node names it: TIOCGDEV sees through /dev/tty,
// /dev/console and a second node made with mknod to the one they stand for.
std::optional<dev_t> deviceNumber(int fd) {
  unsigned int number = 0;
  if (::ioctl(fd, TIOCGDEV, &number) == 0) return static_cast<dev_t>(number);
  return std::nullopt;
}

// The flock() on the port goes with its inode, so another node of the same device would get a
// second bridge: a lock file named for the device number closes that gap. No lock file to be had
// (no such directory, not writable, no device number) gives no lock and no error: the lock on
// the port still holds for its own node, and a start that works must not fail on a guess. A lock
// file that is there but cannot be used (a symbolic link, not a regular file, not readable)
// refuses the start: anyone may put one in the sticky lock directory, and a bridge that went on
// would let a second one start through another node.
result<uniqueFd> lockDevice(int fd, const std::string& name, const std::string& lockDir) {
  auto number = deviceNumber(fd);
  if (!number) return uniqueFd();
  const std::string path = lockDir + "/halvren-scpi." + std::to_string(::major(*number)) + ":" +
                           std::to_string(::minor(*number));
  auto unusable = [&](const std::string& why) {
    return fail("lock " + name + ": lock file " + path + " " + why);
  };
  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // Opened before created: O_CREAT on another user's file in a sticky directory is refused
  // where fs.protected_regular is set, and flock() needs no write access.
  uniqueFd lock(::open(path.c_str(), flags));
  if (!lock && errno == ENOENT) {
    lock.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644));
    // Bridges of other users (each service instance has its own) must open it too; the umask
    // would keep them out.
    if (lock) {
      (void)::fchmod(lock.get(), 0644);
    } else if (errno == EEXIST) {
      lock.reset(::open(path.c_str(), flags));
    }
  }
  if (!lock) {
    const int code = errno;
    struct stat there {};
    if (::lstat(path.c_str(), &there) != 0) return uniqueFd();
    if (S_ISLNK(there.st_mode)) return unusable("is a symbolic link");
    return unusable("cannot be opened: " + errnoText(code));
  }
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return unusable("is not a regular file");
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(inUse(name));
    return unusable("cannot be locked: " + errnoText(errno));
  }
  return lock;
}

// VTIME counts tenths of a second.
constexpr cc_t readTickDeciseconds = 1;
static_assert(serialPort::readTick == std::chrono::milliseconds(100) * readTickDeciseconds);

// A second open file of the same terminal, without O_NONBLOCK, so that its reads wait with the
// terminal's VTIME; O_NONBLOCK belongs to the open file, and the writing one keeps it. Opened
// with it, so that the open does not wait for carrier either.
result<uniqueFd> openReader(int fd, const std::string& name) {
  uniqueFd reader(::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!reader) return fail(systemError("open " + name + " for reading", errno));
  struct stat first {};
  struct stat second {};
  if (::fstat(fd, &first) != 0 || ::fstat(reader.get(), &second) != 0 ||
      first.st_rdev != second.st_rdev) {
    return fail("open " + name + " for reading: the name no longer leads to the port opened");
  }
  const int flags = ::fcntl(reader.get(), F_GETFL);
  if (flags < 0 || ::fcntl(reader.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(systemError("configure " + name, errno));
  }
  return reader;
}

}  // namespace

serialPort::savedSettings& serialPort::savedSettings::operator=(savedSettings&& o) noexcept {
  if (this != &o) {
    restore();
    fd_ = std::exchange(o.fd_, -1);
    settings_ = o.settings_;
  }
  return *this;
}

void serialPort::savedSettings::restore() const {
  // TCSANOW: waiting for output to drain could hold the exit up on a stuck line. Nothing to do
  // on failure (a line that hung up keeps no settings anyway).
  if (fd_ >= 0) (void)::tcsetattr(fd_, TCSANOW, &settings_);
}

result<serialPort> serialPort::open(const std::string& name, const std::string& lockDir) {
  // O_NONBLOCK: the open does not wait for carrier, and no write ever blocks outside poll(),
  // whose wait is bounded. Reads go through a second open file (openReader).
  uniqueFd fd(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(systemError("open " + name, errno));
  // One bridge per port: two would interleave their exchanges and corrupt both. The advisory
  // lock is the one other serial programs take; it goes with our fd, unlike TIOCEXCL, which
  // stays on a tty that another handle keeps open and is ignored for root. Taken before the
  // termios change, so a refused bridge leaves the holder's line as it was.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(inUse(name));
    return fail(systemError("lock " + name, errno));
  }
  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) return fail(systemError("configure " + name, errno));
  // After tcgetattr, so that a device that is no terminal leaves no lock file behind.
  auto lock = lockDevice(fd.get(), name, lockDir);
  if (!lock) return fail(lock.error());
  // From here on every way out, a failed configuration included, leaves the line as it was.
  savedSettings saved(fd.get(), tio);
  ::cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  // VMIN 0, VTIME one tick: a blocking read returns as soon as bytes are there, or empty after
  // the tick, so a read is one system call and its wait is bounded.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = readTickDeciseconds;
  if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0 ||
      ::tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
    return fail(systemError("configure " + name, errno));
  }
  auto reader = openReader(fd.get(), name);
  if (!reader) return fail(reader.error());
  return serialPort(std::move(*lock), std::move(fd), std::move(saved), std::move(*reader), name);
}

result<> serialPort::setReadTimeout(std::chrono::milliseconds timeout) {
  timeout_ = std::max(timeout, std::chrono::milliseconds::zero());
  return {};
}

result<> serialPort::raiseDtr() {
  int bits = TIOCM_DTR;
  if (::ioctl(fd_.get(), TIOCMBIS, &bits) != 0 && errno != ENOTTY && errno != EINVAL) {
    return fail(systemError("raise DTR on " + name_, errno));
  }
  return {};
}

result<> serialPort::flushInput() {
  if (::tcflush(fd_.get(), TCIFLUSH) != 0)
    return fail(systemError("flush input of " + name_, errno));
  return {};
}

namespace {

// The stop signals of platform/stop_signals.h and those that end a process with a core dump.
constexpr int restoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS};

// For the signal handler, which may use only these.
volatile sig_atomic_t interruptFd = -1;
termios interruptSettings{};
struct sigaction previousActions[std::size(restoredSignals)];
bool installed[std::size(restoredSignals)];

void restoreAndEnd(int sig, siginfo_t* info, void*) {
  // tcsetattr and sigaction are async-signal-safe. TCSANOW: nothing waits for output to drain.
  if (int fd = interruptFd; fd >= 0) (void)::tcsetattr(fd, TCSANOW, &interruptSettings);
  for (std::size_t i = 0; i < std::size(restoredSignals); ++i) {
    if (restoredSignals[i] == sig) (void)::sigaction(sig, &previousActions[i], nullptr);
  }
  // A fault the kernel raised comes again when the handler returns, at the same instruction; any
  // other signal is sent again, and with SA_NODEFER it acts at once.
  const bool fault = (sig == SIGSEGV || sig == SIGBUS) && info != nullptr && info->si_code > 0;
  if (!fault) (void)::raise(sig);
}

}  // namespace

restoreOnSignal::restoreOnSignal(const serialPort& port) {
  interruptSettings = port.saved_.settings();
  interruptFd = port.saved_.fd();
  struct sigaction action {};
  action.sa_sigaction = restoreAndEnd;
  action.sa_flags = static_cast<int>(SA_SIGINFO | SA_NODEFER | SA_RESTART);
  ::sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(restoredSignals); ++i) {
    installed[i] = false;
    struct sigaction& before = previousActions[i];
    // A failure leaves the action as it was, which ends the process without the settings.
    if (::sigaction(restoredSignals[i], nullptr, &before) != 0) continue;
    if (before.sa_handler == SIG_IGN && (before.sa_flags & SA_SIGINFO) == 0) continue;
    installed[i] = ::sigaction(restoredSignals[i], &action, nullptr) == 0;
  }
}

restoreOnSignal::~restoreOnSignal() {
  for (std::size_t i = 0; i < std::size(restoredSignals); ++i) {
    if (installed[i]) (void)::sigaction(restoredSignals[i], &previousActions[i], nullptr);
  }
  interruptFd = -1;
}

void serialPort::wakeUp::operator()() const {
  std::uint64_t one = 1;
  // Nothing to do on failure: the counter is already non-zero, or the fd is being torn down.
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void serialPort::cancelOn(std::stop_token stop) {
  hook_.reset();
  // A fresh counter: one signalled by an earlier token would wake every wait at once.
  wake_.reset();
  stop_ = std::move(stop);
  if (!stop_.stop_possible()) return;
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without a wake-up fd a request is still seen before each wait, within one read timeout.
  if (wake_) hook_ = std::make_unique<std::stop_callback<wakeUp>>(stop_, wakeUp{wake_.get()});
}

// The revents of the port, 0 once the deadline passed; fails once the stop is requested.
result<short> serialPort::waitFor(int fd, short events, timePoint deadline) {
  if (stop_.stop_requested()) return fail(shutdownText);
  pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
  auto n = pollUntil(std::span(fds, wake_ ? 2u : 1u), deadline);
  if (!n) return fail(n.error().wrap("serial port " + name_ + ": ", ""));
  // The wake-up fd turns readable only through the stop hook.
  if (stop_.stop_requested() || fds[1].revents != 0) return fail(shutdownText);
  return fds[0].revents;
}

result<std::size_t> serialPort::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  auto now = std::chrono::steady_clock::now();
  const auto deadline = now + timeout_;
  // Set once a read came back empty long before its tick, as one does at once on a hung-up
  // terminal: poll() tells that apart, and the reads that follow wait there.
  bool pollFirst = false;
  for (;;) {
    if (stop_.stop_requested()) return fail(shutdownText);
    // Less than a tick left: VTIME cannot wait that little, poll() can.
    short revents = 0;
    if (pollFirst || deadline - now < readTick) {
      auto r = waitFor(reader_.get(), POLLIN, deadline);
      if (!r) return fail(r.error());
      if (*r == 0) return 0;
      if (*r & POLLNVAL) return fail("serial port " + name_ + " is not open");
      revents = *r;
    }
    const ssize_t n = ::read(reader_.get(), buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    const int code = errno;
    const auto began = std::exchange(now, std::chrono::steady_clock::now());
    if (n < 0 && code != EINTR && code != EAGAIN) {
      if (code == EIO) return fail(hungUp(name_));
      return fail(systemError("read " + name_, code));
    }
    // A hung-up terminal reports POLLIN and POLLHUP, and then reads 0 bytes or EIO.
    if (revents != 0 && (n == 0 || (revents & (POLLHUP | POLLERR)))) return fail(hungUp(name_));
    pollFirst = pollFirst || (n < 0 && code == EAGAIN) || (n == 0 && now - began < readTick / 2);
    if (!(now < deadline)) return 0;
  }
}

result<std::size_t> serialPort::write(byteView data) {
  if (data.empty()) return 0;
  if (stop_.stop_requested()) return fail(shutdownText);
  // Counted from the first wait for room: a write that fits reads no clock.
  std::optional<timePoint> deadline;
  for (;;) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EIO) return fail(hungUp(name_));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(systemError("write " + name_, errno));
    if (!deadline) deadline = std::chrono::steady_clock::now() + timeout_;
    auto revents = waitFor(fd_.get(), POLLOUT, *deadline);
    if (!revents) return fail(revents.error());
    if (*revents == 0) return fail("serial port " + name_ + ": write timed out");
    if (*revents & POLLNVAL) return fail("serial port " + name_ + " is not open");
    if ((*revents & POLLOUT) == 0) return fail(hungUp(name_));
  }
}

namespace {

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

result<std::vector<std::string>> listSerialPortsIn(const std::string& classDir) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(classDir.c_str()), ::closedir);
  if (!dir) return fail(systemError("list serial ports: " + classDir, errno));
  std::vector<std::string> ports;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(systemError("list serial ports: " + classDir, errno));
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string base = classDir + "/" + name;
    struct stat st {};
    // Virtual terminals, ptys and the console have no device behind them.
    if (::stat((base + "/device").c_str(), &st) != 0) continue;
    // A serial-core port reports its UART type; 0 (unknown) is a slot with no UART in it, as
    // most of the legacy ttyS ports are. USB ACM and USB serial adapters have no type.
    std::string type = readFirstLine(base + "/type");
    if (type == "0") continue;
    ports.push_back("/dev/" + name);
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

result<std::vector<std::string>> listSerialPorts() { return listSerialPortsIn("/sys/class/tty"); }

}  // namespace halvren
