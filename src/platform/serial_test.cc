#include "platform/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/blocked_testing.h"

namespace halvren {
namespace {

// A pseudo-terminal: the test holds the master ("the meter"), the port opens the slave.
class serialPty : public testing::Test {
 protected:
  void SetUp() override {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      GTEST_SKIP() << "no pseudo-terminal";
    }
    char name[128];
    ASSERT_EQ(::ptsname_r(master_.get(), name, sizeof name), 0);
    name_ = name;
    auto port = serialPort::open(name_, testing::TempDir());
    ASSERT_TRUE(port) << port.error().text();
    port_.emplace(std::move(*port));
  }

  void toPort(const bytes& data) {
    ASSERT_EQ(::write(master_.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  // What the port sent, up to `want` bytes; stops early when nothing comes for a while.
  bytes fromPort(std::size_t want, int quietMs = 2000) {
    bytes got;
    while (got.size() < want) {
      pollfd p{master_.get(), POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0) break;
      std::uint8_t buffer[512];
      auto n = ::read(master_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  // Reads through the port until `want` bytes came or a bounded number of reads returned none.
  bytes readPort(std::size_t want) {
    bytes got;
    for (int empty = 0; got.size() < want && empty < 50;) {
      std::uint8_t buffer[512];
      auto n = port_->read(buffer);
      if (!n) {
        ADD_FAILURE() << n.error().text();
        break;
      }
      if (*n == 0) ++empty;
      got.insert(got.end(), buffer, buffer + *n);
    }
    return got;
  }

  uniqueFd master_;
  std::string name_;
  std::optional<serialPort> port_;
};

bytes everyByte() {
  bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  return all;
}

// A second opener is refused while the first holds the port, and admitted once it closed it;
// the refused open leaves the holder's port working.
TEST_F(serialPty, secondOpenIsRefusedUntilTheFirstCloses) {
  auto second = serialPort::open(name_, testing::TempDir());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "serial port " + name_ + " is in use by another process (one bridge per port)");
  toPort({0x48, 0x56});
  EXPECT_EQ(readPort(2), (bytes{0x48, 0x56}));
  port_.reset();
  auto third = serialPort::open(name_, testing::TempDir());
  EXPECT_TRUE(third) << third.error().text();
}

// What another node of the same device meets: the lock file named for the device number, held
// by another bridge, refuses the open with the same message; a lock directory that cannot be
// used leaves only the lock on the port's own node.
TEST_F(serialPty, lockFileNamedForTheDeviceNumberIsHeld) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(testing::TempDir()) / ("serial-lock-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  port_.reset();
  struct stat st {};
  ASSERT_EQ(::stat(name_.c_str(), &st), 0);
  fs::path lockFile = dir / ("halvren-scpi." + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev)));
  {
    // Readable by the bridges of other users whatever the umask.
    const mode_t mask = ::umask(077);
    auto port = serialPort::open(name_, dir.string());
    ::umask(mask);
    ASSERT_TRUE(port) << port.error().text();
    ASSERT_TRUE(fs::exists(lockFile));
    EXPECT_EQ(fs::status(lockFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    uniqueFd other(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "lock file not held";
  }
  uniqueFd holder(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0) << "lock file not released";
  auto refused = serialPort::open(name_, dir.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "serial port " + name_ + " is in use by another process (one bridge per port)");
  holder.reset();

  for (const fs::path& unusable : {dir / "missing", lockFile}) {
    auto port = serialPort::open(name_, unusable.string());
    EXPECT_TRUE(port) << unusable << ": " << port.error().text();
  }
  fs::remove_all(dir);
}

// A lock file put there by someone else, which the port cannot lock, refuses the open and names
// the file; the line is left as it was.
TEST_F(serialPty, unusableLockFileRefusesTheOpen) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(testing::TempDir()) / ("serial-lock-bad-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  port_.reset();
  struct stat st {};
  ASSERT_EQ(::stat(name_.c_str(), &st), 0);
  const fs::path lockFile = dir / ("halvren-scpi." + std::to_string(major(st.st_rdev)) + ":" +
                                   std::to_string(minor(st.st_rdev)));
  const fs::path target = dir / "target";
  std::ofstream(target).put('x');
  uniqueFd line(::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  termios before{};
  ASSERT_EQ(::tcgetattr(line.get(), &before), 0);
  const std::string head = "lock " + name_ + ": lock file " + lockFile.string() + " ";
  struct {
    const char* name;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"dangling symbolic link", [&] { fs::create_symlink(dir / "nowhere", lockFile); },
       head + "is a symbolic link"},
      {"symbolic link to a file", [&] { fs::create_symlink(target, lockFile); },
       head + "is a symbolic link"},
      {"directory", [&] { fs::create_directory(lockFile); }, head + "is not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0644), 0); },
       head + "is not a regular file"},
      {"socket", [&] { ASSERT_EQ(::mknod(lockFile.c_str(), S_IFSOCK | 0644, 0), 0); },
       head + "cannot be opened: No such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lockFile);
    c.make();
    auto port = serialPort::open(name_, dir.string());
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().text(), c.want);
    termios after{};
    ASSERT_EQ(::tcgetattr(line.get(), &after), 0);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
  }
  EXPECT_EQ(fs::file_size(target), 1u) << "the file a link points at is left alone";
  fs::remove_all(dir);
}

// The lock on the node is exclusive: a shared lock another program holds on it refuses the
// open, even where the lock file is free.
TEST_F(serialPty, sharedLockOnTheNodeRefusesTheOpen) {
  port_.reset();
  uniqueFd holder(::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  ASSERT_EQ(::flock(holder.get(), LOCK_SH | LOCK_NB), 0);
  auto refused = serialPort::open(name_, testing::TempDir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "serial port " + name_ + " is in use by another process (one bridge per port)");
  holder.reset();
  auto port = serialPort::open(name_, testing::TempDir());
  EXPECT_TRUE(port) << port.error().text();
}

// The line as the port found it once the port (moved once) is gone: read back through a second
// handle.
TEST_F(serialPty, closeRestoresTheSettingsFoundAtOpen) {
  port_.reset();
  uniqueFd second(::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  ASSERT_TRUE(second);
  termios before{};
  ASSERT_EQ(::tcgetattr(second.get(), &before), 0);
  ::cfsetspeed(&before, B9600);
  before.c_lflag |= ICANON | ECHO;
  before.c_iflag |= IXON | ICRNL;
  ASSERT_EQ(::tcsetattr(second.get(), TCSANOW, &before), 0);
  ASSERT_EQ(::tcgetattr(second.get(), &before), 0);
  {
    auto port = serialPort::open(name_, testing::TempDir());
    ASSERT_TRUE(port) << port.error().text();
    termios during{};
    ASSERT_EQ(::tcgetattr(second.get(), &during), 0);
    ASSERT_EQ(::cfgetospeed(&during), static_cast<speed_t>(B115200));
    std::optional<serialPort> moved(std::move(*port));
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(second.get(), &after), 0);
  EXPECT_EQ(::cfgetispeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(serialPty, everyByteValuePassesUnchangedBothWaysWithoutEcho) {
  toPort(everyByte());
  EXPECT_EQ(readPort(256), everyByte());
  EXPECT_TRUE(fromPort(1, 50).empty()) << "input was echoed";

  ASSERT_TRUE(writeAll(*port_, everyByte()));
  EXPECT_EQ(fromPort(256), everyByte());
}

TEST_F(serialPty, lineIsRaw115200EightNoneOneWithoutFlowControl) {
  // Read back through a second handle: the settings belong to the terminal, not to our fd.
  uniqueFd second(::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  ASSERT_TRUE(second);
  termios t{};
  ASSERT_EQ(::tcgetattr(second.get(), &t), 0);
  EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

// Below a tick, whole ticks, ticks and a rest: never back before the timeout, nor long after.
TEST_F(serialPty, readWithNothingPendingReturnsNoBytesAfterTheTimeout) {
  for (auto timeout : {milliseconds(20), milliseconds(100), milliseconds(250)}) {
    SCOPED_TRACE(timeout.count());
    ASSERT_TRUE(port_->setReadTimeout(timeout));
    std::uint8_t buffer[16];
    const auto start = std::chrono::steady_clock::now();
    auto n = port_->read(buffer);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 0u);
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, timeout + std::chrono::seconds(2));
  }
}

// The number of the system call thread `tid` of this process is in, as /proc shows it.
long systemCallOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number;
}

// One system call per read: the wait for bytes is the read itself, with no poll() before it.
TEST_F(serialPty, aWaitingReadSleepsInReadAndReturnsTheBytesThatCome) {
  ASSERT_TRUE(port_->setReadTimeout(std::chrono::minutes(10)));
  std::atomic<pid_t> readerId = 0;
  long waitingIn = -1;
  std::jthread meter([&] {
    if (waitUntilBlocked(readerId)) waitingIn = systemCallOf(readerId);
    const std::uint8_t reply[] = {7, 8, 9};
    EXPECT_EQ(::write(master_.get(), reply, sizeof reply), 3);
  });
  readerId = threadId();
  std::uint8_t buffer[16];
  auto n = port_->read(buffer);
  meter.join();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(bytes(buffer, buffer + *n), (bytes{7, 8, 9}));
  EXPECT_EQ(waitingIn, SYS_read);
}

TEST_F(serialPty, raiseDtrSucceedsWithoutModemLines) {
  auto r = port_->raiseDtr();
  EXPECT_TRUE(r) << r.error().text();
}

TEST_F(serialPty, flushInputDropsPendingBytesOnly) {
  // A second handle on the same line shows when the bytes have arrived, without taking them.
  uniqueFd watch(::open(name_.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  ASSERT_TRUE(watch);
  toPort({1, 2, 3});
  pollfd p{watch.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);

  ASSERT_TRUE(port_->flushInput());
  ASSERT_TRUE(port_->setReadTimeout(milliseconds(20)));
  std::uint8_t buffer[16];
  auto n = port_->read(buffer);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u);

  toPort({4});
  EXPECT_EQ(readPort(1), bytes{4});
}

// The other end closed (a pty's reads fail with EIO), or the terminal hung up (its reads return
// 0 bytes at once, as after a USB adapter is unplugged): the reads fail, they do not spin to the
// end of their timeout.
TEST_F(serialPty, hangUpFailsEveryReadAtOnce) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "other end closed" : "hung up");
    if (!closed) {
      // A fresh port on a fresh pty, hung up through a handle of its own.
      port_.reset();
      SetUp();
      uniqueFd handle(::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
      ASSERT_TRUE(handle);
      if (::ioctl(handle.get(), TIOCVHANGUP) != 0) GTEST_SKIP() << "TIOCVHANGUP not permitted";
    }
    // Reads that spun to their timeout would fail the bound below.
    ASSERT_TRUE(port_->setReadTimeout(std::chrono::seconds(3)));
    if (closed) master_.reset();
    const auto start = std::chrono::steady_clock::now();
    for (const char* which : {"first read", "second read"}) {
      SCOPED_TRACE(which);
      std::uint8_t buffer[16];
      auto n = port_->read(buffer);
      EXPECT_EQ(n ? "no failure" : n.error().text(), "serial port " + name_ + " hung up");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    auto w = port_->write(bytes{1});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "serial port " + name_ + " hung up");
  }
}

TEST_F(serialPty, stopFailsReadsAndWrites) {
  for (bool whileWaiting : {false, true}) {
    SCOPED_TRACE(whileWaiting ? "while waiting" : "before");
    std::stop_source stop;
    port_->cancelOn(stop.get_token());
    // Long enough that only the stop can end the read.
    ASSERT_TRUE(port_->setReadTimeout(std::chrono::minutes(10)));
    std::atomic<pid_t> readerId = 0;
    std::jthread requester;
    if (whileWaiting) {
      requester = std::jthread([&] {
        EXPECT_TRUE(waitUntilBlocked(readerId));
        stop.request_stop();
      });
    } else {
      stop.request_stop();
    }
    readerId = threadId();
    std::uint8_t buffer[16];
    auto n = port_->read(buffer);
    EXPECT_EQ(n ? "no failure" : n.error().text(), "serial port closed for shutdown");
    auto w = port_->write(bytes{1});
    EXPECT_EQ(w ? "no failure" : w.error().text(), "serial port closed for shutdown");
  }
}

TEST(serialOpen, failuresNameThePort) {
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"/nonexistent/ttyACM0", "open /nonexistent/ttyACM0: No such file or directory"},
      {"/dev/null", "configure /dev/null: Inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = serialPort::open(c.name, testing::TempDir());
    EXPECT_EQ(port ? "no failure" : port.error().text(), c.want);
  }
}

TEST(serialList, keepsTtysWithHardwareBehindThem) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(testing::TempDir()) / ("tty-class-" + std::to_string(::getpid()));
  fs::remove_all(root);
  struct {
    const char* name;
    bool device;
    const char* type;  // nullptr: no type attribute
  } ttys[] = {
      {"tty0", false, nullptr},    // virtual console
      {"ptmx", false, nullptr},    //
      {"ttyUSB1", true, nullptr},  // USB serial adapter
      {"ttyACM0", true, nullptr},  // USB ACM
      {"ttyS1", true, "0"},        // empty UART slot
      {"ttyS0", true, "4"},        // 16550A
      {"ttyAMA0", true, "1"},      // other UART
  };
  for (const auto& t : ttys) {
    fs::create_directories(root / t.name);
    if (t.device) fs::create_directories(root / t.name / "device");
    if (t.type) std::ofstream(root / t.name / "type") << t.type << "\n";
  }
  auto ports = listSerialPortsIn(root.string());
  ASSERT_TRUE(ports) << ports.error().text();
  EXPECT_EQ(*ports, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyAMA0", "/dev/ttyS0",
                                              "/dev/ttyUSB1"}));

  fs::remove_all(root);
  auto missing = listSerialPortsIn(root.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "list serial ports: " + root.string() + ": No such file or directory");

  auto real = listSerialPorts();
  EXPECT_TRUE(real) << real.error().text();
}

}  // namespace
}  // namespace halvren
