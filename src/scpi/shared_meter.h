// The one meter link shared by the sessions of several clients at once (-clients above 1).
//
// Each command's exchanges run with no other session's exchange between them: a session takes
// the link at its command's first exchange and gives it back when the command ends, and before a
// waiting command sleeps between its polls. Turns are served in the order they were asked for (a
// ticket lock), so no session waits for more than one command, or one poll, of each other one.
// A command that sends nothing never takes the link.
//
// The sequence lock of SYST:LOCK lives here too: while one session holds it, the exchanges that
// change the meter fail with -203 for every other session.
//
// sharedMeter is owned by the server and outlives every session; each connection thread owns one
// meterTurn. The link behind them is used only by the thread whose turn it is. Every turn waits
// on the same stop (the server's): once it is requested, nobody waits for the link any more.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "base/error.h"
#include "link/requester.h"

namespace halvren {

inline const scpiError commandProtected{-203, "Command protected"};

// Whether an exchange with this opcode changes what the meter does: mode, function, hold,
// timebase, trigger, run, stop, single, force.
bool changesMeter(std::uint8_t opcode);

class meterTurn;

class sharedMeter {
 public:
  explicit sharedMeter(requester& link) : link_(link) {}
  sharedMeter(const sharedMeter&) = delete;
  sharedMeter& operator=(const sharedMeter&) = delete;

  // Turns asked for and not yet given back, the one being served included.
  std::uint64_t pending();

 private:
  friend class meterTurn;
  // False when `stop` was requested before the turn came.
  bool take(std::stop_token stop);
  void give();
  bool lock(const meterTurn* who);
  void unlock(const meterTurn* who);
  bool lockedBy(const meterTurn* who);
  bool lockedByOther(const meterTurn* who);

  // Each waiting turn sleeps on the slot of its ticket, so a turn given back wakes only the next
  // one. A session waits for one ticket at a time, so the slots outnumber the waiting tickets
  // as long as fewer than turnSlots sessions share the meter (the server admits at most 16).
  static constexpr std::size_t turnSlots = 64;
  requester& link_;
  std::mutex m_;
  std::array<std::condition_variable_any, turnSlots> served_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
  const meterTurn* lockOwner_ = nullptr;
};

// One session's way to the shared link. Used by its connection thread only.
class meterTurn final : public requester {
 public:
  meterTurn(sharedMeter& shared, std::stop_token stop) : shared_(shared), stop_(std::move(stop)) {}
  // A session that ends gives back the link and its lock.
  ~meterTurn();
  meterTurn(const meterTurn&) = delete;
  meterTurn& operator=(const meterTurn&) = delete;

  // Takes the link first, unless this command already has it.
  result<bytes> request(std::uint8_t opcode, byteView payload) override;
  // At the end of each command, and before a wait sleeps.
  void yield();

  // SYST:LOCK:REQ? takes the link too, so the lock begins between other sessions' commands.
  result<bool> requestLock();
  void releaseLock();
  bool ownsLock();

 private:
  result<> hold();
  sharedMeter& shared_;
  std::stop_token stop_;
  bool held_ = false;
};

}  // namespace halvren
