/*
 * Opens a pseudo-terminal pair and readies it: the slave raw, the master non-blocking. The first
 * failing step ends it with that call's error.
 */
#include "pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <cerrno>

#include "platform/errno_text.h"

namespace halvren::sim {

namespace {

// Reads errno, so it has to run before another call can change it.
error sysError(const char* what) { return systemError(what, errno); }

}  // namespace

result<ptyPair> openPty() {
  ptyPair p;
  p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) return fail(sysError("posix_openpt"));
  if (::grantpt(p.master.get()) != 0) return fail(sysError("grantpt"));
  // The slave cannot be opened until it is unlocked.
  if (::unlockpt(p.master.get()) != 0) return fail(sysError("unlockpt"));
  char name[128];
  if (::ptsname_r(p.master.get(), name, sizeof name) != 0) return fail(sysError("ptsname"));
  p.path = name;

  p.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave) return fail(sysError("open pty slave"));
  termios t{};
  if (::tcgetattr(p.slave.get(), &t) != 0) return fail(sysError("tcgetattr"));
  ::cfmakeraw(&t);
  if (::tcsetattr(p.slave.get(), TCSANOW, &t) != 0) return fail(sysError("tcsetattr"));

  // serialLine::readInput() reads until the master is empty, so a blocking master would hang the
  // loop.
  int flags = ::fcntl(p.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(sysError("fcntl"));
  return p;
}

}  // namespace halvren::sim
