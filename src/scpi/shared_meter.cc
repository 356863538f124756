#include "scpi/shared_meter.h"

#include "link/ops.h"

namespace halvren {

bool changesMeter(std::uint8_t opcode) {
  switch (opcode) {
    case opSetMode:
    case opSetFunction:
    case opHold:
    case opSetTimebase:
    case opSetTrigger:
    case opTriggerAction: return true;
    default: return false;
  }
}

bool sharedMeter::take(std::stop_token stop) {
  std::unique_lock lock(m_);
  const std::uint64_t ticket = nextTicket_++;
  // A ticket given up on stop is never served: every turn waits on the same stop, so nobody
  // waits for a turn any more once it was requested.
  return served_[ticket % turnSlots].wait(lock, stop, [&] { return serving_ == ticket; });
}

std::uint64_t sharedMeter::pending() {
  std::lock_guard lock(m_);
  return nextTicket_ - serving_;
}

void sharedMeter::give() {
  std::size_t next = 0;
  {
    std::lock_guard lock(m_);
    next = static_cast<std::size_t>(++serving_ % turnSlots);
  }
  served_[next].notify_all();
}

bool sharedMeter::lock(const meterTurn* who) {
  std::lock_guard lock(m_);
  if (lockOwner_ != nullptr && lockOwner_ != who) return false;
  lockOwner_ = who;
  return true;
}

void sharedMeter::unlock(const meterTurn* who) {
  std::lock_guard lock(m_);
  if (lockOwner_ == who) lockOwner_ = nullptr;
}

bool sharedMeter::lockedBy(const meterTurn* who) {
  std::lock_guard lock(m_);
  return lockOwner_ == who;
}

bool sharedMeter::lockedByOther(const meterTurn* who) {
  std::lock_guard lock(m_);
  return lockOwner_ != nullptr && lockOwner_ != who;
}

meterTurn::~meterTurn() {
  yield();
  shared_.unlock(this);
}

result<> meterTurn::hold() {
  if (held_) return {};
  if (!shared_.take(stop_)) return fail("bridge stopping");
  held_ = true;
  return {};
}

result<bytes> meterTurn::request(std::uint8_t opcode, byteView payload) {
  if (auto r = hold(); !r) return fail(r.error());
  // Judged while holding the link: the lock cannot begin in the middle of this command.
  if (changesMeter(opcode) && shared_.lockedByOther(this)) return fail(commandProtected);
  return shared_.link_.request(opcode, payload);
}

void meterTurn::yield() {
  if (!held_) return;
  held_ = false;
  shared_.give();
}

result<bool> meterTurn::requestLock() {
  if (auto r = hold(); !r) return fail(r.error());
  return shared_.lock(this);
}

void meterTurn::releaseLock() { shared_.unlock(this); }

bool meterTurn::ownsLock() { return shared_.lockedBy(this); }

}  // namespace halvren
